/*
 * Packs a Python Decimal into one 64-bit word and rebuilds it: 57 bits of mantissa, 6 bits of
 * decimal places and a sign bit on top. Encoding takes the value apart with as_tuple and fits
 * digits and exponent to those fields, dropping excess decimal places but refusing values whose
 * whole part would not fit. Decoding makes an integer Decimal and moves its point with scaleb. The
 * Decimal class is looked up once and kept in a global, and both directions call into the
 * interpreter, so its lock must be held.
 */
#include "bindings/python/PyDecimal.hpp"

#include <Python.h>

#include <algorithm>

#include "bindings/python/PyDateTime.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    namespace
    {
        PyObject *g_decimal_class = nullptr;

        // The largest 17-digit number is below 2^57 (about 1.44e17), so a mantissa within this
        // limit always fits its field.
        constexpr std::size_t MAX_DIGITS = 17;
        constexpr std::int64_t MAX_SCALE = 63;

        [[noreturn]] void outOfRange() { throwNow(THROWF(InputException) << "Decimal out of range."); }

        // Owns the as_tuple result, so the reference is released on the throwing paths too. Items
        // taken from the tuple are borrowed and valid only while this lives.
        struct DecimalTuple
        {
            PyObject *m_tuple = nullptr;
            ~DecimalTuple() { Py_XDECREF(m_tuple); }
        };
    }

    PyObject *getDecimalClass()
    {
        if (g_decimal_class) {
            return g_decimal_class;
        }
        PyObject *module = PyImport_ImportModule("decimal");
        if (!module) {
            return nullptr;
        }
        // The global keeps this reference for later calls. If the lookup fails it stays null with
        // the Python error set, and the next call tries again.
        g_decimal_class = PyObject_GetAttrString(module, "Decimal");
        Py_DECREF(module);
        return g_decimal_class;
    }

    std::uint64_t decimal_tuple_to_uint64(PyObject *digits, std::size_t count)
    {
        if (!PyTuple_Check(digits)) {
            throwNow(THROWF(InputException) << "Invalid type of object. Tuple expected");
        }
        const std::size_t size = static_cast<std::size_t>(PyTuple_GET_SIZE(digits));
        std::uint64_t value = 0;
        // Stops after the leading count digits, so the rest are cut and not rounded. An empty
        // tuple gives 0.
        for (std::size_t i = 0; i < size && i < count; ++i) {
            value = value * 10 + PyLong_AsUnsignedLong(PyTuple_GET_ITEM(digits, i));
        }
        return value;
    }

    std::uint64_t pyDecimalToUint64(PyObject *decimal)
    {
        DecimalTuple parts {PyObject_CallMethod(decimal, "as_tuple", nullptr)};
        if (!parts.m_tuple || !PyTuple_Check(parts.m_tuple) || PyTuple_GET_SIZE(parts.m_tuple) != 3) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "as_tuple failed");
        }
        PyObject *exponent_obj = PyTuple_GET_ITEM(parts.m_tuple, 2);
        // NaN and the infinities carry a letter here: the word has no place for them.
        if (!PyLong_Check(exponent_obj)) {
            outOfRange();
        }
        int overflow = 0;
        const long long exponent = PyLong_AsLongLongAndOverflow(exponent_obj, &overflow);
        if (overflow != 0) {
            outOfRange();
        }
        PyObject *digits = PyTuple_GET_ITEM(parts.m_tuple, 1);
        const int sign = PyObject_IsTrue(PyTuple_GET_ITEM(parts.m_tuple, 0));
        if (sign < 0) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "as_tuple failed");
        }
        // A digits item that is no tuple counts as 0 here and is refused by
        // decimal_tuple_to_uint64 just below.
        const std::size_t count = PyTuple_Check(digits) ? static_cast<std::size_t>(PyTuple_GET_SIZE(digits)) : 0;
        std::uint64_t mantissa = 0;
        std::int64_t scale = 0;
        if (decimal_tuple_to_uint64(digits, MAX_DIGITS) == 0) {
            // Zero fits whatever its exponent: 0E+20 is 0, and places beyond the word's
            // are dropped.
            scale = exponent < 0 ? std::min<std::int64_t>(-exponent, MAX_SCALE) : 0;
        } else if (exponent > 0) {
            // The word counts decimal places only: fold 1E+2 into the mantissa 100,
            // when the digits and the zeros still fit in 17 places.
            if (count + static_cast<std::uint64_t>(exponent) > MAX_DIGITS) {
                outOfRange();
            }
            mantissa = decimal_tuple_to_uint64(digits, MAX_DIGITS);
            for (long long i = 0; i < exponent; ++i) {
                mantissa *= 10;
            }
        } else {
            // 123.45 has exponent -2, giving scale 2 and mantissa 12345.
            scale = -exponent;
            if (scale > MAX_SCALE) {
                outOfRange();
            }
            if (count > MAX_DIGITS) {
                // Each digit cut from the end takes one decimal place with it: 20 digits with 5
                // places keep 17 digits and 2 places. With only 2 places the scale would be -1,
                // meaning whole digits were lost, so the value is refused.
                scale -= static_cast<std::int64_t>(count - MAX_DIGITS);
                if (scale < 0) {
                    outOfRange();
                }
            }
            mantissa = decimal_tuple_to_uint64(digits, MAX_DIGITS);
        }
        std::uint64_t word = 0;
        set_bytes(word, 0, 57, mantissa);
        set_bytes(word, 57, 6, static_cast<std::uint64_t>(scale));
        set_bytes(word, 63, 1, sign ? 1 : 0);
        return word;
    }

    PyObject *uint64ToPyDecimal(std::uint64_t word)
    {
        PyObject *decimal_class = getDecimalClass();
        if (!decimal_class) {
            return nullptr;
        }
        if (word == 0) {
            return PyObject_CallFunction(decimal_class, "i", 0);
        }
        const long long mantissa = static_cast<long long>(get_bytes(word, 0, 57));
        const long long scale = static_cast<long long>(get_bytes(word, 57, 6));
        // The sign is kept apart from the mantissa in the word, so it is applied here before the
        // Decimal is built.
        PyObject *value = PyObject_CallFunction(decimal_class, "L", get_bytes(word, 63, 1) ? -mantissa : mantissa);
        if (!value) {
            return nullptr;
        }
        // Shifts the exponent down by the scale: 12345 with scale 2 becomes 123.45.
        PyObject *result = PyObject_CallMethod(value, "scaleb", "L", -scale);
        Py_DECREF(value);
        return result;
    }

}
