/*
 * Checks the joinable iterator over a block-structured index by comparing its positions and return
 * values with answers worked out independently. Small cases use a fixed three-node index whose
 * expected items are written out by hand. The larger ones drive an iterator through seeded random
 * operations while a plain model, a std::set or a sorted vector, follows the same operations and
 * says where the iterator must stand. In those walks the model's position is updated beside each
 * iterator call and the two are compared at the end of the step, so a wrong move shows up at the
 * step that made it. One case overwrites the start of a stored block and expects the read to raise
 * an error.
 */
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::TypedItem;
        using U64Index = v_bindex<std::uint64_t>;
        using U64Join = v_bindex_joinable_const_iterator<std::uint64_t>;

        // A fixed 12 bytes plus 8 for each item, so bytesFor(3) is 36. The shape checked in
        // exampleIndex shows that a node of that size takes three items.
        std::uint64_t bytesFor(std::uint32_t capacity) { return 12 + 8u * capacity; }

        // Folds the end into 0 so that a table row can state a position as one number. This works
        // because the example index holds no item 0.
        std::uint64_t at(const U64Join &it) { return it.isEnd() ? 0 : *it; }

        // The node keys and blocks of an index, e.g. "10:10,20,30|40:40,50|60:60".
        template <typename IndexT> std::string shape(const IndexT &index)
        {
            // The node's key is printed apart from the block's items, so a key that has drifted
            // from its block's first item would be visible in the text, as in "40:45,50".
            std::string out;
            const auto &tree = index.getTree();
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                if (!out.empty()) {
                    out += "|";
                }
                out += std::to_string(IndexT::traits::keyOf(it)) + ":";
                const auto block = IndexT::traits::openBlock(index.getMemspace(), it, {});
                for (std::uint32_t i = 0; i < block.size(); ++i) {
                    out += (i ? "," : "") + std::to_string(block.at(i));
                }
            }
            return out;
        }

        class BIndexJoinTest : public ::testing::Test
        {
        protected:
            // Must stay declared before m_memspace: members are initialised in declaration order,
            // and the reference binds to a member of this object.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;

            // Three nodes, keys 10, 40, 60, blocks 10 20 30 / 40 50 / 60: filled by
            // threes, then 60 appended through a handle of node capacity 2, which
            // starts a new node for it.
            U64Index exampleIndex()
            {
                U64Index index(m_memspace, bytesFor(3));
                const std::vector<std::uint64_t> items = {10, 20, 30, 40, 50};
                // Five items at three to a node give the blocks 10,20,30 and 40,50. The second
                // block still has room for one item by this handle's measure.
                index.bulkPushBack(items.begin(), items.end());
                // A second handle onto the same stored index, opened by address. By its measure of
                // two items the block 40,50 is already full, so 60 cannot join it.
                U64Index narrow(mptr(m_memspace, index.getAddress()), bytesFor(2));
                const std::vector<std::uint64_t> last = {60};
                narrow.bulkPushBack(last.begin(), last.end());
                // Read through the first handle although 60 was added through the second. The
                // tests below depend on this exact layout, so a change in how nodes fill is
                // reported here first.
                EXPECT_EQ(shape(index), "10:10,20,30|40:40,50|60:60");
                return index;
            }
        };

        // With no item to stand on, joins and peeks fail, while limitBy returns false and yet
        // records its limit. The order of calls matters: joinBound has to come before limitBy,
        // because it throws once a limit is set.
        TEST_F(BIndexJoinTest, AnEmptyIndexIsAtItsEndInEitherDirection)
        {
            U64Index index(m_memspace);
            for (int d : {1, -1}) {
                U64Join it(index, d);
                EXPECT_TRUE(it.isEnd());
                EXPECT_FALSE(it.join(std::uint64_t(5), 1));
                EXPECT_FALSE(it.join(std::uint64_t(5), -1));
                EXPECT_FALSE(it.peek(std::uint64_t(5)).second);
                it.joinBound(std::uint64_t(5));
                EXPECT_TRUE(it.isEnd());
                EXPECT_FALSE(it.limitBy(3));
                EXPECT_TRUE(it.hasLimit());
                // Copies an iterator that is both limited and at its end, so the copy has no item
                // to join to.
                const U64Join copy(it);
                EXPECT_TRUE(copy.isEnd());
            }
        }

        // The smallest index with an item: the first and last positions coincide, so a single step
        // either way must reach the end.
        TEST_F(BIndexJoinTest, OneItemInOneBlock)
        {
            U64Index index(m_memspace);
            index.insert(7);
            U64Join forward(index, 1);
            EXPECT_EQ(*forward, 7u);
            ++forward;
            EXPECT_TRUE(forward.isEnd());
            U64Join backward(index, -1);
            EXPECT_EQ(*backward, 7u);
            --backward;
            EXPECT_TRUE(backward.isEnd());
        }

        // Blocks hold three, two and one items, so a full walk crosses two block edges and also
        // leaves a block of a single item.
        TEST_F(BIndexJoinTest, StepsCrossBlocksInBothDirections)
        {
            const U64Index index = exampleIndex();
            std::vector<std::uint64_t> seen;
            for (U64Join it(index, 1); !it.isEnd(); ++it) {
                seen.push_back(*it);
            }
            EXPECT_EQ(seen, std::vector<std::uint64_t>({10, 20, 30, 40, 50, 60}));
            seen.clear();
            for (U64Join it(index, -1); !it.isEnd(); --it) {
                seen.push_back(*it);
            }
            EXPECT_EQ(seen, std::vector<std::uint64_t>({60, 50, 40, 30, 20, 10}));
        }

        // A row: an operation on the example index and the item (0 = end) after it.
        struct Op
        {
            // JOIN passes both key and direction to the iterator; LIMIT, PEEK and BOUND use the
            // key alone; INC, DEC and STOP use neither, and their rows carry zeros there.
            enum Kind { JOIN, LIMIT, PEEK, BOUND, INC, DEC, STOP } kind;
            std::uint64_t key;
            int direction;
            // For PEEK this is the item that peek returned, not the iterator's position, which a
            // peek leaves alone.
            std::uint64_t item;
            // What join, limitBy or peek returned. The other operations return nothing that is
            // checked, so their rows must say true to match the preset value in the loop.
            bool result;
        };

        struct Case
        {
            const char *name;
            // The direction the iterator is built with, which also decides on which side a limit
            // cuts. A single JOIN may go the other way, as in "backward: after forward seeks".
            int direction;
            std::vector<Op> ops;
        };

        // The rows pin down the rules of each operation. A join never moves against its own
        // direction: standing on 50, a forward join to 20 stays on 50. A limit is exclusive: going
        // forward with limit 40 the walk yields 10, 20, 30 and then ends, and going backward with
        // limit 20 it ends after 30. A peek gives the greatest item not above the key, looking no
        // further than the current item unless the iterator is at its end.
        TEST_F(BIndexJoinTest, WorkedCasesOverThreeNodes)
        {
            const U64Index index = exampleIndex();
            // joinBound goes back to the first item not below its key and otherwise stays: from
            // 60, key 45 gives 50, then key 15 gives 20. From a stopped iterator the outcome
            // depends on where it had stood. Stopped on 50, a bound of 45 leaves it at the end,
            // since the answer lies in the block already loaded; stopped on 60, a bound of 15 has
            // to seek in the tree and lands on 20.
            const std::vector<Case> cases = {
                {"forward: same block", 1, {{Op::JOIN, 25, 1, 30, true}}},
                {"forward: to the loaded block's successor", 1, {{Op::JOIN, 35, 1, 40, true}}},
                {"forward: into the node before the one found", 1, {{Op::JOIN, 45, 1, 50, true}}},
                {"forward: to a node key", 1, {{Op::JOIN, 60, 1, 60, true}}},
                {"forward: past every item", 1, {{Op::JOIN, 61, 1, 0, false}}},
                {"forward: a run of joins",
                 1,
                 {{Op::JOIN, 25, 1, 30, true},
                  {Op::JOIN, 35, 1, 40, true},
                  {Op::JOIN, 45, 1, 50, true},
                  {Op::JOIN, 20, 1, 50, true},
                  {Op::JOIN, 60, 1, 60, true},
                  {Op::JOIN, 61, 1, 0, false}}},
                {"stopped, then joined to 5", 1, {{Op::STOP, 0, 0, 0, true}, {Op::JOIN, 5, 1, 10, true}}},
                {"stopped, then joined inside the loaded block",
                 1,
                 {{Op::STOP, 0, 0, 0, true}, {Op::JOIN, 15, 1, 20, true}}},
                // The loaded block was not searched: it is not passed over.
                {"stopped, then joined inside the loaded block before the node found",
                 1,
                 {{Op::JOIN, 50, 1, 50, true}, {Op::STOP, 0, 0, 0, true}, {Op::JOIN, 45, 1, 50, true}}},
                {"backward", -1, {{Op::JOIN, 45, -1, 40, true}, {Op::JOIN, 5, -1, 0, false}}},
                {"backward: between blocks", -1, {{Op::JOIN, 35, -1, 30, true}}},
                {"backward: after forward seeks",
                 1,
                 {{Op::JOIN, 45, 1, 50, true}, {Op::JOIN, 60, 1, 60, true}, {Op::JOIN, 15, -1, 10, true}}},
                {"forward limit",
                 1,
                 {{Op::LIMIT, 40, 0, 10, true},
                  {Op::INC, 0, 0, 20, true},
                  {Op::INC, 0, 0, 30, true},
                  {Op::INC, 0, 0, 0, true},
                  {Op::JOIN, 45, 1, 0, false}}},
                {"limitBy at the bound", 1, {{Op::JOIN, 40, 1, 40, true}, {Op::LIMIT, 40, 0, 0, false}}},
                {"limitBy at the end", 1, {{Op::STOP, 0, 0, 0, true}, {Op::LIMIT, 40, 0, 0, false}}},
                {"backward limit",
                 -1,
                 {{Op::LIMIT, 20, 0, 60, true},
                  {Op::DEC, 0, 0, 50, true},
                  {Op::DEC, 0, 0, 40, true},
                  {Op::DEC, 0, 0, 30, true},
                  {Op::DEC, 0, 0, 0, true}}},
                {"joinBound back across blocks",
                 1,
                 {{Op::JOIN, 50, 1, 50, true}, {Op::BOUND, 25, 0, 30, true}, {Op::INC, 0, 0, 40, true}}},
                {"joinBound to a node key", 1, {{Op::JOIN, 50, 1, 50, true}, {Op::BOUND, 40, 0, 40, true}}},
                {"joinBound two blocks back", 1, {{Op::JOIN, 50, 1, 50, true}, {Op::BOUND, 15, 0, 20, true}}},
                {"joinBound inside the block only", -1, {{Op::JOIN, 50, -1, 50, true}, {Op::BOUND, 45, 0, 50, true}}},
                {"joinBound: the smallest item lies in the block before",
                 -1,
                 {{Op::BOUND, 35, 0, 40, true}, {Op::BOUND, 25, 0, 30, true}}},
                {"joinBound: repeated, further back",
                 1,
                 {{Op::JOIN, 60, 1, 60, true},
                  {Op::BOUND, 45, 0, 50, true},
                  {Op::BOUND, 15, 0, 20, true},
                  {Op::JOIN, 55, 1, 60, true},
                  {Op::BOUND, 41, 0, 50, true}}},
                {"joinBound at the tree's end does nothing",
                 1,
                 {{Op::JOIN, 60, 1, 60, true}, {Op::INC, 0, 0, 0, true}, {Op::BOUND, 15, 0, 0, true}}},
                {"a stopped iterator's joinBound takes no block step",
                 1,
                 {{Op::JOIN, 50, 1, 50, true}, {Op::STOP, 0, 0, 0, true}, {Op::BOUND, 45, 0, 0, true}}},
                {"a stopped iterator's joinBound may seek back onto an item",
                 1,
                 {{Op::JOIN, 60, 1, 60, true}, {Op::STOP, 0, 0, 0, true}, {Op::BOUND, 15, 0, 20, true}}},
                {"peek",
                 1,
                 {{Op::JOIN, 50, 1, 50, true},
                  {Op::PEEK, 35, 0, 30, true},
                  {Op::PEEK, 45, 0, 40, true},
                  {Op::PEEK, 55, 0, 50, true},
                  {Op::PEEK, 5, 0, 0, false}}},
                {"peek at the end looks at every item",
                 1,
                 {{Op::JOIN, 61, 1, 0, false}, {Op::PEEK, 99, 0, 60, true}, {Op::PEEK, 35, 0, 30, true}}},
                {"peek of a key outside the limit", 1, {{Op::LIMIT, 45, 0, 10, true}, {Op::PEEK, 45, 0, 0, false}}},
                // The item found lies outside the limit: it comes back with false.
                {"peek of an item outside the limit",
                 -1,
                 {{Op::LIMIT, 40, 0, 60, true}, {Op::PEEK, 45, 0, 40, false}, {Op::PEEK, 55, 0, 50, true}}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // A new iterator for every case, so that a limit or a stop in one row list cannot
                // affect the next. The index is shared because these operations only read it.
                U64Join it(index, c.direction);
                for (std::size_t i = 0; i < c.ops.size(); ++i) {
                    SCOPED_TRACE(i);
                    const Op &op = c.ops[i];
                    // Stays true for the operations that have no result to compare.
                    bool result = true;
                    switch (op.kind) {
                    case Op::JOIN:
                        result = it.join(op.key, op.direction);
                        break;
                    case Op::LIMIT:
                        result = it.limitBy(op.key);
                        break;
                    case Op::BOUND:
                        it.joinBound(op.key);
                        break;
                    case Op::INC:
                        ++it;
                        break;
                    case Op::DEC:
                        --it;
                        break;
                    case Op::STOP:
                        it.stop();
                        break;
                    case Op::PEEK: {
                        // Taken before the call to show that peek leaves the iterator on the same
                        // item, or at its end.
                        const std::uint64_t before = at(it);
                        const auto [item, found] = it.peek(op.key);
                        EXPECT_EQ(found, op.result);
                        EXPECT_EQ(item, op.item);
                        EXPECT_EQ(at(it), before);
                        // Continues the loop over operations and so skips the shared checks below,
                        // which would compare the iterator's position with the item that was
                        // peeked.
                        continue;
                    }
                    }
                    EXPECT_EQ(result, op.result);
                    EXPECT_EQ(at(it), op.item);
                }
            }
        }

        // The same call succeeds before a limit is set and throws after it. The final check shows
        // that the refused call left the iterator on 20 and did not move it halfway.
        TEST_F(BIndexJoinTest, JoinBoundRefusesALimitedIterator)
        {
            const U64Index index = exampleIndex();
            U64Join it(index, 1);
            ASSERT_TRUE(it.join(std::uint64_t(50), 1));
            it.joinBound(std::uint64_t(20));
            EXPECT_EQ(*it, 20u);
            ASSERT_TRUE(it.limitBy(60));
            EXPECT_EQ(test::descOf<InternalException>([&] { it.joinBound(std::uint64_t(10)); }),
                      "joinBound cannot be used with limited iterator, first call joinBound, set limits next\n");
            EXPECT_EQ(*it, 20u);
        }

        // The question is about the neighbour in the iterator's direction. From 30 that neighbour
        // is 40 in the next block; from 60 going forward and from 10 going backward there is none,
        // and the answer must be false, not an error.
        TEST_F(BIndexJoinTest, NextKeyDuplicatedLooksAcrossBlocks)
        {
            const U64Index index = exampleIndex();
            U64Join forward(index, 1);
            ASSERT_TRUE(forward.join(std::uint64_t(30), 1));
            EXPECT_FALSE(forward.isNextKeyDuplicated());
            ASSERT_TRUE(forward.join(std::uint64_t(60), 1));
            EXPECT_FALSE(forward.isNextKeyDuplicated());
            U64Join backward(index, -1);
            ASSERT_TRUE(backward.join(std::uint64_t(10), -1));
            EXPECT_FALSE(backward.isNextKeyDuplicated());

            // Equivalent typed items in a block; a neighbour past the limit counts.
            using TypedIndex = v_bindex<TypedItem, std::uint64_t>;
            // Room for three items at nine bytes apiece, so the five items lie as 1, 2, 2 and 3,
            // 4. Both twos share a block, and the step between 2 and 3 crosses the block edge.
            TypedIndex typed(m_memspace, 12 + 9 * 3);
            const std::vector<TypedItem> items = {TypedItem(1), TypedItem(2, 1), TypedItem(2, 2), TypedItem(3),
                                                  TypedItem(4)};
            typed.bulkPushBack(items.begin(), items.end());
            v_bindex_joinable_const_iterator<TypedItem, std::uint64_t> it(typed, 1);
            EXPECT_FALSE(it.isNextKeyDuplicated());
            ++it;
            EXPECT_TRUE(it.isNextKeyDuplicated());
            // The class is what tells the two equivalent items apart: this is the first of them,
            // and its neighbour is the second.
            EXPECT_EQ(it->m_class, 1);
            // The limit 3 keeps both twos inside, so the iterator stays put and can still step to
            // the second one, whose neighbour 3 lies outside.
            ASSERT_TRUE(it.limitBy(TypedItem(3)));
            ++it;
            EXPECT_EQ(it->m_class, 2);
            EXPECT_FALSE(it.isNextKeyDuplicated());
            // Backward: the neighbour is the item before, across the block edge too.
            v_bindex_joinable_const_iterator<TypedItem, std::uint64_t> back(typed, -1);
            // Steps from 4 to 3. The item before 3 is the second 2, in the other block, so the
            // answer is false; one step later the neighbours are the two twos and it is true.
            --back;
            EXPECT_FALSE(back.isNextKeyDuplicated());
            --back;
            EXPECT_EQ(back->m_class, 2);
            EXPECT_TRUE(back.isNextKeyDuplicated());
            --back;
            EXPECT_EQ(back->m_class, 1);
            EXPECT_FALSE(back.isNextKeyDuplicated());
            // A copy stands on an equivalent item of the run.
            const auto copy(back);
            // Only the value is compared. A copy finds its place again by joining to the item's
            // value, so it may stand on either of the twos.
            EXPECT_EQ(copy->value(), 2u);
        }

        TEST_F(BIndexJoinTest, CopiesKeepTheItemAndTheLimitAndMoveApart)
        {
            const U64Index index = exampleIndex();
            U64Join it(index, 1);
            ASSERT_TRUE(it.join(std::uint64_t(50), 1));
            // Lies beyond the last item, so the limit excludes nothing and the copy can still step
            // from 50 to 60. That the copy carries it is seen through hasLimit and getLimit.
            ASSERT_TRUE(it.limitBy(65));
            U64Join copy(it);
            EXPECT_EQ(*copy, 50u);
            EXPECT_TRUE(copy.hasLimit());
            EXPECT_EQ(copy.getLimit(), 65u);
            ++copy;
            EXPECT_EQ(*copy, 60u);
            // The original has not followed the copy: the two share no position.
            EXPECT_EQ(*it, 50u);
            // Stopping first makes the next copy start from an iterator with no current item to
            // join to.
            it.stop();
            const U64Join ended(it);
            EXPECT_TRUE(ended.isEnd());
        }

        // Orders typed items by value, taking bare values as keys too.
        struct ByValue
        {
            // Two items are ordered by value alone, the class playing no part. The overloads with
            // a bare key exist in both argument orders because a search may ask either question:
            // std::upper_bound compares key to item, std::lower_bound item to key.
            bool operator()(const TypedItem &a, const TypedItem &b) const { return a.value() < b.value(); }
            bool operator()(std::uint64_t key, const TypedItem &b) const { return key < b.value(); }
            bool operator()(const TypedItem &a, std::uint64_t key) const { return a.value() < key; }
        };

        // Joins, peeks and bounds by a bare number over items that also carry a class. The class
        // is a tenth of the value, so checking it shows that the whole item came back and not only
        // its key: 45 joins to item 50, class 5.
        TEST_F(BIndexJoinTest, KeysOfAnotherTypeThanTheItems)
        {
            using Index = v_bindex<TypedItem, std::uint64_t, ByValue>;
            Index index(m_memspace, 12 + 9 * 3);
            std::vector<TypedItem> items;
            for (std::uint64_t v = 10; v <= 100; v += 10) {
                items.emplace_back(v, std::uint8_t(v / 10));
            }
            index.bulkPushBack(items.begin(), items.end());
            v_bindex_joinable_const_iterator<TypedItem, std::uint64_t, ByValue> it(index, 1);
            ASSERT_TRUE(it.join(std::uint64_t(45), 1));
            EXPECT_EQ(it->m_class, 5);
            ASSERT_TRUE(it.join(std::uint64_t(75), 1));
            EXPECT_EQ(it->m_class, 8);
            const auto [item, found] = it.peek(std::uint64_t(35));
            ASSERT_TRUE(found);
            EXPECT_EQ(item.m_class, 3);
            // From 80 back to the first item not below 15, which is 20.
            it.joinBound(std::uint64_t(15));
            EXPECT_EQ(it->m_class, 2);
            // A backward join to a key above the current item 20 stays there. It must not go up to
            // 50, the greatest item not above 55.
            ASSERT_TRUE(it.join(std::uint64_t(55), -1));
            EXPECT_EQ(it->m_class, 2);
            // Nothing lies at or below 5, so the iterator is at its end. From there a join
            // searches the whole index again, which is why the next one can reach 90.
            ASSERT_FALSE(it.join(std::uint64_t(5), -1));
            // A whole item serves as the key here, which uses the comparison of two items instead
            // of the mixed ones.
            ASSERT_TRUE(it.join(TypedItem(95), -1));
            EXPECT_EQ(it->m_class, 9);
        }

        // The second node, key 40, is the one damaged. A forward iterator starts in the first
        // block and a backward one in the last, so both can be built without trouble, and the
        // error comes from the join or peek that has to open the block in between.
        TEST_F(BIndexJoinTest, DamagedBlockHeadersRaiseTheDecodeError)
        {
            const U64Index index = exampleIndex();
            auto node = index.getTree().begin();
            // From the node with key 10 to the one with key 40.
            ++node;
            const std::uint64_t block = U64Index::traits::blockAddress(node);
            // Writes straight to the block's first eight bytes through the memory space, bypassing
            // the index. The tree node that points to the block is left as it was, so a search for
            // 45 still leads here.
            MemLock lock = m_memspace.getPrefix().mapRange(block, 8, AccessOptions::write);
            const std::uint32_t header[2] = {600, 3};
            std::memcpy(lock.modify(), header, 8);
            // The write lock is given up before the iterators open the same block.
            lock.release();
            const std::string decode_error = "Data decoding error: corrupt data detected\n";
            U64Join it(index, 1);
            EXPECT_EQ(test::descOf<IOException>([&] { it.join(std::uint64_t(45), 1); }), decode_error);
            U64Join back(index, -1);
            EXPECT_EQ(test::descOf<IOException>([&] { back.peek(std::uint64_t(45)); }), decode_error);
        }

        // Random mixed operations on a 5000-item index of small nodes, checked
        // against std::set answers. Keys often stay near the current item, so runs
        // of seeks in one direction resume from the join stack.
        TEST_F(BIndexJoinTest, OracleAgainstStdSet)
        {
            // A fixed seed makes a failure repeatable, and the traces of round and step say where
            // it happened.
            std::mt19937_64 random(1717);
            U64Index index(m_memspace, bytesFor(6));
            std::set<std::uint64_t> model;
            // Only numbers new to the set are inserted, so the index holds no equal items. Zero is
            // never drawn, which leaves it free to mean "nothing found" in the expected answer of
            // a peek.
            while (model.size() < 5000) {
                const std::uint64_t x = 1 + random() % 100000;
                if (model.insert(x).second) {
                    index.insert(x);
                }
            }
            // Guards the premise of the test: with more than 500 nodes for 5000 items there are
            // fewer than ten items to a node on average, so seeks keep leaving the current block.
            ASSERT_GT(index.getTree().size(), 500u);
            using pos_t = std::optional<std::uint64_t>;
            for (int round = 0; round < 40; ++round) {
                SCOPED_TRACE(round);
                const int direction = random() % 2 ? 1 : -1;
                // Held in an optional so that a copy can take the iterator's place. The copy is
                // made as a temporary before emplace runs, because emplace destroys the held
                // iterator first and could not then read from it.
                std::optional<U64Join> holder;
                holder.emplace(index, direction);
                // A new forward iterator stands on the least item, a backward one on the greatest.
                pos_t pos = direction > 0 ? *model.begin() : *model.rbegin();
                bool limited = false;
                std::uint64_t bound = 0;
                // The limit is exclusive and its side follows the iterator's direction, not that
                // of a single join: with bound 40, a forward iterator keeps 30 and loses 40, a
                // backward one keeps 50 and loses 40.
                auto inside = [&](std::uint64_t x) { return !limited || (direction > 0 ? x < bound : bound < x); };
                // The greatest item not above the key, among the items up to `upto`.
                auto lastNotAbove = [&](std::uint64_t key, pos_t upto) -> pos_t {
                    // upper_bound gives the first item above the capped key, so the one before it
                    // is the answer: for items 10, 20, 30 and key 25 it finds 30 and steps back to
                    // 20. An empty cap means that every item is considered.
                    auto it = model.upper_bound(upto ? std::min(key, *upto) : key);
                    if (it == model.begin()) {
                        return std::nullopt;
                    }
                    return *--it;
                };
                auto firstNotBelow = [&](std::uint64_t key) -> pos_t {
                    auto it = model.lower_bound(key);
                    return it == model.end() ? pos_t() : pos_t(*it);
                };
                for (int step = 0; step < 400; ++step) {
                    SCOPED_TRACE(step);
                    U64Join &it = *holder;
                    const std::uint64_t near = pos ? *pos : bound;
                    // Two keys in three fall within about 300 of the current place. The arithmetic
                    // is unsigned: near 100 with a draw of 50 gives 150 - 300, which wraps to a
                    // key larger than every item and so tests a seek past the end. The other keys
                    // cover the whole range and a little beyond it.
                    const std::uint64_t key = random() % 3 ? near + random() % 600 - 300 : random() % 100100;
                    const unsigned op = random() % 16;
                    if (op < 6) {
                        const int d = op < 3 ? 1 : -1;
                        pos_t found;
                        // A key that is itself outside the limit has no answer, and the join
                        // leaves the iterator at its end.
                        if (!limited || (direction > 0 ? key < bound : bound < key)) {
                            if (d > 0) {
                                // A key at or behind the current item keeps the position. At the
                                // end there is no position to keep, so the search covers all
                                // items.
                                found = pos && key <= *pos ? pos : firstNotBelow(key);
                            } else {
                                found = pos && *pos <= key ? pos : lastNotAbove(key, std::nullopt);
                            }
                        }
                        // The key may be inside the limit and the item found outside it: going
                        // forward with limit 40 and key 35, the next item may be 40, and the join
                        // then fails.
                        pos = found && inside(*found) ? found : pos_t();
                        ASSERT_EQ(it.join(key, d), pos.has_value()) << key << " " << d;
                    } else if (op < 8) {
                        std::pair<std::uint64_t, bool> expected {0, false};
                        if (!limited || (direction > 0 ? key < bound : bound < key)) {
                            if (const pos_t found = lastNotAbove(key, pos)) {
                                // Unlike a join, a peek still hands back an item that lies outside
                                // the limit, marked false. The model position is not touched, and
                                // the check at the end of the step confirms that the iterator has
                                // not moved either.
                                expected = {*found, inside(*found)};
                            }
                        }
                        ASSERT_EQ(it.peek(key), expected) << key;
                    } else if (op < 10) {
                        // Left out for a limited iterator, on which joinBound throws.
                        if (!limited) {
                            // Has to be read before the call, since joinBound can bring a stopped
                            // iterator back onto an item. In that case two outcomes are allowed,
                            // staying at the end or standing on the first item not below the key,
                            // and the model adopts whichever one the iterator shows.
                            const bool was_end = it.isEnd();
                            it.joinBound(key);
                            if (!was_end) {
                                // A bound above the current item changes nothing. Otherwise an
                                // item not below the key surely exists, the current one at the
                                // latest.
                                if (key <= *pos) {
                                    pos = firstNotBelow(key);
                                }
                            } else if (!it.isEnd()) {
                                // Back onto an item only through the tree seek.
                                ASSERT_EQ(pos_t(*it), firstNotBelow(key)) << key;
                                pos = *it;
                            }
                        }
                    } else if (op < 12) {
                        // Steps are taken only from an item, here and in the branch for the other
                        // direction. Leaving the limit counts as reaching the end, just like
                        // running out of items.
                        if (pos) {
                            auto next = model.upper_bound(*pos);
                            pos = next == model.end() || !inside(*next) ? pos_t() : pos_t(*next);
                            ++it;
                        }
                    } else if (op < 14) {
                        if (pos) {
                            auto here = model.find(*pos);
                            pos = here == model.begin() || !inside(*std::prev(here)) ? pos_t() : pos_t(*std::prev(here));
                            --it;
                        }
                    } else if (op == 14) {
                        // One draw in four sets a limit, which then lasts for the round unless a
                        // later one replaces it; the others stop the iterator without touching the
                        // limit.
                        if (random() % 4 == 0) {
                            limited = true;
                            bound = key;
                            // Setting a limit that excludes the current item puts the iterator at
                            // its end, and limitBy reports that by returning false.
                            const bool kept = pos && inside(*pos);
                            if (!kept) {
                                pos.reset();
                            }
                            ASSERT_EQ(it.limitBy(key), kept);
                        } else {
                            it.stop();
                            pos.reset();
                        }
                    } else {
                        // Go on with a copy, which starts with an empty join stack.
                        holder.emplace(U64Join(it));
                    }
                    ASSERT_EQ(holder->isEnd(), !pos.has_value());
                    if (pos) {
                        ASSERT_EQ(**holder, *pos);
                        // Holds for every position because the model, a set, has no equal items.
                        ASSERT_FALSE(holder->isNextKeyDuplicated());
                    }
                }
            }
        }

        // seekAccepted against the std::set answer and against ++ or -- with the test
        // after each step, from random places of a 3000-item index of small nodes:
        // sparse and dense predicates (whole blocks passed over), both directions,
        // with and without a limit, and steps after it from where it stopped.
        TEST_F(BIndexJoinTest, SeekAcceptedStopsWhereSteppingWould)
        {
            std::mt19937_64 random(2026);
            U64Index index(m_memspace, bytesFor(5));
            std::set<std::uint64_t> model;
            while (model.size() < 3000) {
                const std::uint64_t x = 1 + random() % 50000;
                if (model.insert(x).second) {
                    index.insert(x);
                }
            }
            ASSERT_GT(index.getTree().size(), 500u);
            for (int round = 0; round < 300; ++round) {
                SCOPED_TRACE(round);
                const int direction = random() % 2 ? 1 : -1;
                // Drawn apart from the iterator's direction, so half of the seeks go against it,
                // away from the side on which a limit cuts.
                const bool up = random() % 2 == 0;
                // Sets how sparse the accepted items are: 1 accepts everything, while 400 accepts
                // about 125 of the 50000 possible values, few of which are in the index. The range
                // from low to high adds one dense stretch, possibly empty.
                const std::uint64_t modulus = 1 + random() % 400;
                const std::uint64_t low = random() % 50000;
                const std::uint64_t high = low + random() % 3000;
                const auto accept = [&](std::uint64_t x) { return x % modulus == 0 || (low <= x && x < high); };
                U64Join seeking(index, direction);
                // The result is ignored on purpose: the join only picks a starting place. When it,
                // or the limit after it, ends the iterator, both walks are expected to stay at the
                // end.
                seeking.join(random() % 50000, direction);
                std::optional<std::uint64_t> bound;
                if (random() % 4 == 0) {
                    bound = random() % 50000;
                    seeking.limitBy(*bound);
                }
                // Copied before the seek so that both iterators start from the same item.
                U64Join stepping(seeking);
                if (bound) {
                    stepping.limitBy(*bound);
                }
                const auto inside = [&](std::uint64_t x) { return !bound || (direction > 0 ? x < *bound : *bound < x); };
                std::optional<std::uint64_t> expected;
                // The starting item must be read before seekAccepted moves the iterator. It counts
                // as a candidate itself, so an accepted start means no movement at all.
                if (!seeking.isEnd()) {
                    for (auto it = model.find(*seeking); it != model.end() && inside(*it);) {
                        if (accept(*it)) {
                            expected = *it;
                            break;
                        }
                        if (up) {
                            ++it;
                        } else if (it == model.begin()) {
                            // A set iterator must not be moved before begin. Reaching the first
                            // item without accepting it means that the downward seek finds
                            // nothing.
                            break;
                        } else {
                            --it;
                        }
                    }
                }
                seeking.seekAccepted(up, accept);
                while (!stepping.isEnd() && !accept(*stepping)) {
                    up ? ++stepping : --stepping;
                }
                ASSERT_EQ(seeking.isEnd(), !expected.has_value());
                ASSERT_EQ(stepping.isEnd(), !expected.has_value());
                if (expected) {
                    ASSERT_EQ(*seeking, *expected);
                }
                // After the seek both iterators take the same random steps. This tests what
                // seekAccepted leaves behind: it may have passed over whole blocks, and the next
                // step still has to come from the right place in the right block.
                for (int step = 0; step < 8 && !seeking.isEnd(); ++step) {
                    ASSERT_EQ(*seeking, *stepping) << step;
                    const bool forward = random() % 2 == 0;
                    forward ? ++seeking : --seeking;
                    forward ? ++stepping : --stepping;
                    ASSERT_EQ(seeking.isEnd(), stepping.isEnd()) << step;
                }
            }
        }

        // Erases about one in `every` of the model's items from the index, one at a
        // time, and keeps the model in step.
        void eraseOneIn(unsigned every, U64Index &index, std::vector<std::uint64_t> &model, std::mt19937_64 &random)
        {
            // The survivors are collected in their old order, so a sorted model stays sorted, as
            // the binary searches in the callers require.
            std::vector<std::uint64_t> kept;
            for (const std::uint64_t x : model) {
                if (random() % every == 0) {
                    auto it = index.find(x);
                    // A failed assertion returns from this helper only, with the model not yet
                    // updated. The callers therefore have to test HasFatalFailure before they go
                    // on.
                    ASSERT_FALSE(it.isEnd());
                    // Removes a single item. Which one of several equal items goes does not
                    // matter, as the model records values only; the next item is looked up afresh.
                    index.erase(it);
                } else {
                    kept.push_back(x);
                }
            }
            model = kept;
        }

        // Walks down an index of small nodes with repeated items, after erases,
        // the way a query walk does: backward joins to
        // keys a few items on (into the node before, mostly), far ones, steps both
        // ways and copies (a fresh join stack). Keys are odd and items even, so the
        // answer is one position: the last item below the key, or the end.
        TEST_F(BIndexJoinTest, BackwardJoinsIntoTheNodeBeforeAgainstASortedModel)
        {
            std::mt19937_64 random(4242);
            U64Index index(m_memspace, bytesFor(4));
            std::vector<std::uint64_t> model;
            // Starts at 2 and grows by 2, 4 or 6, so every item is even. The ascending order also
            // makes the model sorted as it is filled.
            for (std::uint64_t x = 2; x < 8000; x += 2 * (1 + random() % 3)) {
                // One value in four gets one to six copies. With nodes for four items, the longer
                // runs have to spread over more than one node.
                for (std::uint64_t copies = random() % 4 == 0 ? 1 + random() % 6 : 1; copies > 0; --copies) {
                    index.insert(x);
                    model.push_back(x);
                }
            }
            // Erased one at a time: blocks shrink, merge and go.
            eraseOneIn(5, index, model, random);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_GT(index.getTree().size(), 300u);
            // The position in the model, model.size() at the end.
            const std::size_t END = model.size();
            for (int round = 0; round < 30; ++round) {
                SCOPED_TRACE(round);
                std::optional<U64Join> holder;
                holder.emplace(index, -1);
                // Positions are indexes here, not values, because with repeated items a value no
                // longer says which item the iterator stands on.
                std::size_t pos = model.size() - 1;
                for (int step = 0; step < 300; ++step) {
                    SCOPED_TRACE(step);
                    U64Join &it = *holder;
                    const unsigned op = random() % 10;
                    if (op < 6) {
                        const std::uint64_t near = pos == END ? random() % 8000 : model[pos];
                        // The subtraction is capped at near so that it cannot wrap below zero.
                        // Five joins in six go at most 39 back; the sixth picks a key from the
                        // whole range, including some above the last item.
                        std::uint64_t key = op < 5 ? near - std::min<std::uint64_t>(near, random() % 40) : random() % 8100;
                        // Makes the key odd and thus unequal to every item: 20 less 6 gives 14,
                        // which becomes 15. A draw of 0 turns 20 into 21, a key above the item,
                        // which a backward join must ignore.
                        key |= 1;
                        // Never against the direction: a key above the item stays on it.
                        if (pos == END || key < model[pos]) {
                            // Since no item equals the key, the one before the first item not
                            // below it is the last one below it. For 2, 4, 4, 8 and key 5 that is
                            // position 2, the second of the fours.
                            const auto at = std::lower_bound(model.begin(), model.end(), key);
                            pos = at == model.begin() ? END : std::size_t(at - model.begin()) - 1;
                        }
                        ASSERT_EQ(it.join(key, -1), pos != END) << key;
                    } else if (op < 8) {
                        if (pos != END) {
                            // One step is one position, so a run of equal items is walked item by
                            // item.
                            pos = pos == 0 ? END : pos - 1;
                            --it;
                        }
                    } else if (op < 9) {
                        if (pos != END) {
                            pos = pos + 1 == model.size() ? END : pos + 1;
                            ++it;
                        }
                    } else if (pos == END || (pos > 0 && model[pos - 1] == model[pos]) ||
                               (pos + 1 < model.size() && model[pos + 1] == model[pos])) {
                        // A copy joins to the item's value: only a lone one says where.
                    } else {
                        // Reached only when neither neighbour equals the current item, so joining
                        // to its value can lead to one position only and pos stays valid.
                        holder.emplace(U64Join(it));
                    }
                    ASSERT_EQ(holder->isEnd(), pos == END);
                    if (pos != END) {
                        ASSERT_EQ(**holder, model[pos]);
                        // For a backward iterator the next key is the one before it in the model.
                        ASSERT_EQ(holder->isNextKeyDuplicated(), pos > 0 && model[pos - 1] == model[pos]);
                    }
                }
            }
        }


        // A backward walk that joins to keys equal to lone items too (node keys
        // among them), over runs of equal items longer than a node, with peeks, a
        // limit and copies between joins: a join that takes the node before keeps the
        // join stack, which later far joins and peeks resume from.
        TEST_F(BIndexJoinTest, BackwardJoinsWithExactKeysPeeksAndALimitAgainstASortedModel)
        {
            std::mt19937_64 random(9191);
            U64Index index(m_memspace, bytesFor(3));
            std::vector<std::uint64_t> model;
            // Steps of one to nine give odd and even values, so unlike the test above a key can
            // hit an item exactly. Runs reach nine copies in nodes made for three.
            for (std::uint64_t x = 10; x < 6000; x += 1 + random() % 9) {
                const std::uint64_t copies = random() % 6 == 0 ? 1 + random() % 9 : 1;
                for (std::uint64_t c = 0; c < copies; ++c) {
                    index.insert(x);
                    model.push_back(x);
                }
            }
            eraseOneIn(4, index, model, random);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_GT(index.getTree().size(), 200u);
            const std::size_t END = model.size();
            for (int round = 0; round < 40; ++round) {
                SCOPED_TRACE(round);
                std::optional<U64Join> holder;
                holder.emplace(index, -1);
                std::size_t pos = model.size() - 1;
                bool limited = false;
                std::uint64_t bound = 0;
                // The iterators in this test are built backward, so the limit cuts off the low
                // end, the bound itself included.
                auto inside = [&](std::uint64_t x) { return !limited || bound < x; };
                // The last position of an item not above the key, END when none.
                auto lastNotAbove = [&](std::uint64_t key) {
                    // Equal items count as not above the key, so for a key that matches an item
                    // this gives the last of its copies.
                    const auto at = std::upper_bound(model.begin(), model.end(), key);
                    return at == model.begin() ? END : std::size_t(at - model.begin()) - 1;
                };
                for (int step = 0; step < 300; ++step) {
                    SCOPED_TRACE(step);
                    U64Join &it = *holder;
                    const std::uint64_t near = pos == END ? 10 + random() % 6000 : model[pos];
                    // Mostly an item a few places back, often a node key, some far.
                    std::uint64_t key;
                    // At the end there is no current item to go back from, so that case must come
                    // here as well: model[pos] would lie outside the vector.
                    if (random() % 3 == 0 || pos == END) {
                        key = random() % 6100;
                    } else {
                        const std::size_t back = std::min<std::size_t>(pos, random() % 12);
                        // Up to 11 places back from the current item, either the item's value
                        // itself or, one time in three, one less than it.
                        key = model[pos - back] - (random() % 3 == 0 ? 1 : 0);
                    }
                    // Which of equal items a join takes is the search's choice: a key
                    // equal to a repeated item is taken just below it instead.
                    if (const auto run = std::equal_range(model.begin(), model.end(), key); run.second - run.first > 1) {
                        // Cannot wrap below zero: the key equals an item here, and the items start
                        // at 10.
                        --key;
                    }
                    const unsigned op = random() % 12;
                    if (op < 6) {
                        // The key is tested against the limit first and the item found afterwards.
                        // With bound 20 and items 18 and 30, a join to 25 passes the first test,
                        // finds 18 and still ends.
                        if (!limited || bound < key) {
                            if (pos == END || key < model[pos]) {
                                pos = lastNotAbove(key);
                            }
                            if (pos != END && !inside(model[pos])) {
                                pos = END;
                            }
                        } else {
                            pos = END;
                        }
                        ASSERT_EQ(it.join(key, -1), pos != END) << key;
                    } else if (op < 8) {
                        std::pair<std::uint64_t, bool> expected {0, false};
                        if (!limited || bound < key) {
                            // The peek is capped at the current item. The cap may select another
                            // copy of the same value, which makes no difference because only the
                            // value is compared.
                            const std::size_t found = lastNotAbove(pos == END ? key : std::min(key, model[pos]));
                            if (found != END) {
                                expected = {model[found], inside(model[found])};
                            }
                        }
                        ASSERT_EQ(it.peek(key), expected) << key;
                    } else if (op < 10) {
                        if (pos != END) {
                            pos = pos == 0 || !inside(model[pos - 1]) ? END : pos - 1;
                            --it;
                        }
                    } else if (op == 10) {
                        // At most one limit is set in a round; from then on the walk runs down
                        // towards it.
                        if (!limited && random() % 3 == 0) {
                            limited = true;
                            // Up to 399 below the current place and, like the keys in the test
                            // above, kept from wrapping below zero. A draw of 0 puts the bound on
                            // the current item, which the exclusive limit then shuts out, so
                            // limitBy must return false.
                            bound = near - std::min<std::uint64_t>(near, random() % 400);
                            if (pos != END && !inside(model[pos])) {
                                pos = END;
                            }
                            ASSERT_EQ(it.limitBy(bound), pos != END);
                        }
                    } else if (pos == END || (pos > 0 && model[pos - 1] == model[pos]) ||
                               (pos + 1 < model.size() && model[pos + 1] == model[pos])) {
                        // A copy joins to the item's value: only a lone one says where.
                    } else {
                        // As in the test before, only an item without equal neighbours is copied
                        // from, so the model position remains right for the new iterator.
                        holder.emplace(U64Join(it));
                    }
                    ASSERT_EQ(holder->isEnd(), pos == END) << near;
                    if (pos != END) {
                        ASSERT_EQ(**holder, model[pos]);
                        ASSERT_EQ(holder->isNextKeyDuplicated(), pos > 0 && model[pos - 1] == model[pos]);
                    }
                }
            }
        }
    }
}
