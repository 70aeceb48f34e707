#pragma once

#include <cstdint>

#include "core/serialization/ref_counter.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // The 10 bytes at byte 2 of every uniquely allocated record: u16 0, the
    // tag-reference and object-reference counts packed into 6 bytes, the u16
    // instance word (bits 0-13 the instance id, 14-15 the record type's). The
    // collector keeps an object while either count is above 0. Every failure
    // leaves the bytes as they were.
    class o_object_header
    {
    public:
        std::uint16_t m_reserved = 0;
        o_ref_counter<unsigned int, 6> m_ref_counter;
        std::uint16_t m_instance_id = 0;

        o_object_header(unsigned int tag_refs = 0, unsigned int object_refs = 0, std::uint16_t instance_id = 0)
            : m_ref_counter(tag_refs, object_refs)
            , m_instance_id(instance_id)
        {
        }

        // One more tag (true) or object reference. InternalException "Too many tag
        // references" / "Too many object references" at the 32-bit limit,
        // "ref_counter overflow" / "packed_int overflow" when the counts no longer
        // fit in their 6 bytes.
        void incRef(bool tag);
        // One reference less; true when both counts are then 0. InternalException
        // "ref_counter underflow" for a count at 0.
        bool decRef(bool tag);
        bool hasRefs() const;
    };

#pragma pack(pop)

    static_assert(sizeof(o_object_header) == 10);

}
