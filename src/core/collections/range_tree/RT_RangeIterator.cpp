/*
 * Walks the values of a range query one at a time, range by range in ascending order, with the
 * null block's values before or after the keyed ones. The constructor places the cursor, picks the
 * first source and fetches one item ahead; next hands out that stored item and fetches another. At
 * most one source is being read at a time, a block or the null block, and _next switches between
 * them as each runs out.
 */
#include "core/collections/range_tree/RT_RangeIterator.hpp"

#include <ostream>

#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/utils/sha256.hpp"

namespace tvx
{

    template <typename K, typename V>
    RT_RangeIterator<K, V>::RT_RangeIterator(const v_object<o_index> &index, std::uint64_t uid,
                                             SharedPtrWrapper<TreeT> tree, const RT_Range<K> &range, bool null_first)
        : FT_IteratorBase(uid)
        , m_index(index)
        , m_tree(std::move(tree))
        , m_range(range)
        , m_null_first(null_first)
    {
        // A result made before its index's tree was freed reads nothing of it.
        if (m_tree && m_tree->isDestroyed()) {
            m_tree = {};
        }
        if (m_tree) {
            if (m_range.m_lower) {
                m_cursor.emplace(m_tree->lowerBound(*m_range.m_lower));
            } else {
                m_cursor.emplace(m_tree->beginRange(true));
            }
        }
        // With nulls first, a lower bound excludes them and the keyed ranges start at once.
        // Otherwise the null block is read first, and _next opens the ranges when it is used up.
        if (m_null_first) {
            if (m_range.m_lower) {
                initRangeQuery();
            } else {
                m_pending_null = beginNullBlockQuery();
                m_null = std::move(m_pending_null);
                if (m_null && m_null->isEnd()) {
                    m_null.reset();
                }
                if (!m_null) {
                    initRangeQuery();
                }
            }
        } else {
            // With nulls last, only an upper bound excludes them. The null query waits in
            // m_pending_null until the ranges run out, or starts right here when no range
            // qualifies.
            if (!m_range.m_upper) {
                m_pending_null = beginNullBlockQuery();
            }
            if (!initRangeQuery()) {
                initNullsQuery();
            }
        }
        // Fetches the first item now, since next gives out what is already stored.
        if (m_block || m_null) {
            m_has_item = _next(m_item);
        }
    }

    template <typename K, typename V> RT_RangeIterator<K, V>::~RT_RangeIterator() = default;

    template <typename K, typename V> bool RT_RangeIterator<K, V>::cursorDone() const
    {
        // No cursor means there is no tree, which counts as finished.
        if (!m_cursor || m_cursor->isEnd()) {
            return true;
        }
        // Every item of this range and the ones after it is at or above the start.
        return rangeEndsBefore(m_range, m_cursor->getStart()->key());
    }

    // Opens the block under the cursor without moving the cursor. On false m_block is left as it
    // was.
    template <typename K, typename V> bool RT_RangeIterator<K, V>::initRangeQuery()
    {
        if (cursorDone()) {
            return false;
        }
        m_block = (**m_cursor).makeIterator(-1);
        return true;
    }

    // Makes the waiting null query the current source and tells whether there is one to read.
    template <typename K, typename V> bool RT_RangeIterator<K, V>::initNullsQuery()
    {
        if (m_pending_null) {
            m_null = std::move(m_pending_null);
            if (m_null->isEnd()) {
                m_null.reset();
            }
        }
        return m_null != nullptr;
    }

    template <typename K, typename V>
    std::unique_ptr<FT_Iterator<V, V>> RT_RangeIterator<K, V>::beginNullBlockQuery() const
    {
        if (!m_tree) {
            return {};
        }
        auto null_block = m_tree->getNullBlock();
        if (!null_block) {
            return {};
        }
        std::unique_ptr<FT_Iterator<V, V>> result = null_block->makeIterator(-1);
        // A null block with nothing in it is treated like a missing one, so callers need only test
        // the pointer.
        if (result->isEnd()) {
            return {};
        }
        return result;
    }

