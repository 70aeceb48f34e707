#pragma once

#include <utility>
#include <vector>

#include "core/collections/SGB_Tree/dheap.hpp"
#include "core/collections/tree_algorithms/tree_algorithms.hpp"

namespace tvx
{

    // The sorted item iterator of an SGB tree (TreeT is its SGB_TreeBase): items in
    // ascending order, node after node, from a copy of each node's items popped as
    // a heap. Only reads the nodes; valid while the tree does not change. Nodes
    // linked into a cycle raise the decode error once the walk passes the tree's
    // node count.
    template <typename TreeT> class sgb_const_iterator
    {
    public:
        using node_ptr = typename TreeT::node_ptr;
        using item_t = typename TreeT::StoredItemT;

        // Starts at `node` (copying its items) and ends when it reaches `stop`.
        sgb_const_iterator(const TreeT &tree, node_ptr node, node_ptr stop)
            : m_tree(&tree)
            , m_node(std::move(node))
            , m_stop(std::move(stop))
            , m_walk(tree.walkBound())
        {
            load();
        }

        const item_t &operator*() const { return m_items.front(); }
        const item_t *operator->() const { return &m_items.front(); }
        bool is_end() const { return m_node == m_stop; }
        bool operator==(const sgb_const_iterator &other) const
        {
            return m_node == other.m_node && m_items.size() == other.m_items.size();
        }

        sgb_const_iterator &operator++()
        {
            if (m_items.size() > 1) {
                const auto &comp = m_tree->getHeapComp();
                std::swap(m_items.front(), m_items.back());
                m_items.pop_back();
                dheap::fixheap_down<2>(m_items.data(), m_items.data(), m_items.data() + m_items.size(), comp);
                return *this;
            }
            m_items.clear();
            m_node = m_tree->nextNodeOfWalk(m_node, m_walk);
            load();
            return *this;
        }

    private:
        const TreeT *m_tree;
        node_ptr m_node;
        node_ptr m_stop;
        intrusive::detail::walk_bound m_walk;
        std::vector<item_t> m_items;

        void load()
        {
            if (m_node == m_stop) {
                return;
            }
            m_items.assign(m_node->begin(), m_node->end());
        }
    };

}
