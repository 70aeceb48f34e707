#pragma once

#include <cxxabi.h>

#include <utility>

#include "bindings/python/PyForward.hpp"

namespace tvx::python
{

    namespace detail
    {
        // A pending error wins over the body's result, which is released.
        PyObject *finishSafeCall(PyObject *result);
        // Sets the Python error for the exception being handled.
        // REQUIRES: called inside a catch block.
        void setErrorFromCurrentException();
    }

    // Runs body(args...) and returns its result (a new reference), or null with a
    // Python error set: no exception crosses into the interpreter. The one thing let
    // through is the forced unwind with which the interpreter ends a thread that
    // asks for its lock during finalisation.
    // (The forced unwind has no object: the sanitizer's null-reference check would
    // flag the handler that binds it.)
    template <typename F, typename... Args>
    __attribute__((no_sanitize("null"))) PyObject *runSafe(F &&body, Args &&...args)
    {
        try {
            return detail::finishSafeCall(std::forward<F>(body)(std::forward<Args>(args)...));
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            detail::setErrorFromCurrentException();
            return nullptr;
        }
    }

}
