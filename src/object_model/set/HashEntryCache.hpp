#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tvx::object_model
{

    // A handle's in-memory copy of its hash index (hash to the collision index's
    // place), so that a lookup of a set or dict reads no tree node and allocates
    // nothing. It is filled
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
            m_slots.assign(capacityFor(entries), Slot());
            m_count = 0;
            fill([this](std::uint64_t key, const AddrT &place) { set(key, place); });
            m_filled = true;
            return true;
        }

        bool filled() const { return m_filled; }

        // REQUIRES: ready.
        std::optional<AddrT> get(std::uint64_t hash) const
        {
            const AddrT *place = find(hash);
            return place ? std::optional<AddrT>(*place) : std::nullopt;
        }

        // The place kept for the hash, valid until the next change; null when
        // there is none. REQUIRES: ready.
        const AddrT *find(std::uint64_t hash) const
        {
            const Slot &slot = m_slots[slotOf(hash)];
            return slot.m_used ? &slot.m_place : nullptr;
        }

        void put(std::uint64_t hash, const AddrT &place)
        {
            if (m_filled) {
                set(hash, place);
            }
        }

        void erase(std::uint64_t hash)
        {
            if (m_filled) {
                remove(hash);
            }
        }

        void drop()
        {
            m_slots.clear();
            m_slots.shrink_to_fit();
            m_count = 0;
            m_filled = false;
            m_misses = 0;
        }

    private:
        // An open-addressing table with linear probing, at most half full.
        struct Slot
        {
            std::uint64_t m_key = 0;
            AddrT m_place;
            bool m_used = false;
        };

        std::vector<Slot> m_slots;
        std::size_t m_count = 0;
        bool m_filled = false;
        std::uint64_t m_misses = 0;

        static std::size_t capacityFor(std::uint64_t entries)
        {
            std::size_t capacity = 16;
            while (capacity < entries * 2) {
                capacity *= 2;
            }
            return capacity;
        }

        std::size_t mask() const { return m_slots.size() - 1; }

        // Hashes the store made may share their low bits: mixed before they pick a slot.
        std::size_t homeOf(std::uint64_t key) const
        {
            key ^= key >> 33;
            key *= 0xff51afd7ed558ccdull;
            key ^= key >> 33;
            return static_cast<std::size_t>(key) & mask();
        }

        // The key's slot, or the free slot where it would go.
        std::size_t slotOf(std::uint64_t key) const
        {
            std::size_t i = homeOf(key);
            while (m_slots[i].m_used && m_slots[i].m_key != key) {
                i = (i + 1) & mask();
            }
            return i;
        }

        void set(std::uint64_t key, const AddrT &place)
        {
            if ((m_count + 1) * 2 > m_slots.size()) {
                grow();
            }
            Slot &slot = m_slots[slotOf(key)];
            if (!slot.m_used) {
                slot.m_used = true;
                slot.m_key = key;
                ++m_count;
            }
            slot.m_place = place;
        }

        void grow()
        {
            std::vector<Slot> old = std::move(m_slots);
            m_slots.assign(old.empty() ? 16 : old.size() * 2, Slot());
            for (const Slot &slot : old) {
                if (slot.m_used) {
                    m_slots[slotOf(slot.m_key)] = slot;
                }
            }
        }

        // Backward-shift deletion: the entries after the freed slot that would no
        // longer be reached from their home slot move back into it.
        void remove(std::uint64_t key)
        {
            std::size_t i = slotOf(key);
            if (!m_slots[i].m_used) {
                return;
            }
            m_slots[i].m_used = false;
            --m_count;
            for (std::size_t j = (i + 1) & mask(); m_slots[j].m_used; j = (j + 1) & mask()) {
                const std::size_t home = homeOf(m_slots[j].m_key);
                // The distance from home to j against that to the free slot i.
                if (((j - home) & mask()) >= ((j - i) & mask())) {
                    m_slots[i] = m_slots[j];
                    m_slots[j].m_used = false;
                    i = j;
                }
            }
        }
    };

}
