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

    // The stored class factory, 74 bytes in the default slot: a u16 version (0),
    // the root addresses of the four name-variant maps in variant order, the
    // address of the class index and 32 reserved zero bytes. Written once, at
    // creation.
    class o_class_factory : public o_fixed<o_class_factory>
    {
    public:
        static constexpr unsigned VARIANT_COUNT = 4;

        std::uint16_t m_version = 0;
        std::uint64_t m_class_map_ptrs[VARIANT_COUNT] = {};
        std::uint64_t m_index_ptr = 0;
        std::uint8_t m_reserved[32] = {};

        // Creates four empty maps and an empty class index in the memory space.
        explicit o_class_factory(Memspace &memspace);

        o_class_factory(const o_class_factory &) = delete;
        o_class_factory &operator=(const o_class_factory &) = delete;

        // The roots by value (the fields are not aligned).
        std::array<std::uint64_t, VARIANT_COUNT> getMapRoots() const;
        std::uint64_t getIndexAddress() const;

        using o_fixed<o_class_factory>::measure;
        static constexpr std::size_t measure(Memspace &) { return sizeof(o_class_factory); }
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_class_factory) == 74);
