#pragma once

#include <Python.h>

namespace tvx::python
{

    // The module functions that describe one object or memo type, or make a small
    // change to it. Each front checks its arguments, takes the API mutex and maps
    // every failure to a Python error.

    PyObject *PyAPI_getType(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getTypeInfo(PyObject *self, PyObject *args);
    PyObject *PyAPI_getAddress(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_hash(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getRefCount(PyObject *self, PyObject *args);
    PyObject *PyAPI_describeObject(PyObject *self, PyObject *args);
    PyObject *PyAPI_renameField(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getAttributes(PyObject *self, PyObject *args);
    PyObject *PyAPI_getAttrAs(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    // A value that is no memo object comes back as it is, without the API mutex.
    PyObject *PyAPI_materialized(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_compare(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_assign(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_touch(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_isSingleton(PyObject *self, PyObject *args);
    PyObject *PyAPI_findSingleton(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_weakProxy(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_expired(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_isEnumValue(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The reflection functions: what the store knows of memo types and prefixes.
    PyObject *PyAPI_isMemo(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getSchema(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getMemoClass(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getMemoClasses(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getPrefixes(PyObject *self, PyObject *);

    // delete(obj): a mutating call (atomic-mutation scope, then the API mutex).
    PyObject *PyAPI_del(PyObject *self, PyObject *args);

    // The type-info tuple of a memo instance's class (its initializer's before
    // the record exists): RuntimeError "Memo object has no instance" without a
    // record, TypeError "Invalid argument type" for anything but a memo
    // instance; new reference, or throws.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryGetMemoClass(PyObject *obj);

}
