#pragma once

#include <cstdint>
#include <type_traits>

namespace tvx
{

    // Position policies of an item heap: where position k of a heap based at `base`
    // lies. Positions are signed 32-bit: a node never holds more items than that.
    template <typename PtrT> struct Operators;
    template <typename PtrT> struct ReverseOperators;

    // The heap occupies ascending addresses; its end is base + n.
    template <typename T> struct Operators<T *>
    {
        static T *at(T *base, std::int32_t k) { return base + k; }
        // The position of `p` in the heap based at `base`.
        static std::int32_t pos(T *base, T *p) { return static_cast<std::int32_t>(p - base); }
    };

    // The heap occupies descending addresses from base; its end is base - n. Used by
    // nodes whose items are laid out backwards from the node's end.
    template <typename T> struct ReverseOperators<T *>
    {
        static T *at(T *base, std::int32_t k) { return base - k; }
        static std::int32_t pos(T *base, T *p) { return static_cast<std::int32_t>(base - p); }
    };

}

// Heap primitives over the item array of one tree node: the least item sits at
// position 0, the parent of position i is (i - 1) / D. Items are moved by plain
// copies; nothing here allocates, throws or checks its arguments. The item count
// lives in the node and is changed by the caller. Every comparison is strict, so
// equal items never pass each other.
//
// Template parameters: arity D, item pointer type, comparator (a strict order
// `less(a, b)`, called const and never changed), position policy.
namespace tvx::dheap
{

    namespace detail
    {
        template <typename T> void swapItems(T *a, T *b)
        {
            static_assert(std::is_trivially_copyable_v<T>, "heap items are moved as plain bytes");
            const T tmp = *a;
            *a = *b;
            *b = tmp;
        }
    }

    // Moves the item at position n - 1 (just appended, the count already raised) up
    // to its place and returns where it came to rest. n = 0 returns `end`.
    template <int D, typename PtrT, typename CompT, typename Ops = Operators<PtrT>>
    PtrT push(PtrT begin, PtrT end, const CompT &less)
    {
        static_assert(D >= 2);
        std::int32_t x = Ops::pos(begin, end) - 1;
        if (x < 0) {
            return end;
        }
        while (x > 0) {
            const std::int32_t p = (x - 1) / D;
            PtrT at_x = Ops::at(begin, x);
            PtrT at_p = Ops::at(begin, p);
            if (!less(*at_x, *at_p)) {
                break;
            }
            detail::swapItems(at_x, at_p);
            x = p;
        }
        return Ops::at(begin, x);
    }

    // Moves the item at `pos` down until no child is less than it; of equal least
    // children the first one is taken.
    template <int D, typename PtrT, typename CompT, typename Ops = Operators<PtrT>>
    void fixheap_down(PtrT begin, PtrT pos, PtrT end, const CompT &less)
    {
        static_assert(D >= 2);
        const std::int32_t n = Ops::pos(begin, end);
        if (n <= 1) {
            return;
        }
        std::int32_t x = Ops::pos(begin, pos);
        for (;;) {
            // Children start at D * x + 1: past n / D no position has any.
            if (x > (n - 2) / D) {
                return;
            }
            const std::int32_t first = D * x + 1;
            const std::int32_t last = first + D < n ? first + D : n;
            std::int32_t least = first;
            for (std::int32_t c = first + 1; c < last; ++c) {
                if (less(*Ops::at(begin, c), *Ops::at(begin, least))) {
                    least = c;
                }
            }
            PtrT at_x = Ops::at(begin, x);
            PtrT at_c = Ops::at(begin, least);
            if (!less(*at_c, *at_x)) {
                return;
            }
            detail::swapItems(at_x, at_c);
            x = least;
        }
    }

    // Removes the item at `pos`; positions 0 to n - 2 then hold the others in heap
    // order. The caller lowers the count afterwards.
    template <int D, typename PtrT, typename CompT, typename Ops = Operators<PtrT>>
    void erase(PtrT begin, PtrT end, PtrT pos, const CompT &less)
    {
        const std::int32_t last = Ops::pos(begin, end) - 1;
        if (last <= 0) {
            return;
        }
        PtrT at_last = Ops::at(begin, last);
        if (pos == at_last) {
            return;
        }
        const auto removed = *pos;
        *pos = *at_last;
        if (less(*pos, removed)) {
            // The heap is cut behind `pos`, so push moves exactly that item up.
            push<D, PtrT, CompT, Ops>(begin, Ops::at(begin, Ops::pos(begin, pos) + 1), less);
        } else {
            fixheap_down<D, PtrT, CompT, Ops>(begin, pos, at_last, less);
        }
    }

    // Takes the items out in ascending order and writes them to out - 1, out - 2, ...,
    // out - n (in the policy's direction). With out == end this is an in-place heap
    // sort, leaving the items descending from position 0. Otherwise `out` lies beyond
    // `end` with room for n items below it; the output may overlap the upper part of
    // the heap region, as each slot written lies beyond the shrinking heap.
    template <int D, typename PtrT, typename CompT, typename Ops = Operators<PtrT>>
    void sort(PtrT begin, PtrT end, PtrT out, const CompT &less)
    {
        const std::int32_t n = Ops::pos(begin, end);
        if (n == 0) {
            return;
        }
        if (out == end) {
            for (std::int32_t last = n - 1; last > 0; --last) {
                PtrT at_last = Ops::at(begin, last);
                detail::swapItems(begin, at_last);
                fixheap_down<D, PtrT, CompT, Ops>(begin, begin, at_last, less);
            }
            return;
        }
        // Output slot k (1-based) is position -k relative to `out`.
        for (std::int32_t last = n - 1; last > 0; --last) {
            *Ops::at(out, last - n) = *begin;
            PtrT at_last = Ops::at(begin, last);
            *begin = *at_last;
            fixheap_down<D, PtrT, CompT, Ops>(begin, begin, at_last, less);
        }
        *Ops::at(out, -n) = *begin;
    }

}
