// The one unit that holds the datetime interface: PyDateTimeAPI is static per
// unit, so every use of the datetime macros lives here.
#include "bindings/python/PyDateTime.hpp"

#include <Python.h>
#include <datetime.h>

#include "bindings/python/PyExceptions.hpp"
#include "core/exception/ThrowIt.hpp"

// The mask covers only the target field: shift 5 and width 4 give 0x1E0, so neighbouring fields
// keep their bits. A value too wide for the field is cut without an error, as 18 in four bits
// becomes 2. Width must stay below 64, because a shift by 64 is undefined.
void set_bytes(std::uint64_t &word, unsigned shift, unsigned width, std::uint64_t value)
{
    const std::uint64_t mask = ((std::uint64_t(1) << width) - 1) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
}

std::uint64_t get_bytes(std::uint64_t word, unsigned shift, unsigned width)
{
    return (word >> shift) & ((std::uint64_t(1) << width) - 1);
}

namespace tvx::python
{

    namespace
    {
        [[noreturn]] void inputFailure(const char *message) { throwNow(THROWF(InputException) << message); }

        // The offset stored for an aware value: sign bit and whole hours.
        UtcOffset checkedOffset(PyObject *value)
        {
            PyObject *tzinfo = get_tz_info(value);
            // get_tz_info answers None both for a cleared flag and for a tzinfo that is None, so
            // this one test covers both.
            if (tzinfo == Py_None) {
                inputFailure("Datetime with timezone must have tzinfo");
            }
            return get_utc_offset(tzinfo, value);
        }

        PyObject *fixedTimezone(std::uint64_t sign, std::uint64_t hours)
        {
            // A negative offset is day -1 plus hours counted forward. For -05:00 the word has sign
            // 1 and 19 hours: -86400 + 68400 = -18000 seconds.
            PyObject *delta = PyDelta_FromDSU(sign ? -1 : 0, static_cast<int>(hours * 3600), 0);
            if (!delta) {
                return nullptr;
            }
            PyObject *tz = PyTimeZone_FromOffset(delta);
            // The timezone keeps its own reference to the delta, so ours is dropped whether or not
            // the call succeeded.
            Py_DECREF(delta);
            return tz;
        }
    }

    void init_datetime()
    {
        // The pointer stays null until an import succeeds, so a failed attempt is tried again on
        // the next call and a successful one makes later calls cheap.
        if (PyDateTimeAPI) {
            return;
        }
        // The capsule's own import turns a failed import of its module into an
        // ImportError, and an interrupt would be lost: the module comes first.
        PyObject *module = PyImport_ImportModule("datetime");
        if (module) {
            Py_DECREF(module);
            PyDateTime_IMPORT;
        }
        // A failed module import and a failed capsule import both leave the pointer null and meet
        // here.
        if (!PyDateTimeAPI) {
            // The interrupt check must come before PyErr_Clear, which would erase the pending
            // interrupt along with the import error.
            PyErrorPending::raiseIfInterrupt();
            PyErr_Clear();
            throwNow(THROWF(InternalException) << "Unable to import " << PyDateTime_CAPSULE_NAME);
        }
    }

    PyTypeObject *getDateType()
    {
        init_datetime();
        return PyDateTimeAPI->DateType;
    }

    PyTypeObject *getDateTimeType()
    {
        init_datetime();
        return PyDateTimeAPI->DateTimeType;
    }

    PyTypeObject *getTimeType()
    {
        init_datetime();
        return PyDateTimeAPI->TimeType;
    }

    // The macro reads the flag through an unchecked cast, so the value must already be known to be
    // a datetime or time object. It does not touch PyDateTimeAPI and needs no init_datetime.
    bool isDatatimeWithTZ(PyObject *value) { return _PyDateTime_HAS_TZINFO(value); }

    PyObject *get_tz_info(PyObject *value)
    {
        // PyDateTime_Check below compares against a type held in PyDateTimeAPI, so the interface
        // has to be loaded first.
        init_datetime();
        if (!_PyDateTime_HAS_TZINFO(value)) {
            return Py_None;
        }
        // A datetime and a time keep tzinfo at different places in their structs, so the macro has
        // to match the value's type.
        return PyDateTime_Check(value) ? PyDateTime_DATE_GET_TZINFO(value) : PyDateTime_TIME_GET_TZINFO(value);
    }

