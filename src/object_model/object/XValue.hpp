#pragma once

#include <cstdint>
#include <cstring>

#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // One indexed value of a memo record and the item of its key-value index, 12
    // bytes: the 24-bit slot index (little-endian: a u16 with the low bits, then a
    // byte with bits 16-23), the storage class, the 64-bit value word. Ordered and
    // equal by the slot index alone, also against a bare index; `equalTo` compares
    // all 12 bytes.
    struct XValue
    {
        std::uint16_t m_index_lo = 0;
        std::uint8_t m_index_hi = 0;
        std::uint8_t m_storage_class = 0;
        std::uint64_t m_value = 0;

        XValue() = default;
        XValue(std::uint32_t index, StorageClass storage_class, std::uint64_t value)
            : m_index_lo(static_cast<std::uint16_t>(index))
            , m_index_hi(static_cast<std::uint8_t>(index >> 16))
            , m_storage_class(static_cast<std::uint8_t>(storage_class))
            , m_value(value)
        {
        }

        std::uint32_t getIndex() const { return std::uint32_t(m_index_lo) | (std::uint32_t(m_index_hi) << 16); }
        StorageClass storageClass() const { return static_cast<StorageClass>(m_storage_class); }
        std::uint64_t value() const { return m_value; }

        friend bool operator<(const XValue &a, const XValue &b) { return a.getIndex() < b.getIndex(); }
        friend bool operator<(const XValue &a, std::uint32_t index) { return a.getIndex() < index; }
        friend bool operator<(std::uint32_t index, const XValue &b) { return index < b.getIndex(); }
        friend bool operator==(const XValue &a, const XValue &b) { return a.getIndex() == b.getIndex(); }
        friend bool operator==(const XValue &a, std::uint32_t index) { return a.getIndex() == index; }
        friend bool operator!=(const XValue &a, const XValue &b) { return !(a == b); }

        bool equalTo(const XValue &other) const { return std::memcmp(this, &other, sizeof(*this)) == 0; }

        // Two PACK_2 words of one index are equal when their 3-bit cell at `offset`
        // is; any other pair must match in all 12 bytes. REQUIRES: offset <= 20.
        bool equalTo(const XValue &other, unsigned int offset) const
        {
            constexpr auto packed = static_cast<std::uint8_t>(StorageClass::PACK_2);
            if (m_storage_class != packed || other.m_storage_class != packed) {
                return equalTo(other);
            }
            const unsigned shift = offset * 3;
            return getIndex() == other.getIndex() && ((m_value >> shift) & 7) == ((other.m_value >> shift) & 7);
        }
    };

#pragma pack(pop)

    static_assert(sizeof(XValue) == 12);

}
