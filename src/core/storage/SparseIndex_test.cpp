/*
 * Exercises a sparse index that stores page, state and storage page items and answers a lookup
 * with the nearest item at or below a key. A test builds an index over a DRAM pair, inserts items
 * and compares the accessors with expected values, in places also with the raw header and item
 * bytes in the pair. Other tests open a second index over the same pair, or over a reader's own
 * pair, where the order is insert, commit, reload, refresh. The change vector is passed by
 * pointer, so each test declares it before the index that writes to it.
 */
#include "core/storage/SparseIndex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/DRAMPairs.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t PAGE = 256;
        constexpr std::uint64_t P24 = 1ull << 24;
        using Key = SparseIndex::Key;

        // Copies head offsets 50 to 103, which end where the first node starts at 104, so a
        // comparison covers the index's own fields and the zero bytes around them. The result is a
        // snapshot: call it again after an insert to see new bytes.
        std::vector<std::uint8_t> headerBytes(const DRAM_Pair &pair, std::uint64_t head)
        {
            const std::uint8_t *at = test::bytesAt(pair, head + 50);
            return std::vector<std::uint8_t>(at, at + 54);
        }

        TEST(SparseIndexTest, NewIndex)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            std::vector<std::uint64_t> changes;
            SparseIndex index(tag_create(), pair, &changes);
            // The head has to be the space's first allocation, because opening with address 0, as
            // ClosedIndex does, looks for it there.
            EXPECT_EQ(index.getIndexAddress(), pair.second->firstAlloc());
            EXPECT_TRUE(index.isOpen());
            EXPECT_EQ(index.getMaxStateNum(), 0u);
            // An index without items reports no value rather than 0, although its header bytes,
            // compared below, are zero.
            EXPECT_FALSE(index.getNextStoragePageNum().has_value());
            EXPECT_EQ(index.size(), 0u);
            EXPECT_TRUE(index.empty());
            EXPECT_FALSE(index.lower_equal_bound(Key{1, 1}).has_value());
            EXPECT_EQ(headerBytes(pair, index.getIndexAddress()), std::vector<std::uint8_t>(54, 0));
            EXPECT_TRUE(changes.empty());

            // The form with a space of its own.
            SparseIndex own(PAGE, nullptr);
            EXPECT_TRUE(own.isOpen());
            EXPECT_EQ(own.getAccessType(), AccessType::READ_WRITE);
            own.insert(4, 2, 9);
            // Page 4 has no state 7, so the lookup steps down to its state 2.
            EXPECT_EQ(own.lower_equal_bound(Key{4, 7}), SI_Item(4, 2, 9));
        }

        // The greatest state and the next storage page are raised independently and never lowered.
        // After the first row they are 3 and 11; the row with page 9 lifts the next page to 12
        // through storage page 11, while its state 2 leaves the maximum at 5.
        TEST(SparseIndexTest, UpdateRaisesTheCachedValuesAndRecordsEveryPage)
        {
            struct Row
            {
                std::uint64_t page;
                std::uint32_t state;
                std::uint64_t storage_page;
                std::uint64_t next;
                std::uint32_t max_state;
            };
            const Row rows[] = {
                {7, 3, 10, 11, 3},
                {8, 3, 4, 11, 3},   // below both: unchanged
                {7, 5, 10, 11, 5},  // equal to the greatest page: unchanged next
                {9, 2, 11, 12, 5},
                {7, 1, 0, 12, 5},
            };
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            std::vector<std::uint64_t> changes;
            SparseIndex index(tag_create(), pair, &changes);
            std::vector<std::uint64_t> pages;
            for (const auto &row : rows) {
                index.insert(row.page, row.state, row.storage_page);
                // The expected list keeps insertion order and repeats, here 7, 8, 7, 9, 7. Sorting
                // and folding belong to SparsePair::extractChangeLog, so the index must not drop
                // the second 7.
                pages.push_back(row.page);
                EXPECT_EQ(index.getNextStoragePageNum(), row.next) << row.page;
                EXPECT_EQ(index.getMaxStateNum(), row.max_state) << row.page;
                EXPECT_EQ(std::uint64_t(index.getHeader().m_next_storage_page_num), row.next);
                EXPECT_EQ(std::uint32_t(index.getHeader().m_max_state_num), row.max_state);
            }
            EXPECT_EQ(changes, pages);
            EXPECT_EQ(index.size(), 5u);

            // update alone touches the tree not at all.
            index.update(100, 9, 50);
            // Storage page 50 makes the next page 51 and page 100 joins the change list, yet the
            // item count stays 5.
            EXPECT_EQ(index.size(), 5u);
            EXPECT_EQ(index.getMaxStateNum(), 9u);
            EXPECT_EQ(index.getNextStoragePageNum(), 51u);
            EXPECT_EQ(changes.back(), 100u);

            // A null change list switches recording off; the cached values are still kept up.
            SparseIndex silent(PAGE, nullptr);
            silent.insert(1, 1, 1);
            EXPECT_EQ(silent.getMaxStateNum(), 1u);
        }

        // Pins the stored layout byte by byte, since data already written depends on it. A change
        // of field order, width or byte order fails here even if reads and writes still agree with
        // each other.
        TEST(SparseIndexTest, HeaderGoldenBytes)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            SparseIndex index(tag_create(), pair, nullptr);
            index.insert(5, 0x0A0B0C0D, 0x0102030405ull);
            index.setDiffIndexAddress(0x1122334455667788ull);
            std::vector<std::uint8_t> expected(54, 0);
            // Little-endian fields: eight bytes of next storage page, 0x0102030405 plus one, then
            // four bytes of greatest state, then eight bytes of diff-index address.
            const std::uint8_t fields[] = {0x06, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A,
                                           0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
            // Index 2 of the snapshot is head offset 52, so the fields fill offsets 52 to 71 and
            // the other bytes must stay zero.
            std::memcpy(expected.data() + 2, fields, sizeof(fields));
            EXPECT_EQ(headerBytes(pair, index.getIndexAddress()), expected);
            // The first node follows the header inside the head.
            const std::uint8_t item[12] = {0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x05, 0, 0, 0x05, 0x04, 0x03, 0x02};
            // Items start 36 bytes into the node. The state takes four bytes, page 5 takes three,
            // and the last four hold the low part of the storage page, 05 04 03 02.
            EXPECT_EQ(std::memcmp(test::bytesAt(pair, index.getIndexAddress() + 104 + 36), item, 12), 0);
        }

        TEST(SparseIndexTest, StoragePageNumberOf40Bits)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            std::vector<std::uint64_t> changes;
            SparseIndex index(tag_create(), pair, &changes);
            // 2^40 - 1 is the greatest storage page an item can hold. The next page then becomes
            // 2^40, which fits the eight-byte header field but is itself refused as an item.
            index.insert(1, 1, (1ull << 40) - 1);
            EXPECT_EQ(index.lower_equal_bound(Key{1, 1})->m_storage_page_num, (1ull << 40) - 1);
            EXPECT_EQ(index.getNextStoragePageNum(), 1ull << 40);
            EXPECT_EQ(test::descOf<InputException>([&] { index.insert(2, 2, 1ull << 40); }),
                      "storage page number 1099511627776 is too large\n");
            // The range check has to come before any change: after the refused insert the item
            // count, the greatest state and the change list are as they were.
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(index.getMaxStateNum(), 1u);
            EXPECT_EQ(changes, std::vector<std::uint64_t>{1});
        }

        // An item keeps just three bytes of the page number itself, so pages at and above 2^24
        // must still sort after the ones below and not wrap round to small values.
        TEST(SparseIndexTest, PagesOnBothSidesOf2To24)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            SparseIndex index(tag_create(), pair, nullptr);
            // Enough items below 2^24 to fill several nodes.
            for (std::uint32_t s = 1; s <= 40; ++s) {
                // The remainder of s spreads the states over three pages: P24 - 1 gets 3, 6 to 39,
                // P24 - 2 gets 1, 4 to 40, and P24 - 3 gets 2, 5 to 38. The greatest item is
                // therefore state 39, not 40.
                index.insert(P24 - 1 - (s % 3), s, s);
            }
            const SI_Item greatest(P24 - 1, 39, 39);
            EXPECT_EQ(index.lower_equal_bound(Key{P24, 5}), greatest);
            EXPECT_EQ(index.lower_equal_bound(Key{5 * P24, 0}), greatest);
            // Below every state of the page: an item of a smaller page.
            EXPECT_EQ(index.lower_equal_bound(Key{P24 - 1, 2})->m_page_num, P24 - 2);
            // The smallest item is state 2 of page P24 - 3, so state 1 there has nothing at or
            // below it.
            EXPECT_FALSE(index.lower_equal_bound(Key{P24 - 3, 1}).has_value());

            index.insert(P24, 7, 100);
            index.insert(P24 + 1, 7, 101);
            EXPECT_EQ(index.lower_equal_bound(Key{P24, 9}), SI_Item(P24, 7, 100));
            // State 6 lies below the page's single state 7, so the lookup crosses the 2^24
            // boundary back to the greatest lower item.
            EXPECT_EQ(index.lower_equal_bound(Key{P24, 6}), greatest);
            EXPECT_EQ(index.lower_equal_bound(Key{P24 - 1, 100}), greatest);
            EXPECT_EQ(index.lower_equal_bound(Key{P24 + 1, 7}), SI_Item(P24 + 1, 7, 101));
            EXPECT_EQ(index.size(), 42u);
        }

        // A closed index answers reads as if empty and refuses an insert. It is reached in two
        // ways: NO_LOAD over a filled space, and an ordinary open over an empty one.
        TEST(SparseIndexTest, ClosedIndex)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            {
                SparseIndex writer(tag_create(), pair, nullptr);
                writer.insert(3, 4, 5);
            }
            SparseIndex no_load(pair, AccessType::READ_ONLY, 0, nullptr, StorageOptions::NO_LOAD);
            EXPECT_FALSE(no_load.isOpen());
            EXPECT_EQ(no_load.getIndexAddress(), 0u);
            EXPECT_EQ(no_load.getMaxStateNum(), 0u);
            EXPECT_FALSE(no_load.getNextStoragePageNum().has_value());
            EXPECT_TRUE(no_load.empty());
            EXPECT_EQ(no_load.size(), 0u);
            EXPECT_FALSE(no_load.lower_equal_bound(Key{3, 4}).has_value());
            EXPECT_EQ(test::descOf<InternalException>([&] { no_load.insert(1, 1, 1); }),
                      "SparseIndex: the index is not open\n");

            const DRAM_Pair empty = test::newDRAMPair(PAGE);
            SparseIndex on_empty(empty, AccessType::READ_ONLY, 0, nullptr, {});
            EXPECT_FALSE(on_empty.isOpen());
            // Reopening or refreshing over an empty space must leave the index closed without
            // raising an error, so a reader may start before the writer has stored anything.
            on_empty.reopen(0);
            on_empty.refresh();
            EXPECT_FALSE(on_empty.isOpen());
            // Nothing was mapped: the space is still empty.
            EXPECT_TRUE(empty.first->empty());

            SparseIndex opened(pair, AccessType::READ_ONLY, 0, nullptr, {});
            EXPECT_TRUE(opened.isOpen());
            EXPECT_EQ(opened.getMaxStateNum(), 4u);
            EXPECT_EQ(opened.getNextStoragePageNum(), 6u);
            EXPECT_EQ(opened.lower_equal_bound(Key{3, 9}), SI_Item(3, 4, 5));
        }

        TEST(SparseIndexTest, InvalidPairIsRefused)
        {
            const DRAM_Pair half(std::make_shared<DRAM_Prefix>(PAGE), nullptr);
            EXPECT_EQ(test::descOf<InternalException>([&] { SparseIndex index(tag_create(), half, nullptr); }),
                      "Invalid DRAM_Pair provided to DRAMSpace::create\n");
        }

        // Commit and refresh drop the head's mapping: the next access maps it again.
        TEST(SparseIndexTest, CommitAndRefreshRemapTheHead)
        {
            // The prefix is built by hand to keep its test type, whose m_calls records the address
            // of each mapping request.
            auto prefix = std::make_shared<test::TestDRAMPrefix>(PAGE);
            const DRAM_Pair pair(prefix, std::make_shared<DRAM_Allocator>(PAGE));
            SparseIndex index(tag_create(), pair, nullptr);
            index.insert(1, 1, 1);
            const std::uint64_t head = index.getIndexAddress();
            auto headMaps = [&] {
                std::size_t n = 0;
                for (const auto &call : prefix->m_calls) {
                    n += call.m_address == head;
                }
                return n;
            };
            const std::size_t before = headMaps();
            EXPECT_EQ(index.size(), 1u);
            // The head is still mapped, so reading the size asks for no new mapping.
            EXPECT_EQ(headMaps(), before);
            index.commit();
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(headMaps(), before + 1);
            index.refresh();
            // No accessor runs after refresh, so this second mapping comes from refresh itself,
            // whereas after commit it was size() that asked for it.
            EXPECT_EQ(headMaps(), before + 2);
        }

        // Reader and writer have separate spaces, so a change shows in the reader after two steps:
        // reload brings the data over, and refresh renews the cached values. Storage pages 1001 to
        // 1030 give the next page 1031.
        TEST(SparseIndexTest, ReaderFollowsTheWriterByRefresh)
        {
            const DRAM_Pair writer_pair = test::newDRAMPair(PAGE);
            SparseIndex writer(tag_create(), writer_pair, nullptr);
            const DRAM_Pair reader_pair = test::newDRAMPair(PAGE);
            SparseIndex reader(reader_pair, AccessType::READ_ONLY, 0, nullptr, {});
            EXPECT_FALSE(reader.isOpen());

            for (std::uint32_t s = 1; s <= 30; ++s) {
                writer.insert(s % 4, s, 1000 + s);
            }
            writer.commit();
            test::reload(reader_pair, writer_pair);
            reader.refresh();
            ASSERT_TRUE(reader.isOpen());
            EXPECT_EQ(reader.getMaxStateNum(), 30u);
            EXPECT_EQ(reader.getNextStoragePageNum(), 1031u);

            writer.insert(2, 31, 2000);
            writer.commit();
            test::reload(reader_pair, writer_pair);
            // Cached until refreshed.
            EXPECT_EQ(reader.getMaxStateNum(), 30u);
            reader.refresh();
            EXPECT_EQ(reader.getMaxStateNum(), 31u);
            EXPECT_EQ(reader.getNextStoragePageNum(), 2001u);
            EXPECT_EQ(reader.lower_equal_bound(Key{2, 40}), SI_Item(2, 31, 2000));
            EXPECT_EQ(reader.size(), 31u);
        }

    }
}
