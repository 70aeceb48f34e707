#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/enum/EnumDef.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    // An enum member not bound to any prefix: the declared type's definition and
    // the member name.
    class EnumValueRepr
    {
    public:
        EnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, std::string str_repr);

        const std::shared_ptr<EnumTypeDef> m_enum_type_def;
        const std::string m_str_repr;

        const EnumTypeDef &getEnumTypeDef() const { return *m_enum_type_def; }
        std::uint64_t getPermHash() const;

        // The very same type definition object and equal texts.
        bool operator==(const EnumValueRepr &other) const;
        bool operator!=(const EnumValueRepr &other) const { return !(*this == other); }

        // Appends one o_enum_value_repr and the sentinel byte 0.
        void serialize(std::vector<std::byte> &out) const;

        // Reads a serialised representation at `at` (advanced past what was
        // taken): the language-side value of the fixture's existing enum of the
        // definition (never created here), else a new representation of the
        // declared enum type. The failures of takeEnumValueRepr, "Enum value not
        // found: " + text for a text the enum lacks, "Enum type not found: ".
        static python::py_object deserialize(swine_ptr<Fixture> &fixture, std::vector<std::byte>::const_iterator &at,
                                             std::vector<std::byte>::const_iterator end);
    };

}
