/*
 * Checks, for enumerations of 8 and 32 bits, that a FlagSet is as wide as its enumeration and that
 * setting, removing, combining and comparing flags leave the expected bits. Results are read
 * mainly through value(), so a failure shows the raw mask. Each test builds its own sets, so the
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "core/utils/FlagSet.hpp"

namespace tvx
{
    namespace
    {

        enum class Small : std::uint8_t
        {
            a = 0x01,
            b = 0x02,
            top = 0x80
        };

        enum class Wide : std::uint32_t
        {
            low = 0x1,
            high = 0x80000000u
        };

        TEST(FlagSetTest, WidthFollowsTheEnumeration)
        {
            static_assert(sizeof(FlagSet<Small>) == 1);
            static_assert(sizeof(FlagSet<Wide>) == 4);
            static_assert(std::is_trivially_copyable_v<FlagSet<Small>>);
            FlagSet<Wide> wide{Wide::low, Wide::high};
            EXPECT_EQ(wide.value(), 0x80000001u);
            EXPECT_TRUE(wide[Wide::high]);
        }

        TEST(FlagSetTest, AddRemoveAndTest)
        {
            FlagSet<Small> flags;
            EXPECT_TRUE(flags.empty());
            EXPECT_FALSE(flags[Small::a]);
            flags.set(Small::a).set(Small::top);
            // 0x01 | 0x80 gives 0x81. The chain also needs set to return the set itself, or the
            // second flag would be lost.
            EXPECT_EQ(flags.value(), 0x81);
            EXPECT_TRUE(flags[Small::a]);
            EXPECT_FALSE(flags[Small::b]);
            flags.set(Small::a, false);
            EXPECT_EQ(flags.value(), 0x80);
            // Removing an absent flag changes nothing.
            flags.set(Small::b, false);
            EXPECT_EQ(flags.value(), 0x80);
            flags.set(Small::top, false);
            EXPECT_TRUE(flags.empty());
        }

        TEST(FlagSetTest, CombiningAndComparing)
        {
            const FlagSet<Small> one = Small::a;
            EXPECT_EQ(one.value(), 0x01);
            EXPECT_EQ((one | Small::b).value(), 0x03);
            EXPECT_EQ(((one | Small::b) & Small::b).value(), 0x02);
            FlagSet<Small> acc;
            acc |= Small::top;
            acc |= one;
            EXPECT_EQ(acc, (FlagSet<Small>{Small::a, Small::top}));
            EXPECT_FALSE(acc == one);
            // 0x43 contains bit 0x40, which no enumerator of Small names; fromValue keeps such
            // bits.
            EXPECT_EQ(FlagSet<Small>::fromValue(0x43).value(), 0x43);
        }

    }
}
