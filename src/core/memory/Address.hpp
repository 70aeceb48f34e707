#pragma once

#include <cstdint>
#include <ostream>

namespace tvx
{

    // An address inside a prefix; 0 is null. Converts to and from its integer
    // so that arithmetic and comparisons read as on the plain number.
    template <typename T> class AddressType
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

    // Prints the address value in decimal.
    template <typename T> std::ostream &operator<<(std::ostream &out, AddressType<T> address)
    {
        return out << static_cast<T>(address);
    }

}
