/*
 * Forwards requests for language-side enum objects to function pointers kept in one process-wide
 * record. While a pointer is unset, the two makers return null and the type lookup throws.
 */
#include "object_model/enum/EnumLangObjects.hpp"

#include <utility>

#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumDef.hpp"

namespace tvx::object_model
{

    EnumLangObjects &getEnumLangObjects()
    {
        // Constructed on the first call and shared by all later ones, so a pointer set through the
        // returned reference takes effect everywhere.
        static EnumLangObjects objects;
        return objects;
    }

    PyObject *makeEnumValue(const EnumValue &value)
    {
        const auto make = getEnumLangObjects().m_make_enum_value;
        return make ? make(value) : nullptr;
    }

    PyObject *makeEnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, const char *text)
    {
        const auto make = getEnumLangObjects().m_make_enum_value_repr;
        return make ? make(std::move(type_def), text) : nullptr;
    }

    std::shared_ptr<EnumTypeDef> findEnumTypeDef(const EnumDef &def)
    {
        if (const auto find = getEnumLangObjects().m_find_enum_type_def) {
            return find(def);
        }
        throwNow(THROWF(InputException) << "Enum type not found: " << def);
    }

}
