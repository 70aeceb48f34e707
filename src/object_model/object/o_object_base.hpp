#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/memory/Address.hpp"
#include "core/serialization/Base.hpp"
#include "object_model/object_header.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    // The 12 bytes every memo record begins with: the u16 version, then the object
    // header (u16 0, tag and object reference counts in 6 bytes, the flag word:
    // bits 0-13 the instance id, bit 15 set in immutable records). Any memo
    // record can be opened and counted through it alone.
    class o_object_base : public o_base<o_object_base, 0, true>
    {
    public:
        static constexpr std::uint16_t INSTANCE_ID_MASK = 0x3FFF;
        static constexpr std::uint16_t IMMUTABLE_FLAG = 0x8000;

        o_object_header m_header;

        // Writes the counts (tag references first) and a zero flag word; the
        // allocating object base fills in the instance id afterwards.
        // InternalException "packed_int overflow" when the counts don't fit.
        explicit o_object_base(std::pair<std::uint32_t, std::uint32_t> refs);

        o_object_base(const o_object_base &) = delete;
        o_object_base &operator=(const o_object_base &) = delete;

        static constexpr std::size_t measure() { return sizeof(o_object_base); }
        static constexpr std::size_t measure(std::pair<std::uint32_t, std::uint32_t>)
        {
            return sizeof(o_object_base);
        }

        // One more tag (true) or object reference; the header's failures, the
        // record unchanged.
        void incRef(bool tag) { m_header.incRef(tag); }
        // One reference less; true when none is left.
        bool decRef(bool tag) { return m_header.decRef(tag); }
        // Any reference, the instance's own type tags included.
        bool hasAnyRefs() const { return m_header.hasRefs(); }
        // (tag references, object references). Two counts below 128 are one byte
        // each, whole forms both: read as they stand, as the decode reads them;
        // any other form is decoded, its errors raised.
        std::pair<std::uint32_t, std::uint32_t> getRefs() const
        {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&m_header.m_ref_counter);
            if (bytes[0] < 0x80 && bytes[1] < 0x80) {
                return {bytes[0], bytes[1]};
            }
            return m_header.m_ref_counter.get();
        }

        std::uint16_t getFlags() const { return m_header.m_instance_id; }
        std::uint16_t getInstanceId() const { return getFlags() & INSTANCE_ID_MASK; }
        bool isImmutable() const { return (getFlags() & IMMUTABLE_FLAG) != 0; }
        // The identity of the record at `address`: address << 14 | instance id.
        UniqueAddress getUniqueAddress(AddressType<std::uint64_t> address) const
        {
            return UniqueAddress(address, getInstanceId());
        }

        // 12, after the version test (and, bounded, the 12 bytes inside the buffer).
        static std::size_t safeSizeOf(const std::byte *at);
        static std::size_t safeSizeOf(const_bounded_buf_t buf);
        static constexpr std::size_t sizeOf() { return sizeof(o_object_base); }
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_object_base) == 12);
