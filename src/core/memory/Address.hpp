#pragma once

#include <cstdint>
#include <ostream>

namespace tvx
{

    // An address inside a prefix; 0 is null. Converts to and from its integer
    // so that arithmetic and comparisons read as on the plain number. Byte
    // aligned: records holding it lie wherever the allocator's strides put them.
    template <typename T> class __attribute__((packed)) AddressType
    {
    public:
        constexpr AddressType() = default;
        constexpr AddressType(T value) : m_value(value) {}

        constexpr operator T() const { return m_value; }
        constexpr T getOffset() const { return m_value; }
        constexpr bool isNull() const { return m_value == 0; }

    private:
        T m_value = 0;
    };

    static_assert(sizeof(AddressType<std::uint64_t>) == 8);

    // An object's address shifted left by 14 bits, or-ed with its 14-bit instance id;
    // query results come in this order.
    class UniqueAddress
    {
    public:
        static constexpr unsigned INSTANCE_ID_BITS = 14;
        static constexpr std::uint64_t INSTANCE_ID_MASK = (1ull << INSTANCE_ID_BITS) - 1;

        constexpr UniqueAddress() = default;
        constexpr explicit UniqueAddress(std::uint64_t value) : m_value(value) {}
        constexpr UniqueAddress(AddressType<std::uint64_t> address, std::uint16_t instance_id)
            : m_value((static_cast<std::uint64_t>(address) << INSTANCE_ID_BITS) | (instance_id & INSTANCE_ID_MASK))
        {
        }

        constexpr std::uint64_t getValue() const { return m_value; }
        constexpr AddressType<std::uint64_t> getAddress() const { return m_value >> INSTANCE_ID_BITS; }
        constexpr std::uint16_t getInstanceId() const { return static_cast<std::uint16_t>(m_value & INSTANCE_ID_MASK); }
        constexpr bool isNull() const { return m_value == 0; }

        constexpr auto operator<=>(const UniqueAddress &) const = default;

    private:
        std::uint64_t m_value = 0;
    };

    static_assert(sizeof(UniqueAddress) == 8);

    // The 64-bit key of a tag in the tag index: a type of its own, so that its serial
    // type id differs from a plain integer's.
    class TagAddress
    {
    public:
        constexpr TagAddress() = default;
        constexpr TagAddress(std::uint64_t value) : m_value(value) {}

        constexpr operator std::uint64_t() const { return m_value; }

    private:
        std::uint64_t m_value = 0;
    };

    static_assert(sizeof(TagAddress) == 8);

    inline std::ostream &operator<<(std::ostream &out, UniqueAddress address) { return out << address.getValue(); }

    // Prints the address value in decimal.
    template <typename T> std::ostream &operator<<(std::ostream &out, AddressType<T> address)
    {
        return out << static_cast<T>(address);
    }

}
