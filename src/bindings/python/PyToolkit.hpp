#pragma once

#include <cstdint>
#include <memory>

namespace tvx::python
{

    // Holds the interpreter lock for its lifetime, taken with PyGILState_Ensure
    // (so it also serves a thread that holds the lock already).
    // REQUIRES: the interpreter is initialised.
    class GIL_Lock
    {
    public:
        GIL_Lock();
        ~GIL_Lock();

        GIL_Lock(const GIL_Lock &) = delete;
        GIL_Lock &operator=(const GIL_Lock &) = delete;

    private:
        // The PyGILState_STATE value, kept as a plain int so that this header
        // does not pull in Python.h.
        std::int32_t m_state;
    };

    // The language toolkit: the interpreter services the rest of the system calls.
    class PyToolkit
    {
    public:
        PyToolkit() = delete;

        // The interpreter lock for the calling thread, or an empty pointer (nothing
        // taken) when the interpreter is not initialised.
        static std::unique_ptr<GIL_Lock> ensureLocked();

        // True while Python may be called: initialised and not finalising.
        static bool isValid();
    };

}
