#pragma once

#include <Python.h>

namespace tvx::python
{

    // The prefix an object belongs to, and the prefix of an instance being built.
    // Each takes the API mutex and maps every failure to a Python error.

    // _get_prefix_of(obj): (prefix name or None, prefix UUID), or None when the
    // argument has no prefix at all.
    PyObject *PyAPI_getPrefixOf(PyObject *self, PyObject *args);
    // set_prefix(object, prefix=None): moves a memo instance still in its
    // initialiser to the named prefix; the prefix name as str, or None.
    PyObject *PyAPI_setPrefix(PyObject *self, PyObject *args, PyObject *kwargs);

    // The memo-layer step of set_prefix for either kind of instance (T: Object or
    // ObjectImmutableImpl): None for a null name; else the named prefix, opened
    // read/write ("Prefix: " + name + " not found"), becomes the instance's and the
    // name comes back as a new str. Null with tarvex.BadPrefixError pending when
    // the class there is a singleton that exists already. The object's own
    // refusals ("set_prefix failed: ...") are thrown.
    // REQUIRES: the API mutex.
    template <typename T> PyObject *MemoObject_set_prefix(PyObject *self, const char *prefix_name);

}
