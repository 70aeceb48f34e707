#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/serialization/Base.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // The root record of a range tree, 30 bytes: u16 0 (never read), the maximum
    // items per block, the range index's root, the null block's root (0 until the
    // first null value) and the number of items of all blocks plus the null values.
    class o_range_tree : public o_fixed<o_range_tree>
    {
    public:
        std::uint16_t m_reserved = 0;
        std::uint32_t m_max_items = 0;
        std::uint64_t m_range_index = 0;
        std::uint64_t m_null_block = 0;
        std::uint64_t m_size = 0;

        o_range_tree(std::uint32_t max_items, std::uint64_t range_index, std::uint64_t size = 0)
            : m_max_items(max_items)
            , m_range_index(range_index)
            , m_size(size)
        {
        }

        static constexpr std::size_t measure(std::uint32_t = 0, std::uint64_t = 0, std::uint64_t = 0)
        {
            return sizeof(o_range_tree);
        }
    };

#pragma pack(pop)

    static_assert(sizeof(o_range_tree) == 30);

}
