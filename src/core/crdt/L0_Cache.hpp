#pragma once

#include <array>
#include <cstdint>

#include "core/crdt/CRDT_Trees.hpp"

namespace tvx
{

    // Up to N recently used groups that still have free units, so that repeated
    // allocations of one size skip the stripe tree. An entry points into its
    // group's mapped node and holds the node's handle, which keeps it mapped:
    // the pointers hold only while no group is created, removed or resized, and
    // the owner clears the cache before every such change.
    template <int N> class L0_Cache
    {
    public:
        using Alloc = crdt::Alloc;
        using node_ptr = typename crdt::AllocSetT::node_ptr;

        // The scan hint of an entry: the group's unit count when entered, and the
        // position the next scan starts from.
        struct Hint
        {
            std::uint32_t m_count = 0;
            std::uint32_t m_pos = 0;
        };

        explicit L0_Cache(crdt::AllocSetT &allocs) : m_allocs(allocs) {}
        L0_Cache(const L0_Cache &) = delete;
        L0_Cache &operator=(const L0_Cache &) = delete;

        // Puts the group in slot 0; the others move down to the first empty slot,
        // the last one dropping out when all are taken. REQUIRES: the pointer lies
        // in the node that `node` maps for writing.
        void add(Alloc *alloc, node_ptr node)
        {
            Entry entry{alloc, std::move(node), Hint{alloc->m_fill_map.getHint(), 0}};
            for (auto &slot : m_entries) {
                std::swap(slot, entry);
                if (entry.m_alloc == nullptr) {
                    return;
                }
            }
        }

        // The first slot holding a group of this unit size; -1 when none does.
        int find(std::uint32_t stride) const
        {
            for (int i = 0; i < N; ++i) {
                if (m_entries[i].m_alloc != nullptr && m_entries[i].m_alloc->m_stride == stride) {
                    return i;
                }
            }
            return -1;
        }

        Alloc *get(int i) const { return m_entries[i].m_alloc; }
        Hint &hint(int i) { return m_entries[i].m_hint; }
        void erase(int i) { m_entries[i] = Entry(); }
        // Empties the slot, handing over the handle that keeps its node mapped.
        node_ptr release(int i)
        {
            node_ptr node = std::move(m_entries[i].m_node);
            m_entries[i] = Entry();
            return node;
        }

        void clear()
        {
            // Only a filled slot holds a node (add, release and erase keep it so).
            for (auto &entry : m_entries) {
                if (entry.m_alloc != nullptr) {
                    entry = Entry();
                }
            }
        }

        // The number of filled slots.
        int size() const
        {
            int count = 0;
            for (const auto &entry : m_entries) {
                count += entry.m_alloc != nullptr;
            }
            return count;
        }

        crdt::AllocSetT &getAllocs() const { return m_allocs; }

    private:
        struct Entry
        {
            Alloc *m_alloc = nullptr;
            node_ptr m_node;
            Hint m_hint;
        };

        crdt::AllocSetT &m_allocs;
        std::array<Entry, N> m_entries;
    };

}
