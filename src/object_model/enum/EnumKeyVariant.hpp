#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tvx::object_model
{

    class EnumDef;

    // The key of variant 0-3 under which enums are registered and found:
    // 0 the type id; 1 "enum:" name ".pkg:" module; 2 "enum:" name "#:" values hash
    // (only for a hash other than 0); 3 never. Keys are stored in the enum factory's
    // maps. Another variant throws InputException "Invalid type name variant id: " + variant.
    std::optional<std::string> getEnumKeyVariant(const std::optional<std::string> &type_id,
                                                 const std::optional<std::string> &name,
                                                 const std::optional<std::string> &module_name,
                                                 std::uint32_t values_hash, int variant);

    // The same over a definition's name, module name and hash, with the type id given
    // apart (null = none, an empty text is present).
    std::optional<std::string> getEnumKeyVariant(const EnumDef &def, const char *type_id, int variant);

}
