/*
 * Checks that an entry is its key's bytes followed directly by its value's, and that comparisons
 * look at the key alone. Sizes are checked at compile time, and the byte order by copying entries
 * into plain arrays. The ordering tests pair equal keys with different values, so a value that
 * took part would show.
 */
#include "core/collections/b_index/key_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/collections/b_index/num_pack.hpp"
#include "core/memory/Address.hpp"

namespace tvx
{
    namespace
    {

        using Pack = num_pack<std::uint64_t, 2>;
        using U64Entry = key_value<std::uint64_t, AddressType<std::uint64_t>>;
        using TagEntry = key_value<TagAddress, AddressType<std::uint64_t>>;
        using LongTagEntry = key_value<Pack, AddressType<std::uint64_t>>;

#pragma pack(push, 1)
        struct Value19
        {
            std::uint8_t m_bytes[19] = {};
        };
#pragma pack(pop)

        static_assert(sizeof(U64Entry) == 16);
        static_assert(sizeof(TagEntry) == 16);
        static_assert(sizeof(LongTagEntry) == 24);
        // 8 + 19 bytes; without packing, the 8-byte alignment of the key would round the entry up
        // to 32.
        static_assert(sizeof(key_value<std::uint64_t, Value19>) == 27);
        static_assert(alignof(LongTagEntry) == 1);

        TEST(KeyValueTest, KeyThenValueLittleEndian)
        {
            // The sixteen bytes all differ, so a swapped order or a gap would show: 0x08 is the
            // key's lowest byte, 0x18 the value's.
            const U64Entry e(0x0102030405060708ull, 0x1112131415161718ull);
            std::uint8_t bytes[16];
            std::memcpy(bytes, &e, 16);
            EXPECT_EQ(bytes[0], 0x08);
            EXPECT_EQ(bytes[7], 0x01);
            EXPECT_EQ(bytes[8], 0x18);
            EXPECT_EQ(bytes[15], 0x11);
            const LongTagEntry l(Pack(1, 2), 3);
            std::uint64_t words[3];
            std::memcpy(words, &l, 24);
            EXPECT_EQ(words[0], 1u);
            EXPECT_EQ(words[1], 2u);
            EXPECT_EQ(words[2], 3u);
        }

        TEST(KeyValueTest, OrderedAndEqualByTheKeyAlone)
        {
            // a and b differ in value only, while c has the larger key and the smallest value, so
            // ordering by value would put c first.
            const U64Entry a(5, 100), b(5, 200), c(6, 0);
            EXPECT_FALSE(a < b);
            EXPECT_FALSE(b < a);
            EXPECT_TRUE(a == b);
            EXPECT_TRUE(a < c);
            EXPECT_FALSE(c < a);
            // Against a bare key, both ways.
            EXPECT_TRUE(a < std::uint64_t(6));
            EXPECT_TRUE(std::uint64_t(4) < a);
            EXPECT_TRUE(a == std::uint64_t(5));
            EXPECT_FALSE(a < std::uint64_t(5));
            // The key compares unsigned.
            EXPECT_TRUE(U64Entry(1) < U64Entry(~0ull));
            // Read as signed, ~0ull would be -1 and come before 2.
            EXPECT_TRUE(TagEntry(TagAddress(2)) < TagEntry(TagAddress(~0ull)));
        }

        TEST(KeyValueTest, NumPackKeysOrderFirstWordFirst)
        {
            struct Case
            {
                Pack a, b;
                bool less;
            };
            // The second word only breaks ties: (1, 9) comes before (2, 0) although 9 is above 0.
            const std::vector<Case> cases = {
                {Pack(1, 9), Pack(2, 0), true},
                {Pack(2, 0), Pack(1, 9), false},
                {Pack(1, 1), Pack(1, 2), true},
                {Pack(1, 2), Pack(1, 2), false},
                {Pack(0, ~0ull), Pack(1, 0), true},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.a < c.b, c.less) << c.a[0] << "," << c.a[1];
                // The left value 7 is above the right value 1, so an order led by values would get
                // the rows expected to be less wrong.
                EXPECT_EQ(LongTagEntry(c.a, 7) < LongTagEntry(c.b, 1), c.less);
            }
            EXPECT_TRUE(LongTagEntry(Pack(3, 4), 1) == LongTagEntry(Pack(3, 4), 2));
        }

    }
}
