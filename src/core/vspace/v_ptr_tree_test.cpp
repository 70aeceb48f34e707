/*
 * Runs the scapegoat tree algorithms over nodes kept as records in a test memory space and checks
 * them against a sorted vector. One header record anchors the tree, and the test itself keeps
 * count and max_count in step with each change. It inserts 300 shuffled keys, erases 150 nodes,
 * then drops the mappings and reads the tree again through a new handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/collections/tree_algorithms/sgtree_algorithms.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/persistent_tree.hpp"

namespace tvx
{
    namespace
    {

        using test::PersistentNodeTraits;
        using Algo = intrusive::sgtree_algorithms<PersistentNodeTraits>;
        using node_ptr = PersistentNodeTraits::node_ptr;

        // Starts at the header's left link, the smallest node, and follows successors until the
        // walk returns to the header; with the header linked to itself the result is empty.
        std::vector<std::uint64_t> inOrder(const node_ptr &header, std::uint64_t count)
        {
            std::vector<std::uint64_t> keys;
            for (node_ptr it = PersistentNodeTraits::get_left(header); !Algo::same_node(it, header);
                 it = Algo::next_node(it, count)) {
                keys.push_back(PersistentNodeTraits::key(it));
            }
            return keys;
        }

        TEST(PersistentTreeTest, InsertAndEraseOverNodesInADRAMSpace)
        {
            test::TestDRAMSpace space;
            Memspace &memspace = space.m_memspace;
            node_ptr header(memspace, memspace.alloc(sizeof(test::o_tree_node)));
            header.modify().m_left = header.getAddress();
            header.modify().m_right = header.getAddress();

            std::mt19937_64 random(0x5eed);
            std::vector<std::uint64_t> keys(300);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                keys[i] = i * 3 + 1;
            }
            std::shuffle(keys.begin(), keys.end(), random);

            intrusive::detail::h_alpha_sqrt2_t h;
            std::uint64_t count = 0;
            std::uint64_t max_count = 0;
            std::vector<node_ptr> nodes;
            for (std::uint64_t key : keys) {
                node_ptr node(memspace, memspace.alloc(sizeof(test::o_tree_node)));
                node.modify().m_key = key;
                // Counted before linking, so the insertion and the rebalancing both get the size
                // with the new node; depth carries the insertion's result from one to the other.
                ++count;
                std::uint64_t depth = 0;
                Algo::insert_equal_upper_bound(header, node, test::PersistentKeyLess(), &depth, count);
                Algo::rebalance_after_insertion(node, depth, count, h);
                max_count = std::max(max_count, count);
                nodes.push_back(node);
            }
            std::vector<std::uint64_t> expected = keys;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(inOrder(header, count), expected);
            // Every node and the header were written.
            EXPECT_EQ(space.takeDirtyPages(), keys.size() + 1);
            EXPECT_FALSE(memspace.getModified().empty());

            std::shuffle(nodes.begin(), nodes.end(), random);
            for (std::size_t i = 0; i < 150; ++i) {
                node_ptr node = nodes[i];
                --count;
                {
                    Algo::data_for_rebalance info;
                    Algo::erase_impl(header, node, info, count);
                }
                // Integer form of count < max_count / sqrt(2), the point where the whole tree is
                // rebalanced. From 300 it first holds at 212 (89888 < 90000); max_count then drops
                // to 212, and the next hit would be 149, just below the final 150.
                if (count != 0 && 2 * count * count < max_count * max_count) {
                    Algo::rebalance(header, count);
                    max_count = count;
                }
                // The erased record is not freed, so its key is still readable; keys are distinct,
                // so find hits the matching one.
                expected.erase(std::find(expected.begin(), expected.end(), PersistentNodeTraits::key(node)));
            }
            EXPECT_GT(space.takeDirtyPages(), 0u);

            // Fresh handles see what was written through the others.
            for (node_ptr &node : nodes) {
                node.detach();
            }
            header.detach();
            node_ptr fresh(memspace, header.getAddress());
            EXPECT_EQ(inOrder(fresh, count), expected);
            // The header's parent link is the root, so this counts the nodes really reachable from
            // it.
            EXPECT_EQ(Algo::count(PersistentNodeTraits::get_parent(fresh), count), count);
        }

    }
}
