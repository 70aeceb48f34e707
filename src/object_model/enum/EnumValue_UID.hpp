#pragma once

#include <cstdint>

namespace tvx::object_model
{

    // An enum member's identity inside its prefix: the enum's UID (its record's
    // offset in the type slab) and the string-pool reference of the member name.
    // The 64-bit form is the stored value of enum members and enum tags.
    struct EnumValue_UID
    {
        std::uint32_t m_enum_uid = 0;
        std::uint32_t m_value = 0;

        EnumValue_UID() = default;
        EnumValue_UID(std::uint32_t enum_uid, std::uint32_t value) : m_enum_uid(enum_uid), m_value(value) {}
        // Bit 63 is ignored.
        explicit EnumValue_UID(std::uint64_t uid)
            : m_enum_uid(static_cast<std::uint32_t>(uid >> 32) & 0x7fffffffu)
            , m_value(static_cast<std::uint32_t>(uid))
        {
        }

        // Bit 63 set, the enum UID in bits 32-62, the value reference in bits 0-31.
        std::uint64_t asULong() const
        {
            return (static_cast<std::uint64_t>(m_enum_uid | 0x80000000u) << 32) | m_value;
        }

        bool operator==(const EnumValue_UID &other) const = default;
    };

}
