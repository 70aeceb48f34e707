#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/range_tree/RT_Range.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/collections/range_tree/o_index.hpp"
#include "core/vspace/SharedPtrWrapper.hpp"

namespace tvx
{

    // The values of a range tree whose key lies in a range, plus the null values when
    // the range is open on the side where null sorts (below every key with null_first,
    // above otherwise). Range by range in ascending order, inside a range by
    // descending address, so not sorted by key; not joinable. The walk stops at the
    // first range whose start the upper bound excludes.
    // detach() ends it for good: it is not re-attached.
    template <typename K, typename V = UniqueAddress> class RT_RangeIterator : public FT_IteratorBase
    {
    public:
        using TreeT = RangeTree<K, V>;
        using ItemT = typename TreeT::ItemT;
        using BlockIteratorT = typename TreeT::BlockT::iterator_t;

        // Fetches the first item. An empty tree handle: nothing.
        RT_RangeIterator(const v_object<o_index> &index, std::uint64_t uid, SharedPtrWrapper<TreeT> tree,
                         const RT_Range<K> &range, bool null_first);
        ~RT_RangeIterator() override;

        bool isEnd() const override { return !m_has_item; }
        void next(void *out) override;
        const std::type_info &keyTypeId() const override { return typeid(V); }
        const std::type_info &typeId() const override { return typeid(RT_RangeIterator); }
        std::ostream &dump(std::ostream &os) const override;
        // From the beginning again, with the same uid.
        std::unique_ptr<FT_IteratorBase> begin() const override;
        // The SHA-256 of the key and value type ids, the prefix UUID, the index address,
        // the two inclusive flags, the range's form and the null-first byte.
        void getSignature(std::vector<std::byte> &signature) const override;
        void detach() override;
        // 0.0 for the same index, range and null placement; 1.0 otherwise.
        double compareToImpl(const FT_IteratorBase &other) const override;

        // The current value. REQUIRES: !isEnd().
        V getValue() const { return m_item.value(); }
        const RT_Range<K> &getRange() const { return m_range; }
        bool isNullFirst() const { return m_null_first; }
        std::uint64_t getIndexAddress() const { return m_index.getAddress(); }

    private:
        v_object<o_index> m_index;
        SharedPtrWrapper<TreeT> m_tree;
        std::optional<typename TreeT::RangeIterator> m_cursor;
        RT_Range<K> m_range;
        bool m_null_first;
        std::unique_ptr<FT_Iterator<V, V>> m_pending_null;
        std::unique_ptr<BlockIteratorT> m_block;
        std::unique_ptr<FT_Iterator<V, V>> m_null;
        bool m_has_item = false;
        ItemT m_item;

        bool initRangeQuery();
        bool initNullsQuery();
        bool _next(ItemT &item);
        std::unique_ptr<FT_Iterator<V, V>> beginNullBlockQuery() const;
        // The cursor at its end, or on a range whose items all lie above the range.
        bool cursorDone() const;
    };

    extern template class RT_RangeIterator<long, UniqueAddress>;
    extern template class RT_RangeIterator<unsigned long, UniqueAddress>;

}
