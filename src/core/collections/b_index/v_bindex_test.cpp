/*
 * Checks the exact layout and behaviour of v_bindex: allocation sizes, node capacities, where
 * blocks split and merge, and what hooks, copies and handles do. An index has a root that holds
 * the address of a tree, and each tree node has a key and the address of a block of sorted items.
 * The fixture's nodes() walks the tree and opens each block, and sizes() and keys() reduce that to
 * lists the tests compare with literal values. Tests that loop over cases and build an index in
 * each round use a new memory space for it, so that allocations and contents do not carry over.
 */
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/vspace/make_shared_void.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_checker.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::TypedItem;
        using U64Index = v_bindex<std::uint64_t>;
        using TypedIndex = v_bindex<TypedItem>;
        using Entry = key_value<std::uint64_t, std::uint64_t>;
        using EntryIndex = v_bindex<Entry>;

        // Node bytes that give `capacity` 8-byte items.
        std::uint64_t bytesFor(std::uint32_t capacity) { return 12 + 8u * capacity; }

        // Consecutive values, so after loading iota(0, n) an item's value is also its position,
        // and a node's key tells how many items lie before it.
        std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t n)
        {
            std::vector<std::uint64_t> items(n);
            std::iota(items.begin(), items.end(), from);
            return items;
        }

        // The key comes from the tree node, while capacity and size come from its block. Capacity
        // is the slots the block has allocated, which can differ from the index's node capacity.
        struct NodeView
        {
            std::uint64_t key;
            std::uint32_t capacity, size;
        };

        class BIndexTest : public ::testing::Test
        {
        protected:
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            // Returns a snapshot in tree order, which is ascending key order. Later changes to the
            // index do not show in it, so the tests call it again after each change.
            template <typename I> std::vector<NodeView> nodes(const I &index)
            {
                std::vector<NodeView> out;
                const auto &tree = index.getTree();
                for (auto it = tree.begin(); it != tree.end(); ++it) {
                    typename I::block_t block(mptr(index.getMemspace(), I::traits::blockAddress(it)));
                    std::uint64_t key = 0;
                    const auto k = I::traits::keyOf(it);
                    // Copies at most 8 bytes, so a key type of another size neither overruns `key`
                    // nor is read past its end. Bytes not covered stay zero.
                    std::memcpy(&key, &k, std::min(sizeof(k), sizeof(key)));
                    out.push_back({key, block.capacity(), block.size()});
                }
                return out;
            }

            template <typename I> std::vector<std::uint64_t> sizes(const I &index)
            {
                std::vector<std::uint64_t> out;
                for (const auto &n : nodes(index)) {
                    out.push_back(n.size);
                }
                return out;
            }

            template <typename I> std::vector<std::uint64_t> keys(const I &index)
            {
                std::vector<std::uint64_t> out;
                for (const auto &n : nodes(index)) {
                    out.push_back(n.key);
                }
                return out;
            }
        };

        // Creation makes two allocations in a fixed order: 26 bytes for the root, then 40 for the
        // tree head. No block exists until the first item arrives.
        TEST_F(BIndexTest, CreateWritesAZeroRootThenAnEmptyTree)
        {
            U64Index index(m_memspace);
            const auto &requests = m_space.m_allocator->m_requests;
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].m_size, 26u);
            EXPECT_EQ(requests[1].m_size, 40u);
            std::vector<std::uint8_t> expected(26, 0);
            const std::uint64_t tree = index.getTree().getAddress();
            // The tree address sits at offset 10 of the root, and every other byte must be zero.
            std::memcpy(expected.data() + 10, &tree, 8);
            EXPECT_EQ(m_space.bytesAt(index.getAddress(), 26), expected);
            EXPECT_EQ(index.size(), 0u);
            // Without node bytes the page size applies: (4096 - 12) / 8 = 510.5, rounded down.
            EXPECT_EQ(index.getNodeCapacity(), 510u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // The capacity is the node bytes less 12, divided by the item size and rounded down. For
        // 36 bytes that is 24 / 8 = 3, 24 / 9 = 2 and 24 / 16 = 1. Sizes of 12 or less give 0 and
        // do not wrap around.
        TEST_F(BIndexTest, NodeCapacities)
        {
            struct Case
            {
                // An empty optional stands for a call without node bytes and must give the same
                // result as 4096.
                std::optional<std::uint64_t> bytes;
                std::uint32_t u64, typed, entry;
            };
            const std::vector<Case> cases = {
                {{}, 510, 453, 255},    {4096, 510, 453, 255}, {20, 1, 0, 0}, {21, 1, 1, 0},
                {12, 0, 0, 0},          {0, 0, 0, 0},          {36, 3, 2, 1},
                // The low 32 bits of the node bytes.
                {0x100000000ull + 36, 3, 2, 1},
            };
            // Opening takes any capacity; creating refuses those below 3.
            const U64Index u64(m_memspace);
            const TypedIndex typed(m_memspace);
            const EntryIndex entry(m_memspace);
            // Every handle opens the same three stored indexes, so the capacity depends on the
            // argument of the open and not on anything saved at creation.
            for (const auto &c : cases) {
                EXPECT_EQ(U64Index(mptr(m_memspace, u64.getAddress()), c.bytes).getNodeCapacity(), c.u64);
                EXPECT_EQ(TypedIndex(mptr(m_memspace, typed.getAddress()), c.bytes).getNodeCapacity(), c.typed);
                EXPECT_EQ(EntryIndex(mptr(m_memspace, entry.getAddress()), c.bytes).getNodeCapacity(), c.entry);
            }
            using Wide = v_bindex<key_value<std::uint64_t, test::IndexedItem>>;
            // Matches items of 20 bytes: 4084 / 20 = 204.2.
            EXPECT_EQ(Wide(m_memspace).getNodeCapacity(), 204u);
        }

        // Below 3 a single insert never splits a block: it would grow without end.
        TEST_F(BIndexTest, CreationRefusesNodeCapacitiesBelowThree)
        {
            // The source of the copy lives in its own space, so its allocations do not count in
            // `requests`, which watches the fixture's space.
            test::TestDRAMSpace other;
            const U64Index source(other.m_memspace, bytesFor(3));
            const std::vector<std::uint64_t> items = {1, 2, 3, 4};
            const auto &requests = m_space.m_allocator->m_requests;
            struct Case
            {
                const char *what;
                std::function<void()> create;
                std::uint32_t capacity;
            };
            // The typed case has 38 bytes: the 26 after the header hold two 9-byte items and are
            // one byte short of a third. The copy case fails because a copy takes its capacity
            // from the source handle, here opened at 2, although the source was created with 3.
            const std::vector<Case> cases = {
                {"no room for an item", [&] { U64Index(m_memspace, 12); }, 0},
                {"node bytes 0", [&] { U64Index(m_memspace, 0); }, 0},
                {"capacity 1", [&] { U64Index(m_memspace, bytesFor(1)); }, 1},
                {"capacity 2", [&] { U64Index(m_memspace, bytesFor(2)); }, 2},
                {"typed items, capacity 2", [&] { TypedIndex(m_memspace, 12 + 9 * 2 + 8); }, 2},
                {"a copy of an index opened at capacity 2",
                 [&] { U64Index(m_memspace, U64Index(mptr(other.m_memspace, source.getAddress()), bytesFor(2))); },
                 2},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                const auto before = requests.size();
                EXPECT_EQ(test::descOf<InternalException>(c.create),
                          "Block index node capacity below 3: " + std::to_string(c.capacity) + "\n");
                // The capacity is checked before anything is allocated, so a refused creation
                // leaves nothing behind in the space.
                EXPECT_EQ(requests.size(), before);
            }
            // Capacity 3 is taken, and its blocks split.
            U64Index index(m_memspace, bytesFor(3));
            // The third item fills the block and splits it into 1, 2 and 3. The fourth then joins
            // the last block, which gives two and two.
            for (const std::uint64_t x : items) {
                index.insert(x);
            }
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {2, 2}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // Node capacity belongs to the handle and is not stored: an index created with 510 reports
        // 3 when opened with 36 node bytes, and 510 again when opened without an argument.
        TEST_F(BIndexTest, OpenMapsTheRootAndFindsTheTree)
        {
            U64Index created(m_memspace);
            created.insert(5);
            U64Index opened(mptr(m_memspace, created.getAddress()), bytesFor(3));
            EXPECT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened.getTree().getAddress(), created.getTree().getAddress());
            EXPECT_EQ(opened.getNodeCapacity(), 3u);
            U64Index paired(std::pair<Memspace *, AddressType<std::uint64_t>>(&m_memspace, created.getAddress()));
            EXPECT_EQ(paired.getNodeCapacity(), 510u);
            EXPECT_EQ(test::itemsOf(paired), (std::vector<std::uint64_t> {5}));
            // A root without a tree address is corrupt.
            MemLock lock = m_memspace.getPrefix().mapRange(created.getAddress() + 10, 8, AccessOptions::write);
            std::memset(lock.modify(), 0, 8);
            created.detach();
            EXPECT_EQ(test::descOf<IOException>([&] { U64Index(mptr(m_memspace, created.getAddress())); }),
                      "Data decoding error: corrupt data detected\n");
        }

        // A block starts with 8 slots even when the node capacity is 510, and grows as items
        // arrive. A small index therefore does not pay for a full page.
        TEST_F(BIndexTest, FirstInsertMakesOneNodeWithAnEightSlotBlock)
        {
            U64Index index(m_memspace);
            index.insert(42);
            ASSERT_EQ(nodes(index).size(), 1u);
            EXPECT_EQ(nodes(index)[0].key, 42u);
            EXPECT_EQ(nodes(index)[0].capacity, 8u);
            EXPECT_EQ(index.size(), 1u);
            // An item below every item lowers the first node's key and goes first.
            index.insert(7);
            // The node's key is its smallest item, so it must drop from 42 to 7 together with the
            // insert. Otherwise the tree would direct a search for 7 to the wrong place.
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {7}));
            EXPECT_EQ(test::itemsOf(index), (std::vector<std::uint64_t> {7, 42}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // The split happens on the insert that fills the block, not on the next one. Moving only
        // three items keeps blocks nearly full when data arrives in ascending order.
        TEST_F(BIndexTest, AscendingInsertsFillTheLastBlockAndSplitOffItsLastThree)
        {
            U64Index index(m_memspace);
            for (std::uint64_t i = 0; i < 510; ++i) {
                index.insert(i);
            }
            // The new key 507 is the first of the three moved items 507, 508 and 509.
            ASSERT_EQ(keys(index), (std::vector<std::uint64_t> {0, 507}));
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {507, 3}));
            EXPECT_EQ(nodes(index)[0].capacity, 510u);
            EXPECT_EQ(nodes(index)[1].capacity, 510u);
            index.insert(510);
            // The next ascending item goes into the last block, which already has 510 slots and
            // need not grow.
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {507, 4}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // A node that has a successor splits near its middle, since later inserts may fall on
        // either side.
        TEST_F(BIndexTest, AMiddleBlockSplitsAboveItsMiddle)
        {
            U64Index index(m_memspace);
            // Even items 0..1018 fill the first node; three large ones the last.
            std::vector<std::uint64_t> run;
            for (std::uint64_t i = 0; i < 510; ++i) {
                run.push_back(i * 2);
            }
            // These three items form a second node, so the first is no longer the last and follows
            // the middle rule.
            run.insert(run.end(), {100000, 100001, 100002});
            index.bulkPushBack(run.begin(), run.end());
            auto four = index.find(std::uint64_t(4));
            index.erase(four);
            // Freeing one slot does not trigger a merge, because the successor needs three.
            ASSERT_EQ(sizes(index), (std::vector<std::uint64_t> {509, 3}));
            index.insert(1);
            // Distinct items: s = 255, the split point is 256.
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {256, 254, 3}));
            EXPECT_EQ(nodes(index)[1].capacity, 510u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // Each case inserts its items one by one and compares the block sizes in key order. Splits
        // depend on the arrival order, so the order of `inserts` matters.
        TEST_F(BIndexTest, SmallCapacitiesSplitAsTheRuleSays)
        {
            struct Case
            {
                std::uint32_t capacity;
                std::vector<std::uint64_t> inserts;
                std::vector<std::uint64_t> sizes;
            };
            // Trace of 10, 20, 30, 5, 6 at capacity 3: the third insert gives 10 20 | 30, then 5
            // fills the first block and gives 5 10 | 20 | 30, and 6 does so again, giving 5 6 | 10
            // | 20 | 30.
            const std::vector<Case> cases = {
                // The last node at capacity 8: the last 3 items go.
                {8, iota(0, 8), {5, 3}},
                // At capacity 3 the last node splits at size / 2 (3 items are not above 4).
                {3, iota(0, 3), {2, 1}},
                // The first node is not the last: it splits at size / 2 each time.
                {3, {10, 20, 30, 5, 6}, {2, 1, 1, 1}},
                // Equal items are never separated: no split point, the block grows.
                {3, {7, 7, 7, 7, 7}, {5}},
                // The split point must lie above the middle: 1 | 7 7 7 is not one.
                {3, {1, 7, 7, 7}, {4}},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(c.capacity));
                for (std::uint64_t x : c.inserts) {
                    index.insert(x);
                }
                EXPECT_EQ(sizes(index), c.sizes) << c.capacity;
                EXPECT_TRUE(test::checkBindex(space, index));
            }
        }

        // Follows one index through all the outcomes of an erase, from a raised key to an empty
        // tree. The order of the erases matters, since each expectation builds on the sizes left
        // by the one before.
        TEST_F(BIndexTest, EraseRaisesKeysFreesEmptiedNodesAndMerges)
        {
            U64Index index(m_memspace, bytesFor(8));
            auto items = iota(0, 16);
            index.bulkPushBack(items.begin(), items.end());
            // The append fills each block to the full 8 items. It does not split on reaching the
            // capacity as single inserts do.
            ASSERT_EQ(keys(index), (std::vector<std::uint64_t> {0, 8}));
            // Erasing a block's first item raises its key.
            auto it = index.find(std::uint64_t(0));
            index.erase(it);
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {1, 8}));
            // The first block now has one free slot: erasing in it does not merge until
            // the second block fits.
            for (std::uint64_t x : {2, 3, 4, 5, 6}) {
                auto at = index.find(x);
                index.erase(at);
            }
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {2, 8}));
            auto seven = index.find(std::uint64_t(7));
            index.erase(seven);
            // 1 item left, free 7 < 8: no merge.
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {1, 8}));
            auto one = index.find(std::uint64_t(1));
            index.erase(one);
            // Erasing the block's last remaining item removes its node from the tree, so the
            // former second node comes first.
            EXPECT_EQ(keys(index), (std::vector<std::uint64_t> {8}));
            EXPECT_EQ(index.size(), 8u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
            // The same holds for the only node: after its eighth erase the tree has no nodes, yet
            // the index stays valid.
            for (std::uint64_t x = 8; x < 16; ++x) {
                auto at = index.find(x);
                index.erase(at);
            }
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(index.size(), 0u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // Tests both sides of the limit. With 300 items left in 510 slots there is room for 210,
        // so a successor of 210 is taken in and one of 211 stays separate.
        TEST_F(BIndexTest, ASuccessorMergesOnlyWhenItFitsTheFreeSlots)
        {
            for (std::uint64_t second : {210, 211}) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace);
                auto first = iota(0, 510);
                index.bulkPushBack(first.begin(), first.end());
                // The values lie far above the first run, and the first block is full, so the
                // append starts a second block.
                auto tail = iota(1000000, second);
                index.bulkPushBack(tail.begin(), tail.end());
                ASSERT_EQ(sizes(index), (std::vector<std::uint64_t> {510, second}));
                for (std::uint64_t x = 0; x < 209; ++x) {
                    auto at = index.find(x);
                    index.erase(at);
                }
                // At 301 items just 209 slots are free, one too few even for the smaller
                // successor, so no merge may have happened yet.
                ASSERT_EQ(sizes(index), (std::vector<std::uint64_t> {301, second}));
                // The erase that leaves 300 items: free 210.
                auto at = index.find(std::uint64_t(209));
                index.erase(at);
                // 300 + 210 = 510 fills the block exactly. A merge may reach the node capacity
                // without causing a split.
                const std::vector<std::uint64_t> merged = {300 + second};
                const std::vector<std::uint64_t> apart = {300, second};
                EXPECT_EQ(sizes(index), second == 210 ? merged : apart);
                EXPECT_TRUE(test::checkBindex(space, index));
            }
        }

        // With no neighbour to merge with, an erase shrinks the block itself. The 17 items need
        // more than 16 slots, and the 16 that remain fit the smaller block.
        TEST_F(BIndexTest, ALoneNodeIsCompactedByEveryErase)
        {
            U64Index index(m_memspace, bytesFor(32));
            std::vector<std::uint64_t> items = iota(0, 17);
            // One block of capacity 32 (grown from 8 by the appends).
            index.bulkPushBack(items.begin(), items.end());
            ASSERT_EQ(nodes(index)[0].capacity, 32u);
            auto at = index.find(std::uint64_t(3));
            index.erase(at);
            EXPECT_EQ(nodes(index)[0].capacity, 16u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // A merge takes a successor into the block that was erased from, and the last node has
        // none. It stays with a single item and is not joined to the node before it.
        TEST_F(BIndexTest, EraseInTheLastNodeNeverMerges)
        {
            U64Index index(m_memspace, bytesFor(8));
            auto items = iota(0, 10);
            index.bulkPushBack(items.begin(), items.end());
            // 100 brings the last block to three items, so one is left after 8 and 9 are gone and
            // the node is not freed.
            index.insert(100);
            ASSERT_EQ(sizes(index), (std::vector<std::uint64_t> {8, 3}));
            for (std::uint64_t x : {8, 9}) {
                auto at = index.find(x);
                index.erase(at);
            }
            EXPECT_EQ(sizes(index), (std::vector<std::uint64_t> {8, 1}));
        }

        // The hook belongs to the index and receives the item being erased. Iterators from begin()
        // carry none, so erase has to supply it. Inserts do not call it, as the exact list at the
        // end shows.
        TEST_F(BIndexTest, EraseCallsTheIndexHookWhateverTheIteratorCarries)
        {
            std::vector<std::uint64_t> hooked;
            // The empty braces leave the node bytes at their default. `hooked` is declared first,
            // so it outlives the index whose hook refers to it.
            U64Index index(m_memspace, {}, [&](const std::uint64_t &x) { hooked.push_back(x); });
            for (std::uint64_t x : {3, 1, 2}) {
                index.insert(x);
            }
            auto first = index.begin();
            EXPECT_FALSE(first.getBlock().getHook());
            index.erase(first);
            auto found = index.find(std::uint64_t(3));
            index.erase(found);
            EXPECT_EQ(hooked, (std::vector<std::uint64_t> {1, 3}));
            // A throwing hook changes nothing.
            U64Index strict(m_memspace, {}, [](const std::uint64_t &) { throw std::runtime_error("no"); });
            strict.insert(1);
            auto at = strict.begin();
            EXPECT_THROW(strict.erase(at), std::runtime_error);
            EXPECT_EQ(strict.size(), 1u);
            EXPECT_EQ(test::itemsOf(strict), (std::vector<std::uint64_t> {1}));
        }

        // Appends fill each block to the node capacity before starting the next, so the blocks
        // before the last are full. Here 1021 = 510 + 510 + 1.
        TEST_F(BIndexTest, BulkPushBackFillsBlocksToTheNodeCapacity)
        {
            struct Case
            {
                std::uint32_t capacity;
                std::uint64_t count;
                std::vector<std::uint64_t> keys, sizes;
                // Slots allocated in the last block. One item gets 8 slots, even at node capacity
                // 3, and 20 items at node capacity 20 get exactly 20, as growth stops at the node
                // capacity.
                std::uint32_t last_capacity;
            };
            const std::vector<Case> cases = {
                {510, 1000, {0, 510}, {510, 490}, 510},
                {510, 1021, {0, 510, 1020}, {510, 510, 1}, 8},
                {3, 7, {0, 3, 6}, {3, 3, 1}, 8},
                {20, 20, {0}, {20}, 20},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                U64Index index(space.m_memspace, bytesFor(c.capacity));
                const auto items = iota(0, c.count);
                index.bulkPushBack(items.begin(), items.end());
                EXPECT_EQ(keys(index), c.keys);
                EXPECT_EQ(sizes(index), c.sizes);
                EXPECT_EQ(nodes(index).back().capacity, c.last_capacity);
                EXPECT_EQ(index.size(), c.count);
                EXPECT_EQ(test::itemsOf(index), items);
                EXPECT_TRUE(test::checkBindex(space, index));
            }
            U64Index index(m_memspace);
            const std::vector<std::uint64_t> none;
            index.bulkPushBack(none.begin(), none.end());
            EXPECT_TRUE(index.empty());
            // The two requests are the root and the tree head from creation. An empty range
            // allocates nothing and adds no node.
            EXPECT_EQ(m_space.m_allocator->m_requests.size(), 2u);
        }

        // Equal items must share a block, so a full block goes on taking items as long as they
        // equal its last one. In 1 2 2 2 2 3 the block is full after 1 2 2, still takes two more
        // 2s, and the 3 starts a new one.
        TEST_F(BIndexTest, BulkPushBackKeepsEquivalentItemsInOneBlock)
        {
            struct Case
            {
                std::uint32_t capacity;
                std::vector<std::uint64_t> items, sizes;
            };
            const std::vector<Case> cases = {
                {3, {1, 2, 2, 2, 2, 3}, {5, 1}},
                {3, {1, 2, 3, 3, 3, 4}, {5, 1}},
                // Capacities below 3 only through a handle opened with them.
                {0, {1, 2, 2, 3}, {1, 2, 1}},
                {1, {5, 5, 5}, {3}},
            };
            for (const auto &c : cases) {
                test::TestDRAMSpace space;
                const U64Index created(space.m_memspace);
                // Creation refuses capacities below 3, so the index is created with the default
                // and opened again with the capacity under test. At capacity 0 every distinct item
                // starts its own block.
                U64Index index(mptr(space.m_memspace, created.getAddress()), bytesFor(c.capacity));
                index.bulkPushBack(c.items.begin(), c.items.end());
                EXPECT_EQ(sizes(index), c.sizes) << c.capacity;
                EXPECT_TRUE(test::checkBindex(space, index));
                // Onto the full last block an equivalent item still joins it.
                const std::uint64_t last = c.items.back();
                // The two pointers form a range of one item. It must raise the last block's count
                // and not add a node.
                index.bulkPushBack(&last, &last + 1);
                EXPECT_EQ(sizes(index).back(), c.sizes.back() + 1);
                EXPECT_TRUE(test::checkBindex(space, index));
            }
        }

        // With no nodes, node_bytes already equals head_bytes, so adding the two fields together
        // would count the head twice.
        TEST_F(BIndexTest, StorageSizeCountsTheHeadTwiceAndBlockCapacities)
        {
            TypedIndex typed(m_memspace);
            const auto empty = typed.calculateStorageSize();
            EXPECT_EQ(empty.head_bytes, 41u);
            EXPECT_EQ(empty.node_count, 0u);
            // The tree head and a tree node have the same size, which includes one item: 41 bytes
            // for 9-byte items and 40 for 8-byte ones.
            EXPECT_EQ(empty.node_bytes, 41u);
            EXPECT_EQ(empty.block_bytes, 0u);
            typed.insert(TypedItem(1));
            const auto one = typed.calculateStorageSize();
            EXPECT_EQ(one.node_count, 1u);
            EXPECT_EQ(one.node_bytes, 82u);
            // Blocks count with all their slots, used or not: 12 + 8 * 9 = 84 for a single stored
            // item, and 12 + 8 * 8 = 76 for 8-byte items.
            EXPECT_EQ(one.block_bytes, 84u);
            U64Index index(m_memspace);
            index.insert(1);
            EXPECT_EQ(index.calculateStorageSize().block_bytes, 76u);
            auto items = iota(10, 1000);
            index.bulkPushBack(items.begin(), items.end());
            const auto many = index.calculateStorageSize();
            EXPECT_EQ(many.node_count, 2u);
            // Two nodes and the head at 40 bytes each.
            EXPECT_EQ(many.node_bytes, 120u);
            // The 1001 items fill one block and put 491 in the second, yet both count as 510
            // slots.
            EXPECT_EQ(many.block_bytes, 2 * (12 + 510 * 8u));
        }

        TEST_F(BIndexTest, CopyGoesIntoAnotherSpaceWithZeroReferenceCounts)
        {
            U64Index source(m_memspace, bytesFor(8));
            auto items = iota(0, 50);
            source.bulkPushBack(items.begin(), items.end());
            // Make the source's reference counts non-zero: the copy starts from 0.
            MemLock lock = m_memspace.getPrefix().mapRange(source.getAddress() + 4, 6, AccessOptions::write);
            const std::uint8_t counts[6] = {5, 7, 1, 2, 3, 4};
            std::memcpy(lock.modify(), counts, 6);
            test::TestDRAMSpace target;
            U64Index copy(target.m_memspace, source);
            // The copy takes over the node capacity of the source handle without being given any
            // node bytes.
            EXPECT_EQ(copy.getNodeCapacity(), 8u);
            EXPECT_EQ(copy.size(), 50u);
            EXPECT_EQ(test::itemsOf(copy), items);
            // The copy keeps the division into blocks as well as the items: 50 items at capacity 8
            // make seven nodes with keys 0, 8 and so on up to 48.
            EXPECT_EQ(keys(copy), keys(source));
            EXPECT_TRUE(test::checkBindex(target, copy));
            // Copying an empty index gives a root and an empty tree.
            U64Index empty(m_memspace);
            test::TestDRAMSpace other;
            U64Index empty_copy(other.m_memspace, empty);
            // The two allocations are the root and the tree head, as for an index created empty.
            EXPECT_EQ(other.liveAllocations().size(), 2u);
            EXPECT_TRUE(test::checkBindex(other, empty_copy));
        }

        // Clear works in two passes: hooks for all items first, then the freeing. Freeing block by
        // block would leave a half-cleared index when a later hook throws.
        TEST_F(BIndexTest, ClearCallsEveryHookBeforeFreeingAndKeepsTheHead)
        {
            std::vector<std::uint64_t> hooked;
            bool fail = false;
            // `fail` is captured by reference, so the test can switch the hook between throwing
            // and recording after the index is built.
            U64Index index(m_memspace, bytesFor(4), [&](const std::uint64_t &x) {
                if (fail && x == 9) {
                    throw std::runtime_error("hook");
                }
                hooked.push_back(x);
            });
            // Twelve items at capacity 4 make three blocks, and 9 lies in the third. The hook
            // therefore throws after the items of two whole blocks have gone through it.
            auto items = iota(0, 12);
            index.bulkPushBack(items.begin(), items.end());
            const std::uint32_t max_count = index.getTree().getMaxCount();
            // A hook that throws midway leaves everything in place.
            fail = true;
            EXPECT_THROW(index.clear(), std::runtime_error);
            EXPECT_EQ(index.size(), 12u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
            fail = false;
            // The failed clear already recorded 0 to 8. Without this reset they would appear twice
            // in the comparison below.
            hooked.clear();
            index.clear();
            EXPECT_EQ(hooked, items);
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(index.size(), 0u);
            // The tree head is kept along with its maximum count, so clearing is not the same as
            // creating a new index.
            EXPECT_EQ(index.getTree().getMaxCount(), max_count);
            EXPECT_EQ(m_space.liveAllocations().size(), 2u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
            index.insert(3);
            // The first block after a clear again has 8 slots, although the node capacity is 4.
            EXPECT_EQ(nodes(index)[0].capacity, 8u);
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

        // make_shared_void returns a pointer without a type, so each result must be cast back to
        // the index type it was created with.
        TEST_F(BIndexTest, MakeSharedVoidForms)
        {
            auto fresh = make_shared_void<U64Index>(m_memspace);
            auto &a = *static_cast<U64Index *>(fresh.get());
            EXPECT_TRUE(a.empty());
            EXPECT_EQ(a.getNodeCapacity(), 510u);

            std::uint64_t four[4] = {4, 5, 6, 7};
            // The end pointer is exclusive: four + 3 leaves out the 7. Equal pointers form an
            // empty range and give an empty index.
            auto small = make_shared_void<U64Index>(m_memspace, four, four + 3);
            auto &b = *static_cast<U64Index *>(small.get());
            EXPECT_EQ(test::itemsOf(b), (std::vector<std::uint64_t> {4, 5, 6}));
            EXPECT_EQ(b.size(), 3u);
            auto none = make_shared_void<U64Index>(m_memspace, four, four);
            EXPECT_TRUE(static_cast<U64Index *>(none.get())->empty());

            auto items = iota(0, 500);
            v_sorted_vector<std::uint64_t> vector(m_memspace, items.data(), items.data() + items.size(), 508);
            // Saved before the conversion and compared afterwards, to show that building an index
            // from the vector leaves the vector's 12 + 508 * 8 = 4076 bytes unchanged.
            const auto vector_bytes = m_space.bytesAt(vector.getAddress(), 12 + 508 * 8);
            auto converted = make_shared_void<U64Index>(vector);
            auto &c = *static_cast<U64Index *>(converted.get());
            EXPECT_EQ(test::itemsOf(c), items);
            // 500 items fit the default capacity of 510, so they end up in one block.
            EXPECT_EQ(sizes(c), (std::vector<std::uint64_t> {500}));
            EXPECT_EQ(m_space.bytesAt(vector.getAddress(), vector_bytes.size()), vector_bytes);

            auto opened = make_shared_void<U64Index>(
                std::pair<Memspace *, AddressType<std::uint64_t>>(&m_memspace, c.getAddress()));
            EXPECT_EQ(static_cast<U64Index *>(opened.get())->size(), 500u);
        }

        // Dropping the mappings loses no data: the size can still be read after a detach, and an
        // insert after a commit maps what it needs again.
        TEST_F(BIndexTest, CommitAndDetachDropTheMappingsOnly)
        {
            U64Index index(m_memspace);
            index.insert(1);
            EXPECT_TRUE(index.isAttached());
            index.detach();
            EXPECT_FALSE(index.isAttached());
            // The detach reaches the tree too, not just the root's own mapping.
            EXPECT_FALSE(index.getTree().isAttached());
            EXPECT_EQ(index.size(), 1u);
            index.commit();
            EXPECT_FALSE(index.isAttached());
            index.insert(2);
            EXPECT_EQ(test::itemsOf(index), (std::vector<std::uint64_t> {1, 2}));
        }

        // 76 node bytes hold four 16-byte entries, so the six inserts cannot all stay in one block
        // and values must move with their keys when it splits.
        TEST_F(BIndexTest, KeyValueItemsOrderByKeyAndKeepTheirValues)
        {
            EntryIndex index(m_memspace, 12 + 16 * 4);
            // The key 3 comes twice with the same value 300, so the checks hold whichever of the
            // two is stored first.
            for (std::uint64_t k : {5, 3, 9, 1, 7, 3}) {
                index.insert(Entry(k, k * 100));
            }
            const auto items = test::itemsOf(index);
            std::vector<std::uint64_t> got;
            for (const auto &e : items) {
                got.push_back(e.key());
                EXPECT_EQ(e.value(), e.key() * 100);
            }
            EXPECT_EQ(got, (std::vector<std::uint64_t> {1, 3, 3, 5, 7, 9}));
            EXPECT_TRUE(test::checkBindex(m_space, index));
        }

    }
}
