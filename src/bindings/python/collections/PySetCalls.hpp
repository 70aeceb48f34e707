#pragma once

// The entry of the hashed collections' slots and methods (set, weak set, dict
// and its views): the locks every call takes and the failure mapping.

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/runSafe.hpp"

namespace tvx::python::collection_calls
{

    // A reading call: the API mutex, then the body under the failure mapping.
    template <typename F> PyObject *reading(F &&body)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(std::forward<F>(body));
    }

    // A mutating call: the atomic-mutation scope first, then as a reading call.
    template <typename F> PyObject *mutating(F &&body)
    {
        AtomicMutationApiScope scope(true);
        auto lock = PyToolkit::lockPyApi();
        return runSafe(std::forward<F>(body));
    }

    // As runSafe for the integer and size slots: -1 with the Python error set on
    // a failure, also when the body returned a value with an error pending.
    template <typename R, typename F> __attribute__((no_sanitize("null"))) R numberSafe(F &&body)
    {
        try {
            const R result = body();
            return PyErr_Occurred() ? -1 : result;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            detail::setErrorFromCurrentException();
            return -1;
        }
    }

    template <typename F> int readingInt(F &&body)
    {
        auto lock = PyToolkit::lockPyApi();
        return numberSafe<int>(std::forward<F>(body));
    }

    template <typename F> int mutatingInt(F &&body)
    {
        AtomicMutationApiScope scope(true);
        auto lock = PyToolkit::lockPyApi();
        return numberSafe<int>(std::forward<F>(body));
    }

    template <typename F> Py_ssize_t readingSize(F &&body)
    {
        auto lock = PyToolkit::lockPyApi();
        return numberSafe<Py_ssize_t>(std::forward<F>(body));
    }

    // Sets TypeError and returns null.
    inline PyObject *typeError(const char *message)
    {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }

    // Raises `type` with the text and ends the body (the pending error stands).
    [[noreturn]] inline void raise(PyObject *type, const char *message)
    {
        PyErr_SetString(type, message);
        PyErrorPending::raise();
    }

    // KeyError whose argument is the object itself, as Python's dict raises it.
    // (Wrapped in a tuple: a tuple or None would be read as the arguments.)
    [[noreturn]] inline void raiseKeyError(PyObject *key)
    {
        PyObject *args = PyTuple_Pack(1, key);
        if (args) {
            PyErr_SetObject(PyExc_KeyError, args);
            Py_DECREF(args);
        }
        PyErrorPending::raise();
    }

    // A new iterator of `obj`, or TypeError `message` when it cannot be iterated.
    inline PyToolkit::ObjectSharedPtr iterate(PyObject *obj, const char *message)
    {
        PyToolkit::ObjectSharedPtr iterator(PyObject_GetIter(obj));
        if (!iterator) {
            PyErr_Clear();
            raise(PyExc_TypeError, message);
        }
        return iterator;
    }

    // The same with the interpreter's own error for a non-iterable.
    inline PyToolkit::ObjectSharedPtr iterate(PyObject *obj)
    {
        PyToolkit::ObjectSharedPtr iterator(PyObject_GetIter(obj));
        if (!iterator) {
            PyErrorPending::raise();
        }
        return iterator;
    }

    // For remove and discard: a value the interpreter cannot hash is in no set,
    // as one no member can equal (nothing). Other failures pass.
    inline std::optional<std::pair<std::int64_t, PyToolkit::ObjectSharedPtr>>
    lookupUnlessUnhashable(const swine_ptr<Fixture> &fixture, PyObject *item)
    {
        try {
            return getPyHashIfExists(fixture, item);
        } catch (const PyErrorPending &) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw;
            }
            PyErr_Clear();
            return std::nullopt;
        }
    }

}
