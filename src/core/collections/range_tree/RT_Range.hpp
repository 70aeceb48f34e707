#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tvx
{

    // A key interval of a range query: optional lower and upper bounds, each inclusive
    // or exclusive. An inclusive flag means something only with its bound. Instances:
    // signed and unsigned 64-bit keys, compared with their own signedness.
    template <typename K> struct RT_Range
    {
        std::optional<K> m_lower;
        bool m_lower_inclusive = false;
        std::optional<K> m_upper;
        bool m_upper_inclusive = false;

        RT_Range() = default;
        RT_Range(std::optional<K> lower, bool lower_inclusive, std::optional<K> upper, bool upper_inclusive)
            : m_lower(lower)
            , m_lower_inclusive(lower_inclusive)
            , m_upper(upper)
            , m_upper_inclusive(upper_inclusive)
        {
        }

        bool contains(K key) const
        {
            if (m_lower && (key < *m_lower || (key == *m_lower && !m_lower_inclusive))) {
                return false;
            }
            if (!m_upper) {
                return true;
            }
            return key < *m_upper || (key == *m_upper && m_upper_inclusive);
        }

        // Appends the 2, 11 or 20 bytes: per bound a presence byte, then, when present,
        // the key (8 bytes, little-endian) and the inclusive byte.
        void serialize(std::vector<std::byte> &out) const;
        // Reads that form at `at` and moves past it; "Not enough bytes to read" when it is
        // cut short, with `at` left where the short field begins. An absent bound reads
        // back with its inclusive flag false.
        static RT_Range deserialize(std::vector<std::byte>::const_iterator &at,
                                    std::vector<std::byte>::const_iterator end);

        // Equal when they contain the same keys by the same bounds: the flag of an absent
        // bound takes no part, as it takes none in the serialised form.
        friend bool operator==(const RT_Range &a, const RT_Range &b)
        {
            return sameBound(a.m_lower, a.m_lower_inclusive, b.m_lower, b.m_lower_inclusive) &&
                   sameBound(a.m_upper, a.m_upper_inclusive, b.m_upper, b.m_upper_inclusive);
        }

    private:
        static bool sameBound(const std::optional<K> &a, bool a_inclusive, const std::optional<K> &b, bool b_inclusive)
        {
            if (a != b) {
                return false;
            }
            return !a || a_inclusive == b_inclusive;
        }
    };

    // Whether the upper bound excludes `key` and so every key above it: a walk over
    // ascending ranges may stop at a range that starts there.
    template <typename K> bool rangeEndsBefore(const RT_Range<K> &range, K key)
    {
        return range.m_upper && (*range.m_upper < key || (key == *range.m_upper && !range.m_upper_inclusive));
    }

    extern template struct RT_Range<long>;
    extern template struct RT_Range<unsigned long>;

}
