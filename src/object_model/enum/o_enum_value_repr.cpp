/*
 * Serialises an enum member together with its whole definition and reads such a record back in
 * place. The closing byte lies outside the record: measure does not count it, and
 * takeEnumValueRepr reads it after the pop.
 */
#include "object_model/enum/o_enum_value_repr.hpp"

#include "core/serialization/Serializable.hpp"
#include "object_model/enum/enum_sentinel.hpp"

namespace tvx::object_model
{

    using Foundation::Type;

    o_enum_value_repr::o_enum_value_repr(const EnumDef &def, const char *text, const char *prefix_name)
    {
        // The definition is nested as a complete o_enum_def, so its own version follows directly
        // after this record's version.
        arrangeMembers()(Type<o_enum_def>(), def)(Type<o_enum_string>(), text)(Type<o_enum_nullable_string>(),
                                                                                prefix_name);
    }

    std::size_t o_enum_value_repr::measure(const EnumDef &def, const char *text, const char *prefix_name)
    {
        return meter()(Type<o_enum_def>(), def)(Type<o_enum_string>(), text)(Type<o_enum_nullable_string>(),
                                                                             prefix_name);
    }

    const o_enum_value_repr &takeEnumValueRepr(std::vector<std::byte>::const_iterator &at,
                                               std::vector<std::byte>::const_iterator end)
    {
        const auto &repr = serial::pop<o_enum_value_repr>(at, end);
        detail::readEnumSentinel(at, end);
        return repr;
    }

}
