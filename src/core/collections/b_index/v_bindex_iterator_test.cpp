/*
 * Tests walking, looking up and changing a b-index through its iterators, on a test memspace whose
 * prefix records the mappings made. The fixture fills blocks of four items, so that eleven items
 * already span three nodes and steps have to cross node boundaries. Where a test needs a special
 * state, it writes a node's key or a word of a block's header directly, then checks what the index
 * makes of it. The erase tests look up a new iterator for each removal, since a change made by
 * another path leaves older iterators stale.
 */
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/num_pack.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_checker.hpp"
#include "support/bindex_items.hpp"

namespace tvx
{
    namespace
    {

        using test::TypedItem;
        using U64Index = v_bindex<std::uint64_t>;
        using Entry = key_value<std::uint64_t, std::uint64_t>;
        using EntryIndex = v_bindex<Entry>;
        using Pack = num_pack<std::uint64_t, 2>;
        using LongEntry = key_value<Pack, std::uint64_t>;
        using TypedIndex = v_bindex<TypedItem, std::uint64_t>;

        // Size in bytes of a block with room for `capacity` items of 8 bytes behind a 12-byte
        // header: bytesFor(4) is 12 + 32 = 44. The sum is done in 32 bits and widened on return,
        // so it suits small capacities.
        std::uint64_t bytesFor(std::uint32_t capacity) { return 12 + 8u * capacity; }

        // GoogleTest builds a new fixture for each test, so blocks and recorded mappings do not
        // carry over from one test to the next.
        class BIndexIteratorTest : public ::testing::Test
        {
        protected:
            // Must be declared before m_memspace, which is a reference into it; members are
            // initialized in order of declaration.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            // Items 0, 10, 20, ... in blocks of capacity 4.
            U64Index makeIndex(std::uint64_t n)
            {
                // Four items per block give makeIndex(11) blocks of 4, 4 and 3 items, with the
                // nodes starting at 0, 40 and 80. The index works on the fixture's memspace, so it
                // must not outlive the fixture.
                U64Index index(m_memspace, bytesFor(4));
                std::vector<std::uint64_t> items(n);
                for (std::uint64_t i = 0; i < n; ++i) {
                    items[i] = i * 10;
                }
                index.bulkPushBack(items.begin(), items.end());
                return index;
            }
        };

        TEST_F(BIndexIteratorTest, AnEmptyIndexBeginsAtItsEndAndMapsNoBlock)
        {
            U64Index index(m_memspace);
            // Taken after the index is built, so that the loop at the end looks just at mappings
            // made by the lookups and steps below.
            const auto maps = m_space.m_prefix->m_calls.size();
            EXPECT_TRUE(index.begin() == index.end());
            auto it = index.end();
            // Stepping back from end() of an empty index stays there.
            --it;
            EXPECT_TRUE(it == index.end());
            // With no node before the head, decrement returns before it loads anything, so the
            // iterator keeps the null block it had at the end.
            EXPECT_TRUE(it.getBlock().isNull());
            EXPECT_TRUE(index.find(std::uint64_t(1)) == index.end());
            std::uint64_t probe = 1;
            EXPECT_FALSE(index.findOne(probe));
            EXPECT_FALSE(index.updateExisting(1));
            EXPECT_TRUE(index.findLowerEqualBound(std::uint64_t(1)) == index.end());
            // Only the tree head was read.
            for (auto i = maps; i < m_space.m_prefix->m_calls.size(); ++i) {
                // 12 + 8 * 8 = 76 bytes is what bytesFor gives for a capacity of 8; no mapping of
                // that size may show up.
                EXPECT_NE(m_space.m_prefix->m_calls[i].m_size, 12 + 8 * 8u);
            }
        }

