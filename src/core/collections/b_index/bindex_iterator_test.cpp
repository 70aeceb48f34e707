/*
 * Exercises the iterator records directly over the stores of each form, without a morphing index
 * around them. The fixture's begin fills the store of one kind and returns a record that points
 * into it, and the tests then drive that record through its slots or its operators. The stores are
 * fixture members because a record does not keep its storage alive. Another begin of the same kind
 * refills or replaces the store, so earlier records of that kind, and their clones, must be
 * finished with by then.
 */
#include "core/collections/b_index/bindex_iterator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/collections/b_index/bindex_iterator_bindex.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"

namespace tvx::bindex::iterator
{
    namespace
    {

        using Addr = AddressType<std::uint64_t>;
        using Any = any_joinable_const<std::uint64_t>;

        // The stores of every kind of form, each holding given items, and records
        // begun over them: 0 empty, 1 one item, 2-4 arrays, 5 sorted vector,
        // 6 b-index.
        class AnyJoinableTest : public ::testing::Test
        {
        protected:
            // The reference below binds to it and the two stores at the end allocate in its
            // memspace, so it has to be built first and destroyed last.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;
            // The one-item iterator is built on a pointer to its item, so begin copies the item
            // here, where it outlives the call.
            std::uint64_t m_item = 0;
            // One byte in front, so that the array items lie unaligned.
            std::vector<std::byte> m_array;
            // Made anew by each begin of its kind, which destroys the previous vector and the
            // record that older iterators look at.
            std::unique_ptr<v_sorted_vector<std::uint64_t>> m_vector;
            std::unique_ptr<v_bindex<std::uint64_t>> m_index;

            // REQUIRES: items.size() is 0 for kind 0, 1 for kind 1, the kind for 2-4.
            Any begin(int kind, const std::vector<std::uint64_t> &items, int direction)
            {
                switch (kind) {
                case 0:
                    return beginEmpty<std::uint64_t, Addr>();
                case 1:
                    m_item = items.at(0);
                    return beginItty<std::uint64_t, Addr>(m_item, direction);
                case 2:
                case 3:
                case 4:
                    // Three items take 25 bytes and lie at offsets 1, 9 and 17.
                    m_array.assign(1 + items.size() * 8, std::byte(0));
                    for (std::size_t i = 0; i < items.size(); ++i) {
                        storeItem(m_array.data() + 1 + 8 * i, items[i]);
                    }
                    // The count is a template argument, so each size needs its own call, and the
                    // end is taken from it alone: an N larger than items.size() would read past
                    // m_array.
                    if (kind == 2) {
                        return beginArray<std::uint64_t, 2, Addr>(m_array.data() + 1, direction);
                    }
                    if (kind == 3) {
                        return beginArray<std::uint64_t, 3, Addr>(m_array.data() + 1, direction);
                    }
                    return beginArray<std::uint64_t, 4, Addr>(m_array.data() + 1, direction);
                case 5:
                    m_vector = std::make_unique<v_sorted_vector<std::uint64_t>>(
                        m_memspace, items.data(), items.data() + items.size(), 48);
                    return beginSortedVector<std::uint64_t, Addr>(m_vector->record(), direction);
                default:
                    m_index = std::make_unique<v_bindex<std::uint64_t>>(m_memspace, 12 + 8 * 3);
                    m_index->bulkPushBack(items.begin(), items.end());
                    return beginBIndex(*m_index, direction);
                }
            }

            // Items for the kind: none, 10, the first N of 10 20 30 40, or 10..50.
            static std::vector<std::uint64_t> itemsFor(int kind)
            {
                const std::vector<std::uint64_t> all = {10, 20, 30, 40, 50};
                return std::vector<std::uint64_t>(all.begin(), all.begin() + (kind < 5 ? kind : 5));
            }

            // Takes the record by reference and leaves it at its end. A direction of 0 steps back,
            // which fits begin placing such a record on the last item.
            static std::vector<std::uint64_t> walk(Any &it, int direction)
            {
                std::vector<std::uint64_t> seen;
                while (!it.isEnd()) {
                    seen.push_back(*it);
                    direction > 0 ? ++it : --it;
                }
                return seen;
            }
        };

