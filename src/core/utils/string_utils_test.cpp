/*
 * Checks iequals over a table of pairs and to_string through the stream operators of built-in,
 * library and local types.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/utils/string_utils.hpp"

namespace tvx
{
    namespace
    {

        TEST(StringUtilsTest, Iequals)
        {
            struct Row
            {
                std::string a, b;
                bool equal;
            };
            // The explicit length 3 keeps the bytes after the embedded NUL, where a plain literal
            // would end. Bytes above 0x7f must match exactly, as tolower leaves them alone in the
            // default "C" locale.
            const Row rows[] = {
                {"abc", "ABC", true},      {"abc", "abcd", false},     {"", "", true},
                {"No_Cache", "no_cache", true}, {"abc", "abd", false}, {"a", "", false},
                {"\xe9t\xe9", "\xe9T\xe9", true}, {"\xc9", "\xe9", false},
                {std::string("a\0b", 3), std::string("A\0B", 3), true},
                {std::string("a\0b", 3), std::string("a\0c", 3), false},
            };
            for (const auto &row : rows) {
                // Both orders are tried, since the result must be symmetric.
                EXPECT_EQ(iequals(row.a, row.b), row.equal) << row.a << " / " << row.b;
                EXPECT_EQ(iequals(row.b, row.a), row.equal) << row.b << " / " << row.a;
            }
        }

        struct Point
        {
            int x, y;
        };

        // Stays in the namespace of Point, so that to_string finds it by argument-dependent
        // lookup.
        std::ostream &operator<<(std::ostream &out, const Point &point)
        {
            return out << "(" << point.x << ", " << point.y << ")";
        }

        TEST(StringUtilsTest, ToStringUsesStreamOperator)
        {
            EXPECT_EQ(tvx::to_string(42), "42");
            EXPECT_EQ(tvx::to_string(-7L), "-7");
            EXPECT_EQ(tvx::to_string(std::string("text")), "text");
            EXPECT_EQ(tvx::to_string(Point{1, -2}), "(1, -2)");
        }

    }
}