        TEST_F(BIndexIteratorTest, WalksBothWaysAcrossNodes)
        {
            U64Index index = makeIndex(11);
            ASSERT_EQ(index.getTree().size(), 3u);
            std::vector<std::uint64_t> expected(11);
            for (std::uint64_t i = 0; i < 11; ++i) {
                expected[i] = i * 10;
            }
            EXPECT_EQ(test::itemsOf(index), expected);
            EXPECT_EQ(test::itemsBackward(index), expected);
            // ++ then -- across a node boundary comes back, and the reverse.
            auto it = index.find(std::uint64_t(30));
            // 30 is at index 3 of a block of 4. The index becomes 4, which is no longer below the
            // size, so nextNode loads the second block at index 0.
            ++it;
            EXPECT_EQ(*it, 40u);
            // At index 0 of a node that is not the first, decrement moves to the node before and
            // loads it at its last item, index 3.
            --it;
            EXPECT_EQ(*it, 30u);
            --it;
            ++it;
            EXPECT_EQ(*it, 30u);
            // Past the last item: equal to end() with no block.
            auto last = index.find(std::uint64_t(100));
            // 100 is at index 2 of the last block. Moving on to the head also drops the block and
            // sets the index back to 0; without that reset the iterator would differ from end(),
            // since equality compares the index too.
            ++last;
            EXPECT_TRUE(last == index.end());
            EXPECT_TRUE(last.getBlock().isNull());
            // Before the first item: end() again, no error.
            auto first = index.begin();
            // Index 0 of the first node has nothing before it, so the step wraps to the end. The
            // first node is the one noted when the iterator was made.
            --first;
            EXPECT_TRUE(first == index.end());
            // From end() back to the last item.
            auto back = index.end();
            // From the head, decrement takes the last node and loads its last item: index 2 of the
            // block 80, 90, 100.
            --back;
            EXPECT_EQ(*back, 100u);
        }

        TEST_F(BIndexIteratorTest, PositionsAreEqualAtTheSameNodeAndIndex)
        {
            U64Index index = makeIndex(8);
            auto a = index.begin();
            auto b = index.begin();
            ++b;
            EXPECT_FALSE(a == b);
            ++a;
            // Both now stand on the first node at index 1. Each iterator opened its own block
            // handle, but equality looks only at node and index, so that does not matter.
            EXPECT_TRUE(a == b);
            // A found iterator equals a walked one, and a const one compares too.
            EXPECT_TRUE(index.find(std::uint64_t(10)) == a);
            const U64Index &constant = index;
            // Const and mutable iterators share one base, and the comparison is defined on that
            // base, which lets them be compared in either order.
            U64Index::const_iterator c = constant.find(std::uint64_t(10));
            EXPECT_TRUE(c == a);
            EXPECT_TRUE(a == c);
            EXPECT_TRUE(constant.begin() == index.begin());
            EXPECT_FALSE(constant.end() == a);
            U64Index::const_iterator converted = a;
            // Steps the copy from index 1 to index 2, where 20 is stored.
            ++converted;
            EXPECT_EQ(*converted, 20u);
        }

        TEST_F(BIndexIteratorTest, FindMeetsTheEquivalentItemTheProbesReachFirst)
        {
            v_bindex<Entry> index(m_memspace);
            for (std::uint64_t v = 0; v < 5; ++v) {
                const std::uint64_t keys[] = {1, 2, 2, 2, 3};
                index.insert(Entry(keys[v], v));
            }
            // Equal items go before the equal item the search meets: the stored order of
            // the three 2s is decided by the probes, so look at the result's index.
            auto it = index.find(std::uint64_t(2));
            ASSERT_FALSE(it == index.end());
            // Sorted, the keys are 1, 2, 2, 2, 3, so slots 1 to 3 all hold key 2, and slot 2 is
            // the middle of the five. The value is not checked, as it depends on how the equal
            // items were placed.
            EXPECT_EQ(it.getIndex(), 2u);
            EXPECT_EQ((*it).key(), 2u);
            EXPECT_TRUE(index.find(std::uint64_t(0)) == index.end());
            EXPECT_TRUE(index.find(std::uint64_t(4)) == index.end());
        }

        TEST_F(BIndexIteratorTest, KeysBetweenItemsOrBelowEveryNodeAreAbsent)
        {
            U64Index index = makeIndex(11);
            // 5 and 15 fall between items of the first block, while 101 and 1000 lie above the
            // last item of the last one.
            for (std::uint64_t key : {5, 15, 101, 1000}) {
                EXPECT_TRUE(index.find(key) == index.end()) << key;
            }
            U64Index high(m_memspace);
            high.insert(50);
            // Noted after the insert, whose own mappings would otherwise be counted against the
            // find.
            const auto maps = m_space.m_prefix->m_calls.size();
            EXPECT_TRUE(high.find(std::uint64_t(10)) == high.end());
            // No block is opened for a key below the first node.
            for (auto i = maps; i < m_space.m_prefix->m_calls.size(); ++i) {
                EXPECT_NE(m_space.m_prefix->m_calls[i].m_size, 4096u);
            }
        }

