/*
 * Checks the packed words of dates and times in both directions, against a live interpreter.
 * Python expressions are evaluated to build the inputs, the type manager turns them into words,
 * and the decoders' results are compared by repr. Other tests pin the exact bit positions, the
 * ordering of naive datetimes, the refusal of offsets the word cannot hold, and the masking in the
 * bit-field helpers. The expressions depend on the names that the suite setup defines in Python.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <string>

#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        using bindings::TypeId;

        class PyDateTimeTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                // pyExec runs interpreter code, so the lock is held around it and released again
                // before the setup returns.
                PyGILState_STATE gil = PyGILState_Ensure();
                // The tz helper builds fixed offsets. The three classes each break one rule of
                // get_utc_offset: a result that is no timedelta, a raised exception, and a day
                // part of 1.
                test::pyExec("import datetime as dt\n"
                             "def tz(h, m=0): return dt.timezone(dt.timedelta(hours=h, minutes=m))\n"
                             "class NoneOffset(dt.tzinfo):\n"
                             "    def utcoffset(self, value): return None\n"
                             "class Raising(dt.tzinfo):\n"
                             "    def utcoffset(self, value): raise ValueError('boom')\n"
                             "class DayOff(dt.tzinfo):\n"
                             "    def utcoffset(self, value): return dt.timedelta(days=1)\n");
                PyGILState_Release(gil);
            }

            // Encoding goes through the type manager rather than a named encoder, so the choice of
            // encoder by the value's type is exercised as well.
            std::uint64_t encode(const char *expression)
            {
                test::PyRef value(test::pyEval(expression));
                return PyToolkit::getTypeManager().extractUInt64(value.get());
            }

            // repr of the value the word decodes to, as its type id says.
            std::string decode(TypeId id, std::uint64_t word)
            {
                PyObject *value = nullptr;
                switch (id) {
                    case TypeId::DATE:
                        value = uint64ToPyDate(word);
                        break;
                    case TypeId::TIME:
                        value = uint64ToPyTime(word);
                        break;
                    case TypeId::TIME_TZ:
                        value = uint64ToPyTimeWithTz(word);
                        break;
                    case TypeId::DATETIME:
                        value = uint64ToPyDatetime(word);
                        break;
                    // DATETIME_TZ lands here, as would an id not listed above, so the cases must
                    // use only the five date and time ids.
                    default:
                        value = uint64ToPyDatetimeWithTZ(word);
                        break;
                }
                test::PyRef held(value);
                // A decoder returns null with a Python error set, and the pending error is printed
                // to show why it failed.
                EXPECT_NE(value, nullptr) << test::pendingError();
                test::PyRef text(PyObject_Repr(value));
                return PyUnicode_AsUTF8(text);
            }
        };

        TEST_F(PyDateTimeTest, WordsReadBackAsTheirValues)
        {
            struct Case
            {
                const char *value;
                TypeId id;
                // The expected repr is spelled out rather than taken from the input, because the
                // aware datetime loses its microseconds below a millisecond.
                const char *read_back;
            };
            const Case cases[] = {
                {"dt.date(2024, 2, 29)", TypeId::DATE, "datetime.date(2024, 2, 29)"},
                {"dt.time(23, 59, 59, 999999)", TypeId::TIME, "datetime.time(23, 59, 59, 999999)"},
                {"dt.datetime(2024, 5, 6, 7, 8, 9, 123456)", TypeId::DATETIME,
                 "datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)"},
                // Milliseconds only in the aware datetime.
                {"dt.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=dt.timezone.utc)", TypeId::DATETIME_TZ,
                 "datetime.datetime(2024, 5, 6, 7, 8, 9, 123000, tzinfo=datetime.timezone.utc)"},
                {"dt.time(7, 8, 9, 123456, tzinfo=tz(2))", TypeId::TIME_TZ,
                 "datetime.time(7, 8, 9, 123456, tzinfo=datetime.timezone(datetime.timedelta(seconds=7200)))"},
                {"dt.datetime(2024, 5, 6, 7, 8, tzinfo=tz(-5))", TypeId::DATETIME_TZ,
                 "datetime.datetime(2024, 5, 6, 7, 8, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
                 "seconds=68400)))"},
            };
            for (const auto &c : cases) {
                test::PyRef value(test::pyEval(c.value));
                // The id picks the decoder, so a wrong one would read the word with another
                // layout; the assertion stops the test before that.
                ASSERT_EQ(PyToolkit::getTypeManager().getTypeId(value.get()), c.id) << c.value;
                EXPECT_EQ(decode(c.id, encode(c.value)), c.read_back) << c.value;
            }
        }

        TEST_F(PyDateTimeTest, TheWorkedWords)
        {
            // The word is 2024 * 512 + 2 * 32 + 29 = 1036381. Operands that move past bit 31 are
            // widened to 64 bits first, since a plain int shift would overflow.
            EXPECT_EQ(encode("dt.date(2024, 2, 29)"), (std::uint64_t(2024) << 9) | (2 << 5) | 29);
            EXPECT_EQ(encode("dt.time(1, 2, 3, 4)"),
                      (std::uint64_t(1) << 32) | (std::uint64_t(2) << 26) | (3 << 20) | 4);
            EXPECT_EQ(encode("dt.datetime(2000, 12, 31, 1, 2, 3, 4)"),
                      (std::uint64_t(2000) << 46) | (std::uint64_t(12) << 42) | (std::uint64_t(31) << 37) |
                          (std::uint64_t(1) << 32) | (std::uint64_t(2) << 26) | (3 << 20) | 4);
            // -05:00 is day -1 plus 19 hours.
            EXPECT_EQ(encode("dt.datetime(2000, 1, 2, 3, 4, 5, 6000, tzinfo=tz(-5))"),
                      (std::uint64_t(2000) << 44) | (std::uint64_t(1) << 40) | (std::uint64_t(2) << 35) |
                          (std::uint64_t(3) << 30) | (4 << 24) | (5 << 18) | (6 << 8) | (1 << 7) | 19);
            EXPECT_EQ(encode("dt.time(1, 2, 3, 4, tzinfo=tz(3))"),
                      (std::uint64_t(3) << 43) | (std::uint64_t(1) << 32) | (std::uint64_t(2) << 26) | (3 << 20) | 4);
            // Shifting by 42 drops the time fields and leaves the offset: sign 1 in the lowest bit
            // and 23 hours above it, which makes 47.
            EXPECT_EQ(encode("dt.time(1, tzinfo=tz(-1))") >> 42, (23u << 1) | 1u);
        }

        TEST_F(PyDateTimeTest, NaiveWordsOrderAsTheirValues)
        {
            const char *ordered[] = {"dt.datetime(1999, 12, 31, 23, 59, 59, 999999)", "dt.datetime(2000, 1, 1)",
                                     "dt.datetime(2000, 1, 1, 0, 0, 0, 1)", "dt.datetime(2000, 2, 1)"};
            // Comparing neighbours is enough, because order carries over from pair to pair. The
            // samples cross a year, a single microsecond and a month, so a field packed out of
            // order would show.
            for (std::size_t i = 1; i < std::size(ordered); ++i) {
                EXPECT_LT(encode(ordered[i - 1]), encode(ordered[i])) << ordered[i];
            }
        }

        TEST_F(PyDateTimeTest, OffsetsThatTheWordCannotHoldAreRefused)
        {
            struct Case
            {
                const char *value;
                const char *message;
            };
            const Case cases[] = {
                {"dt.datetime(2024, 1, 1, tzinfo=tz(5, 30))", "UTC offset must be a whole number of hours\n"},
                {"dt.datetime(2024, 1, 1, tzinfo=tz(-5, -30))", "UTC offset must be a whole number of hours\n"},
                {"dt.time(1, tzinfo=tz(0, 1))", "UTC offset must be a whole number of hours\n"},
                {"dt.datetime(2024, 1, 1, tzinfo=NoneOffset())", "utcoffset must return a timedelta object.\n"},
                {"dt.datetime(2024, 1, 1, tzinfo=Raising())", "Failed to call utcoffset method.\n"},
                {"dt.time(1, tzinfo=DayOff())", "Invalid timezone days: should be -1 or 0\n"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(test::descOf<InputException>([&] { encode(c.value); }), c.message) << c.value;
                // The Python error must be gone once the C++ exception is thrown; the Raising case
                // would otherwise leave its ValueError pending for the next call.
                EXPECT_EQ(test::pendingError(), "") << c.value;
            }
        }

        TEST_F(PyDateTimeTest, TheBitFieldAccessors)
        {
            std::uint64_t word = ~std::uint64_t(0);
            // 0x1A5 needs nine bits, so the top one is cut and 0xA5 lands in bits 4 to 11.
            // Starting from all ones shows that the field is cleared first and that the bits
            // around it survive.
            set_bytes(word, 4, 8, 0x1A5);
            EXPECT_EQ(word, 0xFFFFFFFFFFFFFA5Full);
            EXPECT_EQ(get_bytes(word, 4, 8), 0xA5u);
        }

    }
}