        TEST_F(AnyJoinableTest, TheEmptyFormsIteratorIsAlwaysAtItsEnd)
        {
            for (int d : {1, -1}) {
                Any it = begin(0, {}, d);
                EXPECT_TRUE(it.IsEnd(it.m_instance));
                EXPECT_FALSE(it.Join(it.m_instance, 5, 1));
                EXPECT_EQ(it.Peek(it.m_instance, 5), std::make_pair(std::uint64_t(5), false));
                EXPECT_FALSE(it.HasLimit(it.m_instance));
                // A refused limit is not stored: HasLimit stays false and GetLimit null below.
                EXPECT_FALSE(it.LimitBy(it.m_instance, 5));
                EXPECT_FALSE(it.HasLimit(it.m_instance));
                EXPECT_EQ(it.GetLimit(it.m_instance), nullptr);
                EXPECT_FALSE(it.IsNextKeyDuplicated(it.m_instance));
                it.JoinBound(it.m_instance, 5);
                it.Stop(it.m_instance);
                EXPECT_EQ(test::descOf<InternalException>([&] { it.ConstDeref(it.m_instance); }),
                          "attempt to dereference end iterator\n");
                EXPECT_EQ(test::descOf<InternalException>([&] { it.Increment(it.m_instance); }),
                          "increment out of bounds with empty const iterator\n");
                EXPECT_EQ(test::descOf<InternalException>([&] { it.Decrement(it.m_instance); }),
                          "increment out of bounds with empty const iterator\n");
                const Any clone = it.clone();
                // Even without state the clone gets an object of its own, since a null m_instance
                // would mean a record without an iterator.
                EXPECT_NE(clone.m_instance, nullptr);
                EXPECT_NE(clone.m_instance, it.m_instance);
                EXPECT_TRUE(clone.isEnd());
            }
            // Asked through the member isEnd, which tests m_instance first: a default record's
            // IsEnd slot is itself null.
            EXPECT_TRUE(Any().isEnd());
        }

        TEST_F(AnyJoinableTest, EveryKindWalksItsItemsInBothDirections)
        {
            for (int kind = 0; kind <= 6; ++kind) {
                SCOPED_TRACE(kind);
                const auto items = itemsFor(kind);
                Any forward = begin(kind, items, 1);
                EXPECT_EQ(walk(forward, 1), items);
                Any backward = begin(kind, items, -1);
                EXPECT_EQ(walk(backward, -1), std::vector<std::uint64_t>(items.rbegin(), items.rend()));
            }
        }

        TEST_F(AnyJoinableTest, AnArrayOfThreeBegunBackward)
        {
            Any it = begin(3, {10, 20, 30}, -1);
            EXPECT_EQ(*it.ConstDeref(it.m_instance), 30u);
            it.Decrement(it.m_instance);
            EXPECT_EQ(*it, 20u);
            it.Decrement(it.m_instance);
            EXPECT_EQ(*it, 10u);
            it.Decrement(it.m_instance);
            EXPECT_TRUE(it.IsEnd(it.m_instance));
        }

        TEST_F(AnyJoinableTest, ASortedVectorWithoutItemsIsAtItsEnd)
        {
            for (int d : {1, -1}) {
                EXPECT_TRUE(begin(5, {}, d).isEnd());
                // A b-index that got no items is still walked by the b-index iterator here, not by
                // the one of the empty form.
                EXPECT_TRUE(begin(6, {}, d).isEnd());
            }
        }

        TEST_F(AnyJoinableTest, TheOneItemForm)
        {
            Any it = begin(1, {10}, 1);
            EXPECT_EQ(*it, 10u);
            EXPECT_FALSE(it.isNextKeyDuplicated());
            Any clone = it.clone();
            ++clone;
            EXPECT_TRUE(clone.isEnd());
            EXPECT_EQ(*it, 10u);
            // Stepping back from the first item is an end as well, even in a record begun forward.
            --it;
            EXPECT_TRUE(it.isEnd());
            Any joined = begin(1, {10}, 1);
            // 10 lies below 11 and nothing follows, and a failed join leaves the record at its
            // end.
            EXPECT_FALSE(joined.join(11, 1));
            EXPECT_TRUE(joined.isEnd());
        }

        // The slots over every kind: joins, peeks, a limit at the end (the sorted
        // arrays keep true, the empty and b-index forms answer false), stop.
        TEST_F(AnyJoinableTest, TheSlotsOverEveryKind)
        {
            for (int kind = 0; kind <= 6; ++kind) {
                SCOPED_TRACE(kind);
                const auto items = itemsFor(kind);
                Any it = begin(kind, items, 1);
                EXPECT_FALSE(it.hasLimit());
                EXPECT_EQ(it.join(15, 1), kind >= 2);
                if (kind >= 2) {
                    EXPECT_EQ(*it, 20u);
                    // Peek leaves the record on 20, so the three calls start from the same place:
                    // 20 is the nearest item not above 25, 10 the one for 15, and none is as low
                    // as 5.
                    EXPECT_EQ(it.peek(25), std::make_pair(std::uint64_t(20), true));
                    EXPECT_EQ(it.peek(15), std::make_pair(std::uint64_t(10), true));
                    EXPECT_FALSE(it.peek(5).second);
                    EXPECT_TRUE(it.join(15, -1));
                    EXPECT_EQ(*it, 10u);
                }
                // Off the items, then limited at the end.
                EXPECT_FALSE(it.join(99, 1));
                EXPECT_TRUE(it.isEnd());
                // The return value and the stored limit are separate: the b-index answers false at
                // its end, yet hasLimit is true right after.
                EXPECT_EQ(it.LimitBy(it.m_instance, 30), kind >= 1 && kind <= 5);
                EXPECT_EQ(it.hasLimit(), kind != 0);

                // This begin refills the store that the first record points into, so that record
                // is finished with.
                Any fresh = begin(kind, items, 1);
                fresh.Stop(fresh.m_instance);
                EXPECT_TRUE(fresh.IsEnd(fresh.m_instance));
                if (kind >= 1) {
                    Any limited = begin(kind, items, 1);
                    EXPECT_TRUE(limited.limitBy(40));
                    EXPECT_TRUE(limited.hasLimit());
                    ASSERT_NE(limited.getLimit(), nullptr);
                    EXPECT_EQ(*limited.getLimit(), 40u);
                }
            }
        }

