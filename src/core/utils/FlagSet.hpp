#pragma once

#include <initializer_list>
#include <type_traits>

namespace tvx
{

    // A set of single-bit flags of the enumeration E, kept as the OR of their
    // values in E's own underlying type (so its width follows the enumeration).
    // A value type: pass it by value.
    template <typename E> class FlagSet
    {
        static_assert(std::is_enum_v<E>, "FlagSet holds the flags of an enumeration");

    public:
        using value_type = std::underlying_type_t<E>;

        constexpr FlagSet() = default;
        // Implicit, so a single flag can be passed where a set is expected.
        constexpr FlagSet(E flag) : m_value(static_cast<value_type>(flag)) {}
        constexpr FlagSet(std::initializer_list<E> flags)
        {
            for (E flag : flags) {
                set(flag);
            }
        }

        // The set whose bits are exactly `value` (bits that name no flag included).
        static constexpr FlagSet fromValue(value_type value)
        {
            FlagSet result;
            result.m_value = value;
            return result;
        }

        constexpr value_type value() const { return m_value; }
        constexpr bool empty() const { return m_value == 0; }

        // True when every bit of `flag` is in the set.
        constexpr bool operator[](E flag) const
        {
            const auto bits = static_cast<value_type>(flag);
            return (m_value & bits) == bits;
        }

        // Adds the flag, or removes it when `on` is false.
        constexpr FlagSet &set(E flag, bool on = true)
        {
            const auto bits = static_cast<value_type>(flag);
            m_value = on ? static_cast<value_type>(m_value | bits) : static_cast<value_type>(m_value & ~bits);
            return *this;
        }

        constexpr FlagSet &operator|=(FlagSet other)
        {
            m_value = static_cast<value_type>(m_value | other.m_value);
            return *this;
        }

        constexpr FlagSet &operator&=(FlagSet other)
        {
            m_value = static_cast<value_type>(m_value & other.m_value);
            return *this;
        }

        friend constexpr FlagSet operator|(FlagSet a, FlagSet b) { return a |= b; }
        friend constexpr FlagSet operator&(FlagSet a, FlagSet b) { return a &= b; }
        friend constexpr bool operator==(FlagSet a, FlagSet b) { return a.m_value == b.m_value; }

    private:
        value_type m_value = 0;
    };

}
