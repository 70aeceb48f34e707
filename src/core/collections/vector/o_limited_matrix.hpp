#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/serialization/bounded_buf.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // A stored item and its presence byte (1 set, 0 unset); an unset slot is all
    // zeros. The item is kept as bytes: slots lie at any address.
    template <typename T> class o_optional_item
    {
    public:
        std::uint8_t m_item[sizeof(T)];
        std::uint8_t m_present;

        bool isSet() const { return m_present == 1; }

        T get() const
        {
            T item;
            std::memcpy(&item, m_item, sizeof(T));
            return item;
        }

        void set(const T &item)
        {
            std::memcpy(m_item, &item, sizeof(T));
            m_present = 1;
        }
    };

    // The row index item of a limited matrix: the row and the position of its
    // column-1 slot in the secondary vector. Ordered by the row alone.
    class o_dim2_index_item
    {
    public:
        std::uint32_t m_row = 0;
        std::uint64_t m_base = 0;

        o_dim2_index_item() = default;
        o_dim2_index_item(std::uint32_t row, std::uint64_t base) : m_row(row), m_base(base) {}

        bool operator<(const o_dim2_index_item &other) const { return m_row < other.m_row; }
        bool operator==(const o_dim2_index_item &other) const { return m_row == other.m_row; }
    };

    static_assert(sizeof(o_dim2_index_item) == 12);

    // The root record of a limited matrix (50 bytes): the addresses of the
    // column-0 vector, the row index and the secondary vector, and the number of
    // set slots in both vectors.
    class o_limited_matrix
    {
    public:
        std::uint16_t m_header;
        std::uint64_t m_column0_addr;
        std::uint64_t m_index_addr;
        std::uint64_t m_secondary_addr;
        std::uint64_t m_item_count;
        std::uint8_t m_reserved[16];

        static constexpr std::size_t measure() { return 50; }
        static constexpr std::size_t sizeOf() { return 50; }
        // The record inside a mapped allocation; overruns call the buffer's callback.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            buf.assertBound(sizeof(o_limited_matrix));
            return sizeof(o_limited_matrix);
        }
    };

    static_assert(sizeof(o_limited_matrix) == 50);

#pragma pack(pop)

}
