#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "core/collections/b_index/heap.hpp"
#include "core/collections/b_index/v_bindex_iterator.hpp"

namespace tvx
{

    // The bulk-insert cursor of a b-index (IndexT::insert_iterator): one per node
    // visit. Positioned on the node that is to receive an item, it takes from a heap
    // the items that belong to that node (those below the next node's lower bound),
    // as many as the block has room for up to the node capacity, and writes the block
    // once. A full block is split first; a full block with no split point takes one
    // item past the capacity.
    //
    // On an exception the index stays sound: the items whose callback returned are in
    // their block and added to the item count, the one whose callback threw and those
    // after it are not, and a node left with an empty block is taken out again.
    template <typename IndexT> class bindex_insert_iterator
    {
        using T = typename IndexT::item_t;
        using Comp = typename IndexT::comp_t;
        using traits = typename IndexT::traits;
        using tree_iterator = typename traits::tree_iterator;
        using block_t = typename traits::block_t;
        using callback_t = typename traits::callback_t;

    public:
        // Positions on the node with the greatest lower bound not above the item, else
        // the first node (whose bound is lowered when the item is placed); in an empty
        // index it creates the first node with an empty block of capacity 8.
        bindex_insert_iterator(IndexT &index, const T &item) : m_index(index)
        {
            auto &tree = index.m_tree;
            m_node = tree.lower_equal_bound(item);
            if (m_node == tree.end()) {
                if (tree.size() != 0) {
                    m_node = tree.begin();
                } else {
                    block_t block(index.getMemspace(), IndexT::NEW_BLOCK_CAPACITY, sv_state::plain, index.m_hook);
                    try {
                        m_node = tree.insert_equal(item, typename IndexT::addr_t(block.getAddress()));
                    } catch (...) {
                        index.freeBlock(block);
                        throw;
                    }
                }
            }
            tree_iterator next = m_node;
            ++next;
            if (!(next == tree.end())) {
                m_has_next = true;
                m_next_key = traits::keyOf(next);
            }
            m_block = traits::openBlock(index.getMemspace(), m_node, index.m_hook);
        }

        // Inserts into this node (or into the node a split gave it) the heap items
        // that belong here; returns how many went in. With `unique` an item
        // equivalent to a stored one, or to one taken before it, is dropped (and with
        // `update` written over a stored item whose bytes differ); dropped items are
        // neither counted nor reported. The callback sees each item before the block
        // is written.
        // `items` is a tvx::heap, or any source of ascending items with the same
        // empty, size, front and pop_front.
        template <typename Source> std::uint32_t bulkInsert(Source &items, bool unique, bool update, callback_t *callback)
        {
            if (items.empty()) {
                return 0;
            }
            try {
                return visit(items, unique, update, callback);
            } catch (...) {
                dropEmptyNode();
                throw;
            }
        }

    private:
        IndexT &m_index;
        tree_iterator m_node;
        bool m_has_next = false;
        // Packed items of aligned words (index entries) are built here, so their words
        // must not land at an odd offset.
        alignas(8) T m_next_key {};
        block_t m_block;

        bool belongsToNext(const T &item) const { return m_has_next && !Comp()(item, m_next_key); }

        template <typename Source> std::uint32_t visit(Source &items, bool unique, bool update, callback_t *callback)
        {
            const std::uint32_t capacity = m_index.m_node_capacity;
            bool unsplittable = false;
            for (;;) {
                const std::int64_t size = m_block.record().size();
                const std::int64_t room = std::min<std::int64_t>(items.size(), std::int64_t(capacity) - size);
                std::vector<T> queue;
                if (room > 0 || unsplittable) {
                    collect(items, unique, update, room, unsplittable, queue);
                }
                if (!queue.empty()) {
                    return place(queue, unsplittable, callback);
                }
                if (items.empty() || belongsToNext(items.front()) || m_block.record().size() < capacity) {
                    return 0;
                }
                unsplittable = !split(items.front());
            }
        }

        // Takes the items for one batch, ascending.
        template <typename Source>
        void collect(Source &items, bool unique, bool update, std::int64_t room, bool force, std::vector<T> &queue)
        {
            // The items ascend: once one is past the block's greatest, so are all
            // after it, and none has an equivalent stored here to look for.
            bool past_stored = m_block.record().empty();
            for (;;) {
                const T x = items.front();
                if (belongsToNext(x)) {
                    return;
                }
                if (unique && !past_stored) {
                    past_stored = Comp()(m_block.record().back(), x);
                }
                if (unique && !past_stored) {
                    const auto &r = m_block.record();
                    const std::uint64_t i = r.find(x);
                    if (i != r.size()) {
                        if (update && !sameBytes(r.at(i), x)) {
                            m_block.modifyRecord().set(i, x);
                        }
                        popEquivalent(items, x);
                        if (items.empty() || !(room > 0 || force)) {
                            return;
                        }
                        continue;
                    }
                }
                queue.push_back(x);
                items.pop_front();
                if (unique) {
                    popEquivalent(items, x);
                }
                --room;
                force = false;
                if (items.empty() || room <= 0) {
                    return;
                }
            }
        }

        template <typename Source> static void popEquivalent(Source &items, const T &x)
        {
            while (!items.empty() && !Comp()(x, items.front())) {
                items.pop_front();
            }
        }

        static bool sameBytes(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

        // Grows the block for the batch, reports each item, then merges them in one
        // pass. A throwing callback stops the batch: what was reported goes in.
        std::uint32_t place(const std::vector<T> &queue, bool unsplittable, callback_t *callback)
        {
            const std::uint64_t n = queue.size();
            const std::uint64_t size = m_block.record().size();
            const auto maximum =
                unsplittable ? std::optional<std::uint32_t>() : std::optional<std::uint32_t>(m_index.m_node_capacity);
            if (m_block.growVector(size + n, maximum)) {
                traits::setBlock(m_node, m_block.getAddress());
            }
            m_block.record().checkRoom(n);
            std::uint64_t reported = 0;
            if (callback) {
                try {
                    for (; reported < n; ++reported) {
                        (*callback)(queue[reported]);
                    }
                } catch (...) {
                    merge(queue, reported);
                    m_index.addCount(reported);
                    throw;
                }
            }
            merge(queue, n);
            return static_cast<std::uint32_t>(n);
        }

        void merge(const std::vector<T> &queue, std::uint64_t n)
        {
            if (n == 0) {
                return;
            }
            auto &r = m_block.modifyRecord();
            // A batch past every stored item (new objects named as they are made)
            // lands behind them in its own order, as the merge would put it.
            if (r.empty() || Comp()(r.back(), queue.front())) {
                r.append(reinterpret_cast<const std::byte *>(queue.data()), n);
            } else {
                r.bulkInsertReverseSorted(std::make_reverse_iterator(queue.begin() + std::ptrdiff_t(n)), n);
            }
            const T first = r.front();
            if (Comp()(first, traits::keyOf(m_node))) {
                traits::setKey(m_node, first);
            }
        }

        // Splits the full block at the boundary between different items nearest below
        // the middle (4 items from the end in the last node); false when there is none.
        // The old block is cut only once the new node holds the new block.
        bool split(const T &front)
        {
            const Comp comp;
            const auto &r = m_block.record();
            const std::uint32_t size = r.size();
            std::uint32_t k = m_index.isLastNode(m_node) && size > 4 ? size - 4 : size / 2;
            while (k > 0 && !comp(r.at(k - 1), r.at(k))) {
                --k;
            }
            if (k == 0) {
                return false;
            }
            const T first = r.at(k);
            block_t fresh(tag_create(), m_index.getMemspace(), r.itemAt(k), size - k, r.capacity(), r.state(),
                          m_index.m_hook);
            tree_iterator created;
            try {
                created = m_index.m_tree.insert_equal(first, typename IndexT::addr_t(fresh.getAddress()));
            } catch (...) {
                m_index.freeBlock(fresh);
                throw;
            }
            m_block.modifyRecord().m_size = k;
            if (comp(front, first)) {
                m_has_next = true;
                m_next_key = first;
            } else {
                m_node = created;
                m_block = std::move(fresh);
            }
            return true;
        }

        // A node that got no item (the first node of an empty index) goes again.
        void dropEmptyNode() noexcept
        {
            try {
                if (!m_block.isNull() && m_block.record().empty()) {
                    m_block = block_t();
                    m_index.removeNode(m_node);
                }
            } catch (...) {
            }
        }
    };

}
