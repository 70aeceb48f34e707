#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/crdt/CRDT_Records.hpp"

namespace tvx
{

    // Copies of the last N groups that the allocator's lookups (sizes, taken
    // units, the unit around an address) found in the group tree, so that the
    // next lookup into one of them walks no tree and scans no node. The copies
    // are values, never mappings: a write of the node through another mapping
    // would leave a held mapping showing the bytes as they were.
    //
    // A copy may lag behind its group only by units taken since it was made: a
    // unit it shows free is asked of the tree again. The owner clears the cache
    // before a unit is freed, before a group is made, removed or resized, and at
    // every commit and detach, the points where a refresh or a rollback may put
    // other bytes under the trees. Takes no lock, as its owner.
    //
    // Behind the N copies it keeps, by the same rules, copies of all the groups
    // of a few tree nodes that lookups met several times in a row: a walk over records in
    // address order (or in no order at all) meets a new group every few records,
    // and each would otherwise search the tree and scan a node of it.
    template <int N> class GroupCache
    {
    public:
        using Alloc = crdt::Alloc;
        // Nodes whose groups are copied at most; past them the copies start again.
        static constexpr int NODES = 8;
        // Lookups in a row that go to one node before its groups are copied.
        static constexpr int MISSES = 4;

        // The copy of the group whose range holds the address, null when none.
        // One found among the node copies is also kept as the newest of the N.
        // The two found last are asked first: a record and the member record it
        // names next lie in groups of two sizes, asked in turn.
        const Alloc *find(std::uint32_t addr)
        {
            if (m_entries[m_last].holds(addr)) {
                return &m_entries[m_last].m_group;
            }
            if (m_entries[m_prev].holds(addr)) {
                std::swap(m_last, m_prev);
                return &m_entries[m_last].m_group;
            }
            for (int i = 0; i < m_count; ++i) {
                if (m_entries[i].holds(addr)) {
                    m_prev = m_last;
                    m_last = i;
                    return &m_entries[i].m_group;
                }
            }
            if (const Alloc *copied = findCopied(addr)) {
                put(*copied);
                return &m_entries[m_last].m_group;
            }
            return nullptr;
        }

        // A lookup just found a group in the tree node at `node` holding the items
        // [begin, end). The node's groups are copied once MISSES lookups in a row
        // went to it: a copy costs a sort of the node, which a few lookups between
        // two commits would not pay back. A node with groups that overlap, or of no
        // unit size, is damaged and left to the tree.
        void keepNode(std::uint64_t node, const Alloc *begin, const Alloc *end)
        {
            if (isCopied(node)) {
                return;
            }
            if (m_missed_node != node) {
                m_missed_node = node;
                m_misses = 1;
                return;
            }
            if (++m_misses < MISSES) {
                return;
            }
            if (m_node_count == NODES) {
                clearCopied();
            }
            const std::size_t old_size = m_copied.size();
            m_copied.insert(m_copied.end(), begin, end);
            const auto first = m_copied.begin() + static_cast<std::ptrdiff_t>(old_size);
            std::sort(first, m_copied.end(), byAddress);
            if (!disjoint(first, m_copied.end())) {
                m_copied.resize(old_size);
                return;
            }
            std::inplace_merge(m_copied.begin(), first, m_copied.end(), byAddress);
            if (!disjoint(m_copied.begin(), m_copied.end())) {
                // Two nodes' groups overlap: no sound tree has that.
                clearCopied();
                return;
            }
            m_nodes[m_node_count++] = node;
        }

        // Keeps a copy of a group just read from the tree: in the place of the copy
        // find gave last when that is the same group (lagging behind it), else in
        // a free slot, else in the oldest one. REQUIRES: a group with a unit size
        // (a damaged record is refused before).
        void put(const Alloc &group)
        {
            int slot = m_last;
            if (m_count == 0 || m_entries[slot].m_group.m_address != group.m_address) {
                if (m_count < N) {
                    slot = m_count++;
                } else {
                    slot = m_next;
                    m_next = (m_next + 1) % N;
                }
            }
            m_entries[slot] = Entry{group.endAddr(), group};
            if (slot != m_last) {
                m_prev = m_last;
                m_last = slot;
            }
            // A node copy of the group may lag behind this one.
            if (Alloc *copied = copiedAt(group.m_address)) {
                *copied = group;
            }
        }

        void clear()
        {
            // The first slot is also the one find looks at before the count.
            m_entries[0] = Entry();
            m_count = 0;
            m_next = 0;
            m_last = 0;
            m_prev = 0;
            clearCopied();
        }

        int size() const { return m_count; }
        // The nodes whose groups are copied.
        int copiedNodes() const { return m_node_count; }

    private:
        struct Entry
        {
            // The group's end, computed once; an empty slot holds no address.
            std::uint64_t m_end = 0;
            Alloc m_group;

            bool holds(std::uint32_t addr) const { return addr >= m_group.m_address && addr < m_end; }
        };

        std::array<Entry, N> m_entries{};
        int m_count = 0;
        int m_next = 0;
        int m_last = 0;
        int m_prev = 0;
        // The groups of the copied nodes, by address, none overlapping another.
        std::vector<Alloc> m_copied;
        std::array<std::uint64_t, NODES> m_nodes{};
        int m_node_count = 0;
        // The node of the last lookups that went to the tree (0 for none), and how
        // many in a row went there.
        std::uint64_t m_missed_node = 0;
        int m_misses = 0;

        static bool byAddress(const Alloc &a, const Alloc &b) { return a.m_address < b.m_address; }

        template <typename It> static bool disjoint(It first, It last)
        {
            for (It it = first; it != last; ++it) {
                if (it->m_stride == 0) {
                    return false;
                }
                if (it + 1 != last && it->endAddr() > (it + 1)->m_address) {
                    return false;
                }
            }
            return true;
        }

        bool isCopied(std::uint64_t node) const
        {
            return std::find(m_nodes.begin(), m_nodes.begin() + m_node_count, node) != m_nodes.begin() + m_node_count;
        }

        // The copied group with the greatest address not above addr, null when none.
        Alloc *lastNotAbove(std::uint32_t addr)
        {
            auto it = std::upper_bound(m_copied.begin(), m_copied.end(), addr,
                                       [](std::uint32_t a, const Alloc &g) { return a < g.m_address; });
            return it == m_copied.begin() ? nullptr : &*(it - 1);
        }

        const Alloc *findCopied(std::uint32_t addr)
        {
            const Alloc *group = m_copied.empty() ? nullptr : lastNotAbove(addr);
            return group != nullptr && addr < group->endAddr() ? group : nullptr;
        }

        Alloc *copiedAt(std::uint32_t address)
        {
            Alloc *group = m_copied.empty() ? nullptr : lastNotAbove(address);
            return group != nullptr && group->m_address == address ? group : nullptr;
        }

        void clearCopied()
        {
            m_copied.clear();
            m_node_count = 0;
            m_missed_node = 0;
            m_misses = 0;
        }
    };

}
