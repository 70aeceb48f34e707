#pragma once

#include <cstddef>
#include <cstdint>

#include "core/serialization/Base.hpp"
#include "core/serialization/ref_counter.hpp"

#pragma pack(push, 1)

namespace tvx
{
    class Memspace;
    class o_object_header;
}

namespace tvx::object_model
{

    // The stored enum, 38 bytes in the type slab (slot 2). Its object header
    // begins at byte 2 and ends with the reference counts: enums carry no instance
    // word, so their own fields begin at byte 10. Texts are string-pool references
    // (0: none). Written once, at creation.
    class o_enum : public o_fixed<o_enum>
    {
    public:
        std::uint16_t m_reserved = 0;
        // The object header's leading field.
        std::uint16_t m_header_word = 0;
        o_ref_counter<unsigned int, 6> m_ref_counter;
        std::uint32_t m_name = 0;
        std::uint32_t m_module_name = 0;
        std::uint32_t m_type_id = 0;
        // A v_bindex of the members' value references, in numeric order.
        std::uint64_t m_values_index = 0;
        // A v_bvector of the members' value references, in declaration order.
        std::uint64_t m_values = 0;

        // Creates the empty value index and value vector in the memory space's
        // default slot.
        explicit o_enum(Memspace &memspace);

        o_enum(const o_enum &) = delete;
        o_enum &operator=(const o_enum &) = delete;

        using o_fixed<o_enum>::measure;
        static constexpr std::size_t measure(Memspace &) { return sizeof(o_enum); }

        // Dropping an enum frees its record only: members stay pooled and indexed.
        void destroy(Memspace &) const {}

        // The object header at byte 2: its reference counts are the enum's; its
        // instance word would overlap the name and must not be used.
        o_object_header &header() { return *reinterpret_cast<o_object_header *>(&m_header_word); }
        const o_object_header &header() const { return *reinterpret_cast<const o_object_header *>(&m_header_word); }
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_enum) == 38);
