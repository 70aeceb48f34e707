#pragma once

// The entry of the hashed collections' slots and methods (set, weak set, dict
// and its views) and the iterator type they share: the locks every call takes,
// the failure mapping, the generic iterator functions.

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PySharedWrapper.hpp"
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

    // As runSafe for the integer slots: -1 with the Python error set on a failure,
    // also when the body returned a value with an error pending.
    template <typename F> __attribute__((no_sanitize("null"))) int intSafe(F &&body)
    {
        try {
            const int result = body();
            return PyErr_Occurred() ? -1 : result;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            detail::setErrorFromCurrentException();
            return -1;
        }
    }

    template <typename F> __attribute__((no_sanitize("null"))) Py_ssize_t sizeSafe(F &&body)
    {
        try {
            const Py_ssize_t result = body();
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
        return intSafe(std::forward<F>(body));
    }

    template <typename F> int mutatingInt(F &&body)
    {
        AtomicMutationApiScope scope(true);
        auto lock = PyToolkit::lockPyApi();
        return intSafe(std::forward<F>(body));
    }

    template <typename F> Py_ssize_t readingSize(F &&body)
    {
        auto lock = PyToolkit::lockPyApi();
        return sizeSafe(std::forward<F>(body));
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

    // ---- the iterator type of a stored collection's iterator T ----

    template <typename T> using IteratorObject = PySharedWrapper<T>;

    template <typename T> PyObject *IteratorObject_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *self = type->tp_alloc(type, 0);
        if (self) {
            IteratorObject<T>::initExt(reinterpret_cast<IteratorObject<T> *>(self));
        }
        return self;
    }

    // The iterator holds the collection's Python object: it is released under the
    // API mutex, and not at all once the interpreter is finalising.
    template <typename T> void IteratorObject_del(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        auto lock = PyToolkit::lockPyApi();
        IteratorObject<T>::destroyExt(reinterpret_cast<IteratorObject<T> *>(self));
        Py_TYPE(self)->tp_free(self);
    }

    inline PyObject *PyAPI_IteratorObject_iter(PyObject *self)
    {
        Py_INCREF(self);
        return self;
    }

    // Null without an error at the end: StopIteration.
    template <typename T> PyObject *PyAPI_IteratorObject_iternext(PyObject *self)
    {
        return reading([self]() -> PyObject * {
            T &iterator = reinterpret_cast<IteratorObject<T> *>(self)->modifyExt();
            liveCollection(iterator.getCollection());
            iterator.restoreIfDetached();
            if (iterator.is_end()) {
                return nullptr;
            }
            return iterator.next().steal();
        });
    }

    template <typename T> PyTypeObject makeIteratorType(const char *name, const char *doc)
    {
        PyTypeObject type = {};
        Py_SET_REFCNT(&type, 1);
        type.tp_name = name;
        type.tp_doc = doc;
        type.tp_basicsize = sizeof(IteratorObject<T>);
        type.tp_flags = Py_TPFLAGS_DEFAULT;
        type.tp_dealloc = IteratorObject_del<T>;
        type.tp_iter = PyAPI_IteratorObject_iter;
        type.tp_iternext = PyAPI_IteratorObject_iternext<T>;
        type.tp_new = IteratorObject_new<T>;
        type.tp_alloc = PyType_GenericAlloc;
        type.tp_free = PyObject_Free;
        static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
        type.tp_methods = no_methods;
        return type;
    }

    // A new iterator object of `type` holding the collection's iterator.
    template <typename T> PyObject *tryMakeIterator(PyTypeObject &type, std::shared_ptr<T> iterator)
    {
        PyObject *self = type.tp_alloc(&type, 0);
        if (!self) {
            PyErrorPending::raise();
        }
        auto *wrapper = reinterpret_cast<IteratorObject<T> *>(self);
        IteratorObject<T>::initExt(wrapper);
        wrapper->m_ext = std::move(iterator);
        return self;
    }

}
