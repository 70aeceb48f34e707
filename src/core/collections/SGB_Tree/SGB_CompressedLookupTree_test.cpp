/*
 * Checks the compressed lookup tree against byte images worked out by hand, against ordered
 * multiset models and against twin trees given the same steps. Keys are pairs of page and state
 * number; the storage page number is the payload that tells equal keys apart. checkStructure walks
 * the nodes, boundsAsTheModel compares both bounds with a model, and bytesOf reads pages for
 * comparison with a twin's. Lookups can write as well, since they count and then sort a node, so
 * twins must receive matching lookups in the same order. Small nodes make splits come after few
 * inserts.
 */
#include "core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/storage/SI_Item.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // Stands in for the index header: 54 bytes of zeros.
        struct [[gnu::packed]] TestIndexHeader
        {
            std::uint8_t m_bytes[54] = {};
        };

        using Tree = SGB_CompressedLookupTree<SI_Item, SI_CompressedItem, SI_BlockHeader, SI_ItemCompT,
                                              SI_CompressedItemCompT, SI_ItemEqualT, SI_CompressedItemEqualT,
                                              TestIndexHeader>;
        using Key = std::pair<std::uint64_t, std::uint32_t>;

        // The node size of most trees here, in bytes. It is small so that a handful of inserts
        // fills a node; the slot counts below and the literal offsets in the byte tests depend on
        // it.
        constexpr std::uint64_t PAGE = 256;
        // Slots of the node inside the head: 104 bytes lie before that node, 36 bytes of node
        // fields before its items, and an item takes 12. (256 - 104 - 36) / 12 = 116 / 12, so 9
        // slots with 8 bytes left over.
        constexpr std::size_t FIRST_SLOTS = (PAGE - 104 - 36) / 12;
        // The same sum for a node with a page of its own, which has no 104 bytes before it: 220 /
        // 12 gives 18 slots.
        constexpr std::size_t SLOTS = (PAGE - 36) / 12;

        // The framework builds a new fixture object for each test, so each starts with its own
        // DRAM space. Trees declared in a test body are destroyed before that space is.
        class LookupTreeTest : public ::testing::Test
        {
        protected:
            Memspace m_space = DRAMSpace::create(PAGE);
        };

        // Collects the items in iteration order. The iterator comes back through a pointer, so one
        // star reaches the iterator and the second reads its item; an empty tree gives an empty
        // vector.
        std::vector<SI_Item> allItems(const Tree &tree)
        {
            std::vector<SI_Item> items;
            for (auto it = tree.makeIterator(); !it->is_end(); ++*it) {
                items.push_back(**it);
            }
            return items;
        }

        bool less(const SI_Item &a, const SI_Item &b) { return SI_ItemCompT()(a, b); }

        // Every node: not empty, ordered or heap-ordered in its layout, all items
        // of its block header; nodes in key order; counts true.
        void checkStructure(const Tree &tree)
        {
            std::uint64_t items = 0;
            std::uint64_t nodes = 0;
            // Greatest item of the node before. It stays unset for the first node, which has
            // nothing to be compared with.
            std::optional<SI_Item> prev_max;
            for (auto n = tree.firstNode(); !tree.isHeader(n); n = tree.nextNode(n)) {
                ++nodes;
                ASSERT_GT(n->m_count, 0u);
                ASSERT_LE(n->m_count, n->slots());
                // A node of one item is in order by itself, so the unsorted flag may stand only on
                // nodes with two items or more.
                if (!n->isSorted()) {
                    ASSERT_GE(n->m_count, 2u);
                }
                std::vector<SI_Item> mine;
                for (std::size_t i = 0; i < n->m_count; ++i) {
                    // at(i) takes the logical index and hides whether the node is laid out
                    // forwards or backwards. The compressed item lacks the high part of its page
                    // number, so the block header of its own node has to supply it.
                    mine.push_back(n->blockHeader().uncompress(*n->at(i)));
                    if (i > 0) {
                        // A sorted node is checked against the item before, a heap against the
                        // parent. Item 5, for example, is compared with item 4 when sorted and
                        // with item (5 - 1) / 2 = 2 in a heap. Equal items pass, since only a
                        // smaller child is refused.
                        const SI_Item &before = n->isSorted() ? mine[i - 1] : mine[(i - 1) / 2];
                        ASSERT_FALSE(less(mine[i], before)) << "node order";
                    }
                }
                const SI_Item lo = *std::min_element(mine.begin(), mine.end(), less);
                // In either layout the first logical item has to be the least, because a node's
                // key item is compared with search keys on the way down.
                ASSERT_FALSE(less(lo, mine[0]));
                if (prev_max) {
                    // Equality is allowed between nodes: a split can leave copies of one key on
                    // both sides of the boundary.
                    ASSERT_FALSE(less(lo, *prev_max)) << "node ranges";
                }
                prev_max = *std::max_element(mine.begin(), mine.end(), less);
                items += n->m_count;
            }
            // The walk reached each node by following links, so a node lost from the links, or one
            // counted twice, shows as a difference from the stored counters.
            ASSERT_EQ(nodes, tree.getNodeCount());
            ASSERT_EQ(items, tree.size());
        }

        TEST_F(LookupTreeTest, EmptyTreeLookups)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            EXPECT_FALSE(tree.lower_equal_bound(Key{1, 1}).has_value());
            EXPECT_FALSE(tree.upper_equal_bound(Key{1, 1}).has_value());
            // The iterator form reports nothing found by an end iterator whose node is null, so
            // callers must test isEnd before they read m_node or the item.
            auto it = tree.findLower(Key{1, 1});
            EXPECT_TRUE(it.isEnd());
            EXPECT_TRUE(it.m_node.isNull());
            EXPECT_TRUE(tree.makeIterator()->is_end());
        }

        TEST_F(LookupTreeTest, CompressedItemBytes)
        {
            // The page number splits at bit 24: 3 goes to the block header and 5 stays in the
            // item. The storage page number is 2 * 2^32 + 9, which needs more than 32 bits, so
            // both of its parts are exercised.
            const SI_Item item(3ull * (1 << 24) + 5, 7, 2ull * (1ull << 32) + 9);
            SI_BlockHeader header;
            const SI_CompressedItem c = header.compressFirst(item);
            EXPECT_EQ(header.m_high, 3u);
            // Byte 0 is the high part of the storage page number (2), bytes 1 to 4 the state (7),
            // bytes 5 to 7 the low 24 bits of the page (5) and bytes 8 to 11 the low 32 bits of
            // the storage page number (9), each with the lowest byte first.
            const std::uint8_t expected[12] = {0x02, 0x07, 0, 0, 0, 0x05, 0, 0, 0x09, 0, 0, 0};
            EXPECT_EQ(std::memcmp(&c, expected, 12), 0);
            // The high part must be handed back in to restore the full page number. Printing the
            // compressed item alone shows page 5, while the full item shows 3 * 2^24 + 5 =
            // 50331653.
            EXPECT_EQ(c.uncompress(3), item);
            EXPECT_EQ(c.toString(), "CompressedItem(5, 7, 8589934601)");
            EXPECT_EQ(item.toString(), "SI_Item(50331653, 7, 8589934601)");
        }

        TEST_F(LookupTreeTest, StoragePageNumberLimit)
        {
            SI_BlockHeader header;
            // The payload has 8 + 32 = 40 bits in the compressed form, so 2^40 - 1 is the greatest
            // value that fits. The next one, 1099511627776, has to be refused, as cutting it to 40
            // bits would store 0.
            EXPECT_EQ(header.compress(SI_Item(1, 1, (1ull << 40) - 1)).getStoragePageNum(), (1ull << 40) - 1);
            EXPECT_EQ(test::descOf<InputException>([&] { header.compress(SI_Item(1, 1, 1ull << 40)); }),
                      "storage page number 1099511627776 is too large\n");
        }

        TEST_F(LookupTreeTest, GoldenFirstNodeBytes)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            tree.insert(SI_Item(3ull * (1 << 24) + 5, 7, 2ull * (1ull << 32) + 9));
            // The head is read as raw bytes so that the stored layout itself is pinned. A change
            // of field order or width fails here even if reads and writes still agree with each
            // other.
            const auto *head = reinterpret_cast<const std::uint8_t *>(&tree.head());
            const std::uint64_t node_address = tree.getAddress() + 104;
            // 36 bytes of node fields and one item of 12. Starting from zeros also pins the fields
            // not set below, among them the child links in bytes 8 to 23.
            std::uint8_t expected[48] = {};
            // Links: parent is the head, no children.
            const std::uint64_t parent = tree.getAddress();
            std::memcpy(expected, &parent, 8);
            // 256 - 104 = 152 fits in one byte, so the upper byte of the two-byte size field stays
            // zero.
            expected[24] = static_cast<std::uint8_t>((PAGE - 104) & 0xFF); // node size 152
            expected[26] = 1;                                                // item count
            expected[28] = 3;                                                // block header
            expected[34] = 1;                                                // flags: sorted, forward
            const std::uint8_t item[12] = {0x02, 0x07, 0, 0, 0, 0x05, 0, 0, 0x09, 0, 0, 0};
            std::memcpy(expected + 36, item, 12);
            EXPECT_EQ(std::memcmp(head + 104, expected, 48), 0);
            EXPECT_EQ(tree.head().m_root, node_address);
            EXPECT_EQ(tree.size(), 1u);
            // A second item appends, unsorting the node.
            tree.insert(SI_Item(3ull * (1 << 24) + 1, 9, 4));
            const std::uint8_t second[12] = {0x00, 0x09, 0, 0, 0, 0x01, 0, 0, 0x04, 0, 0, 0};
            EXPECT_EQ(std::memcmp(head + 104 + 36, second, 12), 0);
            EXPECT_EQ(std::memcmp(head + 104 + 48, item, 12), 0);
            EXPECT_EQ(head[104 + 26], 2);
            // Flags 0 mean unsorted and forward: the append cleared the sorted bit and left the
            // direction as it was.
            EXPECT_EQ(head[104 + 34], 0);
        }

        TEST_F(LookupTreeTest, RefusedItemLeavesTheTreeAsItWas)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            // The payload is checked before the tree is changed. If a node were made first, the
            // tree would be left with an empty node, which the later walks refuse.
            EXPECT_EQ(test::descOf<InputException>([&] { tree.insert(SI_Item(1, 1, 1ull << 40)); }),
                      "storage page number 1099511627776 is too large\n");
            EXPECT_TRUE(tree.empty());
            EXPECT_EQ(tree.size(), 0u);
            for (std::uint32_t s = 0; s < 100; ++s) {
                // 100 items over pages 0 to 6 spread the tree over several nodes, so the second
                // refusal is tried on a tree with splits behind it.
                tree.insert(SI_Item(s % 7, s, s));
            }
            const auto nodes = tree.getNodeCount();
            // A page of its own block header would need a new node.
            EXPECT_THROW(tree.insert(SI_Item(5ull << 24, 1, 1ull << 41)), InputException);
            EXPECT_EQ(tree.size(), 100u);
            EXPECT_EQ(tree.getNodeCount(), nodes);
            checkStructure(tree);
        }

        TEST_F(LookupTreeTest, LazySortOnTheThirdLookup)
        {
            // Runs the same lookups through a second tree object over the same bytes, once with
            // the right to write and once without. The read-only one must answer alike but leave
            // the lookup count and the layout untouched.
            for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE, 3, AccessType::READ_WRITE);
                // Inserted out of order so that the node holds an unsorted heap. With 5, 3, 9 and
                // 1 stored, a search for state 4 has to answer 3 before and after the sort.
                for (std::uint32_t s : {5u, 3u, 9u, 1u}) {
                    tree.insert(SI_Item(10, s, s));
                }
                Tree reader(space, tree.getAddress(), PAGE, 3, access);
                auto node = reader.firstNode();
                ASSERT_FALSE(node->isSorted());
                // The threshold given to the tree is 3: lookups one and two raise the count to 1
                // and 2, and the third sorts the node. The sorted state is checked after the loop.
                for (int i = 1; i <= 3; ++i) {
                    auto found = reader.lower_equal_bound(Key{10, 4});
                    ASSERT_TRUE(found.has_value());
                    EXPECT_EQ(found->m_state_num, 3u);
                    if (access == AccessType::READ_ONLY) {
                        EXPECT_FALSE(node->isSorted());
                        EXPECT_EQ(node->lookupHeader().m_lookup_count, 0u);
                    } else if (i < 3) {
                        EXPECT_FALSE(node->isSorted());
                        EXPECT_EQ(node->lookupHeader().m_lookup_count, i);
                    }
                }
                if (access == AccessType::READ_WRITE) {
                    EXPECT_TRUE(node->isSorted());
                    EXPECT_TRUE(node->isBackwards());
                    // Sorted backwards from the last slot downwards.
                    std::vector<std::uint32_t> states;
                    for (std::size_t i = 0; i < node->m_count; ++i) {
                        // The lowest byte of m_key is the high part of the storage page number and
                        // the four bytes above it are the state. Shifting by 8 drops the first,
                        // and the cast to 32 bits cuts off the page bits above.
                        states.push_back(static_cast<std::uint32_t>(node->slot(FIRST_SLOTS - 1 - i)->m_key >> 8));
                    }
                    EXPECT_EQ(states, (std::vector<std::uint32_t>{1, 3, 5, 9}));
                    // Appending to the sorted node makes it a heap again in the direction it
                    // already has. The count restarts at 0, so three more lookups are needed
                    // before the next sort.
                    tree.insert(SI_Item(10, 7, 7));
                    EXPECT_FALSE(node->isSorted());
                    EXPECT_TRUE(node->isBackwards());
                    EXPECT_EQ(node->lookupHeader().m_lookup_count, 0u);
                    EXPECT_EQ(reader.lower_equal_bound(Key{10, 8})->m_state_num, 7u);
                }
            }
        }

        TEST_F(LookupTreeTest, FullNodeSortsInPlace)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            // Descending states put each new item at the top of the heap, so the order in the
            // slots is far from sorted when the node is full.
            for (std::uint32_t s = FIRST_SLOTS; s > 0; --s) {
                tree.insert(SI_Item(1, s, s));
            }
            auto node = tree.firstNode();
            ASSERT_EQ(node->m_count, FIRST_SLOTS);
            // With 9 items in 9 slots there is no free slot to sort into, so the items have to be
            // ordered within the slots they occupy. at(i) must then give states 1 to 9 through the
            // reversed layout.
            node.modify().flipSort(tree.getHeapComp());
            EXPECT_TRUE(node->isBackwards());
            for (std::size_t i = 0; i < FIRST_SLOTS; ++i) {
                EXPECT_EQ(node->at(i)->uncompress(1).m_state_num, i + 1);
            }
            // And back: a backwards heap sorts into a forward node.
            tree.insert(SI_Item(1, 0, 0));
            // The node was full, so the tenth item forces a split: one node becomes two, and
            // checkStructure confirms the order on both sides.
            EXPECT_EQ(tree.getNodeCount(), 2u);
            checkStructure(tree);
        }

        TEST_F(LookupTreeTest, SortWithOneFreeSlotMovesEveryItemAcross)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            // Eight items in nine slots: source and target ranges overlap in all but one slot, so
            // a sort that wrote over an item not yet moved would lose it.
            const std::uint32_t n = FIRST_SLOTS - 1;
            for (std::uint32_t s = n; s > 0; --s) {
                tree.insert(SI_Item(1, s, s));
            }
            auto node = tree.firstNode();
            const auto &comp = tree.getHeapComp();
            // Forward heap: sorted into the top slots, backwards.
            node.modify().flipSort(comp);
            ASSERT_TRUE(node->isBackwards());
            for (std::uint32_t i = 0; i < n; ++i) {
                // State 1 lies in slot 8, state 2 in slot 7, and so on down to state 8 in slot 1.
                // Slot 0 stays free for the append below.
                EXPECT_EQ(node->slot(FIRST_SLOTS - 1 - i)->uncompress(1).m_state_num, i + 1);
            }
            // An append makes a backwards heap; its sort goes to the bottom slots, forward.
            tree.insert(SI_Item(1, 0, 0));
            ASSERT_FALSE(node->isSorted());
            // Two lookups for their effect on the count alone. The upper bound after them is the
            // third lookup, reaches the threshold of 3 and sorts the node, which shows that both
            // kinds of lookup share one count.
            tree.lower_equal_bound(Key{1, 0});
            tree.lower_equal_bound(Key{1, 0});
            EXPECT_EQ(tree.upper_equal_bound(Key{1, 0})->m_state_num, 0u);
            ASSERT_TRUE(node->isSorted());
            EXPECT_FALSE(node->isBackwards());
            for (std::uint32_t i = 0; i <= n; ++i) {
                // All nine slots are in use now, with state i in slot i. The direction has turned
                // round once more, since each such sort goes to the end opposite to the one in
                // use.
                EXPECT_EQ(node->slot(i)->uncompress(1).m_state_num, i);
            }
            auto find = tree.findLower(Key{1, 5});
            ASSERT_FALSE(find.isEnd());
            EXPECT_EQ(find.m_node, node);
            // Payload and state were stored as the same number, so 5 here proves that the iterator
            // stands on the right item.
            EXPECT_EQ(find.m_item->getStoragePageNum(), 5u);
        }

        TEST_F(LookupTreeTest, SplitOfAFullNode)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            for (std::uint32_t s = 0; s < FIRST_SLOTS; ++s) {
                // States 0, 2, ..., 16 leave gaps, and each payload s differs from the 99 used
                // below, so the added copy can be told from the original.
                tree.insert(SI_Item(1, s * 2, s));
            }
            // An item equal to the new node's key goes into the new node.
            const std::size_t m = FIRST_SLOTS / 2;
            // m is 9 / 2 = 4, so the new node begins with the item of index 4, state 8. Another
            // state 8 is not less than that key and belongs to the new node, which ends with 9 - 4
            // + 1 = 6 items while the first keeps 4.
            tree.insert(SI_Item(1, static_cast<std::uint32_t>(m * 2), 99));
            ASSERT_EQ(tree.getNodeCount(), 2u);
            auto first = tree.firstNode();
            auto second = tree.lastNode();
            EXPECT_EQ(first->m_count, m);
            EXPECT_EQ(second->m_count, FIRST_SLOTS - m + 1);
            EXPECT_EQ(second->keyItem().m_state_num, m * 2);
            EXPECT_EQ(tree.size(), FIRST_SLOTS + 1);
            checkStructure(tree);
        }

        TEST_F(LookupTreeTest, ItemOfAnotherBlockHeader)
        {
            // Page numbers 2^24 - 1 and 2^24 lie in different nodes.
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            // Page 2^24 - 1 has the high part 0 and page 2^24 the high part 1. A node has one
            // block header for its items, so neighbouring page numbers end up in two nodes
            // although the first has free slots.
            tree.insert(SI_Item((1 << 24) - 1, 1, 1));
            tree.insert(SI_Item((1 << 24) - 1, 2, 2));
            tree.insert(SI_Item(1 << 24, 1, 3));
            EXPECT_EQ(tree.getNodeCount(), 2u);
            EXPECT_EQ(tree.lastNode()->blockHeader().m_high, 1u);
            // A key above the node's header gives the node's greatest item.
            Memspace space = DRAMSpace::create(PAGE);
            Tree low(space, PAGE, 3, AccessType::READ_WRITE);
            for (std::uint32_t s = 0; s < 5; ++s) {
                // The states fall while the pages rise, so the greatest item, page 104, has the
                // least state. Taking the greatest state by mistake would give page 100.
                low.insert(SI_Item(100 + s, 9 - s, s));
            }
            // Four rounds go past the sort threshold of 3, so the answer must be the same
            // whichever layout the node has by then.
            for (int round = 0; round < 4; ++round) {
                auto found = low.lower_equal_bound(Key{1 << 24, 0});
                ASSERT_TRUE(found.has_value());
                EXPECT_EQ(found->m_page_num, 104u) << round;
            }
            // A key whose high part is greater lies above every item of the node, and there is no
            // next node to give an upper bound. The two lines after it check the low end: page 0
            // finds 100 above it, and page 99 finds nothing at or below it.
            EXPECT_FALSE(low.upper_equal_bound(Key{1 << 24, 0}).has_value());
            EXPECT_EQ(low.upper_equal_bound(Key{0, 0})->m_page_num, 100u);
            EXPECT_FALSE(low.lower_equal_bound(Key{99, 0}).has_value());
        }

        TEST_F(LookupTreeTest, SplitBeforeAnItemThatDoesNotFit)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            for (std::uint32_t s = 0; s < 6; ++s) {
                tree.insert(SI_Item(1, s, s));
            }
            // Page 2^24 does not fit the high part 0 of the six stored items, so it cannot join
            // their node. The splits leave nodes of 3, 1 and 2 items and one for the new item,
            // which makes four.
            tree.insert(SI_Item(1ull << 24, 0, 0));
            // Split at depth 0 (6 items: 3 stay), again at depth 1 (3 items: 1 stays),
            // then a node of its own.
            EXPECT_EQ(tree.getNodeCount(), 4u);
            checkStructure(tree);
            Memspace space = DRAMSpace::create(PAGE);
            Tree small(space, PAGE, 3, AccessType::READ_WRITE);
            small.insert(SI_Item(1, 0, 0));
            small.insert(SI_Item(1, 1, 0));
            small.insert(SI_Item(1ull << 24, 0, 0));
            // With only two items the existing node is not split: it keeps both, and the item that
            // does not fit gets a new node.
            EXPECT_EQ(small.getNodeCount(), 2u);
            EXPECT_EQ(small.firstNode()->m_count, 2u);
        }

        TEST_F(LookupTreeTest, RandomisedAgainstASet)
        {
            for (unsigned seed : {1u, 2u}) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE, 3, AccessType::READ_WRITE);
                // A multiset, as the random keys repeat and the tree keeps each copy. Payloads are
                // left out of the model, because the order of equal keys is not fixed by it.
                std::multiset<Key> model;
                std::mt19937_64 rng(seed);
                for (int step = 0; step < 800; ++step) {
                    // Pages spread over a few block headers.
                    const std::uint64_t page = ((rng() % 3) << 24) + rng() % 50;
                    const std::uint32_t state = static_cast<std::uint32_t>(rng() % 40);
                    tree.insert(SI_Item(page, state, step));
                    model.insert({page, state});
                    ASSERT_EQ(tree.size(), model.size());
                    checkStructure(tree);
                    std::vector<Key> walked;
                    for (const auto &item : allItems(tree)) {
                        walked.emplace_back(item.m_page_num, item.m_state_num);
                    }
                    ASSERT_EQ(walked, std::vector<Key>(model.begin(), model.end())) << step;
                    // The probe ranges reach past the stored ones: high part 3, page offsets 50 to
                    // 59 and states 40 to 44 are never inserted. So lookups between headers, and
                    // above everything, occur too.
                    const Key probe{((rng() % 4) << 24) + rng() % 60, static_cast<std::uint32_t>(rng() % 45)};
                    auto le = tree.lower_equal_bound(probe);
                    // The first model key above the probe; the one before it is the greatest at or
                    // below. If it is already begin(), no such key exists and the tree must report
                    // nothing. The upper bound below uses lower_bound, which gives the least key
                    // at or above.
                    auto m_le = model.upper_bound(probe);
                    ASSERT_EQ(le.has_value(), m_le != model.begin());
                    if (le) {
                        ASSERT_EQ(Key(le->m_page_num, le->m_state_num), *std::prev(m_le));
                    }
                    auto ue = tree.upper_equal_bound(probe);
                    auto m_ue = model.lower_bound(probe);
                    ASSERT_EQ(ue.has_value(), m_ue != model.end());
                    if (ue) {
                        ASSERT_EQ(Key(ue->m_page_num, ue->m_state_num), *m_ue);
                    }
                    auto fl = tree.findLower(probe);
                    ASSERT_EQ(fl.isEnd(), !le.has_value());
                }
            }
        }

        // Every page of a DRAM prefix, in order. The bound counts the pages made so
        // far: a missing page below it is made (zeros) and raises it.
        std::vector<std::uint8_t> bytesOf(DRAM_Prefix &prefix)
        {
            // Touching a page below the bound can raise the bound, so passes repeat until one ends
            // with the bound unchanged. Sizing the buffer after a single pass could leave out
            // pages made during it.
            std::uint64_t pages = 0;
            while (pages != prefix.getPageCountBound()) {
                pages = prefix.getPageCountBound();
                for (std::uint64_t p = 0; p < pages; ++p) {
                    prefix.update(p, false);
                }
            }
            std::vector<std::uint8_t> bytes(pages * PAGE);
            for (std::uint64_t p = 0; p < pages; ++p) {
                std::memcpy(bytes.data() + p * PAGE, prefix.update(p, false), PAGE);
            }
            return bytes;
        }

        // A read/write tree in a DRAM space of its own, the space's prefix kept so
        // that the tree's bytes can be read whole (bytesOf) and compared with a twin's.
        struct TreeOfItsOwn
        {
            explicit TreeOfItsOwn(std::uint64_t node)
                : space(DRAMSpace::create(node, [this](DRAM_Pair pair) { prefix = pair.first; })),
                  tree(space, node, 3, AccessType::READ_WRITE)
            {
            }

            std::shared_ptr<DRAM_Prefix> prefix;
            Memspace space;
            Tree tree;
        };

        // A repeat answered from the node a lookup kept (countRepeat, upperEqualFrom)
        // leaves the same results and the same bytes (lookup counts, sorts) as walking
        // the tree again: twin trees, one walked afresh for every lookup.
        TEST(LookupTreeRepeatTest, LookupsFromTheKeptNodeLeaveTheBytesOfWalkingAgain)
        {
            for (unsigned seed : {1u, 2u, 3u}) {
                // Both trees get the same inserts and the same lookups in the same order. One
                // repeats each lookup from the root, while the other goes on from what its earlier
                // lookup kept, so a difference in bytes means that the shortcut counted or sorted
                // otherwise.
                TreeOfItsOwn walked_own(PAGE);
                TreeOfItsOwn kept_own(PAGE);
                Tree &walked = walked_own.tree;
                Tree &kept = kept_own.tree;
                std::mt19937_64 rng(seed);
                std::uint64_t probes_that_wrote = 0;
                for (int step = 0; step < 400; ++step) {
                    // Up to two probes between inserts: counts that reach the sort
                    // and counts that stay below it.
                    const int probes = static_cast<int>(rng() % 3);
                    for (int i = 0; i < probes; ++i) {
                        const Key probe{((rng() % 3) << 24) + rng() % 40, static_cast<std::uint32_t>(rng() % 45)};
                        // Taken before the probe to tell afterwards whether it changed any byte.
                        const auto before = bytesOf(*walked_own.prefix);
                        // One pair of lookups of the key per probe: two counts, below the
                        // sort, so that a count left out shows in the bytes.
                        const unsigned kind = static_cast<unsigned>(rng() % 4);
                        // Kind 0 pairs a lower with an upper bound, kind 1 repeats a lower bound,
                        // and kinds 2 and 3 repeat it and then insert at the key, with other
                        // lookups in between for kind 3.
                        if (kind == 0) {
                            // findUpper's pair: findLower, then upper_equal_bound.
                            // Read at once: the second lookup may sort the node under it.
                            const auto lower_it = walked.findLower(probe);
                            std::optional<SI_Item> lower;
                            if (!lower_it.isEnd()) {
                                lower = lower_it.m_node->blockHeader().uncompress(*lower_it);
                            }
                            std::optional<SI_Item> upper;
                            // The same guard stands on both sides, so an empty tree gets no second
                            // lookup in either twin.
                            if (!walked.empty()) {
                                upper = walked.upper_equal_bound(probe);
                            }
                            Tree::node_ptr node;
                            // Fills node with the place where the search ended. If nothing is at
                            // or below the probe, the node is still passed to upperEqualFrom just
                            // as this lookup left it.
                            const auto *kept_lower = kept.lower_equal_bound(probe, node);
                            ASSERT_EQ(kept_lower == nullptr, !lower.has_value()) << seed << ", " << step;
                            if (kept_lower) {
                                const SI_Item item = node->blockHeader().uncompress(*kept_lower);
                                ASSERT_EQ(item.m_state_num, lower->m_state_num);
                                // The payload is compared as well as the state, since with
                                // repeated keys the state alone could not show that another copy
                                // was picked.
                                ASSERT_EQ(item.m_storage_page_num, lower->m_storage_page_num);
                            }
                            std::optional<SI_Item> kept_upper;
                            if (!kept.empty()) {
                                kept_upper = kept.upperEqualFrom(node, probe);
                            }
                            ASSERT_EQ(kept_upper.has_value(), upper.has_value());
                            if (upper) {
                                ASSERT_EQ(Key(kept_upper->m_page_num, kept_upper->m_state_num),
                                          Key(upper->m_page_num, upper->m_state_num));
                            }
                        } else if (kind == 1) {
                            // A lookup repeated, as the query repeats canStoreDiff's first two.
                            const auto first = walked.lower_equal_bound(probe);
                            const auto again = walked.lower_equal_bound(probe);
                            Tree::KeptLookup at;
                            const auto kept_first = kept.lower_equal_bound(probe, at);
                            // Stands for the second full lookup of the walked twin: it gives no
                            // answer of its own but must leave the same count, and the same sort
                            // if the threshold is reached.
                            kept.countRepeat(at);
                            ASSERT_EQ(first.has_value(), kept_first.has_value());
                            ASSERT_EQ(again.has_value(), kept_first.has_value());
                            if (first) {
                                ASSERT_EQ(first->m_state_num, kept_first->m_state_num);
                                ASSERT_EQ(again->m_state_num, kept_first->m_state_num);
                            }
                        } else {
                            // The diff index's insert after canStoreDiff: the lookup
                            // repeated for the item found, then the insert at the key;
                            // other lookups in between may sort the node under the
                            // kept slot.
                            const Key other{((rng() % 3) << 24) + rng() % 40, static_cast<std::uint32_t>(rng() % 45)};
                            // Kind 3 makes one to three lookups in between, enough for the node to
                            // reach its threshold of 3 and be sorted. The kept slot can then hold
                            // another item, and repeatLowerEqual has to notice that.
                            const int between = kind == 3 ? 1 + static_cast<int>(rng() % 3) : 0;
                            walked.lower_equal_bound(probe);
                            Tree::KeptLookup at;
                            kept.lower_equal_bound(probe, at);
                            for (int b = 0; b < between; ++b) {
                                walked.lower_equal_bound(other);
                                kept.lower_equal_bound(other);
                            }
                            Tree::node_ptr node;
                            const auto *found = walked.lower_equal_bound(probe, node);
                            // Runs after the walked twin's repeat, so both trees have had the same
                            // number of lookups. The slots can then be compared by their distance
                            // from slot 0, as the two trees lie in different memory.
                            const auto *kept_found = kept.repeatLowerEqual(at, probe);
                            ASSERT_EQ(found == nullptr, kept_found == nullptr) << seed << ", " << step;
                            if (found) {
                                const SI_Item a = node->blockHeader().uncompress(*found);
                                const SI_Item b = at.m_node->blockHeader().uncompress(*kept_found);
                                ASSERT_EQ(a.m_state_num, b.m_state_num);
                                ASSERT_EQ(a.m_storage_page_num, b.m_storage_page_num);
                                // The same slot of the same node.
                                ASSERT_EQ(found - node->slot(0), kept_found - at.m_node->slot(0));
                            }
                            const SI_Item item(probe.first, probe.second, 1000 + step);
                            walked.insert(item);
                            // Starts from the kept node and not from the root. It is called even
                            // when the lookup found nothing, so insertFrom has to cope with
                            // whatever node that lookup left.
                            kept.insertFrom(at.m_node, item);
                        }
                        const auto after = bytesOf(*walked_own.prefix);
                        // Compared after each probe and not just at the end, so a failure names
                        // the seed and step at which the twins first differed.
                        ASSERT_EQ(after, bytesOf(*kept_own.prefix)) << seed << ", " << step;
                        probes_that_wrote += after != before ? 1 : 0;
                    }
                    const SI_Item item(((rng() % 3) << 24) + rng() % 40, static_cast<std::uint32_t>(rng() % 45), step);
                    walked.insert(item);
                    kept.insert(item);
                }
                checkStructure(kept);
                ASSERT_EQ(bytesOf(*walked_own.prefix), bytesOf(*kept_own.prefix));
                // The lookups wrote counts (and sorts) that the twins had to agree on.
                EXPECT_GT(probes_that_wrote, 0u);
            }
        }

        // A damage to one node's stored fields and the operation that meets it.
        struct Damage
        {
            const char *what;
            std::uint32_t state; // the node holding (1, state): 0 lies inside the head, 39 is the last
            std::optional<std::uint16_t> count;
            std::optional<std::uint16_t> size;
            std::function<void(Tree &)> op;
        };

        // Each split of the 9-slot first node keeps 4 items, so after ascending inserts it holds
        // states 0 to 3. State 2 leads the search into it, while state 30 leads to a node with a
        // page of its own.
        void lowerFirst(Tree &t) { t.lower_equal_bound(Key{1, 2}); }
        void lowerOwn(Tree &t) { t.lower_equal_bound(Key{1, 30}); }

        // Each damage, on a fresh tree of several nodes, raises the decode error
        // before a slot past the node's bytes is read or written.
        void expectRefused(const std::vector<Damage> &cases)
        {
            for (const auto &c : cases) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE, 3, AccessType::READ_WRITE);
                for (std::uint32_t s = 0; s < 40; ++s) {
                    tree.insert(SI_Item(1, s, s));
                }
                auto node = tree.findLower(Key{1, c.state}).m_node;
                // Confirms that the case damages the kind of node it names, as the two kinds have
                // different room for items.
                ASSERT_EQ(node.isFirstNode(), c.state == 0) << c.what;
                // Writes into the stored record directly and so bypasses the checks of insert; the
                // next operation is the first to meet the values.
                auto &record = node.modify();
                if (c.count) {
                    record.m_count = *c.count;
                }
                if (c.size) {
                    record.m_size = *c.size;
                }
                // The message is compared in full, so a different error raised for another reason
                // does not pass for the refusal.
                EXPECT_EQ(test::descOf<IOException>([&] { c.op(tree); }),
                          "Data decoding error: corrupt data detected\n")
                    << c.what;
            }
        }

        TEST_F(LookupTreeTest, DamagedCountIsRefused)
        {
            // 5000 items would take 60000 bytes, far past the page, whereas FIRST_SLOTS + 1 = 10
            // is the nearest count that does not fit. Count 0 is the other limit: the node has no
            // greatest item to give and no first item to iterate from.
            expectRefused({
                {"count 5000", 0, 5000, {}, lowerFirst},
                {"count 5000, node of its own", 30, 5000, {}, lowerOwn},
                {"count one past the slots", 0, FIRST_SLOTS + 1, {}, [](Tree &t) { t.upper_equal_bound(Key{1, 2}); }},
                // A key above the node's block header asks for the node's greatest item.
                {"count 0, pointer form", 39, 0, {}, [](Tree &t) { t.findLower(Key{1ull << 24, 0}); }},
                {"count 0, iteration", 0, 0, {}, [](Tree &t) {
                     for (auto it = t.makeIterator(); !it->is_end(); ++*it) {
                     }
                 }},
            });
        }

        TEST_F(LookupTreeTest, DamagedSizeIsRefused)
        {
            // Believing the size 0xFFFF, an insert into the first node with count 9 would use slot
            // 9 at offset 104 + 36 + 108 = 248 and end at 260, past the 256-byte page. The size 36
            // + 11 is the opposite limit: one byte short of a single slot.
            expectRefused({
                {"size past the page, insert into a full node", 0, FIRST_SLOTS, 0xFFFF,
                 [](Tree &t) { t.insert(SI_Item(1, 1, 1)); }},
                {"size past the page, node of its own", 30, {}, 0xFFFF, lowerOwn},
                {"size without a slot", 0, {}, 36 + 11, lowerFirst},
            });
        }

        TEST_F(LookupTreeTest, EmptyNodeIsRefused)
        {
            Tree tree(m_space, PAGE, 3, AccessType::READ_WRITE);
            tree.insert(SI_Item(1, 1, 1));
            auto node = tree.firstNode();
            node.modify().m_count = 0;
            // This lookup returns the item by value and reports an empty node with an internal
            // error that names the node's address, unlike the decode errors above. The address is
            // that of the node inside the head, 104 bytes after the tree's own.
            EXPECT_EQ(test::descOf<InternalException>([&] { tree.lower_equal_bound(Key{2, 0}); }),
                      "Corrupted SGB_CompressedLookupTree node found at " +
                          std::to_string(tree.getAddress() + 104) + "\n");
        }

        // A read-only tree over a DRAM space of its own whose bytes are loaded from
        // a writer's space, as a reader process loads and refreshes its indexes.
        struct LoadedReader
        {
            static constexpr std::uint64_t NODE = 4096;

            DRAM_Pair m_writer_pair;
            Memspace m_writer_space = DRAMSpace::create(NODE, [this](DRAM_Pair pair) { m_writer_pair = pair; });
            // A lookup of the writer never sorts a node.
            Tree m_writer {m_writer_space, NODE, 1u << 30, AccessType::READ_WRITE};
            DRAM_Pair m_reader_pair {std::make_shared<DRAM_Prefix>(NODE), m_writer_pair.second};
            Memspace m_reader_space = DRAMSpace::create(m_reader_pair);
            // Left empty until the first load, since a tree can be opened at the writer's address
            // only after its bytes are there. The same object then lives through later loads, so
            // whatever it kept from older bytes is put to the test.
            std::optional<Tree> m_reader;

            // Loads the bytes of `from` (the writer's space by default).
            Tree &load(const DRAM_Prefix *from = nullptr)
            {
                *m_reader_pair.first = from ? *from : *m_writer_pair.first;
                if (!m_reader) {
                    m_reader.emplace(m_reader_space, m_writer.getAddress(), NODE, 3, AccessType::READ_ONLY);
                }
                return *m_reader;
            }
        };

        // Both bounds of the key as the model of the tree's keys has them.
        bool boundsAsTheModel(const Tree &tree, const std::multiset<Key> &model, const Key &key)
        {
            auto le = tree.lower_equal_bound(key);
            auto m_le = model.upper_bound(key);
            auto ue = tree.upper_equal_bound(key);
            auto m_ue = model.lower_bound(key);
            return le.has_value() == (m_le != model.begin()) &&
                   (!le || Key(le->m_page_num, le->m_state_num) == *std::prev(m_le)) &&
                   ue.has_value() == (m_ue != model.end()) && (!ue || Key(ue->m_page_num, ue->m_state_num) == *m_ue);
        }

        // The item a lookup found, as the scan of the node it searched finds it.
        void expectAsTheNodeScan(const Tree &tree, const Key &key)
        {
            auto found = tree.findLower(key);
            // A key above the node's block header cannot be compressed with it, and the answer is
            // then simply the greatest item. There is no scan to compare with, so the check ends
            // here.
            if (found.isEnd() || !found.m_node->blockHeader().canFit(key)) {
                return;
            }
            const auto &node = *found.m_node;
            const auto compressed = node.blockHeader().compress(key);
            // Compares addresses, not values: among equal keys the tree must pick the very slot
            // the scan picks. The tree must not sort the node between the two searches, so callers
            // use a read-only tree or a threshold that is out of reach.
            ASSERT_EQ(&*found, node.lower_equal_bound(compressed, tree.getHeapComp()));
            const auto *upper = node.upper_equal_bound(compressed, tree.getHeapComp());
            const auto up = tree.upper_equal_bound(key);
            // If the scan finds nothing at or above the key, the upper bound lies in a later node
            // or does not exist, and this function leaves that to the model check.
            if (upper) {
                ASSERT_TRUE(up.has_value());
                ASSERT_EQ(up->m_storage_page_num, node.blockHeader().uncompress(*upper).m_storage_page_num);
            }
        }

        TEST(LookupTreeReaderTest, ReadOnlyLookupsAnswerAsTheNodeScanAndFollowLoadedBytes)
        {
            for (unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                LoadedReader bench;
                std::multiset<Key> model;
                std::mt19937_64 rng(seed);
                // Set once an unsorted node of at least 32 items has been seen. Without one, the
                // test would pass although no lookup had gone through an order.
                bool ordered = false;
                for (int round = 0; round < 6; ++round) {
                    for (int i = 0; i < 300; ++i) {
                        // Repeated keys with other payloads: the scan's choice among them shows.
                        const std::uint64_t page = ((rng() % 2) << 24) + rng() % 200;
                        const auto state = static_cast<std::uint32_t>(rng() % 20);
                        // i stays below 1000, so round * 1000 + i is unique and names the exact
                        // copy of a repeated key.
                        bench.m_writer.insert(SI_Item(page, state, std::uint64_t(round) * 1000 + i));
                        model.insert({page, state});
                    }
                    // The writer has changed nodes since the last round, and the same reader
                    // object gets the new bytes under it. An order kept from the previous round
                    // would now point at the wrong slots.
                    Tree &reader = bench.load();
                    for (auto n = reader.firstNode(); !reader.isHeader(n); n = reader.nextNode(n)) {
                        ordered = ordered || (!n->isSorted() && n->m_count >= 32);
                    }
                    for (int probe = 0; probe < 300; ++probe) {
                        const Key key {((rng() % 3) << 24) + rng() % 220, static_cast<std::uint32_t>(rng() % 22)};
                        ASSERT_TRUE(boundsAsTheModel(reader, model, key));
                        expectAsTheNodeScan(reader, key);
                    }
                }
                EXPECT_TRUE(ordered) << "no unsorted node large enough to search through an order";
            }
        }

        TEST(LookupTreeReaderTest, BytesLoadedUnderANodeOfTheSameCountAreSearchedAnew)
        {
            // One node of 100 items either way, its heap laid out otherwise.
            LoadedReader bench;
            // Even states go in ascending here and odd states go in descending into the other
            // tree, so the two nodes agree in address and count but not in heap layout. The count
            // alone therefore cannot tell them apart.
            for (std::uint32_t s = 0; s < 100; ++s) {
                bench.m_writer.insert(SI_Item(7, 2 * s, s));
            }
            LoadedReader other;
            for (std::uint32_t s = 100; s-- > 0;) {
                other.m_writer.insert(SI_Item(7, 2 * s + 1, s));
            }
            // The reader was opened at the first writer's address, so the bytes of the other space
            // make sense to it only if that tree begins at the same place.
            ASSERT_EQ(other.m_writer.getAddress(), bench.m_writer.getAddress());
            Tree &reader = bench.load();
            ASSERT_FALSE(reader.firstNode()->isSorted());
            // Searches the first bytes so that the reader may keep something about this node
            // before they are replaced. 51 is odd and thus absent, so the bounds are 50 and 52.
            EXPECT_EQ(reader.lower_equal_bound(Key {7, 51})->m_state_num, 50u);
            EXPECT_EQ(reader.upper_equal_bound(Key {7, 51})->m_state_num, 52u);
            bench.load(other.m_writer_pair.first.get());
            ASSERT_EQ(reader.firstNode()->m_count, 100u);
            // The loaded node holds the odd states 1 to 199. An odd s is found exactly; an even
            // one lies between its neighbours, for example 8 gives 7 below and 9 above. Stopping
            // before 199 keeps both bounds in existence.
            for (std::uint32_t s = 1; s < 199; s += 7) {
                SCOPED_TRACE("state " + std::to_string(s));
                EXPECT_EQ(reader.lower_equal_bound(Key {7, s})->m_state_num, s % 2 ? s : s - 1);
                EXPECT_EQ(reader.upper_equal_bound(Key {7, s})->m_state_num, s % 2 ? s : s + 1);
            }
        }

        TEST(LookupTreeReaderTest, ThreadsSearchingOneReaderAtOnceAnswerAsTheModel)
        {
            // Several unsorted nodes of 32+ items, more than the orders' slots, so the
            // threads build, replace and share orders under one another.
            LoadedReader bench;
            std::multiset<Key> model;
            std::mt19937_64 rng(5);
            for (int i = 0; i < 3000; ++i) {
                const std::uint64_t page = rng() % 2000;
                const auto state = static_cast<std::uint32_t>(rng() % 20);
                bench.m_writer.insert(SI_Item(page, state, static_cast<std::uint64_t>(i)));
                model.insert({page, state});
            }
            // The bytes are loaded before a thread starts and do not change until all have joined.
            // The threads share one const tree, so what they can change at once is just what the
            // lookups keep.
            const Tree &reader = bench.load();
            std::atomic<int> failures {0};
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < 4; ++t) {
                // t is captured by value because the loop goes on changing it while the thread
                // runs. Each thread has its own generator, since a shared one would be written by
                // several threads at once.
                threads.emplace_back([&, t] {
                    std::mt19937_64 mine(100 + t);
                    for (int probe = 0; probe < 3000; ++probe) {
                        const Key key {mine() % 2100, static_cast<std::uint32_t>(mine() % 22)};
                        if (!boundsAsTheModel(reader, model, key)) {
                            ++failures;
                        }
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            // The result is checked on the main thread after the joins, once no thread can still
            // add to the counter.
            EXPECT_EQ(failures.load(), 0);
            unsigned large = 0;
            for (auto n = reader.firstNode(); !reader.isHeader(n); n = reader.nextNode(n)) {
                large += !n->isSorted() && n->m_count >= 32;
            }
            EXPECT_GT(large, 8u) << "too few unsorted nodes searched through an order";
        }

        TEST(LookupTreeReaderTest, NodesOfTheSameCountSharingAnOrderSlotKeepTheirOwnOrders)
        {
            // Nodes split off sorted, then one item more each, out of order: many
            // unsorted nodes of one count, eight node sizes apart too, each with
            // its own order.
            LoadedReader bench;
            std::multiset<Key> model;
            for (std::uint64_t i = 0; i < 20000; ++i) {
                // Pages arrive in descending order, so each insert goes into the first node. That
                // node has (4096 - 104 - 36) / 12 = 329 slots; a split keeps 164 items there and
                // moves 165 away, which gives many nodes of 165 items.
                bench.m_writer.insert(SI_Item(20000 - i, 1, i));
                model.insert({20000 - i, 1});
            }
            std::vector<std::uint64_t> extra;
            // At another place in each node: the same count, other orders.
            for (std::uint64_t j = 0, page = 40; page < 20000; ++j, page = 40 + 165 * j + (j * 37) % 90) {
                bench.m_writer.insert(SI_Item(page, 0, page));
                model.insert({page, 0});
                extra.push_back(page);
            }
            const Tree &reader = bench.load();
            std::map<unsigned, unsigned> counts;
            for (auto n = reader.firstNode(); !reader.isHeader(n); n = reader.nextNode(n)) {
                if (!n->isSorted() && n->m_count >= 32) {
                    ++counts[n->m_count];
                }
            }
            ASSERT_FALSE(counts.empty());
            // Takes the most frequent item count among the large unsorted nodes. More than 8 nodes
            // must share it, so that nodes of one count compete for the same place and only their
            // identity can tell their orders apart.
            EXPECT_GT(std::max_element(counts.begin(), counts.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; })
                          ->second,
                      8u);
            // Twice round: the second finds the orders the first left.
            for (int round = 0; round < 2; ++round) {
                for (std::uint64_t page : extra) {
                    // The added item itself, the older item of the same page just after it, and a
                    // key between two pages, whose bounds are (page, 1) below and (page + 1, 1)
                    // above.
                    for (const Key key : {Key {page, 0}, Key {page, 1}, Key {page + 1, 0}}) {
                        SCOPED_TRACE("page " + std::to_string(key.first) + " state " + std::to_string(key.second));
                        ASSERT_TRUE(boundsAsTheModel(reader, model, key));
                    }
                }
            }
        }


        // What a read/write tree keeps between lookups (orders of unsorted nodes,
        // the walk cursor, node mappings) must leave every answer and every byte
        // as a tree that keeps nothing: the twin's mapping epoch moves before each
        // of its steps, which drops all it kept.
        TEST(LookupTreeKeptTest, KeptOrdersAndTheWalkCursorLeaveAnswersAndBytesAsWalkingAnew)
        {
            // Larger than PAGE, so that a node can gather enough items to be searched through an
            // order, yet small enough for splits to occur within the 3000 steps.
            constexpr std::uint64_t NODE = 1024;
            for (unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                TreeOfItsOwn kept_own(NODE);
                TreeOfItsOwn anew_own(NODE);
                Tree &kept = kept_own.tree;
                Tree &anew = anew_own.tree;
                // Switched on for this tree alone: its twin shall have no node mappings left over
                // between steps.
                kept.cacheNodes();
                std::multiset<Key> model;
                std::mt19937_64 rng(seed);
                // sweep is the page that the ascending inserts have reached, and round is the
                // state they use. When the pages run past 600 the sweep starts again at 0 with the
                // next state, so each page gathers several states.
                std::uint64_t sweep = 0;
                std::uint32_t round = 1;
                std::size_t most_orders = 0;
                bool cursor_held = false;
                const auto same = [](const std::optional<SI_Item> &a, const std::optional<SI_Item> &b) {
                    return a.has_value() == b.has_value() && (!a || *a == *b);
                };
                for (int step = 0; step < 3000; ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    // Done at the start of each step, before the twin is used; otherwise it could
                    // answer from something it kept as well, and a mistake common to both would go
                    // unseen.
                    anew_own.prefix->update(0, false);
                    const unsigned r = static_cast<unsigned>(rng() % 100);
                    if (r < 45) {
                        // Mostly the pages of a commit in ascending order, one state
                        // each; some anywhere (repeated keys among them, whose
                        // payload shows which one a lookup picks), some below every
                        // key, some of another block header.
                        Key key {sweep, round};
                        const unsigned kind = static_cast<unsigned>(rng() % 20);
                        if (kind == 0) {
                            key = {rng() % 600, static_cast<std::uint32_t>(rng() % (round + 1))};
                        } else if (kind == 1) {
                            key = {0, 0};
                        } else if (kind == 2) {
                            key = {(std::uint64_t(1) << 24) + rng() % 50, round};
                        } else {
                            sweep += 1 + rng() % 3;
                            if (sweep >= 600) {
                                sweep = 0;
                                ++round;
                            }
                        }
                        const SI_Item item(key.first, key.second, std::uint64_t(step));
                        kept.insert(item);
                        anew.insert(item);
                        model.insert(key);
                    } else if (r < 98) {
                        // Seven of ten lookups stay near the sweep, where the walk cursor can
                        // help. round starts at 1 and only grows, so round - 1 does not go below
                        // 0.
                        const Key key = rng() % 10 < 7
                                            ? Key {sweep + rng() % 4, static_cast<std::uint32_t>(round - rng() % 2)}
                                            : Key {rng() % 700, static_cast<std::uint32_t>(rng() % (round + 2))};
                        switch (rng() % 4) {
                        case 0:
                            ASSERT_TRUE(same(kept.lower_equal_bound(key), anew.lower_equal_bound(key)));
                            break;
                        case 1: {
                            Tree::node_ptr kept_node;
                            Tree::node_ptr anew_node;
                            const auto *a = kept.lower_equal_bound(key, kept_node);
                            const auto *b = anew.lower_equal_bound(key, anew_node);
                            ASSERT_EQ(a == nullptr, b == nullptr);
                            if (a) {
                                // The node address and the slot must agree, not just the item,
                                // because callers go on working from this node and slot.
                                ASSERT_EQ(kept_node.getAddress(), anew_node.getAddress());
                                ASSERT_EQ(a - kept_node->slot(0), b - anew_node->slot(0));
                            }
                            break;
                        }
                        case 2:
                            ASSERT_TRUE(same(kept.upper_equal_bound(key), anew.upper_equal_bound(key)));
                            break;
                        default:
                            // Both twins make the same pair of lookups here, which keeps their
                            // counts in step even though their answers are compared with the model
                            // and not with each other.
                            ASSERT_TRUE(boundsAsTheModel(kept, model, key));
                            ASSERT_TRUE(boundsAsTheModel(anew, model, key));
                        }
                    } else {
                        // About 2 steps in 100 commit, so later steps start from a tree that has
                        // dropped its cursor and mappings halfway through.
                        kept.commit();
                        anew.commit();
                    }
                    most_orders = std::max(most_orders, kept.keptOrders().builtCount());
                    // The next append finds its room made: it allocates nothing.
                    ASSERT_TRUE(kept.keptOrders().builtOrdersHaveRoom());
                    // Remembers whether a cursor was held at least once in the run. It may be 0
                    // after single steps, for instance right after a commit.
                    cursor_held = cursor_held || kept.cursorNode() != 0;
                    if (step % 500 == 499) {
                        ASSERT_EQ(bytesOf(*kept_own.prefix), bytesOf(*anew_own.prefix));
                    }
                }
                ASSERT_EQ(bytesOf(*kept_own.prefix), bytesOf(*anew_own.prefix));
                checkStructure(kept);
                EXPECT_GT(most_orders, 0u) << "no lookup went through a kept order";
                EXPECT_TRUE(cursor_held);
            }
        }

        // Two read/write trees of one node of 100 items at the same address, their
        // heaps laid out otherwise; lookups never sort.
        struct TwinWriters
        {
            static constexpr std::uint64_t NODE = 4096;

            DRAM_Pair m_pair;
            Memspace m_space = DRAMSpace::create(NODE, [this](DRAM_Pair pair) { m_pair = pair; });
            Tree m_tree {m_space, NODE, 1u << 30, AccessType::READ_WRITE};
            DRAM_Pair m_other_pair;
            Memspace m_other_space = DRAMSpace::create(NODE, [this](DRAM_Pair pair) { m_other_pair = pair; });
            Tree m_other {m_other_space, NODE, 1u << 30, AccessType::READ_WRITE};
        };

        TEST(LookupTreeKeptTest, BytesLoadedUnderANodeOfTheSameCountDropItsKeptOrder)
        {
            TwinWriters twins;
            for (std::uint32_t s = 0; s < 100; ++s) {
                twins.m_tree.insert(SI_Item(7, 2 * s, s));
            }
            for (std::uint32_t s = 100; s-- > 0;) {
                twins.m_other.insert(SI_Item(7, 2 * s + 1, s));
            }
            ASSERT_EQ(twins.m_other.getAddress(), twins.m_tree.getAddress());
            Tree &tree = twins.m_tree;
            // Repeated lookups on the unchanged node make the tree build an order for it. The
            // count of 1 checked below is needed, for without an order nothing could be out of
            // date after the bytes are replaced.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(tree.lower_equal_bound(Key {7, 51})->m_state_num, 50u);
            }
            ASSERT_EQ(tree.keptOrders().builtCount(), 1u);
            *twins.m_pair.first = *twins.m_other_pair.first;
            // The replaced node has the same address, the same count and the same unsorted flag as
            // before. None of these can reveal the change, so the kept order has to be dropped by
            // the change of bytes itself.
            ASSERT_EQ(tree.firstNode()->m_count, 100u);
            ASSERT_FALSE(tree.firstNode()->isSorted());
            for (std::uint32_t s = 1; s < 199; s += 7) {
                SCOPED_TRACE("state " + std::to_string(s));
                EXPECT_EQ(tree.lower_equal_bound(Key {7, s})->m_state_num, s % 2 ? s : s - 1);
                EXPECT_EQ(tree.upper_equal_bound(Key {7, s})->m_state_num, s % 2 ? s : s + 1);
            }
        }

        TEST(LookupTreeKeptTest, AnItemEqualToAKeptOneAnswersAsTheNodeScan)
        {
            // A copy of a low key appended to a node searched through its order:
            // the copy may come to rest above the item it equals, and the scan's
            // pick among equals is the first in logical order.
            std::mt19937_64 rng(5);
            bool ordered = false;
            for (int round = 0; round < 40; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                TwinWriters twins;
                std::vector<std::uint32_t> states;
                for (std::uint32_t s = 0; s < 60; ++s) {
                    states.push_back(s * 3);
                }
                std::shuffle(states.begin(), states.end(), rng);
                // Both trees receive the same shuffled sequence, so their heaps are laid out alike
                // and a different pick among equals can come only from the way they search.
                for (std::uint32_t s : states) {
                    twins.m_tree.insert(SI_Item(7, s, s));
                    twins.m_other.insert(SI_Item(7, s, s));
                }
                // Lookups on the first tree alone, so that it keeps an order of the node before
                // the copy arrives. A missed update of that order at the append would then show.
                twins.m_tree.lower_equal_bound(Key {7, 1});
                twins.m_tree.lower_equal_bound(Key {7, 1});
                ordered = ordered || twins.m_tree.keptOrders().builtCount() > 0;
                // One of the ten lowest states, 0 to 27, so the copy has to sift far up the heap.
                // Its payload 1000 is above the largest original payload of 177 and marks it as
                // the copy.
                const std::uint32_t copy = 3 * static_cast<std::uint32_t>(rng() % 10);
                twins.m_tree.insert(SI_Item(7, copy, 1000));
                twins.m_other.insert(SI_Item(7, copy, 1000));
                // If copy is 0, copy - 1 wraps to the greatest 32-bit state. The probe then lies
                // above all items: the lower bound is the greatest item and there is no upper
                // bound.
                for (const Key key : {Key {7, copy}, Key {7, copy + 1}, Key {7, copy - 1}}) {
                    // Makes the second tree drop what it kept, so that it answers by scanning the
                    // node. This is repeated before the upper bound, since the lookup in between
                    // could have kept something again.
                    twins.m_other_pair.first->update(0, false);
                    ASSERT_EQ(twins.m_tree.lower_equal_bound(key), twins.m_other.lower_equal_bound(key));
                    twins.m_other_pair.first->update(0, false);
                    ASSERT_EQ(twins.m_tree.upper_equal_bound(key), twins.m_other.upper_equal_bound(key));
                }
            }
            EXPECT_TRUE(ordered);
        }

        TEST(LookupTreeKeptTest, BytesLoadedUnderTheNodeAfterTheCursorsDropIt)
        {
            // Nodes of pages 10, 20, ...; the twin's second node begins 5 pages
            // lower, every node and address else the same.
            DRAM_Pair pair;
            Memspace space = DRAMSpace::create(PAGE, [&](DRAM_Pair p) { pair = p; });
            Tree tree(space, PAGE, 1u << 30, AccessType::READ_WRITE);
            DRAM_Pair other_pair;
            Memspace other_space = DRAMSpace::create(PAGE, [&](DRAM_Pair p) { other_pair = p; });
            Tree other(other_space, PAGE, 1u << 30, AccessType::READ_WRITE);
            for (std::uint64_t page = 10; page <= 400; page += 10) {
                tree.insert(SI_Item(page, 1, page));
            }
            // The first node has 9 slots and is split when page 100 arrives; 4 items stay, so this
            // is page 40 and the second node begins at page 50.
            const std::uint64_t first_max = tree.firstNode()->blockHeader().uncompress(*tree.firstNode()->find_max(tree.getHeapComp())).m_page_num;
            const std::uint64_t second_key = tree.nextNode(tree.firstNode())->keyItem().m_page_num;
            ASSERT_EQ(second_key, first_max + 10);
            for (std::uint64_t page = 10; page <= 400; page += 10) {
                // Page 45 takes the place of page 50 at the same point of the sequence, so the
                // splits fall in the same places. Only the key of the second node differs.
                other.insert(SI_Item(page == second_key ? page - 5 : page, 1, page));
            }
            ASSERT_EQ(other.nextNode(other.firstNode()).getAddress(), tree.nextNode(tree.firstNode()).getAddress());
            ASSERT_EQ(other.nextNode(other.firstNode())->keyItem().m_page_num, second_key - 5);
            // The second lookup ends at the cursor's node, knowing the next node's key.
            EXPECT_EQ(tree.lower_equal_bound(Key {first_max + 1, 1})->m_page_num, first_max);
            EXPECT_EQ(tree.lower_equal_bound(Key {first_max + 2, 1})->m_page_num, first_max);
            ASSERT_EQ(tree.cursorNode(), tree.firstNode().getAddress());
            *pair.first = *other_pair.first;
            // Key 48 is below the old limit of 50 but above the new second node's key of 45. A
            // cursor that trusted its old limit would stay in the first node and answer 40, though
            // the bytes of the first node did not change.
            EXPECT_EQ(tree.lower_equal_bound(Key {second_key - 2, 1})->m_page_num, second_key - 5);
        }

        // A split sorts the node into the other end of its slots and the new node
        // takes the upper half sorted; the appends after it make either an
        // unsorted heap, one of them laid out backwards, whose kept order must
        // follow each sift-up there. Copies of kept items among the
        // appends, and lookups of keys below, between and above them.
        TEST(LookupTreeKeptTest, KeptOrdersOfNodesLaidOutEitherWayAnswerAsTheScan)
        {
            constexpr std::uint64_t NODE = 1024;
            // Records for which directions an order was kept on an unsorted target node. Both
            // values must turn up by the end, or one of the two layouts went untested.
            std::set<bool> layouts_kept;
            for (unsigned seed : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                std::mt19937_64 rng(seed);
                Memspace space = DRAMSpace::create(NODE);
                // Lookups never sort: only the split does.
                Tree tree(space, NODE, 1u << 30, AccessType::READ_WRITE);
                tree.cacheNodes();
                std::multiset<Key> model;
                std::vector<std::uint32_t> states;
                for (std::uint32_t s = 0; s < 80; ++s) {
                    // States 5, 15, ..., 795 leave room between neighbours for the later appends,
                    // and their last digit 5 marks them as the first items.
                    states.push_back(10 * s + 5);
                }
                std::shuffle(states.begin(), states.end(), rng);
                for (const std::uint32_t s : states) {
                    tree.insert(SI_Item(9, s, s));
                    model.insert({9, s});
                }
                // The first node has (1024 - 104 - 36) / 12 = 73 slots, so 80 items cause exactly
                // one split, at the 74th insert.
                ASSERT_EQ(tree.getNodeCount(), 2u);
                // Odd seeds append to the first node, which the split sorted into its other end,
                // and even seeds to the new node. Together they cover both layouts.
                const bool into_first = seed % 2 == 1;
                const Tree::node_ptr target = into_first ? tree.firstNode() : tree.lastNode();
                const std::uint32_t second_key = tree.lastNode()->keyItem().m_state_num;
                // Ascending keys between the kept ones of the target node.
                std::uint32_t next = into_first ? 6 : second_key + 1;
                for (int step = 0; step < 60; ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    const unsigned kind = static_cast<unsigned>(rng() % 6);
                    std::uint32_t s = next;
                    if (kind == 0) {
                        // A copy of a kept item.
                        s = 10 * static_cast<std::uint32_t>(rng() % 80) + 5;
                    } else if (kind == 1) {
                        s = static_cast<std::uint32_t>(rng() % 900);
                    } else {
                        next += 1 + static_cast<std::uint32_t>(rng() % 3);
                        // Steps over numbers ending in 5, so these appends are new keys and copies
                        // come from the kinds that ask for them.
                        if (next % 10 == 5) {
                            ++next;
                        }
                    }
                    // From second_key on, an insert would go to the other node and no longer reach
                    // the target, so the run for this seed ends.
                    if (into_first && next >= second_key) {
                        break;
                    }
                    // The lookup a commit makes before it stores the page.
                    tree.lower_equal_bound(Key {9, s});
                    tree.insert(SI_Item(9, s, 1000 + static_cast<std::uint64_t>(step)));
                    model.insert({9, s});
                    // If s is 0, s - 1 wraps to the greatest state and probes above everything.
                    // Probe 0 lies below all first items, and second_key tests the boundary
                    // between the two nodes.
                    for (const std::uint32_t probe : {s - 1, s, s + 1, std::uint32_t(0), next + 7, second_key}) {
                        const Key key {9, probe};
                        // A fatal assertion in the helper ends only the helper. This wrapper
                        // passes the failure on and stops the test at the step where it first
                        // occurs.
                        ASSERT_NO_FATAL_FAILURE(expectAsTheNodeScan(tree, key));
                        ASSERT_TRUE(boundsAsTheModel(tree, model, key));
                    }
                    const Tree::node_ptr node = tree.nodeAt(target.getAddress());
                    // A further split would lay the target out anew, so layouts are recorded only
                    // while the tree still has the two nodes it began with.
                    if (tree.getNodeCount() == 2 && !node->isSorted() && tree.keptOrders().builtCount() > 0) {
                        layouts_kept.insert(node->isBackwards());
                    }
                }
                checkStructure(tree);
            }
            EXPECT_EQ(layouts_kept.size(), 2u);
        }

        TEST(LookupTreeKeptTest, CommitAndDetachDropWhatLookupsKept)
        {
            constexpr std::uint64_t NODE = 4096;
            Memspace space = DRAMSpace::create(NODE);
            Tree tree(space, NODE, 3, AccessType::READ_WRITE);
            tree.cacheNodes();
            // Each append sets the node's lookup count back to 0 and just one lookup follows it,
            // so the threshold of 3 is not reached. The node stays unsorted and goes on being
            // searched through its order.
            const auto lookups = [&] {
                for (std::uint32_t s = 0; s < 100; ++s) {
                    tree.insert(SI_Item(7, 2 * s, s));
                    tree.lower_equal_bound(Key {7, 2 * s});
                }
            };
            lookups();
            // Everything has to be there before the commit; otherwise the zeros checked afterwards
            // would prove nothing.
            ASSERT_GT(tree.getNodeCache()->size(), 0u);
            ASSERT_NE(tree.cursorNode(), 0u);
            ASSERT_EQ(tree.keptOrders().builtCount(), 1u);
            // After a commit the node mappings and the cursor are gone. Whether the orders remain
            // is not checked at this point, only after the detach.
            tree.commit();
            EXPECT_EQ(tree.getNodeCache()->size(), 0u);
            EXPECT_EQ(tree.cursorNode(), 0u);
            // Inserts the same 100 keys again as copies and fills the mappings and the cursor
            // anew. The 200 items still fit in the 329 slots of the first node, so there is no
            // split.
            lookups();
            ASSERT_NE(tree.cursorNode(), 0u);
            // Detaching must drop all three, the orders included, since none of them may be used
            // once the tree has let go of its space.
            tree.detach();
            EXPECT_EQ(tree.getNodeCache()->size(), 0u);
            EXPECT_EQ(tree.cursorNode(), 0u);
            EXPECT_EQ(tree.keptOrders().builtCount(), 0u);
        }

    }
}
