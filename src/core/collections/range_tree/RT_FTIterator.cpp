/*
 * Builds and carries a range query that can be joined with others. makeQuery walks the tree's
 * ranges and turns each block that may hold matches into a leaf; the constructor then takes those
 * leaves together with the index's identity, the range and the null placement. That identity is
 * what gets serialised and compared, in place of the leaves, and beginTyped hands it on unchanged
 * to each restarted copy.
 */
#include "core/collections/range_tree/RT_FTIterator.hpp"

#include "core/collections/full_text/FT_BoundIterator.hpp"

namespace tvx
{

    template <typename K, typename V>
    RT_FTIterator<K, V>::RT_FTIterator(std::uint64_t uid, Iterators &&iterators, int direction,
                                       std::uint64_t prefix_uuid, std::uint64_t index_address,
                                       const RT_Range<K> &range, bool null_first)
        : super_t(uid, std::move(iterators), direction, false)
        , m_prefix_uuid(prefix_uuid)
        , m_index_address(index_address)
        , m_range(range)
        , m_null_first(null_first)
    {
    }

    template <typename K, typename V>
    typename RT_FTIterator<K, V>::Iterators
    RT_FTIterator<K, V>::makeQuery(const SharedPtrWrapper<TreeT> &tree, std::optional<K> lower, bool lower_inclusive,
                                   std::optional<K> upper, bool upper_inclusive, bool null_first)
    {
        Iterators result;
        // A missing or destroyed tree gives no leaves, the same result as a range that matches
        // nothing.
        if (!tree || tree->isDestroyed()) {
            return result;
        }
        const RT_Range<K> range(lower, lower_inclusive, upper, upper_inclusive);
        // With a lower bound the walk starts at the range that can hold that key, which may itself
        // start below the bound.
        auto cursor = lower ? tree->lowerBound(*lower) : tree->beginRange(true);
        for (; !cursor.isEnd(); cursor.next()) {
            const K start = cursor.getStart()->key();
            if (rangeEndsBefore(range, start)) {
                break;
            }
            // A block's keys lie between its start and the next range's start, so when both are
            // inside the range no item needs testing. For keys 10 to 20 inclusive, a block from 12
            // to 18 is taken whole; one from 5 to 12 or from 18 to 25 is bounded. The last block
            // has no neighbour and is bounded too.
            const auto &neighbour = cursor.getNeighbourStart();
            if (neighbour && range.contains(start) && range.contains(neighbour->key())) {
                result.push_back((*cursor).makeIterator(-1));
            } else {
                typename TreeT::BlockT::base_t block = *cursor;
                result.push_back(std::make_unique<FT_BoundIterator<K, V>>(std::move(block), -1, range));
            }
        }
        // Nulls count as lying below all keys or above them, so only a bound on their side shuts
        // them out. With nulls last, a lower bound of 5 and no upper bound still includes them;
        // with nulls first it does not.
        if ((null_first && !lower) || (!null_first && !upper)) {
            if (auto null_block = tree->getNullBlock()) {
                result.push_back(null_block->makeIterator(-1));
            }
        }
        return result;
    }

    template <typename K, typename V> void RT_FTIterator<K, V>::serializeFTIterator(serial::Buffer &out) const
    {
        // Four 8-byte fields, then the range's 2, 11 or 20 bytes and the null byte: 35, 44 or 53
        // bytes. A reader depends on this order.
        serial::write(out, std::uint64_t(serial::typeId<K>()));
        serial::write(out, std::uint64_t(serial::typeId<V>()));
        serial::write(out, m_prefix_uuid);
        serial::write(out, m_index_address);
        m_range.serialize(out);
        serial::write(out, std::uint8_t(m_null_first ? 1 : 0));
    }

    template <typename K, typename V> void RT_FTIterator<K, V>::getSignature(std::vector<std::byte> &signature) const
    {
        serial::getSignature(*this, signature);
    }

    template <typename K, typename V> double RT_FTIterator<K, V>::compareToImpl(const FT_IteratorBase &other) const
    {
        const auto *that = dynamic_cast<const RT_FTIterator *>(&other);
        if (!that) {
            return super_t::compareToImpl(other);
        }
        // The prefix UUID goes with the address because an address identifies an index only within
        // its prefix. UID and direction take no part, so a restarted copy compares equal.
        const bool same = m_prefix_uuid == that->m_prefix_uuid && m_index_address == that->m_index_address &&
                          m_range == that->m_range && m_null_first == that->m_null_first;
        return same ? 0.0 : 1.0;
    }

    template <typename K, typename V>
    std::unique_ptr<FT_Iterator<V, V>> RT_FTIterator<K, V>::beginTyped(int direction) const
    {
        this->assureAttached();
        Iterators copies;
        this->forAll([&](const FT_Iterator<V, V> &inner) {
            // Each leaf is restarted in the requested direction, whatever direction it had before;
            // returning true keeps the walk going.
            copies.push_back(inner.beginTyped(direction));
            return true;
        });
        return std::make_unique<RT_FTIterator>(this->getUID(), std::move(copies), direction, m_prefix_uuid,
                                               m_index_address, m_range, m_null_first);
    }

    // The member bodies are in this source file, so another key type needs its own instantiation
    // here.
    template class RT_FTIterator<long, UniqueAddress>;
    template class RT_FTIterator<unsigned long, UniqueAddress>;

}
