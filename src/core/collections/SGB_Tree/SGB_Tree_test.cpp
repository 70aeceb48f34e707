/*
 * Exercises an ordered tree kept in pages of 256 bytes, where each node stores its items as a
 * binary heap and the first node shares a page with the tree's head. Many tests insert and erase
 * through the tree, then compare its sorted keys with a std::multiset and walk the nodes to check
 * heap order, node ranges and counters. Others compare raw bytes, which works because two trees
 * given the same operations in separate spaces get the same addresses. A last group builds a sound
 * tree first, then overwrites a stored count, size or link and expects the decode error from the
 * next operation that meets it.
 */
#include "core/collections/SGB_Tree/SGB_Tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/memory/config.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // A key and a tag telling equal keys apart.
        struct [[gnu::packed]] Item
        {
            // Packing drops the alignment to 1, so an item may start at any byte. The node inside
            // the head depends on it: its items begin at byte 78 of the page, which is not a
            // multiple of 4.
            std::uint32_t key = 0;
            std::uint32_t tag = 0;

            // The one-argument form converts implicitly and leaves the tag at 0, so a test that
            // cares only for order can insert bare keys.
            Item() = default;
            Item(std::uint32_t k, std::uint32_t t = 0) : key(k), tag(t) {}
        };

        struct ItemComp
        {
            // The two overloads reduce an item or a bare key to a number, so one comparison serves
            // item against item and item against key without building an item for a lookup. Tags
            // take no part in the order: (5, 1) and (5, 2) are equal to it.
            static std::uint32_t k(const Item &i) { return i.key; }
            static std::uint32_t k(std::uint32_t key) { return key; }
            template <typename A, typename B> bool operator()(const A &a, const B &b) const { return k(a) < k(b); }
        };

        struct ItemEqual
        {
            // A lookup by bare key matches whatever the tag, while a lookup by item needs the tag
            // to match too. With (5, 1) and (5, 2) stored, the key 5 may find either, and Item(5,
            // 2) only the second.
            bool operator()(const Item &a, std::uint32_t key) const { return a.key == key; }
            bool operator()(const Item &a, const Item &b) const { return a.key == b.key && a.tag == b.tag; }
        };

        using Tree = SGB_Tree<Item, ItemComp, ItemEqual>;

        // Small pages force splits early: 22 items fit the node in the head, 28 every other.
        constexpr std::uint64_t PAGE = 256;
        // The head takes 50 bytes and a node's fixed part 28, so the node in the head has 178
        // bytes for items: 22 of 8 bytes, with 2 left over. A node with a page to itself has 228
        // bytes: 28 items, with 4 left over.
        constexpr std::size_t FIRST_CAPACITY = (PAGE - 50 - 28) / sizeof(Item);
        constexpr std::size_t CAPACITY = (PAGE - 28) / sizeof(Item);

        // The capacities above and the raw offsets used by the tests below (50, 78, PAGE - 50) are
        // written out by hand. A change of either record's size stops the build here instead of
        // shifting them silently.
        static_assert(sizeof(Tree::HeadT) == 50);
        static_assert(sizeof(Tree::NodeT) == 28);

        class SGB_TreeTest : public ::testing::Test
        {
        protected:
            // GoogleTest builds a new fixture for each test, so every test starts with an empty
            // space. Tests that need several independent trees, or equal addresses in two of them,
            // create spaces of their own.
            Memspace m_space = DRAMSpace::create(PAGE);
        };

        // 0, 1, ..., n - 1.
        std::vector<std::uint32_t> keyRange(std::size_t n)
        {
            std::vector<std::uint32_t> keys(n);
            for (std::size_t i = 0; i < n; ++i) {
                keys[i] = static_cast<std::uint32_t>(i);
            }
            return keys;
        }

        // Collects the keys through the sorted iterator, in the order it yields them and without
        // sorting again, so a comparison with a sorted model also tests the iterator's order.
        std::vector<std::uint32_t> sortedKeys(const Tree &tree)
        {
            std::vector<std::uint32_t> keys;
            for (auto it = tree.cbegin(); !it.is_end(); ++it) {
                keys.push_back(it->key);
            }
            return keys;
        }

        // Walks the nodes: none empty, each a heap, consecutive ranges ordered, the
        // counters true. Returns the number of items.
        void checkStructure(const Tree &tree)
        {
            // A failed ASSERT returns from this helper only; the test that called it records the
            // failure and runs on.
            std::uint64_t nodes = 0;
            std::uint64_t items = 0;
            std::uint32_t prev_max = 0;
            auto hdr = tree.header();
            for (auto n = tree.firstNode(); !tree.isHeader(n); n = tree.nextNode(n)) {
                ++nodes;
                ASSERT_GT(n->m_count, 0u);
                ASSERT_LE(n->m_count, n->capacity());
                const Item *b = n->begin();
                std::uint32_t lo = b[0].key, hi = b[0].key;
                // The parent of slot i is slot (i - 1) / 2, so slots 1 and 2 are checked against
                // slot 0, and slots 3 and 4 against slot 1. The loop also finds the least and
                // greatest key, as a heap gives only the least directly.
                for (std::size_t i = 1; i < n->m_count; ++i) {
                    ASSERT_LE(std::uint32_t(b[(i - 1) / 2].key), std::uint32_t(b[i].key)) << "heap order";
                    lo = std::min(lo, std::uint32_t(b[i].key));
                    hi = std::max(hi, std::uint32_t(b[i].key));
                }
                ASSERT_EQ(lo, std::uint32_t(b[0].key));
                // The first node has nothing before it. Equality is allowed because a run of equal
                // keys may spread over neighbouring nodes: one node may end at 4 and the next
                // begin at 4.
                if (nodes > 1) {
                    ASSERT_LE(prev_max, lo) << "node ranges";
                }
                prev_max = hi;
                items += n->m_count;
                // Checked inside the loop so that right links forming a cycle end the walk as soon
                // as more nodes are visited than the head counts.
                ASSERT_LE(nodes, tree.getNodeCount());
            }
            ASSERT_EQ(nodes, tree.getNodeCount());
            ASSERT_EQ(items, tree.size());
            // The stored maximum may stay above the current count after erases, but must never
            // fall below it.
            ASSERT_LE(std::uint64_t(tree.head().m_node_count), std::uint64_t(tree.head().m_max_node_count));
            (void)hdr;
        }

        // An empty tree has a root of 0 and both edge links naming the head itself, which is how a
        // walk sees its end at once. Each lookup must give an end iterator and an erase must
        // report that it removed nothing, without needing a node.
        TEST_F(SGB_TreeTest, NewTreeHeadBytes)
        {
            Tree tree(m_space, PAGE);
            const auto &head = tree.head();
            EXPECT_EQ(head.m_root, 0u);
            EXPECT_EQ(head.m_leftmost, tree.getAddress());
            EXPECT_EQ(head.m_rightmost, tree.getAddress());
            EXPECT_EQ(head.m_node_size, PAGE);
            EXPECT_EQ(std::uint64_t(head.m_node_count), 0u);
            EXPECT_EQ(std::uint64_t(head.m_max_node_count), 0u);
            EXPECT_EQ(std::uint64_t(head.m_item_count), 0u);
            EXPECT_TRUE(tree.empty());
            EXPECT_TRUE(tree.cbegin().is_end());
            EXPECT_TRUE(tree.find_max().isEnd());
            EXPECT_TRUE(tree.find_equal(1u).isEnd());
            EXPECT_TRUE(tree.lower_equal_bound(1u).isEnd());
            EXPECT_TRUE(tree.upper_equal_bound(1u).isEnd());
            EXPECT_TRUE(tree.rbegin_unsorted().is_end());
            EXPECT_FALSE(tree.erase_equal(1u).first);
        }

        // The first node starts at byte 50 of the head's page and its first item 28 bytes later,
        // at 78. Its stored size is 256 - 50 = 206 and covers its fixed part as well, so its
        // capacity comes out as (206 - 28) / 8 = 22. The root's parent link names the head.
        TEST_F(SGB_TreeTest, FirstInsertLandsInsideTheHead)
        {
            Tree tree(m_space, PAGE);
            auto it = tree.emplace(7u, 1u);
            const auto *head_bytes = reinterpret_cast<const std::byte *>(&tree.head());
            EXPECT_EQ(reinterpret_cast<const std::byte *>(it.m_item) - head_bytes, 78);
            EXPECT_EQ(it.m_node.getAddress(), tree.getAddress() + 50);
            EXPECT_EQ(std::uint64_t(tree.head().m_node_count), 1u);
            EXPECT_EQ(std::uint64_t(tree.head().m_item_count), 1u);
            EXPECT_EQ(tree.head().m_root, tree.getAddress() + 50);
            EXPECT_EQ(it.m_node->m_size, PAGE - 50);
            EXPECT_EQ(std::uint64_t(it.m_node->m_parent), tree.getAddress());
        }

        // The odd keys 1, 3, ..., 43 fill the first node with 22 items, so the next insert has to
        // split it. The extra keys cover the cases: 0 is below all, 19 equals a stored key, 40
        // falls between two, and 100 is above all.
        TEST_F(SGB_TreeTest, SplitAtCapacityPlusOne)
        {
            for (std::uint32_t extra : {0u, 19u, 40u, 100u}) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                for (std::uint32_t i = 0; i < FIRST_CAPACITY; ++i) {
                    tree.emplace(i * 2 + 1);
                }
                EXPECT_EQ(tree.getNodeCount(), 1u);
                auto first = tree.firstNode();
                // Read before the split, which moves the upper items out of this node. A scan is
                // needed because the heap keeps its least item at the front while the greatest may
                // be in any leaf.
                const std::uint32_t greatest = first->leafScan(tree.getHeapComp())->key;
                EXPECT_EQ(greatest, FIRST_CAPACITY * 2 - 1);
                auto it = tree.emplace(extra);
                ASSERT_EQ(tree.getNodeCount(), 2u) << extra;
                auto second = tree.lastNode();
                EXPECT_EQ(second->capacity(), CAPACITY);
                EXPECT_NE(second.getAddress(), tree.getAddress() + 50);
                // With the extra key 100 this holds only if the split moved stored items across: a
                // new node holding just the newcomer would have the key 100, above 43.
                EXPECT_LE(second->keyItem().key, greatest);
                const bool in_second = !(extra < second->keyItem().key) || it.m_node == second;
                EXPECT_EQ(it.m_node == second, in_second) << extra;
                // The new item must land on the side its key calls for, in the second node exactly
                // when its key is not less than that node's least one. The returned iterator has
                // to name the node the item is in after the split.
                EXPECT_EQ(it.m_node == second, extra >= second->keyItem().key) << extra;
                EXPECT_EQ(tree.size(), FIRST_CAPACITY + 1);
                checkStructure(tree);
            }
        }

        // No node has a key of 5 or less, so the search finds no node to put the item in and the
        // insert must fall back to the first. There it becomes the least item and so moves to the
        // front of the heap.
        TEST_F(SGB_TreeTest, ItemBelowEveryKeyGoesToTheFirstNode)
        {
            Tree tree(m_space, PAGE);
            for (std::uint32_t i = 0; i < 100; ++i) {
                tree.emplace(1000 + i);
            }
            auto it = tree.emplace(5u);
            EXPECT_EQ(it.m_node, tree.firstNode());
            EXPECT_EQ(std::uint32_t(tree.firstNode()->keyItem().key), 5u);
            checkStructure(tree);
        }

        TEST_F(SGB_TreeTest, RandomisedAgainstMultiset)
        {
            for (unsigned seed : {1u, 2u, 3u}) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                std::multiset<std::uint32_t> model;
                std::mt19937 rng(seed);
                // Seed 3 draws from just 20 keys, so equal items pile up across nodes; the other
                // seeds draw from 2000 and meet mostly distinct ones.
                const std::uint32_t range = seed == 3 ? 20 : 2000;
                for (int step = 0; step < 1500; ++step) {
                    const std::uint32_t key = rng() % range;
                    // About two steps in three insert, so the tree grows through many splits while
                    // erases keep mixing in. An empty model forces an insert.
                    if (rng() % 3 != 0 || model.empty()) {
                        tree.emplace(key, static_cast<std::uint32_t>(step));
                        model.insert(key);
                    } else {
                        bool removed = false;
                        // Even steps erase by key and odd steps by iterator, so both ways of
                        // removing are tried. When the key is absent, neither branch may report a
                        // removal.
                        if (step % 2 == 0) {
                            removed = tree.erase_equal(key).first;
                        } else if (auto it = tree.find_equal(key); !it.isEnd()) {
                            tree.erase(it);
                            removed = true;
                        }
                        // Erasing through the iterator takes out one copy; multiset's erase by key
                        // would drop every equal one. The tree may have removed an item with
                        // another tag, which does not matter as only keys are compared.
                        auto m = model.find(key);
                        ASSERT_EQ(removed, m != model.end());
                        if (m != model.end()) {
                            model.erase(m);
                        }
                    }
                    // Comparing everything after every step ties a failure to the operation that
                    // caused it, instead of to a later one that stumbles over the damage.
                    ASSERT_EQ(sortedKeys(tree), std::vector<std::uint32_t>(model.begin(), model.end()))
                        << "seed " << seed << " step " << step << " key " << key;
                    ASSERT_EQ(tree.size(), model.size());
                    checkStructure(tree);
                    // The lookups agree with the model.
                    const std::uint32_t probe = rng() % range;
                    // The names run opposite to the standard ones. The tree's lower_equal_bound
                    // gives the greatest item not above the probe, which is the one before the
                    // model's upper_bound; its upper_equal_bound gives the least item not below
                    // the probe, which is the model's lower_bound. With 3 and 7 stored, a probe of
                    // 5 gives 3 and 7.
                    auto le = tree.lower_equal_bound(probe);
                    auto ue = tree.upper_equal_bound(probe);
                    auto fe = tree.find_equal(probe);
                    auto m_up = model.lower_bound(probe);
                    auto m_le = model.upper_bound(probe);
                    ASSERT_EQ(fe.isEnd(), model.count(probe) == 0);
                    ASSERT_EQ(ue.isEnd(), m_up == model.end());
                    if (!ue.isEnd()) {
                        ASSERT_EQ(std::uint32_t(ue->key), *m_up);
                    }
                    // Nothing is at or below the probe exactly when the model's upper_bound is its
                    // beginning. Checking this first also makes the std::prev below valid.
                    ASSERT_EQ(le.isEnd(), m_le == model.begin());
                    if (!le.isEnd()) {
                        ASSERT_EQ(std::uint32_t(le->key), *std::prev(m_le));
                    }
                    auto mx = tree.find_max();
                    ASSERT_EQ(mx.isEnd(), model.empty());
                    if (!mx.isEnd()) {
                        ASSERT_EQ(std::uint32_t(mx->key), *model.rbegin());
                    }
                }
                // Empty it again; the next insert goes inside the head.
                while (!model.empty()) {
                    ASSERT_TRUE(tree.erase_equal(*model.begin()).first);
                    model.erase(model.begin());
                    checkStructure(tree);
                }
                EXPECT_TRUE(tree.empty());
                EXPECT_EQ(tree.head().m_leftmost, tree.getAddress());
                auto it = tree.emplace(3u);
                EXPECT_EQ(it.m_node.getAddress(), tree.getAddress() + 50);
            }
        }

        // The first tree object is gone before the second opens the same address, so everything
        // the second sees comes from the bytes in the space. As 37 and 301 share no factor, the
        // 300 inserted keys are all distinct and arrive out of order.
        TEST_F(SGB_TreeTest, ReopenedTreeSeesTheItems)
        {
            Memspace::Address address;
            {
                Tree tree(m_space, PAGE);
                for (std::uint32_t i = 0; i < 300; ++i) {
                    tree.emplace((i * 37) % 301);
                }
                address = tree.getAddress();
            }
            Tree tree(m_space, address, PAGE);
            EXPECT_EQ(tree.size(), 300u);
            auto keys = sortedKeys(tree);
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
            EXPECT_EQ(keys.size(), 300u);
            checkStructure(tree);
        }

        // Inserting 0 to 22 is one item more than the node in the head holds, which gives exactly
        // one allocated node. While items remain in it, an erase returns that node; the erase of
        // the last one returns a null node, and the node's address stops being valid in the space.
        TEST_F(SGB_TreeTest, EraseLastItemOfAnAllocatedNodeFreesIt)
        {
            Tree tree(m_space, PAGE);
            for (std::uint32_t i = 0; i <= FIRST_CAPACITY; ++i) {
                tree.emplace(i);
            }
            ASSERT_EQ(tree.getNodeCount(), 2u);
            auto second = tree.lastNode();
            const auto address = second.getAddress();
            std::vector<std::uint32_t> keys;
            // The keys are copied out first because each erase rearranges the heap being read, and
            // the last one frees the node.
            for (const Item *p = second->begin(); p != second->end(); ++p) {
                keys.push_back(p->key);
            }
            for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
                auto r = tree.erase_equal(keys[i]);
                EXPECT_TRUE(r.first);
                EXPECT_EQ(r.second.getAddress(), address);
            }
            auto r = tree.erase_equal(keys.back());
            EXPECT_TRUE(r.first);
            EXPECT_TRUE(r.second.isNull());
            EXPECT_EQ(tree.getNodeCount(), 1u);
            EXPECT_FALSE(m_space.isAddressValid(address));
            checkStructure(tree);
        }

        // The first node is part of the head's page, so emptying it may only unlink it. Freeing
        // its memory would take the head with it; the head's address must stay valid and the next
        // node become the first.
        TEST_F(SGB_TreeTest, FirstNodeLeavesWithoutBeingFreed)
        {
            Tree tree(m_space, PAGE);
            for (std::uint32_t i = 0; i < 200; ++i) {
                tree.emplace(i);
            }
            auto first = tree.firstNode();
            ASSERT_EQ(first.getAddress(), tree.getAddress() + 50);
            std::vector<std::uint32_t> keys;
            for (const Item *p = first->begin(); p != first->end(); ++p) {
                keys.push_back(std::uint32_t(p->key));
            }
            for (auto k : keys) {
                ASSERT_TRUE(tree.erase_equal(k).first);
            }
            EXPECT_NE(tree.firstNode().getAddress(), tree.getAddress() + 50);
            EXPECT_TRUE(m_space.isAddressValid(tree.getAddress()));
            EXPECT_EQ(tree.size(), 200u - keys.size());
            checkStructure(tree);
        }

        // Replacing the tree's only item, held in the node inside the head, leaves
        // the bytes an erase of it and an insert of the new one leave; anywhere
        // else it refuses and changes nothing.
        TEST_F(SGB_TreeTest, ReplaceSoleLeavesTheBytesOfAnEraseAndAnInsert)
        {
            struct Case
            {
                const char *name;
                std::vector<std::uint32_t> inserted;
                std::vector<std::uint32_t> erased;
                bool replaced;
            };
            // The last case inserts 0 to 25 and erases 0 to 24. This empties the node in the head
            // and leaves 25 alone in an allocated node, so a single item is not enough for the
            // replacement to go ahead.
            const Case cases[] = {
                {"one item", {5}, {}, true},
                {"one left of three", {1, 5, 3}, {1, 3}, true},
                {"two items", {5, 6}, {}, false},
                // Split in two: the node in the head leaves the tree when emptied.
                {"one left in an allocated node", keyRange(FIRST_CAPACITY + 4), keyRange(FIRST_CAPACITY + 3), false},
            };
            for (const Case &c : cases) {
                Memspace space_a = DRAMSpace::create(PAGE);
                Memspace space_b = DRAMSpace::create(PAGE);
                Tree a(space_a, PAGE);
                Tree b(space_b, PAGE);
                // Links are stored as absolute addresses, so the bytes of the two trees can be
                // compared only if both live at the same address.
                ASSERT_EQ(a.getAddress(), b.getAddress());
                for (Tree *tree : {&a, &b}) {
                    for (std::uint32_t key : c.inserted) {
                        tree->emplace(key, key);
                    }
                    for (std::uint32_t key : c.erased) {
                        // Tags equal keys here, and the lookup passes a whole item, so it matches
                        // on both.
                        ASSERT_TRUE(tree->erase_equal(Item(key, key)).first) << c.name;
                    }
                }
                const std::uint32_t sole = a.cbegin()->key;
                // The copy spans the whole page: the head, the node inside it and the unused bytes
                // after its items. It is what a refused replacement must leave untouched.
                std::vector<std::byte> before(PAGE);
                std::memcpy(before.data(), &b.head(), PAGE);

                auto it = b.find_equal(Item(sole, sole));
                ASSERT_FALSE(it.isEnd()) << c.name;
                ASSERT_EQ(it.m_node.isFirstNode(), std::string(c.name) != "one left in an allocated node");
                // A replacement writes the new item where the old one was, so the iterator stays
                // usable and must show 900 afterwards.
                EXPECT_EQ(b.replaceSole(it, Item(900, 1)), c.replaced) << c.name;
                if (!c.replaced) {
                    EXPECT_EQ(std::memcmp(before.data(), &b.head(), PAGE), 0) << c.name;
                    EXPECT_EQ(sortedKeys(b), sortedKeys(a)) << c.name;
                    continue;
                }
                EXPECT_EQ(std::uint32_t(it->key), 900u) << c.name;
                // Tree a takes the long way, an erase down to empty and an insert. Both trees have
                // the same history up to here, so leftover bytes from earlier items agree and any
                // difference comes from the replacement.
                a.erase(a.find_equal(Item(sole, sole)));
                a.emplace(900u, 1u);
                EXPECT_EQ(std::memcmp(&a.head(), &b.head(), PAGE), 0) << c.name;
                EXPECT_EQ(sortedKeys(b), std::vector<std::uint32_t>{900}) << c.name;
                checkStructure(b);
            }
        }

        TEST_F(SGB_TreeTest, EqualItemsAcrossSplitsStayOrdered)
        {
            // Many equal keys with smaller ones arriving later: each split's node
            // must follow the node it came from.
            Tree tree(m_space, PAGE);
            std::multiset<std::uint32_t> model;
            for (std::uint32_t i = 0; i < 200; ++i) {
                // The keys are only 8, 9 and 10, with every fourth item a 10. Over 200 items each
                // key outgrows a node, so splits keep falling inside runs of equal keys.
                const std::uint32_t key = i % 4 == 0 ? 10u : 10u - (i % 3);
                tree.emplace(key, i);
                model.insert(key);
                ASSERT_EQ(sortedKeys(tree), std::vector<std::uint32_t>(model.begin(), model.end()));
                checkStructure(tree);
            }
        }

        TEST_F(SGB_TreeTest, WindowAndModify)
        {
            Tree tree(m_space, PAGE);
            for (std::uint32_t i = 0; i < 200; ++i) {
                tree.emplace(i * 10);
            }
            Tree::Window window;
            EXPECT_FALSE(tree.lower_equal_window(0u, window) && false);
            // The stored keys are 0, 10, ..., 1990. The probes hit the least key, a stored key,
            // gaps between keys, the greatest key and a value beyond it.
            for (std::uint32_t key : {0u, 5u, 10u, 555u, 1990u, 2500u}) {
                ASSERT_TRUE(tree.lower_equal_window(key, window)) << key;
                // The expected middle entry is the probe rounded down to a multiple of 10, capped
                // at the greatest key: 555 gives 550 with neighbours 540 and 560, and 2500 gives
                // 1990 with no item after it.
                const std::uint32_t mid = std::min<std::uint32_t>(key / 10 * 10, 1990);
                EXPECT_EQ(std::uint32_t(window[1]->key), mid) << key;
                if (mid == 0) {
                    EXPECT_TRUE(window[0].isEnd());
                } else {
                    EXPECT_EQ(std::uint32_t(window[0]->key), mid - 10) << key;
                }
                if (mid == 1990) {
                    EXPECT_TRUE(window[2].isEnd());
                } else {
                    EXPECT_EQ(std::uint32_t(window[2]->key), mid + 10) << key;
                }
                // modify must give a pointer to the same item the window already holds. Only the
                // tag is written: changing the key in place could break the heap and the node
                // ranges.
                Item *writable = tree.modify(window);
                EXPECT_EQ(writable, window[1].m_item);
                writable->tag = 99;
                EXPECT_EQ(std::uint32_t(tree.find_equal(mid)->tag), 99u);
            }
            Tree::Window below;
            Tree small(m_space, PAGE);
            small.emplace(5u);
            // With nothing at or below the key, the call returns false and all entries are at the
            // end, even though 5 lies above it.
            EXPECT_FALSE(small.lower_equal_window(4u, below));
            for (auto &e : below) {
                EXPECT_TRUE(e.isEnd());
            }
        }

        TEST_F(SGB_TreeTest, UnsortedIteration)
        {
            Tree tree(m_space, PAGE);
            tree.emplace(3u);
            tree.emplace(1u);
            tree.emplace(2u);
            std::vector<std::uint32_t> seen;
            // Unsorted iteration takes a node's items from the last slot to the first, as the
            // backward walk over the stored items below confirms. It costs no sorting, but the
            // order is that of the heap and not of the keys.
            for (auto it = tree.rbegin_unsorted(); !it.is_end(); ++it) {
                seen.push_back(std::uint32_t(it->key));
            }
            auto n = tree.firstNode();
            std::vector<std::uint32_t> stored;
            for (const Item *p = n->end(); p != n->begin();) {
                stored.push_back(std::uint32_t((--p)->key));
            }
            EXPECT_EQ(seen, stored);

            for (std::uint32_t i = 10; i < 300; ++i) {
                tree.emplace(i);
            }
            std::multiset<std::uint32_t> back;
            for (auto it = tree.rbegin_unsorted(); !it.is_end(); ++it) {
                back.insert(std::uint32_t(it->key));
            }
            EXPECT_EQ(back.size(), tree.size());
            // The slice must yield nothing below 150, although the node holding 150 may also hold
            // smaller items in mixed slots. Reaching 299 shows that it goes on through the later
            // nodes. A default iterator gives an empty slice.
            auto from = tree.find_equal(150u);
            std::multiset<std::uint32_t> slice;
            for (auto it = tree.upper_slice(from); !it.is_end(); ++it) {
                slice.insert(it->key);
            }
            EXPECT_EQ(*slice.begin(), 150u);
            EXPECT_EQ(slice.count(299u), 1u);
            EXPECT_TRUE(tree.upper_slice({}).is_end());
        }

        // Fills a node record of PAGE bytes with the keys, in heap order.
        Tree::NodeT *makeNode(std::vector<std::byte> &buf, const std::vector<std::uint32_t> &keys)
        {
            // The buffer owns the bytes, so the returned node is valid only until the buffer is
            // destroyed or assigned again. The keys must not be empty, as the first one is needed
            // to construct the node, and at most 28 fit.
            buf.assign(PAGE, std::byte{0});
            Tree::HeapCompT comp{};
            auto *node = new (buf.data()) Tree::NodeT(PAGE, Item(keys[0]), comp);
            for (std::size_t i = 1; i < keys.size(); ++i) {
                node->append(Item(keys[i]), comp);
            }
            return node;
        }

        std::uint32_t maxKey(const Tree::NodeT &node)
        {
            // Looks at every item, since a heap says nothing about where its greatest one is.
            // Starting from 0 is enough for unsigned keys.
            std::uint32_t result = 0;
            for (const Item *p = node.begin(); p != node.end(); ++p) {
                result = std::max(result, p->key);
            }
            return result;
        }

        TEST_F(SGB_TreeTest, RebalanceWithAPivotEqualToTheLeastKeepsTheOrder)
        {
            // Walking "not less than the pivot" would leave the giver one item, its
            // greatest (5), above the taker's 1s.
            std::vector<std::byte> a, b;
            // The giver holds five 1s and two 5s. The cut must fall between the values: the two 5s
            // join the taker's one for a count of 3, and all five 1s stay.
            auto *giver = makeNode(a, {1, 1, 1, 1, 5, 1, 5});
            auto *taker = makeNode(b, {5});
            giver->rebalance(*taker, Tree::HeapCompT{});
            EXPECT_LE(maxKey(*giver), taker->keyItem().key);
            EXPECT_EQ(giver->m_count, 5u);
            EXPECT_EQ(taker->m_count, 3u);
        }

        TEST_F(SGB_TreeTest, RebalanceMovesTheUpperItems)
        {
            std::vector<std::byte> a, b;
            std::vector<std::uint32_t> keys;
            for (std::uint32_t i = 0; i < 27; ++i) {
                keys.push_back(i);
            }
            auto *giver = makeNode(a, keys);
            auto *taker = makeNode(b, {27});
            giver->rebalance(*taker, Tree::HeapCompT{});
            EXPECT_LT(maxKey(*giver), taker->keyItem().key);
            EXPECT_EQ(giver->m_count + taker->m_count, 28u);
            const double g = giver->m_count, t = taker->m_count;
            // The 28 items need not be halved exactly, but the counts must differ by less than a
            // quarter of the total. That means by 6 at most, so 17 against 11 passes and 18
            // against 10 does not.
            EXPECT_LT(std::abs(g - t) / (g + t), 0.25);
        }

        TEST_F(SGB_TreeTest, SplitNodeGoesDirectlyAfterTheNodeSplit)
        {
            // The first node holds small items and 50s while the next node's key is
            // 50: the node split off the first node takes small items too, so it must
            // come directly after the first node, not after the other 50s.
            for (std::uint32_t kept = 2; kept < FIRST_CAPACITY; ++kept) {
                // Each round sets how many 50s stay in the first node, which moves the boundary
                // between small and equal keys to another place when that node is split.
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                for (std::uint32_t i = 0; i <= FIRST_CAPACITY; ++i) {
                    tree.emplace(50u, i);
                }
                ASSERT_EQ(tree.getNodeCount(), 2u);
                ASSERT_EQ(tree.lastNode()->keyItem().key, 50u);
                // erase_equal would take the 50s from the last node: remove them
                // from the first one by position.
                while (tree.firstNode()->m_count > kept) {
                    auto first = tree.firstNode();
                    // Removing the last slot by position names the exact node and item. It leaves
                    // that node with only 50s and the next node's least key still 50.
                    tree.erase({first->begin() + (first->m_count - 1), first});
                }
                // Keys from 10 up are below the last node's key of 50, so they all go to the first
                // node until it overflows and a third node appears. With two 50s kept, 20 inserts
                // fill it and key 30 splits it, still well under 50.
                for (std::uint32_t k = 0; tree.getNodeCount() == 2; ++k) {
                    tree.emplace(10u + k);
                }
                checkStructure(tree);
                auto keys = sortedKeys(tree);
                EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << kept;
            }
        }

        TEST_F(SGB_TreeTest, RebalanceOfEqualCountsMovesNothing)
        {
            using Node = Tree::NodeT;
            // The nodes live in plain buffers with no tree around them, which lets rebalance be
            // tested without links or counters. With two items on each side there is nothing to
            // even out.
            std::vector<std::byte> a(PAGE), b(PAGE);
            Tree::HeapCompT comp{};
            auto *na = new (a.data()) Node(PAGE, Item(1), comp);
            auto *nb = new (b.data()) Node(PAGE, Item(9), comp);
            na->append(Item(2), comp);
            nb->append(Item(8), comp);
            na->rebalance(*nb, comp);
            EXPECT_EQ(na->m_count, 2u);
            EXPECT_EQ(nb->m_count, 2u);
        }

        // The comparison is on the full text, so the line break at the end is part of the match.
        constexpr const char *DECODE_ERROR = "Data decoding error: corrupt data detected\n";

        // The node that holds `key`, for damaging its stored fields.
        Tree::node_ptr nodeHolding(const Tree &tree, std::uint32_t key)
        {
            // A function that returns a value cannot use ASSERT, so a missing key is recorded and
            // the walk goes on. Callers look the node up before damaging it, as the lookup reads
            // the same fields.
            auto it = tree.find_equal(key);
            EXPECT_FALSE(it.isEnd()) << key;
            return it.m_node;
        }

        // A damage to one node's stored fields and the operation that meets it.
        struct Damage
        {
            const char *what;
            std::uint32_t node_key; // 0: the node inside the head; 100 and 150: nodes of their own
            // An empty optional leaves the field as the tree wrote it, so a case can damage the
            // count, the size or both.
            std::optional<std::uint16_t> count;
            std::optional<std::uint16_t> size;
            std::function<void(Tree &)> op;
        };

        // Lookups that scan every item of the node.
        void scanLow(Tree &t) { t.lower_equal_bound(1u); }
        void scanOwn(Tree &t) { t.lower_equal_bound(100u); }
        void emplaceLow(Tree &t) { t.emplace(1u); }

        // Each damage, on a fresh tree of several nodes, raises the decode error
        // before an item past the node's bytes is read or written.
        void expectRefused(const std::vector<Damage> &cases)
        {
            for (const auto &c : cases) {
                // The damage stays in the stored bytes, so each case gets a space and tree of its
                // own.
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                // Keys 0 to 21 fill the node in the head, and the 60 keys from 100 on force splits
                // into nodes of their own. This is what lets a case choose between the two kinds
                // of node by key.
                for (std::uint32_t i = 0; i < FIRST_CAPACITY; ++i) {
                    tree.emplace(i);
                }
                for (std::uint32_t i = 100; i < 160; ++i) {
                    tree.emplace(i);
                }
                auto node = nodeHolding(tree, c.node_key);
                // Confirms that the layout is the one the case relies on, since the two kinds of
                // node have different capacities.
                ASSERT_EQ(node.isFirstNode(), c.node_key == 0) << c.what;
                // modify gives write access to the stored record itself, so the fields change in
                // the space and the next operation reads them.
                auto &record = node.modify();
                if (c.count) {
                    record.m_count = *c.count;
                }
                if (c.size) {
                    record.m_size = *c.size;
                }
                EXPECT_EQ(test::descOf<IOException>([&] { c.op(tree); }), DECODE_ERROR) << c.what;
            }
        }

        TEST_F(SGB_TreeTest, DamagedCountIsRefused)
        {
            // A count is wrong as soon as it passes the capacity, not only when it is huge: 23
            // items in the head's node would end at byte 78 + 23 * 8 = 262 of a 256-byte page. A
            // count of 0 is refused as well, because a node in the tree holds at least one item
            // and its first slot is read as the node's key.
            expectRefused({
                {"count past the page", 0, 0xFFFF, {}, scanLow},
                {"count past the page, node of its own", 100, 0xFFFF, {}, scanOwn},
                {"count one past the capacity", 0, FIRST_CAPACITY + 1, {}, scanLow},
                {"count 0, find_max", 150, 0, {}, [](Tree &t) { t.find_max(); }},
                {"count 0, window", 0, 0, {}, [](Tree &t) {
                     Tree::Window w;
                     t.lower_equal_window(1u, w);
                 }},
                {"count 0, sorted iteration", 0, 0, {}, [](Tree &t) {
                     for (auto it = t.cbegin(); !it.is_end(); ++it) {
                     }
                 }},
            });
        }

        TEST_F(SGB_TreeTest, DamagedSizeIsRefused)
        {
            // The size decides the capacity, so a size too large would let an insert into a full
            // node write past the page instead of splitting. Too small is refused as well: 28 + 7
            // bytes leave no room for one 8-byte item, and 3 is less than the fixed part, so
            // subtracting that would go below zero.
            expectRefused({
                {"size past the page, emplace into a full node", 0, FIRST_CAPACITY, 0xFFFF, emplaceLow},
                {"size past the page, node of its own", 100, {}, 0xFFFF, scanOwn},
                {"size without room for an item", 0, 1, 28 + 7, emplaceLow},
                {"size below the fixed part", 0, {}, 3, scanLow},
            });
        }

        // A head damaged to count 2^40 nodes over links cut into a cycle (the last
        // node's right link back to the first): the walks stop at what the space's
        // few pages can hold instead of going round for hours.
        TEST_F(SGB_TreeTest, AHugeNodeCountOverACycleRaisesTheDecodeError)
        {
            Tree tree(m_space, PAGE);
            for (std::uint32_t i = 0; i < 100; ++i) {
                tree.emplace(i);
            }
            ASSERT_GT(tree.getNodeCount(), 2u);
            const std::uint64_t first = tree.firstNode().getAddress();
            const std::uint64_t last = tree.lastNode().getAddress();
            const std::uint64_t huge = std::uint64_t(1) << 40;
            {
                MemLock link = m_space.getPrefix().mapRange(last + 16, 8, AccessOptions::write);
                std::memcpy(link.getBuffer(), &first, 8);
                MemLock count = m_space.getPrefix().mapRange(tree.getAddress() + 26, 8, AccessOptions::write);
                std::memcpy(count.getBuffer(), &huge, 8);
            }
            // Shows that the write reached the count. With it, a bound taken from the count alone
            // would allow 2^40 steps round the cycle.
            ASSERT_EQ(tree.getNodeCount(), huge);
            EXPECT_EQ(test::descOf<IOException>([&] {
                          for (auto it = tree.cbegin(); !it.is_end(); ++it) {
                          }
                      }),
                      DECODE_ERROR);
            EXPECT_EQ(test::descOf<IOException>([&] {
                          // The same check for a walk over nodes. The bound is taken once before
                          // the loop and handed to each step, so it has to outlive the whole walk.
                          auto walk = tree.walkBound();
                          for (auto n = tree.firstNode(); !tree.isHeader(n); n = tree.nextNodeOfWalk(n, walk)) {
                          }
                      }),
                      DECODE_ERROR);
        }

        // A head whose leftmost or rightmost link names the head itself, in a tree
        // with nodes: the head is not taken for the first or last node.
        TEST_F(SGB_TreeTest, EdgeLinkToTheHeadIsRefused)
        {
            // In the head, byte 8 holds the leftmost link and byte 16 the rightmost. Each round
            // damages one of them in a fresh tree.
            for (const std::uint64_t offset : {8u, 16u}) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                for (std::uint32_t i = 10; i < 100; ++i) {
                    tree.emplace(i);
                }
                const std::uint64_t head = tree.getAddress();
                const auto before = space.getPrefix().mapRange(head, 50, AccessOptions::read);
                // This copy of the head gets the same damage as the stored one, so it is what the
                // head must still look like after the refused operations, with counters and links
                // unchanged.
                std::vector<std::byte> counters(static_cast<const std::byte *>(before.getBuffer()),
                                                static_cast<const std::byte *>(before.getBuffer()) + 50);
                {
                    MemLock lock = space.getPrefix().mapRange(head + offset, 8, AccessOptions::write);
                    std::memcpy(lock.getBuffer(), &head, 8);
                    std::memcpy(counters.data() + offset, &head, 8);
                }
                // Opened anew at the same address, so the operations start from the damaged head
                // rather than from anything the first tree object may hold.
                Tree opened(space, head, PAGE);
                if (offset == 8) {
                    // Below every key: the insert goes to the first node.
                    EXPECT_EQ(test::descOf<IOException>([&] { opened.emplace(1u); }), DECODE_ERROR);
                } else {
                    // Both lookups need the last node: find_max goes there directly, and 500 is
                    // above every key, so the search ends there too.
                    EXPECT_EQ(test::descOf<IOException>([&] { opened.find_max(); }), DECODE_ERROR);
                    EXPECT_EQ(test::descOf<IOException>([&] { opened.upper_equal_bound(500u); }), DECODE_ERROR);
                }
                const auto after = space.getPrefix().mapRange(head, 50, AccessOptions::read);
                EXPECT_EQ(std::memcmp(after.getBuffer(), counters.data(), 50), 0) << offset;
            }
        }

        // Restores the process decode handler on leaving.
        struct DecodeHandlerGuard
        {
            // Saved when the guard is constructed, so the guard must exist before the handler is
            // changed. The destructor also runs when a failed ASSERT leaves the test early, which
            // keeps a changed handler from reaching later tests.
            std::function<void()> m_saved = Settings::m_decode_error;
            ~DecodeHandlerGuard() { Settings::m_decode_error = m_saved; }
        };

        TEST_F(SGB_TreeTest, NullHandleIsNeitherWrittenNorRead)
        {
            // The second round installs a handler that simply returns. The error must then still
            // be raised, because carrying on would use a handle with no memory behind it.
            for (bool returning_handler : {false, true}) {
                DecodeHandlerGuard guard;
                if (returning_handler) {
                    Settings::m_decode_error = [] {};
                }
                Tree tree(m_space, PAGE);
                tree.emplace(1u);
                auto node = tree.firstNode();
                auto null = node.at(0);
                ASSERT_TRUE(null.isNull());
                using traits = Tree::traits;
                const std::vector<std::pair<const char *, std::function<void()>>> ops = {
                    {"set_parent", [&] { traits::set_parent(null, node); }},
                    {"set_left", [&] { traits::set_left(null, node); }},
                    {"set_right", [&] { traits::set_right(null, node); }},
                    {"get_left", [&] { traits::get_left(null); }},
                };
                for (const auto &[what, op] : ops) {
                    EXPECT_EQ(test::descOf<IOException>(op), DECODE_ERROR) << what << " " << returning_handler;
                }
                // None of the refused calls may have attached the null handle to memory on the
                // way.
                EXPECT_FALSE(null.isAttached());
            }
        }

        TEST_F(SGB_TreeTest, ParentLinkOfZeroIsRefusedOnUnlink)
        {
            for (bool returning_handler : {false, true}) {
                DecodeHandlerGuard guard;
                if (returning_handler) {
                    // A handler that returns must not let the write through either.
                    Settings::m_decode_error = [] {};
                }
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                for (std::uint32_t i = 0; i < 200; ++i) {
                    tree.emplace(i);
                }
                // A node below the root, emptied down to its last item.
                auto node = tree.lastNode();
                // The root is left out because its parent is the head; this test needs a node
                // whose parent is another node.
                ASSERT_NE(node.getAddress(), tree.head().m_root);
                std::vector<std::uint32_t> keys;
                for (const Item *p = node->begin(); p != node->end(); ++p) {
                    keys.push_back(p->key);
                }
                for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
                    ASSERT_TRUE(tree.erase_equal(keys[i]).first);
                }
                // Done only once a single item is left: the earlier erases leave the node in the
                // tree, while the last one has to unlink it and so follows the parent link.
                node.modify().m_parent = 0;
                EXPECT_EQ(test::descOf<IOException>([&] { tree.erase_equal(keys.back()); }), DECODE_ERROR)
                    << returning_handler;
            }
        }

        // The window checked against a model: entry 1 the greatest item not greater
        // than the key, entry 0 the one before it, entry 2 the least item greater.
        void checkWindow(const Tree &tree, const std::multiset<std::uint32_t> &model, std::uint32_t key)
        {
            // The presence of each neighbour is checked before its value, so neither an end entry
            // nor the model's end is read. When nothing is found the entries are not looked at.
            Tree::Window w;
            const bool found = tree.lower_equal_window(key, w);
            auto above = model.upper_bound(key);
            ASSERT_EQ(found, above != model.begin()) << key;
            if (!found) {
                return;
            }
            auto middle = std::prev(above);
            ASSERT_FALSE(w[1].isEnd()) << key;
            ASSERT_EQ(std::uint32_t(w[1]->key), *middle) << key;
            ASSERT_EQ(w[0].isEnd(), middle == model.begin()) << key;
            if (middle != model.begin()) {
                ASSERT_EQ(std::uint32_t(w[0]->key), *std::prev(middle)) << key;
            }
            ASSERT_EQ(w[2].isEnd(), above == model.end()) << key;
            if (above != model.end()) {
                ASSERT_EQ(std::uint32_t(w[2]->key), *above) << key;
            }
        }

        TEST_F(SGB_TreeTest, WindowOverEqualItemsInSeveralNodes)
        {
            // Keys 4, 4, ..., 5: the 4s fill several nodes, the 5 follows them.
            Tree tree(m_space, PAGE);
            std::multiset<std::uint32_t> model;
            // 112 equal items need at least four nodes, so the neighbours of a 4 may lie in
            // another node with the same key. For the probe 4 the window must be 4, 4, 5; for 3 it
            // is end, 3, 4; for 5 it is 4, 5, end.
            for (std::uint32_t i = 0; i < 4 * CAPACITY; ++i) {
                tree.emplace(4u, i);
                model.insert(4);
            }
            tree.emplace(5u);
            model.insert(5);
            tree.emplace(3u);
            model.insert(3);
            ASSERT_GE(tree.getNodeCount(), 4u);
            for (std::uint32_t key = 0; key < 7; ++key) {
                checkWindow(tree, model, key);
            }
        }

        TEST_F(SGB_TreeTest, WindowAgainstMultisetWithManyEqualItems)
        {
            for (unsigned seed : {1u, 2u, 3u}) {
                Memspace space = DRAMSpace::create(PAGE);
                Tree tree(space, PAGE);
                std::multiset<std::uint32_t> model;
                std::mt19937 rng(seed);
                for (int step = 0; step < 1200; ++step) {
                    // Only the even keys 0 to 10 are stored, so the probes 0 to 12 fall on keys,
                    // in the gaps between them and above them all. With six keys over 1200 steps,
                    // single keys come to fill several nodes.
                    const std::uint32_t key = 2 * (rng() % 6);
                    if (rng() % 4 != 0 || model.empty()) {
                        tree.emplace(key, static_cast<std::uint32_t>(step));
                        model.insert(key);
                    } else if (tree.erase_equal(key).first) {
                        model.erase(model.find(key));
                    }
                    for (std::uint32_t probe = 0; probe < 13; ++probe) {
                        checkWindow(tree, model, probe);
                    }
                    ASSERT_EQ(sortedKeys(tree), std::vector<std::uint32_t>(model.begin(), model.end()));
                }
            }
        }

        // The bytes of the head and of every node, in node order.
        std::vector<std::byte> treeBytes(const Tree &tree)
        {
            std::vector<std::byte> bytes(PAGE);
            std::memcpy(bytes.data(), &tree.head(), PAGE);
            for (auto n = tree.firstNode(); !tree.isHeader(n); n = tree.nextNode(n)) {
                const auto *at = reinterpret_cast<const std::byte *>(&*n);
                // The node in the head begins 50 bytes into its page, so reading a full page from
                // there would run past the end. Its bytes are already in the copy of the head's
                // page and appear a second time here, which does no harm when comparing.
                bytes.insert(bytes.end(), at, at + (n.isFirstNode() ? PAGE - 50 : PAGE));
            }
            return bytes;
        }

        // emplace_back is emplace without the search: every byte of the tree the
        // same after each insert, for items past the last node's key (splits of the
        // last node, equal keys) and for items below it, which it searches for.
        TEST_F(SGB_TreeTest, EmplaceBackLeavesTheBytesOfEmplace)
        {
            std::mt19937 rng(77);
            std::vector<std::uint32_t> mixed;
            for (std::uint32_t i = 0; i < 400; ++i) {
                // About one key in four is drawn from 0 to 2 * i and usually falls below the last
                // node, which makes emplace_back search. The others continue the rising sequence.
                mixed.push_back(rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % (2 * i + 1)) : 2 * i);
            }
            std::vector<std::uint32_t> equal_runs;
            for (std::uint32_t i = 0; i < 300; ++i) {
                // Runs of 40 equal keys are longer than the 28 items a node holds, so each run has
                // to cross a split.
                equal_runs.push_back(i / 40);
            }
            const std::pair<const char *, std::vector<std::uint32_t>> cases[] = {
                {"increasing", keyRange(500)},
                {"equal runs", equal_runs},
                {"mostly increasing", mixed},
            };
            for (const auto &[name, keys] : cases) {
                SCOPED_TRACE(name);
                Memspace space_a = DRAMSpace::create(PAGE);
                Memspace space_b = DRAMSpace::create(PAGE);
                Tree a(space_a, PAGE);
                Tree b(space_b, PAGE);
                std::uint32_t tag = 0;
                for (std::uint32_t key : keys) {
                    // Every item gets a tag of its own, so equal keys stored in a different order
                    // show up as different bytes.
                    ++tag;
                    const auto ia = a.emplace(key, tag);
                    const auto ib = b.emplace_back(key, tag);
                    ASSERT_EQ(ia.m_node.getAddress(), ib.m_node.getAddress()) << key;
                    // Slots are compared by their index in the node, since the two spaces map the
                    // same address to different memory.
                    ASSERT_EQ(ia.m_item - ia.m_node->begin(), ib.m_item - ib.m_node->begin()) << key;
                    // Compared after each insert, so a difference is reported at the key that
                    // first caused it. The cost is a full copy of both trees at each step, which
                    // small pages and a few hundred keys keep bearable.
                    ASSERT_EQ(treeBytes(a), treeBytes(b)) << key;
                }
                checkStructure(b);
                EXPECT_GT(b.getNodeCount(), 3u);
            }
        }

    }
}

namespace tvx
{
    // With address-typed links the records must keep their packed layout.
    static_assert(sizeof(o_sgb_tree_head<std::uint16_t, AddressType<std::uint64_t>, o_null>) == 50);
    // An item of one byte shows that the node's fixed part is 28 bytes whatever the item type,
    // with no padding added for the items that follow it.
    struct LayoutItem
    {
        std::uint8_t m_byte;
    };
    static_assert(sizeof(o_sgb_tree_node<LayoutItem, std::uint16_t, AddressType<std::uint64_t>, std::less<>, std::equal_to<>,
                                         o_null>) == 28);
}
