#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/tags/ObjectTagManager.hpp"

namespace tvx::python
{

    // "tarvex.Tags": the manager tags(...) returns, an ObjectTagManager in place.
    // One made by calling the type holds none: its methods fail with the
    // wrapper's "no longer accessible" text.
    using PyObjectTagManager = PyWrapper<object_model::ObjectTagManager>;

    extern PyTypeObject PyObjectTagManagerType;

    // A new manager of the `count` borrowed memo objects (each held; none for 0).
    // REQUIRES: the API mutex. Null with the interpreter's error set when it
    // cannot be allocated; the manager's own failures are thrown.
    PyObject *makePyObjectTagManager(PyObject *const *objects, std::size_t count);

    // ---- methods and slots: each enters the atomic-mutation scope, then takes
    // the API mutex; every failure becomes a Python error ----

    // add(*tags) / remove(*tags): None.
    PyObject *PyAPI_PyObjectTagManager_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_PyObjectTagManager_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    // manager + tag / manager - tag: the manager itself. NotImplemented when the
    // manager is the right operand.
    PyObject *PyAPI_PyObjectTagManager_add_binary(PyObject *self, PyObject *tag);
    PyObject *PyAPI_PyObjectTagManager_remove_binary(PyObject *self, PyObject *tag);
    // Nothing once the interpreter is finalising or gone; otherwise destroys the
    // manager under the API mutex and frees the memory.
    void PyAPI_PyObjectTagManager_del(PyObject *self);

}
