#pragma once

#include <memory>
#include <string>

#include "bindings/python/PyForward.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumLangObjects.hpp"

namespace tvx::test
{

    // Stands in for the language side's enum objects while it lives: a value is
    // made as the tuple ("value", text, enum UID, value reference), a
    // representation as ("repr", text, type definition name), and only the types
    // passed to declare() are found (by EnumDef equality, first declared first).
    // The previous makers come back at the end. REQUIRES: the interpreter lock for
    // whatever makes objects.
    class EnumLangDoubles
    {
    public:
        EnumLangDoubles();
        ~EnumLangDoubles();

        EnumLangDoubles(const EnumLangDoubles &) = delete;
        EnumLangDoubles &operator=(const EnumLangDoubles &) = delete;

        void declare(std::shared_ptr<object_model::EnumTypeDef> type_def);
        // How many values and representations were made since construction.
        static int valuesMade();
        static int reprsMade();

    private:
        object_model::EnumLangObjects m_previous;
    };

    // The text at position i of a tuple made by the doubles ("" when it is none).
    std::string tupleText(PyObject *tuple, int i);

}
