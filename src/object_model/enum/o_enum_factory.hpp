#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/serialization/Base.hpp"

#pragma pack(push, 1)

namespace tvx
{
    class Memspace;
}

namespace tvx::object_model
{

    // The stored enum factory, 34 bytes in the default slot: a u16 version (0) and
    // the root addresses of the four key-variant maps, in variant order. Written
    // once, at creation.
    class o_enum_factory : public o_fixed<o_enum_factory>
    {
    public:
        static constexpr unsigned VARIANT_COUNT = 4;

        std::uint16_t m_version = 0;
        std::uint64_t m_enum_map_ptrs[VARIANT_COUNT] = {};

        // Creates four empty maps in the memory space.
        explicit o_enum_factory(Memspace &memspace);

        o_enum_factory(const o_enum_factory &) = delete;
        o_enum_factory &operator=(const o_enum_factory &) = delete;

        // The roots by value (the field is not aligned).
        std::array<std::uint64_t, VARIANT_COUNT> getMapRoots() const;

        using o_fixed<o_enum_factory>::measure;
        static constexpr std::size_t measure(Memspace &) { return sizeof(o_enum_factory); }
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_enum_factory) == 34);
