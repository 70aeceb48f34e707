/*
 * Makes Enum objects for Python and recognises them. The arguments are first turned into C++
 * strings, with a Python error raised for the first one that does not fit. Then the type manager
 * is asked for an enum of the same definition: an equal one is returned, a differing one is an
 * error, and otherwise a new one is built and registered. The API lock spans both lookup and
 * registration, so two callers cannot both register the same enum.
 */
#include "bindings/python/module/PyEnumAPI.hpp"

#include <optional>

#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/EnumDef.hpp"

namespace tvx::python
{

    namespace
    {
        // Callers rely on this not returning; enumNameOf, for one, ends with it in place of a
        // return.
        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // A str's text; ValueError "embedded null character" for one holding a
        // NUL, which the stored texts would cut short.
        std::string textOf(PyObject *str)
        {
            const char *text = cStringOf(str);
            if (!text) {
                PyErrorPending::raise();
            }
            return text;
        }

        // The name of an enum declared by a str or by a type.
        std::string enumNameOf(PyObject *input)
        {
            if (PyUnicode_Check(input)) {
                // A str with a lone surrogate has no UTF-8 form. Testing that here makes it a
                // TypeError, while an embedded NUL still gets the ValueError from textOf.
                if (!PyUnicode_AsUTF8(input)) {
                    PyErr_Clear();
                    typeError("Unable to extract enum name");
                }
                return textOf(input);
            }
            if (PyType_Check(input)) {
                // For a type made by a class statement, tp_name is the bare class name without its
                // module.
                return reinterpret_cast<PyTypeObject *>(input)->tp_name;
            }
            typeError("Invalid first argument type");
        }

        std::vector<std::string> valueNamesOf(PyObject *values)
        {
            std::vector<std::string> result;
            // The list macros check nothing, so the caller must have established that values is a
            // list. Items are borrowed references.
            const Py_ssize_t count = PyList_GET_SIZE(values);
            result.reserve(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *item = PyList_GET_ITEM(values, i);
                if (!PyUnicode_Check(item)) {
                    typeError("Only string type is allowed for enum values");
                }
                result.emplace_back(textOf(item));
            }
            return result;
        }

        // None or absent: none; a str's text; else the conversion's own error.
        std::optional<std::string> optionalText(PyObject *obj)
        {
            if (!obj || obj == Py_None) {
                return std::nullopt;
            }
            return textOf(obj);
        }

        // The pointer is valid as long as the optional it came from, so the caller keeps both
        // optionals in named locals across tryMakeEnum.
        const char *ptrOf(const std::optional<std::string> &text) { return text ? text->c_str() : nullptr; }

        PyObject *tryMakeEnumFromArgs(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"input", "values", "type_id", "prefix", nullptr};
            PyObject *input = nullptr;
            PyObject *values = nullptr;
            PyObject *type_id = nullptr;
            PyObject *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char **>(keywords), &input, &values,
                                             &type_id, &prefix)) {
                PyErr_Clear();
                typeError("Invalid argument type");
            }
            // The parser lets values be absent, but the call needs it: leaving it out, or passing
            // None or a tuple, ends here.
            if (!values || !PyList_Check(values)) {
                typeError("Invalid enum values");
            }
            const std::string name = enumNameOf(input);
            const std::vector<std::string> value_names = valueNamesOf(values);
            const auto type_id_text = optionalText(type_id);
            const auto prefix_text = optionalText(prefix);
            return tryMakeEnum(name, value_names, ptrOf(type_id_text), ptrOf(prefix_text));
        }
    }

    PyObject *tryMakeEnum(const std::string &name, const std::vector<std::string> &values, const char *type_id,
                          const char *prefix)
    {
        const object_model::EnumFullDef def(name, "", values, type_id);
        auto &types = PyToolkit::getTypeManager();
        if (PyObject *found = types.tryFindEnum(def)) {
            // Takes over the found reference, so the throw below releases it.
            py_object held(found);
            // Being found is not enough, as the full definitions must match. If the lookup finds
            // an enum with values RED and GREEN, asking for RED alone throws instead of returning
            // it.
            if (*reinterpret_cast<PyEnum *>(found)->ext().getEnumTypeDef() ==
                static_cast<const object_model::EnumFullDef &>(def)) {
                return held.steal();
            }
            throwNow(THROWF(InputException) << "Enum type already defined with different values: " << name
                                            << " in module " << def.m_module_name);
        }
        py_object made(reinterpret_cast<PyObject *>(PyEnumDefault_new()));
        if (!made) {
            PyErrorPending::raise();
        }
        auto *enum_ = reinterpret_cast<PyEnum *>(made.get());
        // Filled in before it is registered: if makeNew throws, made frees the object and the type
        // manager has not seen it.
        enum_->makeNew(def, prefix);
        types.addEnum(enum_);
        return made.steal();
    }

    PyObject *PyAPI_makeEnum(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryMakeEnumFromArgs, args, kwargs);
    }

    PyObject *PyAPI_isEnum(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        // The arguments come as a plain array, so the count must be checked before args[0] is
        // read.
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "isEnum requires exactly 1 argument");
            return nullptr;
        }
        return PyBool_FromLong(PyEnum_Check(args[0]));
    }

}
