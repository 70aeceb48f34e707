#pragma once

#include <cstddef>
#include <cstdint>

#include "core/collections/b_index/packed_item.hpp"

namespace tvx::sorted_search
{

    // Searches over items of T stored back to back from `items`, ordered by Comp;
    // positions are item indexes. Two items are equivalent when neither is less.

    template <typename T, typename Comp> bool equivalent(const T &a, const T &b, const Comp &comp)
    {
        return !comp(a, b) && !comp(b, a);
    }

    template <typename T> T at(const std::byte *items, std::uint64_t i)
    {
        return loadItem<T>(items + i * sizeof(T));
    }

    // The probing of the exact search over [lo, hi): while more than two items are
    // left the middle one is probed, and one equivalent to the key ends the search
    // there; of the last two, the first not less than the key. `hi` when every
    // item is less. Among equivalent items the one met first by the probes wins.
    template <typename T, typename Comp>
    std::uint64_t probe(const std::byte *items, std::uint64_t lo, std::uint64_t hi, const T &key, const Comp &comp)
    {
        while (hi - lo > 2) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const T m = at<T>(items, mid);
            if (comp(key, m)) {
                hi = mid + 1;
            } else if (comp(m, key)) {
                lo = mid + 1;
            } else {
                return mid;
            }
        }
        for (; lo < hi; ++lo) {
            if (!comp(at<T>(items, lo), key)) {
                return lo;
            }
        }
        return hi;
    }

    // The first item of [lo, hi) not less than the key, or hi.
    template <typename T, typename Comp>
    std::uint64_t lowerBound(const std::byte *items, std::uint64_t lo, std::uint64_t hi, const T &key,
                             const Comp &comp)
    {
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (comp(at<T>(items, mid), key)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // The last item of [lo, hi) not greater than the key (a probe equivalent to the
    // key ends the search there), or `none` when every item is greater.
    template <typename T, typename Comp>
    std::uint64_t lastNotAbove(const std::byte *items, std::uint64_t lo, std::uint64_t hi, const T &key,
                               const Comp &comp, std::uint64_t none)
    {
        while (hi - lo > 2) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const T m = at<T>(items, mid);
            if (comp(m, key)) {
                lo = mid;
            } else if (comp(key, m)) {
                hi = mid;
            } else {
                return mid;
            }
        }
        while (hi > lo) {
            --hi;
            if (!comp(key, at<T>(items, hi))) {
                return hi;
            }
        }
        return none;
    }

}
