/*
 * Checks binary search tree algorithms that work on bare node links, covering bound searches,
 * in-order stepping, join stacks and the behaviour on damaged links. Trees are built from short
 * shape strings in a memory space that logs link accesses, so a test can compare results by node
 * label and also assert which links were read or written. Each tree hangs from a header whose
 * parent link names the root and whose left link names the first node; the header, shown as "H",
 * also stands for "no such node". Join stacks must be started with a begin call and then carry
 * their position from one seek to the next. The damaged-link tests pass a node count, which lets a
 * walk that goes round be reported as corrupt data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/collections/tree_algorithms/tree_algorithms.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/memory_tree.hpp"

namespace tvx
{
    namespace
    {

        using testing::KeyLess;
        using testing::MemNodePtr;
        using testing::MemTreeSpace;
        using testing::RecordingTreeTraits;
        using Algo = intrusive::detail::tree_algorithms<RecordingTreeTraits>;
        using Strings = std::vector<std::string>;

        // A null pointer becomes "0", so a wrong null result shows up as a plain label mismatch
        // instead of asking a node that does not exist for its label.
        std::string nameOf(const MemNodePtr &p) { return p.getAddress() == 0 ? "0" : p.label(); }

        // ---- bound searches ----

        enum class Search
        {
            // First node whose key is not before the searched key. Among equal keys this is the
            // first in order, wherever it sits in the tree.
            lower,
            // A node equal to the key if there is one, otherwise the last node before it. With 10,
            // 20, 30 and key 25 this gives 20.
            lower_equal,
            // A node equal to the key if there is one, otherwise the first node after it. With 10,
            // 20, 30 and key 25 this gives 30.
            upper_equal
        };

        // Runs the chosen search with its default count limit. The last kind leaves the switch by
        // break and is served by the final return, so every path through the function returns a
        // value.
        MemNodePtr search(Search which, const MemNodePtr &header, long key)
        {
            switch (which) {
            case Search::lower:
                return Algo::lower_bound(header, key, KeyLess());
            case Search::lower_equal:
                return Algo::lower_equal_bound(header, key, KeyLess());
            case Search::upper_equal:
                break;
            }
            return Algo::upper_equal_bound(header, key, KeyLess());
        }

        struct BoundCase
        {
            // A node is written as label(left,right), and either side may be blank: "1(,2)" is 1
            // with only a right child. A letter after the number tells equal keys apart, so 5a and
            // 5b both have key 5.
            const char *shape;
            Search which;
            long key;
            // Label of the expected node, or "H" when the search has no match and must hand back
            // the header.
            const char *result;
        };

        // Pins the exact node returned, which matters where keys repeat. For key 5, lower_equal
        // gives 5b in "5b(3(,5a),7)" because the left child 3 is not equal and the search stops
        // there, but 5a in "5b(5a(3,),7)". The plain lower bound gives 5a in both. Callers of the
        // two equal searches therefore cannot count on getting the first or last of several equal
        // nodes.
        TEST(TreeBoundTest, BoundTables)
        {
            const BoundCase cases[] = {
                {"", Search::lower, 5, "H"},
                {"", Search::lower_equal, 5, "H"},
                {"", Search::upper_equal, 5, "H"},
                {"10", Search::lower, 5, "10"},
                {"10", Search::lower, 10, "10"},
                {"10", Search::lower, 12, "H"},
                {"10", Search::lower_equal, 5, "H"},
                {"10", Search::lower_equal, 10, "10"},
                {"10", Search::lower_equal, 12, "10"},
                {"10", Search::upper_equal, 5, "10"},
                {"10", Search::upper_equal, 10, "10"},
                {"10", Search::upper_equal, 12, "H"},
                {"20(10,30)", Search::lower_equal, 25, "20"},
                {"20(10,30)", Search::lower_equal, 35, "30"},
                {"20(10,30)", Search::lower_equal, 5, "H"},
                {"20(10,30)", Search::upper_equal, 25, "30"},
                {"20(10,30)", Search::upper_equal, 5, "10"},
                {"20(10,30)", Search::upper_equal, 35, "H"},
                {"20(10,30)", Search::lower, 25, "30"},
                {"20(10,30)", Search::lower, 20, "20"},
                // Equal keys 5a, 5b between 3 and 7: only the immediate equal child is followed.
                {"5b(3(,5a),7)", Search::lower_equal, 5, "5b"},
                {"5b(5a(3,),7)", Search::lower_equal, 5, "5a"},
                {"5b(3(,5a),7)", Search::lower, 5, "5a"},
                {"5b(5a(3,),7)", Search::lower, 5, "5a"},
                {"5a(3,7(5b,))", Search::upper_equal, 5, "5a"},
                {"5a(3,5b(,7))", Search::upper_equal, 5, "5b"},
                {"5a(3,7(5b,))", Search::lower, 5, "5a"},
                // A chain of equal left children is followed to its end.
                {"5c(5b(5a,),7)", Search::lower_equal, 5, "5a"},
                {"5a(3,5b(,5c))", Search::upper_equal, 5, "5c"},
                // Smaller equal keys without a match: the last of them in every shape.
                {"30b(30a,40)", Search::lower_equal, 35, "30b"},
                {"30a(,30b(,40))", Search::lower_equal, 35, "30b"},
                {"30a(,40(30b,))", Search::lower_equal, 35, "30b"},
                {"40(30a(,30b),)", Search::lower_equal, 35, "30b"},
                {"40(30b(30a,),)", Search::lower_equal, 35, "30b"},
                // Larger equal keys without a match: the first of them in every shape.
                {"40a(30,40b)", Search::upper_equal, 35, "40a"},
                {"30(,40a(,40b))", Search::upper_equal, 35, "40a"},
                {"40b(40a(30,),)", Search::upper_equal, 35, "40a"},
                {"30(,40b(40a,))", Search::upper_equal, 35, "40a"},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                // Building the tree touches links too, so the log is emptied here to leave just
                // the search's own accesses for the checks below.
                space.clearLog();
                MemNodePtr result = search(c.which, header, c.key);
                EXPECT_EQ(nameOf(result), c.result) << c.shape << " search " << int(c.which) << " for " << c.key;
                EXPECT_TRUE(space.writes().empty());
                // The searches read the header's root link and nothing else of it.
                for (const auto &a : space.accesses()) {
                    EXPECT_TRUE(a.node != header.getAddress() || a.link == testing::Link::parent) << c.shape;
                }
            }
        }

        // A null header is not the same as an empty tree: the empty tree answers with its header,
        // while here there is no header to return and the answer is null.
        TEST(TreeBoundTest, NullHeaderGivesNull)
        {
            for (Search which : {Search::lower, Search::lower_equal, Search::upper_equal}) {
                EXPECT_TRUE(Algo::is_null(search(which, MemNodePtr(), 3)));
            }
        }

        // Reference answers over the in-order sequence.
        void checkBoundsAgainstSequence(const MemNodePtr &header, long key)
        {
            // One pass over the sorted nodes yields all three reference answers. For key 5 over 2,
            // 4, 4, 6 they are 6 for the first not before, the second 4 for the last before, and 6
            // for the first after.
            auto order = testing::checkTree(header).in_order;
            const std::string context = testing::treeShape(header) + " key " + std::to_string(key);
            // "H" serves both as the answer when nothing qualifies and as the mark that no node
            // has been taken yet, so no node in these trees may be labelled "H".
            std::string first_not_before = "H";
            std::string last_before = "H";
            std::string first_after = "H";
            bool any_equal = false;
            for (const auto &n : order) {
                if (n.key() >= key && first_not_before == "H") {
                    first_not_before = n.label();
                }
                // Overwritten on every smaller key, so the last one in order remains, while the
                // two "first" answers are guarded and keep their earliest node.
                if (n.key() < key) {
                    last_before = n.label();
                }
                if (n.key() > key && first_after == "H") {
                    first_after = n.label();
                }
                any_equal = any_equal || n.key() == key;
            }
            EXPECT_EQ(nameOf(Algo::lower_bound(header, key, KeyLess())), first_not_before) << context;
            MemNodePtr le = Algo::lower_equal_bound(header, key, KeyLess());
            MemNodePtr ue = Algo::upper_equal_bound(header, key, KeyLess());
            // With equal keys present, which of them the equal searches return depends on the
            // tree's shape, so only the key can be compared. Without a match the answer is one
            // definite node and its label must agree.
            if (any_equal) {
                EXPECT_EQ(le.key(), key) << context;
                EXPECT_EQ(ue.key(), key) << context;
            } else {
                EXPECT_EQ(nameOf(le), last_before) << context;
                EXPECT_EQ(nameOf(ue), first_after) << context;
            }
        }

        TEST(TreeBoundTest, RandomTreesWithEqualKeysAgreeWithTheirSequence)
        {
            using Plain = intrusive::detail::tree_algorithms<testing::MemTreeTraits>;
            // The fixed seed makes the same trees on every run, so a failure can be repeated.
            std::mt19937 random(20240611);
            for (int round = 0; round < 40; ++round) {
                MemTreeSpace space;
                MemNodePtr header = space.makeHeader();
                // Sizes run from 1 to 25 nodes, then start again at 1 from round 25.
                const int n = 1 + round % 25;
                for (int i = 0; i < n; ++i) {
                    // Keys are the even numbers 0 to 14, just eight values, so any tree of nine or
                    // more nodes must hold duplicates. The odd keys probed later fall between them
                    // and exercise the searches without a match.
                    long key = 2 * long(random() % 8);
                    // The insertion index in the label keeps equal keys distinct; two nodes of key
                    // 4 might be "4#0" and "4#7".
                    MemNodePtr node = space.makeNode(key, std::to_string(key) + "#" + std::to_string(i), i);
                    Plain::insert_equal_upper_bound(header, node, KeyLess(), nullptr);
                }
                // The range goes past both ends: -1 is before every key, and 15 and 16 are after
                // every key.
                for (long key = -1; key <= 16; ++key) {
                    checkBoundsAgainstSequence(header, key);
                }
            }
        }

        // ---- in-order stepping ----

        TEST(TreeStepTest, NextAndPrevOnTheWorkedShapes)
        {
            // Stepping off either end normally gives the header. The exception is prev from a
            // first node that is also the root: in "1(,2)", the step back from 1 gives 1 again,
            // not "H".
            struct Case
            {
                const char *shape;
                const char *from;
                const char *next;
                const char *prev;
            };
            const Case cases[] = {
                {"1", "1", "H", "1"},
                {"4(2(1,3),6(5,7))", "7", "H", "6"},
                {"4(2(1,3),6(5,7))", "4", "5", "3"},
                {"4(2(1,3),6(5,7))", "1", "2", "H"},
                {"4(2(1,3),6(5,7))", "3", "4", "2"},
                {"4(2(1,3),6(5,7))", "5", "6", "4"},
                // The leftmost node as the root: stepping back passes the header to the root.
                {"1(,2)", "1", "2", "1"},
                {"1(,2)", "2", "H", "1"},
                {"2(1,)", "2", "H", "1"},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                testing::buildTree(space, c.shape);
                MemNodePtr from = space.find(c.from);
                space.clearLog();
                EXPECT_EQ(nameOf(Algo::next_node(from)), c.next) << c.shape << " from " << c.from;
                EXPECT_EQ(nameOf(Algo::prev_node(from)), c.prev) << c.shape << " from " << c.from;
                EXPECT_TRUE(space.writes().empty());
            }
        }

        // The header acts as the position after the last node, so one step back from it must land
        // on the rightmost node, or on the header itself when the tree is empty.
        TEST(TreeStepTest, PrevOfTheHeaderIsTheLastNode)
        {
            MemTreeSpace space;
            MemNodePtr empty = testing::buildTree(space, "");
            EXPECT_TRUE(Algo::same_node(Algo::prev_node(empty), empty));
            MemNodePtr header = testing::buildTree(space, "4(2(1,3),6(5,7))");
            EXPECT_EQ(nameOf(Algo::prev_node(header)), "7");
        }

        TEST(TreeStepTest, NextOfAnEmptyHeaderEndsAtOnce)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "");
            // An empty tree's header links to itself; stepping must not follow that
            // (with a count of 0 a walk that did would raise rather than hang).
            EXPECT_TRUE(Algo::same_node(Algo::next_node(header, 0), header));
            EXPECT_TRUE(Algo::same_node(Algo::next_node(header), header));
            int steps = 0;
            // The usual forward loop, starting at the header's left link. In an empty tree that
            // link is the header itself, so the end test has to hold before the first step.
            for (MemNodePtr it = RecordingTreeTraits::get_left(header); !Algo::same_node(it, header);
                 it = Algo::next_node(it)) {
                ++steps;
            }
            EXPECT_EQ(steps, 0);
        }

        TEST(TreeStepTest, FullWalksBothWays)
        {
            MemTreeSpace space;
            // The shape mixes full nodes with a lone left child (5 under 6) and a lone right child
            // (11 under 10). Its root is not the first node, which the backward loop below relies
            // on: with a root that has no left child, prev would keep returning the root and never
            // reach the header.
            MemNodePtr header = testing::buildTree(space, "8(4(2(1,3),6(5,)),12(10(,11),14(13,15)))");
            const Strings expected = testing::labels(testing::checkTree(header).in_order);
            Strings forward;
            for (MemNodePtr it = RecordingTreeTraits::get_left(header); !Algo::same_node(it, header);
                 it = Algo::next_node(it)) {
                forward.push_back(it.label());
            }
            EXPECT_EQ(forward, expected);
            Strings backward;
            for (MemNodePtr it = Algo::prev_node(header); !Algo::same_node(it, header); it = Algo::prev_node(it)) {
                // Nodes arrive from last to first; adding each at the front restores ascending
                // order, so both walks compare with the same list.
                backward.insert(backward.begin(), it.label());
            }
            EXPECT_EQ(backward, expected);
        }

        // ---- join stacks ----

        Strings stackLabels(const Algo::join_stack &stack)
        {
            // Labels are listed from the bottom of the stack up, so the last one is the top, the
            // node on which a seek has settled.
            Strings result;
            for (const auto &n : stack) {
                result.push_back(nameOf(n));
            }
            return result;
        }

        // Seven nodes in three full levels with keys ten apart, so a key such as 45 always falls
        // in a gap between two nodes.
        const char *kSeven = "40(20(10,30),60(50,70))";

        // The root is stacked first, and the first node goes on top only when the key is before
        // it. With first node 10, key 5 gives 40, 10, while keys 10 and 15 leave just 40. In a
        // one-node tree both are the same node, hence 10 twice.
        TEST(TreeJoinTest, BeginJoinForward)
        {
            struct Case
            {
                const char *shape;
                long key;
                Strings stack;
            };
            const Case cases[] = {
                {"", 5, {}},
                {kSeven, 10, {"40"}},
                {kSeven, 15, {"40"}},
                {kSeven, 5, {"40", "10"}},
                {"10", 5, {"10", "10"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                Algo::join_stack stack;
                Algo::beginJoinForward(header, stack, c.key, KeyLess());
                EXPECT_EQ(stackLabels(stack), c.stack) << c.shape << " key " << c.key;
            }
            // A null header must be accepted and leave the stack empty, as an empty tree does.
            Algo::join_stack stack;
            Algo::beginJoinForward(MemNodePtr(), stack, 1L, KeyLess());
            EXPECT_TRUE(stack.empty());
        }

        // The stack receives the root and then each right child down to the last node, so a
        // backward pass starts from the end. A left child is not part of that path: "40(20,)"
        // stacks 40 alone.
        TEST(TreeJoinTest, BeginJoinBackward)
        {
            struct Case
            {
                const char *shape;
                Strings stack;
            };
            const Case cases[] = {{"", {}}, {kSeven, {"40", "60", "70"}}, {"40(20,)", {"40"}}};
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                Algo::join_stack stack;
                Algo::beginJoinBackward(header, stack);
                EXPECT_EQ(stackLabels(stack), c.stack) << c.shape;
            }
        }

        // The top of the resulting stack is the first node not before the key. From 40, 10 with
        // key 45, both entries are before the key and are popped; the search goes on to the right
        // of 40, stacks 60, then its left child 50, and finds nothing closer. A node may be
        // stacked twice, so entries are not a plain path from the root.
        TEST(TreeJoinTest, JoinForwardCases)
        {
            struct Case
            {
                Strings start;
                long key;
                bool found;
                Strings stack;
            };
            const Case cases[] = {
                // A key after every key pops everything and finds nothing.
                {{"40"}, 75, false, {}},
                {{"40", "10"}, 75, false, {}},
                // The top equivalent to the key: pushed again, true at once.
                {{"40"}, 40, true, {"40", "40"}},
                // A key before the top's key searches the top's left subtree.
                {{"40"}, 15, true, {"40", "40", "20"}},
                {{"40"}, 25, true, {"40", "40", "30"}},
                {{"40", "10"}, 5, true, {"40", "10", "10"}},
                {{"40", "10"}, 45, true, {"60", "50"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                testing::buildTree(space, kSeven);
                Algo::join_stack stack;
                // Pushed in list order, so the last label of the start list becomes the top from
                // which the seek sets out.
                for (const auto &label : c.start) {
                    stack.push_back(space.find(label));
                }
                EXPECT_EQ(Algo::joinForward(stack, c.key, KeyLess()), c.found) << c.key;
                EXPECT_EQ(stackLabels(stack), c.stack) << c.key;
            }
        }

        // The mirror of the forward seek: the top ends as the last node not after the key. For 35
        // the spine 40, 60, 70 is popped whole, then the search goes left of 40, stacking 20 and
        // then 30. For 45 only 70 and 60 are popped, and 40 is stacked again because nothing in
        // its right subtree is small enough.
        TEST(TreeJoinTest, JoinBackwardCases)
        {
            struct Case
            {
                long key;
                bool found;
                Strings stack;
            };
            const Case cases[] = {
                {5, false, {}},
                {70, true, {"40", "60", "70", "70"}},
                {65, true, {"40", "60", "60"}},
                {35, true, {"20", "30"}},
                {45, true, {"40", "40"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, kSeven);
                Algo::join_stack stack;
                Algo::beginJoinBackward(header, stack);
                EXPECT_EQ(Algo::joinBackward(stack, c.key, KeyLess()), c.found) << c.key;
                EXPECT_EQ(stackLabels(stack), c.stack) << c.key;
            }
        }

        // Starts from the right spine and moves to the first node not before the key; for 45 that
        // is 50. When no such node exists the last node stays on top, so for 75 the top is 70,
        // which is before the key. There is no result flag here to tell that apart, so the top's
        // key has to be compared.
        TEST(TreeJoinTest, JoinBoundCases)
        {
            struct Case
            {
                long key;
                Strings stack;
            };
            const Case cases[] = {
                // After every key: nothing popped, the rightmost node stays on top.
                {75, {"40", "60", "70"}},
                // Before every key: the spine popped, the left spine pushed.
                {5, {"40", "20", "10"}},
                {50, {"40", "60", "50"}},
                {45, {"40", "60", "50"}},
                {60, {"40", "60", "60"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, kSeven);
                Algo::join_stack stack;
                Algo::beginJoinBackward(header, stack);
                Algo::joinBound(stack, c.key, KeyLess());
                EXPECT_EQ(stackLabels(stack), c.stack) << c.key;
            }
        }

        // A seek that fails leaves the stack empty, and seeking again on it keeps finding nothing.
        // Restarting takes a new begin call.
        TEST(TreeJoinTest, EmptyStackSeeksFindNothing)
        {
            Algo::join_stack stack;
            EXPECT_FALSE(Algo::joinForward(stack, 1L, KeyLess()));
            EXPECT_FALSE(Algo::joinBackward(stack, 1L, KeyLess()));
            Algo::joinBound(stack, 1L, KeyLess());
            EXPECT_TRUE(stack.empty());
        }

        TEST(TreeJoinTest, ForwardSeeksResumeFromTheRememberedStack)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(
                space, "80(40(20(10,30),60(50,70)),120(100(90,110),140(130,150)))");
            Algo::join_stack stack;
            Algo::beginJoinForward(header, stack, 0L, KeyLess());
            // One stack serves the whole run, which works because the keys ascend: nodes popped as
            // too small can never be wanted again. Each answer is checked against a fresh search
            // from the root.
            for (long key = 0; key <= 160; key += 5) {
                space.clearLog();
                const bool found = Algo::joinForward(stack, key, KeyLess());
                MemNodePtr expected = Algo::lower_bound(header, key, KeyLess());
                // Reached at key 155, past the last node 150. The stack is used up at that point,
                // so the loop ends.
                if (Algo::same_node(expected, header)) {
                    EXPECT_FALSE(found) << key;
                    EXPECT_TRUE(stack.empty()) << key;
                    break;
                }
                // Must be fatal, since an empty stack has no top for the next line to read.
                ASSERT_TRUE(found) << key;
                EXPECT_EQ(nameOf(stack.back()), nameOf(expected)) << key;
            }
        }

        TEST(TreeJoinTest, AResumedSeekDoesNotDescendFromTheRoot)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(
                space, "80(40(20(10,30),60(50,70)),120(100(90,110),140(130,150)))");
            Algo::join_stack stack;
            Algo::beginJoinForward(header, stack, 0L, KeyLess());
            ASSERT_TRUE(Algo::joinForward(stack, 25L, KeyLess()));
            // The begin call stacked 80 and 10, as 0 is before the first key. Seeking 25 pops 10,
            // stacks 80 again, then 40, skips 20 as too small and stacks its right child 30.
            EXPECT_EQ(stackLabels(stack), (Strings{"80", "80", "40", "30"}));
            space.clearLog();
            // For 35 only 30 is popped and 40 is the candidate. The search then looks for
            // something smaller that still fits: left to 20, right to 30, right to nothing. Those
            // three reads are the whole trace, with none of 80.
            ASSERT_TRUE(Algo::joinForward(stack, 35L, KeyLess()));
            EXPECT_EQ(nameOf(stack.back()), "40");
            // The climb stopped at 40: the descent starts there, not at the root.
            EXPECT_EQ(space.trace(), (Strings{"40.left", "20.right", "30.right"}));
            // A later, larger key climbs further and still finds its node.
            ASSERT_TRUE(Algo::joinForward(stack, 110L, KeyLess()));
            // 110 is after 80 as well, so the seek has to move into the root's right subtree,
            // where it passes 120 and 100 on the way.
            EXPECT_EQ(nameOf(stack.back()), "110");
        }

        TEST(TreeJoinTest, BackwardSeeksResumeFromTheRememberedStack)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "40(20(10,30),60(50,70))");
            Algo::join_stack stack;
            Algo::beginJoinBackward(header, stack);
            Strings tops;
            // Backward seeks need descending keys on a shared stack. A key may fall in a gap, as
            // 55 does and gives 50, or repeat the previous answer, as 70 does after 75.
            for (long key : {75L, 70L, 55L, 50L, 41L, 30L, 12L}) {
                ASSERT_TRUE(Algo::joinBackward(stack, key, KeyLess())) << key;
                tops.push_back(nameOf(stack.back()));
            }
            EXPECT_EQ(tops, (Strings{"70", "70", "50", "50", "40", "30", "10"}));
            EXPECT_FALSE(Algo::joinBackward(stack, 5L, KeyLess()));
            EXPECT_TRUE(stack.empty());
        }

        // ---- links damaged into a cycle ----

        void expectCorrupt(const std::function<void()> &call, const std::string &what)
        {
            // Returning normally is recorded as a failure under the given name, and the test
            // carries on with its next call. Only IOException with exactly this text counts;
            // another exception type is not caught here.
            try {
                call();
                ADD_FAILURE() << what << ": nothing thrown";
            } catch (const IOException &e) {
                EXPECT_EQ(e.getDesc(), "Data decoding error: corrupt data detected\n") << what;
            }
        }

        TEST(TreeCorruptLinksTest, LeftCycleRaisesTheDecodeError)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "4(2(1,3),6(5,7))");
            // 1's left link names the root: every descent to the left goes round.
            space.find("1").record().left = space.find("4").getAddress();
            MemNodePtr root = space.find("4");
            // The true number of nodes. No downward path in a sound tree can visit more than that,
            // so a longer walk proves a cycle.
            const std::uint64_t n = 7;
            space.clearLog();
            // Key 0 is before every key in the tree, so each search below keeps turning left and
            // enters the cycle.
            expectCorrupt([&] { Algo::minimum(root, n); }, "minimum");
            expectCorrupt([&] { Algo::count(root, n); }, "count");
            expectCorrupt([&] { Algo::lower_bound(header, 0L, KeyLess(), n); }, "lower_bound");
            expectCorrupt([&] { Algo::lower_equal_bound(header, 0L, KeyLess(), n); }, "lower_equal_bound");
            expectCorrupt([&] { Algo::upper_equal_bound(header, 0L, KeyLess(), n); }, "upper_equal_bound");
            expectCorrupt(
                [&] {
                    Algo::link_data data;
                    Algo::link_equal_upper_bound(header, 0L, KeyLess(), data, nullptr, n);
                },
                "link_equal_upper_bound");
            expectCorrupt(
                [&] {
                    Algo::insert_commit_data commit;
                    Algo::insert_unique_check(header, 0L, KeyLess(), commit, nullptr, n);
                },
                "insert_unique_check");
            MemNodePtr fresh = space.makeNode(0);
            expectCorrupt([&] { Algo::insert_equal_upper_bound(header, fresh, KeyLess(), nullptr, n); },
                          "insert_equal_upper_bound");
            expectCorrupt(
                [&] {
                    Algo::join_stack stack;
                    // Key 100 is not before the first key, so only the root is stacked. The seek
                    // for 0 then has to go down the left side itself, into the cycle.
                    Algo::beginJoinForward(header, stack, 100L, KeyLess());
                    Algo::joinForward(stack, 0L, KeyLess(), n);
                },
                "joinForward");
            // None of them wrote a link before giving up.
            EXPECT_TRUE(space.writes().empty());
        }

        // The chain 1, 2, 3 leads back to 1 through right links, which catches the walks towards
        // the last node. Stepping back from the header is among them, since it looks for that
        // node. The calls that restructure the tree come last, after those that only search it.
        TEST(TreeCorruptLinksTest, RightCycleRaisesTheDecodeError)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "1(,2(,3))");
            space.find("3").record().right = space.find("1").getAddress();
            MemNodePtr root = space.find("1");
            const std::uint64_t n = 3;
            expectCorrupt([&] { Algo::maximum(root, n); }, "maximum");
            expectCorrupt([&] { Algo::count(root, n); }, "count");
            expectCorrupt([&] { Algo::prev_node(header, n); }, "prev_node of the header");
            expectCorrupt(
                [&] {
                    Algo::join_stack stack;
                    Algo::beginJoinBackward(header, stack, n);
                },
                "beginJoinBackward");
            expectCorrupt([&] { Algo::subtree_to_vine(root, nullptr, n); }, "subtree_to_vine");
            expectCorrupt([&] { Algo::rebalance(header, n); }, "rebalance");
        }

        TEST(TreeCorruptLinksTest, SteppingAndErasingThroughACycle)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "4(2(1,3),6(5,7))");
            // 5 and 6 name each other as left children; 3 names 2 as its right child.
            space.find("5").record().left = space.find("6").getAddress();
            // From 4, the predecessor search enters at 2 and goes right to 3 and back to 2. The
            // successor search enters at 6 and goes left to 5 and back to 6. The root thus meets a
            // cycle in both directions.
            space.find("3").record().right = space.find("2").getAddress();
            const std::uint64_t n = 7;
            MemNodePtr root = space.find("4");
            expectCorrupt([&] { Algo::next_node(root, n); }, "next_node");
            expectCorrupt([&] { Algo::prev_node(root, n); }, "prev_node");
            space.clearLog();
            expectCorrupt(
                [&] {
                    // The root has two children, so erasing it needs its successor, and looking
                    // for that runs into the loop between 5 and 6.
                    Algo::data_for_rebalance info;
                    Algo::erase_impl(header, root, info, n);
                },
                "erase_impl");
            EXPECT_TRUE(space.writes().empty()) << "the successor search comes before any write";
        }

        TEST(TreeCorruptLinksTest, SubtreeRootWithoutParentIsCorrupt)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "2(1,3)");
            // The header still names 2 as the root, so the damage is visible only from the node's
            // own side. Both calls must notice the missing parent before they change any link.
            space.find("2").record().parent = 0;
            space.clearLog();
            expectCorrupt([&] { Algo::rebalance(header, 3); }, "rebalance");
            expectCorrupt([&] { Algo::compress_subtree(space.find("2"), 1); }, "compress_subtree");
            EXPECT_TRUE(space.writes().empty());
        }

        TEST(TreeCorruptLinksTest, ChainTooShortForTheFoldIsCorrupt)
        {
            // Here the walk runs off the end of the chain instead of going round: the fold asks
            // for more nodes than the three that are linked.
            MemTreeSpace space;
            testing::buildVine(space, {"1", "2", "3"});
            // Claims six nodes on a vine of three.
            expectCorrupt([&] { Algo::vine_to_subtree(space.find("1"), 6); }, "vine_to_subtree");
        }

        TEST(TreeCorruptLinksTest, SoundTreesPassWithExactAndLaggingCounts)
        {
            // The deepest shapes for their size: every walk takes its longest path.
            for (const char *shape : {"1(,2(,3(,4(,5(,6)))))", "6(5(4(3(2(1,),),),),)"}) {
                // A count of 5 for six nodes is one behind and must still pass. The limit
                // therefore needs slack for one extra node; a strict comparison with the count
                // would report these sound trees as corrupt.
                for (std::uint64_t n : {6u, 5u}) {
                    // Built anew for each count, because the rebalance at the end of the loop body
                    // changes the shape.
                    MemTreeSpace space;
                    MemNodePtr header = testing::buildTree(space, shape);
                    MemNodePtr root = RecordingTreeTraits::get_parent(header);
                    EXPECT_EQ(Algo::count(root, n), 6u);
                    EXPECT_EQ(nameOf(Algo::minimum(root, n)), "1");
                    EXPECT_EQ(nameOf(Algo::maximum(root, n)), "6");
                    EXPECT_EQ(nameOf(Algo::lower_bound(header, 6L, KeyLess(), n)), "6");
                    EXPECT_EQ(nameOf(Algo::lower_equal_bound(header, 9L, KeyLess(), n)), "6");
                    EXPECT_EQ(nameOf(Algo::upper_equal_bound(header, 0L, KeyLess(), n)), "1");
                    EXPECT_EQ(nameOf(Algo::next_node(space.find("6"), n)), "H");
                    // In the right-hand chain 1 is both root and first node, so prev returns 1
                    // itself. In the left-hand chain 1 is the deepest leaf and prev reaches the
                    // header. The first character of the shape tells the two apart.
                    EXPECT_EQ(nameOf(Algo::prev_node(space.find("1"), n)), shape[0] == '1' ? "1" : "H");
                    Algo::join_stack stack;
                    Algo::beginJoinBackward(header, stack, n);
                    // Both chains are crossed in full: in the first all six nodes are stacked and
                    // five are popped to reach 1, in the second only 6 is stacked and the search
                    // goes down from there.
                    EXPECT_TRUE(Algo::joinBackward(stack, 1L, KeyLess(), n));
                    Algo::rebalance(header, n);
                    // Either chain must end in the same shape, with the upper levels full and the
                    // last level filled from the left, whichever count was given.
                    EXPECT_EQ(testing::treeShape(header), "4(2(1,3),6(5,))");
                }
            }
        }

    }
}
