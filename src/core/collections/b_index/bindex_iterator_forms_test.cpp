/*
 * Checks the iterator records that a morphing index returns from beginJoin, form by form, by
 * calling the function pointer slots with m_instance rather than the record's own operators.
 * FormIndex grows an index into the wanted form and keeps the expected items beside it, and walk
 * drains a record into a list to compare with them. The records point into the index's storage, so
 * each test keeps the index alive and unchanged while it uses them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "support/expect_throw.hpp"
#include "support/mb_index_fixture.hpp"

namespace tvx
{
    namespace
    {
        using test::U64Morph;
        using Items = std::vector<std::uint64_t>;

        // One index per form 0-6 over the items 10, 20, ...: forms 0-4 by size, the
        // sorted vector with 5 items, the b-index with 49.
        struct FormIndex
        {
            // Declared before the index, which is built in its memspace and has to be destroyed
            // first.
            test::TestDRAMSpace m_space;
            U64Morph m_index;
            Items m_items;

            // Only the b-index is asked for at construction; the other forms start empty and are
            // reached by the number of inserts, so form 3 gets 10, 20, 30 and ends as an array of
            // three.
            explicit FormIndex(int form)
                : m_index(m_space.m_memspace, form == bindex::bindex ? bindex::bindex : bindex::empty)
            {
                const std::size_t n = form <= bindex::array_4 ? form : form == bindex::sorted_vector ? 5 : 49;
                for (std::uint64_t i = 1; i <= n; ++i) {
                    m_index.insert(i * 10);
                    m_items.push_back(i * 10);
                }
            }
        };

        // The record comes by value, yet a copy shares the iterator object through m_ptr, so the
        // caller's record stands at its end afterwards too.
        Items walk(U64Morph::iterator_t it, bool forward)
        {
            Items out;
            while (!it.IsEnd(it.m_instance)) {
                out.push_back(*it.ConstDeref(it.m_instance));
                if (forward) {
                    it.Increment(it.m_instance);
                } else {
                    it.Decrement(it.m_instance);
                }
            }
            return out;
        }

        TEST(BIndexFormIteratorTest, EveryFormWalksBothWays)
        {
            for (int form = 0; form <= bindex::bindex; ++form) {
                FormIndex f(form);
                // Without this check a walk could pass on an index that had settled in another
                // form.
                ASSERT_EQ(f.m_index.getIndexType(), form);
                EXPECT_EQ(walk(f.m_index.beginJoin(1), true), f.m_items) << form;
                Items reversed(f.m_items.rbegin(), f.m_items.rend());
                EXPECT_EQ(walk(f.m_index.beginJoin(-1), false), reversed) << form;
                // Direction 0 starts at the last item, as any direction not above 0.
                auto zero = f.m_index.beginJoin(0);
                if (form != bindex::empty) {
                    EXPECT_EQ(*zero.ConstDeref(zero.m_instance), f.m_items.back()) << form;
                }
            }
        }

        TEST(BIndexFormIteratorTest, SlotsOnEveryForm)
        {
            for (int form = 0; form <= bindex::bindex; ++form) {
                FormIndex f(form);
                auto it = f.m_index.beginJoin(1);
                const bool empty = form == bindex::empty;
                EXPECT_EQ(it.IsEnd(it.m_instance), empty) << form;
                EXPECT_FALSE(it.HasLimit(it.m_instance));
                EXPECT_FALSE(it.IsNextKeyDuplicated(it.m_instance));
                // Peek looks among the items up to the current one.
                const auto peeked = it.Peek(it.m_instance, 25);
                using Peeked = std::pair<std::uint64_t, bool>;
                // The record stands on 10, so 20 is not found although it is below 25. The empty
                // form hands the key back with false.
                EXPECT_EQ(peeked, empty ? Peeked(25, false) : Peeked(10, true)) << form;
                const bool has_20 = f.m_items.size() >= 2;
                // The first item not below 15 is 20, which takes at least two items; the one-item
                // form holds just 10.
                EXPECT_EQ(it.Join(it.m_instance, 15, 1), has_20) << form;
                if (has_20) {
                    EXPECT_EQ(*it.ConstDeref(it.m_instance), 20u);
                    EXPECT_TRUE(it.LimitBy(it.m_instance, 40));
                    EXPECT_TRUE(it.HasLimit(it.m_instance));
                    EXPECT_EQ(*it.GetLimit(it.m_instance), 40u);
                    it.Increment(it.m_instance);
                    // The step goes from 20 to 30, inside the limit of 40, or off the items when
                    // there are two.
                    EXPECT_EQ(it.IsEnd(it.m_instance), f.m_items.size() < 3) << form;
                }
                it.Stop(it.m_instance);
                EXPECT_TRUE(it.IsEnd(it.m_instance)) << form;
                // At the end, LimitBy is true for the sorted-array forms only.
                auto fresh = f.m_index.beginJoin(1);
                // A new record is used because the first may already carry the limit of 40.
                fresh.Stop(fresh.m_instance);
                const bool array_form = form >= bindex::itty && form <= bindex::sorted_vector;
                EXPECT_EQ(fresh.LimitBy(fresh.m_instance, 1000), array_form) << form;
                if (empty) {
                    EXPECT_EQ(fresh.GetLimit(fresh.m_instance), nullptr);
                    EXPECT_FALSE(fresh.Join(fresh.m_instance, 5, 1));
                    EXPECT_EQ(test::descOf<InternalException>([&] { fresh.Increment(fresh.m_instance); }),
                              "increment out of bounds with empty const iterator\n");
                    EXPECT_EQ(test::descOf<InternalException>([&] { fresh.Decrement(fresh.m_instance); }),
                              "increment out of bounds with empty const iterator\n");
                    EXPECT_EQ(test::descOf<InternalException>([&] { fresh.ConstDeref(fresh.m_instance); }),
                              "attempt to dereference end iterator\n");
                }
            }
        }

        TEST(BIndexFormIteratorTest, ClonesMoveOnTheirOwn)
        {
            for (int form = 0; form <= bindex::bindex; ++form) {
                FormIndex f(form);
                auto it = f.m_index.beginJoin(1);
                auto copy = it.clone();
                // Clone copies the object, where a plain copy of the record would share it and the
                // steps below would move both.
                EXPECT_NE(copy.m_instance, it.m_instance);
                if (form == bindex::empty) {
                    EXPECT_TRUE(copy.IsEnd(copy.m_instance));
                    continue;
                }
                copy.Increment(copy.m_instance);
                EXPECT_EQ(*it.ConstDeref(it.m_instance), 10u) << form;
                EXPECT_EQ(copy.IsEnd(copy.m_instance), form == bindex::itty) << form;
                if (form != bindex::itty) {
                    EXPECT_EQ(*copy.ConstDeref(copy.m_instance), 20u) << form;
                }
                // The clone outlives the record it was taken from.
                it = U64Morph::iterator_t();
                // The clone has already left 10 behind, so the 49 items of the b-index give 48
                // here.
                EXPECT_EQ(walk(copy, true).size(), form == bindex::itty ? 0u : f.m_items.size() - 1) << form;
            }
        }

        TEST(BIndexFormIteratorTest, ArrayWalkedBackwards)
        {
            test::TestDRAMSpace space;
            U64Morph index(space.m_memspace);
            // Inserted out of order: the walk back still meets 30, 20, 10, because the index keeps
            // its items sorted.
            for (std::uint64_t v : {30, 10, 20}) {
                index.insert(v);
            }
            auto it = index.beginJoin(-1);
            EXPECT_EQ(*it.ConstDeref(it.m_instance), 30u);
            it.Decrement(it.m_instance);
            EXPECT_EQ(*it.ConstDeref(it.m_instance), 20u);
            // Backwards, the join looks for the nearest item not above 15, which from 20 is 10.
            EXPECT_TRUE(it.Join(it.m_instance, 15, -1));
            EXPECT_EQ(*it.ConstDeref(it.m_instance), 10u);
            it.Decrement(it.m_instance);
            EXPECT_TRUE(it.IsEnd(it.m_instance));
        }

        TEST(BIndexFormIteratorTest, NullHandleHasNoIterator)
        {
            test::TestDRAMSpace space;
            U64Morph null(bindex::null_index, space.m_memspace);
            // The constructor runs outside descOf, so the exception has to come from beginJoin.
            EXPECT_EQ(test::descOf<InternalException>([&] { null.beginJoin(1); }), "invalid index type\n");
        }

    }
}
