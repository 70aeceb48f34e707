/*
 * Checks the 64-bit word of a Decimal in both directions, and the texts of its refusals. The
 * fixture class imports Decimal into the evaluation namespace once for the suite; its helpers then
 * build a Decimal from text and print a word back as text. The table test runs both helpers on
 * each row, while the other tests compare the whole description of the InputException thrown.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <string>

#include "bindings/python/PyDecimal.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        class PyDecimalTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                // Running the import needs the interpreter lock, and each Ensure must be paired
                // with its Release, so nothing in between may return early.
                PyGILState_STATE gil = PyGILState_Ensure();
                test::pyExec("from decimal import Decimal\n");
                PyGILState_Release(gil);
            }

            std::uint64_t encode(const char *text)
            {
                // The text is pasted between single quotes, so it must not contain one itself.
                test::PyRef value(test::pyEval(std::string("Decimal('") + text + "')"));
                return pyDecimalToUint64(value.get());
            }

            std::string decode(std::uint64_t word)
            {
                test::PyRef value(uint64ToPyDecimal(word));
                EXPECT_NE(value.get(), nullptr) << test::pendingError();
                test::PyRef text(PyObject_Str(value));
                // The characters belong to the str object, so they are copied into the returned
                // string before its reference is dropped.
                return PyUnicode_AsUTF8(text);
            }
        };

        // Six bits are left between the mantissa and the sign: 63 is the largest count that stays
        // clear of bit 63.
        constexpr std::uint64_t scale(std::uint64_t e) { return e << 57; }
        constexpr std::uint64_t NEGATIVE = std::uint64_t(1) << 63;

        TEST_F(PyDecimalTest, WordsAndWhatTheyReadBackAs)
        {
            struct Case
            {
                const char *value;
                std::uint64_t word;
                // Kept apart from the input because the word does not always give it back: the
                // sign of -0.00 is in the word but not in the text read back.
                const char *read_back;
            };
            const Case cases[] = {
                {"1.23", 123 | scale(2), "1.23"},
                {"-1.23", 123 | scale(2) | NEGATIVE, "-1.23"},
                {"0.00", scale(2), "0.00"},
                {"-0.00", scale(2) | NEGATIVE, "0.00"},
                {"0", 0, "0"},
                // 21 significant digits keep their first 17.
                {"0.123456789012345678901", 12345678901234567 | scale(17), "0.12345678901234567"},
                {"1E-63", 1 | scale(63), "1E-63"},
                // A positive exponent is folded into the mantissa.
                {"1E+2", 100, "100"},
                {"12345678901234567", 12345678901234567, "12345678901234567"},
                {"1234567890123456E+1", 12345678901234560, "12345678901234560"},
                // Zero fits with any exponent; places beyond 63 are dropped.
                {"0E+20", 0, "0"},
                {"0E+999999", 0, "0"},
                {"-0E+20", NEGATIVE, "0"},
                {"0E-63", scale(63), "0E-63"},
                {"0E-64", scale(63), "0E-63"},
                {"-0E-100", scale(63) | NEGATIVE, "0E-63"},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(encode(c.value), c.word) << c.value;
                // Decodes the expected word rather than the one just encoded, so a failure in one
                // direction does not hide the other.
                EXPECT_EQ(decode(c.word), c.read_back) << c.value;
            }
        }

        TEST_F(PyDecimalTest, ValuesTheWordCannotHoldAreRefused)
        {
            // 1E-64 needs a 64th decimal place. 1E+17 folded into the mantissa has 18 digits, one
            // too many, as has 12345678901234567E+1.
            for (const char *value : {"1E-64", "123456789012345678", "1E+17", "12345678901234567E+1", "NaN", "sNaN",
                                      "Infinity", "-Infinity"}) {
                EXPECT_EQ(test::descOf<InputException>([&] { encode(value); }), "Decimal out of range.\n") << value;
            }
        }

        TEST_F(PyDecimalTest, ReadingFailuresHaveTheirWords)
        {
            test::PyRef number(test::pyEval("5"));
            EXPECT_EQ(test::descOf<InputException>([&] { pyDecimalToUint64(number.get()); }), "as_tuple failed\n");
            // The failed as_tuple lookup must not leave its own Python error pending behind the
            // C++ exception.
            EXPECT_EQ(test::pendingError(), "");
            test::PyRef list(test::pyEval("[1, 2]"));
            EXPECT_EQ(test::descOf<InputException>([&] { decimal_tuple_to_uint64(list.get(), 17); }),
                      "Invalid type of object. Tuple expected\n");
            test::PyRef digits(test::pyEval("(1, 2, 3, 4)"));
            // Three of the four digits are read: 1, then 12, then 123; the 4 is ignored.
            EXPECT_EQ(decimal_tuple_to_uint64(digits.get(), 3), 123u);
        }

    }
}
