/*
 * Tests the index and its item types over an in-memory space. The index tests assign or add runs
 * of pages, then check the numbers returned, the count of mappings and the lookups in both
 * directions. One test compares raw bytes before and after a commit and follows a second,
 * read-only index through a reload and a refresh. The item tests need no memory space: they check
 * text forms, the compressed layout and the comparators directly.
 */
#include "core/storage/REL_Index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "support/DRAMPairs.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // Serves both as the page size of the memory pair and as the node size of the trees.
        constexpr std::uint64_t PAGE = 256;
        constexpr std::uint64_t P32 = 1ull << 32;

        // Copies the stored mappings in ascending relative order, so that a test can compare the
        // whole index with a literal list.
        std::vector<REL_Item> mappings(const REL_Index &index)
        {
            std::vector<REL_Item> items;
            for (auto it = index.cbegin(); !it.is_end(); ++it) {
                items.push_back(*it);
            }
            return items;
        }

        class REL_IndexTest : public ::testing::Test
        {
        protected:
            // Must be declared before m_space, which is created from it, because members are
            // initialized in declaration order.
            DRAM_Pair m_pair = test::newDRAMPair(PAGE);
            Memspace m_space = DRAMSpace::create(m_pair);
        };

        TEST_F(REL_IndexTest, AssignRelative)
        {
            struct Row
            {
                std::uint64_t absolute;
                bool first;
                std::uint64_t relative;
                std::uint64_t mappings;
                std::uint64_t max_relative;
            };
            // The rows form one sequence on one index, so their order matters. In the fourth row
            // page 100 yields 1 again while the maximum stays 3; that is why page 5000 then gets 4
            // and not 2. Page 9000 is a run of one page: its number 6 must raise the maximum at
            // once, or page 20000 would be given 6 as well.
            const Row rows[] = {
                {100, true, 1, 1, 1},
                {101, false, 2, 1, 2},
                {102, false, 3, 1, 3},
                // The newest mapping's own page again: continues it.
                {100, true, 1, 1, 3},
                // A second step far above.
                {5000, true, 4, 2, 4},
                {5001, false, 5, 2, 5},
                // A step of one page, then another: each gets a number of its own.
                {9000, true, 6, 3, 6},
                {20000, true, 7, 4, 7},
                {20001, false, 8, 4, 8},
            };
            REL_Index index(m_space, PAGE, AccessType::READ_WRITE);
            for (const auto &row : rows) {
                SCOPED_TRACE(row.absolute);
                EXPECT_EQ(index.assignRelative(row.absolute, row.first), row.relative);
                EXPECT_EQ(index.size(), row.mappings);
                EXPECT_EQ(index.getMaxRelPageNum(), row.max_relative);
            }
            // Looks everything up again after the last insert, so earlier mappings are also
            // checked with later ones present.
            for (const auto &row : rows) {
                EXPECT_EQ(index.getAbsolute(row.relative), row.absolute) << row.relative;
                EXPECT_EQ(index.getRelative(row.absolute), row.relative) << row.absolute;
            }
            EXPECT_EQ(index.getLastStoragePageNum(), 20000u);
            EXPECT_EQ(index.getLastRelPageNum(), 7u);
            // Only the first page of each run is stored; pages 101, 102, 5001 and 20001 are
            // computed.
            EXPECT_EQ(mappings(index), (std::vector<REL_Item>{{1, 100}, {4, 5000}, {6, 9000}, {7, 20000}}));
        }

        TEST_F(REL_IndexTest, LookupBelowTheFirstMappingFails)
        {
            REL_Index index(m_space, PAGE, AccessType::READ_WRITE);
            // On an empty index any number fails, as there is no mapping at or below it.
            EXPECT_EQ(test::descOf<InternalException>([&] { index.getAbsolute(5); }),
                      "REL_Index: page lookup failed on: 5\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { index.getRelative(7); }),
                      "REL_Index: page lookup failed on: 7\n");
            // Maps 300 to 1, so relative 0 and absolute 299 are the nearest numbers that still lie
            // below the first mapping.
            index.assignRelative(300, true);
            EXPECT_EQ(test::descOf<InternalException>([&] { index.getAbsolute(0); }),
                      "REL_Index: page lookup failed on: 0\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { index.getRelative(299); }),
                      "REL_Index: page lookup failed on: 299\n");
            // Beyond the run is not checked.
            EXPECT_EQ(index.getAbsolute(10), 309u);
        }

        TEST_F(REL_IndexTest, AddMappingContinuingTheNewestAddsNoItem)
        {
            REL_Index index(m_space, PAGE, AccessType::READ_WRITE);
            // The first run is stored because the tree is empty, and the maximum becomes 1 + 10 -
            // 1 = 10.
            index.addMapping(1000, 1, 10);
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(index.getMaxRelPageNum(), 10u);
            // Continues the first run: 1010 - 1000 and 11 - 1 are both 10. Only the maximum moves,
            // to 15.
            index.addMapping(1010, 11, 5);
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(index.getMaxRelPageNum(), 15u);
            // Here the distances differ, 1000 against 15, so a second mapping is stored.
            index.addMapping(2000, 16, 3);
            EXPECT_EQ(index.size(), 2u);
            EXPECT_EQ(index.getMaxRelPageNum(), 18u);
            // Relative 14 lies in the continued part and is still computed from the first mapping:
            // 14 + 1000 - 1 = 1013.
            EXPECT_EQ(index.getAbsolute(14), 1013u);
            EXPECT_EQ(index.getAbsolute(17), 2001u);
            EXPECT_EQ(index.getRelative(2002), 18u);
            // The prefix copy goes on with relative numbers after the copied ones.
            EXPECT_EQ(index.assignRelative(3000, true), 19u);
        }

        TEST_F(REL_IndexTest, RelativeNumbersOf2To32AndMore)
        {
            REL_Index index(m_space, PAGE, AccessType::READ_WRITE);
            index.addMapping(10, 1, 4);
            // This run ends at P32 - 1 and the next starts at P32, so the upper 32 bits of the
            // relative number change between two neighbouring mappings.
            index.addMapping(100, P32 - 2, 2);
            index.addMapping(200, P32, 3);
            index.addMapping(300, 3 * P32 + 7, 1);
            EXPECT_EQ(index.size(), 4u);
            EXPECT_EQ(mappings(index),
                      (std::vector<REL_Item>{{1, 10}, {P32 - 2, 100}, {P32, 200}, {3 * P32 + 7, 300}}));
            EXPECT_EQ(index.getAbsolute(P32 - 1), 101u);
            EXPECT_EQ(index.getAbsolute(P32 + 2), 202u);
            // Far past the three pages of its run, the number still resolves through the mapping
            // at P32: 2 * P32 + 200 - P32.
            EXPECT_EQ(index.getAbsolute(2 * P32), 200 + P32);
            EXPECT_EQ(index.getAbsolute(3 * P32 + 7), 300u);
            EXPECT_EQ(index.getRelative(201), P32 + 1);
            EXPECT_EQ(index.getRelative(300), 3 * P32 + 7);

            REL_IndexTypes::BlockHeader header;
            // The first item fixes the upper half for the block, here 1. Relative numbers from P32
            // to 2 * P32 - 1 share it; P32 - 1 has 0 and 2 * P32 has 2, so neither fits. A storage
            // page number is accepted whatever the upper half is.
            header.compressFirst(REL_Item(P32 + 5, 1));
            EXPECT_EQ(header.m_high, 1u);
            EXPECT_TRUE(header.canFit(REL_Item(2 * P32 - 1, 0)));
            EXPECT_FALSE(header.canFit(REL_Item(P32 - 1, 0)));
            EXPECT_FALSE(header.canFit(std::uint64_t(2 * P32)));
            EXPECT_TRUE(header.canFit(REL_StoragePageNum{12345}));
        }

        TEST_F(REL_IndexTest, InverseOnRandomRuns)
        {
            // The fixed seed gives the same runs each time, so a failure can be repeated.
            std::mt19937_64 random(7);
            REL_Index index(m_space, PAGE, AccessType::READ_WRITE);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;  // (absolute, relative)
            std::uint64_t absolute = 50;
            for (int run = 0; run < 120; ++run) {
                // Adding at least 1 leaves a gap after the previous run and keeps absolute numbers
                // ascending, which getRelative depends on.
                absolute += 1 + random() % 1000;
                const int length = 1 + static_cast<int>(random() % 12);
                for (int i = 0; i < length; ++i) {
                    // Only the first page of a run is flagged, so 120 runs must give 120 mappings.
                    // Lengths go from 1 to 12.
                    pages.emplace_back(absolute, index.assignRelative(absolute, i == 0));
                    ++absolute;
                }
            }
            EXPECT_EQ(index.size(), 120u);
            std::uint64_t expected_relative = 1;
            // The numbers must be dense across runs: each page gets exactly one more than the page
            // before it.
            for (auto [a, r] : pages) {
                ASSERT_EQ(r, expected_relative++);
                ASSERT_EQ(index.getAbsolute(r), a);
                ASSERT_EQ(index.getRelative(a), r);
            }
        }

        TEST_F(REL_IndexTest, CommitWritesTheCachedValues)
        {
            REL_Index index(m_space, PAGE, AccessType::READ_WRITE);
            const std::uint64_t head = index.getAddress();
            index.assignRelative(0x0102030405060708ull, true);
            index.assignRelative(0x0102030405060709ull, false);
            // Only the item is stored; the header waits for the commit.
            EXPECT_EQ(std::vector<std::uint8_t>(test::bytesAt(m_pair, head + 50), test::bytesAt(m_pair, head + 108)),
                      std::vector<std::uint8_t>(58, 0));
            index.commit();
            std::vector<std::uint8_t> expected(58, 0);
            // The second page moved only the maximum, so the last mapping is still the first page
            // with relative number 1, while the maximum is 2.
            const std::uint64_t values[] = {0x0102030405060708ull, 1, 2};
            std::memcpy(expected.data() + 2, values, sizeof(values));
            EXPECT_EQ(std::vector<std::uint8_t>(test::bytesAt(m_pair, head + 50), test::bytesAt(m_pair, head + 108)),
                      expected);
            const std::uint8_t item[13] = {0x01, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0};
            EXPECT_EQ(std::memcmp(test::bytesAt(m_pair, head + 108 + 36), item, 13), 0);

            // The copy is taken after the commit, so the reader's constructor finds the cached
            // values in the header.
            const DRAM_Pair reader_pair = test::readerCopy(m_pair);
            Memspace reader_space = DRAMSpace::create(reader_pair);
            REL_Index reader(mptr(reader_space, head), PAGE, AccessType::READ_ONLY);
            EXPECT_EQ(reader.getMaxRelPageNum(), 2u);
            EXPECT_EQ(reader.getAbsolute(2), 0x0102030405060709ull);

            index.assignRelative(0x0102030405070000ull, true);
            index.commit();
            // Reloading changes the bytes under the reader but not its cached values: the maximum
            // stays 2 until refresh reads the header again.
            test::reload(reader_pair, m_pair);
            EXPECT_EQ(reader.getMaxRelPageNum(), 2u);
            reader.refresh();
            EXPECT_EQ(reader.getMaxRelPageNum(), 3u);
            EXPECT_EQ(reader.getLastStoragePageNum(), 0x0102030405070000ull);
            EXPECT_EQ(reader.getLastRelPageNum(), 3u);
            EXPECT_EQ(reader.getRelative(0x0102030405070000ull), 3u);
            EXPECT_EQ(reader.size(), 2u);
        }

        TEST(REL_ItemTest, TextForms)
        {
            const REL_Item item(5, 1000);
            EXPECT_EQ(item.toString(), "REL_Item(5, 1000)");
            std::ostringstream out;
            out << item;
            EXPECT_EQ(out.str(), "REL_Item(5, 1000)");
            REL_IndexTypes::BlockHeader header;
            EXPECT_EQ(header.toString(), "BlockHeader{ first_page_num=0 }");
            // The stored item shows 5, the lower half of P32 + 5. The upper half goes to the
            // header, whose text changes from 0 to 1, and both are needed to print 4294967301.
            const REL_CompressedItem stored = header.compressFirst(REL_Item(P32 + 5, 1000));
            EXPECT_EQ(stored.toString(), "REL_CompressedItem{ rel_page_num=5, storage_page_num=1000 }");
            EXPECT_EQ(header.toString(), "BlockHeader{ first_page_num=1 }");
            EXPECT_EQ(header.toString(stored), "REL_Item(4294967301, 1000)");
        }

        TEST(REL_ItemTest, CompressedGoldenBytes)
        {
            REL_IndexTypes::BlockHeader header;
            // Only the low 32 bits of the relative number are stored, so 3 * P32 + 5 leaves 5 in
            // the item and 3 in the header. uncompress must join them again.
            const REL_CompressedItem stored = header.compressFirst(REL_Item(3 * P32 + 5, 0x0102030405060708ull));
            const std::uint8_t expected[13] = {0x05, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0};
            EXPECT_EQ(std::memcmp(&stored, expected, 13), 0);
            EXPECT_EQ(header.m_high, 3u);
            const REL_Item back = header.uncompress(stored);
            EXPECT_EQ(back.m_rel_page_num, 3 * P32 + 5);
            EXPECT_EQ(back.m_storage_page_num, 0x0102030405060708ull);
            EXPECT_TRUE(back.m_flags.empty());
            // A search key: absolute 0, no flags.
            const REL_CompressedItem key = header.compress(std::uint64_t(3 * P32 + 9));
            // Just the first byte is given; the language sets the other 12 to zero, which the
            // comparison also checks.
            const std::uint8_t key_bytes[13] = {0x09};
            EXPECT_EQ(std::memcmp(&key, key_bytes, 13), 0);
            // Equality and order look at relative numbers only.
            EXPECT_EQ(REL_Item(4, 1), REL_Item(4, 2));
            // The absolute numbers run the other way, 9 against 1, so this holds only if the
            // relative numbers decide.
            EXPECT_TRUE(REL_ItemCompT()(REL_Item(4, 9), REL_Item(5, 1)));
            // With a storage page number on the right the absolute number decides instead: 4 is
            // below 5 although the relative number is 9.
            EXPECT_TRUE(REL_ItemCompT()(REL_Item(9, 4), REL_StoragePageNum{5}));
            EXPECT_TRUE(REL_CompressedItemCompT()(key, REL_StoragePageNum{1}));
        }

    }
}
