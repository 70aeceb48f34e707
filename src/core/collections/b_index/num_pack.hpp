#pragma once

#include <compare>
#include <cstddef>
#include <cstring>

namespace tvx
{

#pragma pack(push, 1)

    // N words stored back to back, the first word first, ordered word by word from
    // the first: the key of a long tag is a num_pack<u64, 2> (16 bytes).
    template <typename T, std::size_t N> struct num_pack
    {
        T m_data[N] = {};

        num_pack() = default;
        template <typename... Words>
            requires(sizeof...(Words) == N)
        explicit num_pack(Words... words) : m_data {static_cast<T>(words)...}
        {
        }

        T operator[](std::size_t i) const { return m_data[i]; }

        friend std::strong_ordering operator<=>(const num_pack &a, const num_pack &b)
        {
            for (std::size_t i = 0; i < N; ++i) {
                const T x = a.m_data[i];
                const T y = b.m_data[i];
                if (x != y) {
                    return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
                }
            }
            return std::strong_ordering::equal;
        }

        friend bool operator==(const num_pack &a, const num_pack &b)
        {
            return std::memcmp(a.m_data, b.m_data, sizeof(a.m_data)) == 0;
        }
    };

#pragma pack(pop)

}
