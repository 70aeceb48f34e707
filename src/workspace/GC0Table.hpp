#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace tvx
{

    // The collector's registry tables: instance or record address -> value. Keys
    // are never 0, so 0 marks a free entry and an entry is its key and value
    // only. Linear probing, deletion by backward shift (no tombstones), at most
    // half full. Every instance a walk makes and lets go passes here twice (its
    // entry and its record's count): a probe is a multiply, a shift and, mostly,
    // one compare, with no load factor reckoned in floating point.
    // Inserts and erases move entries: no pointer into the table is kept across
    // a change of it.
    template <typename V> class GC0Table
    {
        static_assert(std::is_trivially_copyable_v<V>, "entries are moved as bytes");

    public:
        struct Slot
        {
            std::uint64_t m_key;
            V m_value;
        };

        GC0Table() = default;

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
            if (2 * (m_size + 1) > m_slots.size()) {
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
            std::size_t hole = static_cast<std::size_t>(slot - m_slots.data());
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
            for (Slot &slot : m_slots) {
                if (slot.m_key != 0) {
                    fn(slot.m_key, slot.m_value);
                }
            }
        }

        template <typename F> void forEach(F &&fn) const
        {
            for (const Slot &slot : m_slots) {
                if (slot.m_key != 0) {
                    fn(slot.m_key, slot.m_value);
                }
            }
        }

    private:
        static constexpr std::size_t MIN_SLOTS = 64;

        std::vector<Slot> m_slots;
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
            const std::size_t count = m_slots.empty() ? MIN_SLOTS : 2 * m_slots.size();
            std::vector<Slot> old(count, Slot {0, V {}});
            old.swap(m_slots);
            m_mask = count - 1;
            m_shift = 64 - static_cast<unsigned>(__builtin_ctzll(count));
            for (const Slot &slot : old) {
                if (slot.m_key == 0) {
                    continue;
                }
                std::size_t pos = home(slot.m_key);
                while (m_slots[pos].m_key != 0) {
                    pos = (pos + 1) & m_mask;
                }
                m_slots[pos] = slot;
            }
        }
    };

}
