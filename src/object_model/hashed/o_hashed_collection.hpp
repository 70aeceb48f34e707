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

    // The record of a stored hashed collection (set, weak set, dict), 44 bytes
    // at a unique address: u16 0, the object header (reference counts, instance
    // id), the address of the hash index, the number of members (a weak set's
    // dead ones included) and 16 zero bytes. Laid out in docs/records.md.
    // T is the collection's own record type, which adds nothing.
    template <typename T> struct o_hashed_collection : public o_fixed<T>
    {
        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint64_t m_index_address = 0;
        std::uint64_t m_size = 0;
        std::uint8_t m_reserved[16] = {};

        // The collection frees its index itself (its destroy).
        void destroy(Memspace &) const {}
    };

#pragma pack(pop)

}
