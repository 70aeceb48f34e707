#pragma once

#include <Python.h>

#include <memory>

#include "bindings/python/PySharedWrapper.hpp"
#include "object_model/tags/JoinIterable.hpp"

namespace tvx::python
{

    using PyJoinIterable = PySharedWrapper<object_model::JoinIterable>;
    using PyJoinIterator = PySharedWrapper<object_model::JoinIterator>;

    // "JoinIterable": the result of a join; length, truth value, iteration.
    extern PyTypeObject PyJoinIterableType;
    // "JoinIterator": its walk, yielding tuples.
    extern PyTypeObject PyJoinIteratorType;

    // Exact types.
    bool PyJoinIterable_Check(PyObject *obj);
    bool PyJoinIterator_Check(PyObject *obj);
    PyObject *PyJoinIterable_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    PyObject *PyJoinIterator_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    PyJoinIterable *PyJoinIterableDefault_new();
    PyJoinIterator *PyJoinIteratorDefault_new();
    // A new Python join holding `join`; null with the error set.
    PyObject *makePyJoinIterable(std::shared_ptr<object_model::JoinIterable> join);

}
