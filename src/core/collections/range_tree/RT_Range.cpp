/*
 * Writes a key range to bytes and reads it back, lower bound first and then upper. Both directions
 * go through a pair of helpers that handle one bound, so a change to one helper needs the matching
 * change in the other.
 */
#include "core/collections/range_tree/RT_Range.hpp"

#include "core/serialization/Serializable.hpp"

namespace tvx
{

    namespace
    {
        // A lower bound of 5, inclusive, with no upper bound gives 1, the eight key bytes, 1, and
        // then 0 for the upper: 11 bytes.
        template <typename K> void writeBound(serial::Buffer &out, const std::optional<K> &bound, bool inclusive)
        {
            serial::write(out, static_cast<std::uint8_t>(bound ? 1 : 0));
            if (bound) {
                serial::write(out, *bound);
                serial::write(out, static_cast<std::uint8_t>(inclusive ? 1 : 0));
            }
        }

        template <typename K>
        void readBound(serial::const_iterator &at, serial::const_iterator end, std::optional<K> &bound, bool &inclusive)
        {
            bool present = false;
            serial::read(at, end, present);
            bound.reset();
            inclusive = false;
            if (present) {
                // Read into a local first, so a key that is cut short never reaches the bound.
                K key;
                serial::read(at, end, key);
                bound = key;
                serial::read(at, end, inclusive);
            }
        }
    }

    template <typename K> void RT_Range<K>::serialize(std::vector<std::byte> &out) const
    {
        writeBound(out, m_lower, m_lower_inclusive);
        writeBound(out, m_upper, m_upper_inclusive);
    }

    template <typename K>
    RT_Range<K> RT_Range<K>::deserialize(std::vector<std::byte>::const_iterator &at,
                                         std::vector<std::byte>::const_iterator end)
    {
        RT_Range range;
        readBound(at, end, range.m_lower, range.m_lower_inclusive);
        readBound(at, end, range.m_upper, range.m_upper_inclusive);
        return range;
    }

    // Only these two key types have their serialisation compiled here.
    template struct RT_Range<long>;
    template struct RT_Range<unsigned long>;

}
