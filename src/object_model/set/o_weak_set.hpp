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

    // The record of a stored weak set, laid out as the set's (o_tvx_set): u16 0,
    // the object header, the address of the hash index, the number of members
    // added and not removed (dead ones included) and 16 zero bytes. Laid out in
    // docs/records.md.
    struct o_weak_set : public o_fixed<o_weak_set>
    {
        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint64_t m_index_address = 0;
        std::uint64_t m_size = 0;
        std::uint8_t m_reserved[16] = {};

        o_weak_set() = default;

        // The weak set frees its index itself (WeakSet::destroy).
        void destroy(Memspace &) const {}
    };

#pragma pack(pop)

    static_assert(sizeof(o_weak_set) == 44);

}
