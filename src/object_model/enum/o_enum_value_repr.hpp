#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/serialization/Base.hpp"
#include "object_model/enum/enum_strings.hpp"
#include "object_model/enum/o_enum_def.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    // A serialised enum member not bound to a prefix: u16 version, the definition as
    // an o_enum_def, the member name as a packed string and the prefix name as a
    // nullable one. Texts are taken up to their first NUL byte.
    class o_enum_value_repr : public o_base<o_enum_value_repr, 0, true>
    {
    public:
        // A null prefix_name is written as null.
        o_enum_value_repr(const EnumDef &def, const char *text, const char *prefix_name);

        o_enum_value_repr(const o_enum_value_repr &) = delete;
        o_enum_value_repr &operator=(const o_enum_value_repr &) = delete;

        static std::size_t measure(const EnumDef &def, const char *text, const char *prefix_name);

        const o_enum_def &enum_def() const { return getDynFirst(Foundation::Type<o_enum_def>()); }
        const o_enum_string &str_repr() const { return getDynAfter(enum_def(), Foundation::Type<o_enum_string>()); }
        const o_enum_nullable_string &prefix_name() const
        {
            return getDynAfter(str_repr(), Foundation::Type<o_enum_nullable_string>());
        }

        template <typename Buf> static std::size_t safeSizeOf(Buf buf)
        {
            return sizer(buf)(Foundation::Type<o_enum_def>())(Foundation::Type<o_enum_string>())(
                Foundation::Type<o_enum_nullable_string>());
        }
        std::size_t sizeOf() const { return safeSizeOf(bytes()); }
    };

    static_assert(sizeof(o_enum_value_repr) == 2);

    // Takes an o_enum_value_repr and the sentinel byte off [at, end), with the
    // failures of takeEnumValue.
    const o_enum_value_repr &takeEnumValueRepr(std::vector<std::byte>::const_iterator &at,
                                               std::vector<std::byte>::const_iterator end);

}

#pragma pack(pop)
