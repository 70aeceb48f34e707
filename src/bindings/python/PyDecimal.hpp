#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"

namespace tvx::python
{

    // The class Decimal of the module decimal, imported on first use (no new
    // reference); null with the interpreter's error pending when it cannot be had.
    PyObject *getDecimalClass();

    // The word of a Decimal: up to 17 digits as the mantissa (bits 0-56), the
    // number of decimal places (57-62), the sign (63). A positive exponent is folded
    // into the mantissa; zero takes any exponent (at most 63 places kept). Throws
    // InputException "Decimal out of range." for what the word cannot hold (special
    // values included), "as_tuple failed" when the value cannot be read.
    std::uint64_t pyDecimalToUint64(PyObject *decimal);

    // The first `count` digits of a digit tuple as a number; a non-tuple throws
    // "Invalid type of object. Tuple expected".
    std::uint64_t decimal_tuple_to_uint64(PyObject *digits, std::size_t count);

    // New reference, or null with the interpreter's error set.
    PyObject *uint64ToPyDecimal(std::uint64_t word);

}
