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
        // Writes (first, second) and zeroes the bytes behind them, so a new record's
        // field never depends on what its storage held; throws "packed_int overflow"
        // when they don't fit.
        o_ref_counter(T first, T second)
        {
            std::byte *at = m_data;
            o_packed_int<T>::write(at, first, m_data + N);
            o_packed_int<T>::write(at, second, m_data + N);
            while (at != m_data + N) {
                *at++ = std::byte {0};
            }
        }

        // Both counters. Neither is read past the field: one that runs past it, or
        // holds more bits than T, raises the decode error.
        std::pair<T, T> get() const;

        // Replaces the first counter, moving the second; "ref_counter overflow" and no
        // change when both would not fit.
        void setFirst(T value);

        // Where the second counter begins, for its owner to rewrite it in place.
        // (decode error when the first counter is damaged).
        std::byte *secondAt();
        const std::byte *end() const { return m_data + N; }

    private:
        std::byte m_data[N];
    };

    extern template class o_ref_counter<unsigned int, 6>;
    static_assert(sizeof(o_ref_counter<unsigned int, 6>) == 6);

}
