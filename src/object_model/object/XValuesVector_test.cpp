/*
 * Checks XValuesVector and splitValues against hand-written lists and, in the random tests,
 * against a std::map kept beside the vector. A held value lies either in the sorted prefix or in
 * the tail behind it, and the order of the pushed slots together with the threshold decides which.
 * Packed cells are pushed with a mask and whole words with mask 0; the random tests keep words to
 * even slots and cells to odd ones, so no slot is written both ways. Lists are compared in stored
 * order, so one that is not in slot order shows a tail still waiting to be merged.
 */
#include "object_model/object/XValuesVector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace tvx::object_model
{
    namespace
    {

        constexpr auto PACK_2 = StorageClass::PACK_2;
        constexpr auto INT64 = StorageClass::INT64;

        // The arguments of one push_back call; where the mask is not 0, the word's bits lie inside
        // it.
        struct Push
        {
            XValue value;
            std::uint64_t mask;
        };

        // A cell is three bits wide: column 0 has the mask 0x7, column 1 0x38, column 2 0x1C0.
        // Column 20 ends at bit 62, the last that fits a 64-bit word, so the random tests draw
        // columns below 21.
        std::uint64_t pack2Mask(unsigned column) { return std::uint64_t(7) << (3 * column); }
        // The 4 is set whatever the code, so a written cell is never 0: code 0 in column 1 is 4 <<
        // 3 = 0x20, code 2 in column 2 is 6 << 6 = 0x180. The models rely on this to tell a
        // written cell from an absent one.
        std::uint64_t pack2Cell(unsigned column, std::uint64_t code) { return ((code & 3) | 4) << (3 * column); }

        std::vector<XValue> contents(const XValuesVector &values) { return {values.begin(), values.end()}; }

        // Nothing is merged here, so the expected list has to give the prefix in slot order and
        // then any tail in the order it was pushed.
        void expectValues(const XValuesVector &values, const std::vector<XValue> &expected)
        {
            const auto actual = contents(values);
            // A fatal failure leaves only this helper, not the calling test; it keeps the loop
            // from indexing past the shorter list.
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t i = 0; i < actual.size(); ++i) {
                EXPECT_TRUE(actual[i].equalTo(expected[i]))
                    << i << ": slot " << actual[i].getIndex() << " word " << std::hex << actual[i].value();
            }
        }

        TEST(XValuesVectorTest, MergeKeepsTheNewestOfEachSlotOrCell)
        {
            struct Case
            {
                const char *what;
                std::vector<Push> first;   // merged before `then` comes
                std::vector<Push> then;
                std::vector<XValue> merged;
            };
            // In the case of the newest call of a cell, column 2 gets 0x180 and later 0x1C0, with
            // 0x5 for column 0 in between. The later write of column 2 wins and column 0 stays:
            // 0x1C0 | 0x5 = 0x1C5. With mask 0 nothing of the older word is kept, so 1 and then 2
            // in slot 4 give 2.
            const Case cases[] = {
                {"cells of two calls",
                 {},
                 {{{3, PACK_2, 0x180}, 0x1C0}, {{3, PACK_2, 0x5}, 0x7}},
                 {{3, PACK_2, 0x185}}},
                {"whole words", {}, {{{4, INT64, 1}, 0}, {{4, INT64, 2}, 0}}, {{4, INT64, 2}}},
                {"the newest call of a cell",
                 {},
                 {{{3, PACK_2, 0x180}, 0x1C0}, {{3, PACK_2, 0x5}, 0x7}, {{3, PACK_2, 0x1C0}, 0x1C0}},
                 {{3, PACK_2, 0x1C5}}},
                {"untouched cells keep the prefix's",
                 {{{3, PACK_2, 0x185}, 0x1C7}},
                 {{{3, PACK_2, 0x1C0}, 0x1C0}},
                 {{3, PACK_2, 0x1C5}}},
                {"a whole word over the prefix", {{{4, INT64, 1}, 0}}, {{{4, INT64, 9}, 0}}, {{4, INT64, 9}}},
                {"sorted by slot, prefix and tail mixed",
                 {{{7, INT64, 1}, 0}, {{2, INT64, 1}, 0}},
                 {{{9, INT64, 3}, 0}, {{0, INT64, 4}, 0}, {{7, INT64, 5}, 0}},
                 {{0, INT64, 4}, {2, INT64, 1}, {7, INT64, 5}, {9, INT64, 3}}},
                {"slots apart are not mixed",
                 {{{3, PACK_2, 0x4}, 0x7}},
                 {{{4, PACK_2, 0x20}, 0x38}, {{3, PACK_2, 0x20}, 0x38}},
                 {{3, PACK_2, 0x24}, {4, PACK_2, 0x20}}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // No list has more than three values, so at a threshold of 32 the explicit calls
                // do the merging, not push_back.
                XValuesVector values(32);
                for (const Push &p : c.first) {
                    values.push_back(p.value, p.mask);
                }
                // Where the first list is empty this merges an empty vector, which must stay
                // empty.
                values.sortAndMerge();
                for (const Push &p : c.then) {
                    values.push_back(p.value, p.mask);
                }
                values.sortAndMerge();
                expectValues(values, c.merged);
            }
        }

        TEST(XValuesVectorTest, ReachingTheThresholdMerges)
        {
            // The threshold counts the tail, not the size: slot 5 is in the prefix, the next two
            // pushes make a tail of two, and slot 0 is the third that sets off the merge.
            XValuesVector values(3);
            // The first value, past the (empty) prefix, joins it at once.
            values.push_back({5, INT64, 1}, 0);
            values.push_back({1, INT64, 2}, 0);
            expectValues(values, {{5, INT64, 1}, {1, INT64, 2}});
            values.push_back({5, INT64, 3}, 0);
            expectValues(values, {{5, INT64, 1}, {1, INT64, 2}, {5, INT64, 3}});
            // The merge runs inside this push and drops word 1 of slot 5 for the newer 3.
            values.push_back({0, INT64, 4}, 0);
            expectValues(values, {{0, INT64, 4}, {1, INT64, 2}, {5, INT64, 3}});
            // Past the last slot with no tail: merged as it comes.
            values.push_back({9, INT64, 5}, 0);
            expectValues(values, {{0, INT64, 4}, {1, INT64, 2}, {5, INT64, 3}, {9, INT64, 5}});
            // Only the values behind the prefix count towards the next merge; with a
            // tail, even one past the last slot waits in it.
            values.push_back({2, INT64, 6}, 0);
            values.push_back({10, INT64, 7}, 0);
            EXPECT_EQ(contents(values).back().getIndex(), 10u);
            // Stored order is now 0, 1, 5, 9 and then the tail 2, 10, so position 4 is the tail's
            // first value.
            EXPECT_EQ(contents(values)[4].getIndex(), 2u);
            values.push_back({3, INT64, 8}, 0);
            expectValues(values, {{0, INT64, 4},
                                  {1, INT64, 2},
                                  {2, INT64, 6},
                                  {3, INT64, 8},
                                  {5, INT64, 3},
                                  {9, INT64, 5},
                                  {10, INT64, 7}});
        }

        TEST(XValuesVectorTest, TryGetAtLaysTheTailOverThePrefix)
        {
            // Three values go into the prefix and five stay in the tail, so a slot is found in
            // both (3 and 4), in the tail alone (5), in the prefix alone (6) or nowhere (7 and 0).
            XValuesVector values(32);
            values.push_back({3, PACK_2, 0x184}, 0x1C7);
            values.push_back({4, INT64, 1}, 0);
            values.push_back({6, PACK_2, 0x4}, 0x7);
            values.sortAndMerge();
            values.push_back({3, PACK_2, 0x1C0}, 0x1C0);   // column 2 deleted
            values.push_back({4, INT64, 2}, 0);
            values.push_back({5, PACK_2, 0x20}, 0x38);
            values.push_back({5, PACK_2, 0x28}, 0x38);     // column 1 again, newer
            values.push_back({5, PACK_2, 0x4}, 0x7);
            struct Case
            {
                std::uint32_t index;
                bool found;
                StorageClass storage_class;
                Value value;
            };
            // Slot 3 keeps column 0 of the prefix's 0x184 and takes column 2 from the tail: 0x4 |
            // 0x1C0 = 0x1C4. Slot 5 comes from the tail alone: 0x28 replaces 0x20, and 0x4 is laid
            // beside it, giving 0x2C.
            const Case cases[] = {
                {3, true, PACK_2, 0x1C4},
                {4, true, INT64, 2},
                {5, true, PACK_2, 0x2C},
                {6, true, PACK_2, 0x4},
                {7, false, {}, 0},
                {0, false, {}, 0},
            };
            for (const Case &c : cases) {
                // Starts as a pair no case expects, so a true return that left it unset would fail
                // below.
                std::pair<StorageClass, Value> result {StorageClass::INVALID, 99};
                EXPECT_EQ(values.tryGetAt(c.index, result), c.found) << c.index;
                if (c.found) {
                    EXPECT_EQ(result, std::make_pair(c.storage_class, c.value)) << c.index;
                }
            }
            // Reading merges nothing; merging then agrees with what was read.
            EXPECT_EQ(values.size(), 8u);
            values.sortAndMerge();
            expectValues(values, {{3, PACK_2, 0x1C4}, {4, INT64, 2}, {5, PACK_2, 0x2C}, {6, PACK_2, 0x4}});
        }

        TEST(XValuesVectorTest, RemoveTakesAWholeSlotOrCells)
        {
            XValuesVector values(32);
            values.push_back({3, PACK_2, 0x185}, 0x1C7);
            values.push_back({4, INT64, 1}, 0);
            values.push_back({8, PACK_2, 0x180}, 0x1C0);
            // Takes column 2 only: 0x185 & ~0x1C0 = 0x5, which is not 0, so the value stays.
            EXPECT_TRUE(values.remove(3, 0x1C0));
            expectValues(values, {{3, PACK_2, 0x5}, {4, INT64, 1}, {8, PACK_2, 0x180}});
            // Column 0 was the last cell; the word becomes 0 and the value goes.
            EXPECT_TRUE(values.remove(3, 0x7));
            expectValues(values, {{4, INT64, 1}, {8, PACK_2, 0x180}});
            // Three ways to find nothing: slot 8 is held but has no bits in column 0, slot 3 has
            // just gone, and slot 5 was never written.
            EXPECT_FALSE(values.remove(8, 0x7));
            EXPECT_FALSE(values.remove(3, 0x7));
            EXPECT_FALSE(values.remove(5, 0));
            EXPECT_TRUE(values.remove(4, 0));
            expectValues(values, {{8, PACK_2, 0x180}});
            // An unsorted value is merged before it is removed; the prefix shrinks with it.
            values.push_back({1, INT64, 7}, 0);
            EXPECT_TRUE(values.remove(1, 0));
            // A prefix count left too high by the removal would take in this value and hide that
            // 8, 0 is out of order.
            values.push_back({0, INT64, 7}, 0);
            values.sortAndMerge();
            expectValues(values, {{0, INT64, 7}, {8, PACK_2, 0x180}});
            values.clear();
            EXPECT_TRUE(values.empty());
            std::pair<StorageClass, Value> result;
            EXPECT_FALSE(values.tryGetAt(8, result));
            values.push_back({2, INT64, 1}, 0);
            expectValues(values, {{2, INT64, 1}});
        }

        TEST(XValuesVectorTest, SplitBetweenTheTables)
        {
            struct Case
            {
                std::vector<std::uint32_t> slots;
                std::uint32_t first_index;
                std::uint32_t positional_length;
                std::vector<std::uint32_t> indexed;
            };
            // Positions run from the first index to the last positional slot, gaps included: slots
            // 1, 3, 5 from 1 on need 5 positions, slots 5 and 100 need 96. The start may lie below
            // the lowest slot held: 1 and 2 start at 0 and need 3 positions, while 1 alone starts
            // at 1.
            const Case cases[] = {
                {{0, 1, 2, 5}, 0, 6, {}},
                {{0, 1, 10}, 0, 2, {10}},
                {{0, 100}, 0, 1, {100}},
                {{1, 2}, 0, 3, {}},
                {{1, 2, 3, 9}, 0, 4, {9}},
                {{1, 3, 5}, 1, 5, {}},
                {{5, 100}, 5, 96, {}},
                {{7}, 7, 1, {}},
                {{1}, 1, 1, {}},
                {{0, 2, 4, 6, 8, 10, 100, 101}, 0, 11, {100, 101}},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.slots));
                XValuesVector values(32);
                // Pushed in reverse, so the split must merge first.
                for (auto it = c.slots.rbegin(); it != c.slots.rend(); ++it) {
                    values.push_back({*it, INT64, *it + 100ull}, 0);
                }
                PosVT::Data data;
                std::uint32_t first_index = 12345;
                // The range points into values, which must stay alive and unchanged while it is
                // read.
                const auto [begin, end] = splitValues(values, data, first_index);
                EXPECT_EQ(first_index, c.first_index);
                ASSERT_EQ(data.size(), c.positional_length);
                ASSERT_EQ(data.m_values.size(), c.positional_length);
                std::size_t held = 0;
                for (std::uint32_t pos = 0; pos < data.size(); ++pos) {
                    const std::uint32_t slot = first_index + pos;
                    const bool set = std::find(c.slots.begin(), c.slots.end(), slot) != c.slots.end();
                    held += set;
                    EXPECT_EQ(data.m_types[pos], set ? INT64 : StorageClass::UNDEFINED) << slot;
                    EXPECT_EQ(data.m_values[pos], set ? slot + 100ull : 0) << slot;
                }
                std::vector<std::uint32_t> indexed;
                for (const XValue *at = begin; at != end; ++at) {
                    indexed.push_back(at->getIndex());
                    EXPECT_EQ(at->value(), at->getIndex() + 100ull);
                }
                EXPECT_EQ(indexed, c.indexed);
                // No slot may be lost between the two tables or counted in both.
                EXPECT_EQ(held + indexed.size(), c.slots.size());
            }
        }

        // The pooled initializer splits into one buffer for every instance: a gap
        // where the last instance had a value reads UNDEFINED and 0.
        TEST(XValuesVectorTest, ASplitIntoAReusedBufferKeepsNothingOfTheLastOne)
        {
            const std::vector<std::vector<std::uint32_t>> programs = {
                {0, 1, 2, 3, 4, 5}, {0, 2, 4}, {1, 4}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 3, 5, 6}, {2, 5, 6}, {3}, {0, 2}};
            // Declared outside the loop, so a later split gets the arrays the one before it
            // filled. After slots 0 to 5, a gap at slot 1 or 3 must read 0, not the 8 or 10 stored
            // there before.
            PosVT::Data data;
            for (const auto &slots : programs) {
                SCOPED_TRACE(testing::PrintToString(slots));
                XValuesVector values(32);
                for (const std::uint32_t slot : slots) {
                    values.push_back({slot, INT64, slot + 7ull}, 0);
                }
                std::uint32_t first_index = 0;
                const auto [begin, end] = splitValues(values, data, first_index);
                ASSERT_EQ(data.m_types.size(), data.m_values.size());
                std::size_t held = 0;
                for (std::uint32_t pos = 0; pos < data.size(); ++pos) {
                    const std::uint32_t slot = first_index + pos;
                    const bool set = std::find(slots.begin(), slots.end(), slot) != slots.end();
                    held += set;
                    EXPECT_EQ(data.m_types[pos], set ? INT64 : StorageClass::UNDEFINED) << slot;
                    EXPECT_EQ(data.m_values[pos], set ? slot + 7ull : 0) << slot;
                }
                EXPECT_EQ(held + static_cast<std::size_t>(end - begin), slots.size());
            }
        }

        TEST(XValuesVectorTest, SplitOfNothingLeavesTheFirstIndex)
        {
            XValuesVector values(32);
            // Begins with four positions, to show that a split of nothing still clears the buffer.
            PosVT::Data data(4);
            std::uint32_t first_index = 77;
            const auto [begin, end] = splitValues(values, data, first_index);
            EXPECT_EQ(begin, end);
            EXPECT_EQ(first_index, 77u);
            EXPECT_TRUE(data.empty());
            EXPECT_TRUE(data.m_values.empty());
        }

        TEST(XValuesVectorTest, SplitMergesPackedCellsFirst)
        {
            XValuesVector values(32);
            // The two cells are separate values until the merge makes them 0x180 | 0x4 = 0x184;
            // unmerged, slot 0 would reach the split twice.
            values.push_back({0, PACK_2, 0x180}, 0x1C0);
            values.push_back({0, PACK_2, 0x4}, 0x7);
            values.push_back({1, INT64, 3}, 0);
            PosVT::Data data;
            std::uint32_t first_index = 0;
            const auto [begin, end] = splitValues(values, data, first_index);
            EXPECT_EQ(begin, end);
            EXPECT_EQ(data.m_types, (std::vector<StorageClass> {PACK_2, INT64}));
            EXPECT_EQ(data.m_values, (std::vector<Value> {0x184, 3}));
        }

        // Whole values in random slot order, with repeats, from a few (sorted in
        // place) to many (sorted with a buffer): each slot keeps its newest, in
        // slot order, whether merged once at the end or along the way.
        TEST(XValuesVectorTest, MergedWholeValuesMatchAModel)
        {
            std::mt19937 random(7);
            // At 4 the tail is merged along the way; 1000 is more than the 80 values pushed at
            // most, so there the tail waits for the final call.
            for (const std::uint32_t threshold : {4u, 1000u}) {
                for (std::size_t count = 0; count <= 80; ++count) {
                    XValuesVector values(threshold);
                    std::map<std::uint32_t, std::uint64_t> model;
                    for (std::size_t i = 0; i < count; ++i) {
                        // From five values on there are fewer slots than values, so some must
                        // repeat: 80 values share 42 slots.
                        const auto slot = static_cast<std::uint32_t>(random() % (count / 2 + 2));
                        const std::uint64_t word = random() | 1;
                        values.push_back(XValue(slot, INT64, word), 0);
                        model[slot] = word;
                    }
                    values.sortAndMerge();
                    std::vector<XValue> expected;
                    for (const auto &[slot, word] : model) {
                        expected.emplace_back(slot, INT64, word);
                    }
                    SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", count " << count);
                    expectValues(values, expected);
                }
            }
        }

        // Values that come mostly in slot order, as a constructor's do, now and
        // then one slot again or a lower one: whole words in even slots, packed
        // cells in odd ones. After merges along the way and reads of the tail,
        // each slot holds what a map of its newest word and cells holds.
        TEST(XValuesVectorTest, MostlyOrderedValuesMatchAModel)
        {
            std::mt19937 random(5);
            for (const std::uint32_t threshold : {3u, 32u}) {
                for (int run = 0; run < 60; ++run) {
                    XValuesVector values(threshold);
                    std::map<std::uint32_t, std::uint64_t> model;
                    std::uint32_t slot = 0;
                    const std::size_t count = random() % 40;
                    for (std::size_t i = 0; i < count; ++i) {
                        // One draw in eight goes to a slot from 0 up to the current one, one
                        // stays, and six step on by 1: from slot 5 the next is 0 to 5, 5, or 6.
                        // Going back moves slot itself, so the values after it climb over slots
                        // already written.
                        const auto step = random() % 8;
                        slot = step == 0 ? static_cast<std::uint32_t>(random() % (slot + 1)) : slot + (step == 1 ? 0 : 1);
                        if (slot % 2 == 0) {
                            const std::uint64_t word = random() | 1;
                            values.push_back(XValue(slot, INT64, word), 0);
                            model[slot] = word;
                        } else {
                            const unsigned column = random() % 21;
                            const std::uint64_t cell = pack2Cell(column, random() % 3);
                            values.push_back(XValue(slot, PACK_2, cell), pack2Mask(column));
                            // Clears the column, then lays the new cell in. For a slot not seen
                            // before, model[slot] starts at 0 and the word is the cell alone.
                            model[slot] = (model[slot] & ~pack2Mask(column)) | cell;
                        }
                        std::pair<StorageClass, Value> read;
                        // Read before the final merge, so the lookup has to lay whatever is in the
                        // tail over the prefix.
                        ASSERT_TRUE(values.tryGetAt(slot, read));
                        ASSERT_EQ(read.second, model[slot]) << "run " << run << " value " << i;
                    }
                    values.sortAndMerge();
                    std::vector<XValue> expected;
                    for (const auto &[at, word] : model) {
                        expected.emplace_back(at, at % 2 == 0 ? INT64 : PACK_2, word);
                    }
                    SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", run " << run);
                    expectValues(values, expected);
                }
            }
        }

        // A constructor's road, at random: values mostly past the last slot (which
        // join the merged prefix at once), now and then one for a slot written
        // before (which waits in the tail), removals of whole slots and cells, and
        // merges. After every step every slot reads what a map of words holds.
        TEST(XValuesVectorTest, WritesRemovesAndReadsInAnyOrderMatchAModel)
        {
            std::mt19937 random(11);
            for (const std::uint32_t threshold : {2u, 32u}) {
                for (int run = 0; run < 80; ++run) {
                    XValuesVector values(threshold);
                    std::map<std::uint32_t, std::uint64_t> model;
                    // The highest slot handed out, not the highest still held: removals do not
                    // lower it.
                    std::uint32_t top = 0;
                    // Some runs grow the vector past what it holds at first.
                    const std::size_t steps = run % 10 == 0 ? 200 + random() % 100 : random() % 30;
                    for (std::size_t i = 0; i < steps; ++i) {
                        // Kinds 0 to 5 write a new top slot, 6 and 7 write some slot from 0 to
                        // top, 8 removes and 9 merges.
                        const auto kind = random() % 10;
                        const std::uint32_t slot =
                            kind < 6 ? ++top : static_cast<std::uint32_t>(random() % (top + 1));
                        const unsigned column = random() % 21;
                        if (kind < 8) {
                            if (slot % 2 == 0) {
                                const std::uint64_t word = random() | 1;
                                values.push_back(XValue(slot, INT64, word), 0);
                                model[slot] = word;
                            } else {
                                const std::uint64_t cell = pack2Cell(column, random() % 3);
                                values.push_back(XValue(slot, PACK_2, cell), pack2Mask(column));
                                model[slot] = (model[slot] & ~pack2Mask(column)) | cell;
                            }
                        } else if (kind == 8) {
                            const std::uint64_t mask = slot % 2 == 0 ? 0 : pack2Mask(column);
                            const auto it = model.find(slot);
                            // A cell is there when any of its bits is set, so removal must report
                            // false for an absent slot and for a column not written.
                            bool expected = it != model.end() && (mask == 0 || (it->second & mask) != 0);
                            if (expected) {
                                // Mask 0 clears the whole word, so the entry goes at once; a
                                // removed cell takes the entry with it only when it was the last.
                                it->second &= mask == 0 ? 0 : ~mask;
                                if (it->second == 0) {
                                    model.erase(it);
                                }
                            }
                            ASSERT_EQ(values.remove(slot, mask), expected) << "run " << run << " step " << i;
                        } else {
                            values.sortAndMerge();
                        }
                        // Going through all slots up to top also checks that removed and never
                        // written ones read as absent.
                        for (std::uint32_t at = 0; at <= top; ++at) {
                            std::pair<StorageClass, Value> read;
                            const auto it = model.find(at);
                            ASSERT_EQ(values.tryGetAt(at, read), it != model.end())
                                << "run " << run << " step " << i << " slot " << at;
                            if (it != model.end()) {
                                ASSERT_EQ(read.second, it->second) << "run " << run << " step " << i << " slot " << at;
                            }
                        }
                    }
                    values.sortAndMerge();
                    std::vector<XValue> expected;
                    for (const auto &[at, word] : model) {
                        expected.emplace_back(at, at % 2 == 0 ? INT64 : PACK_2, word);
                    }
                    SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", run " << run);
                    expectValues(values, expected);
                }
            }
        }

    }
}
