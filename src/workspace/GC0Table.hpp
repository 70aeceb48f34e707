#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/memory/ZeroedTable.hpp"

namespace tvx
{

    // From here on a registry table is pages of its own (see allocateZeroedTable).
    constexpr std::size_t GC0_TABLE_OWN_PAGES = std::size_t(1) << 18;

    // The collector's registry tables: instance or record address -> value. Keys
    // are never 0, so 0 marks a free entry and an entry is its key and value
    // only. Linear probing, deletion by backward shift (no tombstones), at most
    // half full. Every instance a walk makes and lets go passes here twice (its
    // entry and its record's count): a probe is a multiply, a shift and, mostly,
    // one compare, with no load factor reckoned in floating point.
    // The entries are zeroed memory: a large table is fresh pages the system
    // zeroes when first touched, with no pass to clear them (a doubling of a
    // table of every live instance otherwise clears twice what it moves).
    // Inserts and erases move entries: no pointer into the table is kept across
    // a change of it.
    template <typename V> class GC0Table
    {
        static_assert(std::is_trivially_copyable_v<V>, "entries are moved and zeroed as bytes");

    public:
        struct Slot
        {
            std::uint64_t m_key;
            V m_value;
        };

        GC0Table() = default;
        ~GC0Table() { release(m_slots, m_count); }
        GC0Table(const GC0Table &) = delete;
        GC0Table &operator=(const GC0Table &) = delete;

        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }

        Slot *find(std::uint64_t key)
        {
            if (m_size == 0) {
                return nullptr;
            }
            // Key 0 (a null pointer of a list) names no entry: a free one ends the run first.
            for (std::size_t pos = home(key);; pos = (pos + 1) & m_mask) {
                Slot &slot = m_slots[pos];
                if (slot.m_key == 0) {
                    return nullptr;
                }
                if (slot.m_key == key) {
                    return &slot;
                }
            }
        }

        const Slot *find(std::uint64_t key) const { return const_cast<GC0Table *>(this)->find(key); }
        bool contains(std::uint64_t key) const { return find(key) != nullptr; }

        // The key's entry, made with `value` when there was none (second: made).
        // REQUIRES: key != 0.
        std::pair<Slot *, bool> tryEmplace(std::uint64_t key, const V &value)
        {
            if (2 * (m_size + 1) > m_count) {
                grow();
            }
            for (std::size_t pos = home(key);; pos = (pos + 1) & m_mask) {
                Slot &slot = m_slots[pos];
                if (slot.m_key == key) {
                    return {&slot, false};
                }
                if (slot.m_key == 0) {
                    slot.m_key = key;
                    slot.m_value = value;
                    ++m_size;
                    return {&slot, true};
                }
            }
        }

        // REQUIRES: `slot` from find / tryEmplace with no change since.
        void eraseSlot(Slot *slot)
        {
            std::size_t hole = static_cast<std::size_t>(slot - m_slots);
            // Pull back each later entry of the run that may sit at the hole: one
            // whose home is not cyclically within (hole, pos].
            for (std::size_t pos = (hole + 1) & m_mask; m_slots[pos].m_key != 0; pos = (pos + 1) & m_mask) {
                const std::size_t at = home(m_slots[pos].m_key);
                if (((pos - at) & m_mask) >= ((pos - hole) & m_mask)) {
                    m_slots[hole] = m_slots[pos];
                    hole = pos;
                }
            }
            m_slots[hole].m_key = 0;
            --m_size;
        }

        bool erase(std::uint64_t key)
        {
            Slot *slot = find(key);
            if (!slot) {
                return false;
            }
            eraseSlot(slot);
            return true;
        }

        // fn(key, value&) for every entry, in no order; fn must not insert or erase.
        template <typename F> void forEach(F &&fn)
        {
            for (std::size_t i = 0; i < m_count; ++i) {
                if (m_slots[i].m_key != 0) {
                    fn(m_slots[i].m_key, m_slots[i].m_value);
                }
            }
        }

        template <typename F> void forEach(F &&fn) const
        {
            for (std::size_t i = 0; i < m_count; ++i) {
                if (m_slots[i].m_key != 0) {
                    fn(m_slots[i].m_key, static_cast<const V &>(m_slots[i].m_value));
                }
            }
        }

    private:
        static constexpr std::size_t MIN_SLOTS = 64;

        Slot *m_slots = nullptr;
        // Entries in m_slots (0 or a power of two).
        std::size_t m_count = 0;
        std::size_t m_mask = 0;
        unsigned m_shift = 64;
        std::size_t m_size = 0;

        // Fibonacci hashing: the product's high bits, so that aligned keys a fixed
        // stride apart spread over the whole table.
        std::size_t home(std::uint64_t key) const
        {
            return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
        }

        void grow()
        {
            const std::size_t count = m_count == 0 ? MIN_SLOTS : 2 * m_count;
            Slot *const old = std::exchange(m_slots, allocate(count));
            const std::size_t old_count = std::exchange(m_count, count);
            m_mask = count - 1;
            m_shift = 64 - static_cast<unsigned>(__builtin_ctzll(count));
            for (std::size_t i = 0; i < old_count; ++i) {
                const Slot &slot = old[i];
                if (slot.m_key == 0) {
                    continue;
                }
                std::size_t pos = home(slot.m_key);
                while (m_slots[pos].m_key != 0) {
                    pos = (pos + 1) & m_mask;
                }
                m_slots[pos] = slot;
            }
            release(old, old_count);
        }

        static Slot *allocate(std::size_t count)
        {
            return static_cast<Slot *>(allocateZeroedTable(count * sizeof(Slot), GC0_TABLE_OWN_PAGES));
        }

        static void release(Slot *slots, std::size_t count)
        {
            if (slots) {
                releaseZeroedTable(slots, count * sizeof(Slot), GC0_TABLE_OWN_PAGES);
            }
        }
    };

}
