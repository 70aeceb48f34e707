#pragma once

#include <memory>

#include "bindings/python/PyForward.hpp"

namespace tvx::object_model
{

    class EnumDef;
    class EnumTypeDef;
    class EnumValue;

    // How enum members become language objects. The enum value types and the
    // registry of declared enum types belong to the language side, which installs
    // its makers here at load (the toolkit's makers and the type manager's
    // registry); tests may put stand-ins in their place for a while.
    // REQUIRES (every call): the interpreter lock.
    struct EnumLangObjects
    {
        // A new reference to a language-side enum value of the member, or null
        // when creation fails.
        PyObject *(*m_make_enum_value)(const EnumValue &value) = nullptr;
        // A new reference to a language-side representation of a member of the
        // declared type, or null when creation fails.
        PyObject *(*m_make_enum_value_repr)(std::shared_ptr<EnumTypeDef> type_def, const char *text) = nullptr;
        // The declared type of a definition; InputException "Enum type not found: "
        // + the definition's stream output when none is registered.
        std::shared_ptr<EnumTypeDef> (*m_find_enum_type_def)(const EnumDef &def) = nullptr;
    };

    // The process-wide makers. Set before the first enum value is read.
    EnumLangObjects &getEnumLangObjects();

    PyObject *makeEnumValue(const EnumValue &value);
    PyObject *makeEnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, const char *text);
    std::shared_ptr<EnumTypeDef> findEnumTypeDef(const EnumDef &def);

}
