/*
 * Checks how a v_sgtree is walked in key order, which handles its link getters return, and how
 * join seeks a key with a stack that the caller owns. The walks compare iterators with sorted
 * keys, forward from begin and backward from end. In the join tests one stack is passed from call
 * to call: the found node sits at its back, the next seek resumes from what the stack holds, and a
 * false result leaves it empty. Small fixed trees pin down exact stacks, while a larger one
 * compares resumed seeks with seeks on an empty stack.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx
{
    namespace
    {

        using U64Node = bindex_intrusive_node<std::uint64_t>;
        using U64Tree = v_sgtree<U64Node>;
        using Traits = U64Tree::traits;
        using Comp = U64Tree::comp_t;

        std::uint64_t keyOf(const U64Node &node) { return node->get_key(); }

        std::vector<std::uint64_t> stackKeys(const U64Tree::join_stack &stack)
        {
            std::vector<std::uint64_t> keys;
            for (const auto &node : stack) {
                keys.push_back(keyOf(node));
            }
            return keys;
        }

        class VSgtreeIteratorTest : public ::testing::Test
        {
        protected:
            Memspace m_memspace = DRAMSpace::create(256);
        };

        TEST_F(VSgtreeIteratorTest, EmptyTreeEndsMeetAndDecrementStaysAtEnd)
        {
            U64Tree tree(m_memspace);
            EXPECT_TRUE(tree.begin() == tree.end());
            EXPECT_TRUE(tree.empty());
            auto it = tree.end();
            // With no node to step back to, the decrement must leave the iterator at end rather
            // than move it to an invalid position.
            --it;
            EXPECT_TRUE(it == tree.end());
            U64Tree::join_stack stack;
            EXPECT_FALSE(tree.join(stack, std::uint64_t(1), Comp(), 1));
            EXPECT_TRUE(stack.empty());
            EXPECT_FALSE(tree.join(stack, std::uint64_t(1), Comp(), -1));
            EXPECT_TRUE(stack.empty());
        }

        TEST_F(VSgtreeIteratorTest, NullTreeHandleIsEmpty)
        {
            U64Tree tree;
            EXPECT_TRUE(tree.begin() == tree.end());
            // A default-constructed tree has no memory space, so begin has to yield a null node
            // without mapping a head.
            EXPECT_TRUE(tree.begin()->isNull());
            EXPECT_TRUE(tree.empty());
        }

        TEST_F(VSgtreeIteratorTest, OneNodeTreeStepsToEndAndBack)
        {
            U64Tree tree(m_memspace);
            auto node = tree.insert_equal(std::uint64_t(9));
            EXPECT_TRUE(tree.begin() == node);
            auto it = tree.begin();
            // The only node is both leftmost and rightmost, so one step forward reaches end and
            // one step back from end must find the node again.
            ++it;
            EXPECT_TRUE(it == tree.end());
            --it;
            EXPECT_TRUE(it == node);
            EXPECT_FALSE(tree.empty());
        }

        TEST_F(VSgtreeIteratorTest, TraitsGettersReturnUnmappedHandles)
        {
            U64Tree tree(m_memspace);
            auto root = tree.insert_equal(std::uint64_t(2));
            tree.insert_equal(std::uint64_t(1));
            U64Node r = *root;
            U64Node parent = Traits::get_parent(r);
            // The root's parent link names the tree head, not 0, so the address returned is that
            // of the tree itself.
            EXPECT_EQ(parent.getAddress(), tree.getAddress());
            EXPECT_FALSE(parent.isAttached());
            U64Node left = Traits::get_left(r);
            EXPECT_EQ(keyOf(left), 1u);
            EXPECT_EQ(Traits::get_left(left).getAddress(), 0u);
            EXPECT_EQ(Traits::get_right(left).getAddress(), 0u);
            // A missing child still comes back as a handle bound to the memory space, only with
            // address 0. A handle with no space at all, like the one below, gives a parent without
            // one.
            EXPECT_EQ(Traits::get_right(left).getMemspacePtr(), &m_memspace);
            U64Node none;
            EXPECT_TRUE(Traits::get_parent(none).isNull());
            EXPECT_EQ(Traits::get_parent(none).getMemspacePtr(), nullptr);
        }

        TEST_F(VSgtreeIteratorTest, WalksBothWaysOverAThousandNodes)
        {
            U64Tree tree(m_memspace);
            std::vector<std::uint64_t> keys;
            for (std::uint64_t i = 0; i < 1000; ++i) {
                // 7919 shares no factor with 1000, so the products modulo 1000 visit 0 to 999 once
                // each in scattered order: 0, 919, 838 and so on.
                const std::uint64_t k = (i * 7919) % 1000;
                tree.insert_equal(k);
                keys.push_back(k);
            }
            std::sort(keys.begin(), keys.end());
            std::vector<std::uint64_t> forward, backward;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                forward.push_back(keyOf(*it));
            }
            for (auto it = tree.end(); it != tree.begin();) {
                // Decrement comes before the read because end holds no key; the loop stops once
                // the leftmost node has been read.
                --it;
                backward.push_back(keyOf(*it));
            }
            std::reverse(backward.begin(), backward.end());
            EXPECT_EQ(forward, keys);
            EXPECT_EQ(backward, keys);
        }

        // Root 50; 30 with children 20 and 40; 70.
        class VSgtreeJoinTest : public VSgtreeIteratorTest
        {
        protected:
            // The base fixture's memory space is constructed before this member and destroyed
            // after it, so the tree has its space for its whole life.
            U64Tree m_tree {m_memspace};

            void SetUp() override
            {
                for (std::uint64_t k : {50u, 30u, 70u, 20u, 40u}) {
                    m_tree.insert_equal(k);
                }
                // The expected stacks below depend on this shape. A fatal failure here makes gtest
                // skip the test body, so a changed root is reported once instead of as many stack
                // mismatches.
                ASSERT_EQ(keyOf(Traits::get_parent(m_tree.headNode())), 50u);
            }

            bool join(U64Tree::join_stack &stack, std::uint64_t key, int direction)
            {
                return m_tree.join(stack, key, Comp(), direction);
            }
        };

        TEST_F(VSgtreeJoinTest, ForwardSeeksResumeOnOneStack)
        {
            struct Step
            {
                std::uint64_t key;
                // Expected keys from the bottom of the stack to its back, the back being the node
                // found.
                std::vector<std::uint64_t> stack;
                bool result;
            };
            // The order of the rows matters, as each starts from the stack the previous one left.
            // Seeking 40 after 35 stops at the same node and adds one more 40, while seeking 60
            // drops all the smaller entries and leaves only 70.
            const Step steps[] = {
                {25, {50, 50, 30}, true},         {35, {50, 50, 50, 40}, true}, {40, {50, 50, 50, 40, 40}, true},
                {60, {70}, true},                 {80, {}, false},
                // After a false result the next seek starts again: root, then leftmost.
                {10, {50, 20, 20}, true},
            };
            U64Tree::join_stack stack;
            for (const auto &step : steps) {
                EXPECT_EQ(join(stack, step.key, 1), step.result) << step.key;
                EXPECT_EQ(stackKeys(stack), step.stack) << step.key;
            }
        }

        TEST_F(VSgtreeJoinTest, BackwardSeekStopsAtTheGreatestNodeNotAfterTheKey)
        {
            U64Tree::join_stack stack;
            EXPECT_TRUE(join(stack, 45, -1));
            EXPECT_EQ(stackKeys(stack), (std::vector<std::uint64_t>{30, 40}));
            EXPECT_TRUE(join(stack, 35, -1));
            EXPECT_EQ(keyOf(stack.back()), 30u);
            EXPECT_FALSE(join(stack, 10, -1));
            EXPECT_TRUE(stack.empty());
            // Direction 0 with a key beyond the greatest still succeeds and gives 70, where
            // direction 1 would fail.
            EXPECT_TRUE(join(stack, 100, 0));
            EXPECT_EQ(keyOf(stack.back()), 70u);
        }

        TEST_F(VSgtreeJoinTest, SeeksPastEitherEnd)
        {
            U64Tree::join_stack stack;
            EXPECT_TRUE(join(stack, 1, 1));
            EXPECT_EQ(keyOf(stack.back()), 20u);
            // Clearing makes the next seek start afresh, so each case tests a boundary and not the
            // resumption.
            stack.clear();
            EXPECT_TRUE(join(stack, 70, 1));
            EXPECT_EQ(keyOf(stack.back()), 70u);
            stack.clear();
            EXPECT_FALSE(join(stack, 71, 1));
            EXPECT_TRUE(stack.empty());
            EXPECT_FALSE(join(stack, 19, -1));
            EXPECT_TRUE(stack.empty());
            EXPECT_TRUE(join(stack, 20, -1));
            EXPECT_EQ(keyOf(stack.back()), 20u);
        }

        TEST_F(VSgtreeIteratorTest, ForwardJoinsToIncreasingKeysMatchFreshJoins)
        {
            U64Tree tree(m_memspace);
            for (std::uint64_t i = 0; i < 300; ++i) {
                // 37 shares no factor with 300, so the tree gets every even key from 0 to 598
                // exactly once.
                tree.insert_equal((i * 37) % 300 * 2);
            }
            U64Tree::join_stack resumed;
            for (std::uint64_t key = 0; key <= 600; key += 3) {
                U64Tree::join_stack fresh;
                const bool a = tree.join(resumed, key, Comp(), 1);
                const bool b = tree.join(fresh, key, Comp(), 1);
                ASSERT_EQ(a, b) << key;
                ASSERT_EQ(a, key <= 598) << key;
                if (a) {
                    ASSERT_EQ(keyOf(resumed.back()), keyOf(fresh.back())) << key;
                    // Rounds up to the next even key: 3 gives 4 and 6 stays 6. Key 600 is the one
                    // step with no node at or after it.
                    ASSERT_EQ(keyOf(fresh.back()), (key + 1) / 2 * 2) << key;
                }
            }
            U64Tree::join_stack back_resumed;
            // Testing before decrementing runs the body for 600 down to 0 and ends without the
            // unsigned counter wrapping inside the loop.
            for (std::uint64_t key = 601; key-- > 0;) {
                U64Tree::join_stack fresh;
                const bool a = tree.join(back_resumed, key, Comp(), -1);
                const bool b = tree.join(fresh, key, Comp(), -1);
                ASSERT_EQ(a, b) << key;
                ASSERT_TRUE(a);
                // Rounds down to an even key, capped at the greatest: 7 gives 6, and both 600 and
                // 599 give 598. Key 0 is present, so each backward seek succeeds.
                ASSERT_EQ(keyOf(back_resumed.back()), std::min<std::uint64_t>(key / 2 * 2, 598)) << key;
                ASSERT_EQ(keyOf(fresh.back()), keyOf(back_resumed.back())) << key;
            }
        }

    }
}
