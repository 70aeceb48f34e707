/*
 * Checks how a prefix name is built, read and compared: separators are cut from the front, null
 * gives a name that holds nothing, and text without anything else in it is refused. Reading the
 * null-built name must throw from each of four accessors, with that accessor's own name in the
 * exception. Each test builds its own names, so none depends on another.
 */
#include "workspace/PrefixName.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        TEST(PrefixNameTest, LeadingSeparatorsAreSkippedAndNullMeansNoPrefix)
        {
            EXPECT_EQ(PrefixName("//data/x").get(), "data/x");
            EXPECT_EQ(PrefixName(std::string("\\\\data")).get(), "data");
            EXPECT_STREQ(static_cast<const char *>(PrefixName("a")), "a");
            const PrefixName none(static_cast<const char *>(nullptr));
            EXPECT_FALSE(none.isValid());
            EXPECT_TRUE(!none);
            for (const char *text : {"", "/", "\\\\/"}) {
                // The object needs a name: PrefixName(text); alone would declare a variable called
                // text. The message quotes the input as given, before skipping, so "/" is reported
                // as "/".
                EXPECT_EQ(test::descOf<InternalException>([&] { PrefixName name(text); }),
                          std::string("Invalid prefix name: '") + text + "\n");
            }
        }

        TEST(PrefixNameTest, AnInvalidNameCannotBeRead)
        {
            const PrefixName none(static_cast<const char *>(nullptr));
            struct Case
            {
                std::function<void()> read;
                const char *function;
            };
            const Case cases[] = {
                {[&] { (void)static_cast<const char *>(none); }, "operator const char*"},
                {[&] { none.c_str(); }, "c_str"},
                {[&] { (void)static_cast<const std::string &>(none); }, "operator const std::string&"},
                {[&] { none.get(); }, "get"},
            };
            for (const auto &c : cases) {
                try {
                    c.read();
                    // Reached only when the read did not throw; it is non-fatal, so the remaining
                    // accessors still run.
                    ADD_FAILURE() << c.function;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "Invalid prefx name object accessed\n");
                    EXPECT_EQ(e.getFunction(), c.function);
                    EXPECT_EQ(e.getFile(), "workspace/PrefixName");
                }
            }
        }

        TEST(PrefixNameTest, OnlyTwoValidEqualNamesAreNotDifferent)
        {
            const PrefixName a("a"), also_a("/a"), b("b"), none(static_cast<const char *>(nullptr));
            EXPECT_FALSE(a != also_a);
            EXPECT_TRUE(a != b);
            EXPECT_TRUE(a != none);
            EXPECT_TRUE(none != a);
            // An invalid name differs even from itself, so != cannot be used to look for one.
            EXPECT_TRUE(none != none);
        }

    }
}
