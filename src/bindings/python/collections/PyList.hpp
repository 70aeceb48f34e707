#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/list/List.hpp"

namespace tvx::python
{

    // The Python object of a stored list: the header, then the List in place.
    using ListObject = PyWrapper<object_model::List>;

    // "List": allocation through its new slot only (an object so made holds no
    // list); dealloc destroys the list in place under the API mutex.
    extern PyTypeObject ListObjectType;

    bool ListObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored list; null with the error set.
    ListObject *ListDefaultObject_new();

    // A new stored list in the fixture made from at most one iterable (args[0]),
    // each item stored through the member tables, and entered into the language
    // cache: a new reference. Null with TypeError "extend() argument must be
    // iterable." pending for a non-iterable; the C++ errors of storing an item
    // pass through. On any failure the half-made list is dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXList(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                              FlagSet<AccessOptions> access_mode);

}
