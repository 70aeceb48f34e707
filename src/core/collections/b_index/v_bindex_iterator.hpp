#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/sgtree/sgtree_types.hpp"
#include "core/collections/sgtree/v_sgtree.hpp"

namespace tvx
{

    // The types of one b-index instance: its tree of nodes {lower-bound item, block
    // address} and its blocks.
    template <typename T, typename AddrT, typename Comp> struct bindex_traits
    {
        using types = bindex_types<T, AddrT, Comp>;
        using container_t = typename types::bindex_container;
        using node_t = bindex_intrusive_node<T, AddrT, Comp>;
        using tree_t = v_sgtree<node_t>;
        using tree_iterator = typename tree_t::iterator;
        using block_t = v_sorted_vector<T, AddrT, Comp>;
        using hook_t = typename block_t::hook_t;
        using callback_t = typename block_t::callback_t;

        static std::uint64_t blockAddress(const tree_iterator &node)
        {
            return static_cast<std::uint64_t>((*node)->m_data.blockAddress());
        }

        static T keyOf(const tree_iterator &node) { return (*node)->get_key(); }

        static void setBlock(tree_iterator &node, std::uint64_t address)
        {
            node.node().modify().m_data.setBlockAddress(AddrT(address));
        }

        static void setKey(tree_iterator &node, const T &key) { node.node().modify().m_data.m_lo_bound = key; }

        // A handle on the node's block with the given hook; nothing is mapped yet.
        static block_t openBlock(Memspace &memspace, const tree_iterator &node, hook_t hook)
        {
            return block_t(mptr(memspace, blockAddress(node)), std::move(hook));
        }
    };

    template <typename T, typename AddrT, typename Comp> class v_bindex;

    // A position in a b-index: a tree node, that node's block and an item index in it;
    // at the end, the tree's head, no block and index 0. Positions are equal at the
    // same node and item index (the end equals every end). Dereferencing copies the
    // item out of the block's mapping. Iterators are transient: a change of the index
    // made through another path leaves them stale, to be assigned or dropped.
    template <typename T, typename AddrT, typename Comp> class v_bindex_iterator_base
    {
    protected:
        using traits = bindex_traits<T, AddrT, Comp>;
        using tree_iterator = typename traits::tree_iterator;
        using block_t = typename traits::block_t;

    public:
        v_bindex_iterator_base() = default;

        // At the first item of `node`, or at the end when node is `end`. The block
        // carries no hook.
        v_bindex_iterator_base(Memspace &memspace, const tree_iterator &node, const tree_iterator &first,
                               const tree_iterator &end)
            : m_memspace(&memspace)
            , m_node(node)
            , m_first_node(first)
            , m_end_node(end)
        {
            if (!(m_node == m_end_node)) {
                load(true);
                if (m_block.record().empty()) {
                    nextNode();
                }
            }
        }

        // At item `index` of an already opened block of `node`.
        v_bindex_iterator_base(Memspace &memspace, const tree_iterator &node, const tree_iterator &first,
                               const tree_iterator &end, block_t block, std::uint32_t index)
            : m_memspace(&memspace)
            , m_node(node)
            , m_first_node(first)
            , m_end_node(end)
            , m_block(std::move(block))
            , m_index(index)
        {
        }

        // REQUIRES: at an item.
        T operator*() const { return m_block.record().at(m_index); }

        bool isEnd() const { return m_node == m_end_node; }

        const tree_iterator &getNode() const { return m_node; }
        const block_t &getBlock() const { return m_block; }
        block_t &getBlock() { return m_block; }
        std::uint32_t getIndex() const { return m_index; }

        // The block of `node` (with no hook) and the index of its first or last item
        // (0 in an empty block). Changes nothing in the iterator.
        std::pair<block_t, std::uint32_t> beginNode(const tree_iterator &node, bool first) const
        {
            block_t block = traits::openBlock(*m_memspace, node, {});
            const std::uint32_t size = block.record().size();
            const std::uint32_t index = first || size == 0 ? 0 : size - 1;
            return {std::move(block), index};
        }

        friend bool operator==(const v_bindex_iterator_base &a, const v_bindex_iterator_base &b)
        {
            return a.m_node == b.m_node && a.m_index == b.m_index;
        }

    protected:
        Memspace *m_memspace = nullptr;
        tree_iterator m_node;
        tree_iterator m_first_node;
        tree_iterator m_end_node;
        block_t m_block;
        std::uint32_t m_index = 0;

        // REQUIRES: not at the end.
        void increment()
        {
            if (++m_index < m_block.record().size()) {
                return;
            }
            nextNode();
        }

        // To the first item of the next node that holds one, else to the end. Nodes
        // with empty blocks (a predicate erase leaves them until compactNodes) are
        // passed by: no position names a slot of an empty block. Tree links damaged
        // into a cycle of such nodes raise the decode error instead of looping.
        void nextNode()
        {
            auto walk = m_node.walkBound();
            for (;;) {
                walk.step();
                ++m_node;
                if (m_node == m_end_node) {
                    toEnd();
                    return;
                }
                load(true);
                if (!m_block.record().empty()) {
                    return;
                }
            }
        }

        // From the end to the last item (an empty index stays at the end); from the
        // first item to the end. Empty blocks are passed by as in increment.
        void decrement()
        {
            if (!(m_node == m_end_node) && m_index > 0) {
                --m_index;
                return;
            }
            auto walk = m_node.walkBound();
            for (;;) {
                walk.step();
                if (m_node == m_end_node) {
                    tree_iterator last = m_node;
                    --last;
                    if (last == m_end_node) {
                        return;
                    }
                    m_node = last;
                } else if (m_node == m_first_node) {
                    m_node = m_end_node;
                    toEnd();
                    return;
                } else {
                    --m_node;
                }
                load(false);
                if (!m_block.record().empty()) {
                    return;
                }
            }
        }

        void load(bool first)
        {
            auto [block, index] = beginNode(m_node, first);
            m_block = std::move(block);
            m_index = index;
        }

        void toEnd()
        {
            m_block = block_t();
            m_index = 0;
        }
    };