    // Puts the next matching item in `item` and returns true, or returns false when both sources
    // are used up. Items outside the range are written to `item` as well before being skipped, so
    // after false its content means nothing.
    template <typename K, typename V> bool RT_RangeIterator<K, V>::_next(ItemT &item)
    {
        for (;;) {
            if (!m_block) {
                if (!m_null) {
                    return false;
                }
                V value;
                m_null->next(&value);
                // Only the value is set: a null has no key, and the key field keeps whatever it
                // held.
                item.m_value = value.getValue();
                if (m_null->isEnd()) {
                    m_null.reset();
                    if (m_null_first) {
                        initRangeQuery();
                    }
                }
                return true;
            }
            // Copied before the block moves on. The read comes before any end test, so an opened
            // block must hold at least one item.
            item = **m_block->getIterator();
            m_block->next(nullptr);
            if (m_block->isEnd()) {
                // The next source is prepared before the copied item is tested, so the state is
                // already right whether the item is returned or skipped.
                m_cursor->next();
                if (cursorDone()) {
                    m_block.reset();
                    if (!m_null_first && !m_range.m_upper) {
                        initNullsQuery();
                    }
                } else {
                    m_block = (**m_cursor).makeIterator(-1);
                }
            }
            // Blocks at the edges of the range can hold keys outside it. For keys from 10 up, a
            // block with 8 and 12 has 8 skipped here and 12 returned.
            if (m_range.contains(item.key())) {
                return true;
            }
        }
    }

    template <typename K, typename V> void RT_RangeIterator<K, V>::next(void *out)
    {
        // The stored item must be handed out before _next overwrites it. A null `out` skips the
        // value and still advances.
        if (out) {
            *static_cast<V *>(out) = m_item.value();
        }
        m_has_item = _next(m_item);
    }

    template <typename K, typename V> std::ostream &RT_RangeIterator<K, V>::dump(std::ostream &os) const
    {
        return os << "RT_RangeIterator";
    }

    template <typename K, typename V> std::unique_ptr<FT_IteratorBase> RT_RangeIterator<K, V>::begin() const
    {
        // Runs the constructor again with the same parameters, so the copy starts from the first
        // item wherever this one stands, and finds nothing if the tree has been destroyed since.
        return std::make_unique<RT_RangeIterator>(m_index, getUID(), m_tree, m_range, m_null_first);
    }

    template <typename K, typename V>
    void RT_RangeIterator<K, V>::getSignature(std::vector<std::byte> &signature) const
    {
        // Describes the query and not its progress: neither the UID nor the current position is
        // included, so a copy made by begin signs the same.
        serial::Buffer bytes;
        serial::write(bytes, std::uint64_t(serial::typeId<K>()));
        serial::write(bytes, std::uint64_t(serial::typeId<V>()));
        serial::write(bytes, std::uint64_t(m_index.getMemspace().getUUID()));
        serial::write(bytes, std::uint64_t(m_index.getAddress()));
        serial::write(bytes, std::uint8_t(m_range.m_lower_inclusive ? 1 : 0));
        serial::write(bytes, std::uint8_t(m_range.m_upper_inclusive ? 1 : 0));
        // Different ranges must not sign alike.
        m_range.serialize(bytes);
        serial::write(bytes, std::uint8_t(m_null_first ? 1 : 0));
        serial::sha256(bytes, signature);
    }

    template <typename K, typename V> void RT_RangeIterator<K, V>::detach()
    {
        // With both sources gone a later next finds no item. The index, tree and range stay, so
        // begin, getSignature and comparison still work.
        m_block.reset();
        m_null.reset();
        m_pending_null.reset();
        m_has_item = false;
    }

    template <typename K, typename V> double RT_RangeIterator<K, V>::compareToImpl(const FT_IteratorBase &other) const
    {
        // Must come before the static_cast, which does no checking of its own.
        if (other.typeId() != typeId()) {
            return 1.0;
        }
        const auto &that = static_cast<const RT_RangeIterator &>(other);
        const bool same = m_index.getMemspace().getUUID() == that.m_index.getMemspace().getUUID() &&
                          m_index.getAddress() == that.m_index.getAddress() && m_range == that.m_range &&
                          m_null_first == that.m_null_first;
        return same ? 0.0 : 1.0;
    }

    // The two key types this iterator is compiled for, signed and unsigned 64-bit.
    template class RT_RangeIterator<long, UniqueAddress>;
    template class RT_RangeIterator<unsigned long, UniqueAddress>;

}
