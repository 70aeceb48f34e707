#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>

namespace tvx::object_model
{

    // One stored location of a class field: 0 is none, any other value is
    // ((slot << 6) | column) + 1. Columns 0-20 are used; regular locations use 0.
    class FieldID
    {
    public:
        constexpr FieldID() = default;
        constexpr explicit FieldID(std::uint32_t value) : m_value(value) {}

        static constexpr FieldID fromPosition(std::uint32_t slot, std::uint32_t column)
        {
            return FieldID(((slot << 6) | column) + 1);
        }

        constexpr std::uint32_t getValue() const { return m_value; }
        constexpr bool isNull() const { return m_value == 0; }
        // REQUIRES: not null.
        constexpr std::uint32_t getIndex() const { return (m_value - 1) >> 6; }
        constexpr std::uint32_t getOffset() const { return (m_value - 1) & 63; }
        // The column, 0 for the null id.
        constexpr std::uint32_t maybeOffset() const { return m_value == 0 ? 0 : getOffset(); }

        constexpr auto operator<=>(const FieldID &) const = default;

    private:
        std::uint32_t m_value = 0;
    };

    // "null", else slot "/" column.
    std::ostream &operator<<(std::ostream &out, const FieldID &field_id);

}
