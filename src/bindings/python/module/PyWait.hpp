#pragma once

#include <Python.h>

namespace tvx::python
{

    // wait(prefix, state, timeout=0): blocks, holding neither the interpreter lock
    // nor the API mutex, until the read-only prefix reaches the state number (True),
    // the time-out in milliseconds passes (False) or the prefix is closed under it
    // (False). Checks for signals every 100 ms, so Ctrl-C ends it.
    PyObject *PyAPI_wait(PyObject *self, PyObject *args, PyObject *kwargs);

    // _async_wait(future, prefix, state): returns at once; when the open prefix
    // reaches the state, None is handed to the future through its loop's
    // call_soon_threadsafe. A hand-over that fails is reported as unraisable.
    PyObject *PyAPI_async_wait(PyObject *self, PyObject *args, PyObject *kwargs);

}
