#pragma once

#include <Python.h>

#include <optional>

#include "bindings/python/TypeId.hpp"

namespace tvx::python
{

    // The type id of an int, str or float of exactly that type, as the type
    // manager's tryGetTypeId gives it (its first checks); none for any other
    // value. Such a value is never a memo object, so it needs no materializing.
    // Inline, without the manager: every attribute assignment asks.
    inline std::optional<bindings::TypeId> tryExactTypeId(PyObject *value)
    {
        PyTypeObject *type = Py_TYPE(value);
        if (type == &PyLong_Type) {
            return bindings::TypeId::INT;
        }
        if (type == &PyUnicode_Type) {
            return bindings::TypeId::STRING;
        }
        if (type == &PyFloat_Type) {
            return bindings::TypeId::FLOAT;
        }
        return std::nullopt;
    }

}
