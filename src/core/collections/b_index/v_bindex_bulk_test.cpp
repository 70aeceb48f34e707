/*
 * Exercises the range calls of v_bindex: inserting, appending and erasing many items at once,
 * erasing by predicate, and compacting afterwards. A test builds an index on a test allocator,
 * runs its calls, then compares returned counts, stored items and node layout with fixed numbers.
 * The layout is read by walking the index tree and opening the block behind each node, while
 * checkBindex judges the structure as a whole. Many tests shrink the node size so that a few items
 * suffice to fill, split or merge blocks. The exact layouts also pin where a split falls, which
 * the items alone would not reveal.
 */
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/num_pack.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_checker.hpp"

namespace tvx
{
    namespace
    {

        using U64Index = v_bindex<std::uint64_t>;
        using Entry = key_value<std::uint64_t, std::uint64_t>;
        using Pack = num_pack<std::uint64_t, 2>;
        using LongEntry = key_value<Pack, std::uint64_t>;
        using Callback = std::function<void(std::uint64_t)>;
        using Items = std::vector<std::uint64_t>;

        // Turns a wanted number of items per full block into the node size that the index
        // constructor takes. Twelve bytes hold no items and each 64-bit item takes 8, so room for
        // 8 items is 12 + 64 = 76 bytes.
        std::uint64_t bytesFor(std::uint32_t capacity) { return 12 + 8u * capacity; }

        // Gives n consecutive values starting at from, so iota(100, 5) is 100 to 104. The second
        // argument is a count, not an end value.
        std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t n)
        {
            std::vector<std::uint64_t> items(n);
            std::iota(items.begin(), items.end(), from);
            return items;
        }

        // GoogleTest builds a new fixture object for each test, so records and allocator counters
        // do not carry over from one test to the next. The helpers read an index through its tree
        // and its blocks, without going through its search or insert code.
        class BIndexBulkTest : public ::testing::Test
        {
        protected:
            // Has to be declared before m_memspace, which binds to a member of this object;
            // members are initialised in declaration order.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            // Lists how many items each block holds, in tree order. A node stores only the address
            // of its block, so the block is opened through that address in the index's own
            // memspace.
            template <typename I> std::vector<std::uint64_t> sizes(const I &index)
            {
                std::vector<std::uint64_t> out;
                const auto &tree = index.getTree();
                for (auto it = tree.begin(); it != tree.end(); ++it) {
                    out.push_back(typename I::block_t(mptr(index.getMemspace(), I::traits::blockAddress(it))).size());
                }
                return out;
            }

            // Lists the room in each block, in the same node order as sizes(). The room can exceed
            // the number of items, since blocks grow by doubling: 5 items sit in a block of 8.
            template <typename I> std::vector<std::uint32_t> capacities(const I &index)
            {
                std::vector<std::uint32_t> out;
                const auto &tree = index.getTree();
                for (auto it = tree.begin(); it != tree.end(); ++it) {
                    out.push_back(
                        typename I::block_t(mptr(index.getMemspace(), I::traits::blockAddress(it))).capacity());
                }
                return out;
            }

            // Reads the lower bound kept in each tree node without opening its block. Comparing it
            // with the stored items shows whether a node key followed a change to its first item.
            std::vector<std::uint64_t> keys(const U64Index &index)
            {
                std::vector<std::uint64_t> out;
                for (auto it = index.getTree().begin(); it != index.getTree().end(); ++it) {
                    out.push_back(U64Index::traits::keyOf(it));
                }
                return out;
            }
        };

        TEST_F(BIndexBulkTest, AnEmptyRangeChangesNothing)
        {
            U64Index index(m_memspace);
            // Taken after construction, because creating the index makes allocations of its own.
            const auto requests = m_space.m_allocator->m_requests.size();
            // Discards the pages dirtied by creating the index, so that the call at the end of the
            // test counts only what the two empty bulk calls wrote.
            m_space.takeDirtyPages();
            const std::vector<std::uint64_t> none;
            // The first number counts the items read from the range, the second those newly
            // stored. Later tests make the two differ by means of duplicates.
            EXPECT_EQ(index.bulkInsert(none.begin(), none.end(), true, false, nullptr), std::make_pair(0u, 0u));
            EXPECT_EQ(index.bulkErase(none.begin(), none.end()), 0u);
            EXPECT_EQ(m_space.m_allocator->m_requests.size(), requests);
            EXPECT_EQ(m_space.takeDirtyPages(), 0u);
        }

