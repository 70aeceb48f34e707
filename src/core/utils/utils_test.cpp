/*
 * Covers the text and byte helpers, the discarding stream, auto_map and two behaviours of
 * Settings. The auto_map tests use 16-bit values and often a low limit, so that the counter runs
 * out after a few keys. They follow how released and forgotten values return to use, and check
 * that a failed call changes nothing.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/memory/config.hpp"
#include "core/utils/utils.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        TEST(UtilsTest, RemoveSuffix)
        {
            struct Row
            {
                const char *text, *suffix, *result;
            };
            // Includes a suffix that is the whole text, one that occurs but not at the end, an
            // empty one and one longer than the text.
            const Row rows[] = {
                {"data.tvx", ".tvx", "data"}, {"x", ".tvx", "x"},      {".tvx", ".tvx", ""},
                {"a.tvxx", ".tvx", "a.tvxx"}, {"abc", "", "abc"},      {"", ".tvx", ""},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(removeSuffix(row.text, row.suffix), row.result) << row.text;
            }
        }

        TEST(UtilsTest, Ltrim)
        {
            EXPECT_STREQ(ltrim("//a/b"), "a/b");
            EXPECT_STREQ(ltrim("\\\\a"), "a");
            EXPECT_STREQ(ltrim("/\\/"), "");
            EXPECT_STREQ(ltrim(nullptr), "");
            EXPECT_STREQ(ltrim("a//"), "a//");
        }

        TEST(UtilsTest, OptionalString)
        {
            EXPECT_FALSE(getOptionalString(nullptr).has_value());
            EXPECT_EQ(getOptionalString("k").value(), "k");
        }

        TEST(UtilsTest, ShowBytesIsHexAndRestoresDecimal)
        {
            const std::byte bytes[] = {std::byte{0x0A}, std::byte{0x00}, std::byte{0xFF}};
            std::ostringstream out;
            // The 10 written afterwards would come out as "a" if the stream were still in
            // hexadecimal.
            showBytes(out, bytes, 3) << 10;
            EXPECT_EQ(out.str(), "a 0 ff 10");
        }

        TEST(UtilsTest, PrintBufferWritesDecimalToStdout)
        {
            const std::byte bytes[] = {std::byte{1}, std::byte{2}};
            testing::internal::CaptureStdout();
            printBuffer(bytes, 2);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "buffer: 1 2 \n");
        }

        TEST(UtilsTest, NullStreamSwallowsEverything)
        {
            utils::nullStream << "anything" << 42 << std::endl;
            // The state stays good because overflow returns the character it was given; an
            // end-of-file result would set badbit.
            EXPECT_TRUE(utils::nullStream.good());
        }

        TEST(AutoMapTest, HandsOutSequentialIdsOnce)
        {
            auto_map<const void *, std::uint16_t> ids(1);
            // Only the addresses serve as keys, so the variables need no values.
            int a, b;
            EXPECT_EQ(ids.addUnique(&a), 1);
            EXPECT_EQ(ids.addUnique(&b), 2);
            EXPECT_EQ(ids.addUnique(&a), 1);
            EXPECT_EQ(ids.size(), 2u);
        }

        TEST(AutoMapTest, CapacityExceededBeforeAllOnes)
        {
            // 0xFFFE is the last value below the default limit of 0xFFFF. Handing it out moves the
            // counter onto the limit, so the next new key throws.
            auto_map<int, std::uint16_t> ids(0xFFFE);
            EXPECT_EQ(ids.addUnique(1), 0xFFFE);
            try {
                ids.addUnique(2);
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "auto_map: capacity exceeded\n");
            }
            // The throw comes before the insertion, so key 2 left no entry, and key 1 still gets
            // its value because known keys are looked up first.
            EXPECT_EQ(ids.size(), 1u);
            EXPECT_EQ(ids.addUnique(1), 0xFFFE);
        }

        TEST(AutoMapTest, ReleasedIdsAreHandedOutAgainOldestFirst)
        {
            auto_map<int, std::uint16_t> ids(1);
            for (int key = 10; key < 14; ++key) {
                ids.addUnique(key);
            }
            // Keys 10 to 13 hold 1 to 4. Releasing 12 and then 10 queues 3 and then 1, so keys 20
            // and 21 get 3 and 1, and key 22 finds the queue empty and takes 5 from the counter.
            EXPECT_TRUE(ids.release(12));
            EXPECT_TRUE(ids.release(10));
            // A second release must not queue the value again, or two keys would later share it.
            EXPECT_FALSE(ids.release(10));
            EXPECT_FALSE(ids.release(99));
            EXPECT_EQ(ids.size(), 2u);
            EXPECT_EQ(ids.addUnique(20), 3);
            EXPECT_EQ(ids.addUnique(21), 1);
            EXPECT_EQ(ids.addUnique(22), 5);
            EXPECT_EQ(ids.addUnique(20), 3);
        }

        TEST(AutoMapTest, AForgottenIdIsHandedOutOnlyOnceReused)
        {
            // Limit 4 allows the values 1, 2 and 3. Forgetting key 10 holds back 1, so the same
            // key comes back with 3 and the counter stands at the limit. Key 12 then fails until
            // reuse(1) queues the held value.
            auto_map<int, std::uint16_t> ids(1, 4);
            ids.addUnique(10);
            ids.addUnique(11);
            EXPECT_EQ(ids.forget(10), std::optional<std::uint16_t>(1));
            EXPECT_EQ(ids.forget(10), std::nullopt);
            EXPECT_EQ(ids.find(10), std::nullopt);
            // The key is new again, its old id still taken.
            EXPECT_EQ(ids.addUnique(10), 3);
            EXPECT_THROW(ids.addUnique(12), InternalException);
            ids.reuse(1);
            EXPECT_EQ(ids.addUnique(12), 1);
            EXPECT_EQ(ids.size(), 3u);
        }

        TEST(AutoMapTest, AReleasedIdIsGivenEvenAtTheLimit)
        {
            // Only 1 and 2 lie below the limit. The queue is consulted before the limit is
            // checked, so key 3 gets the released 1, and key 4 fails again once the queue is
            // empty.
            auto_map<int, std::uint16_t> ids(1, 3);
            EXPECT_EQ(ids.addUnique(1), 1);
            EXPECT_EQ(ids.addUnique(2), 2);
            EXPECT_EQ(test::descOf<InternalException>([&] { ids.addUnique(3); }), "auto_map: capacity exceeded\n");
            ids.release(1);
            EXPECT_EQ(ids.addUnique(3), 1);
            EXPECT_EQ(test::descOf<InternalException>([&] { ids.addUnique(4); }), "auto_map: capacity exceeded\n");
            EXPECT_EQ(ids.size(), 2u);
        }

        TEST(SettingsTest, DecodeErrorAlwaysRaisesIOException)
        {
            // Two rounds show that the error is raised on repeated calls, not just on the first.
            for (int i = 0; i < 2; ++i) {
                try {
                    Settings::m_decode_error();
                    FAIL() << "nothing thrown";
                } catch (const IOException &e) {
                    EXPECT_EQ(e.getDesc(), "Data decoding error: corrupt data detected\n");
                    EXPECT_EQ(e.getFunction(), "operator()");
                }
            }
        }

        TEST(SettingsTest, RestrictedFlagIsSticky)
        {
            Settings::markRestrictedAccessUsed();
            // A reset must not clear the mark, so it also remains set for tests that run later in
            // the same process.
            Settings::reset();
            EXPECT_TRUE(Settings::hasRestrictedAccessEverBeenUsed());
        }

    }
}
