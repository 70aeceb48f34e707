#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/dict/DictView.hpp"

namespace tvx::python
{

    // The keys, values or items view of a stored dict: the header, then the
    // DictView in place, which holds the dict's Python object.
    using DictViewObject = PyWrapper<object_model::DictView>;

    // Named "Dict" as the dict type, and not published in tarvex.types. Length
    // and iteration only: `in` iterates, comparison is by identity.
    extern PyTypeObject DictViewObjectType;

    bool DictViewObject_Check(PyObject *obj);

    // A new unbound view (every use of it fails); null with the error set.
    DictViewObject *DictViewDefaultObject_new();

    // A new view of the kind over the dict held by `dict_object`, holding a
    // reference to it. Null with the Python error set on a failure.
    // REQUIRES: the interpreter lock.
    PyObject *makeDictView(PyObject *dict_object, object_model::Dict &dict, object_model::IteratorType kind);

}
