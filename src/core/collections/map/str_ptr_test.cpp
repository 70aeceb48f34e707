/*
 * Builds string views over literals and std::string objects and checks their bounds, their order
 * and their stream output. Two view types over the same iterator differ in their character table
 * alone, so a difference in results comes from the traits. The views own nothing, so the tests
 * keep the text alive while a view is in use.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "core/collections/map/ansi_char_table.hpp"
#include "core/collections/map/str_ptr.hpp"

namespace tvx
{
    namespace
    {

        using str_t = str_ptr<ansi_iterator, ansi_char_traits<ansi_char_table>>;
        using ci_str_t = str_ptr<ansi_iterator, ansi_char_traits<ansi_ci_char_table>>;

        TEST(StrPtr, EmptyViews)
        {
            const char *text = "abc";
            EXPECT_TRUE(str_t().empty());
            // One null end is enough to make the view empty, whatever the other end holds.
            EXPECT_TRUE(str_t(nullptr, text + 3).empty());
            EXPECT_TRUE(str_t(text, nullptr).empty());
            EXPECT_TRUE(str_t(text, text).empty());
            // begin past end is empty, not a huge size
            EXPECT_TRUE(str_t(text + 2, text).empty());
            EXPECT_EQ(str_t(text + 2, text).size(), 0u);
            EXPECT_EQ(str_t(text + 2, text).toString(), "");
            EXPECT_TRUE(str_t(static_cast<const char *>(nullptr)).empty());
            // The temporary string lives until the end of the full expression, so the view is
            // still valid when it is asked.
            EXPECT_TRUE(str_t(std::string()).empty());
            EXPECT_FALSE(str_t(text, text + 1).empty());
        }

        TEST(StrPtr, ViewsOfStrings)
        {
            const char with_nul[] = "ab\0cd";
            EXPECT_EQ(str_t(static_cast<const char *>(with_nul)).toString(), "ab");
            // The length is given because construction from the literal alone would stop at the
            // zero byte and keep 2 of the 5 bytes.
            const std::string all("ab\0cd", 5);
            const str_t view(all);
            EXPECT_EQ(view.size(), 5u);
            EXPECT_EQ(view.begin(), all.data());
            EXPECT_EQ(view.toString(), all);
        }

        TEST(StrPtr, OrderFollowsTheTraits)
        {
            // 'Z' is 0x5A and 'a' is 0x61, so plain byte order puts capitals first; ignoring case,
            // the order turns round.
            EXPECT_TRUE(str_t("Zebra") < str_t("apple"));
            EXPECT_TRUE(ci_str_t("apple") < ci_str_t("Zebra"));
            EXPECT_TRUE(ci_str_t("ZEBRA") == ci_str_t("zebra"));
            EXPECT_FALSE(str_t("ZEBRA") == str_t("zebra"));
            // One view holds null pointers and the other does not; both have size 0, and that
            // makes them equal.
            EXPECT_TRUE(str_t() == str_t(""));
            EXPECT_TRUE(str_t("ab") < str_t("abc"));
        }

        TEST(StrPtr, StreamsByteByByte)
        {
            struct Case
            {
                int width;
                std::string text;
                std::string expected;
            };
            const std::vector<Case> cases = {
                {0, "abc", "abc"},
                // the width pads the first byte only
                {3, "ab", "  ab"},
                {0, "", ""},
                {0, std::string("a\0\xFF", 3), std::string("a\0\xFF", 3)},
            };
            for (const auto &c : cases) {
                std::ostringstream plain;
                // Writing a character resets the stream's width to 0, so width 3 turns "ab" into
                // two spaces and 'a', then a bare 'b'.
                plain << std::setw(c.width) << str_t(c.text);
                EXPECT_EQ(plain.str(), c.expected);
                std::ostringstream ci;
                ci << std::setw(c.width) << ci_str_t(c.text);
                EXPECT_EQ(ci.str(), c.expected);
            }
            std::ostringstream out;
            // Case is ignored in comparison alone: the output keeps the capitals.
            out << str_t("Mixed") << ci_str_t("Case");
            EXPECT_EQ(out.str(), "MixedCase");
        }

    }
}
