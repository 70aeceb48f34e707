#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/range_tree/RT_Range.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/vspace/SharedPtrWrapper.hpp"

namespace tvx
{

    // The values of a range query in address order, joinable with other queries: an
    // OR over one leaf per range-tree block (whole blocks plainly, the others bounded
    // by the range) plus the null block's leaf. It counts as a leaf: it writes and
    // signs itself as its own form, not as the OR of leaves that cannot be written, and
    // its restarted copies are of its kind.
    template <typename K, typename V = UniqueAddress> class RT_FTIterator : public FT_JoinORXIterator<V, V>
    {
    public:
        using super_t = FT_JoinORXIterator<V, V>;
        using typename super_t::Iterators;
        using TreeT = RangeTree<K, V>;

        RT_FTIterator(std::uint64_t uid, Iterators &&iterators, int direction, std::uint64_t prefix_uuid,
                      std::uint64_t index_address, const RT_Range<K> &range, bool null_first);

        // The leaves of the query, in ascending range order, the null block's last. The
        // walk stops at the first range whose start the upper bound excludes.
        static Iterators makeQuery(const SharedPtrWrapper<TreeT> &tree, std::optional<K> lower, bool lower_inclusive,
                                   std::optional<K> upper, bool upper_inclusive, bool null_first);

        std::uint16_t getSerialTypeId() const override { return 2; }
        // The key and value type ids, the prefix UUID, the index address, the range and
        // the null-first byte: the factory's form after its type.
        void serializeFTIterator(serial::Buffer &out) const override;
        void getSignature(std::vector<std::byte> &signature) const override;
        // 0.0 for a joinable range iterator over the same index, range and null
        // placement; other queries as the OR compares them.
        double compareToImpl(const FT_IteratorBase &other) const override;
        std::unique_ptr<FT_Iterator<V, V>> beginTyped(int direction) const override;

        std::uint64_t getPrefixUUID() const { return m_prefix_uuid; }
        std::uint64_t getIndexAddress() const { return m_index_address; }
        const RT_Range<K> &getRange() const { return m_range; }
        bool isNullFirst() const { return m_null_first; }

    private:
        std::uint64_t m_prefix_uuid;
        std::uint64_t m_index_address;
        RT_Range<K> m_range;
        bool m_null_first;
    };

    extern template class RT_FTIterator<long, UniqueAddress>;
    extern template class RT_FTIterator<unsigned long, UniqueAddress>;

}
