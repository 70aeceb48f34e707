/*
 * Iterates over a sorted list of keys held in memory, upwards or downwards. m_current is an index
 * into m_keys, and the list's size serves as the end position for both directions. Joins and peeks
 * find their target by binary search, so the keys have to be in ascending order whichever way the
 * walk runs. The range constructor sorts when asked to, while deserialize refuses unsorted input.
 * A list can be written to a buffer and read back, which starts its walk anew.
 */
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // Pass sorted as true only for keys already in ascending order, since the order is not checked
    // here.
    template <typename KeyT>
    FT_FixedKeyIterator<KeyT>::FT_FixedKeyIterator(const KeyT *first, const KeyT *last, int direction, bool sorted)
        : FT_FixedKeyIterator(std::vector<KeyT>(first, last), direction)
    {
        if (!sorted) {
            std::sort(m_keys.begin(), m_keys.end());
        }
        m_current = m_keys.empty() ? 0 : (m_direction > 0 ? 0 : m_keys.size() - 1);
    }

    // Takes the keys in the order given, without sorting. The start index reads m_keys, not the
    // moved-from argument, so m_keys has to be declared before m_current. An empty list starts at
    // 0, which is also its size and thus the end.
    template <typename KeyT>
    FT_FixedKeyIterator<KeyT>::FT_FixedKeyIterator(std::vector<KeyT> &&keys, int direction)
        : m_keys(std::move(keys))
        , m_direction(direction)
        , m_current(m_keys.empty() ? 0 : (direction > 0 ? 0 : m_keys.size() - 1))
    {
    }

    template <typename KeyT> void FT_FixedKeyIterator<KeyT>::operator++()
    {
        if (m_current < m_keys.size()) {
            ++m_current;
        }
    }

    // The index is unsigned and has no place before 0, so stepping down from 0 jumps to the size,
    // and the end stays the end. Three keys go 2, 1, 0, 3.
    template <typename KeyT> void FT_FixedKeyIterator<KeyT>::operator--()
    {
        m_current = m_current == 0 || m_current == m_keys.size() ? m_keys.size() : m_current - 1;
    }

    template <typename KeyT> void FT_FixedKeyIterator<KeyT>::next(void *out)
    {
        // A null out skips the key without reading it. Otherwise out needs room for sizeof(KeyT)
        // bytes.
        if (out) {
            const KeyT key = getKey();
            std::memcpy(out, &key, sizeof(KeyT));
        }
        if (m_direction > 0) {
            ++(*this);
        } else {
            --(*this);
        }
    }

    // Finds a key not below the wanted one in [lo, hi), the lowest such key when there is no exact
    // match. In 10, 20, 30, 40, 50 a search for 25 tests 30, then 20, and returns index 2. With
    // duplicates, an exact match may be any of them.
    template <typename KeyT>
    std::optional<std::size_t> FT_FixedKeyIterator<KeyT>::searchForward(std::size_t lo, std::size_t hi, KeyT key) const
    {
        // Two or fewer candidates are left to the scan below. Halving two would set hi to mid + 1,
        // its old value, and never finish.
        while (hi - lo > 2) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (m_keys[mid] == key) {
                return mid;
            }
            if (key < m_keys[mid]) {
                // The key at mid is above the wanted one and may be the answer, so it stays inside
                // the half-open range.
                hi = mid + 1;
            } else {
                lo = mid + 1;
            }
        }
        for (std::size_t i = lo; i < hi; ++i) {
            if (!(m_keys[i] < key)) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The mirror of searchForward: the highest key not above the wanted one. In 10, 20, 30, 40, 50
    // a search for 25 drops 30 and everything after it, then returns index 1.
    template <typename KeyT>
    std::optional<std::size_t> FT_FixedKeyIterator<KeyT>::searchBackward(std::size_t lo, std::size_t hi, KeyT key) const
    {
        while (hi - lo > 2) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (m_keys[mid] == key) {
                return mid;
            }
            if (m_keys[mid] < key) {
                // The key at mid is below the wanted one and may be the answer, so it is kept; in
                // the other branch it is too high and is left out.
                lo = mid;
            } else {
                hi = mid;
            }
        }
        // i runs one above the index it tests, so the unsigned counter can stop at lo even when lo
        // is 0.
        for (std::size_t i = hi; i > lo; --i) {
            if (!(key < m_keys[i - 1])) {
                return i - 1;
            }
        }
        return std::nullopt;
    }

    // Searches the whole list and then limits the result by the current position. When no key lies
    // at or beyond the wanted one in the given direction, the iterator is moved to its end.
    template <typename KeyT> bool FT_FixedKeyIterator<KeyT>::join(KeyT key, int direction)
    {
        if (direction > 0) {
            const auto found = searchForward(0, m_keys.size(), key);
            if (!found) {
                stop();
                return false;
            }
            // A forward join does not go back: from index 3, a key found at index 1 leaves the
            // position at 3. An iterator at its end stays there, which is why the result asks
            // isEnd.
            m_current = std::max(*found, m_current);
        } else {
            const auto found = searchBackward(0, m_keys.size(), key);
            if (!found) {
                stop();
                return false;
            }
            m_current = std::min(*found, m_current);
        }
        return !isEnd();
    }

    // Backward, the current key is still ahead (the next step yields the one before it),
    // so the search covers it.
    template <typename KeyT> std::optional<KeyT> FT_FixedKeyIterator<KeyT>::peek(KeyT key) const
    {
        if (isEnd()) {
            return std::nullopt;
        }
        // The upper limit is exclusive, so m_current + 1 takes in the current key: at index 2, the
        // search covers 0 to 2. The position itself is left alone.
        const auto found = m_direction > 0 ? searchForward(m_current, m_keys.size(), key)
                                           : searchBackward(0, m_current + 1, key);
        if (!found) {
            return std::nullopt;
        }
        return m_keys[*found];
    }

    // Equal keys are neighbours in a sorted list, so looking one step ahead in the walk's
    // direction is enough.
    template <typename KeyT> bool FT_FixedKeyIterator<KeyT>::isNextKeyDuplicated() const
    {
        if (isEnd()) {
            return false;
        }
        if (m_direction > 0) {
            return m_current + 1 < m_keys.size() && m_keys[m_current + 1] == m_keys[m_current];
        }
        return m_current > 0 && m_keys[m_current - 1] == m_keys[m_current];
    }

    // Copies the whole list and starts at the first key for the direction, wherever this iterator
    // stands. The keys are in order already, so no sort is needed.
    template <typename KeyT>
    std::unique_ptr<typename FT_FixedKeyIterator<KeyT>::super_t> FT_FixedKeyIterator<KeyT>::beginTyped(int direction) const
    {
        return std::unique_ptr<super_t>(new FT_FixedKeyIterator(std::vector<KeyT>(m_keys), direction));
    }

    template <typename KeyT> bool FT_FixedKeyIterator<KeyT>::limitBy(KeyT)
    {
        throw std::runtime_error("Not implemented");
    }

    template <typename KeyT> std::ostream &FT_FixedKeyIterator<KeyT>::dump(std::ostream &os) const
    {
        return os << "FIXED@" << static_cast<const void *>(this) << "[" << m_current << "/" << m_keys.size() << "]";
    }

    template <typename KeyT> void FT_FixedKeyIterator<KeyT>::getSignature(std::vector<std::byte> &signature) const
    {
        serial::getSignature(*this, signature);
    }

    template <typename KeyT> double FT_FixedKeyIterator<KeyT>::compareToImpl(const FT_IteratorBase &other) const
    {
        // The type has to match before the cast below; iterators of other types count as fully
        // different.
        if (other.typeId() != typeId()) {
            return 1.0;
        }
        return compareTo(static_cast<const FT_FixedKeyIterator &>(other));
    }

    // Either 0.0 for equal lists or 1.0, with nothing between. Position and direction play no
    // part.
    template <typename KeyT> double FT_FixedKeyIterator<KeyT>::compareTo(const FT_FixedKeyIterator &other) const
    {
        return m_keys == other.m_keys ? 0.0 : 1.0;
    }

    // deserialize reads these fields in the same order, so both must change together. The position
    // is not written: a restored iterator begins its walk again.
    template <typename KeyT> void FT_FixedKeyIterator<KeyT>::serializeFTIterator(serial::Buffer &out) const
    {
        serial::write(out, static_cast<std::uint64_t>(serial::typeId<KeyT>()));
        serial::write(out, static_cast<std::int8_t>(m_direction));
        serial::write(out, static_cast<std::uint32_t>(m_keys.size()));
        for (const KeyT &key : m_keys) {
            serial::write(out, key);
        }
    }

    template <typename KeyT>
    std::unique_ptr<typename FT_FixedKeyIterator<KeyT>::super_t>
    FT_FixedKeyIterator<KeyT>::deserialize(Snapshot &, serial::const_iterator &at, serial::const_iterator end)
    {
        readKeyType(at, end, serial::typeId<KeyT>());
        std::int8_t direction;
        std::uint32_t count;
        serial::read(at, end, direction);
        serial::read(at, end, count);
        // The count comes from the bytes: checked against them before anything is sized.
        if (count > static_cast<std::size_t>(end - at) / sizeof(KeyT)) {
            // Dividing the bytes left avoids a product that could overflow. With 20 bytes left and
            // keys of 8 bytes, at most two fit and a count of 3 is refused.
            serial::throwNotEnoughBytes();
        }
        std::vector<KeyT> keys(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            serial::read(at, end, keys[i]);
            // Joins search the keys as sorted; out of order they would miss silently.
            if (i > 0 && keys[i] < keys[i - 1]) {
                // Only a key below its predecessor is refused; equal neighbours pass, as
                // duplicates are allowed.
                THROWF(InternalException) << "Serialized fixed-key iterator is not sorted";
            }
        }
        return std::unique_ptr<super_t>(new FT_FixedKeyIterator(std::move(keys), direction));
    }

    template class FT_FixedKeyIterator<UniqueAddress>;

}
