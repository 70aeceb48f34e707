/*
 * Replaces the process-wide makers of enum objects with functions that build plain tuples and
 * count their calls, and puts the previous ones back on destruction. The makers are free
 * functions, so the declared types and counters are shared at file level and reset by each
 * construction; two instances alive at once would disturb each other.
 */
#include "support/EnumDoubles.hpp"

#include <Python.h>

#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumValue.hpp"

namespace tvx::test
{

    namespace
    {

        std::vector<std::shared_ptr<object_model::EnumTypeDef>> declared;
        int values_made = 0;
        int reprs_made = 0;

        PyObject *makeValue(const object_model::EnumValue &value)
        {
            ++values_made;
            const auto enum_uid = static_cast<unsigned long>(value.m_enum_uid);
            const auto pointer = static_cast<unsigned long>(value.m_value);
            // The "k" format reads an unsigned long from the variable arguments, where nothing
            // converts the type, hence the casts above.
            return Py_BuildValue("(sskk)", "value", value.m_str_repr.c_str(), enum_uid, pointer);
        }

        PyObject *makeRepr(std::shared_ptr<object_model::EnumTypeDef> type_def, const char *text)
        {
            ++reprs_made;
            return Py_BuildValue("(sss)", "repr", text, type_def->m_name.c_str());
        }

        std::shared_ptr<object_model::EnumTypeDef> find(const object_model::EnumDef &def)
        {
            for (const auto &type_def : declared) {
                // The cast selects EnumDef's equality, so only the EnumDef part of a declared type
                // is matched.
                if (static_cast<const object_model::EnumDef &>(*type_def) == def) {
                    return type_def;
                }
            }
            throwNow(THROWF(InputException) << "Enum type not found: " << def);
        }

    }

    EnumLangDoubles::EnumLangDoubles() : m_previous(object_model::getEnumLangObjects())
    {
        declared.clear();
        values_made = 0;
        reprs_made = 0;
        object_model::getEnumLangObjects() = {&makeValue, &makeRepr, &find};
    }

    EnumLangDoubles::~EnumLangDoubles()
    {
        object_model::getEnumLangObjects() = m_previous;
        declared.clear();
    }

    void EnumLangDoubles::declare(std::shared_ptr<object_model::EnumTypeDef> type_def)
    {
        declared.push_back(std::move(type_def));
    }

    int EnumLangDoubles::valuesMade() { return values_made; }

    int EnumLangDoubles::reprsMade() { return reprs_made; }

    // The item is a borrowed reference and is not released. A position out of range sets a Python
    // error, cleared here so that it does not surface in a later call; position 2 of a value tuple
    // holds a number and gives "".
    std::string tupleText(PyObject *tuple, int i)
    {
        PyObject *item = PyTuple_GetItem(tuple, i);
        if (!item || !PyUnicode_Check(item)) {
            PyErr_Clear();
            return {};
        }
        return PyUnicode_AsUTF8(item);
    }

}
