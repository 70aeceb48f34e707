/*
 * Runs the intrusive tree algorithms over nodes in a logging memory space and pins their results
 * down to the order of single link writes. The usual path is to build a tree from a shape such as
 * 2(1,3), clear the log, run one algorithm, then compare the log, the new shape and the verdict of
 * checkTree with a table row. H is the header: its parent link holds the root, its left and right
 * links the leftmost and rightmost node. In log strings 1.parent=H is a write and H.parent alone a
 * read. Flattening and folding are checked apart, then together as rebalance.
 */
#include "core/collections/tree_algorithms/tree_algorithms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

        // Null is tested before the label is asked for and gives the same 0 that the log prints
        // for a null link. A node labelled 0 would look the same here, so the fold test that uses
        // such a node compares shapes and log strings instead.
        std::string nameOf(const MemNodePtr &p) { return p.getAddress() == 0 ? "0" : p.label(); }

        // ---- header and extremes ----

        TEST(TreeHeaderTest, IsHeaderTellsTheHeaderFromEveryNode)
        {
            // A shape reads as node(left,right) with an absent side left blank, so 1(,2) has only
            // a right child. The root is the node most like the header: its parent is H and the
            // parent of H is the root, so both lead back to themselves in two steps.
            for (const char *shape : {"", "1", "2(1,)", "1(,2)", "2(1,3)", "4(2(1,3),6(5,7))", "1(,2(,3))"}) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, shape);
                EXPECT_TRUE(Algo::is_header(header)) << shape;
                for (const auto &node : testing::checkTree(header).in_order) {
                    EXPECT_FALSE(Algo::is_header(node)) << shape << " node " << node.label();
                }
                // The log is not cleared after building, so this holds only while buildTree and
                // checkTree leave no writes in it either.
                EXPECT_TRUE(space.writes().empty());
            }
        }

        TEST(TreeHeaderTest, IsHeaderOfNullAndOfAnUnlinkedRecord)
        {
            MemTreeSpace space;
            // A true answer alone does not prove that there is a header: null gets it, and so does
            // a record whose parent link is still 0. A caller that may hold either has to rule it
            // out first.
            EXPECT_TRUE(Algo::is_header(MemNodePtr()));
            EXPECT_TRUE(Algo::is_header(space.makeNode(3)));
        }

        TEST(TreeHeaderTest, IsHeaderReadsFourLinksOfARootWithALeftChild)
        {
            MemTreeSpace space;
            testing::buildTree(space, "2(1,)");
            space.clearLog();
            EXPECT_FALSE(Algo::is_header(space.find("2")));
            // The first two reads go from 2 to H and back to 2, which would happen for the header
            // as well. The left child settles it: 1.parent leads back to 2, so 2 is an ordinary
            // node and its right link need not be read.
            EXPECT_EQ(space.trace(), (Strings{"2.parent", "H.parent", "2.left", "1.parent"}));
        }

        TEST(TreeHeaderTest, IdentityNeedsAddressAndMemorySpace)
        {
            MemTreeSpace a;
            MemTreeSpace b;
            MemNodePtr na = a.makeNode(1);
            MemNodePtr nb = b.makeNode(1);
            // Both spaces hand out the same address for their first record. The next check depends
            // on that, since with different addresses it would pass without looking at the space.
            ASSERT_EQ(na.getAddress(), nb.getAddress());
            EXPECT_FALSE(Algo::same_node(na, nb));
            EXPECT_TRUE(Algo::same_node(na, a.ptr(na.getAddress())));

            // A null read from a 0 link carries its space; a default one has none.
            MemNodePtr from_link = RecordingTreeTraits::get_left(na);
            EXPECT_TRUE(Algo::is_null(from_link));
            EXPECT_TRUE(Algo::is_null(MemNodePtr()));
            EXPECT_EQ(from_link.getMemspacePtr(), &a);
            // Two nulls can differ as nodes because their spaces differ. Tests for null therefore
            // have to go through is_null and not compare with a default pointer.
            EXPECT_FALSE(Algo::same_node(from_link, MemNodePtr()));
        }

        TEST(TreeHeaderTest, MinimumAndMaximum)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "4(2(1,3),6(5,7))");
            MemNodePtr root = RecordingTreeTraits::get_parent(header);
            EXPECT_TRUE(Algo::is_null(Algo::minimum(MemNodePtr())));
            EXPECT_TRUE(Algo::is_null(Algo::maximum(MemNodePtr())));
            // A node without a child on the side being followed is its own extreme, so a leaf
            // returns itself.
            EXPECT_EQ(nameOf(Algo::minimum(space.find("3"))), "3");
            EXPECT_EQ(nameOf(Algo::maximum(space.find("5"))), "5");
            // The header keeps both extremes in its left and right links. Walking down from the
            // root has to end at the same nodes, 1 and 7 here.
            EXPECT_TRUE(Algo::same_node(Algo::minimum(root), RecordingTreeTraits::get_left(header)));
            EXPECT_TRUE(Algo::same_node(Algo::maximum(root), RecordingTreeTraits::get_right(header)));
            EXPECT_EQ(nameOf(Algo::minimum(space.find("6"))), "5");
            EXPECT_TRUE(space.writes().empty());
        }

        // ---- link and the insertion points ----

        struct LinkCase
        {
            const char *shape;
            long key;
            const char *parent;
            // True when the new node becomes the left child of parent. An empty tree also counts
            // as left, with the header as parent.
            bool as_left;
            // Nodes passed on the way down: 0 in an empty tree, and 2 for key 15 in 20(10,30),
            // where the search passes 20 and then 10.
            std::uint64_t depth;
            // Expected order: the link in the parent, then any header link that changes, then
            // parent, right and left of the new node. The first node of a tree sets all three
            // header links.
            Strings writes;
            Strings in_order;
        };

        TEST(TreeLinkTest, SearchThenLinkWritesExactlyTheListedLinks)
        {
            // In the row that adds 10 to a tree holding 10, two records share one label. The equal
            // key sends the search right, so 10.right=10 is a write to the old record and
            // 10.parent=10 one to the new. The old record was the rightmost node, hence H.right
            // changes too.
            const LinkCase cases[] = {
                {"", 1, "H", true, 0, {"H.parent=1", "H.right=1", "H.left=1", "1.parent=H", "1.right=0", "1.left=0"}, {"1"}},
                {"10", 5, "10", true, 1, {"10.left=5", "H.left=5", "5.parent=10", "5.right=0", "5.left=0"}, {"5", "10"}},
                {"10", 10, "10", false, 1, {"10.right=10", "H.right=10", "10.parent=10", "10.right=0", "10.left=0"},
                 {"10", "10"}},
                {"10", 12, "10", false, 1, {"10.right=12", "H.right=12", "12.parent=10", "12.right=0", "12.left=0"},
                 {"10", "12"}},
                // Under a node that is neither extreme: the header is read, not written.
                {"20(10,30)", 15, "10", false, 2, {"10.right=15", "15.parent=10", "15.right=0", "15.left=0"},
                 {"10", "15", "20", "30"}},
                {"20(10,30)", 25, "30", true, 2, {"30.left=25", "25.parent=30", "25.right=0", "25.left=0"},
                 {"10", "20", "25", "30"}},
                // Equal keys: the new one lands after all of them.
                {"7a(,7b)", 7, "7b", false, 2, {"7b.right=7", "H.right=7", "7.parent=7b", "7.right=0", "7.left=0"},
                 {"7a", "7b", "7"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                MemNodePtr node = space.makeNode(c.key, std::to_string(c.key), 100);
                // Fresh records start with all links 0; make that visible to the log.
                space.clearLog();
                Algo::link_data data;
                // Starts at a value that no row expects, so a depth that is never stored shows up
                // as a failure.
                std::uint64_t depth = 99;
                Algo::link_equal_upper_bound(header, c.key, KeyLess(), data, &depth);
                EXPECT_EQ(nameOf(data.parent), c.parent) << c.shape << " + " << c.key;
                EXPECT_EQ(data.as_left, c.as_left) << c.shape << " + " << c.key;
                EXPECT_EQ(depth, c.depth) << c.shape << " + " << c.key;
                EXPECT_TRUE(space.writes().empty()) << "the search writes nothing";
                // Search and link are logged apart. The search only fills data, so nothing in the
                // tree has changed until link is called with that position.
                space.clearLog();
                Algo::link(header, node, data.parent, data.as_left);
                EXPECT_EQ(space.writes(), c.writes) << c.shape << " + " << c.key;
                auto check = testing::checkTree(header);
                EXPECT_EQ(check.error, "") << c.shape;
                EXPECT_EQ(testing::labels(check.in_order), c.in_order) << c.shape;
            }
        }

        TEST(TreeLinkTest, LinkUnderAMiddleNodeReadsTheHeaderOnce)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "20(10,30)");
            MemNodePtr node = space.makeNode(15);
            space.clearLog();
            Algo::link(header, node, space.find("10"), false);
            // The link 10.right is overwritten without being read first, so link relies on its
            // caller for a free position, as the search provides. H.right is then read to see
            // whether 10 was the rightmost node; it holds 30, so the header stays as it is.
            EXPECT_EQ(space.trace(), (Strings{"10.right=15", "H.right", "15.parent=10", "15.right=0", "15.left=0"}));
        }

        TEST(TreeLinkTest, SearchWithoutADepthPointer)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "20(10,30)");
            Algo::link_data data;
            // The depth output is optional. Key 35 turns right at 20 and at 30, which leaves 30 as
            // the parent.
            Algo::link_equal_upper_bound(header, 35L, KeyLess(), data, nullptr);
            EXPECT_EQ(nameOf(data.parent), "30");
            EXPECT_FALSE(data.as_left);
        }

        struct UniqueCase
        {
            const char *shape;
            long key;
            const char *found;  // "0" when the key is new
            bool inserted;
            const char *parent;  // commit data, when inserted
            bool as_left;
            std::uint64_t depth;
        };

        TEST(TreeLinkTest, InsertUniqueCheck)
        {
            // Each search runs to a null link and remembers the last node where it turned right;
            // only that node can equal the key. For 25 in 20(10,30) it turns right at 20 and left
            // at 30. As 20 is less than 25 the key is new and belongs left of 30. For 20 the path
            // is the same, but the remembered 20 is equal and is returned, still at depth 2.
            const UniqueCase cases[] = {
                {"", 4, "0", true, "H", true, 0},
                {"10", 10, "10", false, "", false, 1},
                {"10", 12, "0", true, "10", false, 1},
                {"10", 5, "0", true, "10", true, 1},
                {"20(10,30)", 30, "30", false, "", false, 2},
                {"20(10,30)", 25, "0", true, "30", true, 2},
                {"20(10,30)", 20, "20", false, "", false, 2},
                // Equal keys: the last node at which the search turned right.
                {"5a(3,5b)", 5, "5b", false, "", false, 2},
                {"5a(3,5b(,6))", 5, "5b", false, "", false, 3},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                MemNodePtr marker = space.makeNode(77, "marker");
                Algo::insert_commit_data commit;
                // The commit data starts with the opposite side and a foreign node. An insertion
                // must then overwrite both fields, and a duplicate must leave both alone, or the
                // checks below fail.
                commit.as_left = !c.as_left;
                commit.parent = marker;
                std::uint64_t depth = 99;
                space.clearLog();
                // The two outputs complement each other: a new key gives a null node and a filled
                // commit, a duplicate gives the existing node and no position to insert at.
                auto [node, inserted] = Algo::insert_unique_check(header, c.key, KeyLess(), commit, &depth);
                EXPECT_EQ(nameOf(node), c.found) << c.shape << " ? " << c.key;
                EXPECT_EQ(inserted, c.inserted) << c.shape << " ? " << c.key;
                EXPECT_EQ(depth, c.depth) << c.shape << " ? " << c.key;
                if (c.inserted) {
                    EXPECT_EQ(nameOf(commit.parent), c.parent) << c.shape << " ? " << c.key;
                    EXPECT_EQ(commit.as_left, c.as_left) << c.shape << " ? " << c.key;
                } else {
                    EXPECT_EQ(nameOf(commit.parent), "marker") << "commit data left as it was";
                    EXPECT_EQ(commit.as_left, !c.as_left);
                }
                EXPECT_TRUE(space.writes().empty());
            }
        }

        TEST(TreeLinkTest, CopyingNodeByNodeKeepsTheOrderOfEqualKeys)
        {
            MemTreeSpace space;
            // The equal keys lie at different levels and on both sides of each other: 3b is right
            // of 3a, 5c is deep in the right subtree of 5b. Only the in-order walk gives them in
            // sequence.
            MemNodePtr source = testing::buildTree(space, "5b(3a(1,3b),7a(5c,7b(,9)))");
            auto source_order = testing::checkTree(source).in_order;
            MemNodePtr copy = space.makeHeader("C");
            std::uint64_t tag = 0;
            std::vector<std::uint64_t> depths;
            for (const auto &n : source_order) {
                // The prefix keeps the copies apart from their sources, which live in the same
                // space and have the same keys.
                MemNodePtr node = space.makeNode(n.key(), "c" + n.label(), ++tag);
                std::uint64_t depth = 0;
                MemNodePtr linked = Algo::insert_equal_upper_bound(copy, node, KeyLess(), &depth);
                EXPECT_TRUE(Algo::same_node(linked, node));
                depths.push_back(depth);
            }
            auto check = testing::checkTree(copy);
            EXPECT_EQ(check.error, "");
            EXPECT_EQ(testing::labels(check.in_order),
                      (Strings{"c1", "c3a", "c3b", "c5b", "c5c", "c7a", "c7b", "c9"}));
            // Ascending copies grow a right chain without a rebuild here.
            EXPECT_EQ(depths, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        }

        // ---- flattening into a vine ----

        struct VineCase
        {
            const char *shape;
            // The subtree to flatten, which need not be the whole tree. Links outside it must end
            // with the values they had, apart from the one that holds the subtree.
            const char *root;
            std::uint64_t count;
            // The smallest node of the subtree, since a vine has only right links and so begins
            // with its first node in order.
            const char *top;
            Strings writes;
            const char *after;
        };

        TEST(TreeVineTest, SubtreeToVineWritesTheListedLinksInOrder)
        {
            // In 4(2(1,3),5) the top 4 has the left child 2, so 2 rises above it. H.right serves
            // as the link to the top meanwhile; 4.left takes over 3, the former right child of 2,
            // and 3.parent follows because 3 is not null. The same step lifts 1 over 2 and later 3
            // over 4. At the end H.right gets the rightmost node 5 back and H.parent the new root
            // 1. H.left is not written, as the leftmost node stays the same.
            const VineCase cases[] = {
                // One node under the header: both header links rewritten with their values.
                {"1", "1", 1, "1", {"H.right=1", "H.parent=1"}, "1"},
                {"2(1,3)",
                 "2",
                 3,
                 "1",
                 {"1.parent=H", "H.right=1", "2.parent=1", "1.right=2", "2.left=0", "H.right=3", "H.parent=1"},
                 "1(,2(,3))"},
                // The root is also the rightmost node: treated as hanging under the header.
                {"2(1,)",
                 "2",
                 2,
                 "1",
                 {"1.parent=H", "H.right=1", "2.parent=1", "1.right=2", "2.left=0", "H.right=2", "H.parent=1"},
                 "1(,2)"},
                {"4(2(1,3),5)",
                 "4",
                 5,
                 "1",
                 {"2.parent=H", "H.right=2", "4.parent=2", "2.right=4", "4.left=3", "3.parent=4",
                  "1.parent=H", "H.right=1", "2.parent=1", "1.right=2", "2.left=0",
                  "3.parent=2", "2.right=3", "4.parent=3", "3.right=4", "4.left=0",
                  "H.right=5", "H.parent=1"},
                 "1(,2(,3(,4(,5))))"},
                // A left chain as a right child: every rotation at the top writes 1.right.
                {"1(,4(3(2,),))",
                 "4",
                 3,
                 "2",
                 {"3.parent=1", "1.right=3", "4.parent=3", "3.right=4", "4.left=0",
                  "2.parent=1", "1.right=2", "3.parent=2", "2.right=3", "3.left=0", "1.right=2"},
                 "1(,2(,3(,4)))"},
                // Under a left link: 5.right is borrowed and restored.
                {"5(3(2,4),7)",
                 "3",
                 3,
                 "2",
                 {"2.parent=5", "5.right=2", "3.parent=2", "2.right=3", "3.left=0", "5.right=7", "5.left=2"},
                 "5(2(,3(,4)),7)"},
                // Already leaning right: only the super root's links.
                {"1(,2(,3))", "1", 3, "1", {"H.right=3", "H.parent=1"}, "1(,2(,3))"},
                {"1(,2(,3))", "2", 2, "2", {"1.right=2"}, "1(,2(,3))"},
                {"9(1(,2),10)", "1", 2, "1", {"9.right=10", "9.left=1"}, "9(1(,2),10)"},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                space.clearLog();
                std::uint64_t count = 0;
                MemNodePtr top = Algo::subtree_to_vine(space.find(c.root), &count);
                EXPECT_EQ(nameOf(top), c.top) << c.shape;
                EXPECT_EQ(count, c.count) << c.shape;
                EXPECT_EQ(space.writes(), c.writes) << c.shape;
                EXPECT_EQ(testing::treeShape(header), c.after) << c.shape;
                EXPECT_EQ(testing::checkTree(header).error, "") << c.shape;
            }
        }

        TEST(TreeVineTest, RotationWritesAlwaysChangeTheirLink)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "8(4(2(1,3),6(5,7)),12(10(9,11),14(13,15)))");
            space.clearLog();
            std::uint64_t count = 0;
            Algo::subtree_to_vine(space.find("8"), &count);
            EXPECT_EQ(count, 15u);
            std::vector<testing::LinkAccess> writes;
            for (const auto &a : space.accesses()) {
                if (a.write) {
                    writes.push_back(a);
                }
            }
            // 15 nodes, 4 on the right spine: 11 rotations; M is not null in 4 of them.
            ASSERT_EQ(writes.size(), 11u * 5 + 4 + 2);
            // Adding 2 to the index leaves out the two closing writes without subtracting from an
            // unsigned size.
            for (std::size_t i = 0; i + 2 < writes.size(); ++i) {
                EXPECT_NE(writes[i].value, writes[i].old_value) << "write " << i;
            }
            // The super root's links are stored without comparing.
            EXPECT_EQ(space.writes().back(), "H.parent=1");
            EXPECT_EQ(space.writes()[writes.size() - 2], "H.right=15");
            auto check = testing::checkTree(header);
            EXPECT_EQ(check.error, "");
            // Height counts links, not nodes, so a chain of 15 nodes has height 14.
            EXPECT_EQ(check.height, 14u);
        }

        TEST(TreeVineTest, NullRootAndNullCount)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "5b(5a,5c)");
            space.clearLog();
            std::uint64_t count = 77;
            // A null root returns before anything is read or counted, which is why count keeps its
            // 77.
            EXPECT_TRUE(Algo::is_null(Algo::subtree_to_vine(MemNodePtr(), &count)));
            EXPECT_EQ(count, 77u);
            EXPECT_TRUE(space.accesses().empty());

            MemNodePtr top = Algo::subtree_to_vine(space.find("5b"), nullptr);
            EXPECT_EQ(nameOf(top), "5a");
            EXPECT_EQ(testing::treeShape(header), "5a(,5b(,5c))");
        }

        // ---- folding a vine ----

        // Rotations per pass, read from the log: each rotation writes one left link,
        // and a pass under the header ends by writing the root link.
        std::vector<std::uint64_t> passesOf(MemTreeSpace &space, const MemNodePtr &header)
        {
            // Works only for a vine that hangs from the header, and only if the log was cleared
            // just before the fold. For two nodes the log holds 2.left=1 and later H.parent=2,
            // which gives one pass with one rotation.
            std::vector<std::uint64_t> passes;
            std::uint64_t rotations = 0;
            for (const auto &a : space.accesses()) {
                if (!a.write) {
                    continue;
                }
                // A write to the header's left link would be counted as a rotation too. The fold
                // test checks separately that there is none.
                if (a.link == testing::Link::left) {
                    ++rotations;
                }
                if (a.node == header.getAddress() && a.link == testing::Link::parent) {
                    passes.push_back(rotations);
                    rotations = 0;
                }
            }
            return passes;
        }

        struct FoldCase
        {
            std::uint64_t n;
            // The first entry removes the nodes that exceed the largest full tree, and may be 0.
            // After that the full size is halved for each pass: 10 nodes exceed 7 by 3, so the
            // passes are 3, then 7 / 2 = 3, then 3 / 2 = 1.
            std::vector<std::uint64_t> passes;
            const char *shape;
            std::uint64_t height;
        };

        TEST(TreeFoldTest, VineToSubtreeFoldsInTheListedPasses)
        {
            const FoldCase cases[] = {
                {1, {0}, "1", 0},
                {2, {1}, "2(1,)", 1},
                {3, {0, 1}, "2(1,3)", 1},
                {7, {0, 3, 1}, "4(2(1,3),6(5,7))", 2},
                {8, {1, 3, 1}, "5(3(2(1,),4),7(6,8))", 3},
                {10, {3, 3, 1}, "7(4(2(1,3),6(5,)),9(8,10))", 3},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                Strings names;
                for (std::uint64_t i = 1; i <= c.n; ++i) {
                    names.push_back(std::to_string(i));
                }
                MemNodePtr header = testing::buildVine(space, names);
                space.clearLog();
                // The caller supplies the node count along with the top of the vine;
                // subtree_to_vine reports both.
                MemNodePtr root = Algo::vine_to_subtree(space.find("1"), c.n);
                EXPECT_EQ(passesOf(space, header), c.passes) << "n = " << c.n;
                EXPECT_EQ(testing::treeShape(header), c.shape) << "n = " << c.n;
                EXPECT_TRUE(Algo::same_node(root, RecordingTreeTraits::get_parent(header)));
                auto check = testing::checkTree(header);
                EXPECT_EQ(check.error, "") << "n = " << c.n;
                // The expected heights are the lowest possible: 7 nodes fit in height 2, while the
                // eighth needs height 3.
                EXPECT_EQ(check.height, c.height) << "n = " << c.n;
                for (const auto &a : space.accesses()) {
                    EXPECT_FALSE(a.write && a.node == header.getAddress() && a.link == testing::Link::left)
                        << "the leftmost link is never written";
                }
            }
        }

        TEST(TreeFoldTest, HeaderWritesOfTheSmallestVines)
        {
            {
                MemTreeSpace space;
                MemNodePtr header = testing::buildVine(space, {"1"});
                space.clearLog();
                Algo::vine_to_subtree(space.find("1"), 1);
                // H.right is borrowed to hold the top of the vine, H.parent receives the result,
                // and H.right gets the rightmost node back. All of this happens even when the pass
                // has no rotation, so one node still costs three writes.
                EXPECT_EQ(space.writes(), (Strings{"H.right=1", "H.parent=1", "H.right=1"}));
                EXPECT_EQ(testing::treeShape(header), "1");
            }
            {
                MemTreeSpace space;
                MemNodePtr header = testing::buildVine(space, {"1", "2"});
                space.clearLog();
                Algo::vine_to_subtree(space.find("1"), 2);
                // After H.right is borrowed, 1.right takes the empty left link of 2, then 2 is
                // hung from H.right and receives 1 as its left child. The last two writes store
                // the root and restore the rightmost node, which is 2 by chance of size, so the
                // value appears twice.
                EXPECT_EQ(space.writes(), (Strings{"H.right=1", "1.right=0", "H.right=2", "2.parent=H", "2.left=1",
                                                   "1.parent=2", "H.parent=2", "H.right=2"}));
                EXPECT_EQ(testing::treeShape(header), "2(1,)");
            }
        }

        TEST(TreeFoldTest, FoldingUnderALeftAndARightLink)
        {
            {
                MemTreeSpace space;
                // The vine hangs from a left link here. Node 9 plays the part that the header has
                // elsewhere: its right link is borrowed during each pass, so 10 is out of reach
                // until the pass ends.
                MemNodePtr header = testing::buildTree(space, "9(1(,2(,3)),10)");
                space.clearLog();
                MemNodePtr root = Algo::vine_to_subtree(space.find("1"), 3);
                EXPECT_EQ(nameOf(root), "2");
                EXPECT_EQ(testing::treeShape(header), "9(2(1,3),10)");
                EXPECT_EQ(testing::checkTree(header).error, "");
                Strings nine;
                for (const auto &w : space.writes()) {
                    // With a start position of 0, rfind can match only at the beginning, so this
                    // keeps the writes made to node 9 and drops those that merely store 9.
                    if (w.rfind("9.", 0) == 0) {
                        nine.push_back(w);
                    }
                }
                // First pass (0 rotations), then one rotation; the right link restored each time.
                EXPECT_EQ(nine, (Strings{"9.right=1", "9.left=1", "9.right=10", "9.right=1", "9.right=2", "9.left=2",
                                         "9.right=10"}));
            }
            {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, "0(,1(,2(,3)))");
                space.clearLog();
                Algo::vine_to_subtree(space.find("1"), 3);
                EXPECT_EQ(testing::treeShape(header), "0(,2(1,3))");
                EXPECT_EQ(testing::checkTree(header).error, "");
                // A vine on a right link is held by the very link the pass works on, so the
                // parent's left link has no part in it.
                for (const auto &w : space.writes()) {
                    EXPECT_NE(w.rfind("0.left", 0), 0u) << w;
                }
            }
        }

        TEST(TreeFoldTest, NullTopTouchesNothing)
        {
            MemTreeSpace space;
            testing::buildTree(space, "1");
            space.clearLog();
            // Null returns at once for either function, whatever count comes with it: 3 here and 0
            // in the next call.
            EXPECT_TRUE(Algo::is_null(Algo::compress_subtree(MemNodePtr(), 3)));
            EXPECT_TRUE(Algo::is_null(Algo::vine_to_subtree(MemNodePtr(), 0)));
            EXPECT_TRUE(space.accesses().empty());
        }

        TEST(TreeFoldTest, RebalanceOfEmptyAndOneNodeTrees)
        {
            {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, "");
                space.clearLog();
                Algo::rebalance(header);
                EXPECT_TRUE(space.writes().empty());
                EXPECT_EQ(testing::checkTree(header).error, "");
            }
            {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, "1");
                space.clearLog();
                Algo::rebalance(header);
                // The first two writes come from flattening, the other three from folding with one
                // empty pass. The values do not change, but a one-node tree gets no shortcut.
                EXPECT_EQ(space.writes(), (Strings{"H.right=1", "H.parent=1", "H.right=1", "H.parent=1", "H.right=1"}));
            }
        }

        TEST(TreeFoldTest, RebalanceGivesMinimalHeightAndKeepsTheOrder)
        {
            // Both kinds of chain, a mixed tree with equal keys and an already full tree. The
            // labels 5a and 5b let the order check notice if equal keys change places.
            const char *shapes[] = {
                "1(,2(,3(,4(,5(,6(,7(,8(,9(,10)))))))))",
                "10(9(8(7(6(5(4(3(2(1,),),),),),),),),)",
                "5a(3(1,4(,5b)),9(7(6,8),10(,11)))",
                "4(2(1,3),6(5,7))",
            };
            for (const char *shape : shapes) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, shape);
                auto before = testing::checkTree(header);
                Algo::rebalance(header);
                auto after = testing::checkTree(header);
                EXPECT_EQ(after.error, "") << shape;
                EXPECT_EQ(testing::labels(after.in_order), testing::labels(before.in_order)) << shape;
                // A binary tree of n nodes cannot be lower than floor(log2(n)): 3 for the chains
                // of 10, 2 for the full tree of 7.
                EXPECT_EQ(after.height, intrusive::detail::floor_log2(after.nodes)) << shape;
            }
        }

        // ---- erasing ----

        struct EraseCase
        {
            const char *shape;
            const char *erased;
            // Node records are relinked and no key is moved. The header's left or right link
            // appears only if the erased node was an extreme, which a node with two children
            // cannot be.
            Strings writes;
            const char *after;
            // The child that moved up into the vacated position, or 0 if there was none.
            const char *moved_child;
            // Parent of that position after the erase. It is reported separately because a null
            // child cannot lead to it.
            const char *moved_child_parent;
            // The node taken out of its old position: the erased node itself, or its in-order
            // successor if it had two children.
            const char *spliced;
        };

        TEST(TreeEraseTest, EraseImplWritesOnlyChangingLinksInOrder)
        {
            // Erasing 2 from 2(1,6(4(,5),7)) picks 4, the smallest node on the right. It first
            // adopts 1, then 5 moves up under 6, then 4 adopts 6, and last the header and 4 are
            // joined. With 1(,3(2,4)) the new leftmost node is 2 and not the child 3, so it has to
            // be searched for in the remaining subtree.
            const EraseCase cases[] = {
                {"1", "1", {"H.parent=0", "H.left=H", "H.right=H"}, "", "0", "H", "1"},
                {"2(1,3)", "1", {"2.left=0", "H.left=2"}, "2(,3)", "0", "2", "1"},
                {"2(1,3)", "3", {"2.right=0", "H.right=2"}, "2(1,)", "0", "2", "3"},
                {"4(2(1,3),6)", "3", {"2.right=0"}, "4(2(1,),6)", "0", "2", "3"},
                // A root with only a right subtree.
                {"1(,3(2,4))", "1", {"3.parent=H", "H.parent=3", "H.left=2"}, "3(2,4)", "3", "H", "1"},
                {"4(2(1,),5)", "2", {"1.parent=4", "4.left=1"}, "4(1,5)", "1", "4", "2"},
                {"1(,3(2,))", "3", {"2.parent=1", "1.right=2", "H.right=2"}, "1(,2)", "2", "1", "3"},
                {"2(1,)", "2", {"1.parent=H", "H.parent=1", "H.right=1"}, "1", "1", "H", "2"},
                // The successor is the right child: four writes.
                {"2(1,3(,4))", "2", {"1.parent=3", "3.left=1", "H.parent=3", "3.parent=H"}, "3(1,4)", "4", "3", "3"},
                {"2(1,3)", "2", {"1.parent=3", "3.left=1", "H.parent=3", "3.parent=H"}, "3(1,)", "0", "3", "3"},
                // The successor lies deeper and has a right child: eight writes.
                {"2(1,6(4(,5),7))",
                 "2",
                 {"1.parent=4", "4.left=1", "5.parent=6", "6.left=5", "4.right=6", "6.parent=4", "H.parent=4",
                  "4.parent=H"},
                 "4(1,6(5,7))",
                 "5",
                 "6",
                 "4"},
                // Deeper without a right child, below a node: seven writes.
                {"8(2(1,6(4,7)),9)",
                 "2",
                 {"1.parent=4", "4.left=1", "6.left=0", "4.right=6", "6.parent=4", "8.left=4", "4.parent=8"},
                 "8(4(1,6(,7)),9)",
                 "0",
                 "6",
                 "4"},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, c.shape);
                MemNodePtr erased = space.find(c.erased);
                // Held as a copy, since a reference would follow later changes and make the
                // comparison at the end meaningless.
                const testing::TreeRecord before = erased.record();
                space.clearLog();
                {
                    Algo::data_for_rebalance info;
                    Algo::erase_impl(header, erased, info);
                    EXPECT_EQ(nameOf(info.moved_child), c.moved_child) << c.shape << " - " << c.erased;
                    EXPECT_EQ(nameOf(info.moved_child_parent), c.moved_child_parent) << c.shape << " - " << c.erased;
                    EXPECT_EQ(nameOf(info.spliced_node), c.spliced) << c.shape << " - " << c.erased;
                    EXPECT_EQ(info.moved_child.getMemspacePtr(), &space) << "a null child carries the space";
                }
                EXPECT_EQ(space.writes(), c.writes) << c.shape << " - " << c.erased;
                for (const auto &a : space.accesses()) {
                    EXPECT_TRUE(!a.write || a.value != a.old_value) << c.shape << " - " << c.erased;
                }
                EXPECT_EQ(testing::treeShape(header), c.after) << c.shape << " - " << c.erased;
                EXPECT_EQ(testing::checkTree(header).error, "") << c.shape << " - " << c.erased;
                const testing::TreeRecord &now = erased.record();
                // The erased record keeps its old links. It still points into the tree although
                // nothing in the tree points to it, so its links must not be taken as a sign of
                // membership.
                EXPECT_EQ(now.parent, before.parent);
                EXPECT_EQ(now.left, before.left);
                EXPECT_EQ(now.right, before.right);
            }
        }

        TEST(TreeEraseTest, ReplaceOwnWritesOneLink)
        {
            struct Case
            {
                const char *node;
                const char *replacement;
                Strings writes;
            };
            const Case cases[] = {
                {"4", "6", {"H.parent=6"}},
                {"2", "3", {"4.left=3"}},
                {"6", "5", {"4.right=5"}},
                {"2", "", {"4.left=0"}},
            };
            for (const auto &c : cases) {
                MemTreeSpace space;
                MemNodePtr header = testing::buildTree(space, "4(2(1,3),6(5,7))");
                MemNodePtr node = space.find(c.node);
                MemNodePtr replacement = *c.replacement ? space.find(c.replacement) : MemNodePtr();
                space.clearLog();
                // Changes the link that led to node: H.parent for the root, otherwise the matching
                // side of its parent. The replacement's own parent link is left for the caller;
                // after 6 replaces 4, 6.parent is still 4. The tree is inconsistent at that point,
                // which is why checkTree is not called here.
                Algo::replace_own(node, replacement, header);
                EXPECT_EQ(space.writes(), c.writes) << c.node;
            }
        }

        TEST(TreeEraseTest, ErasingEveryNodeInTurnEndsEmpty)
        {
            MemTreeSpace space;
            MemNodePtr header = testing::buildTree(space, "8(4(2(1,3),6(5,7)),12(10(9,11),14(13,15)))");
            // The order mixes inner nodes, extremes and leaves. It begins with the root 8, which
            // has two children and whose successor 9 lies two levels below its right child 12.
            for (const char *label : {"8", "1", "15", "4", "12", "6", "10", "2", "14", "3", "9", "5", "13", "7", "11"}) {
                MemNodePtr node = space.find(label);
                Algo::data_for_rebalance info;
                space.clearLog();
                Algo::erase_impl(header, node, info);
                for (const auto &a : space.accesses()) {
                    EXPECT_TRUE(!a.write || a.value != a.old_value) << label;
                }
                auto check = testing::checkTree(header);
                // Stops at the first damaged tree, because the following erases would start from
                // broken links.
                ASSERT_EQ(check.error, "") << label;
                for (const auto &n : check.in_order) {
                    EXPECT_NE(n.label(), label);
                }
            }
            // An empty tree has no root, and both extreme links lead to the header itself instead
            // of being 0.
            EXPECT_EQ(header.record().parent, 0u);
            EXPECT_EQ(header.record().left, header.getAddress());
            EXPECT_EQ(header.record().right, header.getAddress());
        }

    }
}
