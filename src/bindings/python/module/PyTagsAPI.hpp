#pragma once

#include <Python.h>

namespace tvx::python
{

    // The tag functions of the module. Each takes the API mutex and maps every
    // failure to a Python error.

    // tags(*objects): a new tag manager of the memo objects; objects still in
    // their initialisers are stored first.
    PyObject *makeObjectTagManager(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
    // no(*tags): a new negated TagSet of the arguments, not inspected here.
    PyObject *negTagSet(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    // as_tag(x): a new Tag of a memo object, a memo type or an expired reference.
    PyObject *PyAPI_as_tag(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
