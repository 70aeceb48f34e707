/*
 * Checks the word-only comparison against a table of stored items and Python expressions, where a
 * missing verdict is as much an expected result as true or false.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "object_model/set/ItemEquality.hpp"
#include "support/PyEval.hpp"

namespace tvx::object_model
{
    namespace
    {
        using test::PyRef;

        // The function under test needs the interpreter lock, hence the LockedPythonTest base.
        class ItemEqualityTest : public test::LockedPythonTest
        {
        };

        // The word answers only where Python's == would answer the same; every
        // pair across types goes to the comparison of the unloaded member.
        TEST_F(ItemEqualityTest, TheWordAnswersOnlyForValuesOfTheMembersOwnType)
        {
            const struct
            {
                StorageClass storage_class;
                // The raw word of the item: the bit pattern for a float, 1 for false and 2 for
                // true for a boolean.
                std::uint64_t word;
                // Evaluated by Python for its row, so "2**64" becomes a real int beyond int64 and
                // reaches the overflow branch.
                const char *value;
                // nullopt is not false: Python holds 1 == True, so answering false for that row
                // would be wrong.
                std::optional<bool> expected;
            } cases[] = {
                {StorageClass::INT64, 5, "5", true},
                {StorageClass::INT64, 5, "6", false},
                {StorageClass::INT64, std::uint64_t(-1), "-1", true},
                {StorageClass::INT64, 0, "2**64", false},
                {StorageClass::INT64, 1, "True", std::nullopt},
                {StorageClass::INT64, 0, "0.0", std::nullopt},
                {StorageClass::FP_NUMERIC64, std::bit_cast<std::uint64_t>(1.5), "1.5", true},
                {StorageClass::FP_NUMERIC64, std::bit_cast<std::uint64_t>(0.0), "-0.0", true},
                {StorageClass::FP_NUMERIC64, std::bit_cast<std::uint64_t>(1.0), "1", std::nullopt},
                {StorageClass::FP_NUMERIC64, 0x7FF8000000000000ull, "float('nan')", false},
                {StorageClass::NONE, 0, "None", true},
                {StorageClass::NONE, 0, "0", std::nullopt},
                {StorageClass::BOOLEAN, 2, "True", true},
                {StorageClass::BOOLEAN, 1, "True", false},
                {StorageClass::BOOLEAN, 1, "0", std::nullopt},
                {StorageClass::STRING_REF, 64, "'a'", std::nullopt},
            };
            for (const auto &c : cases) {
                PyRef value(test::pyEval(c.value));
                // EXPECT lets the later rows run after a mismatch, and the message tells which row
                // failed.
                EXPECT_EQ(equalsWithoutUnload(o_typed_item(c.storage_class, c.word), value), c.expected)
                    << c.value << " against class " << int(c.storage_class);
            }
        }

    }
}
