#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/collections/b_index/heap.hpp"
#include "core/collections/b_index/v_bindex_iterator.hpp"

namespace tvx
{

    // The bulk-erase cursor of a b-index (IndexT::erase_iterator<KeyT>): one per node
    // visit, positioned on the node with the greatest lower bound not above a start key
    // (the first node without one), or at the end when there is none. Keys are items
    // of the index, matched by equivalence.
    //
    // On an exception from a hook, a callback or a predicate the block keeps exactly the
    // items not erased, the node stays sound (its key raised, removed when emptied by
    // the heap form) and the items erased so far are taken off the item count.
    template <typename IndexT, typename KeyT> class bindex_erase_iterator
    {
        using T = typename IndexT::item_t;
        using Comp = typename IndexT::comp_t;
        using traits = typename IndexT::traits;
        using tree_iterator = typename traits::tree_iterator;
        using block_t = typename traits::block_t;
        using callback_t = typename traits::callback_t;

        static_assert(std::is_same_v<KeyT, T>, "erase keys are items of the index");

    public:
        explicit bindex_erase_iterator(IndexT &index, std::optional<KeyT> start = {}) : m_index(index)
        {
            auto &tree = index.m_tree;
            m_node = start ? tree.lower_equal_bound(*start) : tree.begin();
            if (m_node == tree.end()) {
                return;
            }
            load();
        }

        // True when there is no node: the index is empty, or the start key lies below
        // the first node's lower bound.
        bool isEnd() const { return m_block.isNull(); }

        // Takes from the heap, in ascending order, the keys that belong to this node
        // (at least one, at most as many as the block holds), erases the stored items
        // equivalent to them (the block's hook, then the callback, for each), then
        // keeps the node: an emptied node goes, a raised first item raises the key, the
        // next block is appended when it fits, a lone node is compacted. Returns the
        // number erased. REQUIRES: not at the end.
        std::uint64_t bulkErase(heap<KeyT, Comp> &keys, callback_t *callback)
        {
            const Comp comp;
            const std::uint64_t size = m_block.record().size();
            const std::uint64_t n = std::max<std::uint64_t>(1, std::min<std::uint64_t>(size, keys.size()));
            std::vector<T> list;
            while (list.size() < n && !keys.empty() && !(m_has_next && !comp(keys.front(), m_next_key))) {
                list.push_back(keys.front());
                keys.pop_front();
            }
            std::uint64_t erased = 0;
            try {
                erased = m_block.modifyRecord().bulkEraseSorted(list.begin(), list.end(), m_block.getHook(), callback);
            } catch (...) {
                erased = size - m_block.record().size();
                try {
                    keepNode(false);
                } catch (...) {
                }
                m_index.subCount(erased);
                throw;
            }
            try {
                keepNode(true);
            } catch (...) {
                m_index.subCount(erased);
                throw;
            }
            return erased;
        }

        // Erases from this node's block every item that satisfies the predicate (the
        // hook, then the callback, for each), raises the key, and moves on to the next
        // node. An emptied block stays in the tree and the item count is not changed:
        // the caller lowers it and runs compactNodes. REQUIRES: not at the end.
        std::uint64_t bulkErase(std::function<bool(T)> predicate, callback_t *callback)
        {
            auto &r = m_block.modifyRecord();
            const auto hook = m_block.getHook();
            const std::uint64_t size = r.size();
            std::uint64_t count = 0;
            std::uint64_t tail = 0;
            try {
                for (std::uint64_t i = 0; i < size; ++i) {
                    tail = i;
                    const T item = r.at(i);
                    if (!predicate(item)) {
                        if (count != 0) {
                            r.set(i - count, item);
                        }
                        continue;
                    }
                    if (hook) {
                        hook(item);
                    }
                    ++count;
                    tail = i + 1;
                    if (callback) {
                        (*callback)(item);
                    }
                }
                tail = size;
            } catch (...) {
                std::memmove(r.itemAt(tail - count), r.itemAt(tail), (size - tail) * sizeof(T));
                r.m_size = static_cast<std::uint32_t>(size - count);
                try {
                    raiseKey();
                } catch (...) {
                }
                m_index.subCount(count);
                throw;
            }
            r.m_size = static_cast<std::uint32_t>(size - count);
            raiseKey();
            if (r.state() == sv_state::compact) {
                m_index.compactBlock(m_node, m_block);
            }
            ++m_node;
            m_has_next = false;
            if (m_node == m_index.m_tree.end()) {
                m_block = block_t();
            } else {
                load();
            }
            return count;
        }

    private:
        IndexT &m_index;
        tree_iterator m_node;
        tree_iterator m_next;
        bool m_has_next = false;
        T m_next_key {};
        block_t m_block;

        void load()
        {
            m_next = m_node;
            ++m_next;
            m_has_next = !(m_next == m_index.m_tree.end());
            if (m_has_next) {
                m_next_key = traits::keyOf(m_next);
            }
            m_block = traits::openBlock(m_index.getMemspace(), m_node, m_index.m_hook);
        }

        void raiseKey()
        {
            const auto &r = m_block.record();
            if (!r.empty() && Comp()(traits::keyOf(m_node), r.front())) {
                traits::setKey(m_node, r.front());
            }
        }

        // What follows an erase from the block. Allocations (compaction) come last, so
        // a failed one leaves a sound node.
        void keepNode(bool merge)
        {
            if (m_block.record().empty()) {
                m_block = block_t();
                m_index.removeNode(m_node);
                if (m_index.m_tree.size() == 1) {
                    m_node = m_index.m_tree.begin();
                    m_block = traits::openBlock(m_index.getMemspace(), m_node, m_index.m_hook);
                    m_index.compactBlock(m_node, m_block);
                }
                return;
            }
            raiseKey();
            if (!merge) {
                return;
            }
            if (m_block.state() == sv_state::compact) {
                m_index.compactBlock(m_node, m_block);
            }
            if (m_has_next) {
                m_index.mergeNext(m_block, m_next);
            }
            if (m_index.m_tree.size() == 1) {
                m_index.compactBlock(m_node, m_block);
            }
        }
    };

}
