#pragma once

#include <cstdint>

#include "core/serialization/Base.hpp"
#include "object_model/object_header.hpp"

namespace tvx
{
    class Memspace;
}

namespace tvx::object_model
{

#pragma pack(push, 1)

    // The record of a stored dict, 44 bytes at a unique address: u16 0, the object
    // header (reference counts, instance id), the address of the hash index, the
    // number of pairs and 16 zero bytes. Laid out in docs/records.md.
    struct o_mutable_dict : public o_fixed<o_mutable_dict>
    {
        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint64_t m_index_address = 0;
        std::uint64_t m_size = 0;
        std::uint8_t m_reserved[16] = {};

        o_mutable_dict() = default;

        // The dict frees its index itself (Dict::destroy).
        void destroy(Memspace &) const {}
    };

#pragma pack(pop)

    static_assert(sizeof(o_mutable_dict) == 44);

}
