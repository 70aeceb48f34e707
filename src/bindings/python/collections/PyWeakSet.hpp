#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/set/WeakSet.hpp"
#include "object_model/set/WeakSetIterator.hpp"

namespace tvx::python
{

    // The Python object of a stored weak set: the header, then the WeakSet in place.
    using WeakSetObject = PyWrapper<object_model::WeakSet>;

    // "WeakSet": allocation through its new slot only (an object so made holds no
    // weak set); dealloc destroys the weak set in place under the API mutex.
    extern PyTypeObject WeakSetObjectType;

    // "tarvex.WeakSetObjectIterator": skips members that are gone; filled at load.
    extern PyTypeObject WeakSetIteratorObjectType;

    bool WeakSetObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored weak set; null with the error set.
    WeakSetObject *WeakSetDefaultObject_new();

    // A new stored weak set in the fixture holding the memo objects of at most one
    // iterable (args[0]), each hashed (getPyHash), then entered into the language
    // cache: a new reference. RuntimeError "Failed to create new weak set" when no
    // wrapper can be made; the iteration error of a non-iterable; the C++ errors
    // of hashing or adding an item pass through. Arguments past the first are
    // ignored. A half-made weak set is dropped with its wrapper.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXWeakSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                                 FlagSet<AccessOptions> access_mode);

    // weak_set(*args): a stored weak set in the workspace's current prefix.
    PyObject *PyAPI_makeWeakSet(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
