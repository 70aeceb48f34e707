#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/enum/EnumValue_UID.hpp"

namespace tvx
{
    class Fixture;
    class Snapshot;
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

        // Within one prefix (the same fixture, or fixtures of one UUID): the same
        // enum UID and value reference. Across prefixes: equal full definitions of
        // the two enums and equal texts. REQUIRES: both values bound to a prefix;
        // InputException "Object no longer available" when one's prefix is gone.
        bool operator==(const EnumValue &other) const;
        bool operator!=(const EnumValue &other) const { return !(*this == other); }

        // Appends one o_enum_value, one o_enum_def of the enum's definition and the
        // sentinel byte 0. REQUIRES: bound to a prefix whose fixture lives
        // (else "Object no longer available").
        void serialize(std::vector<std::byte> &out) const;

        // Reads a serialised value at `at` (advanced past what was taken): the
        // enum's cached language-side value when its prefix is open in the
        // snapshot, else a new representation of the declared enum type. The
        // failures of takeEnumValue, and "Enum type not found: " when the prefix is
        // not open and no enum type is declared for the definition.
        static python::py_object deserialize(Snapshot &snapshot, std::vector<std::byte>::const_iterator &at,
                                             std::vector<std::byte>::const_iterator end);
    };

    // "EnumValue(" + text + ")"
    std::ostream &operator<<(std::ostream &out, const EnumValue &value);

}
