#pragma once

#include <array>
#include <cstdint>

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
    template <int N> class GroupCache
    {
    public:
        using Alloc = crdt::Alloc;

        // The copy of the group whose range holds the address, null when none.
        const Alloc *find(std::uint32_t addr)
        {
            if (m_entries[m_last].holds(addr)) {
                return &m_entries[m_last].m_group;
            }
            for (int i = 0; i < m_count; ++i) {
                if (m_entries[i].holds(addr)) {
                    m_last = i;
                    return &m_entries[i].m_group;
                }
            }
            return nullptr;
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
            m_last = slot;
        }

        void clear()
        {
            // The first slot is also the one find looks at before the count.
            m_entries[0] = Entry();
            m_count = 0;
            m_next = 0;
            m_last = 0;
        }

        int size() const { return m_count; }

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
    };

}
