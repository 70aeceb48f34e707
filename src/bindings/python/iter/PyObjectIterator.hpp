#pragma once

#include <Python.h>

#include "bindings/python/PySharedWrapper.hpp"
#include "object_model/tags/ObjectIterator.hpp"

namespace tvx::python
{

    using PyObjectIterator = PySharedWrapper<object_model::ObjectIterator>;

    // "ObjectIterator": the walk of a query result; yields the objects, or tuples
    // of the object and its decorations for a split. Leaves its prefix's iterator
    // pool when it dies (nothing when the prefix is gone).
    extern PyTypeObject PyObjectIteratorType;

    // Also subtypes; false for null.
    bool PyObjectIterator_Check(PyObject *obj);
    PyObject *PyObjectIterator_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    PyObjectIterator *PyObjectIteratorDefault_new();
    // A new Python iterator holding `iterator`, registered in the pool of its
    // prefix (when the prefix has one); null with the error set.
    // REQUIRES: the API mutex.
    PyObject *makePyObjectIterator(std::shared_ptr<object_model::ObjectIterator> iterator);
    // The object, or a new tuple of the object followed by the decorations.
    PyObject *decoratedItem(python::py_object item, const std::vector<PyObject *> &decorators);

}