    // The read-only iterator; made from a v_bindex_iterator or by the const lookups.
    template <typename T, typename AddrT, typename Comp>
    class v_bindex_const_iterator : public v_bindex_iterator_base<T, AddrT, Comp>
    {
        using base_t = v_bindex_iterator_base<T, AddrT, Comp>;

    public:
        using base_t::base_t;
        v_bindex_const_iterator() = default;
        v_bindex_const_iterator(const base_t &other) : base_t(other) {}

        v_bindex_const_iterator &operator++()
        {
            this->increment();
            return *this;
        }

        v_bindex_const_iterator &operator--()
        {
            this->decrement();
            return *this;
        }
    };

    // The mutable iterator: also removes the current item, and rewrites the parts of
    // it that take no part in the order.
    template <typename T, typename AddrT, typename Comp>
    class v_bindex_iterator : public v_bindex_iterator_base<T, AddrT, Comp>
    {
        using base_t = v_bindex_iterator_base<T, AddrT, Comp>;
        using traits = bindex_traits<T, AddrT, Comp>;
        using hook_t = typename traits::hook_t;

    public:
        using base_t::base_t;
        v_bindex_iterator() = default;

        v_bindex_iterator &operator++()
        {
            this->increment();
            return *this;
        }

        v_bindex_iterator &operator--()
        {
            this->decrement();
            return *this;
        }

        // Overwrites the current item in the writable block at the same index.
        // REQUIRES: the new item is equivalent to the old one (the order must hold).
        void overwrite(const T &item) { this->m_block.modifyRecord().set(this->m_index, item); }

        // Removes the current item from its block, calling the block's hook first (a
        // throwing hook leaves the item); raises the node's key to the block's new
        // first item when it was below it; compacts a compact block, storing a moved
        // block's address in the node. True when the block is now empty. The item
        // count, the tree and the position stay: the index's erase completes the
        // removal. REQUIRES: at an item.
        bool eraseCurrent()
        {
            const bool empty = removeCurrent(this->m_block.getHook());
            compactCurrent();
            return empty;
        }

    private:
        friend class v_bindex<T, AddrT, Comp>;

        bool removeCurrent(const hook_t &hook)
        {
            auto &r = this->m_block.modifyRecord();
            const T item = r.at(this->m_index);
            if (hook) {
                hook(item);
            }
            r.eraseAt(this->m_index);
            if (r.empty()) {
                return true;
            }
            const T first = r.front();
            if (Comp()(traits::keyOf(this->m_node), first)) {
                traits::setKey(this->m_node, first);
            }
            return false;
        }

        // Compaction only gives room back, after the item is out: when its smaller
        // block cannot be made (no allocation) the block stays as it is, so that
        // the removal does not fail half done.
        void compactCurrent()
        {
            if (this->m_block.state() != sv_state::compact) {
                return;
            }
            bool moved = false;
            try {
                moved = this->m_block.compact();
            } catch (...) {
                return;
            }
            if (moved) {
                traits::setBlock(this->m_node, this->m_block.getAddress());
            }
        }
    };

}
