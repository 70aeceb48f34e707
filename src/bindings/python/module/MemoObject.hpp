#pragma once

#include <Python.h>

#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{
    class Object;
}

namespace tvx::python
{

    // The slot handlers of memo types. T is object_model::Object (the mutable
    // kind, the kind every wrapped class has). Each takes the API mutex and turns
    // every exception into a Python error.

    template <typename T> PyObject *PyAPI_MemoObject_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_MemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    template <typename T> int PyAPI_MemoObject_init(PyObject *self, PyObject *args, PyObject *kwargs);
    // Nothing at all once the interpreter is finalising or gone.
    template <typename T> void PyAPI_MemoObject_del(PyObject *self);
    template <typename T> PyObject *PyAPI_MemoObject_getattro(PyObject *self, PyObject *name);
    template <typename T> int PyAPI_MemoObject_setattro(PyObject *self, PyObject *name, PyObject *value);
    template <typename T> PyObject *PyAPI_MemoObject_get_dict(PyObject *self, void *);
    template <typename T> PyObject *PyAPI_MemoObject_dir(PyObject *self, PyObject *);
    // "<" type name " instance uuid=" id ">", or "<" type name " (uninitialized)>"
    // before the object is stored; any object that is not a memo instance (an
    // instance of the wrapped class itself) gets object's own text.
    PyObject *PyAPI_MemoObject_str(PyObject *self);
    template <typename T> PyObject *PyAPI_MemoObject_rq(PyObject *self, PyObject *other, int op);
    Py_hash_t PyAPI_MemoHash(PyObject *self);
    template <typename T> int MemoObject_traverse(PyObject *, visitproc, void *);
    template <typename T> int MemoObject_clear(PyObject *);

    using MutableMemo = object_model::Object;
    template <> PyObject *PyAPI_MemoObject_new<MutableMemo>(PyTypeObject *, PyObject *, PyObject *);
    template <> int PyAPI_MemoObject_init<MutableMemo>(PyObject *, PyObject *, PyObject *);
    template <> void PyAPI_MemoObject_del<MutableMemo>(PyObject *);
    template <> PyObject *PyAPI_MemoObject_getattro<MutableMemo>(PyObject *, PyObject *);
    template <> int PyAPI_MemoObject_setattro<MutableMemo>(PyObject *, PyObject *, PyObject *);
    template <> PyObject *PyAPI_MemoObject_get_dict<MutableMemo>(PyObject *, void *);
    template <> PyObject *PyAPI_MemoObject_dir<MutableMemo>(PyObject *, PyObject *);
    template <> PyObject *PyAPI_MemoObject_rq<MutableMemo>(PyObject *, PyObject *, int);
    template <> int MemoObject_traverse<MutableMemo>(PyObject *, visitproc, void *);
    template <> int MemoObject_clear<MutableMemo>(PyObject *);

    // An empty instance of the type (no object part yet), for loading a stored
    // object into; null with the error set.
    PyObject *MemoObjectStub_new(PyTypeObject *type);

    // The existing singleton of the type in the fixture (cached or opened, its
    // migrations run): a new reference; null when it has none. Null with a
    // Python error pending when a migration failed.
    PyObject *tryMemoObject_open_singleton(PyTypeObject *type, swine_ptr<Fixture> &fixture);

}
