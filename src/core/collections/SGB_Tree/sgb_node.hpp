#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/collections/SGB_Tree/dheap.hpp"
#include "core/serialization/Base.hpp"

namespace tvx
{

    // The stored size of a header record; an empty type takes no bytes.
    template <typename T> constexpr std::size_t recordSizeOf()
    {
        if constexpr (std::is_empty_v<T>) {
            return 0;
        } else {
            return sizeof(T);
        }
    }

    // The item order as the heap sees it: least item at position 0.
    template <typename CompT> struct sgb_heap_comp
    {
        CompT m_comp;

        template <typename A, typename B> bool operator()(const A &a, const B &b) const { return m_comp(a, b); }
    };

    // An SGB node record: the three tree links, the node's size in bytes, the item
    // count, the node header and then the items in heap order. The record is as
    // long as its node size; items beyond the count are stale.
    //
    //   0 parent, 8 left, 16 right (u64), 24 node size, 26 item count (SizeT),
    //   28 node header, then count items.
    template <typename ItemT, typename SizeT, typename PtrT, typename CompT, typename EqualT, typename NodeHeader,
              int D = 2>
    struct [[gnu::packed]] o_sgb_tree_node
    {
        static_assert(std::is_trivially_copyable_v<ItemT>, "items are moved as plain bytes");
        static_assert(alignof(ItemT) == 1, "items are packed records at any offset");
        static_assert(sizeof(SizeT) == 2 && sizeof(PtrT) == 8);
        // Links are stored as plain u64: a packed attribute is ignored for a field of
        // class type, which would move every field behind it.

        using item_t = ItemT;
        using HeapCompT = sgb_heap_comp<CompT>;
        static constexpr std::size_t HEADER_SIZE = recordSizeOf<NodeHeader>();
        static constexpr std::size_t ITEMS_OFFSET = 28 + HEADER_SIZE;
        static constexpr std::size_t ITEM_SIZE = sizeof(ItemT);

        std::uint64_t m_parent = 0;
        std::uint64_t m_left = 0;
        std::uint64_t m_right = 0;
        SizeT m_size = 0;
        SizeT m_count = 0;

        // A node of node_size bytes holding `item` alone.
        o_sgb_tree_node(std::uint64_t node_size, const ItemT &item, const HeapCompT &comp)
            : m_size(static_cast<SizeT>(node_size))
        {
            if constexpr (HEADER_SIZE > 0) {
                new (header()) NodeHeader();
            }
            std::memcpy(static_cast<void *>(begin()), &item, ITEM_SIZE);
            m_count = 1;
            dheap::push<D>(begin(), end(), comp);
        }

        // An empty node of node_size bytes with a default node header; the lookup
        // node fills it itself.
        explicit o_sgb_tree_node(std::uint64_t node_size)
            : m_size(static_cast<SizeT>(node_size))
        {
            if constexpr (HEADER_SIZE > 0) {
                new (header()) NodeHeader();
            }
        }

        NodeHeader *header() { return reinterpret_cast<NodeHeader *>(bytes() + 28); }
        const NodeHeader *header() const { return reinterpret_cast<const NodeHeader *>(bytes() + 28); }

        ItemT *begin() { return reinterpret_cast<ItemT *>(bytes() + ITEMS_OFFSET); }
        const ItemT *begin() const { return reinterpret_cast<const ItemT *>(bytes() + ITEMS_OFFSET); }
        ItemT *end() { return begin() + m_count; }
        const ItemT *end() const { return begin() + m_count; }

        std::size_t size() const { return m_count; }
        // REQUIRES: a stored size of at least ITEMS_OFFSET (fitsIn holds).
        std::size_t capacity() const { return (m_size - ITEMS_OFFSET) / ITEM_SIZE; }

        // Whether the stored fields describe a record inside `mapped` bytes: a size
        // within them with room for one item, and no more items than that size
        // holds. A count of 0 passes; whether the node may be empty is the tree's call.
        bool fitsIn(std::size_t mapped) const
        {
            return m_size <= mapped && m_size >= ITEMS_OFFSET + ITEM_SIZE && m_count <= capacity();
        }
        // No room left for one more item.
        bool isFull() const { return m_size < ITEMS_OFFSET + (m_count + 1u) * ITEM_SIZE; }
        const ItemT &keyItem() const { return *begin(); }

        // Appends and sifts up; returns where the item came to rest.
        // REQUIRES: not full.
        ItemT *append(const ItemT &item, const HeapCompT &comp)
        {
            std::memcpy(static_cast<void *>(end()), &item, ITEM_SIZE);
            ++m_count;
            return dheap::push<D>(begin(), end(), comp);
        }

