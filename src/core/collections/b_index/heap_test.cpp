/*
 * Checks how the heap's storage grows, the order in which items come out under different
 * comparators, and the edge cases of pop_front and downfix. Most tests push a short list, empty
 * the heap and compare the sequence, so they depend on the order of the items and not on their
 * slots. Tagged items ordered by KeyLess show which of two equal keys has reached the front.
 */
#include "core/collections/b_index/heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace tvx
{
    namespace
    {

        // An item with a tag the order ignores, to follow equal keys through the heap.
        struct Tagged
        {
            int m_key = 0;
            int m_tag = 0;
        };

        struct KeyLess
        {
            bool operator()(const Tagged &a, const Tagged &b) const { return a.m_key < b.m_key; }
        };

        // Leaves the heap empty. The front is copied out before each pop, because pop_front puts
        // another item in slot 0.
        template <typename H> std::vector<int> drain(H &h)
        {
            std::vector<int> out;
            while (!h.empty()) {
                out.push_back(h.front());
                h.pop_front();
            }
            return out;
        }

        TEST(BinaryHeapTest, StorageGrowsByDoublingFromItsInitialCapacity)
        {
            heap<int> h(16);
            // Sixteen pushes fill the storage exactly. Growth waits for a push that finds it full,
            // so only the seventeenth doubles it to 32.
            for (int i = 0; i < 16; ++i) {
                h.push(i);
            }
            EXPECT_EQ(h.capacity(), 16u);
            h.push(16);
            EXPECT_EQ(h.capacity(), 32u);
            // Doubling a capacity of 0 would stay at 0, so the first push goes to the minimum of 2
            // slots; the third finds both in use and doubles to 4.
            heap<int> empty(0);
            empty.push(1);
            EXPECT_EQ(empty.capacity(), 2u);
            empty.push(2);
            empty.push(3);
            EXPECT_EQ(empty.capacity(), 4u);
        }

        TEST(BinaryHeapTest, ItemsComeOutSmallestFirstWhateverTheirOrder)
        {
            std::mt19937 rng(5);
            for (int n : {0, 1, 2, 3, 17, 100, 1000}) {
                std::vector<int> items(n);
                for (int &x : items) {
                    // Only 50 values are possible, so the runs of 100 and 1000 items must contain
                    // duplicates.
                    x = int(rng() % 50);
                }
                heap<int> h(16);
                for (int x : items) {
                    h.push(x);
                }
                EXPECT_EQ(h.size(), std::uint64_t(n));
                std::sort(items.begin(), items.end());
                EXPECT_EQ(drain(h), items) << n;
            }
        }

        TEST(BinaryHeapTest, GreaterFirstComparatorPutsTheLargestInFront)
        {
            // Six items for 4 slots: the fifth push also has to carry the order over a growth.
            heap<int, std::greater<int>> h(4);
            for (int x : {3, 9, 1, 7, 9, 2}) {
                h.push(x);
            }
            EXPECT_EQ(h.front(), 9);
            EXPECT_EQ(drain(h), (std::vector<int> {9, 9, 7, 3, 2, 1}));
        }

        TEST(BinaryHeapTest, PopOfOneOrTwoItemsTouchesNothingElse)
        {
            heap<Tagged, KeyLess> h(4);
            h.push({5, 1});
            h.pop_front();
            EXPECT_TRUE(h.empty());
            // Two items: the second moves to the front without comparing, so an
            // equal-keyed second item keeps its tag there.
            h.push({5, 1});
            h.push({5, 2});
            h.pop_front();
            ASSERT_EQ(h.size(), 1u);
            EXPECT_EQ(h.front().m_tag, 2);
        }

        TEST(BinaryHeapTest, EqualItemsComeOutTogether)
        {
            heap<Tagged, KeyLess> h(2);
            int tag = 0;
            for (int key : {2, 1, 2, 3, 1, 2}) {
                h.push({key, tag++});
            }
            // Only keys are collected, since the heap promises no order among the tags of equal
            // items.
            std::vector<int> keys;
            while (!h.empty()) {
                keys.push_back(h.front().m_key);
                h.pop_front();
            }
            EXPECT_EQ(keys, (std::vector<int> {1, 1, 2, 2, 2, 3}));
        }

        TEST(BinaryHeapTest, DownfixSinksAReplacedFrontAndLeavesAnOrderedOneAlone)
        {
            heap<int> h(8);
            for (int x : {1, 4, 2, 8, 5}) {
                h.push(x);
            }
            // The heap is 1, 4, 2, 8, 5 by slot; the smaller child of the front is 2, so 1 stays
            // where it is.
            h.downfix(0);
            EXPECT_EQ(h.front(), 1);
            // The front's key moved on, as the OR-join does after stepping an input.
            h.front() = 6;
            // Now 6 stands above 4 and 2: the 2 moves up and 6 lands in slot 2, whose first child
            // would be slot 5, past the end.
            h.downfix(0);
            EXPECT_EQ(drain(h), (std::vector<int> {2, 4, 5, 6, 8}));
        }

        TEST(BinaryHeapTest, UncheckedPushKeepsTheOrderWithinTheCapacity)
        {
            // Three slots for three items is the most push_unchecked may be given, as it does not
            // test for room.
            heap<int> h(3);
            h.push_unchecked(3);
            h.push_unchecked(1);
            h.push_unchecked(2);
            EXPECT_EQ(h.capacity(), 3u);
            EXPECT_EQ(drain(h), (std::vector<int> {1, 2, 3}));
        }

    }
}
