/*
 * Exercises the dheap functions push, erase, fixheap_down and sort, with heaps laid out both
 * upwards and downwards in memory. A typical check allocates a Region, finds position 0 with
 * heapBase, writes the heap with store, runs one operation and reads the positions back with load,
 * so the same expected sequence serves both directions. Hand-written examples come first, with ids
 * that show which of several equal items moved. Seeded random runs follow, in which binary heaps
 * must match the index-based Model slot for slot, while heaps of arity 3 and 4 are held only to
 * heap order and an unchanged set of items. Wrapping the comparator in Guarded also makes a test
 * fail when an operation compares a slot it should have left alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/collections/SGB_Tree/dheap.hpp"

#pragma pack(push, 1)

namespace tvx
{
    namespace
    {

        // Ordered by size, then address, as free blocks are.
        struct Blank8
        {
            std::uint32_t m_size;
            std::uint32_t m_address;

            struct CompT
            {
                bool operator()(const Blank8 &a, const Blank8 &b) const
                {
                    // Two blocks tie only when both fields match, so tied items are also identical
                    // byte for byte.
                    return a.m_size != b.m_size ? a.m_size < b.m_size : a.m_address < b.m_address;
                }
            };
        };

        // Ordered by key alone: items of equal key stay apart by id.
        struct Keyed12
        {
            std::uint32_t m_key;
            std::uint64_t m_id;

            struct CompT
            {
                bool operator()(const Keyed12 &a, const Keyed12 &b) const { return a.m_key < b.m_key; }
            };
        };

        // An odd size and a comparator with state: aligned key, greater first.
        struct Odd13
        {
            std::uint8_t m_tag;
            // With packing this field sits at offset 1, so it is unaligned, as is the payload at
            // offset 5.
            std::uint32_t m_key;
            std::uint64_t m_payload;

            struct CompT
            {
                // Must be a power of two, because aligned() rounds with a bit mask.
                std::uint32_t m_align = 4;

                std::uint32_t aligned(const Odd13 &item) const
                {
                    // Rounds the key up to the next multiple of m_align. With m_align 8, key 9
                    // gives (9 + 7) & ~7 = 16 and key 8 gives 15 & ~7 = 8, so keys 1 to 8 all
                    // compare as equal.
                    return (item.m_key + m_align - 1) & ~(m_align - 1);
                }
                // The comparison is turned round, so the item with the greatest aligned key counts
                // as least and belongs at position 0.
                bool operator()(const Odd13 &a, const Odd13 &b) const { return aligned(a) > aligned(b); }
            };
        };

        // These sizes leave no room for padding. The byte comparisons below rely on that, since
        // padding bytes could differ between items whose fields are equal.
        static_assert(sizeof(Blank8) == 8 && sizeof(Keyed12) == 12 && sizeof(Odd13) == 13);

    }
}

#pragma pack(pop)

namespace tvx
{
    namespace
    {

        // Compares every field, including ids and payloads that the comparators ignore, so a swap
        // of two equal-keyed items is noticed.
        template <typename T> bool sameBytes(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

        template <typename T> bool sameItems(const std::vector<T> &a, const std::vector<T> &b)
        {
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!sameBytes(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        }

        // Works on its own copy and puts it in a canonical order that has nothing to do with the
        // heap's comparator. Two vectors hold the same items, duplicates counted, exactly when
        // their byBytes results match.
        template <typename T> std::vector<T> byBytes(std::vector<T> items)
        {
            std::sort(items.begin(), items.end(),
                      [](const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) < 0; });
            return items;
        }

        // An exact-size allocation of item slots, so that any access past either end
        // is an overrun the address sanitizer reports.
        template <typename T> class Region
        {
        public:
            // The slots are filled with 0xEE bytes, so a slot that was never stored holds a key of
            // 0xEEEEEEEE, far above the small keys used in the tests, and shows up if an operation
            // copies it.
            explicit Region(int slots) : m_slots(slots), m_items(new T[static_cast<std::size_t>(slots)]())
            {
                std::memset(m_items.get(), 0xEE, sizeof(T) * static_cast<std::size_t>(slots));
            }

            // The index is not checked. Callers also pass the slot count itself to form an end
            // pointer.
            T *slot(int i) { return m_items.get() + i; }
            int slots() const { return m_slots; }
            // Together with hi() this gives a half-open byte range, which Guarded uses to tell
            // region slots from other objects.
            const std::byte *lo() const { return reinterpret_cast<const std::byte *>(m_items.get()); }
            const std::byte *hi() const { return lo() + sizeof(T) * static_cast<std::size_t>(m_slots); }

        private:
            int m_slots;
            std::unique_ptr<T[]> m_items;
        };

        template <typename Ops> constexpr bool isReverse = false;
        // Only ReverseOperators over a pointer selects this specialization; any other policy is
        // treated as forward.
        template <typename T> constexpr bool isReverse<ReverseOperators<T *>> = true;

        // Where position 0 of a heap lies in a region: the first slot forward, the last
        // one backwards.
        template <typename Ops, typename T> T *heapBase(Region<T> &region)
        {
            if constexpr (isReverse<Ops>) {
                return region.slot(region.slots() - 1);
            } else {
                return region.slot(0);
            }
        }

        // Goes through Ops::at, so position k lands k slots above base in the forward layout and k
        // slots below it in the reverse one. The region must have a slot for each item.
        template <typename Ops, typename T> void store(T *base, const std::vector<T> &items)
        {
            for (std::size_t k = 0; k < items.size(); ++k) {
                *Ops::at(base, static_cast<std::int32_t>(k)) = items[k];
            }
        }

        // Inverse of store: returns positions 0 to n - 1 in heap order, whatever the direction in
        // memory. An n of zero or less gives an empty vector.
        template <typename Ops, typename T> std::vector<T> load(T *base, int n)
        {
            std::vector<T> result;
            for (int k = 0; k < n; ++k) {
                result.push_back(*Ops::at(base, k));
            }
            return result;
        }

        // Refuses any comparison that reads a slot of the region outside the positions
        // the operation may touch. Items outside the region (the caller's own copies)
        // are allowed.
        template <typename T, typename CompT> class Guarded
        {
        public:
            Guarded(CompT comp, const Region<T> &region, const T *a, const T *b)
                : m_comp(comp)
                , m_region_lo(region.lo())
                , m_region_hi(region.hi())
            {
                // a and b are the first and last permitted slots, both inclusive and in either
                // order. A reverse heap of three items has position 0 at slot 2 and position 2 at
                // slot 0, so the lower address has to be worked out, and one item size is added to
                // reach the end of the upper slot.
                const auto *pa = reinterpret_cast<const std::byte *>(a);
                const auto *pb = reinterpret_cast<const std::byte *>(b);
                m_lo = std::min(pa, pb);
                m_hi = std::max(pa, pb) + sizeof(T);
            }

            bool operator()(const T &a, const T &b) const
            {
                // The check goes by address, not value, so it sees whether the operation passed a
                // reference into the region or a copy held elsewhere.
                check(&a);
                check(&b);
                return m_comp(a, b);
            }

        private:
            CompT m_comp;
            const std::byte *m_region_lo;
            const std::byte *m_region_hi;
            const std::byte *m_lo;
            const std::byte *m_hi;

            void check(const T *item) const
            {
                const auto *at = reinterpret_cast<const std::byte *>(item);
                const bool in_region = at >= m_region_lo && at < m_region_hi;
                // The second half also catches a reference that starts inside the permitted range
                // but runs past its end.
                if (in_region && (at < m_lo || at + sizeof(T) > m_hi)) {
                    // Records a failure without stopping, so the comparison still returns its
                    // normal result and the operation runs to its end.
                    ADD_FAILURE() << "compared a slot outside the heap";
                }
            }
        };

        // The binary heap steps written out by index over a vector, as the reference
        // for the exact placement of every item.
        template <typename T, typename CompT> struct Model
        {
            // Returns the index where the item came to rest. For {2, 4, 3, 1} with x = 3, the 1
            // passes 4 at index 1, then 2 at index 0, and the result is 0.
            static int siftUp(std::vector<T> &h, int x, const CompT &less)
            {
                while (x > 0) {
                    // Children 2p + 1 and 2p + 2 both lead back to p: indices 5 and 6 give 2.
                    const int p = (x - 1) / 2;
                    // The comparison is strict, so an item equal to its parent stays below it. The
                    // expected placements depend on this.
                    if (!less(h[x], h[p])) {
                        break;
                    }
                    std::swap(h[x], h[p]);
                    x = p;
                }
                return x;
            }

            // n is the length of the live heap and may be smaller than h.size(). erase and the two
            // sorts pass the index of the slot just given up, which keeps that slot out of the
            // comparisons.
            static void siftDown(std::vector<T> &h, int x, int n, const CompT &less)
            {
                if (n <= 1) {
                    return;
                }
                for (;;) {
                    const int l = 2 * x + 1;
                    const int r = l + 1;
                    int c;
                    if (l < n && less(h[l], h[x])) {
                        // The right child is taken only when strictly less than the left one, so
                        // on a tie the left child moves up.
                        c = (r < n && less(h[r], h[l])) ? r : l;
                    } else if (r < n && less(h[r], h[x])) {
                        // Reached when the left child is not less than the item but the right one
                        // is, as in {4, 5, 3}, where 4 changes places with 3.
                        c = r;
                    } else {
                        // Also the exit at a leaf, where both child indices are at or beyond n.
                        return;
                    }
                    std::swap(h[x], h[c]);
                    x = c;
                }
            }

            // Removes position pos; the vector shrinks by one.
            static void erase(std::vector<T> &h, int pos, const CompT &less)
            {
                // The heap must not be empty. With a single item the block below is skipped and
                // the item is just popped.
                const int last = static_cast<int>(h.size()) - 1;
                if (last > 0) {
                    // A copy is needed because the next line overwrites the slot, and the removed
                    // value decides which way the replacement moves.
                    const T removed = h[pos];
                    h[pos] = h[last];
                    // The removed item was in order with its parent and its children. A smaller
                    // replacement can therefore only clash with the parent, and any other only
                    // with the children. If pos is the last index, the item replaces itself,
                    // siftDown finds no child below last, and pop_back drops it.
                    if (less(h[pos], removed)) {
                        siftUp(h, pos, less);
                    } else {
                        siftDown(h, pos, last, less);
                    }
                }
                h.pop_back();
            }

            // The items in the order sort writes them: to out - 1 first.
            static std::vector<T> sortedOut(std::vector<T> h, const CompT &less)
            {
                std::vector<T> out;
                // Each round emits the root and refills it from the shrinking end. For {1, 5, 3}
                // it emits 1, leaves {3, 5}, emits 3 and leaves {5}.
                for (int last = static_cast<int>(h.size()) - 1; last > 0; --last) {
                    out.push_back(h[0]);
                    h[0] = h[last];
                    siftDown(h, 0, last, less);
                }
                // The loop stops with one item still in the heap, which is added here. An empty
                // heap gives an empty result.
                if (!h.empty()) {
                    out.push_back(h[0]);
                }
                return out;
            }

            static std::vector<T> sortedInPlace(std::vector<T> h, const CompT &less)
            {
                // Each swap parks the current least item just behind the live heap, so the result
                // descends from index 0: {1, 5, 3} becomes {3, 5, 1} and then {5, 3, 1}.
                for (int last = static_cast<int>(h.size()) - 1; last > 0; --last) {
                    std::swap(h[0], h[last]);
                    siftDown(h, 0, last, less);
                }
                return h;
            }
        };

        template <int D, typename T, typename CompT> bool inHeapOrder(const std::vector<T> &h, const CompT &less)
        {
            for (std::size_t i = 1; i < h.size(); ++i) {
                // (i - 1) / D is the parent in a heap where each node has D children. With D = 3,
                // indices 1 to 3 belong to 0 and 4 to 6 belong to 1. Equal parent and child are in
                // order.
                if (less(h[i], h[(i - 1) / D])) {
                    return false;
                }
            }
            return true;
        }

        // ---- worked examples, over items whose ids show which item went where ----

        std::vector<Keyed12> keyed(std::initializer_list<std::uint32_t> keys)
        {
            // Ids count from 1 in list order, so in an expected string the number after # tells
            // the position an item started from.
            std::vector<Keyed12> result;
            std::uint64_t id = 0;
            for (auto key : keys) {
                result.push_back({key, ++id});
            }
            return result;
        }

        // Writes items as key#id separated by spaces, for example "1#4 2#1". An empty vector gives
        // an empty string.
        std::string describe(const std::vector<Keyed12> &items)
        {
            std::string result;
            for (const auto &item : items) {
                const std::uint32_t key = item.m_key;
                const std::uint64_t id = item.m_id;
                result += (result.empty() ? "" : " ") + std::to_string(key) + "#" + std::to_string(id);
            }
            return result;
        }

        template <typename Ops> class HeapExamples : public ::testing::Test
        {
        };

        using Policies = ::testing::Types<Operators<Keyed12 *>, ReverseOperators<Keyed12 *>>;
        // Every TYPED_TEST on this fixture runs once per policy, with TypeParam as the policy.
        TYPED_TEST_SUITE(HeapExamples, Policies);

        TYPED_TEST(HeapExamples, PushMovesTheLastItemUpToItsPlace)
        {
            using Ops = TypeParam;
            struct Case
            {
                std::vector<Keyed12> heap;  // the appended item last
                std::string expected;
                // The position where the pushed item must end up, which push reports through its
                // returned pointer.
                int rest;
            };
            const std::vector<Case> cases = {
                {keyed({5}), "5#1", 0},
                // a new least item rises to the top
                {keyed({2, 4, 3, 1}), "1#4 2#1 3#3 4#2", 0},
                // a new greatest item stays where it was appended
                {keyed({1, 4, 3, 9}), "1#1 4#2 3#3 9#4", 3},
                // an item equal to its parent does not pass it
                {keyed({1, 4, 3, 4}), "1#1 4#2 3#3 4#4", 3},
                {keyed({1, 4, 3, 7, 8, 2}), "1#1 4#2 2#6 7#4 8#5 3#3", 2},
                {keyed({3, 3, 3, 3, 3, 1}), "1#6 3#2 3#1 3#4 3#5 3#3", 0},
            };
            for (const auto &c : cases) {
                const int n = static_cast<int>(c.heap.size());
                Region<Keyed12> region(n);
                Keyed12 *begin = heapBase<Ops>(region);
                store<Ops>(begin, c.heap);
                Guarded comp(Keyed12::CompT(), region, region.slot(0), region.slot(n - 1));
                // The end passed to push already includes the new item, which the caller has
                // stored at position n - 1. In the reverse layout this end lies one slot below the
                // region, so it may only serve as a bound.
                Keyed12 *rest = dheap::push<2, Keyed12 *, decltype(comp), Ops>(begin, Ops::at(begin, n), comp);
                EXPECT_EQ(describe(load<Ops>(begin, n)), c.expected) << describe(c.heap);
                EXPECT_EQ(rest, Ops::at(begin, c.rest)) << describe(c.heap);
            }
        }

        TYPED_TEST(HeapExamples, PushOnAnEmptyHeapReturnsEnd)
        {
            using Ops = TypeParam;
            Region<Keyed12> region(1);
            Keyed12 *begin = heapBase<Ops>(region);
            // With begin equal to end there is no item to move, and the one slot of the region
            // still holds only its fill bytes.
            EXPECT_EQ((dheap::push<2, Keyed12 *, Keyed12::CompT, Ops>(begin, begin, Keyed12::CompT())), begin);
        }

        TYPED_TEST(HeapExamples, EraseKeepsTheRestInHeapOrder)
        {
            using Ops = TypeParam;
            struct Case
            {
                std::vector<Keyed12> heap;
                int pos;
                std::string expected;  // positions 0 to n - 2 afterwards
            };
            const std::vector<Case> cases = {
                {keyed({1, 2}), 0, "2#2"},
                {keyed({1, 2}), 1, "1#1"},
                {keyed({1, 2, 3}), 2, "1#1 2#2"},
                // the replacement is less than the removed item: it moves up
                {keyed({1, 10, 2, 11, 12, 3, 4}), 3, "1#1 4#7 2#3 10#2 12#5 3#6"},
                {keyed({1, 10, 2, 11, 12, 3, 4}), 4, "1#1 4#7 2#3 11#4 10#2 3#6"},
                // the replacement moves down, to the left child on a tie of children
                {keyed({1, 2, 3, 4, 5}), 0, "2#2 4#4 3#3 5#5"},
                {keyed({1, 3, 3, 5, 5, 4}), 0, "3#2 4#6 3#3 5#4 5#5"},
                // equal to the removed item: moved down, stops at once
                {keyed({1, 3, 2, 4, 5, 3}), 1, "1#1 3#6 2#3 4#4 5#5"},
            };
            for (const auto &c : cases) {
                const int n = static_cast<int>(c.heap.size());
                Region<Keyed12> region(n);
                Keyed12 *begin = heapBase<Ops>(region);
                store<Ops>(begin, c.heap);
                // Nothing behind the shortened heap may be compared.
                Guarded comp(Keyed12::CompT(), region, Ops::at(begin, 0), Ops::at(begin, n - 2));
                // The guard stops at position n - 2, so the last item must not be compared while
                // it lies in its old slot; a copy outside the region is allowed. In the case {1,
                // 3, 3, 5, 5, 4} at 0, the 4 fills the root, the left 3 rises on the tie, and 4
                // stops at position 1 above the two 5s.
                dheap::erase<2, Keyed12 *, decltype(comp), Ops>(begin, Ops::at(begin, n), Ops::at(begin, c.pos), comp);
                // Only n - 1 positions are read back; whatever erase leaves in the old last slot
                // is not checked.
                EXPECT_EQ(describe(load<Ops>(begin, n - 1)), c.expected) << describe(c.heap) << " at " << c.pos;
            }
        }

        TYPED_TEST(HeapExamples, EraseOfTheOnlyItemMovesNothing)
        {
            using Ops = TypeParam;
            Region<Keyed12> region(1);
            Keyed12 *begin = heapBase<Ops>(region);
            *begin = {7, 99};
            int calls = 0;
            // Captures the counter by reference, so copies of the comparator made inside erase
            // still add to the same count.
            auto counting = [&calls](const Keyed12 &a, const Keyed12 &b) {
                ++calls;
                return a.m_key < b.m_key;
            };
            dheap::erase<2, Keyed12 *, decltype(counting), Ops>(begin, Ops::at(begin, 1), begin, counting);
            EXPECT_EQ(describe({*begin}), "7#99");
            // With nothing left to put in order, erase must not call the comparator even once.
            EXPECT_EQ(calls, 0);
        }

        TYPED_TEST(HeapExamples, FixheapDownSinksTheItem)
        {
            using Ops = TypeParam;
            struct Case
            {
                std::vector<Keyed12> heap;
                int pos;
                std::string expected;
            };
            const std::vector<Case> cases = {
                {keyed({5}), 0, "5#1"},
                // two equal children both less than the item: the left one moves up
                {keyed({9, 1, 1}), 0, "1#2 9#1 1#3"},
                {keyed({9, 5, 2}), 0, "2#3 5#2 9#1"},
                {keyed({4, 3, 6}), 0, "3#2 4#1 6#3"},
                // only the right child is less than the item
                {keyed({4, 5, 3}), 0, "3#3 5#2 4#1"},
                // a child equal to the item stops it
                {keyed({4, 4, 6}), 0, "4#1 4#2 6#3"},
                {keyed({8, 2, 3, 4, 5, 6, 7}), 0, "2#2 4#4 3#3 8#1 5#5 6#6 7#7"},
                {keyed({1, 9, 2, 3, 4}), 1, "1#1 3#4 2#3 9#2 4#5"},
                {keyed({1, 2, 9, 3, 4, 5}), 2, "1#1 2#2 5#6 3#4 4#5 9#3"},
            };
            for (const auto &c : cases) {
                const int n = static_cast<int>(c.heap.size());
                Region<Keyed12> region(n);
                Keyed12 *begin = heapBase<Ops>(region);
                store<Ops>(begin, c.heap);
                Guarded comp(Keyed12::CompT(), region, region.slot(0), region.slot(n - 1));
                // The item comes before the end here, whereas erase takes the end first. The three
                // pointers have the same type, so the compiler would not catch a mix-up. Apart
                // from the item at pos, each heap is already in order, and that item is not less
                // than its parent.
                dheap::fixheap_down<2, Keyed12 *, decltype(comp), Ops>(begin, Ops::at(begin, c.pos),
                                                                      Ops::at(begin, n), comp);
                EXPECT_EQ(describe(load<Ops>(begin, n)), c.expected) << describe(c.heap) << " at " << c.pos;
            }
        }

        TYPED_TEST(HeapExamples, SortOfOneItem)
        {
            using Ops = TypeParam;
            // In place: nothing changes.
            {
                Region<Keyed12> region(1);
                Keyed12 *begin = heapBase<Ops>(region);
                *begin = {3, 1};
                Keyed12 *end = Ops::at(begin, 1);
                // Passing the heap's end as out as well asks for sorting in place.
                dheap::sort<2, Keyed12 *, Keyed12::CompT, Ops>(begin, end, end, Keyed12::CompT());
                EXPECT_EQ(describe({*begin}), "3#1");
            }
            // Into a separate range: the item goes to out - 1, the slot beyond the heap.
            {
                Region<Keyed12> region(2);
                Keyed12 *begin = heapBase<Ops>(region);
                *begin = {3, 1};
                Keyed12 *out = Ops::at(begin, 2);
                // out is one past the output, not its first slot. With out at position 2, the
                // single item is written to position 1.
                dheap::sort<2, Keyed12 *, Keyed12::CompT, Ops>(begin, Ops::at(begin, 1), out, Keyed12::CompT());
                EXPECT_EQ(describe({*Ops::at(out, -1)}), "3#1");
            }
        }

        TYPED_TEST(HeapExamples, SortWritesTheLeastItemToOutMinusOne)
        {
            using Ops = TypeParam;
            // 5, 1, 3 stored in heap order as 1, 5, 3; three more slots for the output.
            Region<Keyed12> region(6);
            Keyed12 *begin = heapBase<Ops>(region);
            store<Ops>(begin, {{1, 1}, {5, 2}, {3, 3}});
            // Three items written below position 6 fill positions 5, 4 and 3, so the output does
            // not touch the heap at positions 0 to 2.
            Keyed12 *out = Ops::at(begin, 6);
            dheap::sort<2, Keyed12 *, Keyed12::CompT, Ops>(begin, Ops::at(begin, 3), out, Keyed12::CompT());
            EXPECT_EQ(describe({*Ops::at(out, -1), *Ops::at(out, -2), *Ops::at(out, -3)}), "1#1 3#3 5#2");
            // By address the output descends forward and ascends backwards.
            if constexpr (isReverse<Ops>) {
                // Position 5 is slot 0 in the reverse layout, so the least item has the lowest
                // address.
                EXPECT_EQ(describe({*region.slot(0), *region.slot(1), *region.slot(2)}), "1#1 3#3 5#2");
            } else {
                EXPECT_EQ(describe({*region.slot(3), *region.slot(4), *region.slot(5)}), "5#2 3#3 1#1");
            }
        }

        TEST(HeapReverse, SortIntoTheOtherEndOfANodeAscendsFromJustAboveOut)
        {
            // A four-slot node with its heap laid out backwards from the top: 5, 1, 3
            // in heap order 1, 5, 3 at slots 3, 2, 1; the output starts at slot 0.
            Region<Keyed12> node(4);
            using Ops = ReverseOperators<Keyed12 *>;
            Keyed12 *begin = node.slot(3);
            store<Ops>(begin, {{1, 1}, {5, 2}, {3, 3}});
            // In this direction at(out, -1) is the slot above out, so out must lie one slot below
            // the node for the output to start at slot 0.
            Keyed12 *out = node.slot(0) - 1;
            // Slot 0 only receives output and is left out of the permitted range. The output goes
            // on into slots 1 and 2, which belong to the heap at the start, so they can be written
            // only once the heap has shrunk away from them.
            Guarded comp(Keyed12::CompT(), node, node.slot(1), node.slot(3));
            dheap::sort<2, Keyed12 *, decltype(comp), Ops>(begin, Ops::at(begin, 3), out, comp);
            EXPECT_EQ(describe({*node.slot(0), *node.slot(1), *node.slot(2)}), "1#1 3#3 5#2");
        }

        TEST(HeapForward, SortIntoTheOtherEndOfANodeDescendsFromTheTop)
        {
            // A five-slot node holding four items from slot 0; the output runs from
            // slot 4 down to slot 1, overlapping the heap's upper part.
            Region<Keyed12> node(5);
            using Ops = Operators<Keyed12 *>;
            store<Ops>(node.slot(0), keyed({2, 4, 3, 7}));
            // Slot 4 is the spare slot that takes the first output item, so a comparison there
            // would mean that output is being read as heap.
            Guarded comp(Keyed12::CompT(), node, node.slot(0), node.slot(3));
            dheap::sort<2, Keyed12 *, decltype(comp), Ops>(node.slot(0), node.slot(4), node.slot(5), comp);
            EXPECT_EQ(describe({*node.slot(1), *node.slot(2), *node.slot(3), *node.slot(4)}), "7#4 4#2 3#3 2#1");
        }

        TYPED_TEST(HeapExamples, SortInPlaceLeavesTheItemsDescendingFromPositionZero)
        {
            using Ops = TypeParam;
            Region<Keyed12> region(6);
            Keyed12 *begin = heapBase<Ops>(region);
            // Heap order, with equal items.
            store<Ops>(begin, keyed({1, 2, 2, 5, 3, 2}));
            Keyed12 *end = Ops::at(begin, 6);
            Guarded comp(Keyed12::CompT(), region, region.slot(0), region.slot(5));
            dheap::sort<2, Keyed12 *, decltype(comp), Ops>(begin, end, end, comp);
            const auto sorted = load<Ops>(begin, 6);
            std::vector<std::uint32_t> keys;
            for (const auto &item : sorted) {
                keys.push_back(item.m_key);
            }
            // Only the keys are compared in order, because where each of the three equal 2s lands
            // is not fixed here. The next check uses the ids to make sure that none was lost or
            // doubled.
            EXPECT_EQ(keys, (std::vector<std::uint32_t>{5, 3, 2, 2, 2, 1}));
            EXPECT_TRUE(sameItems(byBytes(sorted), byBytes(keyed({1, 2, 2, 5, 3, 2}))));
        }

        // ---- seeded property test against the index model ----

        template <typename T> struct Gen;

        template <> struct Gen<Blank8>
        {
            static Blank8::CompT comp() { return {}; }
            static Blank8 make(std::mt19937 &rng, std::uint64_t)
            {
                // Only 128 different items exist, so full duplicates do turn up. Braced
                // initializers are evaluated left to right, which keeps the order of the two draws
                // fixed.
                return {static_cast<std::uint32_t>(rng() % 16), static_cast<std::uint32_t>(rng() % 8)};
            }
        };

        template <> struct Gen<Keyed12>
        {
            static Keyed12::CompT comp() { return {}; }
            static Keyed12 make(std::mt19937 &rng, std::uint64_t id)
            {
                // Twelve keys make ties frequent, while the unique id shows which of the tied
                // items moved.
                return {static_cast<std::uint32_t>(rng() % 12), id};
            }
        };

        template <> struct Gen<Odd13>
        {
            // Uses an alignment of 8 instead of the default 4, so a comparator rebuilt from its
            // default inside an operation would order items differently.
            static Odd13::CompT comp() { return {8}; }
            static Odd13 make(std::mt19937 &rng, std::uint64_t id)
            {
                // Keys 0 to 63 round up to just nine values, 0 to 64 in steps of 8. Tag and
                // payload take no part in the order and reveal an item that was only partly
                // copied.
                return {static_cast<std::uint8_t>(rng()), static_cast<std::uint32_t>(rng() % 64), id};
            }
        };

        // Reads sort's output in the order it is written, from out - 1 away from out, so a correct
        // result ascends under the comparator.
        template <typename T, typename Ops> std::vector<T> outputAt(T *out, int n)
        {
            std::vector<T> result;
            for (int k = 1; k <= n; ++k) {
                result.push_back(*Ops::at(out, -k));
            }
            return result;
        }

        // Sorts a copy of the heap in place, into the other end of a node with spare
        // slots, and into a distinct buffer: each time the model's sequence at
        // out - 1, out - 2, ..., ascending, with every item kept.
        template <typename Ops, typename T, typename CompT>
        void checkSorts(const std::vector<T> &heap, const CompT &less, std::mt19937 &rng)
        {
            using M = Model<T, CompT>;
            const int n = static_cast<int>(heap.size());
            const auto expected = M::sortedOut(heap, less);
            for (std::size_t i = 1; i < expected.size(); ++i) {
                // The model's own result is checked for order and completeness before it is used
                // to judge dheap::sort. A failed ASSERT leaves only this function, so the caller
                // has to look for it.
                ASSERT_FALSE(less(expected[i], expected[i - 1])) << "out of order at " << i;
            }
            ASSERT_TRUE(sameItems(byBytes(expected), byBytes(heap)));
            {
                Region<T> region(n);
                T *begin = heapBase<Ops>(region);
                store<Ops>(begin, heap);
                T *end = Ops::at(begin, n);
                // The heap may be empty, and std::max keeps the last index from becoming -1.
                Guarded comp(less, region, region.slot(0), region.slot(std::max(n - 1, 0)));
                dheap::sort<2, T *, decltype(comp), Ops>(begin, end, end, comp);
                ASSERT_TRUE(sameItems(load<Ops>(begin, n), M::sortedInPlace(heap, less)));
                // Reads the same slots as the line above, but from the end inwards, which ties the
                // in-place layout to the ascending output order.
                ASSERT_TRUE(sameItems(outputAt<T, Ops>(end, n), expected));
            }
            {
                // Draws from the caller's generator, so a change to this line shifts all later
                // random steps of the same seed.
                const int spare = 1 + static_cast<int>(rng() % 3);
                Region<T> region(n + spare);
                T *begin = heapBase<Ops>(region);
                store<Ops>(begin, heap);
                // The output takes positions spare to n + spare - 1. With n = 5 and spare = 2 the
                // heap is at 0 to 4 and the output at 2 to 6, so they share 2 to 4.
                T *out = Ops::at(begin, n + spare);
                // Only the heap's own positions are ever compared.
                Guarded comp(less, region, Ops::at(begin, 0), Ops::at(begin, std::max(n - 1, 0)));
                dheap::sort<2, T *, decltype(comp), Ops>(begin, Ops::at(begin, n), out, comp);
                ASSERT_TRUE(sameItems(outputAt<T, Ops>(out, n), expected));
            }
            {
                Region<T> region(n);
                T *begin = heapBase<Ops>(region);
                store<Ops>(begin, heap);
                // Exactly n slots, so writing even one item too many leaves the allocation.
                Region<T> target(n);
                T *out = Ops::at(heapBase<Ops>(target), n);
                dheap::sort<2, T *, CompT, Ops>(begin, Ops::at(begin, n), out, less);
                ASSERT_TRUE(sameItems(outputAt<T, Ops>(out, n), expected));
            }
        }

        // Bundles an item type with a policy template, because a typed test receives a single type
        // parameter.
        template <typename ItemT, template <typename> class OpsT> struct Case
        {
            using Item = ItemT;
            using Ops = OpsT<ItemT *>;
        };

        template <typename C> class HeapProperty : public ::testing::Test
        {
        };

        using Cases = ::testing::Types<Case<Blank8, Operators>, Case<Blank8, ReverseOperators>,
                                       Case<Keyed12, Operators>, Case<Keyed12, ReverseOperators>,
                                       Case<Odd13, Operators>, Case<Odd13, ReverseOperators>>;
        TYPED_TEST_SUITE(HeapProperty, Cases);

        // Random pushes, erasures and sinking of grown items, each run on an exact-size
        // copy of the model heap and compared with the model item for item.
        TYPED_TEST(HeapProperty, EveryStepMatchesTheModelAndKeepsHeapOrder)
        {
            using T = typename TypeParam::Item;
            using Ops = typename TypeParam::Ops;
            using CompT = decltype(Gen<T>::comp());
            using M = Model<T, CompT>;
            const CompT less = Gen<T>::comp();

            // The seeds are fixed and the draws are reduced with % instead of library
            // distributions, so a failing step can be reproduced.
            for (unsigned seed : {1u, 7u, 2024u}) {
                std::mt19937 rng(seed);
                std::vector<T> model;
                std::uint64_t next_id = 0;
                for (int step = 0; step < 600; ++step) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
                    const int n = static_cast<int>(model.size());
                    const unsigned what = rng() % 10;
                    // An empty heap can only be pushed to. Otherwise five draws in ten push, three
                    // erase and two grow an item, so the heap tends to get larger over the run.
                    if (n == 0 || what < 5) {
                        const T item = Gen<T>::make(rng, ++next_id);
                        Region<T> region(n + 1);
                        T *begin = heapBase<Ops>(region);
                        store<Ops>(begin, model);
                        *Ops::at(begin, n) = item;
                        Guarded comp(less, region, region.slot(0), region.slot(n));
                        T *rest = dheap::push<2, T *, decltype(comp), Ops>(begin, Ops::at(begin, n + 1), comp);
                        model.push_back(item);
                        // The model gets the same item at index n and must move it to the same
                        // place, so both the returned pointer and the whole layout can be
                        // compared.
                        const int expected_rest = M::siftUp(model, n, less);
                        ASSERT_EQ(rest, Ops::at(begin, expected_rest));
                        ASSERT_TRUE(sameItems(load<Ops>(begin, n + 1), model));
                    } else if (what < 8) {
                        const int pos = static_cast<int>(rng() % static_cast<unsigned>(n));
                        Region<T> region(n);
                        T *begin = heapBase<Ops>(region);
                        store<Ops>(begin, model);
                        // Leaves out the slot that erase gives up. With a single item n - 2 would
                        // be -1, so the bound is held at position 0.
                        Guarded comp(less, region, Ops::at(begin, 0), Ops::at(begin, std::max(n - 2, 0)));
                        dheap::erase<2, T *, decltype(comp), Ops>(begin, Ops::at(begin, n), Ops::at(begin, pos), comp);
                        M::erase(model, pos, less);
                        ASSERT_TRUE(sameItems(load<Ops>(begin, n - 1), model));
                    } else {
                        const int pos = static_cast<int>(rng() % static_cast<unsigned>(n));
                        T grown = Gen<T>::make(rng, ++next_id);
                        // fixheap_down only moves items down, so the new item must not be less
                        // than the one it replaces, or it could be out of order with its parent. A
                        // lesser draw is dropped and the old item stays, which makes the call a
                        // check that nothing moves.
                        if (less(grown, model[pos])) {
                            grown = model[pos];
                        }
                        // Done before store, so that the region and the model start from the same
                        // heap with the grown item in place.
                        model[pos] = grown;
                        Region<T> region(n);
                        T *begin = heapBase<Ops>(region);
                        store<Ops>(begin, model);
                        Guarded comp(less, region, region.slot(0), region.slot(n - 1));
                        dheap::fixheap_down<2, T *, decltype(comp), Ops>(begin, Ops::at(begin, pos),
                                                                        Ops::at(begin, n), comp);
                        M::siftDown(model, pos, n, less);
                        ASSERT_TRUE(sameItems(load<Ops>(begin, n), model));
                    }
                    // The region has just been found equal to the model, so this one check covers
                    // the heap order of both.
                    ASSERT_TRUE(inHeapOrder<2>(model, less));
                    if (step % 20 == 0) {
                        checkSorts<Ops>(model, less, rng);
                        // A fatal failure inside checkSorts returns only from that function; this
                        // line ends the test as well.
                        ASSERT_FALSE(this->HasFatalFailure());
                    }
                }
            }
        }

        // Wider heaps keep their order too: each step is checked against the heap
        // property and the multiset of items, and the final sort is in order.
        template <int D> void runWideHeap(unsigned seed)
        {
            using T = Keyed12;
            using Ops = Operators<T *>;
            const T::CompT less;
            std::mt19937 rng(seed);
            std::vector<T> heap;
            std::uint64_t next_id = 0;
            for (int step = 0; step < 800; ++step) {
                SCOPED_TRACE("arity " + std::to_string(D) + " step " + std::to_string(step));
                const int n = static_cast<int>(heap.size());
                // An empty heap forces a push without drawing a number; otherwise two draws in
                // three push.
                const bool push = n == 0 || rng() % 3 != 0;
                Region<T> region(push ? n + 1 : n);
                T *begin = region.slot(0);
                store<Ops>(begin, heap);
                // Kept as a plain collection of items, not as a heap: the new item is appended or
                // the erased one removed, and only the contents are compared afterwards.
                std::vector<T> expected = heap;
                if (push) {
                    const T item = Gen<T>::make(rng, ++next_id);
                    *region.slot(n) = item;
                    dheap::push<D, T *, T::CompT, Ops>(begin, region.slot(n + 1), less);
                    expected.push_back(item);
                    // The result of dheap itself becomes the next step's input, since Model
                    // handles only two children per node.
                    heap = load<Ops>(begin, n + 1);
                } else {
                    const int pos = static_cast<int>(rng() % static_cast<unsigned>(n));
                    expected.erase(expected.begin() + pos);
                    dheap::erase<D, T *, T::CompT, Ops>(begin, region.slot(n), region.slot(pos), less);
                    heap = load<Ops>(begin, n - 1);
                }
                ASSERT_TRUE(inHeapOrder<D>(heap, less));
                ASSERT_TRUE(sameItems(byBytes(heap), byBytes(expected)));
            }
            const int n = static_cast<int>(heap.size());
            Region<T> region(n);
            store<Ops>(region.slot(0), heap);
            dheap::sort<D, T *, T::CompT, Ops>(region.slot(0), region.slot(n), region.slot(n), less);
            const auto sorted = load<Ops>(region.slot(0), n);
            for (int i = 1; i < n; ++i) {
                // Sorting in place leaves the least item last, so an item less than its successor
                // is an error, while equal neighbours are accepted.
                ASSERT_FALSE(less(sorted[i - 1], sorted[i])) << "not descending at " << i;
            }
        }

        TEST(HeapArity, WiderHeapsKeepHeapOrder)
        {
            // A fatal failure in this call returns only from runWideHeap, so the arity 4 run still
            // takes place.
            runWideHeap<3>(5);
            runWideHeap<4>(11);
        }

    }
}
