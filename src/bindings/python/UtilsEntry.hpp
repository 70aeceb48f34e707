#pragma once

#include <Python.h>

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"

namespace tvx::python
{

    // The entry of every slot and method of the stored list, tuple and byte
    // array: a mutating entry first passes the atomic-section gate, every entry
    // takes the API mutex, and the body runs under runSafe. The body returns a
    // new reference, or null with the Python error set.

    template <typename Body> PyObject *mutatingEntry(Body &&body)
    {
        AtomicMutationApiScope scope(true);
        auto lock = PyToolkit::lockPyApi();
        return runSafe(std::forward<Body>(body));
    }

    template <typename Body> PyObject *readingEntry(Body &&body)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(std::forward<Body>(body));
    }

    // For the int slots (assign item): 0, or -1 with the error set.
    template <typename Body> int mutatingIntEntry(Body &&body)
    {
        PyObject *result = mutatingEntry(std::forward<Body>(body));
        if (!result) {
            return -1;
        }
        Py_DECREF(result);
        return 0;
    }

    // For the length slots: the body gives the length as a Python int; -1 with
    // the error set when it fails.
    template <typename Body> Py_ssize_t lengthEntry(Body &&body)
    {
        PyObject *result = readingEntry(std::forward<Body>(body));
        if (!result) {
            return -1;
        }
        const Py_ssize_t size = PyLong_AsSsize_t(result);
        Py_DECREF(result);
        return size;
    }

    // TypeError with the text; null, for a body to return.
    inline PyObject *argumentError(const char *message)
    {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }

}
