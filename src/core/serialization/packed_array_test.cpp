/*
 * Tests the fixed-area array with packed pairs in a 20-byte area: one size byte and 19 bytes of
 * room. Valid contents are appended and compared byte for byte, then read back through the
 * iterator. Damaged contents are laid out by hand, viewed as a Chain without running its
 * constructor, and walked until the decode error comes. Both kinds use a heap block of exactly the
 * area's size.
 */
#include "core/serialization/packed_array.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/serialization/packed_int.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Pair = o_packed_int_pair<std::uint32_t, std::uint64_t>;
        using Chain = o_packed_array<Pair, std::uint8_t, 20>;
        const std::string kDecodeError = "Data decoding error: corrupt data detected\n";

        // The 20 stored bytes in an allocation of exactly that size, so the sanitizer
        // sees any read past the area.
        std::unique_ptr<std::byte[]> exactArea(const std::vector<unsigned> &bytes)
        {
            auto area = std::make_unique<std::byte[]>(sizeof(Chain));
            for (std::size_t i = 0; i < sizeof(Chain); ++i) {
                // Bytes a row leaves out become zero, so a row lists only its leading ones.
                area[i] = static_cast<std::byte>(i < bytes.size() ? bytes[i] : 0);
            }
            return area;
        }

        // Only casts, checking nothing; damage shows up when the chain is walked. The area must
        // outlive the returned reference.
        const Chain &chainAt(const std::unique_ptr<std::byte[]> &area)
        {
            return *reinterpret_cast<const Chain *>(area.get());
        }

        std::vector<std::pair<std::uint32_t, std::uint64_t>> items(const Chain &chain)
        {
            std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
            // begin() and end() check the used count, while reading and stepping each check the
            // item. The loop therefore ends either exactly at the used bytes or with the decode
            // error.
            for (auto it = chain.begin(); !(it == chain.end()); ++it) {
                result.push_back((*it).value());
            }
            return result;
        }

        TEST(PackedArrayTest, AppendsPackedItemsBehindTheSizeField)
        {
            // The nonzero bytes show that the constructor clears the area itself, rather than
            // finding it already zero.
            auto area = exactArea({0xEE, 0xEE, 0xEE});
            Chain &chain = *new (area.get()) Chain();
            EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t *>(area.get()),
                                                reinterpret_cast<std::uint8_t *>(area.get()) + 20),
                      std::vector<std::uint8_t>(20, 0));
            EXPECT_TRUE(chain.empty());
            EXPECT_EQ(chain.freeBytes(), 19u);
            chain.append(1u, std::uint64_t(1));
            chain.append(300u, std::uint64_t(16384));
            // Packed values hold 7 bits a byte, highest group first, with the top bit set on all
            // but the last. 300 = 2 * 128 + 44 gives 0x82 0x2C, and 16384 = 128 * 128 gives 0x81
            // 0x80 0x00. The pairs take 2 + 5 bytes, hence the leading 7 and 19 - 7 = 12 free.
            const std::uint8_t expected[20] = {7, 0x01, 0x01, 0x82, 0x2C, 0x81, 0x80, 0x00};
            EXPECT_EQ(std::memcmp(area.get(), expected, 20), 0);
            EXPECT_EQ(chain.usedBytes(), 7u);
            EXPECT_EQ(chain.freeBytes(), 12u);
            const std::vector<std::pair<std::uint32_t, std::uint64_t>> want = {{1, 1}, {300, 16384}};
            EXPECT_EQ(items(chain), want);
        }

        TEST(PackedArrayTest, FillsToTheLastByte)
        {
            auto area = exactArea({});
            Chain &chain = *new (area.get()) Chain();
            // Nine 2-byte pairs leave one byte; a 1-byte pair needs two.
            for (std::uint32_t i = 1; i <= 9; ++i) {
                chain.append(i, std::uint64_t(i));
            }
            EXPECT_EQ(chain.usedBytes(), 18u);
            EXPECT_EQ(chain.freeBytes(), 1u);
            // The walk must stop at byte 18 of the room and not take the spare zero byte for a
            // tenth pair.
            EXPECT_EQ(items(chain).size(), 9u);
            EXPECT_EQ(items(chain).back(), (std::pair<std::uint32_t, std::uint64_t>(9, 9)));
        }

        // Damaged used counts and items: the decode error, nothing read outside.
        TEST(PackedArrayTest, DamagedBytesRaiseTheDecodeError)
        {
            struct Row
            {
                const char *what;
                std::vector<unsigned> bytes;
            };
            // The first number in each row is the used count. 20 fails at once, since the room is
            // 19. In {1, 0x81} the top bit asks for another byte that the count excludes; in {1,
            // 0x05} the first value is whole but nothing is left for the second. In the fifth row
            // the first pair uses two bytes, and 0x82 then needs a fourth while the count allows
            // three.
            const Row rows[] = {
                {"used count past the area", {20}},
                {"used count 255", {255, 1, 1}},
                {"state delta runs past the used bytes", {1, 0x81}},
                {"page delta missing", {1, 0x05}},
                {"last pair cut by the used count", {3, 0x01, 0x01, 0x82, 0x2C}},
                {"page delta continued to the area's end", {19, 0x01, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81,
                                                            0x81, 0x01, 0x01, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81,
                                                            0x81, 0x81}},
                // Inside the used bytes, yet longer than its width allows.
                {"state delta of 6 bytes", {8, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00}},
                {"state delta above 32 bits", {6, 0x9F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}},
                {"page delta of 11 bytes", {12, 0x01, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81,
                                            0x01}},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                const auto area = exactArea(row.bytes);
                // The rows with overlong values stay inside the used bytes, so no bound is
                // crossed: there the item's own InternalException has to be turned into the same
                // decode error.
                EXPECT_EQ(test::descOf<IOException>([&] { items(chainAt(area)); }), kDecodeError);
            }
        }

    }
}