    // PyTime_Check and PyDelta_Check read PyDateTimeAPI, so init_datetime must have run before
    // this is called; the aware encoders do that first. Each failure is thrown as an
    // InputException, with any Python error from the utcoffset call cleared.
    UtcOffset get_utc_offset(PyObject *tzinfo, PyObject *value)
    {
        if (!PyObject_HasAttrString(tzinfo, "utcoffset")) {
            inputFailure("tzinfo must have a utcoffset method.");
        }
        // A tzinfo answers for a datetime, or for None: that is how a time asks
        // (the standard timezones refuse a time argument).
        PyObject *offset = PyObject_CallMethod(tzinfo, "utcoffset", "(O)", PyTime_Check(value) ? Py_None : value);
        if (!offset) {
            PyErr_Clear();
            inputFailure("Failed to call utcoffset method.");
        }
        if (!PyDelta_Check(offset)) {
            Py_DECREF(offset);
            inputFailure("utcoffset must return a timedelta object.");
        }
        // The parts are copied out before the reference is dropped, since that may free the
        // timedelta.
        const int days = PyDateTime_DELTA_GET_DAYS(offset);
        const int seconds = PyDateTime_DELTA_GET_SECONDS(offset);
        const int microseconds = PyDateTime_DELTA_GET_MICROSECONDS(offset);
        Py_DECREF(offset);
        // A timedelta is normalised so that its seconds lie in 0..86399 and only its days go
        // negative. Offsets within a day of UTC therefore have day 0 or -1.
        if (days != -1 && days != 0) {
            inputFailure("Invalid timezone days: should be -1 or 0");
        }
        // The word keeps whole hours: anything finer would read back as another instant.
        if (seconds % 3600 != 0 || microseconds != 0) {
            inputFailure("UTC offset must be a whole number of hours");
        }
        // The hours are 0..23 and count forward from the day part: -05:00 gives {-1, 19} and
        // +02:00 gives {0, 2}.
        return {days, seconds / 3600};
    }

    std::uint64_t pyDateToUint64(PyObject *date)
    {
        init_datetime();
        // The year sits above the month and the month above the day, so comparing two words as
        // integers compares the dates.
        std::uint64_t word = 0;
        set_bytes(word, 0, 5, PyDateTime_GET_DAY(date));
        set_bytes(word, 5, 4, PyDateTime_GET_MONTH(date));
        set_bytes(word, 9, 16, PyDateTime_GET_YEAR(date));
        return word;
    }

    std::uint64_t pyTimeToUint64(PyObject *time)
    {
        init_datetime();
        std::uint64_t word = 0;
        // Twenty bits reach 1048575, enough for the largest microsecond, 999999.
        set_bytes(word, 0, 20, PyDateTime_TIME_GET_MICROSECOND(time));
        set_bytes(word, 20, 6, PyDateTime_TIME_GET_SECOND(time));
        set_bytes(word, 26, 6, PyDateTime_TIME_GET_MINUTE(time));
        set_bytes(word, 32, 5, PyDateTime_TIME_GET_HOUR(time));
        return word;
    }

    std::uint64_t pyDateTimeToToUint64(PyObject *datetime)
    {
        init_datetime();
        // The low 37 bits match the naive time word, and the date fields are the date word moved
        // up by 37. Decoding relies on the same shifts in uint64ToPyDatetime.
        std::uint64_t word = 0;
        set_bytes(word, 0, 20, PyDateTime_DATE_GET_MICROSECOND(datetime));
        set_bytes(word, 20, 6, PyDateTime_DATE_GET_SECOND(datetime));
        set_bytes(word, 26, 6, PyDateTime_DATE_GET_MINUTE(datetime));
        set_bytes(word, 32, 5, PyDateTime_DATE_GET_HOUR(datetime));
        set_bytes(word, 37, 5, PyDateTime_GET_DAY(datetime));
        set_bytes(word, 42, 4, PyDateTime_GET_MONTH(datetime));
        set_bytes(word, 46, 16, PyDateTime_GET_YEAR(datetime));
        return word;
    }

    std::uint64_t pyTimeWithTzToUint64(PyObject *time)
    {
        init_datetime();
        const UtcOffset offset = checkedOffset(time);
        std::uint64_t word = pyTimeToUint64(time);
        // The offset goes above the time fields, which end at bit 36; bits 37 to 41 stay zero. An
        // offset of -01:00 is stored as sign 1 and hours 23.
        set_bytes(word, 42, 1, offset.m_days == -1 ? 1 : 0);
        set_bytes(word, 43, 7, static_cast<std::uint64_t>(offset.m_hours));
        return word;
    }

