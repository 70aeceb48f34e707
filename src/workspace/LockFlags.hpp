#pragma once

#include <cstdint>

struct _object;
using PyObject = _object;

namespace tvx
{

    class Config;

    // How the inter-process lock of a prefix file opened read/write is taken.
    // A plain value, copied freely.
    struct LockFlags
    {
        bool blocking = false;
        // Seconds to wait when blocking.
        std::int32_t timeout = 0;
        bool relock_on_removed_lock = false;
        bool force_unlock = false;
        // No inter-process lock at all: for opens of a file that nobody else can
        // know of yet (a prefix file being created).
        bool no_lock = false;

        LockFlags() = default;
        LockFlags(bool blocking, std::int32_t timeout, bool relock_on_removed_lock, bool force_unlock);
        // Everything false or 0 except no_lock, which is the argument.
        explicit LockFlags(bool no_lock);

        // From the lock-flags dict: "blocking", "timeout", "relock_on_removed_lock",
        // "force_unlock"; a missing key (or a null dict) keeps the default. Throws
        // InputException on a value of the wrong type. A timeout beyond the 32-bit
        // range is clamped to it. no_lock is false.
        // REQUIRES: the caller holds the interpreter lock.
        explicit LockFlags(PyObject *lock_flags);
        // The same, from the lock-flags dict held by a Config.
        explicit LockFlags(Config config);
    };

}
