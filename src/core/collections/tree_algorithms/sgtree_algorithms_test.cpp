/*
 * Checks the scapegoat tree code at three levels: the integer height bound, subtree counting, and
 * the rebuild that follows an insertion that lands too deep. Small trees written as shape strings
 * give exact expected counts and shapes, while the access log shows which records a call read or
 * wrote. The insertion helper searches, links and then rebalances, in that order, and keeps the
 * node count and its maximum for its callers. A long random run finally mixes three ways of
 * inserting with erasure and whole-tree rebuilds, comparing the tree with an independent checker
 * after each change.
 */
#include "core/collections/tree_algorithms/sgtree_algorithms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/memory_tree.hpp"

namespace tvx
{
    namespace
    {

        using intrusive::detail::h_alpha_sqrt2_t;
        using testing::KeyLess;
        using testing::MemNodePtr;
        using testing::MemTreeSpace;
        using testing::RecordingTreeTraits;
        using SgAlgo = intrusive::sgtree_algorithms<RecordingTreeTraits>;
        using Strings = std::vector<std::string>;

        TEST(ScapegoatHeightTest, HeightBoundTable)
        {
            // Most pairs sit on either side of a step. For n = 11, k is 3 and t is floor(8 *
            // sqrt2) + 1 = 12, so 11 < 12 gives 2 * 3 = 6, while 12 gives 7. The last pair has k =
            // 63, where the constant is shifted by 0 and the result is 2 * 63 + 1.
            const std::pair<std::uint64_t, std::uint64_t> cases[] = {
                {0, 0}, {1, 0},  {2, 2},  {3, 3},  {4, 4},  {5, 4},  {6, 5},
                {7, 5}, {8, 6},  {11, 6}, {12, 7}, {16, 8}, {22, 8}, {23, 9},
                {~std::uint64_t(0), 127},
            };
            h_alpha_sqrt2_t h;
            for (const auto &[n, expected] : cases) {
                EXPECT_EQ(h(n), expected) << "n = " << n;
            }
        }

        TEST(ScapegoatHeightTest, StepsUpWhereLogSqrt2Does)
        {
            h_alpha_sqrt2_t h;
            std::vector<std::uint64_t> steps;
            for (std::uint64_t n = 2; n <= 200; ++n) {
                if (h(n) != h(n - 1)) {
                    steps.push_back(n);
                }
            }
            // Steps fall on the powers of two and on the first integer above 2^k * sqrt2: 5.66
            // gives 6, 22.6 gives 23, 181.02 gives 182. At n = 2 the bound jumps from 0 straight
            // to 2, because no integer lies between sqrt2 and 2.
            EXPECT_EQ(steps, (std::vector<std::uint64_t>{2, 3, 4, 6, 8, 12, 16, 23, 32, 46, 64, 91, 128, 182}));
            // Exactly floor(2 log2 n) around every power of two.
            for (std::uint64_t k = 2; k < 64; ++k) {
                const std::uint64_t p = std::uint64_t(1) << k;
                EXPECT_EQ(h(p), 2 * k);
                // This is why k starts at 2: for k = 1 it would expect h(1) = 1, but h(1) is 0.
                // With k = 2, h(3) = 3.
                EXPECT_EQ(h(p - 1), 2 * k - 1) << k;
            }
        }

