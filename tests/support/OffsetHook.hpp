#pragma once

#include <Python.h>

#include <functional>

namespace tvx::test
{

    // Python code that runs while a member is made: an aware datetime whose
    // tzinfo's utcoffset, once armed, runs a C++ action on its next call (once).
    // Each call counts, armed or not.
    // REQUIRES: the interpreter lock; one hook at a time.
    class OffsetHook
    {
    public:
        OffsetHook();
        ~OffsetHook();

        OffsetHook(const OffsetHook &) = delete;
        OffsetHook &operator=(const OffsetHook &) = delete;

        // A new reference to an aware datetime of the hooked zone.
        PyObject *datetime() const;
        // The next call of utcoffset runs the action first; an exception it
        // throws becomes the Python error of that call.
        void arm(std::function<void()> action);
        bool armed() const;
        long calls() const;
    };

}
