/*
 * Tests the joinable iterator over sorted arrays: small buffers are filled with ascending items,
 * iterators are moved over them, and position, return value and limit are checked after each move.
 * Fixed cases come as tables of steps replayed by one loop, while two randomized tests compare the
 * iterator with a whole-range bisection and with a plain index model. Across the cases the
 * iterator's own direction decides where it starts and which side of a limit is inside, whereas a
 * join takes a direction of its own. A limit is exclusive, and an iterator that meets it goes to
 * its end.
 */
#include "core/collections/vector/joinable_const_iterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/collections/b_index/o_sv_container.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::IndexedItem;
        using test::TypedItem;
        using U64It = joinable_const_iterator<std::uint64_t>;

        // Items in a buffer of exactly their size behind a 12-byte header, as in a
        // sorted-vector record: 8-byte items lie unaligned and the sanitizer sees
        // any read outside them.
        template <typename T> class Items
        {
        public:
            // The size leaves no slack behind the last item: three 8-byte items give 12 + 24 = 36
            // bytes. Callers pass the items already in ascending order, since nothing here sorts
            // them.
            explicit Items(const std::vector<T> &items) : m_bytes(12 + items.size() * sizeof(T))
            {
                for (std::size_t i = 0; i < items.size(); ++i) {
                    // Item i starts at 12 + i * sizeof(T), which for 8-byte items is 12, 20, 28.
                    // Such offsets are not multiples of 8, so the item is stored through a helper
                    // and not by assigning through a T pointer.
                    storeItem(m_bytes.data() + 12 + i * sizeof(T), items[i]);
                }
            }

            // With no items the buffer is just the 12 header bytes, so begin() equals end() and an
            // iterator over it starts at its end.
            const std::byte *begin() const { return m_bytes.data() + 12; }
            const std::byte *end() const { return m_bytes.data() + m_bytes.size(); }

            // The iterator is given raw pointers into m_bytes, so the Items object has to outlive
            // every iterator taken from it.
            joinable_const_iterator<T> iter(int direction) const { return {begin(), end(), direction}; }

        private:
            std::vector<std::byte> m_bytes;
        };

        // Both arrays are ascending, as the searches require, and neither holds 0, because at()
        // reports the end of a walk as 0.
        const std::vector<std::uint64_t> TEN_TO_FORTY = {10, 20, 30, 40};
        const std::vector<std::uint64_t> TEN_TO_THIRTY = {10, 20, 30};

        // Checks isEnd() before dereferencing, so the result can be compared in any state. The 0
        // is unambiguous only for arrays without a 0 item.
        std::uint64_t at(const U64It &it) { return it.isEnd() ? 0 : *it; }

        TEST(JoinableConstIteratorTest, StartsOnTheFirstOrLastItemAndEmptyArraysAtTheEnd)
        {
            const Items<std::uint64_t> items(TEN_TO_THIRTY);
            EXPECT_EQ(*items.iter(1), 10u);
            EXPECT_EQ(*items.iter(-1), 30u);
            // Direction 0 walks backward.
            EXPECT_EQ(*items.iter(0), 30u);
            // On an empty array both directions start at the end, and peek and join report a miss
            // through their bool without needing an item to look at.
            const Items<std::uint64_t> none({});
            for (int d : {1, -1}) {
                auto it = none.iter(d);
                EXPECT_TRUE(it.isEnd());
                EXPECT_FALSE(it.peek(std::uint64_t(5)).second);
                EXPECT_FALSE(it.join(std::uint64_t(5), d));
                EXPECT_FALSE(it.hasLimit());
            }
        }

        TEST(JoinableConstIteratorTest, TheDefaultStateIsAtItsEndAndTakesALimit)
        {
            // A default iterator has no array, so it counts as being at its end. limitBy(7)
            // therefore returns true, as there is no current item that the limit could exclude,
            // and the bound is still recorded.
            U64It it;
            EXPECT_TRUE(it.isEnd());
            EXPECT_EQ(it.getDirection(), -1);
            EXPECT_FALSE(it.hasLimit());
            EXPECT_TRUE(it.limitBy(7));
            EXPECT_TRUE(it.hasLimit());
            EXPECT_EQ(it.getLimit(), 7u);
        }

        TEST(JoinableConstIteratorTest, StepsVisitEveryItemAndEndPastEitherEdge)
        {
            const Items<std::uint64_t> items(TEN_TO_FORTY);
            std::vector<std::uint64_t> seen;
            // The loop relies on ++ reaching the end state after the last item: 10, 20, 30, 40,
            // then isEnd().
            for (auto it = items.iter(1); !it.isEnd(); ++it) {
                seen.push_back(*it);
            }
            EXPECT_EQ(seen, TEN_TO_FORTY);
            seen.clear();
            // ++ and -- follow item order and not the iterator's direction, so a backward walk has
            // to use -- to go from 40 down to 10.
            for (auto it = items.iter(-1); !it.isEnd(); --it) {
                seen.push_back(*it);
            }
            EXPECT_EQ(seen, std::vector<std::uint64_t>({40, 30, 20, 10}));
        }

        // One row: a start direction, steps applied in turn, and the item (0 = end)
        // and result after each.
        struct Step
        {
            // Only JOIN reads the direction field, and INC and DEC ignore the key as well. BOUND,
            // INC and DEC yield no result of their own, so their rows must carry true. For PEEK,
            // item is the value handed back and not the position afterwards.
            enum Kind { JOIN, LIMIT, PEEK, BOUND, INC, DEC } kind;
            std::uint64_t key;
            int direction;
            std::uint64_t item;
            bool result;
        };

        // Each walk gets a fresh buffer and iterator, and its steps build on one another, so
        // changing or reordering one step alters what the later ones should expect.
        struct Walk
        {
            const char *name;
            std::vector<std::uint64_t> items;
            int direction;
            std::vector<Step> steps;
        };

        TEST(JoinableConstIteratorTest, WorkedWalks)
        {
            // Two rows traced: with a limit of 30 from 10, the first increment reaches 20 and the
            // next would reach 30, which is the bound itself, so the walk ends (item 0). For
            // joinBound from 40, key 20 moves back to 20, and key 15 then stays on 20, because 20
            // is the lowest item not below 15.
            const std::vector<Walk> walks = {
                {"forward joins never look back",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 25, 1, 30, true}, {Step::JOIN, 20, 1, 30, true}, {Step::JOIN, 45, 1, 0, false}}},
                {"backward joins",
                 TEN_TO_FORTY,
                 -1,
                 {{Step::JOIN, 25, -1, 20, true}, {Step::JOIN, 40, -1, 20, true}, {Step::JOIN, 5, -1, 0, false}}},
                {"a limit ends the walk before the bound",
                 TEN_TO_FORTY,
                 1,
                 {{Step::LIMIT, 30, 0, 10, true},
                  {Step::INC, 0, 0, 20, true},
                  {Step::INC, 0, 0, 0, true},
                  {Step::JOIN, 30, 1, 0, false}}},
                {"a join to the bound fails",
                 TEN_TO_FORTY,
                 1,
                 {{Step::LIMIT, 30, 0, 10, true}, {Step::JOIN, 30, 1, 0, false}}},
                {"limitBy at the bound ends it",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 30, 1, 30, true}, {Step::LIMIT, 30, 0, 0, false}}},
                {"limitBy keeps an item inside",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 20, 1, 20, true}, {Step::LIMIT, 30, 0, 20, true}}},
                {"limitBy at the end is true",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 50, 1, 0, false}, {Step::LIMIT, 30, 0, 0, true}}},
                {"a backward limit",
                 TEN_TO_FORTY,
                 -1,
                 {{Step::LIMIT, 20, 0, 40, true}, {Step::DEC, 0, 0, 30, true}, {Step::DEC, 0, 0, 0, true}}},
                {"peek looks back without moving",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 30, 1, 30, true},
                  {Step::PEEK, 25, 0, 20, true},
                  {Step::PEEK, 35, 0, 30, true},
                  {Step::PEEK, 5, 0, 0, false}}},
                {"joinBound moves back",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 40, 1, 40, true}, {Step::BOUND, 20, 0, 20, true}, {Step::BOUND, 15, 0, 20, true}}},
                {"joinBound with a key above the current item stays",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 20, 1, 20, true}, {Step::BOUND, 35, 0, 20, true}, {Step::BOUND, 45, 0, 20, true}}},
                {"the other array: forward",
                 TEN_TO_THIRTY,
                 1,
                 {{Step::JOIN, 15, 1, 20, true}, {Step::JOIN, 5, 1, 20, true}, {Step::JOIN, 35, 1, 0, false}}},
                {"the other array: backward",
                 TEN_TO_THIRTY,
                 -1,
                 {{Step::JOIN, 25, -1, 20, true}, {Step::JOIN, 40, -1, 20, true}}},
                {"joinBound at 30 back to 20",
                 TEN_TO_THIRTY,
                 -1,
                 {{Step::BOUND, 15, 0, 20, true}}},
                {"a limit of 25 from 10",
                 TEN_TO_THIRTY,
                 1,
                 {{Step::LIMIT, 25, 0, 10, true}, {Step::INC, 0, 0, 20, true}, {Step::INC, 0, 0, 0, true}}},
                {"limitBy at the stop key itself", TEN_TO_THIRTY, 1, {{Step::LIMIT, 10, 0, 0, false}}},
                {"peek at 30", TEN_TO_THIRTY, -1, {{Step::PEEK, 25, 0, 20, true}, {Step::PEEK, 5, 0, 0, false}}},
                {"decrement at the first item ends it", TEN_TO_THIRTY, 1, {{Step::DEC, 0, 0, 0, true}}},
                {"increment at the last item ends it", TEN_TO_THIRTY, -1, {{Step::INC, 0, 0, 0, true}}},
                // At the end, a backward join or peek searches every item.
                {"backward join from the end",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 99, 1, 0, false}, {Step::JOIN, 35, -1, 30, true}}},
                {"peek from the end",
                 TEN_TO_FORTY,
                 1,
                 {{Step::JOIN, 99, 1, 0, false}, {Step::PEEK, 99, 0, 40, true}, {Step::PEEK, 15, 0, 10, true}}},
                {"a forward join from the end finds nothing",
                 TEN_TO_FORTY,
                 -1,
                 {{Step::JOIN, 5, -1, 0, false}, {Step::JOIN, 5, 1, 0, false}}},
                {"peek fails the limit",
                 TEN_TO_FORTY,
                 -1,
                 {{Step::LIMIT, 20, 0, 40, true}, {Step::PEEK, 25, 0, 0, false}, {Step::PEEK, 35, 0, 30, true}}},
            };
            for (const Walk &walk : walks) {
                // The walk's name and the step index are attached to any failure below, as all
                // rows share the same few assertions.
                SCOPED_TRACE(walk.name);
                const Items<std::uint64_t> items(walk.items);
                auto it = items.iter(walk.direction);
                for (std::size_t i = 0; i < walk.steps.size(); ++i) {
                    SCOPED_TRACE(i);
                    const Step &s = walk.steps[i];
                    // Stays true for the operations that return nothing, so the shared comparison
                    // after the switch also works for them.
                    bool result = true;
                    switch (s.kind) {
                    case Step::JOIN:
                        result = it.join(s.key, s.direction);
                        break;
                    case Step::LIMIT:
                        result = it.limitBy(s.key);
                        break;
                    case Step::BOUND:
                        it.joinBound(s.key);
                        break;
                    case Step::INC:
                        ++it;
                        break;
                    case Step::DEC:
                        --it;
                        break;
                    case Step::PEEK: {
                        // Remembers the position so that the check after the peek can show that
                        // peeking did not move the iterator.
                        const std::uint64_t before = at(it);
                        const auto [item, found] = it.peek(s.key);
                        EXPECT_EQ(found, s.result);
                        EXPECT_EQ(item, s.item);
                        EXPECT_EQ(at(it), before);
                        // Continues the step loop and so skips the two shared checks, which would
                        // compare the wrong thing: after joining 30, a peek of 25 gives 20 while
                        // the iterator still stands on 30.
                        continue;
                    }
                    }
                    EXPECT_EQ(result, s.result);
                    EXPECT_EQ(at(it), s.item);
                }
            }
        }

        TEST(JoinableConstIteratorTest, JoinBoundRefusesALimitedIteratorAndLeavesItAlone)
        {
            const Items<std::uint64_t> items(TEN_TO_FORTY);
            auto it = items.iter(1);
            ASSERT_TRUE(it.join(std::uint64_t(40), 1));
            // Before any limit is set, joinBound may move against the iterator's direction, here
            // from 40 back to 20.
            it.joinBound(std::uint64_t(20));
            EXPECT_EQ(*it, 20u);
            // 20 lies below 50, so the limit is accepted and the iterator keeps its place. From
            // here on it counts as bounded, which is what makes the next joinBound throw.
            ASSERT_TRUE(it.limitBy(50));
            EXPECT_EQ(test::descOf<InternalException>([&] { it.joinBound(std::uint64_t(10)); }),
                      "Operation not permitted over bounded iterator\n");
            // The refusal must come before any movement: 10 is in the array, so an iterator that
            // moved first would stand on 10 now.
            EXPECT_EQ(*it, 20u);
        }

        TEST(JoinableConstIteratorTest, ALimitOfDirectionZeroPassesNothing)
        {
            BoundCheck<std::uint64_t> check(0);
            // Without a bound the check passes any key, whatever the direction; direction 0 starts
            // to matter once set() has been called.
            EXPECT_TRUE(check(std::uint64_t(5)));
            check.set(10);
            // The keys lie below, just below, on and just above the bound of 10, so neither the
            // forward nor the backward rule could pass unnoticed.
            for (std::uint64_t key : {0u, 9u, 10u, 11u}) {
                EXPECT_FALSE(check(key)) << key;
            }
            const Items<std::uint64_t> items(TEN_TO_FORTY);
            auto it = items.iter(0);
            // The iterator starts on 40, and even a bound of 100 excludes it, so limitBy returns
            // false and moves it to the end. The join and the peek that follow then fail, although
            // 20 is in the array.
            EXPECT_FALSE(it.limitBy(100));
            EXPECT_TRUE(it.isEnd());
            EXPECT_FALSE(it.join(std::uint64_t(20), -1));
            EXPECT_FALSE(it.peek(std::uint64_t(20)).second);
        }

        TEST(JoinableConstIteratorTest, TheBoundNeverPassesInEitherDirection)
        {
            // For a bound of 10, forward passes keys below it and backward passes keys above it.
            // The bound itself is outside both ways, so 9 and 11 pass while 10 does not.
            BoundCheck<std::uint64_t> forward(1);
            BoundCheck<std::uint64_t> backward(-1);
            forward.set(10);
            backward.set(10);
            EXPECT_TRUE(forward(std::uint64_t(9)));
            EXPECT_FALSE(forward(std::uint64_t(10)));
            EXPECT_FALSE(backward(std::uint64_t(10)));
            EXPECT_TRUE(backward(std::uint64_t(11)));
        }

        TEST(JoinableConstIteratorTest, NextKeyDuplicatedFollowsTheIteratorsDirection)
        {
            // Going forward, the first 10 is followed by another 10, the second by 20, and 20 by
            // nothing, which gives true, false, false. Going backward, 20 is followed by 10, then
            // 10 by 10, then nothing, which gives false, true, false. An edge item has no next
            // item and so is not a duplicate.
            const Items<std::uint64_t> items({10, 10, 20});
            auto forward = items.iter(1);
            EXPECT_TRUE(forward.isNextKeyDuplicated());
            ++forward;
            EXPECT_FALSE(forward.isNextKeyDuplicated());
            ++forward;
            EXPECT_FALSE(forward.isNextKeyDuplicated());
            auto backward = items.iter(-1);
            EXPECT_FALSE(backward.isNextKeyDuplicated());
            --backward;
            EXPECT_TRUE(backward.isNextKeyDuplicated());
            --backward;
            EXPECT_FALSE(backward.isNextKeyDuplicated());
            // Items of the same field index are equivalent whatever their values.
            const Items<IndexedItem> indexed({IndexedItem(1, 5), IndexedItem(1, 6), IndexedItem(2, 6)});
            auto it = indexed.iter(1);
            EXPECT_TRUE(it.isNextKeyDuplicated());
            ++it;
            EXPECT_FALSE(it.isNextKeyDuplicated());
        }

        // Orders typed items by value and takes bare values as keys.
        struct ByValue
        {
            bool operator()(const TypedItem &a, const TypedItem &b) const { return a.value() < b.value(); }
            bool operator()(std::uint64_t key, const TypedItem &b) const { return key < b.value(); }
            bool operator()(const TypedItem &a, std::uint64_t key) const { return a.value() < key; }
        };

        TEST(JoinableConstIteratorTest, KeysOfAnotherTypeAndStoredBytesComeBack)
        {
            std::vector<std::byte> bytes(12 + 3 * sizeof(TypedItem));
            const std::vector<TypedItem> stored = {TypedItem(10, 1), TypedItem(20, 2), TypedItem(30, 3)};
            for (std::size_t i = 0; i < stored.size(); ++i) {
                storeItem(bytes.data() + 12 + i * sizeof(TypedItem), stored[i]);
            }
            joinable_const_iterator<TypedItem, ByValue> it(bytes.data() + 12, bytes.data() + bytes.size(), 1);
            ASSERT_TRUE(it.join(std::uint64_t(15), 1));
            // ByValue sees only the value, so the whole item is compared byte by byte to show that
            // the rest of it, such as m_class, comes back too.
            EXPECT_TRUE(test::sameBytes(*it, stored[1]));
            EXPECT_EQ(it->m_class, 2);
            // The iterator stands on 20, and the last item not above 12 is 10, so peek returns a
            // copy of the first stored item and leaves the position alone.
            const auto [item, found] = it.peek(std::uint64_t(12));
            ASSERT_TRUE(found);
            EXPECT_TRUE(test::sameBytes(item, stored[0]));
            // Every item up to the current one is at least 5, so the bound join goes back to the
            // lowest of them, 10.
            it.joinBound(std::uint64_t(5));
            EXPECT_EQ(it->value(), 10u);
            // The limit is given as an item where joins take bare values. Only its value counts in
            // ByValue, so the one-argument form is enough, and the join to 30 then fails because
            // the bound is exclusive.
            ASSERT_TRUE(it.limitBy(TypedItem(30)));
            EXPECT_FALSE(it.join(std::uint64_t(30), 1));
        }

        TEST(JoinableConstIteratorTest, ASortedVectorRecordBeginsAJoinOverItsItems)
        {
            using record_t = o_sv_container<std::uint64_t>;
            // Reserves room for six items, of which three are filled, so that unused slots lie
            // behind the last item. The vector owns the memory, and the record is only constructed
            // inside it.
            std::vector<std::byte> bytes(record_t::measure(6));
            auto *record = new (bytes.data()) record_t(6, sv_state::plain);
            auto empty = record->beginJoin(-1);
            EXPECT_TRUE(empty.isEnd());
            for (std::uint64_t x : {10u, 20u, 30u}) {
                // The postfix increment passes the old size as the slot index and then counts the
                // new item, so the values land in slots 0, 1 and 2 and m_size ends at 3.
                record->set(record->m_size++, x);
            }
            // These iterators are taken after the items are stored, since the range of a join
            // comes from the record's size at the time of the call; the earlier one was taken at
            // size 0.
            auto forward = record->beginJoin(1);
            auto backward = record->beginJoin(-1);
            EXPECT_EQ(*forward, 10u);
            EXPECT_EQ(*backward, 30u);
            // The unused slots behind the items are never part of the walk.
            EXPECT_FALSE(forward.join(std::uint64_t(31), 1));
            // A failed forward join stops one past the last stored item, at slot 3, and not at the
            // end of the six reserved slots.
            EXPECT_EQ(forward.position(), record->itemAt(3));
        }

        TEST(JoinableConstIteratorTest, CopiesMoveIndependently)
        {
            const Items<std::uint64_t> items(TEN_TO_FORTY);
            auto it = items.iter(1);
            ++it;
            // The limit is set before copying so that the copy carries it: the copy goes from 20
            // to 30 and then ends, because 40 is the bound, while the original stays on 20.
            ASSERT_TRUE(it.limitBy(40));
            auto copy = it;
            ++copy;
            EXPECT_EQ(*it, 20u);
            EXPECT_EQ(*copy, 30u);
            ++copy;
            EXPECT_TRUE(copy.isEnd());
            // Reaching the end does not clear the limit.
            EXPECT_EQ(copy.getLimit(), 40u);
        }

        // Random joins, peeks, steps and limits over unique items against answers
        // computed by scanning the sorted items.
        // Joins narrow the range before bisecting; they land on the very item the
        // bisection of the whole rest picks, also inside runs of equal keys.
        TEST(JoinableConstIteratorTest, JoinsLandWhereTheBisectionOfTheRestLands)
        {
            using search = joinable_search<std::uint64_t, std::less<std::uint64_t>>;
            // A fixed seed repeats the same sequence on every run, so a failing round can be
            // reproduced from the printed round and key.
            std::mt19937_64 random(29);
            for (int round = 0; round < 300; ++round) {
                std::vector<std::uint64_t> values;
                const int n = 1 + int(random() % 200);
                // A small spread forces long runs of equal values, and a spread of 1 makes them
                // all 0; a large one gives mostly distinct values. Both shapes matter, because
                // landing inside a run is the delicate case.
                const std::uint64_t spread = 1 + random() % 400;
                for (int i = 0; i < n; ++i) {
                    values.push_back(random() % spread);
                }
                std::sort(values.begin(), values.end());
                const Items<std::uint64_t> items(values);
                for (int probe = 0; probe < 40; ++probe) {
                    const int direction = random() % 2 ? 1 : -1;
                    auto it = items.iter(direction);
                    const std::size_t start = random() % values.size();
                    // Moves to an arbitrary starting item first. The join cannot miss, because the
                    // key is one of the values and the fresh iterator starts at the edge from
                    // which its direction covers the whole array.
                    ASSERT_TRUE(it.join(values[start], direction));
                    const std::byte *from = it.position();
                    // The values end at spread - 1 and the key can be as high as spread + 1, so
                    // some forward joins run past the last item and have to report a miss.
                    const std::uint64_t key = random() % (spread + 2);
                    // The range always includes the current item: forward begins at it, and
                    // backward ends 8 bytes, one item, behind it. The last argument is what the
                    // search returns when nothing matches, so a miss compares equal to
                    // items.end().
                    const std::byte *expected =
                        direction > 0 ? search::forward(from, items.end(), key, items.end())
                                      : search::backward(items.begin(), from + 8, key, items.end());
                    ASSERT_EQ(it.join(key, direction), expected != items.end());
                    // Positions are compared and not values, since within a run of equal keys a
                    // different copy would have the same value.
                    ASSERT_EQ(it.position(), expected) << "round " << round << " key " << key;
                }
            }
        }

        TEST(JoinableConstIteratorTest, RandomOperationsMatchAScan)
        {
            std::mt19937_64 random(17);
            for (int round = 0; round < 200; ++round) {
                std::vector<std::uint64_t> values;
                // Sizes run from 0 to 11, so empty and one-item arrays turn up often, and keys up
                // to 63 go beyond the largest possible value, 59.
                const int n = int(random() % 12);
                for (int i = 0; i < n; ++i) {
                    values.push_back(random() % 60);
                }
                std::sort(values.begin(), values.end());
                // With unique values a key matches at most one index, so the model needs no rule
                // for choosing among equal items. std::unique drops only adjacent repeats, so the
                // sort has to come first.
                values.erase(std::unique(values.begin(), values.end()), values.end());
                const Items<std::uint64_t> items(values);
                const int direction = random() % 2 ? 1 : -1;
                auto it = items.iter(direction);
                // The model: an index into values, or npos at the end.
                const std::size_t npos = values.size();
                // For an empty array this gives 0, which equals npos there, so the model starts at
                // the end just as the iterator does.
                std::size_t pos = direction > 0 || values.empty() ? 0 : values.size() - 1;
                bool limited = false;
                std::uint64_t bound = 0;
                // The side of the bound follows the iterator's direction and not that of a single
                // join, and the comparison is strict: with a bound of 30, forward accepts 29 and
                // rejects 30.
                auto inside = [&](std::uint64_t x) { return !limited || (direction > 0 ? x < bound : bound < x); };
                for (int step = 0; step < 30; ++step) {
                    const std::uint64_t key = random() % 64;
                    switch (random() % 6) {
                    case 0: {
                        const int d = random() % 2 ? 1 : -1;
                        std::size_t found = npos;
                        if (d > 0) {
                            // The scan begins at the current index, so a forward join never goes
                            // back, and from npos it does not run at all, which makes it a miss.
                            for (std::size_t i = pos; i < npos; ++i) {
                                if (values[i] >= key) {
                                    found = i;
                                    break;
                                }
                            }
                        } else {
                            // Visits the current index and then everything before it. The min
                            // keeps the start inside the array, so from npos the whole array is
                            // scanned; testing i before decrementing it lets the unsigned index
                            // reach 0 and stop.
                            for (std::size_t i = std::min(pos + 1, npos); i-- > 0;) {
                                if (values[i] <= key) {
                                    found = i;
                                    break;
                                }
                            }
                        }
                        // Only the item found is tested against the limit. If it is outside, the
                        // join fails and the iterator goes to its end; no other item is tried.
                        pos = found != npos && inside(values[found]) ? found : npos;
                        ASSERT_EQ(it.join(key, d), pos != npos);
                        break;
                    }
                    case 1: {
                        std::pair<std::uint64_t, bool> expected {0, false};
                        for (std::size_t i = std::min(pos + 1, npos); i-- > 0;) {
                            if (values[i] <= key) {
                                if (inside(values[i])) {
                                    expected = {values[i], true};
                                }
                                // Stops at the nearest item not above the key even when the limit
                                // rejects it. With a backward limit of 20, a peek of 25 finds 20
                                // and reports {0, false} without looking further down.
                                break;
                            }
                        }
                        ASSERT_EQ(it.peek(key), expected);
                        break;
                    }
                    case 2:
                        // Steps are made only from a real item, so the model and the iterator both
                        // skip the increment at the end, and likewise the decrement below.
                        if (pos != npos) {
                            ++pos;
                            if (pos != npos && !inside(values[pos])) {
                                pos = npos;
                            }
                            ++it;
                        }
                        break;
                    case 3:
                        if (pos != npos) {
                            // The test for 0 has to come first, because pos - 1 would wrap around
                            // on the unsigned index.
                            pos = pos == 0 || !inside(values[pos - 1]) ? npos : pos - 1;
                            --it;
                        }
                        break;
                    case 4: {
                        // A new limit replaces the earlier one, even a tighter one, and it stays
                        // in force at the end, where a later backward join can still find an item
                        // and is checked against it.
                        limited = true;
                        bound = key;
                        // An iterator already at the end has nothing to lose, so the limit counts
                        // as kept.
                        const bool kept = pos == npos || inside(values[pos]);
                        if (!kept) {
                            pos = npos;
                        }
                        ASSERT_EQ(it.limitBy(key), kept);
                        break;
                    }
                    default:
                        // joinBound throws on a limited iterator, so once a round has set a limit
                        // this case does nothing for the rest of that round.
                        if (!limited && pos != npos) {
                            // Looks for the lowest item not below the key, no further than the
                            // current one. If all of them are below it, pos stays: from 20, a key
                            // of 35 leaves the iterator on 20.
                            for (std::size_t i = 0; i <= pos; ++i) {
                                if (values[i] >= key) {
                                    pos = i;
                                    break;
                                }
                            }
                            it.joinBound(key);
                        }
                        break;
                    }
                    // Checked after every step, so a difference shows at the operation that caused
                    // it. The value is compared only when the model is on an item, as neither side
                    // can be dereferenced at the end.
                    ASSERT_EQ(it.isEnd(), pos == npos) << "round " << round << " step " << step;
                    if (pos != npos) {
                        ASSERT_EQ(*it, values[pos]) << "round " << round << " step " << step;
                    }
                }
            }
        }

    }
}
