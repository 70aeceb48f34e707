#pragma once

#include <cstdint>

#include "core/serialization/Base.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    // The stored tag index, 50 bytes: a reserved u16 (0), the addresses of the
    // short-tag and the long-tag inverted index, the address of the short-tag
    // index map (0 while there is none) and 24 reserved bytes (0).
    class o_tag_index : public o_fixed<o_tag_index>
    {
    public:
        std::uint16_t m_reserved = 0;
        std::uint64_t m_base_index_short_ptr = 0;
        std::uint64_t m_base_index_long_ptr = 0;
        std::uint64_t m_short_tag_index_map_ptr = 0;
        std::uint8_t m_reserved_2[24] = {};

        o_tag_index() = default;
        o_tag_index(const o_tag_index &) = delete;
        o_tag_index &operator=(const o_tag_index &) = delete;
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_tag_index) == 50);
