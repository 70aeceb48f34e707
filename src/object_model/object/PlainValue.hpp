#pragma once

#include <Python.h>

namespace tvx::object_model
{

    // The values a handle may keep (MemberReads): exact ints, floats, strs and
    // bytes, bools and None. Inline for the reads that test each value they decode;
    // included by source files only, for Python.h.
    inline bool isPlainObject(PyObject *value)
    {
        return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
               PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
    }

}
