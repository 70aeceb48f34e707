#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/index/Index.hpp"

namespace tvx::python
{

    // The Python object of a stored sorted index: the header, then the Index in place.
    using IndexObject = PyWrapper<object_model::Index>;

    // "Index": made by its new slot bound to no index; dealloc destroys the index
    // in place (which applies its pending changes) under the API mutex. Methods
    // add, remove, sort, range and select (query results), flush and clear, and len().
    extern PyTypeObject IndexObjectType;

    // The object's type is Index.
    bool IndexObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored index; null with the error set.
    IndexObject *IndexDefaultObject_new();

    // Keeps the wrapper alive while its index holds changes not yet applied: one
    // reference on itself for every report of pending changes, given back with
    // the report that they are gone (which may free the wrapper).
    void installDirtyCallback(IndexObject *wrapper);

    // A new stored index in the fixture, under its lock (a read-only prefix is
    // refused with the lock's message), entered into the language cache: a new
    // reference, or null with the error set.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMakeIndex(swine_ptr<Fixture> &fixture);

    // The module's index(): TypeError "Index object does not accept arguments" for
    // any argument; else tryMakeIndex in the workspace's current prefix.
    PyObject *PyAPI_makeIndex(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The fixture of the stored index (InternalException "Object instance
    // inaccessible" when it is gone).
    swine_ptr<Fixture> getFixtureOfIndex(PyObject *obj);

}
