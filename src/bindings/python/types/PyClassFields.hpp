#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/class/ClassFields.hpp"

namespace tvx::python
{

    // "tarvex.ClassFields": what a memo type carries as `__fields__`; reading an
    // attribute gives the FieldDef of the class's field of that name. Python's
    // constructor makes one bound to no memo type, on which every attribute
    // read fails.
    using PyClassFields = PyWrapper<object_model::ClassFields>;

    extern PyTypeObject PyClassFieldsType;

    // Exact type: subtypes do not count.
    bool PyClassFields_Check(PyObject *obj);

    // An empty ClassFields object; null with the interpreter's error set.
    PyClassFields *PyClassFieldsDefault_new();

    // A new ClassFields object bound to the memo type: a new reference, or null
    // with the error set (RuntimeError "Expected Memo type object" for a type
    // that is no memo type).
    PyObject *PyClassFields_create(PyTypeObject *memo_type);

}
