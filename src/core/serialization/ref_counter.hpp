#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/serialization/packed_int.hpp"

namespace tvx
{

    // Two packed counters sharing a fixed field of N bytes: the first, then the second
    // right behind it. Bytes after the second counter are not significant.
    template <typename T, std::size_t N> class o_ref_counter
    {
    public:
        // Writes (first, second); throws "packed_int overflow" when they don't fit.
        o_ref_counter(T first, T second)
        {
            std::byte *at = m_data;
            o_packed_int<T>::write(at, first, m_data + N);
            o_packed_int<T>::write(at, second, m_data + N);
        }

        std::pair<T, T> get() const
        {
            const std::byte *at = m_data;
            const T first = o_packed_int<T>::read(at);
            return {first, o_packed_int<T>::read(at)};
        }

        // Replaces the first counter, moving the second; "ref_counter overflow" and no
        // change when both would not fit.
        void setFirst(T value);

        // Where the second counter begins, for its owner to rewrite it in place.
        std::byte *secondAt() { return m_data + o_packed_int<T>::safeSizeOf(m_data); }
        const std::byte *end() const { return m_data + N; }

    private:
        std::byte m_data[N];
    };

    extern template class o_ref_counter<unsigned int, 6>;
    static_assert(sizeof(o_ref_counter<unsigned int, 6>) == 6);

}