        TEST_F(AnyJoinableTest, AClonesStepsLeaveTheClonedIteratorInPlace)
        {
            // Three items are the least that let the clone step from 20 to 30 while the original
            // stays on 20.
            for (int kind = 3; kind <= 6; ++kind) {
                SCOPED_TRACE(kind);
                Any it = begin(kind, itemsFor(kind), 1);
                ++it;
                // Position and limit are both set before cloning, so the copy has to bring each
                // along.
                ASSERT_TRUE(it.limitBy(40));
                Any clone = it.clone();
                EXPECT_NE(clone.m_instance, it.m_instance);
                EXPECT_EQ(*clone, 20u);
                EXPECT_TRUE(clone.hasLimit());
                EXPECT_EQ(*clone.getLimit(), 40u);
                ++clone;
                EXPECT_EQ(*clone, 30u);
                EXPECT_EQ(*it, 20u);
                clone.stop();
                EXPECT_FALSE(it.isEnd());
                // The clone lives on without the record it came from.
                Any again = it.clone();
                // Assigning an empty record drops this one's hold on its object; the read below
                // goes through the object that clone made, over the store still held by the
                // fixture.
                it = Any();
                EXPECT_EQ(*again, 20u);
            }
        }

        TEST_F(AnyJoinableTest, DirectionZeroStartsOnTheLastItemAndPassesNothingOnceLimited)
        {
            for (int kind = 2; kind <= 6; ++kind) {
                SCOPED_TRACE(kind);
                Any it = begin(kind, itemsFor(kind), 0);
                EXPECT_EQ(*it, itemsFor(kind).back());
                // 100 is above the items, yet with direction 0 the limit is refused and the record
                // goes to its end, where the join finds nothing, even for 20, which is among the
                // items.
                EXPECT_FALSE(it.limitBy(100));
                EXPECT_TRUE(it.isEnd());
                EXPECT_FALSE(it.join(20, -1));
            }
        }

        TEST_F(AnyJoinableTest, JoinBoundAfterALimitIsRefusedWithTheKindsText)
        {
            for (int kind : {3, 5, 6}) {
                SCOPED_TRACE(kind);
                Any it = begin(kind, itemsFor(kind), 1);
                ASSERT_TRUE(it.join(30, 1));
                // The record goes back from 30 to 20, the first item not below 15; this works only
                // while no limit is set.
                it.joinBound(15);
                EXPECT_EQ(*it, 20u);
                ASSERT_TRUE(it.limitBy(40));
                const std::string text = kind == 6 ? "joinBound cannot be used with limited iterator, first call "
                                                     "joinBound, set limits next\n"
                                                   : "Operation not permitted over bounded iterator\n";
                EXPECT_EQ(test::descOf<InternalException>([&] { it.joinBound(10); }), text);
            }
        }

        // Unaligned 12-byte items keyed by their field index: the stored bytes come
        // back through the pointer slots.
        TEST_F(AnyJoinableTest, ItemsOfOtherTypesComeBackWithTheirBytes)
        {
            using test::IndexedItem;
            // Two items share the key 2 and differ in their second value, so a comparison by key
            // could not tell which came back.
            const std::vector<IndexedItem> items = {IndexedItem(1, 100), IndexedItem(2, 200), IndexedItem(2, 201)};
            // 37 bytes with 12-byte items, which then lie at offsets 1, 13 and 25.
            std::vector<std::byte> bytes(1 + 3 * sizeof(IndexedItem));
            for (std::size_t i = 0; i < items.size(); ++i) {
                storeItem(bytes.data() + 1 + i * sizeof(IndexedItem), items[i]);
            }
            auto it = beginArray<IndexedItem, 3, Addr>(bytes.data() + 1, 1);
            ASSERT_TRUE(it.join(IndexedItem(2), 1));
            // The join stops on the first of the equal keys, so the item after it repeats the key.
            EXPECT_TRUE(it.isNextKeyDuplicated());
            EXPECT_TRUE(test::sameBytes(*it.ConstDeref(it.m_instance), items[1]));
            // The limit is kept as a whole item, with its 7, and not just as a key.
            ASSERT_TRUE(it.limitBy(IndexedItem(3, 7)));
            EXPECT_TRUE(test::sameBytes(*it.GetLimit(it.m_instance), IndexedItem(3, 7)));
            const auto [found, ok] = it.peek(IndexedItem(1));
            ASSERT_TRUE(ok);
            EXPECT_TRUE(test::sameBytes(found, items[0]));
        }

    }
}
