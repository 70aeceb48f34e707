/*
 * Turns Python dates, times, Decimals and ints into unsigned 64-bit numbers that sort as the
 * values do. extractUInt64Key picks the path by type id: aware values and Decimals first go
 * through their encoder, which may refuse them, and the resulting word is rebuilt into an order
 * form; other kinds go to the type manager's converter. The order forms are plain arithmetic on
 * the word and its offset and need no Python state.
 */
#include "object_model/index/IndexKey.hpp"

#include <Python.h>

#include <chrono>

#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyDecimal.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"

namespace tvx::object_model
{

    namespace
    {
        constexpr std::uint64_t MANTISSA_MASK = (std::uint64_t(1) << 57) - 1;
        constexpr std::uint64_t MANTISSA_17_LOW = 10'000'000'000'000'000ull;
        // There are 9 * 10^16 mantissas from 10^16 to 10^17 - 1, so every decimal exponent gets a
        // block of exactly that many keys, and neighbouring blocks neither overlap nor leave a
        // gap.
        constexpr std::uint64_t EXPONENT_STEP = 90'000'000'000'000'000ull;
        constexpr std::int64_t US_PER_HOUR = 3'600'000'000ll;
        constexpr std::int64_t US_PER_DAY = 24 * US_PER_HOUR;

        unsigned digitCount(std::uint64_t value)
        {
            unsigned digits = 1;
            while (value >= 10) {
                value /= 10;
                ++digits;
            }
            return digits;
        }

        std::uint64_t pow10(unsigned n)
        {
            std::uint64_t result = 1;
            while (n-- > 0) {
                result *= 10;
            }
            return result;
        }

        // Microseconds since midnight of a naive time word (the low 37 bits of a
        // naive datetime word hold the same fields).
        std::int64_t timeOfDay(std::uint64_t word)
        {
            const auto us = static_cast<std::int64_t>(get_bytes(word, 0, 20));
            const auto second = static_cast<std::int64_t>(get_bytes(word, 20, 6));
            const auto minute = static_cast<std::int64_t>(get_bytes(word, 26, 6));
            const auto hour = static_cast<std::int64_t>(get_bytes(word, 32, 5));
            return ((hour * 60 + minute) * 60 + second) * 1'000'000 + us;
        }

        // Minus five hours held as -1 day and 19 hours gives -24 + 19 = -5. Nothing below an hour
        // is read here, so the caller has to refuse such offsets first.
        int offsetHours(PyObject *value)
        {
            const python::UtcOffset offset = python::get_utc_offset(python::get_tz_info(value), value);
            return offset.m_days * 24 + offset.m_hours;
        }
    }

    std::uint64_t decimalOrderForm(std::uint64_t word)
    {
        const std::uint64_t mantissa = word & MANTISSA_MASK;
        if (mantissa == 0) {
            return DECIMAL_ZERO_KEY;
        }
        const auto places = static_cast<std::int64_t>((word >> 57) & 0x3F);
        const unsigned digits = digitCount(mantissa);
        // Scales the mantissa to 17 digits, so that 25 and 250 both become 25 followed by 15
        // zeros. More than 17 digits would wrap the unsigned 17 - digits, hence the precondition
        // on the word.
        const std::uint64_t normalised = mantissa * pow10(17 - digits);
        const std::int64_t adjusted = static_cast<std::int64_t>(digits) - 1 - places;
        // With 0 to 63 places, adjusted runs from -63 to 16, the block number from 0 to 79 and
        // offset from 1 to 7.2e18. For 2.5 it is 1 + 63 * 9e16 + 1.5e16. The leading 1 keeps the
        // smallest magnitude apart from zero.
        const std::uint64_t offset =
            1 + static_cast<std::uint64_t>(adjusted + 63) * EXPONENT_STEP + (normalised - MANTISSA_17_LOW);
        return (word >> 63) ? DECIMAL_ZERO_KEY - offset : DECIMAL_ZERO_KEY + offset;
    }

    std::uint64_t dateTimeTzOrderForm(std::uint64_t local_word, int offset_hours)
    {
        using namespace std::chrono;
        const year_month_day local_day {year(static_cast<int>(get_bytes(local_word, 46, 16))),
                                        month(static_cast<unsigned>(get_bytes(local_word, 42, 4))),
                                        day(static_cast<unsigned>(get_bytes(local_word, 37, 5)))};
        const microseconds local = sys_days(local_day).time_since_epoch() + microseconds(timeOfDay(local_word));
        const microseconds utc = local - hours(offset_hours);
        // Floors instead of truncating, so that an instant before 1970 still leaves a non-negative
        // time of day for the unsigned fields.
        const days utc_days = floor<days>(utc);
        const year_month_day utc_day {sys_days(utc_days)};
        const hh_mm_ss<microseconds> clock(utc - utc_days);
        std::uint64_t word = 0;
        set_bytes(word, 0, 20, static_cast<std::uint64_t>(clock.subseconds().count()));
        set_bytes(word, 20, 6, static_cast<std::uint64_t>(clock.seconds().count()));
        set_bytes(word, 26, 6, static_cast<std::uint64_t>(clock.minutes().count()));
        set_bytes(word, 32, 5, static_cast<std::uint64_t>(clock.hours().count()));
        set_bytes(word, 37, 5, static_cast<unsigned>(utc_day.day()));
        set_bytes(word, 42, 4, static_cast<unsigned>(utc_day.month()));
        set_bytes(word, 46, 16, static_cast<std::uint64_t>(static_cast<int>(utc_day.year())));
        return word;
    }

    std::uint64_t timeTzOrderForm(std::uint64_t local_word, int offset_hours)
    {
        // Midnight at +14 gives 0 - 14 + 24 = 10 hours in microseconds. The result is not wrapped
        // into one day, so 23:00 at -12 stays above 23:00 at UTC.
        return static_cast<std::uint64_t>(timeOfDay(local_word) - offset_hours * US_PER_HOUR + US_PER_DAY);
    }

    std::uint64_t extractUInt64Key(PyObject *key)
    {
        using bindings::TypeId;
        const auto &types = python::PyToolkit::getTypeManager();
        const TypeId type_id = types.getTypeId(key);
        switch (type_id) {
            case TypeId::DATETIME_TZ: {
                // The encoder's refusals first: a key is what a member could be.
                python::pyDateTimeWithTzToUint64(key);
                return dateTimeTzOrderForm(python::pyDateTimeToToUint64(key), offsetHours(key));
            }
            case TypeId::TIME_TZ: {
                python::pyTimeWithTzToUint64(key);
                return timeTzOrderForm(python::pyTimeToUint64(key), offsetHours(key));
            }
            case TypeId::DECIMAL:
                return decimalOrderForm(python::pyDecimalToUint64(key));
            default:
                return types.extractUInt64(type_id, key);
        }
    }

}