        TEST_F(BIndexIteratorTest, FindByABareKeyOrASignedHash)
        {
            EntryIndex index(m_memspace);
            index.insert(Entry(7, 70));
            index.insert(Entry(~0ull, 99));
            EXPECT_EQ((*index.find(std::uint64_t(7))).value(), 70u);
            // -1 is the largest unsigned key.
            EXPECT_EQ((*index.find(std::int64_t(-1))).value(), 99u);
            v_bindex<LongEntry> tags(m_memspace);
            tags.insert(LongEntry(Pack(1, 2), 12));
            tags.insert(LongEntry(Pack(1, 3), 13));
            tags.insert(LongEntry(Pack(0, 9), 9));
            EXPECT_EQ((*tags.find(Pack(1, 3))).value(), 13u);
            EXPECT_TRUE(tags.find(Pack(2, 0)) == tags.end());
            // Pack(0, 9) went in last but comes out first: the first word decides the order before
            // the second, or 9 would follow 2 and 3.
            EXPECT_EQ(test::itemsOf(tags)[0].value(), 9u);
        }

        TEST_F(BIndexIteratorTest, FindOneCopiesTheStoredBytesOut)
        {
            EntryIndex index(m_memspace);
            index.insert(Entry(3, 333));
            Entry probe(3, 1);
            // The probe is both input and output: its key selects the item, and on success the
            // whole stored item replaces it, so value 1 becomes 333.
            EXPECT_TRUE(index.findOne(probe));
            EXPECT_EQ(probe.value(), 333u);
            Entry absent(4, 5);
            EXPECT_FALSE(index.findOne(absent));
            // A failed lookup leaves the probe as it was.
            EXPECT_EQ(absent.value(), 5u);
        }

