#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/memory/Address.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

    // An address and a storage class in one stored word: bits 0-49 the address
    // (a unique address shifted right by 14 bits, so the instance id is lost),
    // bits 50-57 the storage class, bits 58-63 zero. Byte aligned, as stored
    // items lie.
    class __attribute__((packed)) TypedAddress
    {
    public:
        static constexpr unsigned TYPE_SHIFT = 50;
        static constexpr std::uint64_t ADDRESS_MASK = (std::uint64_t(1) << TYPE_SHIFT) - 1;
        static constexpr std::uint64_t TYPE_MASK = std::uint64_t(0xFF) << TYPE_SHIFT;

        constexpr TypedAddress() = default;
        constexpr explicit TypedAddress(std::uint64_t value) : m_value(value) {}

        constexpr std::uint64_t getValue() const { return m_value; }
        constexpr AddressType<std::uint64_t> getAddress() const { return m_value & ADDRESS_MASK; }
        constexpr StorageClass getType() const { return static_cast<StorageClass>((m_value & TYPE_MASK) >> TYPE_SHIFT); }
        // True when bits 58-63 hold anything: no item written by the collector does.
        constexpr bool hasSpareBits() const { return (m_value & ~(ADDRESS_MASK | TYPE_MASK)) != 0; }

        // Replaces bits 0-49 and keeps 50-63. REQUIRES: address < 2^50.
        void setAddress(AddressType<std::uint64_t> address)
        {
            m_value = (m_value & ~ADDRESS_MASK) | (std::uint64_t(address) & ADDRESS_MASK);
        }
        // Keeps bits 0-49, writes the class into 50-57 and clears 58-63.
        void setType(StorageClass storage_class)
        {
            m_value = (m_value & ADDRESS_MASK) | (std::uint64_t(static_cast<std::uint8_t>(storage_class)) << TYPE_SHIFT);
        }

        constexpr bool operator==(const TypedAddress &other) const { return m_value == other.m_value; }
        constexpr bool operator!=(const TypedAddress &other) const { return m_value != other.m_value; }

    private:
        std::uint64_t m_value = 0;
    };

    static_assert(sizeof(TypedAddress) == 8);

    // (storage class << 50) | (unique address >> 14).
    constexpr TypedAddress toTypedAddress(std::pair<UniqueAddress, StorageClass> typed)
    {
        return TypedAddress((std::uint64_t(static_cast<std::uint8_t>(typed.second)) << TypedAddress::TYPE_SHIFT) |
                            (std::uint64_t(typed.first.getAddress()) & TypedAddress::ADDRESS_MASK));
    }

}

template <> struct std::hash<tvx::object_model::TypedAddress>
{
    std::size_t operator()(const tvx::object_model::TypedAddress &address) const noexcept
    {
        return std::hash<std::uint64_t>()(address.getValue());
    }
};
