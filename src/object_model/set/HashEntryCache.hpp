#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace tvx::object_model
{

    // A handle's in-memory copy of its hash index (hash to the collision index's
    // place), so that a lookup of a set or dict reads no tree node. It is filled
    // from the stored index only once the lookups made without it come to a
    // 32nd of the entries (a one-off probe of a large set walks no whole index),
    // kept in step by every change the handle makes to the stored index, and
    // dropped by the handle's detach, which every change not made through the
    // handle reaches (a refresh, another process's commit, a cancelled section).
    // REQUIRES: every change of the stored index goes through the owning handle.
    template <typename AddrT> class HashEntryCache
    {
    public:
        // Whether the cache answers: filled, or filled now that it is due.
        // `count()` gives the number of stored entries; `fill(put)` calls put(hash,
        // place) for every stored entry.
        template <typename Count, typename Fill> bool ready(Count &&count, Fill &&fill)
        {
            if (m_filled) {
                return true;
            }
            const std::uint64_t entries = count();
            if (++m_misses * 32 < entries) {
                return false;
            }
            m_entries.clear();
            m_entries.reserve(entries);
            fill([this](std::uint64_t key, const AddrT &place) { m_entries.emplace(key, place); });
            m_filled = true;
            return true;
        }

        // REQUIRES: ready.
        std::optional<AddrT> get(std::uint64_t hash) const
        {
            const auto it = m_entries.find(hash);
            if (it == m_entries.end()) {
                return std::nullopt;
            }
            return it->second;
        }

        void put(std::uint64_t hash, const AddrT &place)
        {
            if (m_filled) {
                m_entries[hash] = place;
            }
        }

        void erase(std::uint64_t hash)
        {
            if (m_filled) {
                m_entries.erase(hash);
            }
        }

        void drop()
        {
            m_entries.clear();
            m_filled = false;
            m_misses = 0;
        }

    private:
        std::unordered_map<std::uint64_t, AddrT> m_entries;
        bool m_filled = false;
        std::uint64_t m_misses = 0;
    };

}