        TEST_F(BIndexIteratorTest, UpdateExistingOverwritesInPlaceAndLeavesTheKey)
        {
            // Room for four items of 9 bytes behind the 12-byte header, so six items need more
            // than one block.
            TypedIndex index(m_memspace, 12 + 9 * 4);
            for (std::uint64_t v : {1, 2, 3, 4, 5, 6}) {
                index.insert(TypedItem(v, 1));
            }
            const auto before = index.getTree().size();
            TypedItem old;
            // The items differ only in class, which takes no part in the order, so (4, 7) finds
            // (4, 1). The last argument is optional and receives the item as it was before the
            // update.
            EXPECT_TRUE(index.updateExisting(TypedItem(4, 7), &old));
            EXPECT_EQ(old.m_class, 1);
            EXPECT_TRUE(index.updateExisting(TypedItem(1, 8)));
            EXPECT_FALSE(index.updateExisting(TypedItem(10, 8)));
            TypedItem probe(4);
            ASSERT_TRUE(index.findOne(probe));
            EXPECT_EQ(probe.m_class, 7);
            EXPECT_EQ(index.size(), 6u);
            EXPECT_EQ(index.getTree().size(), before);
            // The first node's key keeps its old bytes.
            const TypedItem key = TypedIndex::traits::keyOf(index.getTree().begin());
            // The update of item 1 put class 8 into the block, but the node's copy of that item
            // still has class 1. Both compare as equivalent, so searches through the tree are
            // unaffected.
            EXPECT_EQ(key.m_class, 1);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        TEST_F(BIndexIteratorTest, FindLowerEqualBoundStaysInTheCoveringNode)
        {
            U64Index index = makeIndex(11);
            struct Case
            {
                std::uint64_t key;
                std::int64_t expected;
            };
            // The result is the greatest item not above the key. For 35 the covering node starts
            // at 0 and gives 30; 40 and 41 belong to the node starting at 40; 1000 falls to the
            // last node and gives 100.
            const std::vector<Case> cases = {
                {0, 0}, {5, 0}, {35, 30}, {40, 40}, {99, 90}, {1000, 100}, {41, 40},
            };
            for (const auto &c : cases) {
                auto it = index.findLowerEqualBound(c.key);
                ASSERT_FALSE(it == index.end()) << c.key;
                EXPECT_EQ(std::int64_t(*it), c.expected) << c.key;
            }
            U64Index high(m_memspace);
            high.insert(50);
            EXPECT_TRUE(high.findLowerEqualBound(std::uint64_t(10)) == high.end());
            // A key not below the node's key but below its first item: no item there.
            auto items = std::vector<std::uint64_t> {10, 20, 30};
            U64Index raised(m_memspace, bytesFor(4));
            raised.bulkPushBack(items.begin(), items.end());
            U64Index::traits::tree_iterator first = raised.getTree().begin();
            // Lowers the node's key to 5 while the block still starts at 10. Key 7 is then covered
            // by this node, but no item in it is 7 or less, so the lookup gives the end.
            U64Index::traits::setKey(first, 5);
            EXPECT_TRUE(raised.findLowerEqualBound(std::uint64_t(7)) == raised.end());
        }

        TEST_F(BIndexIteratorTest, EraseCurrentRemovesFromTheBlockOnly)
        {
            // Declared before the index, whose hook refers to it, so that it is destroyed after
            // the index.
            std::vector<std::uint64_t> hooked;
            U64Index index(m_memspace, bytesFor(4), [&](const std::uint64_t &x) { hooked.push_back(x); });
            std::vector<std::uint64_t> items = {10, 20, 30, 40, 50};
            index.bulkPushBack(items.begin(), items.end());
            // The first item of a block: the key rises to the next one.
            auto it = index.find(std::uint64_t(10));
            // The hook gets 10 before the item is removed. The node's key 10 is then below the new
            // first item 20, so it is raised to 20.
            EXPECT_FALSE(it.eraseCurrent());
            EXPECT_EQ(U64Index::traits::keyOf(index.getTree().begin()), 20u);
            EXPECT_EQ(hooked, (std::vector<std::uint64_t> {10}));
            // eraseCurrent leaves the item count alone; it is the index's own erase that completes
            // a removal.
            EXPECT_EQ(index.size(), 5u);
            // A later item leaves a key equal to the first item as it is.
            auto later = index.find(std::uint64_t(40));
            EXPECT_FALSE(later.eraseCurrent());
            EXPECT_EQ(U64Index::traits::keyOf(index.getTree().begin()), 20u);
            // The only item of a block: true, and the node keeps its key.
            auto only = index.find(std::uint64_t(50));
            // 50 is alone in the second block. An emptied block has no first item to raise the key
            // to, so removeCurrent returns before it touches the key.
            EXPECT_TRUE(only.eraseCurrent());
            auto last = index.getTree().end();
            --last;
            EXPECT_EQ(U64Index::traits::keyOf(last), 50u);
            EXPECT_EQ(index.getTree().size(), 2u);
            // A walked iterator's block has no hook.
            hooked.clear();
            // begin() opens its block with no hook, while find() passes the index's hook on to the
            // block, as the removals above show.
            auto walked = index.begin();
            walked.eraseCurrent();
            EXPECT_TRUE(hooked.empty());
        }

        TEST_F(BIndexIteratorTest, EraseCurrentCompactsACompactBlockAndStoresItsAddress)
        {
            U64Index index(m_memspace);
            std::vector<std::uint64_t> items(20);
            std::iota(items.begin(), items.end(), 0);
            index.bulkPushBack(items.begin(), items.end());
            // Mark the block compact.
            const std::uint64_t block = U64Index::traits::blockAddress(index.getTree().begin());
            // Writes 1, the compact state, into the 4-byte word at offset 8 of the block. Without
            // it compactCurrent returns at once and the block would keep its address.
            MemLock lock = m_memspace.getPrefix().mapRange(block + 8, 4, AccessOptions::write);
            const std::uint32_t compact = 1;
            std::memcpy(lock.modify(), &compact, 4);
            lock.release();
            for (std::uint64_t x = 0; x < 3; ++x) {
                auto it = index.find(x);
                it.eraseCurrent();
            }
            // 17 items still need 32 slots; at 16 the block moves.
            EXPECT_EQ(U64Index::traits::blockAddress(index.getTree().begin()), block);
            auto it = index.find(std::uint64_t(3));
            // The fourth removal leaves 16 items, which fit a block of 16 slots. The block moves,
            // and its new address has to be stored in the node, or later lookups would open the
            // old one.
            it.eraseCurrent();
            const std::uint64_t moved = U64Index::traits::blockAddress(index.getTree().begin());
            EXPECT_NE(moved, block);
            // Opened from the address held by the node, so the checks below read the block the
            // index will use from now on.
            U64Index::block_t now(mptr(m_memspace, moved));
            EXPECT_EQ(now.capacity(), 16u);
            EXPECT_EQ(now.size(), 16u);
            EXPECT_EQ(now.state(), sv_state::compact);
        }

        TEST_F(BIndexIteratorTest, OverwriteRewritesTheValueInPlace)
        {
            EntryIndex index(m_memspace);
            for (std::uint64_t k = 0; k < 10; ++k) {
                index.insert(Entry(k, 0));
            }
            auto it = index.find(std::uint64_t(6));
            // The key stays 6 and just the value changes, which keeps the order intact as
            // overwrite requires.
            it.overwrite(Entry(6, 66));
            Entry probe(6);
            ASSERT_TRUE(index.findOne(probe));
            EXPECT_EQ(probe.value(), 66u);
        }

        TEST_F(BIndexIteratorTest, IsLastNodeOnlyForTheRightmost)
        {
            U64Index index = makeIndex(11);
            std::vector<bool> last;
            const auto &tree = index.getTree();
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                last.push_back(index.isLastNode(it));
            }
            EXPECT_EQ(last, (std::vector<bool> {false, false, true}));
        }

