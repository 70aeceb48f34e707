/*
 * Checks that the unsigned index keys sort and compare equal exactly as the Python values they
 * come from. Most tests hand a Python list expression to one helper, which converts each element
 * and compares every ordered pair both in Python and as keys. The rest feed hand-made Decimal
 * words to the order form to pin the ends of its range, or check which error text a refused value
 * gives.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/index/IndexKey.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        using test::PyRef;

        class IndexKeyTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                LockedPythonTest::SetUp();
                python::PyToolkit::getTypeManager();
                // The names bound here (D, dt, tm, tz, td, date, random) are what the expressions
                // of the tests below are written in, so each test relies on this step.
                test::pyExec("import random\n"
                             "from decimal import Decimal as D\n"
                             "from datetime import datetime as dt, time as tm, date, timezone as tz, timedelta as td");
            }

            // The keys of the values of a Python list, in list order.
            static std::vector<std::uint64_t> keysOf(PyObject *values)
            {
                std::vector<std::uint64_t> keys;
                // PyList_GetItem lends its reference, so the list has to stay alive for the whole
                // loop.
                for (Py_ssize_t i = 0; i < PyList_Size(values); ++i) {
                    keys.push_back(extractUInt64Key(PyList_GetItem(values, i)));
                }
                return keys;
            }

            // For every two values a, b of the list: key(a) < key(b) exactly when
            // a < b, and equal keys exactly when a == b.
            static void expectKeysSortAsValues(const std::string &values_expression)
            {
                PyRef values(test::pyEval(values_expression));
                const auto keys = keysOf(values);
                const Py_ssize_t n = PyList_Size(values);
                for (Py_ssize_t i = 0; i < n; ++i) {
                    for (Py_ssize_t j = 0; j < n; ++j) {
                        PyObject *a = PyList_GetItem(values, i);
                        PyObject *b = PyList_GetItem(values, j);
                        const int less = PyObject_RichCompareBool(a, b, Py_LT);
                        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
                        // A failed Python comparison returns -1, which counts as neither less nor
                        // equal here. The trace gives the positions i and j of the offending pair
                        // in the list.
                        ASSERT_EQ(keys[i] < keys[j], less == 1) << i << " " << j;
                        ASSERT_EQ(keys[i] == keys[j], equal == 1) << i << " " << j;
                    }
                }
            }
        };

        // Covers equal values at different scales, both signs of zero, the 17-digit mantissa limit
        // and the 63-place limit, so that each border of an exponent block has a neighbour to be
        // compared with.
        TEST_F(IndexKeyTest, DecimalKeysSortAsTheValuesAcrossScalesAndSigns)
        {
            expectKeysSortAsValues("[D('0'), D('-0'), D('0.000'), D('1'), D('1.0'), D('1.00'), D('-1'), D('-1.000'),"
                                   " D('0.5'), D('-0.5'), D('10'), D('1E+1'), D('9.99'), D('-9.99'), D('1E-63'),"
                                   " D('-1E-63'), D('99999999999999999'), D('-99999999999999999'),"
                                   " D('0.00000000000000001'), D('12345678901234567E-20'), D('2.5E+5')]");
        }

        // The generator is seeded inside the expression, so each run sees the same 80 values: up
        // to 16 digits, shifted down by up to 39 places.
        TEST_F(IndexKeyTest, RandomDecimalKeysSortAsSorted)
        {
            expectKeysSortAsValues("[D(r.choice(['-', '']) + str(r.randrange(10 ** r.randrange(1, 17))))"
                                   ".scaleb(-r.randrange(0, 40)) for r in [random.Random(5)] for _ in range(80)]");
        }

        // 23:00 on 29 February at -2 is 01:00 UTC on 1 March, the same instant as the next
        // element, so the two must share a key. The last value falls into year 10000 in UTC, which
        // Python cannot build as a datetime but the 16-bit year field holds.
        TEST_F(IndexKeyTest, AwareDateTimeKeysSortByTheInstant)
        {
            expectKeysSortAsValues("[dt(2024, 1, 1, 12, tzinfo=tz(td(hours=h))) for h in range(-12, 15)]"
                                   " + [dt(2024, 1, 1, 0, 0, 0, 1, tz.utc), dt(2023, 12, 31, 23, 59, 59, 999999,"
                                   " tz.utc), dt(2024, 2, 29, 23, tzinfo=tz(td(hours=-2))), dt(2024, 3, 1, 1, "
                                   "tzinfo=tz.utc), dt(1, 1, 1, 5, tzinfo=tz(td(hours=3))), dt(9999, 12, 31, 20, "
                                   "tzinfo=tz(td(hours=-5)))]");
        }

        // Python compares aware times by local time minus offset without wrapping at midnight, and
        // the keys must do the same. 11:00 at -12 and 23:00 at UTC both come to 23 hours and so
        // share a key.
        TEST_F(IndexKeyTest, AwareTimeKeysSortByTheInstant)
        {
            expectKeysSortAsValues("[tm(h, m, tzinfo=tz(td(hours=o))) for h in (0, 11, 23) for m in (0, 59)"
                                   " for o in (-12, -1, 0, 5, 14)]");
        }

        TEST_F(IndexKeyTest, NaiveValuesKeepTheirWordsAndIntsAreUnsigned)
        {
            expectKeysSortAsValues("[date(2024, 2, 29), date(2023, 12, 31), date(1, 1, 1), date(9999, 12, 31)]");
            expectKeysSortAsValues("[dt(2024, 1, 1), dt(2024, 1, 1, 0, 0, 0, 1), dt(2023, 12, 31, 23, 59)]");
            PyRef five(PyLong_FromLong(5));
            EXPECT_EQ(extractUInt64Key(five), 5u);
            PyRef date(test::pyEval("date(2024, 2, 29)"));
            // Pins the literal word, so that a change in the date layout shows up even if the
            // order survives it.
            EXPECT_EQ(extractUInt64Key(date), 0x000FD05Du);
        }

        TEST_F(IndexKeyTest, ZeroAndTheExtremesStayInsideTheWord)
        {
            EXPECT_EQ(decimalOrderForm(0), DECIMAL_ZERO_KEY);
            EXPECT_EQ(decimalOrderForm(std::uint64_t(1) << 63), DECIMAL_ZERO_KEY);
            // -99999999999999999: the smallest value, just above 0.
            const std::uint64_t smallest = decimalOrderForm((std::uint64_t(1) << 63) | 99999999999999999ull);
            // Seventeen nines without places have adjusted 16, so offset is 1 + 79 * 9e16 +
            // 89999999999999999 = 7.2e18, exactly DECIMAL_ZERO_KEY, and the subtraction ends at 0
            // without wrapping.
            EXPECT_EQ(smallest, 0u);
            // 1E-63 and -1E-63 next to zero.
            EXPECT_EQ(decimalOrderForm((std::uint64_t(63) << 57) | 1), DECIMAL_ZERO_KEY + 1);
            EXPECT_EQ(decimalOrderForm((std::uint64_t(1) << 63) | (std::uint64_t(63) << 57) | 1), DECIMAL_ZERO_KEY - 1);
            // The largest value lands on 1.44e19, still below 2^64; a wrapped sum would come out
            // under the zero key.
            EXPECT_GT(decimalOrderForm(99999999999999999ull), DECIMAL_ZERO_KEY);
        }

        // The two offsets that are not whole hours must be refused by the encoder, since the
        // offset helper reads just days and hours and would silently drop the minutes.
        TEST_F(IndexKeyTest, RefusalsAreTheEncodersAndTheConvertersTexts)
        {
            struct Case
            {
                const char *m_value;
                const char *m_message;
            };
            const Case cases[] = {
                {"'x'", "Unable to convert object of type str to UInt64"},
                {"1.5", "Unable to convert object of type float to UInt64"},
                {"D('NaN')", "Decimal out of range."},
                {"dt(2024, 1, 1, tzinfo=tz(td(minutes=30)))", "UTC offset must be a whole number of hours"},
                {"tm(1, tzinfo=tz(td(minutes=-90)))", "UTC offset must be a whole number of hours"},
            };
            for (const Case &each : cases) {
                SCOPED_TRACE(each.m_value);
                PyRef value(test::pyEval(each.m_value));
                EXPECT_EQ(test::messageOf<InputException>([&] { extractUInt64Key(value); }), each.m_message);
            }
        }

    }
}
