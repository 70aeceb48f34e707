/*
 * Writes an enum definition as packed bytes and turns such bytes back into an EnumDef or readable
 * text. The constructors and the measure overloads name the same members in the same order, so the
 * size reserved beforehand matches what is then written.
 */
#include "object_model/enum/o_enum_def.hpp"

#include <optional>
#include <ostream>
#include <string>

#include "object_model/enum/EnumDef.hpp"

namespace tvx::object_model
{

    using Foundation::Type;

    o_enum_def::o_enum_def(const char *name, const char *module_name, std::uint32_t hash, const char *type_id)
        : m_hash(hash)
    {
        // The order must agree with measure, safeSizeOf and the accessors, since each text is
        // found by walking past the one before it.
        arrangeMembers()(Type<o_enum_string>(), name)(Type<o_enum_string>(), module_name)(
            Type<o_enum_nullable_string>(), type_id);
    }

    o_enum_def::o_enum_def(const EnumDef &def)
        : o_enum_def(def.m_name.c_str(), def.m_module_name.c_str(), def.m_hash, def.tryGetTypeId())
    {
    }

    std::size_t o_enum_def::measure(const char *name, const char *module_name, std::uint32_t, const char *type_id)
    {
        return meter()(Type<o_enum_string>(), name)(Type<o_enum_string>(), module_name)(
            Type<o_enum_nullable_string>(), type_id);
    }

    std::size_t o_enum_def::measure(const EnumDef &def)
    {
        return measure(def.m_name.c_str(), def.m_module_name.c_str(), def.m_hash, def.tryGetTypeId());
    }

    EnumDef o_enum_def::get() const
    {
        const auto &type = type_id();
        std::optional<std::string> type_text;
        // Null and empty ids stay distinct: 7F leaves this unset, while 00 yields an empty string.
        if (!type.isNull()) {
            type_text = type.toString();
        }
        return EnumDef(name().toString(), module_name().toString(), m_hash, std::move(type_text));
    }

    std::ostream &operator<<(std::ostream &out, const o_enum_def &def)
    {
        const auto &type = def.type_id();
        out << "o_enum_def {" << def.name().toString() << ", module_name: " << def.module_name().toString()
            << ", hash: " << def.m_hash << ", type_id: ";
        return (type.isNull() ? out << "null" : out << type.toString()) << "}";
    }

}
