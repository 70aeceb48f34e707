#pragma once

#include <Python.h>

#include "bindings/python/PySharedWrapper.hpp"
#include "object_model/tags/ObjectIterable.hpp"

namespace tvx::python
{

    using PyObjectIterable = PySharedWrapper<object_model::ObjectIterable>;

    // "ObjectIterable": a query result. Length, truth value, iteration (each new
    // iterator registered in its prefix's iterator pool), subscript (a tuple of
    // positions or a slice), compare and signature. An object allocated bare holds
    // no result: every operation fails as the shared wrapper does.
    extern PyTypeObject PyObjectIterableType;

    // The exact type.
    bool PyObjectIterable_Check(PyObject *obj);
    PyObject *PyObjectIterable_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    // Bare (empty); null with the interpreter's error set.
    PyObjectIterable *PyObjectIterableDefault_new();
    // A new Python result holding `iterable`; null with the error set.
    PyObject *makePyObjectIterable(std::shared_ptr<object_model::ObjectIterable> iterable);

}
