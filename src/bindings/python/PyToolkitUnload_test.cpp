/*
 * Checks how PyToolkit turns stored bytes and addresses back into Python objects. Embedded items
 * are built by hand as a kind byte followed by a payload, passed to unloadEmbeddedInstance, and
 * compared either with an evaluated Python expression or with the exact exception text. A second
 * group follows placeholders for expired references through the fixture's language cache, which is
 * keyed by address, so object identity and reference counts matter there. The last group asks
 * isExistingObject about addresses at which no memo record starts. Expressions may use names that
 * an earlier pyExec call defined, so that call has to come first.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyDecimal.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/LongWeakRef.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/TestStoredTypes.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        using Bytes = std::vector<std::byte>;

        Bytes item(std::uint8_t kind, std::initializer_list<std::uint8_t> payload = {})
        {
            Bytes bytes {std::byte {kind}};
            for (auto b : payload) {
                bytes.push_back(std::byte {b});
            }
            return bytes;
        }

        // The payload takes exactly sizeof(T) bytes, so the type argument sets the item's length:
        // an std::int64_t gives 9 bytes in all. Where T is deduced from codeOf, it is
        // std::uint64_t.
        template <typename T> Bytes fixedItem(std::uint8_t kind, T value)
        {
            Bytes bytes(1 + sizeof(T));
            bytes[0] = std::byte {kind};
            // Copied bytewise in host order, because the value starts at offset 1 and is not
            // aligned for T.
            std::memcpy(bytes.data() + 1, &value, sizeof(T));
            return bytes;
        }

        // The length is written in groups of 7 bits, and the high bit of a byte says that another
        // group follows. A text of 200 bytes gives 200 & 0x7F = 0x48 and then 1, stored as 0x81
        // 0x48 ahead of the characters. The length counts bytes, not characters.
        Bytes textItem(std::uint8_t kind, const std::string &text)
        {
            Bytes bytes {std::byte {kind}};
            // Packed length, most significant group first.
            std::vector<std::uint8_t> groups;
            std::uint32_t n = static_cast<std::uint32_t>(text.size());
            // The body runs at least once, so an empty text still gets its one length byte, 0.
            do {
                groups.insert(groups.begin(), n & 0x7F);
                n >>= 7;
            } while (n);
            // The last group stays unmarked, which ends the length. Writing the bound as i + 1
            // avoids subtracting from an unsigned size.
            for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
                groups[i] |= 0x80;
            }
            for (auto g : groups) {
                bytes.push_back(std::byte {g});
            }
            for (char c : text) {
                bytes.push_back(std::byte(static_cast<unsigned char>(c)));
            }
            return bytes;
        }

        // The length is a separate argument and is written as given, in four bytes of host order,
        // so that a test can claim more data than it supplies.
        Bytes binaryItem(std::uint8_t kind, const std::string &data, std::uint32_t length)
        {
            Bytes bytes(1 + 4);
            bytes[0] = std::byte {kind};
            std::memcpy(bytes.data() + 1, &length, 4);
            for (char c : data) {
                bytes.push_back(std::byte(static_cast<unsigned char>(c)));
            }
            return bytes;
        }

        class UnloadEmbeddedInstanceTest : public test::LockedPythonTest
        {
        protected:
            // Unloads from an exact-size copy, so that the sanitizer sees any read past it.
            static PyToolkit::ObjectSharedPtr unload(const Bytes &bytes, PyObject *root = nullptr)
            {
                auto copy = std::make_unique<std::byte[]>(bytes.size());
                // An empty vector may return a null data pointer, which memcpy must not be given
                // even for zero bytes. The zero-length array from make_unique is still a valid
                // pointer to pass on.
                if (!bytes.empty()) {
                    std::memcpy(copy.get(), bytes.data(), bytes.size());
                }
                return PyToolkit::unloadEmbeddedInstance({}, root, copy.get(), bytes.size());
            }

            // The value equals the expression's and has its exact type.
            static void expectValue(const Bytes &bytes, const std::string &expression)
            {
                SCOPED_TRACE(expression);
                auto value = unload(bytes);
                // A fatal assertion leaves only this helper, so the calling test goes on with its
                // next case.
                ASSERT_TRUE(value);
                test::PyRef expected(test::pyEval(expression));
                // Equality alone is too weak, since in Python False == 0 and True == 1. The type
                // check keeps a bool from passing as an int.
                EXPECT_EQ(Py_TYPE(value.get()), Py_TYPE(expected.get()));
                // The comparison returns -1 when it raises, so testing for exactly 1 also fails on
                // an error.
                EXPECT_EQ(PyObject_RichCompareBool(value.get(), expected, Py_EQ), 1);
            }

            // Takes the payload from the production encoder, so the date, time and decimal cases
            // check a round trip rather than a bit layout spelled out here.
            static std::uint64_t codeOf(std::uint64_t (*encode)(PyObject *), const std::string &expression)
            {
                test::PyRef value(test::pyEval(expression));
                return encode(value);
            }
        };

        TEST_F(UnloadEmbeddedInstanceTest, PlainValuesComeBackAsTheirPythonValues)
        {
            // Must run before the table below is initialized, because its codeOf calls already
            // evaluate expressions that use these names.
            test::pyExec("import datetime, decimal\n"
                         "utc2 = datetime.timezone(datetime.timedelta(hours=2))\n");
            // 200 exceeds 127, the largest length that fits one group, so this text needs a
            // two-byte length.
            const std::string long_text(200, 'x');
            // The packed integers of kind 253 use the same 7-bit groups as text lengths: 0x82 0x2C
            // is 2 * 128 + 44 = 300. The five-byte case holds 4 + 28 one bits, which is 2**32 - 1.
            // The binary data with a zero byte is built with an explicit size, as the string
            // constructor would otherwise stop at that byte.
            const struct
            {
                Bytes bytes;
                std::string expected;
            } cases[] = {
                {item(1), "None"},
                {textItem(2, "abc"), "'abc'"},
                {textItem(247, "\xc5\xbc\xc3\xb3\xc5\x82w"), "'\\u017c\\u00f3\\u0142w'"},
                {textItem(247, ""), "''"},
                {textItem(2, long_text), "'x' * 200"},
                {fixedItem<std::int64_t>(4, -5), "-5"},
                {fixedItem<std::int64_t>(4, INT64_MIN), "-2**63"},
                {fixedItem<std::uint64_t>(5, UINT64_MAX), "2**64 - 1"},
                {fixedItem<double>(6, 1.5), "1.5"},
                {fixedItem(7, codeOf(pyDateToUint64, "datetime.date(2024, 2, 29)")), "datetime.date(2024, 2, 29)"},
                {fixedItem(8, codeOf(pyDateTimeToToUint64, "datetime.datetime(1999, 12, 31, 23, 59, 58, 123456)")),
                 "datetime.datetime(1999, 12, 31, 23, 59, 58, 123456)"},
                {fixedItem(9, codeOf(pyDateTimeWithTzToUint64, "datetime.datetime(2020, 5, 6, 7, 8, 9, tzinfo=utc2)")),
                 "datetime.datetime(2020, 5, 6, 7, 8, 9, tzinfo=utc2)"},
                {fixedItem(10, codeOf(pyTimeToUint64, "datetime.time(13, 14, 15, 16)")), "datetime.time(13, 14, 15, 16)"},
                {fixedItem(11, codeOf(pyTimeWithTzToUint64, "datetime.time(1, 2, 3, tzinfo=utc2)")),
                 "datetime.time(1, 2, 3, tzinfo=utc2)"},
                {fixedItem(12, codeOf(pyDecimalToUint64, "decimal.Decimal('-12.345')")), "decimal.Decimal('-12.345')"},
                {binaryItem(23, std::string("a\0b", 3), 3), "b'a\\x00b'"},
                {binaryItem(248, "", 0), "b''"},
                {item(28, {0}), "False"},
                {item(28, {1}), "True"},
                {item(253, {0}), "0"},
                {item(253, {0x82, 0x2C}), "300"},
                {item(253, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), "2**32 - 1"},
            };
            for (const auto &c : cases) {
                expectValue(c.bytes, c.expected);
            }
        }

        TEST_F(UnloadEmbeddedInstanceTest, LengthsRunningPastTheAllocationAreRefused)
        {
            const std::string decode = "Data decoding error: corrupt data detected\n";
            Bytes cut_text = textItem(2, "abcdef");
            // The length byte still says 6 while only 5 characters remain.
            cut_text.resize(cut_text.size() - 1);
            // Text and bytes failures surface as InputException with a message of their own,
            // unlike the decoding failures further down. The length 2^32 - 1 matters because
            // adding it to an offset in 32 bits would wrap to a small number and seem to fit.
            const struct
            {
                const char *name;
                Bytes bytes;
                std::string message;
            } input_cases[] = {
                {"text longer than what is left", cut_text, "Failed to convert embedded string\n"},
                {"text length cut", item(247, {0x81}), "Failed to convert embedded string\n"},
                {"text length missing", item(2), "Failed to convert embedded string\n"},
                {"text not UTF-8", textItem(2, "\xff\xfe"), "Failed to convert embedded string\n"},
                {"bytes length past the end", binaryItem(23, "abc", 4), "Failed to convert embedded bytes\n"},
                {"bytes length of 2^32 - 1", binaryItem(248, "abc", 0xFFFFFFFF), "Failed to convert embedded bytes\n"},
                {"bytes length cut", item(248, {3, 0}), "Failed to convert embedded bytes\n"},
            };
            for (const auto &c : input_cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(test::descOf<InputException>([&] { unload(c.bytes); }), c.message);
                // The failure has to travel as the C++ exception alone. A Python error left
                // pending would show up in some later, unrelated call.
                EXPECT_FALSE(PyErr_Occurred());
            }
            Bytes cut_int = fixedItem<std::int64_t>(4, 7);
            // Keeps the kind byte and four of the eight payload bytes.
            cut_int.resize(5);
            // Claims three bytes of tuple data but carries two.
            Bytes cut_tuple = binaryItem(249, "ab", 3);
            const struct
            {
                const char *name;
                Bytes bytes;
            } decode_cases[] = {
                {"no kind byte", {}},
                {"int cut", cut_int},
                {"float without payload", item(6)},
                {"bool without payload", item(28)},
                {"packed int cut", item(253, {0x80})},
                {"tuple length past the end", cut_tuple},
                {"dict length cut", item(251, {1})},
            };
            // Containers without a root are refused with a different exception, so one is given
            // here to let the length check be what fails. An empty list will do, as no element is
            // expected to be unloaded.
            test::PyRef root(PyList_New(0));
            for (const auto &c : decode_cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(test::descOf<IOException>([&] { unload(c.bytes, root); }), decode);
            }
        }

        TEST_F(UnloadEmbeddedInstanceTest, UnsupportedKindsAreNamedAsTheStorageClassPrinterNamesThem)
        {
            const struct
            {
                std::uint8_t kind;
                const char *name;
            } cases[] = {
                {0, "UNDEFINED"},       {3, "POOLED_STRING"}, {13, "OBJECT_REF"}, {14, "TVX_LIST"},
                {26, "TVX_ENUM_TYPE_REF"}, {32, "ERROR!"},    {100, "ERROR!"},    {246, "EMBEDDED_OBJECT_REF"},
                {254, "OBJECT_LONG_WEAK_REF"}, {255, "INVALID"},
            };
            for (const auto &c : cases) {
                // Converted to int because a std::uint8_t would be printed as a character.
                SCOPED_TRACE(int(c.kind));
                // Eight zero bytes follow the kind, so the refusal comes from the kind and not
                // from a payload that is too short. Numbers without a name of their own, such as
                // 32 and 100, must still give a readable message.
                EXPECT_EQ(test::descOf<InputException>([&] { unload(fixedItem<std::uint64_t>(c.kind, 0)); }),
                          std::string("Unsupported embedded immutable member storage class: ") + c.name + "\n");
            }
        }

        TEST_F(UnloadEmbeddedInstanceTest, EmbeddedContainersNeedTheirRoot)
        {
            const struct
            {
                std::uint8_t kind;
                const char *message;
            } cases[] = {
                {249, "Embedded tuple retrieval requires a root memo object\n"},
                {250, "Embedded set retrieval requires a root memo object\n"},
                {251, "Embedded dict retrieval requires a root memo object\n"},
                {252, "Embedded object retrieval requires a root memo object\n"},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(int(c.kind));
                // The item is well formed with length 0 and the root defaults to null, which
                // leaves the missing root as the reason to refuse.
                EXPECT_EQ(test::descOf<InputException>([&] { unload(binaryItem(c.kind, "", 0)); }), c.message);
            }
        }

        class UnloadExpiredRefTest : public test::LockedPythonTest
        {
        protected:
            // The type manager readies the placeholder's type.
            void SetUp() override
            {
                // The override replaces the base set-up, so it has to be called explicitly, and
                // before anything that touches Python.
                test::LockedPythonTest::SetUp();
                PyToolkit::getTypeManager();
            }
        };

        TEST_F(UnloadExpiredRefTest, OneLivePlaceholderPerAddress)
        {
            test::FixtureBench bench(0x1234);
            // Works out as 0x100003: 0x40 shifted by 14 bits is 0x100000, and the low part holds
            // 3.
            const std::uint64_t unique = (std::uint64_t {0x40} << 14) | 3;
            auto first = PyToolkit::unloadExpiredRef(bench.m_fixture, 0x900, 0xABCD, unique);
            ASSERT_TRUE(first);
            ASSERT_TRUE(MemoExpiredRef_Check(first.get()));
            // A borrowed view that stays valid only while first holds the object.
            const auto *ref = reinterpret_cast<MemoExpiredRef *>(first.get());
            EXPECT_EQ(ref->getFixtureUUID(), 0xABCDu);
            EXPECT_EQ(ref->getUniqueAddress(), unique);
            // The cached one is given again while it lives.
            auto again = PyToolkit::unloadExpiredRef(bench.m_fixture, 0x900, 0xABCD, unique);
            EXPECT_EQ(again.get(), first.get());
            // The same target under a different address gives a separate object, so the cache goes
            // by address and not by what the placeholder names.
            auto other = PyToolkit::unloadExpiredRef(bench.m_fixture, 0x940, 0xABCD, unique);
            EXPECT_NE(other.get(), first.get());
            // Another prefix or instance at the address is not the one it names.
            for (const auto &[prefix_uuid, unique_address] :
                 {std::pair<std::uint64_t, std::uint64_t> {1, unique}, {0xABCD, unique + 1}}) {
                auto named = PyToolkit::unloadExpiredRef(bench.m_fixture, 0x940, prefix_uuid, unique_address);
                ASSERT_TRUE(MemoExpiredRef_Check(named.get()));
                // other is still alive, so its memory cannot be reused and different pointers do
                // mean different objects.
                EXPECT_NE(named.get(), other.get());
                // Also catches a stale entry between rounds: the first round leaves unique at this
                // address, while the second expects unique + 1.
                EXPECT_EQ(reinterpret_cast<MemoExpiredRef *>(named.get())->getUniqueAddress(), unique_address);
            }
            // The caller owns one reference of its own, the cache another.
            const Py_ssize_t refs = Py_REFCNT(first.get());
            again.reset();
            EXPECT_EQ(Py_REFCNT(first.get()), refs - 1);
            bench.m_fixture->getLangCache().erase(0x900);
            EXPECT_EQ(Py_REFCNT(first.get()), refs - 2);
            // With the entry erased, nothing is found at 0x900 although first still lives, so a
            // new object is made from the new values 5 and 6. Keeping first alive makes the
            // pointer comparison below meaningful.
            auto fresh = PyToolkit::unloadExpiredRef(bench.m_fixture, 0x900, 5, 6);
            EXPECT_NE(fresh.get(), first.get());
            EXPECT_EQ(reinterpret_cast<MemoExpiredRef *>(fresh.get())->getFixtureUUID(), 5u);
        }

        TEST_F(UnloadExpiredRefTest, AStoredLongWeakRefNamesItsTargetUnderItsOwnAddress)
        {
            test::FixtureBench bench(0x77);
            const UniqueAddress target(0x5000, 9);
            const object_model::LongWeakRef stored(bench.m_fixture, 0xFEEDull, target);
            // Opened from the address alone, so the prefix and target checked below have to come
            // from the stored record.
            const object_model::LongWeakRef opened(bench.m_fixture, stored.getAddress());
            auto ref = PyToolkit::unloadExpiredRef(bench.m_fixture, opened);
            ASSERT_TRUE(MemoExpiredRef_Check(ref.get()));
            const auto *expired = reinterpret_cast<MemoExpiredRef *>(ref.get());
            EXPECT_EQ(expired->getFixtureUUID(), 0xFEEDu);
            EXPECT_EQ(expired->getUniqueAddress(), target.getValue());
            EXPECT_EQ(expired->getAddress(), 0x5000u);
            // Both overloads must meet in the same cache entry. It lies under the address of the
            // weak reference record, not under the target's 0x5000.
            EXPECT_EQ(PyToolkit::unloadExpiredRef(bench.m_fixture, stored.getAddress(), 0xFEED, target.getValue()).get(),
                      ref.get());
        }

        using IsExistingObjectTest = test::LockedPythonTest;

        // Addresses that start no memo record answer false without reading a layout;
        // records and cached instances are covered beside the memo references.
        TEST_F(IsExistingObjectTest, AnAddressThatStartsNoMemoRecordDoesNotExist)
        {
            test::FixtureBench bench(0x31);
            auto &fixture = bench.m_fixture;
            // Stays alive to the end of the test, so the offsets +4 and +1 in the table point into
            // a live record.
            test::TestObject record(fixture, 0, 1, 2);
            std::uint64_t freed = 0;
            {
                // The inner scope destroys this handle before its address is freed, so no open
                // object is left on released memory.
                test::TestObject gone(fixture, 0, 1, 2);
                freed = gone.getAddress();
            }
            fixture->free(freed);
            // A record of the collections' realm is no memo object.
            const object_model::LongWeakRef other_realm(fixture, 0xFEEDull, UniqueAddress(0x5000, 9));
            struct Case
            {
                const char *m_what;
                std::uint64_t m_address;
            };
            // The addresses range from plausible to impossible. The highest one is there because
            // adding even 1 to it wraps round to 0, which would defeat a bounds check done by
            // addition.
            const Case cases[] = {
                {"deleted and freed", freed},
                {"another realm", other_realm.getAddress()},
                {"inside a record", record.getAddress() + 4},
                {"address 0", 0},
                {"odd address", record.getAddress() + 1},
                {"far past the end", std::uint64_t {1} << 40},
                {"highest address", ~std::uint64_t {0}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_what);
                // Asked with 0 and with 1 as the last argument, since the answer must be false
                // whichever is passed.
                EXPECT_FALSE(PyToolkit::isExistingObject(fixture, c.m_address, 0));
                EXPECT_FALSE(PyToolkit::isExistingObject(fixture, c.m_address, 1));
            }
        }

    }
}
