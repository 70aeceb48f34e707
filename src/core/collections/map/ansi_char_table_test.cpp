/*
 * Compares the plain and the case-insensitive tables with the C library and checks the traits
 * built on them. The table tests go through all 256 byte values; the comparison test checks only
 * the sign of the result, with the arguments in both orders.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/collections/map/ansi_char_table.hpp"

namespace tvx
{
    namespace
    {

        using plain_traits = ansi_char_traits<ansi_char_table>;
        using ci_traits = ansi_char_traits<ansi_ci_char_table>;

        TEST(AnsiCharTable, FilledFromTheCLibraryAtLoad)
        {
            // The tests run in the locale the process started with, as the tables were filled.
            for (int c = 0; c < 256; ++c) {
                SCOPED_TRACE(c);
                EXPECT_EQ(plain_traits::c_tables.m_lower[c], static_cast<std::uint8_t>(std::tolower(c)));
                EXPECT_EQ(plain_traits::c_tables.m_upper[c], static_cast<std::uint8_t>(std::toupper(c)));
                EXPECT_EQ(plain_traits::c_tables.m_order[c], c);
                // The case mappings are shared by both tables; only m_order may differ.
                EXPECT_EQ(ci_traits::c_tables.m_lower[c], plain_traits::c_tables.m_lower[c]);
                EXPECT_EQ(ci_traits::c_tables.m_upper[c], plain_traits::c_tables.m_upper[c]);
            }
        }

        TEST(AnsiCharTable, CaseInsensitiveOrderFoldsAsciiLettersOnly)
        {
            for (int c = 0; c < 256; ++c) {
                SCOPED_TRACE(c);
                // 'A' to 'Z' are expected at their lower-case code, so 'Z' (90) gives 122; bytes
                // from 0x80 up must map to themselves, which holds only if the process locale
                // leaves them alone.
                const int expected = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
                EXPECT_EQ(ci_traits::c_tables.m_order[c], expected);
            }
            EXPECT_EQ(ci_traits::order('A'), 'a');
            EXPECT_EQ(ci_traits::order('a'), 'a');
            // Where char is signed this is a negative value; the cast to unsigned char in order()
            // makes it index 201.
            EXPECT_EQ(ci_traits::order('\xC9'), 0xC9);
            EXPECT_EQ(ci_traits::toUpper('q'), 'Q');
            EXPECT_EQ(ci_traits::toLower('Q'), 'q');
        }

        TEST(AnsiCharTraits, CompareByTheOrderTable)
        {
            struct Case
            {
                std::string a;
                std::string b;
                int plain;  // sign of the plain comparison
                int ci;     // sign of the case-insensitive one
            };
            // "Zebra" and "apple" change places between the tables: 'Z' (90) is below 'a' (97) but
            // folds to 122. "\xFF" sorts after the longer "\xFE\xFF" because a differing byte
            // outranks length.
            const std::vector<Case> cases = {
                {"", "", 0, 0},
                {"", "a", -1, -1},
                {"ab", "abc", -1, -1},
                {"abc", "abd", -1, -1},
                {"Zebra", "apple", -1, 1},
                {"ABC", "abc", -1, 0},
                {"z", "\xC3", -1, -1},
                {"\x7F", "\x80", -1, -1},
                {std::string("a\0", 2), "a", 1, 1},
                {"\xFF", "\xFE\xFF", 1, 1},
            };
            // compare() can return a byte difference, such as -7 for 'Z' against 'a', so only its
            // sign is compared.
            auto sign = [](int v) { return (v > 0) - (v < 0); };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
                EXPECT_EQ(sign(plain_traits::compare(c.a.data(), c.a.size(), c.b.data(), c.b.size())), c.plain);
                EXPECT_EQ(sign(plain_traits::compare(c.b.data(), c.b.size(), c.a.data(), c.a.size())), -c.plain);
                EXPECT_EQ(sign(ci_traits::compare(c.a.data(), c.a.size(), c.b.data(), c.b.size())), c.ci);
                EXPECT_EQ(sign(ci_traits::compare(c.b.data(), c.b.size(), c.a.data(), c.a.size())), -c.ci);
            }
            EXPECT_TRUE(plain_traits::lt('Z', 'a'));
            EXPECT_TRUE(plain_traits::lt('z', '\xC3'));
            EXPECT_FALSE(ci_traits::lt('Z', 'a'));
            EXPECT_TRUE(ci_traits::eq('Q', 'q'));
            EXPECT_FALSE(plain_traits::eq('Q', 'q'));
        }

    }
}
