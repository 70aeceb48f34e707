#pragma once

#include "core/collections/SGB_Tree/SGB_IntrusiveNode.hpp"
#include "core/collections/SGB_Tree/sgb_node.hpp"

namespace tvx
{

    // Orders node handles and keys by the node's key item under CompT, in either
    // direction: the tree's search comparison. A lookup node's key item is its first
    // item uncompressed, handed back by value.
    template <typename NodeHandle, typename CompT> struct sgb_node_comp
    {
        CompT m_comp;

        template <typename A, typename B> bool operator()(const A &a, const B &b) const
        {
            return m_comp(keyOf(a), keyOf(b));
        }

    private:
        template <typename K> static const K &keyOf(const K &key) { return key; }
        static decltype(auto) keyOf(const NodeHandle &node) { return node->keyItem(); }
    };

    // The type bundle of a plain SGB tree.
    template <typename Item, typename CompT, typename EqualT, typename SizeT, typename PtrT, typename NodeHeader,
              typename TreeHeader>
    struct sgb_types
    {
        using ItemT = Item;
        // What the nodes store; the lookup tree stores items compressed.
        using StoredItemT = Item;
        using ItemCompT = CompT;
        using ItemEqualT = EqualT;
        using NodeT = o_sgb_tree_node<Item, SizeT, PtrT, CompT, EqualT, NodeHeader, 2>;
        using HeadT = o_sgb_tree_head<SizeT, PtrT, TreeHeader>;
        using HeapCompT = typename NodeT::HeapCompT;
        using TreeHeaderT = TreeHeader;
        struct comp_tag;
        using NodeHandle = SGB_IntrusiveNode<NodeT, Item, CompT, comp_tag, TreeHeader>;
        using comp_t = sgb_node_comp<NodeHandle, CompT>;
    };

}
