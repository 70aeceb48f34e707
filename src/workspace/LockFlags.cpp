/*
 * Builds LockFlags values, mainly from a Python dict of lock options. One reader per value type
 * looks up a key and writes the field only when the key is present and its value has the right
 * type, so the in-class defaults survive a missing key. A wrong type throws out of the
 * constructor, so no half-filled LockFlags reaches the caller.
 */
#include "workspace/LockFlags.hpp"

#include <Python.h>

#include <limits>

#include "core/exception/ThrowIt.hpp"
#include "workspace/Config.hpp"

namespace tvx
{

    namespace
    {

        void readBool(PyObject *dict, const char *key, bool &field)
        {
            // The reference is borrowed from the dict, so no path, the throw included, has to
            // release it.
            PyObject *value = PyDict_GetItemString(dict, key);
            if (!value) {
                return;
            }
            // Strict on purpose of the check: the int 1 is refused here, while readTimeout accepts
            // True because bool is a subclass of int.
            if (!PyBool_Check(value)) {
                THROWF(InputException) << "Invalid type of: " << key << ". Boolean expected";
            }
            field = (value == Py_True);
        }

        void readTimeout(PyObject *dict, const char *key, std::int32_t &field)
        {
            PyObject *value = PyDict_GetItemString(dict, key);
            if (!value) {
                return;
            }
            if (!PyLong_Check(value)) {
                THROWF(InputException) << "Invalid type of: " << key << ". Integer expected but got: "
                                       << Py_TYPE(value)->tp_name;
            }
            // Plain narrowing would turn 2^32 + 1 seconds into 1 second; anything
            // past the 32-bit range means "practically forever" (or "negative").
            int overflow = 0;
            // On overflow the call returns -1, puts the sign in overflow and raises no Python
            // error, so nothing needs clearing. For 2**100 overflow is 1, seconds becomes the long
            // long maximum, and the clamp below yields 2147483647.
            long long seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) {
                seconds = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
            }
            constexpr long long low = std::numeric_limits<std::int32_t>::min();
            constexpr long long high = std::numeric_limits<std::int32_t>::max();
            field = static_cast<std::int32_t>(seconds < low ? low : (seconds > high ? high : seconds));
        }

    }

    LockFlags::LockFlags(bool blocking, std::int32_t timeout, bool relock_on_removed_lock, bool force_unlock)
        : blocking(blocking)
        , timeout(timeout)
        , relock_on_removed_lock(relock_on_removed_lock)
        , force_unlock(force_unlock)
    {
    }

    LockFlags::LockFlags(bool no_lock) : no_lock(no_lock) {}

    LockFlags::LockFlags(PyObject *lock_flags)
    {
        if (!lock_flags) {
            return;
        }
        if (!PyDict_Check(lock_flags)) {
            THROWF(InputException) << "Invalid type of object. Dictionary expected";
        }
        readBool(lock_flags, "blocking", blocking);
        readTimeout(lock_flags, "timeout", timeout);
        readBool(lock_flags, "relock_on_removed_lock", relock_on_removed_lock);
        readBool(lock_flags, "force_unlock", force_unlock);
    }

    LockFlags::LockFlags(Config config) : LockFlags(config.getRawConfig()) {}

}
