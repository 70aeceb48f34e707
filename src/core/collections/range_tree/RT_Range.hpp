#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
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

    // The keys of a range as one closed interval, told by a single unsigned
    // comparison: the test of a loop over many items.
    template <typename K> class RT_KeyInterval
    {
    public:
        explicit RT_KeyInterval(const RT_Range<K> &range)
        {
            const std::optional<K> first = firstKey(range);
            const std::optional<K> last = lastKey(range);
            m_empty = !first || !last || *last < *first;
            if (!m_empty) {
                m_first = U(*first);
                m_span = U(*last) - U(*first);
            }
        }

        // As RT_Range::contains.
        bool contains(K key) const { return !m_empty && U(key) - m_first <= m_span; }

    private:
        using U = std::make_unsigned_t<K>;
        using limits = std::numeric_limits<K>;

        // The least key inside the lower bound; none past an exclusive maximum.
        static std::optional<K> firstKey(const RT_Range<K> &range)
        {
            if (!range.m_lower) {
                return limits::min();
            }
            if (range.m_lower_inclusive) {
                return *range.m_lower;
            }
            if (*range.m_lower == limits::max()) {
                return std::nullopt;
            }
            return K(*range.m_lower + 1);
        }

        // The greatest key inside the upper bound; none below an exclusive minimum.
        static std::optional<K> lastKey(const RT_Range<K> &range)
        {
            if (!range.m_upper) {
                return limits::max();
            }
            if (range.m_upper_inclusive) {
                return *range.m_upper;
            }
            if (*range.m_upper == limits::min()) {
                return std::nullopt;
            }
            return K(*range.m_upper - 1);
        }

        U m_first = 0;
        U m_span = 0;
        bool m_empty = false;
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
