/*
 * Builds the texts under which an enum is registered and looked up, one per variant number. The
 * overload taking a definition unpacks it and passes the parts to the one that formats the key. An
 * absent key is an empty optional, which callers skip.
 */
#include "object_model/enum/EnumKeyVariant.hpp"

#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumDef.hpp"

namespace tvx::object_model
{

    std::optional<std::string> getEnumKeyVariant(const std::optional<std::string> &type_id,
                                                 const std::optional<std::string> &name,
                                                 const std::optional<std::string> &module_name,
                                                 std::uint32_t values_hash, int variant)
    {
        switch (variant) {
            case 0:
                return type_id;
            case 1:
                // Presence is tested, not length: an empty name and module still give the key
                // "enum:.pkg:".
                if (name && module_name) {
                    return "enum:" + *name + ".pkg:" + *module_name;
                }
                return std::nullopt;
            case 2:
                if (name && values_hash != 0) {
                    return "enum:" + *name + "#:" + std::to_string(values_hash);
                }
                return std::nullopt;
            case 3:
                return std::nullopt;
            default:
                throwNow(THROWF(InputException) << "Invalid type name variant id: " << variant);
        }
    }

    std::optional<std::string> getEnumKeyVariant(const EnumDef &def, const char *type_id, int variant)
    {
        if (variant == 3) {
            return std::nullopt;
        }
        std::optional<std::string> type_text;
        // A std::string must not be built from a null pointer, so null leaves the optional empty,
        // while "" becomes a present, empty text.
        if (type_id) {
            type_text = type_id;
        }
        return getEnumKeyVariant(type_text, def.m_name, def.m_module_name, def.m_hash, variant);
    }

}
