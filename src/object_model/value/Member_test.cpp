/*
 * Checks how Python values become members, that is a storage class plus a 64-bit word, and come
 * back as Python objects. The fixture evaluates Python expressions, passes the objects to
 * `create`, then inspects the item's class, its word or the raw record bytes at the address the
 * word names, and reads it back with `unload`. Simple values live in the word itself, while text,
 * bytes and callables live in an allocated record. Further tests feed hand-written records, odd
 * words and bad addresses to the readers and compare exact exception messages. Leak tests compare
 * the slab's free room before and after, so they depend on deferred frees being flushed first.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/value/Member.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::PyToolkit;
        using test::PyRef;
        using Bytes = std::vector<std::uint8_t>;

        // Shared base of the tests. The helpers wrap the calls under test so that each works on
        // the bench's own storage, and the Python names they evaluate come from the suite-wide
        // setup.
        class MemberTest : public test::LockedPythonTest
        {
        protected:
            // Runs once for the suite, after the base class's own setup. Running Python code needs
            // the GIL, so it is taken here and given back at the end; the two calls must stay
            // paired.
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::getTypeManager();
                // These imports and definitions outlive the setup, because later expressions such
                // as `json.dumps` or `plain_function` look them up by name. The function is then
                // stored under the name `__main__.plain_function`, so moving it to another module
                // changes the expected record bytes.
                test::pyExec("import datetime, decimal, json, struct, sys, types\n"
                             "def plain_function(): pass\n"
                             "class PlainClass: pass\n");
                PyGILState_Release(gil);
            }

            swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }
            MetaAllocator &meta() { return *m_bench.m_meta.m_meta; }

            // The item returned is only a class and a word: a record behind it stays allocated
            // when the item goes out of scope. A test that needs the record gone has to call
            // `unrefMember` or free the address itself.
            o_typed_item create(PyObject *value, FlagSet<AccessOptions> access = {})
            {
                return createTypedItem<PyToolkit>(fixture(), value, access);
            }

            // `offset` picks the cell of a `PACK_2` word; the other classes are read here with the
            // default 0.
            PyToolkit::ObjectSharedPtr unload(StorageClass storage_class, Value value, unsigned int offset = 0)
            {
                return unloadMember<PyToolkit>(fixture(), storage_class, value, offset, {});
            }

            // Copies the bytes out while the lock is alive, so the result stays usable after the
            // range is unmapped. The address must be valid for `n` bytes.
            Bytes bytesAt(std::uint64_t address, std::size_t n)
            {
                MemLock lock = fixture()->getPrefix().mapRange(address, n, AccessOptions::read);
                const auto *p = static_cast<const std::uint8_t *>(lock.getBuffer());
                return Bytes(p, p + n);
            }

            // A record of `size` bytes holding `bytes` first, as a damaged member would.
            std::uint64_t writeRaw(std::size_t size, const Bytes &bytes)
            {
                // `bytes` must not be longer than `size`, since the copy below is bounded by
                // `bytes` alone. What follows the copied bytes in the record is not set.
                const auto address = fixture()->alloc(size);
                MemLock lock = fixture()->getPrefix().mapRange(address, size, AccessOptions::write);
                std::memcpy(lock.modify(), bytes.data(), bytes.size());
                return address;
            }

            // The free room of the slab that new records of realm 0 go to, with the
            // deferred frees done: equal before and after when nothing is left allocated.
            std::uint64_t freeRoom()
            {
                // The probe only finds out which slab new allocations go to. After the free its
                // address serves merely as a number from which the slab id is worked out.
                const auto probe = fixture()->alloc(1);
                fixture()->free(probe);
                // Frees are deferred, so without this flush the probe and any records released
                // earlier would still count as taken, and two readings could differ with nothing
                // leaked.
                meta().flush();
                return meta().getRemainingCapacity(meta().getSlabId(probe));
            }

            // Gives a fixed text when `PyObject_Repr` fails, so a comparison of two reprs reports
            // a mismatch instead of passing a null pointer to `std::string`.
            static std::string repr(PyObject *value)
            {
                PyRef text(PyObject_Repr(value));
                return text ? PyUnicode_AsUTF8(text) : "<repr failed>";
            }

            // GoogleTest builds a new fixture object for each test, so allocations made in one
            // test do not show up in the free room or slabs seen by another.
            test::FixtureBench m_bench;
        };

        // Each value is stored with its storage class and read back as a value of the
        // same type and repr (so -0.0, nan and the time zones count); plain words
        // are checked exactly.
        TEST_F(MemberTest, EveryRowRoundTrips)
        {
            // The offsets lie on both sides of UTC, so a zone that lost its sign on the way
            // through the word would give a different repr.
            test::pyExec("utc2 = datetime.timezone(datetime.timedelta(hours=2))\n"
                         "minus5 = datetime.timezone(datetime.timedelta(hours=-5))\n");
            // A word means nothing without its class: `Value {1} << 63` is -2**63 under `INT64`
            // but -0.0 under `FP_NUMERIC64`, where only the sign bit is set.
            const struct
            {
                std::string expression;
                StorageClass storage_class;
                // Left empty where the word is an address, which varies, or a coded date, time or
                // decimal. Those rows are judged by what they read back as.
                std::optional<Value> word;
            } cases[] = {
                {"None", StorageClass::NONE, 0},
                {"True", StorageClass::BOOLEAN, 2},
                {"False", StorageClass::BOOLEAN, 1},
                {"0", StorageClass::INT64, 0},
                {"-1", StorageClass::INT64, ~Value {0}},
                {"-2**63", StorageClass::INT64, Value {1} << 63},
                {"2**63 - 1", StorageClass::INT64, (Value {1} << 63) - 1},
                {"1.5", StorageClass::FP_NUMERIC64, std::bit_cast<Value>(1.5)},
                {"-0.0", StorageClass::FP_NUMERIC64, Value {1} << 63},
                {"float('inf')", StorageClass::FP_NUMERIC64, std::bit_cast<Value>(HUGE_VAL)},
                {"struct.unpack('<d', struct.pack('<Q', 0x7FF8000000000123))[0]", StorageClass::FP_NUMERIC64,
                 0x7FF8000000000123ull},
                {"''", StorageClass::STRING_REF, std::nullopt},
                {"'a\\0b'", StorageClass::STRING_REF, std::nullopt},
                {"'żółw \\U0001F422'", StorageClass::STRING_REF, std::nullopt},
                {"'x' * 300", StorageClass::STRING_REF, std::nullopt},
                {"b''", StorageClass::TVX_BYTES, std::nullopt},
                {"b'\\x00\\xffab'", StorageClass::TVX_BYTES, std::nullopt},
                {"datetime.date(2024, 2, 29)", StorageClass::DATE, std::nullopt},
                {"datetime.time(13, 45, 30, 123456)", StorageClass::TIME, std::nullopt},
                {"datetime.time(1, 2, 3, tzinfo=utc2)", StorageClass::TIME_TZ, std::nullopt},
                {"datetime.datetime(2024, 2, 29, 23, 59, 59, 999999)", StorageClass::DATETIME, std::nullopt},
                {"datetime.datetime(1999, 12, 31, 8, 0, tzinfo=minus5)", StorageClass::DATETIME_TZ, std::nullopt},
                {"decimal.Decimal('-123.456')", StorageClass::DECIMAL, std::nullopt},
                {"decimal.Decimal('0')", StorageClass::DECIMAL, std::nullopt},
                {"plain_function", StorageClass::CALLABLE, std::nullopt},
                {"PlainClass", StorageClass::CALLABLE, std::nullopt},
                {"json", StorageClass::CALLABLE, std::nullopt},
                {"json.dumps", StorageClass::CALLABLE, std::nullopt},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.expression);
                PyRef value(test::pyEval(c.expression));
                const o_typed_item item = create(value);
                EXPECT_EQ(item.storageClass(), c.storage_class);
                if (c.word) {
                    EXPECT_EQ(item.value(), *c.word);
                }
                auto back = unload(item.storageClass(), item.value());
                ASSERT_TRUE(back);
                // The repr alone could hide a change of type, for example to a subclass that
                // prints the same, so the exact type is compared as well.
                EXPECT_EQ(Py_TYPE(back.get()), Py_TYPE(value.get()));
                EXPECT_EQ(repr(back.get()), repr(value));
                // Every NaN has the repr `nan`, so the repr check cannot see a lost payload.
                // Comparing the bits shows that the word 0x7FF8000000000123 comes back with its
                // low bits 0x123 intact.
                if (c.storage_class == StorageClass::FP_NUMERIC64) {
                    EXPECT_EQ(std::bit_cast<Value>(PyFloat_AsDouble(back.get())), item.value());
                }
                // A callable is stored by name, so reading it must find the very same object; an
                // equal looking copy would be wrong.
                if (c.storage_class == StorageClass::CALLABLE) {
                    EXPECT_EQ(back.get(), value.get());
                }
            }
        }

        // The records themselves: packed length then the whole UTF-8 text (zero
        // bytes kept), or a u32 length then the bytes.
        TEST_F(MemberTest, StringAndBytesRecordsHoldTheirWholeEncoding)
        {
            const struct
            {
                std::string expression;
                Bytes record;
            } cases[] = {
                {"''", {0x00}},
                {"'a\\0b'", {0x03, 'a', 0x00, 'b'}},
                {"'é'", {0x02, 0xC3, 0xA9}},
                {"'x' * 200", [] {
                     // 200 does not fit in 7 bits, so the length takes two bytes, high group
                     // first: 200 = 1 * 128 + 72, giving 0x80 | 1 = 0x81 and then 72 = 0x48. The
                     // top bit marks that another byte follows.
                     Bytes bytes {0x81, 0x48};
                     bytes.insert(bytes.end(), 200, 'x');
                     return bytes;
                 }()},
                {"plain_function", [] {
                     // A callable's record is its module, a dot and its name, laid out like a
                     // string. The name has 23 characters, below 128, so a single length byte is
                     // enough.
                     const std::string name = "__main__.plain_function";
                     Bytes bytes {static_cast<std::uint8_t>(name.size())};
                     bytes.insert(bytes.end(), name.begin(), name.end());
                     return bytes;
                 }()},
                {"b''", {0, 0, 0, 0}},
                {"b'xy'", {2, 0, 0, 0, 'x', 'y'}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.expression);
                PyRef value(test::pyEval(c.expression));
                const o_typed_item item = create(value);
                std::uint64_t size = 0;
                // Must hold before `bytesAt` maps the address. `size` receives the size of the
                // allocation, not the length of the record.
                ASSERT_TRUE(fixture()->isAddressValid(item.value(), 0, &size));
                // The allocation may be larger than the record, so only a lower bound is checked,
                // and the comparison below covers just the record's own bytes.
                EXPECT_GE(size, c.record.size());
                EXPECT_EQ(bytesAt(item.value(), c.record.size()), c.record);
            }
        }

        // Stored text against a Python value, told from the bytes: an equal exact
        // str only; anything else is left to the unloaded member.
        TEST_F(MemberTest, TextMembersEqualExactlyTheStrsOfTheirText)
        {
            // The expected result has three states: equal, different, or no answer. The last
            // stands for a stored class that is not text, a value that is not exactly `str` (a
            // subclass included), and a `str` holding a lone surrogate, which has no UTF-8 form to
            // compare with the record.
            const struct
            {
                const char *m_stored;
                const char *m_value;
                std::optional<bool> m_expected;
            } cases[] = {
                {"'key-000001'", "'key-' + '000001'", true},
                {"''", "''", true},
                {"'é 日本 \\U0001F600'", "'é 日本 \\U0001F600'", true},
                {"'x' * 300", "'x' * 300", true},
                {"'a\\0b'", "'a\\0b'", true},
                {"'abc'", "'abd'", false},
                {"'abc'", "'ab'", false},
                {"'ab'", "'abc'", false},
                {"'é'", "'e'", false},
                {"''", "'a'", false},
                {"'1'", "1", std::nullopt},
                {"'abc'", "b'abc'", std::nullopt},
                {"'abc'", "type('Text', (str,), {})('abc')", std::nullopt},
                {"'\\ud800'[:0]", "'\\ud800'", std::nullopt},
                {"1", "'1'", std::nullopt},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.m_stored) + " against " + c.m_value);
                PyRef stored(test::pyEval(c.m_stored));
                PyRef value(test::pyEval(c.m_value));
                const o_typed_item item = create(stored);
                EXPECT_EQ(textMemberEquals(*fixture(), item, value, {}), c.m_expected);
                // Having no answer is not an error: even the lone surrogate, which Python cannot
                // encode as UTF-8, must not leave an exception pending for the caller to trip
                // over.
                EXPECT_FALSE(PyErr_Occurred());
            }
        }

        TEST_F(MemberTest, CreateBytesMemberWritesABytesRecord)
        {
            const std::byte data[] = {std::byte {1}, std::byte {0}, std::byte {0xFE}};
            const Value address = createBytesMember(fixture(), data, sizeof(data), {});
            // Three payload bytes after a four-byte little-endian length make 7. The zero in the
            // middle of the payload shows that the length decides where the data ends, not a
            // terminator.
            EXPECT_EQ(bytesAt(address, 7), (Bytes {3, 0, 0, 0, 1, 0, 0xFE}));
            auto back = unload(StorageClass::TVX_BYTES, address);
            PyRef expected(test::pyEval("b'\\x01\\x00\\xfe'"));
            EXPECT_EQ(PyObject_RichCompareBool(back.get(), expected, Py_EQ), 1);
        }

        // A no-cache owner's members go where allocations of locality 1 go.
        TEST_F(MemberTest, NoCacheMembersAreAllocatedApart)
        {
            // Finds the slab that an allocation of the given locality goes to at the moment, by
            // making a one-byte allocation and freeing it at once.
            const auto slabOf = [&](std::uint8_t locality) {
                const auto probe = fixture()->alloc(1, 0, 0, locality);
                fixture()->free(probe);
                return meta().getSlabId(probe);
            };
            // If both localities shared a slab, the comparisons below would hold whatever `create`
            // did with the access flag, so the test stops here.
            ASSERT_NE(slabOf(0), slabOf(1));
            PyRef text(test::pyEval("'apart'")), bytes(test::pyEval("b'apart'"));
            // Text and bytes have different record layouts, so each is tried both with the flag
            // and without it.
            for (PyObject *value : {text.get(), bytes.get()}) {
                EXPECT_EQ(meta().getSlabId(create(value, AccessOptions::no_cache).value()), slabOf(1));
                EXPECT_EQ(meta().getSlabId(create(value).value()), slabOf(0));
            }
        }

        // Refused values leave nothing allocated, and no half-written member.
        TEST_F(MemberTest, ValuesThatCannotBeStoredExactlyAreRefusedFirst)
        {
            // Taken before the first refusal and compared after the last, so a record left behind
            // by any of the three values shows up as lost room.
            const std::uint64_t before = freeRoom();
            {
                // One more than the largest signed 64-bit value, 2**63 - 1, which the round trip
                // test stores. The refusal arrives as a pending Python error, and `rfind` with
                // position 0 tests that its text starts with the error's type.
                PyRef value(test::pyEval("2**63"));
                EXPECT_THROW(create(value), python::PyErrorPending);
                EXPECT_EQ(test::pendingError().rfind("OverflowError", 0), 0u);
            }
            {
                // The mirror case: one below -2**63, the smallest value an `INT64` word can hold.
                PyRef value(test::pyEval("-2**63 - 1"));
                EXPECT_THROW(create(value), python::PyErrorPending);
                EXPECT_EQ(test::pendingError().rfind("OverflowError", 0), 0u);
            }
            {
                // The first character encodes and the second, a lone surrogate, does not, so the
                // value fails part of the way through. Unlike the overflows, this failure comes as
                // an `InputException` with its own message.
                PyRef value(test::pyEval("'a\\ud800'"));
                EXPECT_EQ(test::descOf<InputException>([&] { create(value); }),
                          "Unable to encode Python string as UTF-8\n");
                EXPECT_EQ(test::pendingError(), "");
            }
            EXPECT_EQ(freeRoom(), before);
        }

        TEST_F(MemberTest, TypeIdsWithoutARowAreNotMembers)
        {
            using bindings::TypeId;
            // The bare numbers 121 and 122 are cast to `TypeId` so that ids given only by number
            // are refused as well as named ones.
            for (const auto id : {TypeId::OBJECT_ITERATOR, TypeId::BYTEARRAY, TypeId::TVX_TAG_SET, TypeId::TVX_ENUM, TypeId::TVX_TAG,
                                  TypeId::MEMO_EXPIRED_REF, TypeId(121), TypeId(122), TypeId::NULL_OBJECT}) {
                const auto n = static_cast<unsigned>(id);
                SCOPED_TRACE(n);
                // The storage class and object are the same harmless pair for each id, so the
                // refusal and the number in its message depend on the type id alone.
                EXPECT_EQ(test::descOf<InternalException>([&] {
                              createMember<PyToolkit>(fixture(), id, StorageClass::NONE, Py_None, {});
                          }),
                          "Value of TypeID: " + std::to_string(n) + " cannot be converted to a member\n");
            }
        }

        TEST_F(MemberTest, StorageClassesWithoutARowCannotBeUnloaded)
        {
            const struct
            {
                int storage_class;
                const char *name;
            } cases[] = {
                {0, "UNDEFINED"},   {3, "POOLED_STRING"}, {5, "PTIME64"},      {18, "STR64"},
                {26, "TVX_ENUM_TYPE_REF"}, {31, "DELETED"}, {34, "ERROR!"}, {247, "EMBEDDED_STRING"},
                {253, "PACKED_INT32"}, {255, "INVALID"},
            };
            // The word is 0 for every class and the message names the class, so the class has to
            // be judged before the word is put to any use.
            for (const auto &c : cases) {
                SCOPED_TRACE(c.storage_class);
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { unload(static_cast<StorageClass>(c.storage_class), 0); }),
                          std::string("Cannot unload member of storage class: ") + c.name + "\n");
            }
        }

        // The rows unloadNeedsFixture calls fixture-free build the same value from an
        // empty fixture (a row that touched it would crash here); the record rows
        // and the classes without a row say they need one.
        TEST_F(MemberTest, RowsThatNeedNoFixtureUnloadWithoutOne)
        {
            // Defined again here, since GoogleTest can run a test alone or in another order and
            // this one must not rely on an earlier test's names.
            test::pyExec("utc2 = datetime.timezone(datetime.timedelta(hours=2))\n");
            const struct
            {
                std::string expression;
                StorageClass storage_class;
            } cases[] = {
                {"None", StorageClass::NONE},
                {"True", StorageClass::BOOLEAN},
                {"-7", StorageClass::INT64},
                {"1.5", StorageClass::FP_NUMERIC64},
                {"datetime.date(2024, 2, 29)", StorageClass::DATE},
                {"datetime.datetime(2024, 2, 29, 23, 59)", StorageClass::DATETIME},
                {"datetime.datetime(2024, 2, 29, 23, 59, tzinfo=utc2)", StorageClass::DATETIME_TZ},
                {"datetime.time(13, 45)", StorageClass::TIME},
                {"datetime.time(1, 2, tzinfo=utc2)", StorageClass::TIME_TZ},
                {"decimal.Decimal('-123.456')", StorageClass::DECIMAL},
            };
            // An empty pointer. Storing still goes through the real fixture below; only the read
            // is made without one.
            swine_ptr<Fixture> none;
            for (const auto &c : cases) {
                SCOPED_TRACE(c.expression);
                EXPECT_FALSE(unloadNeedsFixture(c.storage_class));
                PyRef value(test::pyEval(c.expression));
                const o_typed_item item = create(value);
                ASSERT_EQ(item.storageClass(), c.storage_class);
                auto back = unloadMember<PyToolkit>(none, item.storageClass(), item.value(), 0, {});
                ASSERT_TRUE(back);
                EXPECT_EQ(repr(back.get()), repr(value));
            }
            EXPECT_FALSE(unloadNeedsFixture(StorageClass::PACK_2));
            // The word 2 << 3 = 16 puts code 2 into cell 1, bits 3 to 5, and offset 1 selects that
            // cell, which reads as True.
            EXPECT_EQ(unloadMember<PyToolkit>(none, StorageClass::PACK_2, 2ull << 3, 1, {}).get(), Py_True);

            // Goes through all 256 one-byte codes, so a class that becomes fixture-free without
            // being added to the table above is noticed. The expected 11 are the ten classes of
            // the table plus `PACK_2`; a new fixture-free class needs both a row and a new count.
            int fixture_free = 0;
            for (int code = 0; code < 256; ++code) {
                fixture_free += unloadNeedsFixture(static_cast<StorageClass>(code)) ? 0 : 1;
            }
            EXPECT_EQ(fixture_free, 11);
            // The first three keep their data in a record, which can only be reached through a
            // fixture. The rest have no row, and report the need as well, so a caller does not
            // take them down the fixture-free path.
            for (StorageClass storage_class : {StorageClass::STRING_REF, StorageClass::TVX_BYTES,
                                               StorageClass::CALLABLE, StorageClass::UNDEFINED,
                                               StorageClass::POOLED_STRING, StorageClass::DELETED,
                                               StorageClass::INVALID}) {
                EXPECT_TRUE(unloadNeedsFixture(storage_class)) << storage_class;
            }
        }

        // The rows unloadWordMember calls without the table give what the table's
        // rows give, for every class it takes and words at their edges.
        TEST_F(MemberTest, WordRowsCalledDirectlyGiveWhatTheTableGives)
        {
            test::pyExec("utc2 = datetime.timezone(datetime.timedelta(hours=2))\n");
            // The integers include both ends of the signed 64-bit range and 2**31, the first value
            // past a signed 32-bit one. 5e-324 is the smallest positive double, whose word is just
            // 1.
            const char *expressions[] = {
                "None", "True", "False", "0", "-1", "2**63 - 1", "-2**63", "2**31", "1.5", "-0.0",
                "float('inf')", "float('-inf')", "5e-324", "datetime.date(2024, 2, 29)",
                "datetime.datetime(2024, 2, 29, 23, 59, tzinfo=utc2)", "decimal.Decimal('-123.456')",
            };
            swine_ptr<Fixture> none;
            for (const char *expression : expressions) {
                SCOPED_TRACE(expression);
                PyRef value(test::pyEval(expression));
                const o_typed_item item = create(value);
                // `unloadWordMember` is given no fixture at all, so only classes that do without
                // one may reach the call below.
                ASSERT_FALSE(unloadNeedsFixture(item.storageClass()));
                auto direct = unloadWordMember<PyToolkit>(item.storageClass(), item.value(), 0, {});
                auto by_table = unloadMember<PyToolkit>(none, item.storageClass(), item.value(), 0, {});
                ASSERT_TRUE(direct);
                EXPECT_EQ(Py_TYPE(direct.get()), Py_TYPE(by_table.get()));
                EXPECT_EQ(repr(direct.get()), repr(by_table.get()));
                // Checked against the original too, because the two paths could agree with each
                // other and both be wrong.
                EXPECT_EQ(repr(direct.get()), repr(value));
            }
            // A NaN's word: the same bits again.
            PyRef nan(test::pyEval("float('nan')"));
            const o_typed_item nan_item = create(nan);
            auto nan_back = unloadWordMember<PyToolkit>(nan_item.storageClass(), nan_item.value(), 0, {});
            EXPECT_TRUE(std::isnan(PyFloat_AsDouble(nan_back.get())));
            // Every cell of a PACK_2 word, with each code.
            for (unsigned int cell = 0; cell < 21; ++cell) {
                // Stops at 2 because code 3 names no constant and is refused on reading.
                for (Value code = 0; code < 3; ++code) {
                    // Sets the cell's third bit, which must be ignored, and puts code 2 into the
                    // next cell, wrapping from cell 20 to cell 0. For cell 0 and code 1 the word
                    // is 5 | 16 = 21: it must read as False, while a read one cell too far would
                    // give True.
                    const Value word = ((code | 4) << (3 * cell)) | (Value(2) << (3 * ((cell + 1) % 21)));
                    auto direct = unloadWordMember<PyToolkit>(StorageClass::PACK_2, word, cell, {});
                    auto by_table = unloadMember<PyToolkit>(none, StorageClass::PACK_2, word, cell, {});
                    // None, False and True are single objects in Python, so comparing pointers is
                    // exact here.
                    EXPECT_EQ(direct.get(), by_table.get()) << cell << " " << code;
                }
            }
        }

        // A word the codec cannot make a value of (every field at its maximum).
        TEST_F(MemberTest, CodedWordsThatNameNoValueFailToConvert)
        {
            const struct
            {
                StorageClass storage_class;
                const char *message;
            } cases[] = {
                {StorageClass::DATE, "Failed to convert to Date\n"},
                {StorageClass::DATETIME, "Failed to convert to Datetime\n"},
                {StorageClass::DATETIME_TZ, "Failed to convert to Datetime with TZ\n"},
                {StorageClass::TIME, "Failed to convert to Time\n"},
                {StorageClass::TIME_TZ, "Failed to convert to Time with TZ\n"},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.message);
                // With all 64 bits set, the fields hold values no calendar date or clock time has.
                // The reader has to turn that into an `InputException` whose text names the kind
                // of value, not hand back a null object.
                EXPECT_EQ(test::descOf<InputException>([&] { unload(c.storage_class, ~Value {0}); }), c.message);
                EXPECT_EQ(test::pendingError(), "");
            }
        }

        // Cells of 3 bits from the low end; the low two bits are the code.
        TEST_F(MemberTest, Pack2CellsUnloadAsTheirConstants)
        {
            // Cells 0..3 hold codes 0, 1, 2, 3; cell 20 (bits 60-62) holds 2, with
            // bit 62 set beside it to show that only two bits count.
            const Value word = (0ull << 0) | (1ull << 3) | (2ull << 6) | (3ull << 9) | (6ull << 60);
            EXPECT_EQ(unload(StorageClass::PACK_2, word, 0).get(), Py_None);
            EXPECT_EQ(unload(StorageClass::PACK_2, word, 1).get(), Py_False);
            EXPECT_EQ(unload(StorageClass::PACK_2, word, 2).get(), Py_True);
            EXPECT_EQ(unload(StorageClass::PACK_2, word, 20).get(), Py_True);
            // Code 3 fits in the two code bits but stands for no constant, so reading its cell
            // fails. The other cells of the same word read normally, which shows that only the
            // cell asked for is examined.
            EXPECT_EQ(test::descOf<InputException>([&] { unload(StorageClass::PACK_2, word, 3); }),
                      "Invalid value code: 3\n");
        }

        TEST_F(MemberTest, BooleanWordsAreTwoForTrue)
        {
            EXPECT_EQ(unload(StorageClass::BOOLEAN, 2).get(), Py_True);
            EXPECT_EQ(unload(StorageClass::BOOLEAN, 1).get(), Py_False);
            // False is stored as 1, yet a word of 0 also reads as False.
            EXPECT_EQ(unload(StorageClass::BOOLEAN, 0).get(), Py_False);
        }

        TEST_F(MemberTest, ReleasingStringBytesAndCallableMembersFreesTheirRecords)
        {
            for (const char *expression : {"'text'", "''", "b'bytes'", "plain_function"}) {
                SCOPED_TRACE(expression);
                // Has to be read before `create`, so that the record counts as used room in the
                // next reading.
                const std::uint64_t before = freeRoom();
                PyRef value(test::pyEval(expression));
                const o_typed_item item = create(value);
                ASSERT_TRUE(fixture()->isAddressValid(item.value()));
                // Proves that the record really took room in the slab being measured. Without
                // this, the equality after the release could hold simply because nothing had been
                // counted.
                ASSERT_LT(freeRoom(), before);
                unrefMember<PyToolkit>(fixture(), item.storageClass(), item.value());
                // This call also flushes the deferred frees, so it has to come before the validity
                // check on the next line: until the flush, the released address could still count
                // as allocated.
                EXPECT_EQ(freeRoom(), before);
                EXPECT_FALSE(fixture()->isAddressValid(item.value()));
            }
        }

        // Plain values hold nothing; a record address under a class without a row,
        // or under DELETED, stays allocated.
        TEST_F(MemberTest, ReleasingClassesWithoutARecordDoesNothing)
        {
            PyRef value(test::pyEval("'kept'"));
            const o_typed_item item = create(value);
            // The same live string address is offered under each class in turn. One that wrongly
            // took its word for a record address would free the string, and the checks in the loop
            // would fail.
            for (const int storage_class : {0, 1, 3, 4, 6, 7, 12, 28, 29, 31, 255}) {
                SCOPED_TRACE(storage_class);
                unrefMember<PyToolkit>(fixture(), static_cast<StorageClass>(storage_class), item.value());
                // A wrong release would only be deferred at first; the flush carries it out so
                // that the check below can see it.
                meta().flush();
                EXPECT_TRUE(fixture()->isAddressValid(item.value()));
            }
            EXPECT_EQ(repr(unload(StorageClass::STRING_REF, item.value()).get()), "'kept'");
        }

        // A length that runs past the allocation is caught before a byte of the
        // text or payload is read.
        TEST_F(MemberTest, RecordsLongerThanTheirAllocationAreCorrupt)
        {
            // Each length goes far beyond an 8-byte record. The string's packed groups 15, 127,
            // 127, 127 give 2^25 - 1 = 33554431, the callable's 3, 127, 127 give 65535, and the
            // bytes record's little-endian field gives 0x00100000 = 1048576.
            const struct
            {
                const char *what;
                StorageClass storage_class;
                Bytes bytes;
            } cases[] = {
                {"string", StorageClass::STRING_REF, {0x8F, 0xFF, 0xFF, 0x7F}},
                {"callable", StorageClass::CALLABLE, {0x83, 0xFF, 0x7F}},
                {"bytes", StorageClass::TVX_BYTES, {0x00, 0x00, 0x10, 0x00}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                const auto address = writeRaw(8, c.bytes);
                EXPECT_EQ(test::descOf<IOException>([&] { unload(c.storage_class, address); }),
                          "Data decoding error: corrupt data detected\n");
            }
            // A packed length of more than 5 bytes is no length at all.
            const auto address = writeRaw(8, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
            // Here the length field itself is malformed, with six continuation bytes before the
            // last one, so the error is of another type than for a well-formed length that is too
            // large.
            EXPECT_EQ(test::descOf<InternalException>([&] { unload(StorageClass::STRING_REF, address); }),
                      "bad data\n");
        }

        // Short records are read from their first page, long ones over their
        // allocation: every length reads back whole.
        TEST_F(MemberTest, StringsOfEveryHeaderWidthReadBack)
        {
            // The packed length takes one byte up to 127, two from 128 (0x81 0x00) to 16383 and
            // three from 16384, so 20000 and 70000 use three. 127 and 128 sit on either side of
            // the first change of width.
            for (const std::size_t length : {0, 1, 127, 128, 3000, 20000, 70000}) {
                SCOPED_TRACE(length);
                const std::string text(length, 'q');
                PyRef value(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
                const o_typed_item item = create(value);
                auto back = unload(item.storageClass(), item.value());
                EXPECT_EQ(PyUnicode_Compare(back.get(), value.get()), 0);
            }
        }

        // The text read through a fixture in place gives what its row gives: the
        // same str for every length around the word-wide ASCII test and a
        // non-ASCII character at every place, the interpreter's shared str for
        // none or one character, the same failure for a damaged record.
        TEST_F(MemberTest, TextsReadInPlaceAsThroughTheirRow)
        {
            // The last entry passes its length explicitly, as a plain literal would end at the
            // zero byte. 0x7F is the highest ASCII character, while 0xC3 0xA9 is one character in
            // two bytes.
            std::vector<std::string> texts = {"", "a", "\x7f", "\xc3\xa9", "ab", std::string("a\0b", 3)};
            // Lengths just below, at and above 8 and 16 leave a different number of bytes over
            // after the whole words.
            for (std::size_t n : {7, 8, 9, 15, 16, 17, 64, 1000}) {
                texts.push_back(std::string(n, 'w'));
            }
            // Each text has 18 characters in 20 bytes: a three-byte character at position `at`
            // with ASCII on both sides. Moving it through every position shows that no byte of a
            // word, nor of the tail, is skipped by the ASCII test.
            for (std::size_t at = 0; at < 18; ++at) {
                texts.push_back(std::string(at, 'a') + "\xe2\x82\xac" + std::string(17 - at, 'b'));
            }
            for (const std::string &text : texts) {
                SCOPED_TRACE(text);
                PyRef value(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
                ASSERT_TRUE(value);
                const o_typed_item item = create(value);
                auto by_row = unload(item.storageClass(), item.value());
                auto in_place = unloadTextMember<PyToolkit>(*fixture(), item.value(), {});
                ASSERT_TRUE(by_row && in_place);
                EXPECT_TRUE(PyUnicode_CheckExact(in_place.get()));
                EXPECT_EQ(PyUnicode_Compare(in_place.get(), value.get()), 0);
                // `PyUnicode_Compare` compares characters even between strings of different
                // internal width, so it would accept a `str` built too wide or not marked as
                // ASCII. The kind and the ASCII flag are therefore compared separately.
                EXPECT_EQ(PyUnicode_KIND(in_place.get()), PyUnicode_KIND(value.get()));
                EXPECT_EQ(PyUnicode_IS_ASCII(in_place.get()), PyUnicode_IS_ASCII(value.get()));
                // Python shares one object for the empty string and for each single ASCII
                // character. The byte size is tested too because 0xC3 0xA9 is one character in two
                // bytes and is left out of this identity check.
                if (PyUnicode_GET_LENGTH(value.get()) <= 1 && text.size() <= 1) {
                    EXPECT_EQ(in_place.get(), by_row.get());
                }
            }
            const auto address = writeRaw(8, {0x8F, 0xFF, 0xFF, 0x7F});
            EXPECT_EQ(test::descOf<IOException>([&] { unloadTextMember<PyToolkit>(*fixture(), address, {}); }),
                      "Data decoding error: corrupt data detected\n");
            // The length 2 is within the record, so the bounds check passes. The text is what
            // fails: 0xC3 opens a two-byte sequence and 0x28 cannot continue one.
            const auto not_utf8 = writeRaw(8, {0x02, 0xC3, 0x28});
            EXPECT_EQ(test::descOf<InputException>([&] { unloadTextMember<PyToolkit>(*fixture(), not_utf8, {}); }),
                      "Failed to convert to string\n");
            EXPECT_EQ(test::pendingError(), "");
        }

        // A text word that names no text allocation of realm 0 fails as the
        // allocator refuses the address, before anything is mapped: read through
        // the row, in place, or compared with a str.
        TEST_F(MemberTest, TextWordsThatNameNoTextAllocationAreRefused)
        {
            PyRef value(PyUnicode_FromString("twenty characters!!!"));
            const Value text = create(value).value();
            // A second record of the same text. It is freed and then flushed, as the address of a
            // deferred free may still be accepted.
            const Value freed = create(value).value();
            fixture()->free(freed);
            meta().flush();
            // A live allocation, so only its realm, the third argument of `alloc`, makes it unfit
            // to be read as text.
            const Value other_realm = fixture()->alloc(16, 0, 1);
            const std::uint32_t slab = meta().getSlabId(text);
            // Addresses in slabs after the text's that the bench never makes.
            const auto inSlab = [&](std::uint32_t id) {
                for (std::uint64_t step = 1; step < 64; ++step) {
                    const Value address = text + step * (std::uint64_t {4} << 20);
                    if (meta().getSlabId(address) == id) {
                        return address;
                    }
                }
                ADD_FAILURE() << "no address in slab " << id;
                return text;
            };
            // The message tells how far the address got. One in the text's own slab is quoted in
            // full, a missing slab of realm 0 is named by its id, and anything outside realm 0
            // gets a general message.
            const struct
            {
                const char *what;
                Value address;
                std::string message;
            } cases[] = {
                {"inside the text", text + 1, "Invalid address: " + std::to_string(text + 1) + "\n"},
                {"freed text", freed, "Invalid address: " + std::to_string(freed) + "\n"},
                {"allocation of realm 1", other_realm, "Invalid address accessed\n"},
                {"room of the text's slab never allocated", text + 1000000,
                 "Invalid address: " + std::to_string(text + 1000000) + "\n"},
                {"slab of realm 1 never made", inSlab(slab + 9), "Invalid address accessed\n"},
                {"slab of realm 0 never made", inSlab(slab + 8),
                 "Slab " + std::to_string(slab + 8) + " not found\n"},
                {"meta header", 8, "Invalid address accessed\n"},
            };
            // The three ways of reading text must refuse an address with the same exception and
            // message, so that a caller can move from one to another without new error handling.
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(test::descOf<BadAddressException>([&] { unload(StorageClass::STRING_REF, c.address); }),
                          c.message);
                EXPECT_EQ(test::descOf<BadAddressException>(
                              [&] { unloadTextMember<PyToolkit>(*fixture(), c.address, {}); }),
                          c.message);
                // Built by hand, since `create` would only give a valid address. The value
                // compared is an exact `str`, so the comparison cannot end early with no answer
                // and has to look up the record; it must throw there, not report a mismatch.
                const o_typed_item item(StorageClass::STRING_REF, c.address);
                EXPECT_EQ(test::descOf<BadAddressException>(
                              [&] { textMemberEquals(*fixture(), item, value.get(), {}); }),
                          c.message);
            }
        }

        // A length is bounded by the allocation, not by the size asked for it: the
        // longest text that fits reads back, one byte more is corrupt, with a
        // length field of one byte and of two.
        TEST_F(MemberTest, TextLengthsAreBoundedByTheirAllocation)
        {
            // The sizes are chosen to reach allocations on both sides of 128 bytes, where the
            // length field grows from one byte to two.
            for (const std::size_t asked : {1, 8, 21, 130, 200}) {
                SCOPED_TRACE(asked);
                const auto address = writeRaw(asked, {0});
                // The allocator may round the request up, and the limits below have to come from
                // the size it really gave.
                const std::size_t size = meta().getAllocSize(address, 0);
                ASSERT_GE(size, asked);
                // The longest text leaves room for its own length field. In 128 bytes that is 127
                // characters after a one-byte field; in 256 bytes it is 254 after a two-byte one.
                const std::size_t field = size > 128 ? 2 : 1;
                // Builds a full allocation's worth of bytes that claims a text of `length`. For
                // 254 the field is 0x80 | 1 = 0x81 and 126 = 0x7E. Two groups of 7 bits are all it
                // writes, so lengths must stay below 16384.
                const auto recordOf = [&](std::size_t length) {
                    Bytes bytes = length < 128 ? Bytes {static_cast<std::uint8_t>(length)}
                                               : Bytes {static_cast<std::uint8_t>(0x80 | (length >> 7)),
                                                        static_cast<std::uint8_t>(length & 0x7F)};
                    // The buffer always ends up exactly `size` bytes long, so the copies below
                    // stay inside the mapped range even when the claimed length does not.
                    bytes.resize(size, 'x');
                    return bytes;
                };
                // This write lock stays open for both versions of the record, and the reads in
                // between must already see what was copied through it.
                MemLock lock = fixture()->getPrefix().mapRange(address, size, AccessOptions::write);
                const Bytes fits = recordOf(size - field);
                std::memcpy(lock.modify(), fits.data(), fits.size());
                auto back = unloadTextMember<PyToolkit>(*fixture(), address, {});
                ASSERT_TRUE(back);
                EXPECT_EQ(PyUnicode_GET_LENGTH(back.get()), static_cast<Py_ssize_t>(size - field));
                // The claimed length is one more than the longest that fits, so a bound that was
                // off by one would let it through.
                const Bytes past = recordOf(size - field + 1);
                std::memcpy(lock.modify(), past.data(), past.size());
                EXPECT_EQ(test::descOf<IOException>([&] { unloadTextMember<PyToolkit>(*fixture(), address, {}); }),
                          "Data decoding error: corrupt data detected\n");
                EXPECT_EQ(test::descOf<IOException>([&] { unload(StorageClass::STRING_REF, address); }),
                          "Data decoding error: corrupt data detected\n");
            }
        }

        TEST_F(MemberTest, StringRecordsThatAreNotUtf8FailToConvert)
        {
            const auto address = writeRaw(8, {0x02, 0xC3, 0x28});
            // The length fits the record, so this is not reported as corrupt data: the bytes are
            // read and the conversion to `str` is what refuses them.
            EXPECT_EQ(test::descOf<InputException>([&] { unload(StorageClass::STRING_REF, address); }),
                      "Failed to convert to string\n");
            EXPECT_EQ(test::pendingError(), "");
        }

        // Reading a stored name never imports: a module gone from sys.modules fails.
        TEST_F(MemberTest, CallablesResolveOnlyImportedModules)
        {
            // Running the definition inside the module's own dictionary gives `f` that module's
            // name as its `__module__`, which is the name the record stores. The entry in
            // `sys.modules` is what lets the name be found again.
            test::pyExec("scratch = types.ModuleType('tvx_member_scratch')\n"
                         "exec('def f(): pass', scratch.__dict__)\n"
                         "sys.modules['tvx_member_scratch'] = scratch\n");
            // This reference, like the global `scratch`, keeps the function alive after the module
            // leaves `sys.modules`. The later failure is therefore due to the missing entry and
            // not to an object that has gone.
            PyRef function(test::pyEval("scratch.f"));
            const o_typed_item item = create(function);
            EXPECT_EQ(unload(item.storageClass(), item.value()).get(), function.get());
            test::pyExec("del sys.modules['tvx_member_scratch']\n");
            // The same record resolved a moment ago, so nothing but the state of `sys.modules` has
            // changed. The message includes the module's name.
            EXPECT_EQ(test::descOf<InputException>([&] { unload(item.storageClass(), item.value()); }),
                      "Failed to unload CALLABLE: module is not imported: tvx_member_scratch\n");
        }

        TEST_F(MemberTest, RefusedCallablesAllocateNothing)
        {
            const std::uint64_t before = freeRoom();
            // A lambda's name is `<lambda>`, which cannot be looked up in its module, so a record
            // made from it could never lead back to the function. It has to be refused before
            // anything is allocated.
            PyRef lambda(test::pyEval("lambda: 0"));
            EXPECT_EQ(test::descOf<InputException>([&] { create(lambda); }),
                      "Lambda functions are not allowed as CALLABLE members\n");
            EXPECT_EQ(freeRoom(), before);
        }

    }
}
