#pragma once

#include <cstdint>
#include <cstring>

#include "core/memory/Address.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // Where a set or dict keeps one collision index: as wide as the index's item, so
    // that a one-item index carries the item itself (its bytes in item order). Every
    // other form keeps a storage address in the first 8 bytes, little-endian; the
    // bytes after them carry nothing and are written zero. Default: all zero.
    template <typename ItemT> struct ValueT_Address
    {
        static_assert(sizeof(ItemT) >= 8, "the address value must hold an address");

        std::uint8_t m_bytes[sizeof(ItemT)] = {};

        ValueT_Address() = default;
        explicit ValueT_Address(AddressType<std::uint64_t> address)
        {
            const std::uint64_t value = address;
            std::memcpy(m_bytes, &value, sizeof(value));
        }

        // The address in the first 8 bytes (not an address in the one-item form).
        AddressType<std::uint64_t> getAddress() const
        {
            std::uint64_t value;
            std::memcpy(&value, m_bytes, sizeof(value));
            return value;
        }

        explicit operator AddressType<std::uint64_t>() const { return getAddress(); }

        friend bool operator==(const ValueT_Address &a, const ValueT_Address &b)
        {
            return std::memcmp(a.m_bytes, b.m_bytes, sizeof(m_bytes)) == 0;
        }
    };

#pragma pack(pop)

}
