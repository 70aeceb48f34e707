/*
 * Checks the hash of Python values against numbers fixed here or computed with murmurhash64A.
 * Plain values go from a Python expression through hashOf to getPyHash with no fixture, while memo
 * types go through a class source swapped in by their fixture class, so that class creation can be
 * counted and refused without a real prefix. getPyHashIfExists is checked beside it as the lookup
 * form, which gives the hash together with the object to compare, or nothing. Enum values use real
 * prefixes, and one test starts this same binary twice under different hash seeds to compare the
 * results.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/murmurhash.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "support/ChildProcess.hpp"
#include "support/EnumWorkspace.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        // The expected hash of text and bytes: 64-bit murmur with seed 0, reinterpreted as signed.
        // The seed is part of the stored value, so it must match the one the hash itself uses.
        std::int64_t murmur(const std::string &bytes)
        {
            return static_cast<std::int64_t>(murmurhash64A(bytes.data(), bytes.size(), 0));
        }

        // Packs a decimal into one word: mantissa in the low 57 bits, scale from bit 57, sign in
        // bit 63. For example -2.50 loses its trailing zero and becomes mantissa 25, scale 1,
        // negative: 25 | 1 << 57 | 1 << 63. The mantissa must stay below 2**57 or it would run
        // into the scale.
        constexpr std::int64_t decimalWord(std::uint64_t mantissa, std::uint64_t scale, bool negative = false)
        {
            return static_cast<std::int64_t>(mantissa | (scale << 57) | (negative ? 1ull << 63 : 0));
        }

        // A null fixture, enough for values whose hash depends on their content alone; memo types
        // need a real one.
        const swine_ptr<Fixture> NO_FIXTURE;

        class PyHashTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                // Taken explicitly because the Python code below runs at suite level, outside the
                // set-up of a single test.
                PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::getTypeManager();
                // These names are what the expressions in the tests refer to. The function and
                // class are defined in __main__, which is why their expected hashes are those of
                // "__main__.plain_function" and "__main__.PlainClass".
                test::pyExec("import os, collections, decimal\n"
                             "from decimal import Decimal\n"
                             "from datetime import datetime, date, time, timezone, timedelta\n"
                             "def plain_function(): pass\n"
                             "class PlainClass: pass\n");
                PyGILState_Release(gil);
            }

            // Evaluates the expression and hashes the result, which the PyRef keeps alive for the
            // length of the call.
            static std::int64_t hashOf(const std::string &expression)
            {
                test::PyRef value(test::pyEval(expression));
                return getPyHash(NO_FIXTURE, value);
            }
        };

        // The stored values of the hash: a change to any of them moves the members
        // of stored sets and dicts.
        TEST_F(PyHashTest, HashesOfValues)
        {
            struct Case
            {
                const char *expression;
                std::int64_t hash;
            };
            // Numbers follow Python's own hash, the value modulo 2**61 - 1: 2**64 is 8 * 2**61, so
            // it gives 8, and 2**64 - 1 gives 7, while its float rounds up to 2**64 and gives 8.
            // -1 becomes -2, as in CPython. Text is hashed as UTF-8 up to the first NUL, so
            // '\x00abc' counts as empty. Tuples XOR their items, so (1, 2) and (2, 1) both give 3
            // and (7, 7) cancels to 0. Decimals drop trailing fractional zeros, but 100 keeps its
            // own.
            const Case cases[] = {
                {"0", 0},
                {"5", 5},
                {"-1", -2},
                {"-1.0", -2},
                {"True", 1},
                {"False", 0},
                {"1.0", 1},
                {"2**61 - 2", (1ll << 61) - 2},
                {"2**64 - 1", 7},
                {"float(2**64 - 1)", 8},
                {"2**64", 8},
                {"None", 0},
                {"''", 0},
                {"b''", 0},
                {"()", 0},
                {"'\\x00abc'", 0},
                {"'abc'", murmur("abc")},
                {"b'abc'", murmur("abc")},
                {"'ab\\x00cd'", murmur("ab")},
                {"b'ab\\x00cd'", murmur("ab")},
                {"'h\\u00e9llo \\u4e16'", murmur("h\xc3\xa9llo \xe4\xb8\x96")},
                {"'x' * 300", murmur(std::string(300, 'x'))},
                {"(7, 7)", 0},
                {"(1, 2)", 3},
                {"(2, 1)", 3},
                {"('abc', (5, None))", murmur("abc") ^ 5},
                {"Decimal('1')", decimalWord(1, 0)},
                {"Decimal('1.0')", decimalWord(1, 0)},
                {"Decimal('1.000')", decimalWord(1, 0)},
                {"Decimal('1.50')", decimalWord(15, 1)},
                {"Decimal('-2.50')", decimalWord(25, 1, true)},
                {"Decimal('100')", decimalWord(100, 0)},
                {"Decimal('1E+2')", decimalWord(100, 0)},
                {"Decimal('0.000')", 0},
                {"Decimal('-0')", 0},
                {"date(2020, 1, 2)", (2020 << 9) | (1 << 5) | 2},
                {"os", murmur("os")},
                {"collections.OrderedDict", murmur("collections.OrderedDict")},
                {"plain_function", murmur("__main__.plain_function")},
                {"PlainClass", murmur("__main__.PlainClass")},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(hashOf(c.expression), c.hash) << c.expression;
                // A hash may succeed and still leave a Python error set, which would then surface
                // in some later, unrelated call.
                EXPECT_FALSE(PyErr_Occurred()) << c.expression;
            }
        }

        // Values Python calls equal hash alike; here so that a change to one of the
        // codecs cannot split them silently.
        TEST_F(PyHashTest, EqualValuesHashAlike)
        {
            // The zoned datetimes in a group name one instant: 12:30 at +2, 16:00 at +5:30 and
            // 00:30 at -10 are all 10:30 UTC. The next group crosses a year: 00:30 on 1 January
            // 2020 at +1 is 23:30 on 31 December 2019 in UTC, so the offset has to be applied to
            // the whole date and not just to the time of day.
            const std::vector<std::vector<const char *>> groups = {
                {"-1", "-1.0"},
                {"1", "True", "1.0"},
                {"datetime(2020, 5, 1, 12, 30, tzinfo=timezone(timedelta(hours=2)))",
                 "datetime(2020, 5, 1, 10, 30, tzinfo=timezone.utc)",
                 "datetime(2020, 5, 1, 16, 0, tzinfo=timezone(timedelta(hours=5, minutes=30)))",
                 "datetime(2020, 5, 1, 0, 30, tzinfo=timezone(timedelta(hours=-10)))"},
                {"datetime(2020, 1, 1, 0, 30, tzinfo=timezone(timedelta(hours=1)))",
                 "datetime(2019, 12, 31, 23, 30, tzinfo=timezone.utc)"},
                {"Decimal('2.5')", "Decimal('2.50000')"},
            };
            for (const auto &group : groups) {
                const std::int64_t first = hashOf(group.front());
                for (const char *expression : group) {
                    test::PyRef a(test::pyEval(group.front()));
                    test::PyRef b(test::pyEval(expression));
                    // Confirms the premise first, that Python does call the two equal. The call
                    // returns -1 on error, hence the comparison with 1 and not a plain truth test.
                    ASSERT_EQ(PyObject_RichCompareBool(a, b, Py_EQ), 1) << expression;
                    EXPECT_EQ(hashOf(expression), first) << expression;
                }
            }
            // Not the same instant, nor the same value.
            EXPECT_NE(hashOf("datetime(2020, 5, 1, 12, 30, tzinfo=timezone(timedelta(hours=2)))"),
                      hashOf("datetime(2020, 5, 1, 12, 30, tzinfo=timezone.utc)"));
            // Both have mantissa 25 and differ in scale alone, 1 against 0; the pair below differs
            // in the sign bit alone.
            EXPECT_NE(hashOf("Decimal('2.5')"), hashOf("Decimal('25')"));
            EXPECT_NE(hashOf("Decimal('-2.5')"), hashOf("Decimal('2.5')"));
        }

        TEST_F(PyHashTest, ProxiesAndExpiredReferences)
        {
            test::PyRef target(test::pyEval("('abc', 5)"));
            test::PyRef proxy(tryWeakProxy(target));
            ASSERT_TRUE(proxy.get());
            // The proxy is followed to its target, so the result is the tuple's: the text's hash
            // XOR 5.
            EXPECT_EQ(getPyHash(NO_FIXTURE, proxy), murmur("abc") ^ 5);

            // An expired reference hashes as its address, whatever its fixture id. The second
            // address has all bits set and comes out as -1, so -1 is a valid result of getPyHash
            // and cannot be read as an error mark.
            const std::uint64_t addresses[] = {(1234ull << 14) | 7, ~0ull};
            for (std::uint64_t address : addresses) {
                auto ref = MemoExpiredRef_new(0x1122334455667788ull, address);
                ASSERT_TRUE(ref);
                EXPECT_EQ(getPyHash(NO_FIXTURE, ref.get()), static_cast<std::int64_t>(address));
            }
        }

        TEST_F(PyHashTest, RefusedValuesYieldNoHash)
        {
            struct Case
            {
                const char *expression;
                const char *error;
            };
            // These fail inside Python, so the C++ exception says that an error is pending and the
            // Python error carries the text. A container fails through its item, as with the set
            // in (1, {2}). The last datetime is at the top of the range, and moving it from -1
            // hour to UTC would pass year 9999.
            const Case cases[] = {
                {"[1]", "TypeError: unhashable type: 'list'"},
                {"{}", "TypeError: unhashable type: 'dict'"},
                {"(1, {2})", "TypeError: unhashable type: 'set'"},
                {"'\\ud800'", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
                              "surrogates not allowed"},
                {"datetime.max.replace(tzinfo=timezone(timedelta(hours=-1)))",
                 "OverflowError: date value out of range"},
            };
            for (const auto &c : cases) {
                test::PyRef value(test::pyEval(c.expression));
                EXPECT_THROW(getPyHash(NO_FIXTURE, value), PyErrorPending) << c.expression;
                EXPECT_EQ(test::pendingError(), c.error) << c.expression;
            }
            // These are refused by the hash itself: the reason travels in an InputException and no
            // Python error may be left behind. The item in (1, object()) gives the same message as
            // the bare object, so the tuple adds nothing to it.
            const Case inputs[] = {
                {"object()", "Type unsupported by tarvex: object\n"},
                {"(1, object())", "Type unsupported by tarvex: object\n"},
                {"Decimal('NaN')", "Decimal out of range.\n"},
                {"lambda: 0", "Lambda functions are not allowed as CALLABLE members\n"},
                {"len", "Type unsupported by tarvex: builtin_function_or_method\n"},
            };
            for (const auto &c : inputs) {
                test::PyRef value(test::pyEval(c.expression));
                EXPECT_EQ(test::descOf<InputException>([&] { getPyHash(NO_FIXTURE, value); }), c.error)
                    << c.expression;
                EXPECT_FALSE(PyErr_Occurred()) << c.expression;
            }
            // A null pointer is an input error with its own message, not a crash.
            EXPECT_EQ(test::descOf<InputException>([] { getPyHash(NO_FIXTURE, nullptr); }),
                      "Type unsupported by tarvex: null\n");
        }

        TEST_F(PyHashTest, AsPythonIntAndForLookups)
        {
            const char *expression = "'a string whose hash is negative?'";
            test::PyRef value(test::pyEval(expression));
            // The PyRef takes over the returned integer, which is read back as a signed 64-bit
            // value to match what getPyHash returns.
            test::PyRef as_int(getPyHashAsPyObject(NO_FIXTURE, value));
            EXPECT_EQ(PyLong_AsLongLong(as_int), murmur("a string whose hash is negative?"));

            auto found = getPyHashIfExists(NO_FIXTURE, value);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->first, murmur("a string whose hash is negative?"));
            // For an ordinary value the object to compare is the very one passed in; enum
            // representations are the case where it differs.
            EXPECT_EQ(found->second.get(), value.get());
        }

        // The class factory as the hash sees it: classes by (fixture, type).
        class FakeClassSource : public MemoTypeClassSource
        {
        public:
            std::map<std::pair<Fixture *, PyTypeObject *>, std::uint64_t> m_classes;
            std::map<Fixture *, std::string> m_names;
            std::set<Fixture *> m_read_only;
            // Counts the classes made through getOrCreateClassAddress; entries that a test writes
            // into m_classes directly are not counted, so tests can tell the two apart.
            int m_created = 0;

            PrefixName getPrefixName(Fixture &fixture) override { return PrefixName(m_names.at(&fixture)); }

            std::optional<std::uint64_t> tryGetExistingClassAddress(Fixture &fixture, PyTypeObject *type) override
            {
                auto it = m_classes.find({&fixture, type});
                return it == m_classes.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
            }

            // Makes a new address on every successful call without looking for an existing entry.
            // A test that expects m_created to stay at 1 therefore also proves that the caller did
            // not ask for creation twice.
            std::uint64_t getOrCreateClassAddress(const swine_ptr<Fixture> &fixture, PyTypeObject *type) override
            {
                // Refused before the count goes up, so a failed creation leaves m_created and
                // m_classes as they were.
                if (m_read_only.count(fixture.get())) {
                    throwNow(THROWF(InputException) << "Cannot modify read-only prefix: " << m_names.at(fixture.get()));
                }
                ++m_created;
                // The right side is evaluated before the new entry is inserted, so the first class
                // gets 0x1000 and the second 0x1100. Distinct addresses are what lets tests tell
                // prefixes apart by hash.
                return m_classes[{fixture.get(), type}] = 0x1000 + 0x100 * m_classes.size();
            }
        };

        class PyHashMemoTypeTest : public PyHashTest
        {
        protected:
            // The order of these members matters: makeFixture, called by the initialisers of
            // m_home and m_other, writes to m_source and m_benches, so both must be constructed
            // before them. On destruction the fixtures are released first.
            FakeClassSource m_source;
            // The source that was in place before SetUp, put back by TearDown.
            MemoTypeClassSource *m_installed = nullptr;
            std::vector<std::unique_ptr<test::FixtureBench>> m_benches;
            swine_ptr<Fixture> m_home = makeFixture(1, "home");
            swine_ptr<Fixture> m_other = makeFixture(2, "other");
            // Owned; made with the interpreter lock, in SetUp.
            PyObject *m_free_type = nullptr;
            PyObject *m_scoped_type = nullptr;

            void SetUp() override
            {
                PyHashTest::SetUp();
                m_free_type = reinterpret_cast<PyObject *>(test::makeTestMemoType("hashmod.Free", test::TestMemoKind::MUTABLE));
                m_scoped_type =
                    reinterpret_cast<PyObject *>(test::makeTestMemoType("hashmod.Scoped", test::TestMemoKind::IMMUTABLE));
                auto &manager = PyToolkit::getTypeManager();
                manager.addMemoType(type(m_free_type), nullptr,
                                    MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                // The second argument scopes the type to the prefix named "home", which is the
                // name makeFixture gave to m_home.
                manager.addMemoType(type(m_scoped_type), nullptr,
                                    MemoTypeDecoration(nullptr, "home", nullptr, nullptr, {}, {}, nullptr, {}));
                m_installed = setMemoTypeClassSource(&m_source);
            }

            void TearDown() override
            {
                // Restored first, since m_source dies with the test object and must not stay
                // installed after it.
                setMemoTypeClassSource(m_installed);
                Py_CLEAR(m_free_type);
                Py_CLEAR(m_scoped_type);
                PyHashTest::TearDown();
            }

            // Keeps the bench in m_benches for the whole test and records the name under the raw
            // fixture pointer, where FakeClassSource looks it up with at(); a fixture made in
            // another way would have no name there.
            swine_ptr<Fixture> makeFixture(std::uint64_t uuid, const char *name)
            {
                m_benches.push_back(std::make_unique<test::FixtureBench>(uuid));
                auto fixture = m_benches.back()->m_fixture;
                m_source.m_names[fixture.get()] = name;
                return fixture;
            }

            static PyTypeObject *type(PyObject *obj) { return reinterpret_cast<PyTypeObject *>(obj); }
        };

        TEST_F(PyHashMemoTypeTest, TypesHashAsTheirClassInThePrefix)
        {
            const std::int64_t home = getPyHash(m_home, m_free_type);
            EXPECT_EQ(m_source.m_created, 1);
            // The second call finds the class made by the first, so the hash repeats and the count
            // stays at 1.
            EXPECT_EQ(getPyHash(m_home, m_free_type), home);
            EXPECT_EQ(m_source.m_created, 1);
            // Another prefix has its own class record, at its own address.
            EXPECT_NE(getPyHash(m_other, m_free_type), home);
            EXPECT_EQ(m_source.m_created, 2);
            EXPECT_EQ(home, static_cast<std::int64_t>(m_source.m_classes.at({m_home.get(), type(m_free_type)})));
        }

        TEST_F(PyHashMemoTypeTest, ScopedTypesStayInTheirPrefix)
        {
            // Creating the class is what the scope forbids: the call fails before reaching the
            // source, as the zero count below shows.
            EXPECT_EQ(test::descOf<InputException>([&] { getPyHash(m_other, m_scoped_type); }),
                      "Unable to access scoped type from a different prefix: hashmod.Scoped\n");
            EXPECT_EQ(m_source.m_created, 0);
            const std::int64_t home = getPyHash(m_home, m_scoped_type);
            // A class already in the other prefix is found there.
            m_source.m_classes[{m_other.get(), type(m_scoped_type)}] = 0x7700;
            // An existing class is looked up before the scope is checked, so the same call that
            // failed above now returns its address.
            EXPECT_EQ(getPyHash(m_other, m_scoped_type), 0x7700);
            EXPECT_NE(home, 0x7700);
        }

        TEST_F(PyHashMemoTypeTest, LookupsWriteNoClassRecord)
        {
            m_source.m_read_only.insert(m_home.get());
            EXPECT_EQ(test::descOf<InputException>([&] { getPyHash(m_home, m_free_type); }),
                      "Cannot modify read-only prefix: home\n");

            // The type sits inside a tuple to show that a lookup reaches nested items: one item
            // without a class leaves the whole tuple without a hash.
            test::PyRef tuple(PyTuple_Pack(2, m_free_type, Py_None));
            EXPECT_FALSE(getPyHashIfExists(m_home, m_free_type));
            EXPECT_FALSE(getPyHashIfExists(m_home, tuple));
            // Here getPyHash would raise the scope error; a lookup answers with nothing, as no
            // class exists to be found.
            EXPECT_FALSE(getPyHashIfExists(m_other, m_scoped_type));
            EXPECT_EQ(m_source.m_created, 0);

            m_source.m_classes[{m_home.get(), type(m_free_type)}] = 0x4400;
            auto found = getPyHashIfExists(m_home, tuple);
            ASSERT_TRUE(found);
            // None contributes 0, so the tuple's hash is 0x4400 ^ 0.
            EXPECT_EQ(found->first, 0x4400);
            EXPECT_EQ(found->second.get(), tuple.get());
        }

        TEST_F(PyHashMemoTypeTest, WithoutAClassFactory)
        {
            // With no source installed the hash turns to the fixture's own resources, and the
            // bench's fixture has no class factory among them.
            setMemoTypeClassSource(nullptr);
            EXPECT_EQ(test::descOf<InternalException>([&] { getPyHash(m_home, m_free_type); }),
                      "Match criteria did not match any available resource for type: "
                      "tvx::object_model::ClassFactory\n");
            setMemoTypeClassSource(&m_source);
            // The source is back, but a memo type cannot be hashed without a prefix to hold its
            // class.
            EXPECT_EQ(test::descOf<InternalException>([&] { getPyHash(NO_FIXTURE, m_free_type); }),
                      "Object instance inaccessible\n");
        }

        // Both sides of the comparison walk this one array, so the order of the printed lines is
        // the order of the expected values.
        const char *const PROCESS_VALUES[] = {
            "'abc'",   "b'abc'",   "'h\\u00e9llo'", "None",    "('abc', b'xy', None, (1, 2.5))", "()", "-1", "2**64 - 1",
            "(None,)", "'x' * 300"};

        // Run in children by StableAcrossProcesses: one line per value.
        TEST_F(PyHashTest, DISABLED_PrintHashes)
        {
            // Python's own str hash depends on PYTHONHASHSEED, so this first line shows whether
            // the seed reached the child. The values follow from the second line on.
            test::PyRef seed(test::pyEval("hash('seed check')"));
            std::cout << "pyhash " << PyLong_AsLongLong(seed) << "\n";
            for (const char *expression : PROCESS_VALUES) {
                std::cout << "pyhash " << hashOf(expression) << "\n";
            }
            std::cout.flush();
        }

        // Runs DISABLED_PrintHashes in a new process under the given seed and returns its lines
        // without their prefix: the seed check first, then one hash for each of PROCESS_VALUES.
        std::vector<std::string> childHashes(const char *seed)
        {
            // Python reads the seed when the interpreter starts, so it has to be in the
            // environment before the child is started; it is removed again right after.
            setenv("PYTHONHASHSEED", seed, 1);
            // The child is this test binary itself. Tests named DISABLED_ are skipped by default
            // even when the filter matches, hence the second flag.
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=PyHashTest.DISABLED_PrintHashes",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("PYTHONHASHSEED");
            std::vector<std::string> hashes;
            while (hashes.size() < 1 + std::size(PROCESS_VALUES)) {
                const std::string line = child.readLine();
                // An empty read ends the loop, so a child that stops early yields a short list,
                // which the caller catches by its size, and not an endless wait.
                if (line.empty()) {
                    break;
                }
                // The test framework prints its own lines to the same stream; they are passed
                // over, and the 7 characters of the prefix are cut from the others.
                if (line.rfind("pyhash ", 0) == 0) {
                    hashes.push_back(line.substr(7));
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0);
            return hashes;
        }

        TEST_F(PyHashTest, StableAcrossProcesses)
        {
            std::vector<std::string> here;
            for (const char *expression : PROCESS_VALUES) {
                here.push_back(std::to_string(hashOf(expression)));
            }
            const auto first = childHashes("1");
            const auto second = childHashes("2");
            // One more than the values, for the seed line. Checked with ASSERT because the
            // indexing below relies on it.
            ASSERT_EQ(first.size(), 1 + here.size());
            ASSERT_EQ(second.size(), 1 + here.size());
            // The interpreter's own str hash differs, so the seeds took effect.
            EXPECT_NE(first[0], second[0]);
            for (std::size_t i = 0; i < here.size(); ++i) {
                EXPECT_EQ(first[1 + i], here[i]) << PROCESS_VALUES[i];
                EXPECT_EQ(second[1 + i], here[i]) << PROCESS_VALUES[i];
            }
        }


        TEST_F(PyHashTest, EnumValuesAndTheirRepresentationsHashAlike)
        {
            const object_model::EnumFullDef def("Hashed", "", {"RED", "GREEN"}, nullptr);
            const auto type_def = std::make_shared<object_model::EnumTypeDef>(def, nullptr);
            test::EnumWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            auto &factory_a = a->m_resource_manager.select<object_model::EnumFactory>();
            auto &factory_b = b->m_resource_manager.select<object_model::EnumFactory>();
            // The enum is created in prefix "a" alone, which leaves "b" as the prefix where
            // lookups have nothing to find.
            py_object red = factory_a.getOrCreateEnum(def)->getLangValue("RED");
            test::PyRef red_repr(makePyEnumValueRepr(type_def, "RED"));
            test::PyRef blue_repr(makePyEnumValueRepr(type_def, "BLUE"));
            // An enum value hashes as the text of its name, not as a number or an address, which
            // is what lets a representation without a prefix hash the same.
            EXPECT_EQ(getPyHash(a, red.get()), murmur("RED"));
            EXPECT_EQ(getPyHash(a, red_repr), murmur("RED"));
            // The fixture takes no part.
            EXPECT_EQ(getPyHash(NO_FIXTURE, red_repr), murmur("RED"));

            // A lookup compares with the prefix's own value of the representation.
            auto found = getPyHashIfExists(a, red_repr);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->first, murmur("RED"));
            EXPECT_EQ(found->second.get(), red.get());
            // The enum lacks the text: nothing can equal it.
            EXPECT_FALSE(getPyHashIfExists(a, blue_repr));
            // A prefix without the enum: nothing, and no enum is made there.
            EXPECT_FALSE(getPyHashIfExists(b, red_repr));
            EXPECT_EQ(factory_b.tryGetExistingEnum(*type_def), nullptr);
            // Values pass through as they are.
            auto same = getPyHashIfExists(b, red.get());
            ASSERT_TRUE(same);
            EXPECT_EQ(same->second.get(), red.get());
        }

    }
}
