#pragma once

#include <array>
#include <cstdint>

#include "core/memory/MemLock.hpp"
#include "core/memory/Prefix.hpp"

namespace tvx
{

    // The mappings of a tree's recently used nodes, kept between its operations so
    // that a search step shares a mapping instead of asking the page cache again.
    // An entry is good only while the prefix's mapping epoch stands (nothing since
    // could have put other bytes under the node's range) and until the owner drops
    // the cache, which it does at every commit and detach: entries pin page locks.
    // A write entry is a write mapping of the current state; sharing it writes
    // where mapping the node again would. Direct-mapped on the node address.
    class SGB_NodeCache
    {
    public:
        struct Entry
        {
            std::uint64_t m_address = 0;
            MemLock m_lock;
            bool m_write = false;
        };

        static constexpr std::size_t SIZE = 16;

        // The entry of the address, null when none (or the epoch moved: all dropped).
        Entry *find(const Prefix &prefix, std::uint64_t address)
        {
            if (!current(prefix)) {
                return nullptr;
            }
            Entry &entry = m_entries[slotOf(address)];
            return entry.m_address == address ? &entry : nullptr;
        }

        // Keeps a mapping just made. REQUIRES: address not 0.
        void put(const Prefix &prefix, std::uint64_t address, const MemLock &lock, bool write)
        {
            current(prefix);
            Entry &entry = m_entries[slotOf(address)];
            entry.m_address = address;
            entry.m_lock = lock;
            entry.m_write = write;
        }

        // The node at the address left the tree: its range may hold anything next.
        void erase(std::uint64_t address)
        {
            Entry &entry = m_entries[slotOf(address)];
            if (entry.m_address == address) {
                entry = Entry();
            }
        }

        void clear()
        {
            if (m_used) {
                m_entries.fill(Entry());
                m_used = false;
            }
        }

        std::size_t size() const
        {
            std::size_t count = 0;
            for (const auto &entry : m_entries) {
                count += entry.m_address != 0;
            }
            return count;
        }

    private:
        std::array<Entry, SIZE> m_entries;
        std::uint64_t m_epoch = 0;
        bool m_used = false;

        // Drops everything kept under another epoch; true when nothing was dropped.
        bool current(const Prefix &prefix)
        {
            const std::uint64_t epoch = prefix.getMappingEpoch();
            if (epoch == m_epoch) {
                m_used = true;
                return true;
            }
            clear();
            m_epoch = epoch;
            m_used = true;
            return false;
        }

        static std::size_t slotOf(std::uint64_t address)
        {
            // Nodes are page-aligned, the node inside a head is not.
            return static_cast<std::size_t>((address >> 12) ^ address) & (SIZE - 1);
        }
    };

}
