#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/memory/swine_ptr.hpp"
#include "object_model/enum/EnumValue_UID.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    // An enum member in a prefix: the prefix (weak), the enum's UID, the member's
    // value reference and its name. An empty value has no fixture, both numbers 0
    // and an empty text.
    class EnumValue
    {
    public:
        weak_swine_ptr<Fixture> m_fixture;
        std::uint32_t m_enum_uid = 0;
        std::uint32_t m_value = 0;
        std::string m_str_repr;

        EnumValue();
        EnumValue(const weak_swine_ptr<Fixture> &fixture, std::uint32_t enum_uid, std::uint32_t value,
                  std::string str_repr);
        EnumValue(const EnumValue &other);
        EnumValue(EnumValue &&other) noexcept;
        EnumValue &operator=(const EnumValue &other);
        EnumValue &operator=(EnumValue &&other) noexcept;
        ~EnumValue();

        EnumValue_UID getUID() const { return {m_enum_uid, m_value}; }
        // MurmurHash64A of the text (seed 0): alike for a value and its
        // representation, in every prefix.
        std::uint64_t getPermHash() const;
    };

    // "EnumValue(" + text + ")"
    std::ostream &operator<<(std::ostream &out, const EnumValue &value);

}