    std::uint64_t pyDateTimeWithTzToUint64(PyObject *datetime)
    {
        init_datetime();
        const UtcOffset offset = checkedOffset(datetime);
        // This layout differs from the naive datetime: the offset takes the low eight bits and
        // everything else sits above it. It uses 60 bits; full microseconds would need ten more
        // and overflow the word.
        std::uint64_t word = 0;
        set_bytes(word, 0, 7, static_cast<std::uint64_t>(offset.m_hours));
        set_bytes(word, 7, 1, offset.m_days == -1 ? 1 : 0);
        // The division truncates, so 123456 microseconds become 123 milliseconds, and 999999
        // becomes 999 without a carry into the seconds.
        set_bytes(word, 8, 10, PyDateTime_DATE_GET_MICROSECOND(datetime) / 1000);
        set_bytes(word, 18, 6, PyDateTime_DATE_GET_SECOND(datetime));
        set_bytes(word, 24, 6, PyDateTime_DATE_GET_MINUTE(datetime));
        set_bytes(word, 30, 5, PyDateTime_DATE_GET_HOUR(datetime));
        set_bytes(word, 35, 5, PyDateTime_GET_DAY(datetime));
        set_bytes(word, 40, 4, PyDateTime_GET_MONTH(datetime));
        set_bytes(word, 44, 16, PyDateTime_GET_YEAR(datetime));
        return word;
    }

    PyObject *uint64ToPyDate(std::uint64_t word)
    {
        init_datetime();
        // The constructor checks the ranges, so a word such as 0, with month 0 and day 0, yields
        // null with a Python error set.
        return PyDate_FromDate(static_cast<int>(get_bytes(word, 9, 16)), static_cast<int>(get_bytes(word, 5, 4)),
                               static_cast<int>(get_bytes(word, 0, 5)));
    }

    PyObject *uint64ToPyTime(std::uint64_t word)
    {
        init_datetime();
        // The word has no bit for fold, so the decoders pass 0.
        return PyTime_FromTimeAndFold(static_cast<int>(get_bytes(word, 32, 5)), static_cast<int>(get_bytes(word, 26, 6)),
                                      static_cast<int>(get_bytes(word, 20, 6)), static_cast<int>(get_bytes(word, 0, 20)),
                                      0);
    }

    PyObject *uint64ToPyDatetime(std::uint64_t word)
    {
        init_datetime();
        return PyDateTime_FromDateAndTimeAndFold(
            static_cast<int>(get_bytes(word, 46, 16)), static_cast<int>(get_bytes(word, 42, 4)),
            static_cast<int>(get_bytes(word, 37, 5)), static_cast<int>(get_bytes(word, 32, 5)),
            static_cast<int>(get_bytes(word, 26, 6)), static_cast<int>(get_bytes(word, 20, 6)),
            static_cast<int>(get_bytes(word, 0, 20)), 0);
    }

    PyObject *uint64ToPyTimeWithTz(std::uint64_t word)
    {
        init_datetime();
        PyObject *tz = fixedTimezone(get_bytes(word, 42, 1), get_bytes(word, 43, 7));
        if (!tz) {
            return nullptr;
        }
        // The capsule function is called directly because the PyTime_FromTimeAndFold macro passes
        // None as tzinfo.
        PyObject *result = PyDateTimeAPI->Time_FromTimeAndFold(
            static_cast<int>(get_bytes(word, 32, 5)), static_cast<int>(get_bytes(word, 26, 6)),
            static_cast<int>(get_bytes(word, 20, 6)), static_cast<int>(get_bytes(word, 0, 20)), tz, 0,
            PyDateTimeAPI->TimeType);
        // The result holds its own reference to the timezone, so ours is released on success and
        // on failure.
        Py_DECREF(tz);
        return result;
    }

    PyObject *uint64ToPyDatetimeWithTZ(std::uint64_t word)
    {
        init_datetime();
        PyObject *tz = fixedTimezone(get_bytes(word, 7, 1), get_bytes(word, 0, 7));
        if (!tz) {
            return nullptr;
        }
        // Shifts and widths must mirror pyDateTimeWithTzToUint64. Milliseconds are scaled back to
        // microseconds, so 123 returns as 123000.
        PyObject *result = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            static_cast<int>(get_bytes(word, 44, 16)), static_cast<int>(get_bytes(word, 40, 4)),
            static_cast<int>(get_bytes(word, 35, 5)), static_cast<int>(get_bytes(word, 30, 5)),
            static_cast<int>(get_bytes(word, 24, 6)), static_cast<int>(get_bytes(word, 18, 6)),
            static_cast<int>(get_bytes(word, 8, 10) * 1000), tz, 0, PyDateTimeAPI->DateTimeType);
        Py_DECREF(tz);
        return result;
    }

}