        TEST_F(BIndexBulkTest, AThousandItemsInAnyOrderGiveTwoNodes)
        {
            // The values 0 to 999 equal their own rank, so a node's key is also the number of
            // items before it. The second key of 506 therefore has to agree with the first block's
            // size of 506.
            auto items = iota(0, 1000);
            // A fixed seed keeps the input order the same on each run.
            std::mt19937 rng(3);
            std::shuffle(items.begin(), items.end(), rng);
            U64Index index(m_memspace);
            EXPECT_EQ(index.bulkInsert(items.begin(), items.end(), true, false, nullptr), std::make_pair(1000u, 1000u));
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {0, 506}));
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {506, 494}));
            EXPECT_EQ(capacities(index), (std::vector<std::uint32_t> {510, 510}));
            EXPECT_EQ(index.size(), 1000u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        TEST_F(BIndexBulkTest, InputInOrderGivesTheSameLayoutAsShuffledInput)
        {
            // Both passes load the same multiset and must meet the same expected layout. Each pass
            // uses its own space, so the records of one cannot affect the check of the other.
            for (bool sorted : {true, false}) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(8));
                Items items = iota(0, 100);
                // Four repeats make 104 items read but 100 stored. They are sorted in before the
                // optional shuffle, so the sorted pass really is in order.
                items.insert(items.end(), {5, 5, 50, 99});
                std::sort(items.begin(), items.end());
                if (!sorted) {
                    std::mt19937 rng(8);
                    std::shuffle(items.begin(), items.end(), rng);
                }
                EXPECT_EQ(index.bulkInsert(items.begin(), items.end(), true, false, nullptr),
                          std::make_pair(104u, 100u));
                // Each full last block keeps 4 and gives 4.
                std::vector<std::uint64_t> expected(23, 4);
                // The 23 blocks of 4 hold 92 items and the last block holds the other 8, which
                // gives the 100 distinct values.
                expected.push_back(8);
                EXPECT_EQ(sizes(index), expected);
                EXPECT_TRUE(test::checkBindex(space, index));
            }
        }

        TEST_F(BIndexBulkTest, AFirstNodeGrowsItsBlockByDoubling)
        {
            U64Index index(m_memspace);
            auto first = iota(100, 5);
            index.bulkInsert(first.begin(), first.end(), false, false, nullptr);
            EXPECT_EQ(capacities(index), (std::vector<std::uint32_t> {8}));
            // With these ten the node holds 15 items, more than the 8 it had room for, so the
            // block is replaced by one of 16 while the tree still has a single node.
            auto more = iota(200, 10);
            index.bulkInsert(more.begin(), more.end(), false, false, nullptr);
            EXPECT_EQ(capacities(index), (std::vector<std::uint32_t> {16}));
            // Items below the first key lower it and go into the first node.
            const std::vector<std::uint64_t> low = {7, 50};
            index.bulkInsert(low.begin(), low.end(), false, false, nullptr);
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {7}));
            EXPECT_EQ(test::itemsOf(index).front(), 7u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // With unique set, an item equal to a stored one or to an earlier one in the same range is
        // read but not stored, and the callback hears only of stored items. Without it, the same
        // three fives all go in beside the one already there.
        TEST_F(BIndexBulkTest, UniqueDropsRepeatsAndStoredItemsUnreported)
        {
            U64Index index(m_memspace);
            std::vector<std::uint64_t> reported;
            Callback callback = [&](std::uint64_t x) { reported.push_back(x); };
            const std::vector<std::uint64_t> thrice = {5, 5, 5};
            EXPECT_EQ(index.bulkInsert(thrice.begin(), thrice.end(), true, false, &callback),
                      std::make_pair(3u, 1u));
            EXPECT_EQ(reported, (std::vector<std::uint64_t> {5}));
            const std::vector<std::uint64_t> again = {5, 6};
            EXPECT_EQ(index.bulkInsert(again.begin(), again.end(), true, false, &callback), std::make_pair(2u, 1u));
            EXPECT_EQ(reported, (std::vector<std::uint64_t> {5, 6}));
            EXPECT_EQ(index.bulkInsert(thrice.begin(), thrice.end(), false, false, &callback),
                      std::make_pair(3u, 3u));
            EXPECT_EQ(index.size(), 5u);
            EXPECT_EQ(test::itemsOf(index), (std::vector<std::uint64_t> {5, 5, 5, 5, 6}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // Entries are matched by key alone, so two with equal keys can still differ in their value
        // bytes. The update flag decides whether such a difference is written over the stored
        // entry.
        TEST_F(BIndexBulkTest, UpdateOverwritesStoredItemsWhoseBytesDiffer)
        {
            v_bindex<Entry> index(m_memspace);
            const std::vector<Entry> first = {Entry(1, 10), Entry(2, 20)};
            index.bulkInsert(first.begin(), first.end(), true, false, nullptr);
            // One entry of each kind: key 1 has a new value, key 2 is identical and key 3 is new.
            // Only key 3 counts as added, hence 3 read and 1 stored; the overwritten entry is not
            // counted.
            const std::vector<Entry> second = {Entry(1, 11), Entry(2, 20), Entry(3, 30)};
            EXPECT_EQ(index.bulkInsert(second.begin(), second.end(), true, true, nullptr), std::make_pair(3u, 1u));
            std::vector<std::uint64_t> values;
            for (const auto &e : test::itemsOf(index)) {
                values.push_back(e.value());
            }
            EXPECT_EQ(values, (std::vector<std::uint64_t> {11, 20, 30}));
            // Without update the stored value stays.
            const std::vector<Entry> third = {Entry(1, 99)};
            index.bulkInsert(third.begin(), third.end(), true, false, nullptr);
            EXPECT_EQ(test::itemsOf(index)[0].value(), 11u);
            // Long keys compare their value bytes too.
            v_bindex<LongEntry> tags(m_memspace);
            const std::vector<LongEntry> a = {LongEntry(Pack(1, 1), 5)};
            const std::vector<LongEntry> b = {LongEntry(Pack(1, 1), 6)};
            tags.bulkInsert(a.begin(), a.end(), true, false, nullptr);
            tags.bulkInsert(b.begin(), b.end(), true, true, nullptr);
            EXPECT_EQ(test::itemsOf(tags)[0].value(), 6u);
            EXPECT_EQ(tags.size(), 1u);
        }

        TEST_F(BIndexBulkTest, ARunMeetingTheGreatestStoredItemIsMergedNotAppended)
        {
            v_bindex<Entry> index(m_memspace);
            // Reads the values in index order. Keys alone could not tell two equivalent entries
            // apart, so the values show which one was placed first.
            const auto values = [&] {
                std::vector<std::uint64_t> out;
                for (const auto &e : test::itemsOf(index)) {
                    out.push_back(e.value());
                }
                return out;
            };
            const std::vector<Entry> first = {Entry(1, 10), Entry(2, 20)};
            index.bulkInsert(first.begin(), first.end(), false, false, nullptr);
            // An item equivalent to the greatest lands before it, as the merge puts it.
            const std::vector<Entry> equal_last = {Entry(2, 21), Entry(3, 30)};
            index.bulkInsert(equal_last.begin(), equal_last.end(), false, false, nullptr);
            EXPECT_EQ(values(), (std::vector<std::uint64_t> {10, 21, 20, 30}));
            // Unique: the greatest is found and written over, what follows is new.
            const std::vector<Entry> update_last = {Entry(3, 31), Entry(4, 40), Entry(5, 50)};
            EXPECT_EQ(index.bulkInsert(update_last.begin(), update_last.end(), true, true, nullptr),
                      std::make_pair(3u, 2u));
            EXPECT_EQ(values(), (std::vector<std::uint64_t> {10, 21, 20, 31, 40, 50}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        TEST_F(BIndexBulkTest, ARunFromInsideTheStoredItemsToPastThemDropsTheOneItMeets)
        {
            // The stored one it meets is dropped unreported, the rest go in.
            U64Index numbers(m_memspace);
            const std::vector<std::uint64_t> stored = {10, 20};
            numbers.bulkInsert(stored.begin(), stored.end(), true, false, nullptr);
            std::vector<std::uint64_t> reported;
            Callback callback = [&](std::uint64_t x) { reported.push_back(x); };
            // Begins between the stored 10 and 20 and ends past both. The two 20s are dropped,
            // leaving 15, 25 and 26 as the three stored out of five read.
            const std::vector<std::uint64_t> across = {15, 20, 20, 25, 26};
            EXPECT_EQ(numbers.bulkInsert(across.begin(), across.end(), true, false, &callback),
                      std::make_pair(5u, 3u));
            EXPECT_EQ(reported, (std::vector<std::uint64_t> {15, 25, 26}));
            EXPECT_EQ(test::itemsOf(numbers), (std::vector<std::uint64_t> {10, 15, 20, 25, 26}));
            EXPECT_TRUE(test::checkBindex(m_space, numbers));
        }

        TEST_F(BIndexBulkTest, AFullMiddleBlockSplitsAtItsMiddle)
        {
            U64Index index(m_memspace);
            std::vector<std::uint64_t> run;
            // The even numbers 0 to 1018 fill the first block to its 510 items, and the three
            // large values open a second node. The full block is then no longer the last one,
            // which is the case under test.
            for (std::uint64_t i = 0; i < 510; ++i) {
                run.push_back(i * 2);
            }
            run.insert(run.end(), {100000, 100001, 100002});
            index.bulkPushBack(run.begin(), run.end());
            // The value 1 falls inside the full first block. The 255 items that stay are 0 to 508,
            // so the item at the split point is 255 * 2 = 510, which becomes the new node's key.
            const std::vector<std::uint64_t> one = {1};
            index.bulkInsert(one.begin(), one.end(), true, false, nullptr);
            // 255 stay (and take the new item), 255 go to the new node keyed 510.
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {256, 255, 3}));
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {0, 510, 100000}));
            EXPECT_EQ(capacities(index)[1], 510u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        TEST_F(BIndexBulkTest, EqualItemsMoveTheSplitPointDown)
        {
            U64Index index(m_memspace, bytesFor(8));
            // The middle of the full block, index 4, lies inside the run of fours at indexes 3 to
            // 6. Equal items must not be parted, so the split moves down to index 3: 1, 2, 3 stay,
            // and the four fours and the 5 move, where the 6 joins them.
            const std::vector<std::uint64_t> run = {1, 2, 3, 4, 4, 4, 4, 5, 100};
            index.bulkPushBack(run.begin(), run.end());
            ASSERT_EQ(sizes(index), (std::vector<std::uint64_t> {8, 1}));
            const std::vector<std::uint64_t> six = {6};
            index.bulkInsert(six.begin(), six.end(), false, false, nullptr);
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {3, 6, 1}));
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {1, 4, 100}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // A block of equal items has no place to split, because equal items stay in one node. It
        // therefore grows past the node's nominal 4 items, and ten sevens end up in one block with
        // room for 16.
        TEST_F(BIndexBulkTest, AnUnsplittableBlockGrowsOneItemPerVisit)
        {
            U64Index index(m_memspace, bytesFor(4));
            const std::vector<std::uint64_t> sevens(10, 7);
            EXPECT_EQ(index.bulkInsert(sevens.begin(), sevens.end(), false, false, nullptr),
                      std::make_pair(10u, 10u));
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {10}));
            EXPECT_EQ(capacities(index), (std::vector<std::uint32_t> {16}));
            // A greater item still splits off once the block has a boundary.
            const std::vector<std::uint64_t> nine = {9, 8};
            index.bulkInsert(nine.begin(), nine.end(), false, false, nullptr);
            EXPECT_TRUE(test::checkBindex(m_space, index));
            EXPECT_EQ(index.size(), 12u);
        }

        TEST_F(BIndexBulkTest, ANextNodesLowerBoundBelongsToThatNode)
        {
            U64Index index(m_memspace, bytesFor(4));
            auto items = iota(0, 8);
            index.bulkPushBack(items.begin(), items.end());
            ASSERT_EQ(keys(index), (std::vector<std::uint64_t> {0, 4}));
            // The 4 equals the second node's key and so belongs to that node, while the 3 belongs
            // to the first, whose block is already full. The input is given out of order on
            // purpose.
            const std::vector<std::uint64_t> four = {4, 3};
            index.bulkInsert(four.begin(), four.end(), false, false, nullptr);
            EXPECT_TRUE(test::checkBindex(m_space, index));
            EXPECT_EQ(test::itemsOf(index), (std::vector<std::uint64_t> {0, 1, 2, 3, 3, 4, 4, 5, 6, 7}));
        }

        TEST_F(BIndexBulkTest, BulkEraseRemovesStoredKeysOnly)
        {
            U64Index index(m_memspace, bytesFor(4));
            auto items = iota(0, 12);
            index.bulkPushBack(items.begin(), items.end());
            std::vector<std::uint64_t> reported;
            Callback callback = [&](std::uint64_t x) { reported.push_back(x); };
            // Both keys lie above the greatest stored item, so nothing may be removed or reported.
            const std::vector<std::uint64_t> absent = {100, 200};
            EXPECT_EQ(index.bulkErase(absent.begin(), absent.end(), (std::uint64_t *)nullptr, &callback), 0u);
            EXPECT_TRUE(reported.empty());
            // The whole middle node goes; the first node's key rises.
            const std::vector<std::uint64_t> some = {7, 0, 5, 6, 4, 50};
            EXPECT_EQ(index.bulkErase(some.begin(), some.end(), (std::uint64_t *)nullptr, &callback), 5u);
            std::sort(reported.begin(), reported.end());
            EXPECT_EQ(reported, (std::vector<std::uint64_t> {0, 4, 5, 6, 7}));
            EXPECT_EQ(keys(index).front(), 1u);
            EXPECT_EQ(index.size(), 7u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
            // Reuses the full list of twelve keys although only seven are still stored; the result
            // counts removals, not keys given.
            EXPECT_EQ(index.bulkErase(items.begin(), items.end()), 7u);
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(index.size(), 0u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        TEST_F(BIndexBulkTest, BulkEraseMergesTheNextBlockAndCompactsALoneOne)
        {
            U64Index index(m_memspace, bytesFor(8));
            auto items = iota(0, 11);
            index.bulkPushBack(items.begin(), items.end());
            ASSERT_EQ(sizes(index), (std::vector<std::uint64_t> {8, 3}));
            // Removing three leaves 5 items in the first block, and together with the 3 in the
            // next they fit exactly into one block of 8.
            const std::vector<std::uint64_t> three = {1, 2, 3};
            index.bulkErase(three.begin(), three.end());
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {8}));
            U64Index big(m_memspace);
            auto many = iota(0, 100);
            big.bulkPushBack(many.begin(), many.end());
            ASSERT_EQ(capacities(big), (std::vector<std::uint32_t> {128}));
            // Leaves 10 of the 100 items in a block with room for 128. There is no neighbour to
            // merge with, so the block itself shrinks to 16.
            auto drop = iota(0, 90);
            big.bulkErase(drop.begin(), drop.end());
            EXPECT_EQ(capacities(big), (std::vector<std::uint32_t> {16}));
            EXPECT_TRUE(test::checkBindex(m_space, big, {false, false, {}}));
        }

        // An erase iterator built with a key starts at the node that could hold it, and one built
        // without a key starts at the first node. A key below the lowest node key has no such
        // node, so the iterator is at its end at once, as it is for an empty index.
        TEST_F(BIndexBulkTest, EraseIteratorsStandAtTheEndBelowTheFirstNode)
        {
            U64Index index(m_memspace);
            EXPECT_TRUE(U64Index::erase_iterator<std::uint64_t>(index, std::uint64_t(5)).isEnd());
            EXPECT_TRUE(U64Index::erase_iterator<std::uint64_t>(index).isEnd());
            index.insert(10);
            EXPECT_TRUE(U64Index::erase_iterator<std::uint64_t>(index, std::uint64_t(5)).isEnd());
            EXPECT_FALSE(U64Index::erase_iterator<std::uint64_t>(index, std::uint64_t(15)).isEnd());
            EXPECT_FALSE(U64Index::erase_iterator<std::uint64_t>(index).isEnd());
        }

        TEST_F(BIndexBulkTest, PredicateEraseThenCompactNodes)
        {
            // One pattern of survivors for three full blocks of 8, with the block sizes expected
            // after compaction. Keeping 6, 3 and 2 gives {6, 5}: 6 + 3 would exceed 8, so the
            // first block stays alone, while 3 + 2 fit together.
            struct Case
            {
                std::vector<std::uint64_t> keep;  // items kept per block of 8
                std::vector<std::uint64_t> after;
            };
            const std::vector<Case> cases = {
                {{2, 3, 3}, {8}},
                {{6, 3, 2}, {6, 5}},
                {{0, 4, 0}, {4}},
                {{0, 0, 0}, {}},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(8));
                auto items = iota(0, 24);
                index.bulkPushBack(items.begin(), items.end());
                // Appending 0 to 23 in order packs the blocks full, so x / 8 is the block and x %
                // 8 the position in it. With keep {6, 3, 2}, 11 is in block 1 at position 3 and is
                // dropped, while 10 at position 2 stays.
                std::function<bool(std::uint64_t)> drop = [&](std::uint64_t x) { return x % 8 >= c.keep[x / 8]; };
                U64Index::erase_iterator<std::uint64_t> it(index);
                std::uint64_t erased = 0;
                std::vector<std::uint64_t> per_block;
                while (!it.isEnd()) {
                    // Each call handles one block, returns how many items it took and moves on to
                    // the next, so three blocks take exactly three calls even when some lose
                    // everything.
                    per_block.push_back(it.bulkErase(drop, nullptr));
                    erased += per_block.back();
                }
                EXPECT_EQ(per_block.size(), 3u);
                // The erase iterator does not touch the index's own item count, so size() still
                // gives the old number here.
                EXPECT_EQ(index.size(), 24u);
                // The caller lowers the count, then compacts.
                index.subCount(erased);
                EXPECT_TRUE(test::checkBindex(space, index, {true, true, {}}));
                index.compactNodes();
                EXPECT_TRUE(test::checkBindex(space, index));
                EXPECT_EQ(sizes(index), c.after);
                std::vector<std::uint64_t> kept;
                for (std::uint64_t x : items) {
                    if (!drop(x)) {
                        kept.push_back(x);
                    }
                }
                EXPECT_EQ(test::itemsOf(index), kept);
            }
            // Compacting an index without any node must be accepted and leave it empty.
            U64Index empty(m_memspace);
            empty.compactNodes();
            EXPECT_TRUE(empty.empty());
        }

        TEST_F(BIndexBulkTest, AnEmptyCallbackRaisesBadFunctionCall)
        {
            U64Index index(m_memspace);
            // A null callback pointer means that nothing is reported, but a pointer to an empty
            // std::function is still called, and calling it throws std::bad_function_call. The
            // index must stay consistent after that.
            Callback none;
            const std::vector<std::uint64_t> items = {1, 2};
            EXPECT_THROW(index.bulkInsert(items.begin(), items.end(), true, false, &none), std::bad_function_call);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

    }
}