        // A predicate erase leaves emptied blocks in the tree until compactNodes, and a
        // damaged header may say size 0: walks pass such nodes by in both directions,
        // so no position names a slot of an empty block (an erase there would move
        // items below slot 0).
        TEST_F(BIndexIteratorTest, WalksPassEmptyBlocksBy)
        {
            struct Case
            {
                std::vector<std::uint64_t> emptied;  // nodes whose blocks are emptied
                std::vector<std::uint64_t> left;
            };
            const std::vector<Case> cases = {
                {{0}, {40, 50, 60, 70, 80, 90, 100}},
                {{1}, {0, 10, 20, 30, 80, 90, 100}},
                {{2}, {0, 10, 20, 30, 40, 50, 60, 70}},
                {{0, 1}, {80, 90, 100}},
                {{1, 2}, {0, 10, 20, 30}},
                {{0, 1, 2}, {}},
            };
            for (const Case &c : cases) {
                // Built anew for each case, because the case damages its block headers.
                U64Index index = makeIndex(11);
                ASSERT_EQ(index.getTree().size(), 3u);
                std::vector<std::uint64_t> nodes;
                for (auto it = index.getTree().begin(); !(it == index.getTree().end()); ++it) {
                    // Collected in key order, so entry 0 is the block of 0 to 30, entry 1 of 40 to
                    // 70 and entry 2 of 80 to 100.
                    nodes.push_back(U64Index::traits::blockAddress(it));
                }
                for (std::uint64_t n : c.emptied) {
                    // Sets the size word at offset 4 to zero. The node, its key and the index's
                    // item count stay as they were, so the tree still has three nodes.
                    MemLock lock = m_memspace.getPrefix().mapRange(nodes[n] + 4, 4, AccessOptions::write);
                    const std::uint32_t zero = 0;
                    std::memcpy(lock.modify(), &zero, 4);
                }
                EXPECT_EQ(test::itemsOf(index), c.left);
                EXPECT_EQ(test::itemsBackward(index), c.left);
                // With all three blocks empty, the search for a first item runs on to the head, so
                // begin() equals end() although the tree is not empty.
                EXPECT_EQ(index.begin() == index.end(), c.left.empty());
                if (!c.left.empty()) {
                    auto it = index.begin();
                    EXPECT_EQ(*it, c.left.front());
                    index.erase(it);
                    // The count was still 11, since emptying a header does not change it, and one
                    // erase makes it 10 whatever number of items the walk can reach.
                    EXPECT_EQ(index.size(), 10u);
                }
            }
        }

    }
}
