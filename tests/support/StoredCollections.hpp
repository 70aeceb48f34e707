#pragma once

#include <Python.h>

#include <string>

namespace tvx::test
{

    // A new reference: the stored List and Tuple wrappers inside `obj` turned into
    // native lists and tuples (recursively), everything else as it is; null with
    // the error pending when a stored item cannot be read.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *toNative(PyObject *obj);

    // repr() of toNative(obj); "<error>" when either fails (the error cleared).
    std::string nativeRepr(PyObject *obj);

}
