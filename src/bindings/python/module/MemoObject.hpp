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
    class ObjectImmutableImpl;
}

namespace tvx::python
{

    // The slot handlers of memo types. T is object_model::Object (the mutable
    // kind, the kind every wrapped class has) or ObjectImmutableImpl (the
    // immutable kind: written only before it is stored, and stored by its
    // initialiser only when something references it or it is a singleton). Each
    // takes the API mutex and turns every exception into a Python error.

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
    // The generic allocation, left untracked by the cyclic collector where the
    // instance's traverse is ours and its type has no finaliser.
    template <typename T> PyObject *MemoObject_alloc(PyTypeObject *type, Py_ssize_t n);

    // Defined for both kinds in MemoObject.cpp.
    extern template PyObject *PyAPI_MemoObject_new<object_model::Object>(PyTypeObject *, PyObject *, PyObject *);
    extern template PyObject *PyAPI_MemoObject_new<object_model::ObjectImmutableImpl>(PyTypeObject *, PyObject *,
                                                                                       PyObject *);
    extern template int PyAPI_MemoObject_init<object_model::Object>(PyObject *, PyObject *, PyObject *);
    extern template int PyAPI_MemoObject_init<object_model::ObjectImmutableImpl>(PyObject *, PyObject *, PyObject *);
    extern template void PyAPI_MemoObject_del<object_model::Object>(PyObject *);
    extern template void PyAPI_MemoObject_del<object_model::ObjectImmutableImpl>(PyObject *);
    extern template PyObject *PyAPI_MemoObject_getattro<object_model::Object>(PyObject *, PyObject *);
    extern template PyObject *PyAPI_MemoObject_getattro<object_model::ObjectImmutableImpl>(PyObject *, PyObject *);
    extern template PyObject *PyAPI_MemoObject_get_dict<object_model::Object>(PyObject *, void *);
    extern template PyObject *PyAPI_MemoObject_get_dict<object_model::ObjectImmutableImpl>(PyObject *, void *);
    extern template PyObject *PyAPI_MemoObject_dir<object_model::Object>(PyObject *, PyObject *);
    extern template PyObject *PyAPI_MemoObject_dir<object_model::ObjectImmutableImpl>(PyObject *, PyObject *);
    extern template PyObject *PyAPI_MemoObject_rq<object_model::Object>(PyObject *, PyObject *, int);
    extern template PyObject *PyAPI_MemoObject_rq<object_model::ObjectImmutableImpl>(PyObject *, PyObject *, int);
    extern template int MemoObject_traverse<object_model::Object>(PyObject *, visitproc, void *);
    extern template int MemoObject_traverse<object_model::ObjectImmutableImpl>(PyObject *, visitproc, void *);
    extern template int MemoObject_clear<object_model::Object>(PyObject *);
    extern template int MemoObject_clear<object_model::ObjectImmutableImpl>(PyObject *);
    extern template PyObject *MemoObject_alloc<object_model::Object>(PyTypeObject *, Py_ssize_t);
    extern template PyObject *MemoObject_alloc<object_model::ObjectImmutableImpl>(PyTypeObject *, Py_ssize_t);
    template <> int PyAPI_MemoObject_setattro<object_model::Object>(PyObject *, PyObject *, PyObject *);
    template <> int PyAPI_MemoObject_setattro<object_model::ObjectImmutableImpl>(PyObject *, PyObject *, PyObject *);

    // Forgets the attribute names kept as lookup keys; at module start.
    void resetMemberNameKeys();

    // An empty instance of the type (no object part yet), for loading a stored
    // object into; null with the error set.
    PyObject *MemoObjectStub_new(PyTypeObject *type);

    // The existing singleton of the type in the fixture (cached or opened, its
    // migrations run): a new reference; null when it has none. Null with a
    // Python error pending when a migration failed.
    PyObject *tryMemoObject_open_singleton(PyTypeObject *type, swine_ptr<Fixture> &fixture);

}
