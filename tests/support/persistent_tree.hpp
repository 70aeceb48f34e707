#pragma once

// Tree node records stored in a memory space and reached through v_ptr handles,
// for running the tree algorithms over persistent nodes.

#include <cstdint>

#include "core/serialization/Base.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx::test
{

#pragma pack(push, 1)
    // Links at 0, 8 and 16, then the key. A tree's head record has the same layout:
    // root, leftmost and rightmost.
    class o_tree_node : public o_fixed<o_tree_node>
    {
    public:
        std::uint64_t m_parent = 0;
        std::uint64_t m_left = 0;
        std::uint64_t m_right = 0;
        std::uint64_t m_key = 0;

        void destroy(Memspace &) const {}
    };
#pragma pack(pop)

    static_assert(sizeof(o_tree_node) == 32);

    // Node traits over v_ptr handles: reads map the node for reading, writes map it
    // for writing (marking it dirty and listing the handle on its first write).
    struct PersistentNodeTraits
    {
        using node_ptr = v_ptr<o_tree_node>;

        static node_ptr get_parent(const node_ptr &n) { return get(n, &o_tree_node::m_parent); }
        static node_ptr get_left(const node_ptr &n) { return get(n, &o_tree_node::m_left); }
        static node_ptr get_right(const node_ptr &n) { return get(n, &o_tree_node::m_right); }
        static void set_parent(const node_ptr &n, const node_ptr &v) { set(n, &o_tree_node::m_parent, v); }
        static void set_left(const node_ptr &n, const node_ptr &v) { set(n, &o_tree_node::m_left, v); }
        static void set_right(const node_ptr &n, const node_ptr &v) { set(n, &o_tree_node::m_right, v); }

        static std::uint64_t key(const node_ptr &n) { return n->m_key; }

    private:
        using link_t = std::uint64_t o_tree_node::*;

        static node_ptr get(const node_ptr &n, link_t link)
        {
            if (n.isNull()) {
                return node_ptr();
            }
            return node_ptr(n.getMemspace(), (*n).*link);
        }

        // The algorithms write through their own handles; the handle is mutable
        // state (its mapping), not the node's identity.
        static void set(const node_ptr &n, link_t link, const node_ptr &v)
        {
            const_cast<node_ptr &>(n).modify().*link = v.getAddress();
        }
    };

    // Orders keys against nodes by the stored key.
    struct PersistentKeyLess
    {
        using node_ptr = PersistentNodeTraits::node_ptr;

        bool operator()(const node_ptr &a, std::uint64_t b) const { return a->m_key < b; }
        bool operator()(std::uint64_t a, const node_ptr &b) const { return a < b->m_key; }
        bool operator()(const node_ptr &a, const node_ptr &b) const { return a->m_key < b->m_key; }
    };

}
