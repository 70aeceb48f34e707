#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "core/serialization/Base.hpp"
#include "object_model/enum/enum_strings.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    class EnumDef;

    // The serialised definition of an enum: u16 version, u32 values hash, then the
    // name and module name as packed strings and the type id as a nullable one.
    // Texts are taken up to their first NUL byte.
    class o_enum_def : public o_base<o_enum_def, 0, true>
    {
    public:
        std::uint32_t m_hash;

        // A null type_id is written as null; null name or module as the empty text.
        o_enum_def(const char *name, const char *module_name, std::uint32_t hash, const char *type_id);
        explicit o_enum_def(const EnumDef &def);

        o_enum_def(const o_enum_def &) = delete;
        o_enum_def &operator=(const o_enum_def &) = delete;

        static std::size_t measure(const char *name, const char *module_name, std::uint32_t hash,
                                   const char *type_id);
        static std::size_t measure(const EnumDef &def);

        const o_enum_string &name() const { return getDynFirst(Foundation::Type<o_enum_string>()); }
        const o_enum_string &module_name() const
        {
            return getDynAfter(name(), Foundation::Type<o_enum_string>());
        }
        const o_enum_nullable_string &type_id() const
        {
            return getDynAfter(module_name(), Foundation::Type<o_enum_nullable_string>());
        }

        // The definition held; a null type id gives none.
        EnumDef get() const;

        // The size from the bytes; over a bounded buffer nothing past its end is read.
        template <typename Buf> static std::size_t safeSizeOf(Buf buf)
        {
            return sizer(buf)(Foundation::Type<o_enum_string>())(Foundation::Type<o_enum_string>())(
                Foundation::Type<o_enum_nullable_string>());
        }
        std::size_t sizeOf() const { return safeSizeOf(bytes()); }
    };

    // "o_enum_def {name, module_name: module, hash: 123, type_id: id|null}"
    std::ostream &operator<<(std::ostream &out, const o_enum_def &def);

}

#pragma pack(pop)