        // REQUIRES: pos among the items.
        void erase(ItemT *pos, const HeapCompT &comp)
        {
            dheap::erase<D>(begin(), end(), pos, comp);
            --m_count;
        }

        // The node's greatest item, among the leaves; of equal ones the highest position.
        // REQUIRES: not empty.
        const ItemT *leafScan(const HeapCompT &comp) const
        {
            const ItemT *best = begin() + (m_count - 1);
            if (m_count <= 2) {
                return best;
            }
            for (std::int64_t i = std::int64_t(m_count) - 2; i >= std::int64_t(m_count / 2); --i) {
                if (comp(*best, begin()[i])) {
                    best = begin() + i;
                }
            }
            return best;
        }
        ItemT *leafScan(const HeapCompT &comp)
        {
            return const_cast<ItemT *>(static_cast<const o_sgb_tree_node *>(this)->leafScan(comp));
        }

        // Moves items from the fuller of the two nodes into the other, at most two
        // passes, stopping once the counts are within a quarter of their sum.
        void rebalance(o_sgb_tree_node &other, const HeapCompT &comp)
        {
            if (m_count == other.m_count) {
                return;
            }
            o_sgb_tree_node &giver = m_count > other.m_count ? *this : other;
            o_sgb_tree_node &taker = m_count > other.m_count ? other : *this;
            for (int pass = 0; pass < 2; ++pass) {
                if (taker.m_count >= giver.m_count) {
                    return;
                }
                const ItemT pivot = giver.begin()[(giver.m_count + taker.m_count) / 2];
                // A pivot equal to the giver's least item would take every item but
                // one, and the one left would be the greatest: the giver would end
                // above the taker. Then only items greater than the pivot move.
                const bool strict = !comp(giver.keyItem(), pivot);
                std::int64_t walk_end = giver.m_count;
                for (std::int64_t i = 0; i < walk_end && i < std::int64_t(giver.m_count);) {
                    ItemT *at = giver.begin() + i;
                    if (comp(*at, pivot) || (strict && !comp(pivot, *at))) {
                        ++i;
                        continue;
                    }
                    --walk_end;
                    if (giver.m_count > 1) {
                        taker.append(*at, comp);
                        giver.erase(at, comp);
                    } else {
                        ++i;
                    }
                }
                const double g = giver.m_count;
                const double s = taker.m_count;
                if ((g > s ? g - s : s - g) / (g + s) < 0.25) {
                    return;
                }
            }
        }

    private:
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
    };

    // The head record of an SGB tree: the tree links (root, leftmost, rightmost),
    // the node size, the counters and the tree header, then room for the first node.
    //
    //   0 root, 8 leftmost, 16 rightmost (u64), 24 node size (SizeT), 26 node count,
    //   34 maximum node count, 42 item count (u64), 50 tree header.
    template <typename SizeT, typename PtrT, typename TreeHeader> struct [[gnu::packed]] o_sgb_tree_head
    {
        static_assert(sizeof(SizeT) == 2 && sizeof(PtrT) == 8);
        static constexpr std::size_t TREE_HEADER_SIZE = recordSizeOf<TreeHeader>();
        // Where the node inside the head begins.
        static constexpr std::size_t FIRST_NODE_OFFSET = 50 + TREE_HEADER_SIZE;

        std::uint64_t m_root = 0;
        std::uint64_t m_leftmost = 0;
        std::uint64_t m_rightmost = 0;
        SizeT m_node_size = 0;
        std::uint64_t m_node_count = 0;
        std::uint64_t m_max_node_count = 0;
        std::uint64_t m_item_count = 0;

        // An empty head at `own_address`, its tree header built in place.
        template <typename... Args>
        o_sgb_tree_head(std::uint64_t own_address, std::uint64_t node_size, Args &&...args)
            : m_leftmost(own_address)
            , m_rightmost(own_address)
            , m_node_size(static_cast<SizeT>(node_size))
        {
            if constexpr (TREE_HEADER_SIZE > 0) {
                new (treeHeader()) TreeHeader(std::forward<Args>(args)...);
            }
        }

        TreeHeader *treeHeader() { return reinterpret_cast<TreeHeader *>(reinterpret_cast<std::byte *>(this) + 50); }
        const TreeHeader *treeHeader() const
        {
            return reinterpret_cast<const TreeHeader *>(reinterpret_cast<const std::byte *>(this) + 50);
        }
    };

}
