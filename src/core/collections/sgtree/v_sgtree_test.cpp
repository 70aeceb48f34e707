/*
 * Tests inserting, searching, unlinking and rebuilding in v_sgtree, along with its reaction to
 * damaged links. Results from the public calls are checked against the raw link bytes, which
 * linksAt reads through the memory space and expectSound walks from the head. The fixture's test
 * space also records allocations and mappings, so tests can assert what an operation touched.
 * Longer runs apply the same random steps to a standard container and compare after each one. The
 * damage tests first build a sound tree, then overwrite single links or counts and expect the
 * decode error.
 */
#include "core/collections/sgtree/v_sgtree.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/config.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

#pragma pack(push, 1)
        // A key with an insertion tag that the order ignores, to see equal keys keep
        // their insertion order.
        struct TaggedItem
        {
            // Only this field takes part in ordering, so two items with the same key and different
            // tags count as equal to the tree.
            std::uint64_t m_key = 0;
            std::uint64_t m_tag = 0;
        };
#pragma pack(pop)

        // Orders items by key alone. The two keyOf overloads let an item be compared with a bare
        // integer in either position, so searches can take a plain key without building an item,
        // and the helpers below can serve both tree types.
        struct KeyOnlyLess
        {
            static std::uint64_t keyOf(const TaggedItem &item) { return item.m_key; }
            static std::uint64_t keyOf(std::uint64_t key) { return key; }

            template <typename A, typename B> bool operator()(const A &a, const B &b) const
            {
                return keyOf(a) < keyOf(b);
            }
        };

        using U64Node = bindex_intrusive_node<std::uint64_t>;
        using U64Tree = v_sgtree<U64Node>;
        using TaggedNode = bindex_intrusive_node<TaggedItem, AddressType<std::uint64_t>, KeyOnlyLess>;
        using TaggedTree = v_sgtree<TaggedNode>;

        // A node record is 24 bytes of links, then the key, then an 8-byte block address: 24 + 8 +
        // 8 = 40, or 48 with the 16-byte item. Tests below use these offsets and sizes as plain
        // numbers, so a layout change must fail here first.
        static_assert(sizeof(U64Node::record_t) == 40);
        static_assert(sizeof(U64Tree::head_t) == 40);
        static_assert(sizeof(TaggedNode::record_t) == 48);

        // Compared as a whole with the exception's description, so the wording and the trailing
        // newline both count.
        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        template <typename Tree> std::vector<std::uint64_t> keysOf(const Tree &tree)
        {
            std::vector<std::uint64_t> keys;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                keys.push_back(KeyOnlyLess::keyOf((*it)->get_key()));
            }
            return keys;
        }

        template <typename Tree> std::vector<std::uint64_t> keysBackward(const Tree &tree)
        {
            std::vector<std::uint64_t> keys;
            auto it = tree.end();
            while (it != tree.begin()) {
                // Stepping back precedes the read because end has no key. The keys come out in
                // descending order, so callers reverse them before comparing with a forward walk.
                --it;
                keys.push_back(KeyOnlyLess::keyOf((*it)->get_key()));
            }
            return keys;
        }

        std::vector<std::pair<std::uint64_t, std::uint64_t>> itemsOf(const TaggedTree &tree)
        {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                items.emplace_back((*it)->get_key().m_key, (*it)->get_key().m_tag);
            }
            return items;
        }

        // The three links of a record, read straight from the memory space.
        struct Links
        {
            std::uint64_t parent, left, right;
        };

        // Copies the links out while the lock is held, so the result outlives the mapping. It
        // works for a node and for the head alike, since both start with the parent, left and
        // right links in that order.
        Links linksAt(Memspace &memspace, std::uint64_t address)
        {
            MemLock lock = memspace.getPrefix().mapRange(address, 24, AccessOptions::read);
            Links links;
            std::memcpy(&links, lock.getBuffer(), 24);
            return links;
        }

        // Every child's parent link names its parent; returns the subtree's height.
        std::uint64_t checkLinks(Memspace &memspace, std::uint64_t node, std::uint64_t parent, std::uint64_t &count)
        {
            // Address 0 marks a missing child and ends the recursion with height 0. Nothing else
            // ends it, so this helper must not be given links that form a cycle.
            if (node == 0) {
                return 0;
            }
            // The count adds up through the reference over the whole recursion; the caller has to
            // set it to 0 first.
            ++count;
            const Links links = linksAt(memspace, node);
            EXPECT_EQ(links.parent, parent);
            const std::uint64_t l = checkLinks(memspace, links.left, node, count);
            const std::uint64_t r = checkLinks(memspace, links.right, node, count);
            return 1 + std::max(l, r);
        }

        // Compares what the tree reports with what its links say: the number of nodes reached from
        // the root must equal size, and each parent link must match. The maximum count may be
        // larger than size, because unlinking lowers size and leaves the maximum alone until a
        // rebuild.
        template <typename Tree> void expectSound(Tree &tree)
        {
            Memspace &memspace = tree.getMemspace();
            const Links head = linksAt(memspace, tree.getAddress());
            std::uint64_t count = 0;
            // In the head, the parent link names the root, and the root's own parent link names
            // the head, which is why the head address is passed as the expected parent.
            checkLinks(memspace, head.parent, tree.getAddress(), count);
            EXPECT_EQ(count, tree.size());
            EXPECT_GE(tree.getMaxCount(), tree.size());
            if (count == 0) {
                // With no nodes, the head's left and right links point at the head itself rather
                // than holding 0.
                EXPECT_EQ(head.left, tree.getAddress());
                EXPECT_EQ(head.right, tree.getAddress());
            }
        }

        class VSgtreeTest : public ::testing::Test
        {
        protected:
            // Must stay declared before the reference below, because members are initialised in
            // declaration order and the reference binds to a part of this object.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            std::vector<std::uint8_t> bytesAt(std::uint64_t address, std::size_t size)
            {
                return m_space.bytesAt(address, size);
            }
        };

        TEST_F(VSgtreeTest, CreateWritesAnEmptyHeadOfTheNodeSize)
        {
            U64Tree tree(m_memspace);
            // Creating the tree makes exactly one allocation, the head, which has the same 40
            // bytes as a U64 node record.
            ASSERT_EQ(m_space.m_allocator->m_requests.size(), 1u);
            EXPECT_EQ(m_space.m_allocator->m_requests[0].m_size, 40u);
            EXPECT_EQ(m_space.m_allocator->m_requests[0].m_slot_num, 0u);
            EXPECT_EQ(m_space.m_allocator->m_requests[0].m_realm_id, 0u);
            EXPECT_EQ(m_space.m_allocator->m_requests[0].m_locality, 0u);
            const std::uint64_t a = tree.getAddress();
            // Builds the expected head image: everything is 0 except the left and right links at
            // offsets 8 and 16, which hold the head's own address. The parent link at offset 0
            // stays 0 because there is no root.
            std::vector<std::uint8_t> expected(40, 0);
            std::memcpy(expected.data() + 8, &a, 8);
            std::memcpy(expected.data() + 16, &a, 8);
            EXPECT_EQ(bytesAt(a, 40), expected);
            EXPECT_TRUE(tree.empty());
            EXPECT_EQ(tree.size(), 0u);
            EXPECT_EQ(tree.getMaxCount(), 0u);
            expectSound(tree);
        }

        TEST_F(VSgtreeTest, FirstInsertBecomesRootLeftmostAndRightmost)
        {
            U64Tree tree(m_memspace);
            auto it = tree.insert_equal(std::uint64_t(7));
            const std::uint64_t n = it->getAddress();
            const Links head = linksAt(m_memspace, tree.getAddress());
            // One node fills all three roles, so each link of the head must name it.
            EXPECT_EQ(head.parent, n);
            EXPECT_EQ(head.left, n);
            EXPECT_EQ(head.right, n);
            const Links node = linksAt(m_memspace, n);
            EXPECT_EQ(node.parent, tree.getAddress());
            EXPECT_EQ(node.left, 0u);
            EXPECT_EQ(node.right, 0u);
            EXPECT_EQ(tree.size(), 1u);
            EXPECT_EQ(tree.getMaxCount(), 1u);
            // Node record: the key, then block address 0.
            std::vector<std::uint8_t> data = bytesAt(n + 24, 16);
            EXPECT_EQ(data, (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(m_space.m_allocator->m_requests.back().m_size, 40u);
        }

        TEST_F(VSgtreeTest, AscendingInsertionRebuildsTheSubtreeBelowTheRoot)
        {
            U64Tree tree(m_memspace);
            // Seven slots let a key serve as its own index; slot 0 is not used.
            std::vector<std::uint64_t> addr(7);
            for (std::uint64_t k = 1; k <= 5; ++k) {
                addr[k] = tree.insert_equal(k)->getAddress();
            }
            // A chain of right children from key 1.
            for (std::uint64_t k = 1; k <= 5; ++k) {
                // Five ascending keys are still accepted as a plain chain. Checking this first
                // shows that it is the sixth insertion that sets off the rebuild.
                const Links l = linksAt(m_memspace, addr[k]);
                EXPECT_EQ(l.left, 0u) << k;
                EXPECT_EQ(l.right, k < 5 ? addr[k + 1] : 0u) << k;
            }
            addr[6] = tree.insert_equal(std::uint64_t(6))->getAddress();
            const Links head = linksAt(m_memspace, tree.getAddress());
            // Key 1 remains the root, which shows that only the subtree under it was rebuilt and
            // not the whole tree. The head's rightmost link must still follow to the new key 6.
            EXPECT_EQ(head.parent, addr[1]);
            EXPECT_EQ(head.left, addr[1]);
            EXPECT_EQ(head.right, addr[6]);
            const Links one = linksAt(m_memspace, addr[1]);
            EXPECT_EQ(one.left, 0u);
            std::uint64_t count = 0;
            // Keys 2 to 6 in a subtree of minimal height 3.
            EXPECT_EQ(checkLinks(m_memspace, one.right, addr[1], count), 3u);
            EXPECT_EQ(count, 5u);
            EXPECT_EQ(keysOf(tree), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(tree.size(), 6u);
            EXPECT_EQ(tree.getMaxCount(), 6u);
        }

        TEST_F(VSgtreeTest, EqualKeysKeepInsertionOrderAndFindGivesTheFirst)
        {
            TaggedTree tree(m_memspace);
            // Tags number the insertions from 0, so key 5 gets tags 0, 2, 4 and 7, and key 3 gets
            // tags 1 and 5. The expected list below must keep these in rising order within each
            // key.
            const std::uint64_t keys[] = {5, 3, 5, 8, 5, 3, 1, 5};
            std::uint64_t tag = 0;
            for (std::uint64_t k : keys) {
                tree.insert_equal(TaggedItem {k, tag++});
            }
            EXPECT_EQ(itemsOf(tree), (std::vector<std::pair<std::uint64_t, std::uint64_t>> {
                                         {1, 6}, {3, 1}, {3, 5}, {5, 0}, {5, 2}, {5, 4}, {5, 7}, {8, 3}}));
            EXPECT_EQ(tree.find(std::uint64_t(5))->getData()->get_key().m_tag, 0u);
            EXPECT_EQ(tree.find(std::uint64_t(3))->getData()->get_key().m_tag, 1u);
            // The three bounds differ in how they treat the key given. upper_bound skips equal
            // keys, so 5 leads to 8; lower_equal_bound gives the last key not above it, so 4 leads
            // to 3; upper_equal_bound gives the first key not below it, so 6 leads to 8.
            EXPECT_EQ(tree.upper_bound(std::uint64_t(5))->getData()->get_key().m_key, 8u);
            EXPECT_EQ(tree.lower_equal_bound(std::uint64_t(4))->getData()->get_key().m_key, 3u);
            EXPECT_EQ(tree.upper_equal_bound(std::uint64_t(6))->getData()->get_key().m_key, 8u);
            EXPECT_TRUE(tree.upper_bound(std::uint64_t(8)) == tree.end());
            EXPECT_TRUE(tree.lower_equal_bound(std::uint64_t(0)) == tree.end());
            expectSound(tree);
        }

        TEST_F(VSgtreeTest, InsertUniqueOfAPresentKeyAllocatesNothing)
        {
            TaggedTree tree(m_memspace);
            auto [first, inserted] = tree.insert_unique(TaggedItem {4, 1}, AddressType<std::uint64_t>(0));
            EXPECT_TRUE(inserted);
            (void)first;
            tree.insert_unique(TaggedItem {9, 2}, AddressType<std::uint64_t>(0));
            // Taken after both real insertions, so any later growth can come only from the
            // duplicate.
            const auto requests = m_space.m_allocator->m_requests.size();
            auto [again, inserted_again] = tree.insert_unique(TaggedItem {4, 3}, AddressType<std::uint64_t>(0));
            EXPECT_FALSE(inserted_again);
            // The tag shows that the stored item was kept: it is still 1, and the rejected item's
            // 3 was not written over it.
            EXPECT_EQ(again->getData()->get_key().m_tag, 1u);
            EXPECT_EQ(m_space.m_allocator->m_requests.size(), requests);
            EXPECT_EQ(tree.size(), 2u);
            EXPECT_EQ(tree.getMaxCount(), 2u);
        }

        TEST_F(VSgtreeTest, FindOfAbsentKeysGivesEnd)
        {
            U64Tree tree(m_memspace);
            EXPECT_TRUE(tree.find(std::uint64_t(1)) == tree.end());
            for (std::uint64_t k : {10u, 20u, 30u}) {
                tree.insert_equal(k);
            }
            // Covers a gap below the smallest key, both gaps between keys, and one above the
            // greatest.
            for (std::uint64_t k : {5u, 15u, 25u, 35u}) {
                EXPECT_TRUE(tree.find(k) == tree.end()) << k;
            }
            EXPECT_EQ(tree.find(std::uint64_t(20))->getData()->get_key(), 20u);
            // With 15 absent, the next greater key is given; past 30 there is none, hence end.
            EXPECT_EQ(tree.lower_bound(std::uint64_t(15))->getData()->get_key(), 20u);
            EXPECT_TRUE(tree.lower_bound(std::uint64_t(31)) == tree.end());
        }

        // Searches hand every node they step to back already mapped: each record on
        // the path is mapped once, for reading, root first, and nothing else is.
        TEST_F(VSgtreeTest, SearchesMapEachNodeOfTheirPathOnce)
        {
            U64Tree tree(m_memspace);
            // Translates record addresses into keys, with 0 standing for the head, so that paths
            // can be written as short key lists. The lookup further down uses at, which throws if
            // a search maps an address that is not the start of a record.
            std::map<std::uint64_t, std::uint64_t> key_at {{tree.getAddress(), 0}};
            // This order builds a full three-level tree with 4 at the root, 2 and 6 below it, and
            // the odd keys as leaves.
            for (std::uint64_t k : {4u, 2u, 6u, 1u, 3u, 5u, 7u}) {
                key_at[tree.insert_equal(k)->getAddress()] = k;
            }
            struct Row
            {
                const char *op;
                std::function<void()> search;
                std::vector<std::uint64_t> path;
            };
            // The path can go beyond the answer. For upper_bound of 5 the result is 6, but the
            // search still descends to 5 to rule it out, and 6 must not be mapped a second time to
            // be returned.
            const Row rows[] = {
                {"find 3", [&] { tree.find(std::uint64_t(3)); }, {0, 4, 2, 3}},
                {"find 8", [&] { EXPECT_TRUE(tree.find(std::uint64_t(8)) == tree.end()); }, {0, 4, 6, 7}},
                {"upper_bound 5", [&] { tree.upper_bound(std::uint64_t(5)); }, {0, 4, 6, 5}},
                {"lower_equal_bound 5", [&] { tree.lower_equal_bound(std::uint64_t(5)); }, {0, 4, 6, 5}},
                {"upper_equal_bound 0", [&] { tree.upper_equal_bound(std::uint64_t(0)); }, {0, 4, 2, 1}},
            };
            for (const Row &row : rows) {
                // Drops the calls recorded by the insertions and by the previous row.
                m_space.m_prefix->m_calls.clear();
                row.search();
                std::vector<std::uint64_t> mapped;
                for (const auto &call : m_space.m_prefix->m_calls) {
                    mapped.push_back(key_at.at(call.m_address));
                    EXPECT_EQ(call.m_size, 40u) << row.op;
                    EXPECT_EQ(call.m_access, FlagSet<AccessOptions>(AccessOptions::read)) << row.op;
                }
                EXPECT_EQ(mapped, row.path) << row.op;
            }
        }

        TEST_F(VSgtreeTest, UnlinkOfTheOnlyNodeRestoresTheEmptyState)
        {
            U64Tree tree(m_memspace);
            auto it = tree.insert_equal(std::uint64_t(3));
            tree.unlink(it);
            const Links head = linksAt(m_memspace, tree.getAddress());
            EXPECT_EQ(head.parent, 0u);
            EXPECT_EQ(head.left, tree.getAddress());
            EXPECT_EQ(head.right, tree.getAddress());
            EXPECT_EQ(tree.size(), 0u);
            // Size falls to 0, but the maximum count stays at 1: taking out the last node does not
            // count as a rebuild.
            EXPECT_EQ(tree.getMaxCount(), 1u);
            EXPECT_TRUE(tree.empty());
            // The record stays allocated: the caller frees it.
            EXPECT_TRUE(m_space.m_allocator->m_freed.empty());
        }

        TEST(VSgtreeScheduleTest, UnlinkingFrom1000NodesRebuildsAtTheHeightBound)
        {
            Memspace memspace = DRAMSpace::create(64);
            U64Tree tree(memspace);
            std::vector<U64Node> nodes;
            std::mt19937_64 rng(7);
            for (int i = 0; i < 1000; ++i) {
                // Keeps a handle to each node, since random keys may repeat and a key would not
                // say which node to take out. The handles must stay usable through later rebuilds,
                // so a rebuild may relink records but must not move them.
                nodes.push_back(*tree.insert_equal(std::uint64_t(rng() % 5000)));
            }
            EXPECT_EQ(tree.getMaxCount(), 1000u);
            // The order std::shuffle produces differs between standard libraries, so the sizes
            // expected below must not depend on which node goes first.
            std::shuffle(nodes.begin(), nodes.end(), rng);
            std::vector<std::uint32_t> rebuilds;
            for (auto &node : nodes) {
                const std::uint32_t max_before = tree.getMaxCount();
                tree.unlink(node);
                // A changed maximum count is the visible sign of a rebuild, which sets it to the
                // current size.
                if (tree.getMaxCount() != max_before) {
                    rebuilds.push_back(tree.size());
                    EXPECT_EQ(tree.getMaxCount(), tree.size());
                }
            }
            // Each rebuild sets the maximum from which the next threshold follows: from 1000 the
            // rebuild comes at 18 nodes, from 18 at 7, from 7 at 4, then at every step down to 1.
            // The final unlink leaves the maximum at 1.
            EXPECT_EQ(rebuilds, (std::vector<std::uint32_t>{18, 7, 4, 3, 2, 1}));
            EXPECT_TRUE(tree.empty());
            EXPECT_EQ(tree.getMaxCount(), 1u);
        }

        TEST(VSgtreeScheduleTest, WholeTreeRebuildGivesMinimalHeight)
        {
            Memspace memspace = DRAMSpace::create(64);
            U64Tree tree(memspace);
            std::vector<U64Node> nodes;
            for (std::uint64_t k = 0; k < 100; ++k) {
                nodes.push_back(*tree.insert_equal(k));
            }
            // h(100) = 13: the rebuild comes when 12 remain.
            for (std::size_t i = 0; i < 88; ++i) {
                tree.unlink(nodes[i]);
            }
            EXPECT_EQ(tree.getMaxCount(), 12u);
            std::uint64_t count = 0;
            const Links head = linksAt(memspace, tree.getAddress());
            // Three levels hold at most 7 nodes and four hold up to 15, so 4 is the least height
            // for the 12 keys left.
            EXPECT_EQ(checkLinks(memspace, head.parent, tree.getAddress(), count), 4u);
            EXPECT_EQ(keysOf(tree), (std::vector<std::uint64_t>{88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
        }

        // Random inserts and unlinks against a model; after every step the walks in
        // both directions equal the model and the links are sound.
        TEST(VSgtreeModelTest, EqualInsertsAndUnlinksFollowAMultimap)
        {
            Memspace memspace = DRAMSpace::create(64);
            TaggedTree tree(memspace);
            // A multimap puts a new equal key after those already present, which is the same order
            // that insert_equal has to keep.
            std::multimap<std::uint64_t, std::uint64_t> model;
            std::mt19937_64 rng(12345);
            std::uint64_t tag = 0;
            for (int step = 0; step < 1500; ++step) {
                // An empty model forces an insertion, because the other branch takes a remainder
                // by the model's size. The 60 to 40 split lets the tree grow slowly while still
                // unlinking often.
                const bool insert = model.empty() || rng() % 100 < 60;
                if (insert) {
                    // Only 64 different keys over 1500 steps make runs of equal keys common.
                    const std::uint64_t key = rng() % 64;
                    tree.insert_equal(TaggedItem {key, tag});
                    model.emplace(key, tag);
                    ++tag;
                } else {
                    auto victim = std::next(model.begin(), static_cast<long>(rng() % model.size()));
                    auto it = tree.find(victim->first);
                    // find gives the first of the equal keys, so the walk goes on to the one whose
                    // tag matches. Tags are never reused, which makes the node found the exact
                    // counterpart of the victim.
                    while (it != tree.end() && (*it)->get_key().m_tag != victim->second) {
                        ++it;
                    }
                    // Stops the test before unlink could be called on end.
                    ASSERT_TRUE(it != tree.end());
                    tree.unlink(it);
                    model.erase(victim);
                }
                std::vector<std::pair<std::uint64_t, std::uint64_t>> expected(model.begin(), model.end());
                ASSERT_EQ(itemsOf(tree), expected) << "step " << step;
                ASSERT_EQ(tree.size(), model.size());
                std::vector<std::uint64_t> back = keysBackward(tree);
                std::reverse(back.begin(), back.end());
                ASSERT_EQ(back, keysOf(tree));
                expectSound(tree);
            }
        }

        TEST(VSgtreeModelTest, UniqueInsertsFollowASet)
        {
            Memspace memspace = DRAMSpace::create(64);
            TaggedTree tree(memspace);
            std::set<std::uint64_t> model;
            std::mt19937_64 rng(99);
            for (int step = 0; step < 1500; ++step) {
                const std::uint64_t key = rng() % 200;
                if (rng() % 100 < 65) {
                    auto [it, inserted] = tree.insert_unique(TaggedItem {key, 0}, AddressType<std::uint64_t>(0));
                    // Both containers must agree on whether the key was new; in either case the
                    // returned iterator must stand on a node with that key.
                    EXPECT_EQ(inserted, model.insert(key).second);
                    EXPECT_EQ((*it)->get_key().m_key, key);
                } else {
                    auto it = tree.find(key);
                    EXPECT_EQ(it != tree.end(), model.count(key) == 1);
                    if (it != tree.end()) {
                        tree.unlink(it);
                        model.erase(key);
                    }
                }
                ASSERT_EQ(keysOf(tree), std::vector<std::uint64_t>(model.begin(), model.end())) << step;
                ASSERT_EQ(tree.size(), model.size());
                // Asked after the change, so a key just unlinked must lead to its successor, and a
                // key just inserted must lead to itself.
                auto lb = tree.lower_bound(key);
                auto mlb = model.lower_bound(key);
                ASSERT_EQ(lb == tree.end(), mlb == model.end());
                if (mlb != model.end()) {
                    ASSERT_EQ((*lb)->get_key().m_key, *mlb);
                }
                expectSound(tree);
            }
        }

        TEST_F(VSgtreeTest, ReopenedFromTheHeadAddressSeesTheNodes)
        {
            std::uint64_t address;
            {
                U64Tree tree(m_memspace);
                for (std::uint64_t k : {4u, 2u, 6u, 1u}) {
                    tree.insert_equal(k);
                }
                address = tree.getAddress();
            }
            const auto calls = m_space.m_prefix->m_calls.size();
            U64Tree opened(m_memspace, address);
            // Opening by address maps nothing; the head is read only once the tree is used.
            EXPECT_EQ(m_space.m_prefix->m_calls.size(), calls);
            EXPECT_EQ(keysOf(opened), (std::vector<std::uint64_t>{1, 2, 4, 6}));
            EXPECT_EQ(opened.size(), 4u);
            opened.insert_equal(std::uint64_t(5));
            // A third object made from the same address sees key 5, which was inserted through the
            // second, so the counts and links must live in the records and not in the tree object.
            EXPECT_EQ(keysOf(U64Tree(mptr(m_memspace, address))), (std::vector<std::uint64_t>{1, 2, 4, 5, 6}));
        }

        // Keys 4, 2, 6 with key 2's left link back to the root; returns the head's links.
        Links cycleBackToTheRoot(Memspace &memspace, U64Tree &tree)
        {
            // Inserting 4 first makes it the root, with 2 on its left and 6 on its right.
            for (std::uint64_t k : {4u, 2u, 6u}) {
                tree.insert_equal(k);
            }
            const Links head = linksAt(memspace, tree.getAddress());
            const std::uint64_t two = linksAt(memspace, head.parent).left;
            MemLock lock = memspace.getPrefix().mapRange(two, 24, AccessOptions::write);
            // Offset 8 is the left link. After the write, going left from 4 reaches 2, and going
            // left from 2 reaches 4 again. The links returned were read before the damage, so left
            // still names key 2 and right names key 6.
            std::memcpy(static_cast<std::byte *>(lock.getBuffer()) + 8, &head.parent, 8);
            return head;
        }

        TEST_F(VSgtreeTest, LinksDamagedIntoACycleRaiseTheDecodeError)
        {
            U64Tree tree(m_memspace);
            cycleBackToTheRoot(m_memspace, tree);
            // Key 0 is below all stored keys, so the descent keeps turning left and enters the
            // cycle 4, 2, 4. It has to end in an error rather than loop.
            EXPECT_EQ(test::descOf<IOException>([&] { tree.find(std::uint64_t(0)); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] { tree.insert_equal(std::uint64_t(0)); }), decode_error);
        }

        // A head damaged to count billions of nodes: the walks round the cycle stop
        // at what the few pages of the space can hold instead of running for hours.
        TEST_F(VSgtreeTest, AHugeNodeCountOverACycleRaisesTheDecodeError)
        {
            U64Tree tree(m_memspace);
            const Links head = cycleBackToTheRoot(m_memspace, tree);
            {
                // The rightmost node's right link to the leftmost: in-order steps cycle.
                MemLock last = m_memspace.getPrefix().mapRange(head.right, 24, AccessOptions::write);
                std::memcpy(static_cast<std::byte *>(last.getBuffer()) + 16, &head.left, 8);
                MemLock counts = m_memspace.getPrefix().mapRange(tree.getAddress() + 24, 8, AccessOptions::write);
                // The 8 bytes at offset 24 hold the counts; filling them with ones makes size
                // report 4294967295. The write locks are released at the end of this block, before
                // the tree is searched.
                std::memset(counts.getBuffer(), 0xFF, 8);
            }
            // Makes sure the damage took effect: with this size, a step limit based on the node
            // count alone would allow billions of steps.
            ASSERT_EQ(tree.size(), 0xFFFFFFFFu);
            EXPECT_EQ(test::descOf<IOException>([&] { tree.find(std::uint64_t(0)); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] { tree.insert_equal(std::uint64_t(0)); }), decode_error);
            EXPECT_EQ(test::descOf<IOException>([&] {
                          // The walk starts 2, 4, 6 and then follows the altered right link of 6
                          // back to 2, so end is never reached.
                          for (auto it = tree.begin(); it != tree.end(); ++it) {
                          }
                      }),
                      decode_error);
        }

        // Puts a decode handler that returns in place for one test: the setters must
        // raise all the same.
        struct ReturningDecodeHandler
        {
            // The initialiser saves the current handler before the constructor body replaces it.
            // The setting is shared by the whole program, so the destructor must put it back or
            // later tests would run with the silent handler.
            std::function<void()> m_saved = Settings::m_decode_error;
            ReturningDecodeHandler() { Settings::m_decode_error = [] {}; }
            ~ReturningDecodeHandler() { Settings::m_decode_error = m_saved; }
        };

        // Mapping calls that touch the record at address 0.
        std::size_t callsAtZero(const test::TestDRAMPrefix &prefix)
        {
            std::size_t n = 0;
            for (const auto &call : prefix.m_calls) {
                // A limit of 24 instead of 0 also catches a write aimed directly at one of the
                // three links, at offsets 0, 8 or 16.
                n += call.m_address < 24 ? 1 : 0;
            }
            return n;
        }

        TEST_F(VSgtreeTest, LinkSettersRefuseANullTarget)
        {
            using Traits = U64Tree::traits;
            U64Tree tree(m_memspace);
            const U64Node node = *tree.insert_equal(std::uint64_t(1));
            // Two kinds of null: a handle without a memory space, and one with a real space but
            // address 0. The second could really be mapped, so a check for a missing space alone
            // would let it through.
            const U64Node targets[] = {U64Node(), U64Node(m_memspace, 0)};
            using Setter = void (*)(const U64Node &, const U64Node &);
            const Setter setters[] = {&Traits::set_parent, &Traits::set_left, &Traits::set_right};
            for (bool returning_handler : {false, true}) {
                // The optional puts the handler in place only on the second pass, and its
                // destructor restores the old one when that pass ends.
                std::optional<ReturningDecodeHandler> handler;
                if (returning_handler) {
                    handler.emplace();
                }
                for (const auto &target : targets) {
                    for (const Setter set : setters) {
                        EXPECT_EQ(test::descOf<IOException>([&] { set(target, node); }), decode_error);
                        // A null target is refused even when the value is null too, so clearing a
                        // link is no exception.
                        EXPECT_EQ(test::descOf<IOException>([&] { set(target, U64Node()); }), decode_error);
                    }
                }
            }
            // Raising the error is not enough; the refusal must come before the record at address
            // 0 is mapped.
            EXPECT_EQ(callsAtZero(*m_space.m_prefix), 0u);
            // A null value is a link cleared, not damage.
            Traits::set_left(node, U64Node());
            EXPECT_EQ(linksAt(m_memspace, node.getAddress()).left, 0u);
        }

        // Key 2's parent link damaged to 0: taking it out would write its parent's
        // child link through a null handle.
        TEST_F(VSgtreeTest, NodeWhoseParentLinkIsZeroIsNotUnlinkedThroughAddressZero)
        {
            using Algorithms = U64Tree::algorithms;
            for (bool by_unlink : {true, false}) {
                // Each pass needs its own space, because the damage is permanent and the recorded
                // calls must belong to one run.
                test::TestDRAMSpace space;
                U64Tree tree(space.m_memspace);
                for (std::uint64_t k : {4u, 2u, 6u}) {
                    tree.insert_equal(k);
                }
                U64Node two = *tree.find(std::uint64_t(2));
                {
                    MemLock lock = space.m_memspace.getPrefix().mapRange(two.getAddress(), 24, AccessOptions::write);
                    // Clears only the first 8 bytes, the parent link, and leaves both child links
                    // as they were.
                    std::memset(lock.getBuffer(), 0, 8);
                }
                // find returns a node that is already mapped, so the handle is made again from the
                // address alone and the run begins by reading the damaged record.
                two = U64Node(space.m_memspace, two.getAddress());
                // Must come after the setup, so that the check for address 0 sees only what the
                // run itself maps.
                space.m_prefix->m_calls.clear();
                const auto run = [&] {
                    if (by_unlink) {
                        tree.unlink(two);
                    } else {
                        U64Node head = tree.headNode();
                        U64Node none;
                        // Calls the relinking step directly with a null replacement, as fits key
                        // 2, which has no children. This shows that the step refuses the null
                        // parent by itself and does not rely on unlink to do it.
                        Algorithms::replace_own(two, none, head);
                    }
                };
                EXPECT_EQ(test::descOf<IOException>(run), decode_error) << by_unlink;
                EXPECT_EQ(callsAtZero(*space.m_prefix), 0u) << by_unlink;
            }
        }

    }
}
