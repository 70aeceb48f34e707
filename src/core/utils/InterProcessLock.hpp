#pragma once

#include <string>

#include "workspace/LockFlags.hpp"

struct _object;
using PyObject = _object;

namespace tvx
{

    // Keeps other processes from opening the same prefix file for writing: an
    // exclusive lock on a lock file, held through the `fasteners` package's
    // InterProcessLock. Exists only locked: the constructor acquires or throws,
    // the destructor releases. Not shared between threads.
    class InterProcessLock
    {
    public:
        // Acquires the lock on lock_path as the flags say. With force_unlock the
        // acquire is a single non-blocking try, so a stale lock (its holder gone)
        // is taken over while a live holder still makes the open fail.
        // Throws InternalException when the package or the lock is unavailable.
        InterProcessLock(const std::string &lock_path, const LockFlags &flags);
        ~InterProcessLock();

        InterProcessLock(const InterProcessLock &) = delete;
        InterProcessLock &operator=(const InterProcessLock &) = delete;

        // Acquires again through the package with the flags given at construction;
        // throws InternalException "Failed to aquire lock of: " + path when it cannot.
        void assureLocked();

        // Whether this object holds the lock (not whether the lock file exists).
        bool isLocked() const;

    private:
        PyObject *m_lock = nullptr;
        LockFlags m_flags;
        std::string m_lock_path;

        void acquire(const LockFlags &flags);
    };

    // The keyword arguments of the package's acquire: exactly "blocking" and
    // "timeout", in that order. The timeout is None (no limit) when blocking with a
    // timeout of 0 or less, and whenever it is negative (the package refuses those).
    // Returns a new reference; null with a Python error set when out of memory.
    // REQUIRES: the caller holds the interpreter lock.
    PyObject *getKwargs(const LockFlags &flags);

}
