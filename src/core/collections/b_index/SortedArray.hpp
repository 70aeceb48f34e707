#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/collections/b_index/sorted_search.hpp"

namespace tvx
{

    // A view of items of T sorted by Comp and stored back to back in [begin, end)
    // (a block's items or a small array), owning nothing. Positions are byte
    // pointers to items, which need not be aligned.
    template <typename T, typename Comp = std::less<T>> class SortedArray
    {
    public:
        SortedArray(const std::byte *begin, const std::byte *end, Comp comp = {})
            : m_begin(begin)
            , m_end(end)
            , m_comp(comp)
        {
        }

        const std::byte *begin() const { return m_begin; }
        const std::byte *end() const { return m_end; }

        // The resumable binary search. Direction > 0: the first item not less than the
        // key in [start, end). Otherwise the last item not greater than the key in
        // [begin, start) (pass the current position + 1 to include it). A probe
        // equivalent to the key is returned at once; end() when there is none, in
        // both directions.
        const std::byte *join(const std::byte *start, const T &key, int direction) const
        {
            if (direction > 0) {
                const std::uint64_t n = count(start, m_end);
                return start + sorted_search::probe<T>(start, 0, n, key, m_comp) * sizeof(T);
            }
            const std::uint64_t n = count(m_begin, start);
            const std::uint64_t i = sorted_search::lastNotAbove<T>(m_begin, 0, n, key, m_comp, n);
            return i == n ? m_end : m_begin + i * sizeof(T);
        }

    private:
        const std::byte *m_begin;
        const std::byte *m_end;
        [[no_unique_address]] Comp m_comp;

        static std::uint64_t count(const std::byte *from, const std::byte *to)
        {
            return std::uint64_t(to - from) / sizeof(T);
        }
    };

}
