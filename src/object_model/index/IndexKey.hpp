#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"

// The unsigned 64-bit keys of a sorted index. Compared as unsigned numbers, they
// must sort as the Python values do; the stored words of aware values and
// Decimals do not (a Decimal word sorts by scale and sign first, an aware word by
// local time), so the index keeps order forms of them instead. Members keep their
// words: these forms are index keys only. Dates, naive datetimes and naive times
// keep their words, which already sort by their fields.
namespace tvx::object_model
{

    // Decimal 0 (of either sign) as a key.
    inline constexpr std::uint64_t DECIMAL_ZERO_KEY = 7'200'000'000'000'000'000ull;

    // The key of a Decimal word: DECIMAL_ZERO_KEY for zero, else DECIMAL_ZERO_KEY
    // plus (minus, for a negative value) 1 + (adjusted + 63) * 9e16 + the value's
    // 17-digit normalised mantissa - 1e16, where adjusted is the exponent of the
    // leading digit. Equal values share one key (1.0 and 1.00).
    // REQUIRES: a word the Decimal encoder made (mantissa below 10^17).
    std::uint64_t decimalOrderForm(std::uint64_t word);

    // The key of an aware datetime from the naive word of its local fields and
    // its UTC offset in whole hours: the naive word of its UTC instant.
    std::uint64_t dateTimeTzOrderForm(std::uint64_t local_word, int offset_hours);

    // The key of an aware time from the naive word of its local fields and its UTC
    // offset in whole hours: microseconds of the local time minus the offset, plus
    // 24 hours (always positive: an offset lies within a day).
    std::uint64_t timeTzOrderForm(std::uint64_t local_word, int offset_hours);

    // The unsigned key of a Python value by its type id: an int as unsigned
    // (OverflowError pending, PyErrorPending, when it does not fit), a date, naive
    // datetime or naive time by its word, the other three by their order forms.
    // The encoders' refusals pass through; any other kind raises InputException
    // "Unable to convert object of type " + type name + " to UInt64".
    // REQUIRES: the interpreter lock.
    std::uint64_t extractUInt64Key(PyObject *key);

}
