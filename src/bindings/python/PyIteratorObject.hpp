#pragma once

#include <Python.h>

#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"

namespace tvx::python
{

    // The Python side of a stored collection's C++ iterator I, kept in a shared
    // wrapper; the type of each collection adds its own tp_iternext.

    template <typename I> PyObject *sharedIterator_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *self = type->tp_alloc(type, 0);
        if (self) {
            PySharedWrapper<I>::initExt(reinterpret_cast<PySharedWrapper<I> *>(self));
        }
        return self;
    }

    // The iterator holds the collection's Python object: it is released under the
    // API mutex, and not at all once the interpreter is finalising.
    template <typename I> void sharedIterator_del(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        auto lock = PyToolkit::lockPyApi();
        PySharedWrapper<I>::destroyExt(reinterpret_cast<PySharedWrapper<I> *>(self));
        Py_TYPE(self)->tp_free(self);
    }

    inline PyObject *PyAPI_sharedIterator_iter(PyObject *self)
    {
        Py_INCREF(self);
        return self;
    }

}
