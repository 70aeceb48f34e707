#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/range_tree/RangeTree.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/collections/range_tree/o_index.hpp"
#include "core/vspace/SharedPtrWrapper.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    // The objects of a query that a range tree holds, by their key in the tree:
    // ascending or descending, null keys first or last. The ranges partition the keys,
    // so one range's query items at a time go through a heap. With an inner sort, each
    // group of equal keys (and the nulls group) comes out in the inner sort's order.
    // Keeps no position over changes of the tree: detach does nothing.
    template <typename K, typename V = UniqueAddress> class RT_SortIterator : public SortedIterator<V>
    {
    public:
        using TreeT = RangeTree<K, V>;
        using TreeHandle = SharedPtrWrapper<TreeT>;
        using QueryT = FT_Iterator<V>;
        using SortedT = SortedIterator<V>;

        struct HeapItem
        {
            K m_key;
            V m_value;
        };
        // The smallest (key, value) on top.
        struct MinCompT
        {
            bool operator()(const HeapItem &a, const HeapItem &b) const
            {
                return a.m_key > b.m_key || (a.m_key == b.m_key && b.m_value < a.m_value);
            }
        };
        // The largest (key, value) on top.
        struct MaxCompT
        {
            bool operator()(const HeapItem &a, const HeapItem &b) const
            {
                return a.m_key < b.m_key || (a.m_key == b.m_key && a.m_value < b.m_value);
            }
        };

        // Fetches the first item. With has_query and no query (or an ended one) the
        // result is empty.
        RT_SortIterator(const v_object<o_index> &index, std::uint64_t uid, TreeHandle tree, bool has_query,
                        std::unique_ptr<QueryT> query, bool ascending, bool null_first,
                        std::unique_ptr<SortedT> inner_sort = {});
        ~RT_SortIterator() override;

        bool isEnd() const override { return m_out_read == m_out_write; }
        // REQUIRES: !isEnd().
        void next(void *out) override;
        const std::type_info &keyTypeId() const override { return typeid(V); }
        const std::type_info &typeId() const override { return typeid(RT_SortIterator); }
        std::ostream &dump(std::ostream &os) const override;
        // A plain sort (no inner sort) with a new uid.
        std::unique_ptr<FT_IteratorBase> begin() const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &signature) const override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        bool hasFTQuery() const override { return m_has_query; }
        std::unique_ptr<QueryT> beginFTQuery() const override;
        std::unique_ptr<SortedT> beginSorted(std::unique_ptr<QueryT> query = {}) const override;
        std::uint16_t getSerialTypeId() const override { return 1; }
        void serializeImpl(serial::Buffer &out) const override;

        bool isAscending() const { return m_ascending; }
        bool isNullFirst() const { return m_null_first; }
        const SortedT *getInnerSort() const { return m_inner_sort.get(); }
        const QueryT *getQuery() const { return m_query.get(); }
        const v_object<o_index> &getIndex() const { return m_index; }

    private:
        using RangeCursor = typename TreeT::RangeIterator;

        struct PushbackItem
        {
            K m_key {};
            V m_value;
            bool m_null = false;
        };

        v_object<o_index> m_index;
        TreeHandle m_tree;
        std::optional<RangeCursor> m_cursor;
        std::unique_ptr<QueryT> m_query;
        const bool m_ascending;
        const bool m_null_first;
        const bool m_has_query;
        std::unique_ptr<QueryT> m_pending_null;
        std::unique_ptr<SortedT> m_inner_sort;
        std::unique_ptr<SortedT> m_group;
        bool m_in_nulls_group = false;
        std::vector<HeapItem> m_heap;
        std::unique_ptr<QueryT> m_active_null;
        std::vector<V> m_group_buffer;
        K m_group_key {};
        V m_out[2];
        int m_out_read = 0;
        int m_out_write = 0;
        PushbackItem m_pushback[2];
        int m_push_read = 0;
        int m_push_write = 0;
        bool m_end = false;

        bool cursorAtEnd() const { return !m_cursor || m_cursor->isEnd(); }
        bool nullsFirst() const { return m_ascending == m_null_first; }
        // The query's null-key objects, descending addresses; null when there are none.
        std::unique_ptr<QueryT> beginNullBlockQuery() const;
        bool tryNextSorted(HeapItem &item, bool &is_null);
        void fetchNext();
        void loadRange();
        void output(V value);
        void pushBack(const HeapItem &item, bool is_null);
        void dropGroup();
    };

    extern template class RT_SortIterator<long, UniqueAddress>;
    extern template class RT_SortIterator<unsigned long, UniqueAddress>;

}
