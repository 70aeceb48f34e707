#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/LockedContext.hpp"

namespace tvx::python
{

    // "tarvex.AtomicContext": an atomic section held in place from begin_atomic
    // until close (approve) or cancel (roll back). Dropped while still active, the
    // section is cancelled (the context's destructor, run under the API mutex).
    using PyAtomic = PyWrapper<AtomicContext>;
    // "tarvex.LockedContext": a locked section held in place; close ends it and
    // fills the mutation log.
    using PyLocked = PyWrapper<LockedContext>;

    // Both types can be called from Python: such an object holds no section and
    // every method fails as the wrapper does ("... is no longer accessible").
    extern PyTypeObject PyAtomicType;
    extern PyTypeObject PyLockedType;

    // Exact types.
    bool PyAtomic_Check(PyObject *obj);
    bool PyLocked_Check(PyObject *obj);
    PyObject *PyAtomic_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    PyObject *PyLocked_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    // Bare objects; null with the interpreter's error set.
    PyAtomic *PyAtomicDefault_new();
    PyLocked *PyLockedDefault_new();

    // begin_atomic(): the atomic mutex (interpreter lock released while waiting),
    // then the API mutex; a new AtomicContext.
    PyObject *PyAPI_beginAtomic(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    // begin_locked(): the auto-commit and locked-section mutexes (interpreter lock
    // released while waiting), then the API mutex; a new LockedContext.
    PyObject *PyAPI_beginLocked(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
