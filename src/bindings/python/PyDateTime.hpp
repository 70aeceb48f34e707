#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"

// The 64-bit words of dates and times: fields packed from the least significant
// unit up (layouts in docs/records.md). Every function needs the interpreter lock.

// Replaces the `width` bits at `shift` with the low bits of `value`.
void set_bytes(std::uint64_t &word, unsigned shift, unsigned width, std::uint64_t value);
std::uint64_t get_bytes(std::uint64_t word, unsigned shift, unsigned width);

namespace tvx::python
{

    // Imports the interpreter's datetime interface on first use; throws
    // InternalException "Unable to import datetime.datetime_CAPI" when it cannot.
    void init_datetime();

    // The capsule's types (init_datetime first).
    PyTypeObject *getDateType();
    PyTypeObject *getDateTimeType();
    PyTypeObject *getTimeType();

    // The has-tzinfo flag of a datetime or time.
    bool isDatatimeWithTZ(PyObject *value);

    // Encoders; the tzinfo of values given to the naive ones is ignored. The aware
    // ones throw InputException for a missing or unusable offset, and for one that
    // is not a whole number of hours (the word keeps whole hours only).
    std::uint64_t pyDateToUint64(PyObject *date);
    std::uint64_t pyTimeToUint64(PyObject *time);
    std::uint64_t pyDateTimeToToUint64(PyObject *datetime);
    std::uint64_t pyTimeWithTzToUint64(PyObject *time);
    std::uint64_t pyDateTimeWithTzToUint64(PyObject *datetime);

    // Decoders: a new reference, or null with the interpreter's error set.
    PyObject *uint64ToPyDate(std::uint64_t word);
    PyObject *uint64ToPyTime(std::uint64_t word);
    PyObject *uint64ToPyDatetime(std::uint64_t word);
    PyObject *uint64ToPyTimeWithTz(std::uint64_t word);
    PyObject *uint64ToPyDatetimeWithTZ(std::uint64_t word);

    // The tzinfo of an aware value (borrowed), or None.
    PyObject *get_tz_info(PyObject *value);

    struct UtcOffset
    {
        int m_days = 0;
        int m_hours = 0;
    };
    // The normalised offset's day part and whole hours.
    UtcOffset get_utc_offset(PyObject *tzinfo, PyObject *value);

}
