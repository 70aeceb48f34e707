/*
 * Settles equality by storage class and an exact Python type check, so a subclass with its own
 * comparison gets nullopt and not a verdict from the word.
 */
#include "object_model/set/ItemEquality.hpp"

#include <Python.h>

#include <bit>
#include <cstdint>

namespace tvx::object_model
{

    std::optional<bool> equalsWithoutUnload(const o_typed_item &item, PyObject *value)
    {
        const std::uint64_t word = item.value();
        switch (item.storageClass()) {
            case StorageClass::INT64: {
                if (!PyLong_CheckExact(value)) {
                    return std::nullopt;
                }
                int overflow = 0;
                const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (overflow != 0) {
                    // Outside int64: no stored int equals it.
                    return false;
                }
                // A result of -1 is also the error mark, so only a pending exception tells failure
                // from the number -1; it is cleared because nullopt reports no error.
                if (number == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return std::nullopt;
                }
                return static_cast<std::int64_t>(word) == number;
            }
            case StorageClass::FP_NUMERIC64:
                if (!PyFloat_CheckExact(value)) {
                    return std::nullopt;
                }
                // Compared as doubles, not as words: 0.0 equals -0.0 though their bits differ, and
                // a NaN equals nothing.
                return std::bit_cast<double>(word) == PyFloat_AS_DOUBLE(value);
            case StorageClass::NONE:
                if (value == Py_None) {
                    return true;
                }
                return std::nullopt;
            case StorageClass::BOOLEAN:
                if (value == Py_True || value == Py_False) {
                    // Word 2 is true: word 1 against False compares false with false and gives
                    // true.
                    return (word == 2) == (value == Py_True);
                }
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

}
