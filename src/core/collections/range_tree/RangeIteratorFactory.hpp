#pragma once

#include <cstdint>
#include <memory>

#include "core/collections/range_tree/IteratorFactory.hpp"
#include "core/collections/range_tree/RT_Range.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/collections/range_tree/o_index.hpp"
#include "core/vspace/SharedPtrWrapper.hpp"

namespace tvx
{

    class Snapshot;

    // A range query over a sorted index, made into iterators on demand.
    // Form after the u16 type 1: u64 key type id (4 signed, 8 unsigned), u64 value
    // type id (10), u64 prefix UUID, u64 index address, the range, the null-first byte.
    template <typename K, typename V = UniqueAddress> class RangeIteratorFactory : public IteratorFactory<V>
    {
    public:
        using TreeT = RangeTree<K, V>;

        RangeIteratorFactory(const v_object<o_index> &index, SharedPtrWrapper<TreeT> tree, const RT_Range<K> &range,
                             bool null_first);

        std::unique_ptr<FT_IteratorBase> createBaseIterator() const override;
        std::unique_ptr<FT_Iterator<V, V>> createFTIterator() const override;
        // The members with keys in the range, in the joinable iterator's order,
        // then the null-keyed members; the null-keyed first when null-first.
        std::unique_ptr<FT_Iterator<V, V>> createWalkIterator() const override;
        std::uint16_t getSerialTypeId() const override { return 1; }
        void serializeImpl(serial::Buffer &out) const override;

        const RT_Range<K> &getRange() const { return m_range; }
        bool isNullFirst() const { return m_null_first; }
        std::uint64_t getIndexAddress() const { return m_index.getAddress(); }
        const SharedPtrWrapper<TreeT> &getTree() const { return m_tree; }

    private:
        v_object<o_index> m_index;
        SharedPtrWrapper<TreeT> m_tree;
        RT_Range<K> m_range;
        bool m_null_first;
    };

    // Opens the index record at an address read from bytes. It must be a live
    // allocation of at least the record's size holding a range-tree index whose data
    // type fits K (none yet, or K's signedness), else InternalException "Serialized
    // index address is not an index: " + the address.
    template <typename K> v_object<o_index> openSerializedIndex(Memspace &memspace, std::uint64_t address);

    // Reads a factory form after its u16 type and moves `at` past it. The prefix is
    // looked up in the snapshot.
    template <typename K, typename V>
    std::unique_ptr<RangeIteratorFactory<K, V>> deserializeRangeIteratorFactory(Snapshot &snapshot,
                                                                                serial::const_iterator &at,
                                                                                serial::const_iterator end);

    extern template class RangeIteratorFactory<long, UniqueAddress>;
    extern template class RangeIteratorFactory<unsigned long, UniqueAddress>;

}
