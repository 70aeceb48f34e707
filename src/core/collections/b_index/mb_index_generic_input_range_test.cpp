/*
 * Runs a range of 64-bit integers through the count, insert and erase visits on the forms an index
 * can take, from empty to bindex. A test builds an index in its own memory space, wraps it in
 * Visits and hands it ranges over local vectors, which must outlive the range since it holds only
 * iterators. Results are checked three ways: the returned counts, the items the callback saw and
 * the items left in the index. The last test goes through the index's own bulk methods instead,
 * with an iterator that converts on the fly.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/collections/b_index/ConverterIteratorAdapter.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "support/expect_throw.hpp"
#include "support/mb_index_fixture.hpp"

namespace tvx
{
    namespace
    {
        using test::U64Morph;
        using Items = std::vector<std::uint64_t>;
        using Def = U64Morph::Definition;
        using Range = bindex::GenericInputRange<Items::const_iterator, Def>;

        // Inserts 10, 20 and so on one at a time, so n = 3 gives 10, 20, 30. Values between the
        // tens are therefore free for tests that need an item the index lacks.
        U64Morph indexOf(test::TestDRAMSpace &space, std::size_t n, bindex::type initial = bindex::empty)
        {
            U64Morph index(space.m_memspace, initial);
            for (std::uint64_t i = 1; i <= n; ++i) {
                index.insert(i * 10);
            }
            return index;
        }

        // Forms 0-4 from items 10..n0; the large forms created as such with 5 items.
        struct FormCase
        {
            std::size_t n;
            bindex::type initial;
        };
        // The order matters: CountsTakeEachElementOnItsOwn pairs its expected counts with these
        // cases by position. The list is built once, so the returned reference stays valid across
        // calls.
        const std::vector<FormCase> &allForms()
        {
            static const std::vector<FormCase> forms = {{0, bindex::empty}, {1, bindex::empty}, {2, bindex::empty},
                                                       {3, bindex::empty}, {4, bindex::empty},
                                                       {5, bindex::sorted_vector}, {5, bindex::bindex}};
            return forms;
        }

        // Calls the entries of the form's function table directly, so the form meets the range as
        // it is. The index's own bulkInsertUnique is different: it fills an empty index, where the
        // table's insert on the empty form throws. Only a reference is kept, so the index must
        // outlive this object.
        struct Visits
        {
            const U64Morph::Interface &t;
            std::uint64_t countNew(Range &r, std::uint64_t limit) { return t.CountUnique(t.m_instance, r, limit); }
            std::uint64_t countExisting(Range &r, std::uint64_t limit)
            {
                return t.CountExisting(t.m_instance, r, limit);
            }
            std::pair<std::uint32_t, std::uint32_t> insert(Range &r, U64Morph::callback_t *c)
            {
                return t.BulkInsertUnique(t.m_instance, r, c);
            }
            std::uint64_t erase(Range &r, U64Morph::callback_t *c) { return t.BulkErase(t.m_instance, r, c); }
        };

        TEST(GenericInputRangeTest, EmptyRangeAndZeroLimitOnEveryForm)
        {
            for (const auto &f : allForms()) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, f.n, f.initial);
                Visits v {index.getInterface()};
                const Items none;
                const Items some = {10, 11, 20, 99};
                Range empty(none.begin(), none.end());
                Range full(some.begin(), some.end());
                // Drops the pages dirtied while the index was built, so that the check at the end
                // sees only what the six visits did.
                space.takeDirtyPages();
                EXPECT_EQ(v.countNew(empty, 10), 0u);
                EXPECT_EQ(v.countExisting(empty, 10), 0u);
                // With a limit of 0 the counting loop stops before it looks at an element, though
                // 11 and 99 are missing from every form here.
                EXPECT_EQ(v.countNew(full, 0), 0u);
                EXPECT_EQ(v.countExisting(full, 0), 0u);
                EXPECT_EQ(v.insert(empty, nullptr), (std::pair<std::uint32_t, std::uint32_t> {0, 0}));
                EXPECT_EQ(v.erase(empty, nullptr), 0u);
                EXPECT_EQ(space.takeDirtyPages(), 0u) << f.n << " " << int(f.initial);
            }
        }

        TEST(GenericInputRangeTest, CountsTakeEachElementOnItsOwn)
        {
            // Seven elements, so each expected pair adds up to 7. With 10 and 20 held, the
            // existing ones are 10, 10, 20, giving {4, 3}; adding 30 changes nothing as it isn't
            // in the input, and adding 40 moves one over to {3, 4}.
            const Items input = {10, 10, 15, 20, 99, 99, 40};
            // New: 15, 99, 99 against 10..n0, plus what the form lacks of 10, 10, 20, 40.
            const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
                {7, 0}, {5, 2}, {4, 3}, {4, 3}, {3, 4}, {3, 4}, {3, 4}};
            for (std::size_t i = 0; i < allForms().size(); ++i) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, allForms()[i].n, allForms()[i].initial);
                Visits v {index.getInterface()};
                Range r(input.begin(), input.end());
                EXPECT_EQ(v.countNew(r, 100), expected[i].first) << i;
                EXPECT_EQ(v.countExisting(r, 100), expected[i].second) << i;
                EXPECT_EQ(v.countNew(r, 2), std::min<std::uint64_t>(2, expected[i].first)) << i;
                EXPECT_EQ(v.countExisting(r, 1), std::min<std::uint64_t>(1, expected[i].second)) << i;
            }
            // The empty form answers from the length of the range without looking anything up, so
            // the repeats and the limit are checked here apart: five equal elements give 3 under a
            // limit of 3, and 5 under 10.
            test::TestDRAMSpace space;
            U64Morph empty(space.m_memspace);
            const Items five = {1, 1, 1, 1, 1};
            Range r(five.begin(), five.end());
            Visits v {empty.getInterface()};
            EXPECT_EQ(v.countNew(r, 3), 3u);
            EXPECT_EQ(v.countNew(r, 10), 5u);
        }

        // The refusal depends on the range alone. From n = 1 on, 10 is already held and inserting
        // it would change nothing, yet it still throws; so does erasing 10 from the empty form.
        TEST(GenericInputRangeTest, SmallFormsRefuseWrites)
        {
            for (std::size_t n = 0; n <= 4; ++n) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, n);
                Visits v {index.getInterface()};
                const Items one = {10};
                Range r(one.begin(), one.end());
                EXPECT_EQ(test::descOf<InternalException>([&] { v.insert(r, nullptr); }),
                          "Insert not supported in immutable container\n");
                EXPECT_EQ(test::descOf<InternalException>([&] { v.erase(r, nullptr); }),
                          "Erase not supported in immutable container\n");
                EXPECT_EQ(index.size(), n);
            }
        }

        TEST(GenericInputRangeTest, LargeFormsWriteRepeatsOnce)
        {
            for (bindex::type form : {bindex::sorted_vector, bindex::bindex}) {
                test::TestDRAMSpace space;
                U64Morph index = indexOf(space, 3, form);
                Visits v {index.getInterface()};
                test::Recorder<std::uint64_t> seen;
                const Items twice_new = {25, 25};
                Range insert(twice_new.begin(), twice_new.end());
                // The first number is the elements given, repeats included, and the second the
                // items that were new: 25 twice gives {2, 1}.
                EXPECT_EQ(v.insert(insert, &seen.m_fn), (std::pair<std::uint32_t, std::uint32_t> {2, 1}));
                EXPECT_EQ(seen.m_seen, Items {25});
                EXPECT_EQ(test::itemsOf(index), (Items {10, 20, 25, 30}));
                const Items held = {20, 10, 20};
                Range again(held.begin(), held.end());
                seen.m_seen.clear();
                EXPECT_EQ(v.insert(again, &seen.m_fn), (std::pair<std::uint32_t, std::uint32_t> {3, 0}));
                EXPECT_TRUE(seen.m_seen.empty());
                // The same range counts 3 but erases 2, because the count looks up 20 twice while
                // the erase takes it once. The callback sees 10 before 20 although the input
                // starts with 20.
                EXPECT_EQ(v.countExisting(again, 10), 3u);
                EXPECT_EQ(v.erase(again, &seen.m_fn), 2u);
                EXPECT_EQ(seen.m_seen, (Items {10, 20}));
                EXPECT_EQ(test::itemsOf(index), (Items {25, 30}));
                EXPECT_EQ(index.size(), 2u);
                // Above the last item and below the first: nothing to erase.
                const Items outside = {1, 31, 99};
                Range out(outside.begin(), outside.end());
                EXPECT_EQ(v.erase(out, nullptr), 0u);
                EXPECT_EQ(test::itemsOf(index), (Items {25, 30}));
            }
        }

        TEST(GenericInputRangeTest, ThrowingCallbackKeepsTheCountExact)
        {
            for (bindex::type form : {bindex::sorted_vector, bindex::bindex}) {
                for (bool erasing : {false, true}) {
                    test::TestDRAMSpace space;
                    U64Morph index = indexOf(space, 10, form);
                    Visits v {index.getInterface()};
                    int calls = 0;
                    // Throws at the third item, after two calls have returned. Both inputs hold
                    // five items that really change the index, so the third call is reached when
                    // inserting and when erasing.
                    U64Morph::callback_t stop = [&](std::uint64_t) {
                        if (++calls == 3) {
                            throw std::runtime_error("stop");
                        }
                    };
                    const Items input = erasing ? Items {20, 40, 60, 80, 100} : Items {5, 15, 25, 35, 45};
                    Range r(input.begin(), input.end());
                    EXPECT_THROW(erasing ? (void)v.erase(r, &stop) : (void)v.insert(r, &stop), std::runtime_error);
                    const Items items = test::itemsOf(index);
                    EXPECT_EQ(index.size(), items.size()) << int(form) << erasing;
                    // A second object built from the address and form alone must report the same
                    // size, so the count has to be right in the memory space and not just in the
                    // first object.
                    U64Morph reopened(space.m_memspace, index.getAddress(), form);
                    EXPECT_EQ(reopened.size(), items.size());
                }
            }
        }

        TEST(GenericInputRangeTest, SortedVectorGrowsOnceForTheWholeRange)
        {
            test::TestDRAMSpace space;
            U64Morph index = indexOf(space, 4, bindex::sorted_vector);
            Visits v {index.getInterface()};
            const Items input = {10, 20, 30, 40, 50};
            Range r(input.begin(), input.end());
            // Only 50 is new, so five items result, but growVector is asked for 4 + 5 = 9 before
            // the merge can tell which ones are held.
            EXPECT_EQ(v.insert(r, nullptr), (std::pair<std::uint32_t, std::uint32_t> {5, 1}));
            const auto &t = index.getInterface();
            // Room for 4 + 5 items was made, whatever turned out new.
            EXPECT_EQ(t.SizeOf(t.m_instance), 12u + 8 * 16);
        }

        struct GetSecond
        {
            std::uint64_t operator()(const std::pair<std::uint32_t, std::uint64_t> &p) const { return p.second; }
        };

        TEST(GenericInputRangeTest, ConverterAdapterFeedsTheValuesOfPairs)
        {
            using Pairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
            using Adapter = ConverterIteratorAdapter<Pairs::const_iterator, GetSecond>;
            // The values come unsorted and the first member repeats, which shows that only the
            // second member reaches the index.
            const Pairs pairs = {{1, 30}, {1, 10}, {2, 20}};
            Adapter begin(pairs.begin());
            Adapter end(pairs.end());
            // GenericInputRange takes its length by subtraction where the iterator offers it, and
            // falls back to std::distance otherwise.
            EXPECT_EQ(end - begin, 3);
            EXPECT_EQ(*begin, 30u);
            // Advancing a copy must leave the original in place, since the visits walk copies of
            // begin and the range is used again below.
            Adapter next = begin;
            EXPECT_EQ(*++next, 10u);
            EXPECT_TRUE(begin != next);
            test::TestDRAMSpace space;
            U64Morph index(space.m_memspace);
            EXPECT_EQ(index.bulkInsertUnique(begin, end, nullptr), (std::pair<std::uint32_t, std::uint32_t> {3, 3}));
            EXPECT_EQ(test::itemsOf(index), (Items {10, 20, 30}));
            EXPECT_EQ(index.bulkErase(begin, end, nullptr), 3u);
            // Erasing the last items takes the index back to the empty form, not to a large form
            // with no items.
            EXPECT_EQ(index.getIndexType(), bindex::empty);
        }

    }
}