        TEST(ScapegoatCountTest, CountsSubtrees)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "8(4(2(1,3),6(5,)),12(10(,11),14))");
            EXPECT_EQ(SgAlgo::count(MemNodePtr()), 0u);
            // The header's parent link names the root, so this counts the whole tree without
            // naming its root key.
            EXPECT_EQ(SgAlgo::count(RecordingTreeTraits::get_parent(header)), 11u);
            EXPECT_EQ(SgAlgo::count(space.find("5")), 1u);
            EXPECT_EQ(SgAlgo::count(space.find("4")), 6u);
            EXPECT_EQ(SgAlgo::count(space.find("12")), 4u);
            EXPECT_EQ(SgAlgo::count(space.find("8")), 11u);
            MemTreeSpace chain_space;
            testing::buildTree(chain_space, "1(,2(,3(,4(,5))))");
            // With no left links, each step goes right, and the final climb passes 4, 3 and 2
            // before it meets the starting node and stops.
            EXPECT_EQ(SgAlgo::count(chain_space.find("1")), 5u);
            EXPECT_TRUE(space.writes().empty());
        }

        TEST(ScapegoatCountTest, NeverReadsAboveTheSubtree)
        {
            MemTreeSpace space;
            testing::buildTree(space, "8(4(2(1,3),6(5,)),12)");
            space.clearLog();
            EXPECT_EQ(SgAlgo::count(space.find("4")), 6u);
            // The climb compares its position with the starting node before it follows a parent
            // link. From 6 it arrives at 4 and returns there, so neither the parent 8 nor the
            // sibling 12 is touched.
            for (const auto &a : space.accesses()) {
                EXPECT_NE(space.nameOf(a.node), "8");
                EXPECT_NE(space.nameOf(a.node), "12");
            }
        }

        TEST(ScapegoatRebalanceTest, ReturnsWithoutReadingWhenShallowEnough)
        {
            MemTreeSpace space;
            testing::buildTree(space, "1(,2(,3(,4(,5))))");
            MemNodePtr five = space.find("5");
            // Drops what the build and the lookup logged, so that the log holds only the two calls
            // below.
            space.clearLog();
            // A tree size of 1 whatever the depth; depth 4 within h(4) = 4.
            SgAlgo::rebalance_after_insertion(five, 4, 1, h_alpha_sqrt2_t());
            SgAlgo::rebalance_after_insertion(five, 4, 4, h_alpha_sqrt2_t());
            EXPECT_TRUE(space.accesses().empty());
        }

        TEST(ScapegoatRebalanceTest, DepthOneNeverRebuilds)
        {
            // Each size leaves by its own exit. Size 0 passes the first test, since 1 > h(0) = 0,
            // and returns once the climb has reached the root (i = 2 > depth 1). Size 1 returns at
            // once, and size 2 has h(2) = 2, which covers depth 1.
            for (std::uint64_t size : {0u, 1u, 2u}) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, "1(,2)");
                SgAlgo::rebalance_after_insertion(space.find("2"), 1, size, h_alpha_sqrt2_t());
                EXPECT_TRUE(space.writes().empty()) << size;
                EXPECT_EQ(testing::treeShape(header), "1(,2)");
            }
        }

        struct Counts
        {
            std::uint64_t count = 0;
            // Largest count since the last whole-tree rebuild or since the tree was last empty.
            // The height is bounded by this value, not by the current count, as erasing does not
            // make the tree shallower by itself.
            std::uint64_t max_count = 0;
        };

        // Insertion after equal keys as the persistent trees do it; the rebalance
        // sees the count before the insertion, or after it.
        template <typename Algo>
        MemNodePtr insertEqual(MemTreeSpace &space, const MemNodePtr &header, long key, std::uint64_t tag,
                               Counts &counts, bool size_after)
        {
            typename Algo::link_data data;
            std::uint64_t depth = 0;
            // The search only fills the parent, side and depth, so the tree must stay unchanged
            // until link uses them.
            Algo::link_equal_upper_bound(header, key, KeyLess(), data, &depth, counts.count);
            MemNodePtr node = space.makeNode(key, "", tag);
            Algo::link(header, node, data.parent, data.as_left);
            const std::uint64_t before = counts.count++;
            // Must follow link, because the rebalance climbs from the new node through its parent
            // links.
            Algo::rebalance_after_insertion(node, depth, size_after ? counts.count : before, h_alpha_sqrt2_t());
            counts.max_count = std::max(counts.max_count, counts.count);
            return node;
        }

        struct InsertionCase
        {
            const char *what;
            std::vector<long> keys;
            bool size_after;
            // Needs one entry for each key, as shapes[i] is compared after keys[i] goes in.
            Strings shapes;  // after each insertion
        };

        TEST(ScapegoatRebalanceTest, WorkedInsertionShapes)
        {
            // In the first case key 6 lands at depth 5 > h(5) = 4. Climbing from it, the subtrees
            // of 5, 4 and 3 hold 2, 3 and 4 nodes and pass; that of 2 has size 5 at i = 5 and
            // fails, so 2 to 6 are rebuilt. With the count after, h(6) = 5 still allows depth 5,
            // and the rebuild waits for key 7. The descending result is no mirror image, because
            // the fold always starts at the smallest node.
            const InsertionCase cases[] = {
                {"ascending, count before",
                 {1, 2, 3, 4, 5, 6},
                 false,
                 {"1", "1(,2)", "1(,2(,3))", "1(,2(,3(,4)))", "1(,2(,3(,4(,5))))", "1(,5(3(2,4),6))"}},
                {"ascending, count after",
                 {1, 2, 3, 4, 5, 6, 7},
                 true,
                 {"1", "1(,2)", "1(,2(,3))", "1(,2(,3(,4)))", "1(,2(,3(,4(,5))))", "1(,2(,3(,4(,5(,6)))))",
                  "1(,2(,6(4(3,5),7)))"}},
                {"descending, count before",
                 {9, 8, 7, 6, 5, 4},
                 false,
                 {"9", "9(8,)", "9(8(7,),)", "9(8(7(6,),),)", "9(8(7(6(5,),),),)", "9(7(5(4,6),8),)"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = space.makeHeader();
                Counts counts;
                for (std::size_t i = 0; i < c.keys.size(); ++i) {
                    insertEqual<SgAlgo>(space, header, c.keys[i], i, counts, c.size_after);
                    EXPECT_EQ(testing::treeShape(header), c.shapes[i]) << c.what << ", key " << c.keys[i];
                    EXPECT_EQ(testing::checkTree(header).error, "") << c.what;
                }
            }
        }

        TEST(ScapegoatRebalanceTest, TheScapegoatWalkCountsOnlyItsSubtree)
        {
            MemTreeSpace space;
            MemNodePtr header = space.makeHeader();
            Counts counts;
            for (long key : {1, 2, 3, 4, 5}) {
                insertEqual<SgAlgo>(space, header, key, key, counts, false);
            }
            space.clearLog();
            insertEqual<SgAlgo>(space, header, 6, 6, counts, false);
            // The root keeps its place and its links: neither read nor written past the search.
            bool root_written = false;
            for (const auto &a : space.accesses()) {
                // Writes to the root's right link are let through: the rebuilt subtree of 2 hangs
                // there, and both the vine and the fold store its new top in that link.
                root_written = root_written || (a.write && space.nameOf(a.node) == "1" && a.link != testing::Link::right);
            }
            EXPECT_FALSE(root_written);
            EXPECT_EQ(space.nameOf(header.record().parent), "1");
        }

        // ---- randomised insert and erase ----

        // Whole-tree rebuild after an erase when the count fell below max / sqrt2.
        bool wantsRebuild(const Counts &c) { return 2 * c.count * c.count < c.max_count * c.max_count; }

        TEST(ScapegoatStressTest, MixedInsertAndEraseKeepTheTreeSound)
        {
            using Plain = intrusive::sgtree_algorithms<testing::MemTreeTraits>;
            h_alpha_sqrt2_t h;
            // The fixed seed repeats the same sequence in each run, so a failing step number can
            // be reproduced.
            std::mt19937_64 random(0x7a3c915);
            MemTreeSpace space;
            MemNodePtr header = space.makeHeader();
            Counts counts;
            std::vector<MemNodePtr> live;
            std::uint64_t tag = 0;
            std::uint64_t rebuilds = 0;
            std::uint64_t peak = 0;
            for (int step = 0; step < 6000; ++step) {
                const unsigned roll = random() % 100;
                // Grow for a while, then shrink, then mix.
                const unsigned erase_share = step < 2000 ? 30 : (step < 3500 ? 75 : 50);
                // Only 64 distinct keys, so a tree of more than 64 nodes must hold equal ones, and
                // the unique insertion often finds its key taken.
                const long key = long(random() % 64);
                if (roll >= erase_share || live.empty()) {
                    const unsigned how = random() % 3;
                    if (how == 0) {
                        live.push_back(insertEqual<Plain>(space, header, key, ++tag, counts, false));
                    } else if (how == 1) {
                        Plain::insert_commit_data commit;
                        std::uint64_t depth = 0;
                        auto [found, fresh] =
                            Plain::insert_unique_check(header, key, KeyLess(), commit, &depth, counts.count);
                        if (!fresh) {
                            ASSERT_EQ(found.key(), key);
                            // The check wrote nothing into the tree, so this step has nothing to
                            // verify and the counts stay as they are.
                            continue;
                        }
                        MemNodePtr node = space.makeNode(key, "", ++tag);
                        ++counts.count;
                        Plain::link(header, node, commit.parent, commit.as_left);
                        Plain::rebalance_after_insertion(node, depth, counts.count, h);
                        counts.max_count = std::max(counts.max_count, counts.count);
                        live.push_back(node);
                    } else {
                        MemNodePtr node = space.makeNode(key, "", ++tag);
                        // Counted before the search, so here the walk bound and the rebalance both
                        // get the size after the insertion, unlike in insertEqual above.
                        ++counts.count;
                        std::uint64_t depth = 0;
                        Plain::insert_equal_upper_bound(header, node, KeyLess(), &depth, counts.count);
                        Plain::rebalance_after_insertion(node, depth, counts.count, h);
                        counts.max_count = std::max(counts.max_count, counts.count);
                        live.push_back(node);
                    }
                } else {
                    const std::size_t at = random() % live.size();
                    MemNodePtr node = live[at];
                    live.erase(live.begin() + at);
                    // Lowered while the node is still linked, so the bound lags the tree by one,
                    // which walk_bound's spare step allows for.
                    --counts.count;
                    {
                        // The inner block ends the life of info, releasing its three node handles
                        // before any rebuild starts.
                        Plain::data_for_rebalance info;
                        Plain::erase_impl(header, node, info, counts.count);
                    }
                    // With a maximum of 10, a count of 8 gives 128 < 100 and leaves the tree
                    // alone, while 7 gives 98 < 100 and rebuilds it. An empty tree is skipped, as
                    // it would otherwise meet the condition and be counted as a rebuild.
                    if (counts.count != 0 && wantsRebuild(counts)) {
                        Plain::rebalance(header, counts.count);
                        // The rebuilt tree has minimal height, which is within h(count), so the
                        // maximum can start again from here.
                        counts.max_count = counts.count;
                        ++rebuilds;
                    }
                    if (counts.count == 0) {
                        counts.max_count = 0;
                    }
                }

                peak = std::max(peak, counts.count);
                auto check = testing::checkTree(header);
                ASSERT_EQ(check.error, "") << "step " << step;
                ASSERT_EQ(check.nodes, counts.count) << "step " << step;
                ASSERT_LE(check.height, h(counts.max_count)) << "step " << step;
                MemNodePtr root = testing::MemTreeTraits::get_parent(header);
                ASSERT_EQ(Plain::count(root, counts.count), counts.count) << "step " << step;
                if (step % 50 == 0) {
                    // Stepping agrees with the checker's order, both ways.
                    std::size_t i = 0;
                    for (MemNodePtr it = testing::MemTreeTraits::get_left(header); !Plain::same_node(it, header);
                         it = Plain::next_node(it, counts.count), ++i) {
                        // Checked before in_order[i] is read, so a walk that runs too long fails
                        // here instead of indexing past the end.
                        ASSERT_LT(i, check.in_order.size());
                        ASSERT_TRUE(Plain::same_node(it, check.in_order[i])) << "step " << step;
                    }
                    ASSERT_EQ(i, check.in_order.size());
                    // Back from the header down to the leftmost node (stepping back from a
                    // leftmost root would give the root again).
                    for (MemNodePtr it = Plain::prev_node(header, counts.count); i > 0;
                         it = Plain::prev_node(it, counts.count)) {
                        // The forward walk left i at the node count, so decrementing first pairs
                        // the last node with the last entry, and i reaches 0 at the leftmost node.
                        ASSERT_TRUE(Plain::same_node(it, check.in_order[--i])) << "step " << step;
                    }
                }
            }
            EXPECT_GT(rebuilds, 0u) << "the run should exercise whole-tree rebuilds";
            // Guards the test itself: on a tree that stayed small, the height and order checks
            // above would prove little.
            EXPECT_GT(peak, 200u) << "the run should grow a tree of some height";
        }

    }
}
