/*
 * Checks the diff run item from its stored bytes up to its searches. The tests build a run through
 * a block header and appendDiff, then compare raw bytes, walk the chain or look states up. Sizes
 * matter throughout: the chain has one count byte and 19 bytes for pairs, and a packed number
 * takes one byte for every 7 bits. The last test damages the count byte directly to reach the
 * decode errors.
 */
#include "core/storage/DI_Item.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // The full text with its newline, since the tests compare the whole description for
        // equality.
        const std::string kDecodeError = "Data decoding error: corrupt data detected\n";

        // Copies an object's raw bytes, so that a comparison covers the exact stored layout and a
        // failure prints both sides.
        std::vector<std::uint8_t> bytesOf(const void *at, std::size_t size)
        {
            const auto *p = static_cast<const std::uint8_t *>(at);
            return std::vector<std::uint8_t>(p, p + size);
        }

        // Appends the diff through beginAppend as the index does; false when refused.
        bool appendDiff(DI_CompressedItem &item, std::uint32_t state_num, std::uint64_t storage_page_num)
        {
            // Both parameters are local copies: beginAppend turns them from absolute numbers into
            // deltas in place, and append below needs exactly those deltas.
            if (!item.beginAppend(state_num, storage_page_num)) {
                return false;
            }
            item.append(state_num, storage_page_num);
            return true;
        }

        TEST(DI_ItemTest, CompressedItemGoldenBytes)
        {
            const DI_Item item(3ull * (1 << 24) + 5, 7, 2ull * (1ull << 32) + 9);
            DI_BlockHeader header;
            // compressFirst has to come first: it sets m_high, which the later compress and
            // uncompress calls on this header rely on.
            DI_CompressedItem stored = header.compressFirst(item);
            EXPECT_EQ(header.m_high, 3u);
            std::vector<std::uint8_t> expected = {0x02, 0x07, 0, 0, 0, 0x05, 0, 0, 0x09, 0, 0, 0};
            expected.resize(32, 0);
            EXPECT_EQ(bytesOf(&stored, 32), expected);

            ASSERT_TRUE(appendDiff(stored, 8, 2ull * (1ull << 32) + 10));
            // Deltas 200 and 300 are above 127 and take two bytes each, so the used count becomes
            // 1 + 1 + 2 + 2 = 6.
            ASSERT_TRUE(appendDiff(stored, 207, 2ull * (1ull << 32) + 309));
            // Both pairs are deltas from the run's first diff: (1, 1), (200, 300).
            const std::vector<std::uint8_t> chain = {6, 0x01, 0x01, 0x81, 0x48, 0x82, 0x2C};
            // The chain starts at byte 12, right after the compressed sparse item; the bytes past
            // the used ones stay zero.
            std::copy(chain.begin(), chain.end(), expected.begin() + 12);
            EXPECT_EQ(bytesOf(&stored, 32), expected);

            const DI_Item back = header.uncompress(stored);
            EXPECT_EQ(static_cast<const SI_Item &>(back), static_cast<const SI_Item &>(item));
            EXPECT_EQ(bytesOf(&back.m_chain, 20), bytesOf(&stored.m_chain, 20));
            // Compressing the unpacked item again must give the same 32 bytes, so nothing is lost
            // on the way through DI_Item.
            const DI_CompressedItem again = header.compress(back);
            EXPECT_EQ(bytesOf(&again, 32), expected);

            // The key's page has the same high part as the header, 3, and its low part is 0, which
            // leaves the state as its one nonzero field.
            const DI_CompressedItem key = header.compress(std::pair<std::uint64_t, std::uint32_t>(3ull << 24, 9));
            std::vector<std::uint8_t> key_bytes = {0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            key_bytes.resize(32, 0);
            EXPECT_EQ(bytesOf(&key, 32), key_bytes);
        }

        TEST(DI_ItemTest, StoragePageNumberLimit)
        {
            DI_BlockHeader header;
            // The largest number that fits in 40 bits must come back whole; one more,
            // 1099511627776, is refused below.
            EXPECT_EQ(header.compress(DI_Item(1, 1, (1ull << 40) - 1)).getStoragePageNum(), (1ull << 40) - 1);
            EXPECT_EQ(test::descOf<InputException>([&] { header.compress(DI_Item(1, 1, 1ull << 40)); }),
                      "storage page number 1099511627776 is too large\n");
        }

        // Deltas up to 127 take one byte, so each pair here takes two. Nine pairs use 18 of the 19
        // bytes, and the one byte left cannot hold a tenth.
        TEST(DI_ItemTest, ChainFillsWithNineTwoBytePairs)
        {
            DI_BlockHeader header;
            DI_CompressedItem stored = header.compressFirst(DI_Item(5, 10, 100));
            for (std::uint32_t i = 1; i <= 9; ++i) {
                ASSERT_TRUE(appendDiff(stored, 10 + i, 100 + i)) << i;
            }
            EXPECT_EQ(stored.m_chain.usedBytes(), 18u);
            std::uint32_t state = 20;
            std::uint64_t page = 110;
            EXPECT_FALSE(stored.beginAppend(state, page));
            // Refused: both arguments as they were.
            EXPECT_EQ(state, 20u);
            EXPECT_EQ(page, 110u);
        }

        // Eight pairs use 16 of the 19 bytes. The pair (1, 16383) needs 1 + 2 = 3 bytes and just
        // fits, while (1, 16384) needs 1 + 3 and (128, 128) needs 2 + 2, one byte too many.
        TEST(DI_ItemTest, WiderDeltasNeedMoreRoom)
        {
            struct Row
            {
                std::uint32_t state_delta;
                std::uint64_t page_delta;
                bool fits;
            };
            // After eight 2-byte pairs three bytes are left.
            const Row rows[] = {
                {1, 1, true},          {1, 127, true},          {1, 128, true},  {128, 1, true},
                {1, 16383, true},      {1, 16384, false},       {128, 128, false}, {16384, 1, false},
                {0xFFFFFFFFu, 0, false},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.page_delta);
                DI_BlockHeader header;
                DI_CompressedItem stored = header.compressFirst(DI_Item(5, 10, 100));
                for (std::uint32_t i = 1; i <= 8; ++i) {
                    ASSERT_TRUE(appendDiff(stored, 10 + i, 100 + i));
                }
                // For the delta 0xFFFFFFFF this sum wraps to 9; beginAppend subtracts 10, wraps
                // back to the same delta and refuses it, as it needs five bytes for the state
                // alone.
                std::uint32_t state = 10 + row.state_delta;
                std::uint64_t page = 100 + row.page_delta;
                EXPECT_EQ(stored.beginAppend(state, page), row.fits);
                if (row.fits) {
                    EXPECT_EQ(state, row.state_delta);
                    EXPECT_EQ(page, row.page_delta);
                }
            }
        }

        // The stored pairs are (2, 3), (5, 4) and (10, 300), which take 2 + 2 + 3 = 7 bytes; the
        // damage test depends on where they end.
        DI_Item runAt10()
        {
            // A run of diffs at states 10 (storage page 100), 12, 15 and 20.
            DI_BlockHeader header;
            DI_CompressedItem stored = header.compressFirst(DI_Item(7, 10, 100));
            appendDiff(stored, 12, 103);
            appendDiff(stored, 15, 104);
            appendDiff(stored, 20, 400);
            return header.uncompress(stored);
        }

        TEST(DI_ItemTest, IteratesTheChainInOrder)
        {
            const DI_Item run = runAt10();
            auto it = run.beginDiff();
            EXPECT_TRUE(it.isBegun());
            std::vector<std::pair<std::uint32_t, std::uint64_t>> diffs;
            std::uint32_t s;
            std::uint64_t p;
            while (it.next(s, p)) {
                diffs.emplace_back(s, p);
            }
            // The run's first diff, state 10, is missing on purpose: it is kept in the item's own
            // fields and the iterator starts after it.
            const std::vector<std::pair<std::uint32_t, std::uint64_t>> want = {{12, 103}, {15, 104}, {20, 400}};
            EXPECT_EQ(diffs, want);
            it.reset();
            EXPECT_FALSE(it.isBegun());
            EXPECT_FALSE(DI_Item::ConstIterator().isBegun());
        }

        // The tables cover a state below the run, each stored state, the gaps between them and a
        // state past the end, because the two searches differ just in the gaps and at the ends.
        TEST(DI_ItemTest, FindLowerAndUpper)
        {
            const DI_Item run = runAt10();
            const std::pair<std::uint32_t, std::uint32_t> lower[] = {{9, 0},   {10, 10}, {11, 10}, {12, 12}, {14, 12},
                                                                     {15, 15}, {19, 15}, {20, 20}, {100, 20}};
            for (auto [state, want] : lower) {
                EXPECT_EQ(run.findLower(state), want) << state;
            }
            const std::pair<std::uint32_t, std::uint32_t> upper[] = {{0, 10},  {1, 10},  {10, 10}, {11, 12},
                                                                     {12, 12}, {13, 15}, {20, 20}, {21, 0}};
            for (auto [state, want] : upper) {
                EXPECT_EQ(run.findUpper(state), want) << state;
            }
            // With an empty chain the first diff alone has to answer: 10 is the lower state for
            // 1000, and no state is at or above 11.
            const DI_Item single(7, 10, 100);
            EXPECT_EQ(single.findLower(1000), 10u);
            EXPECT_EQ(single.findUpper(11), 0u);
        }

        TEST(DI_ItemTest, DamagedChainRaisesTheDecodeError)
        {
            DI_Item run = runAt10();
            // The used-byte count is the chain's first byte, so this reference changes it behind
            // the chain's back.
            auto &used = *reinterpret_cast<std::uint8_t *>(&run.m_chain);
            // One more than the 19 bytes that the chain has for pairs, so the error comes before
            // any pair is read.
            used = 20;
            EXPECT_EQ(test::descOf<IOException>([&] { run.beginDiff(); }), kDecodeError);
            EXPECT_EQ(test::descOf<IOException>([&] { run.findLower(100); }), kDecodeError);
            // The chain is copied as it is, so the stored item has the bad count too.
            DI_CompressedItem stored(0, run);
            std::uint32_t s = 30;
            std::uint64_t p = 500;
            EXPECT_EQ(test::descOf<IOException>([&] { stored.beginAppend(s, p); }), kDecodeError);
            // A count that cuts the last pair.
            used = 5;
            // Pairs end at bytes 2, 4 and 7, so a count of 5 splits the third. Looking for 100
            // makes findUpper pass states 12 and 15 and reach it.
            EXPECT_EQ(test::descOf<IOException>([&] { run.findUpper(100); }), kDecodeError);
        }

    }
}
