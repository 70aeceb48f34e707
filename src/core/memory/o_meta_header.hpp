#pragma once

#include <cstddef>
#include <cstdint>

#include "core/serialization/Base.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // The catalogue roots of one realm: the heads of its slab-definition and
    // capacity trees, both on meta pages.
    struct o_realm : public o_fixed<o_realm>
    {
        // Written 0.
        std::uint16_t m_reserved = 0;
        std::uint64_t m_slab_defs = 0;
        std::uint64_t m_capacity_items = 0;
    };

    static_assert(sizeof(o_realm) == 18);

    // The record at address 0 of every prefix: the page and slab sizes chosen when
    // the prefix was made, which fix its whole layout, and the roots of both realms.
    struct o_meta_header : public o_fixed<o_meta_header>
    {
        // Written 0; not read.
        std::uint16_t m_reserved = 0;
        std::uint32_t m_page_size = 0;
        std::uint32_t m_slab_size = 0;
        o_realm m_realms[2];

        using o_fixed<o_meta_header>::measure;
        static constexpr std::size_t measure(std::uint32_t, std::uint32_t) { return sizeof(o_meta_header); }

        o_meta_header() = default;
        o_meta_header(std::uint32_t page_size, std::uint32_t slab_size)
            : m_page_size(page_size)
            , m_slab_size(slab_size)
        {
        }
    };

    static_assert(sizeof(o_meta_header) == 46);

}

#pragma pack(pop)
