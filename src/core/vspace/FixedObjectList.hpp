#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx
{

    // A ring of strong references that keeps the most recently opened instances
    // alive for a while after their last user lets them go. It holds N + N/4 slots
    // for capacity N, so that appending to a full list thins it by a batch instead
    // of evicting on every call. Takes no lock: callers serialise every call.
    class FixedObjectList
    {
    public:
        // REQUIRES: capacity >= 1 (throws InternalException otherwise).
        explicit FixedObjectList(std::uint32_t capacity);

        bool full() const { return m_size == m_capacity; }
        std::uint32_t size() const { return m_size; }
        std::uint32_t capacity() const { return m_capacity; }
        std::uint32_t slotCount() const { return static_cast<std::uint32_t>(m_slots.size()); }
        std::uint32_t getCursor() const { return m_cursor; }
        // The occupant of a slot; empty when the slot is free.
        const std::shared_ptr<void> &at(std::uint32_t index) const { return m_slots.at(index); }

        // Stores the reference in the first free slot from the cursor on and
        // returns its index. REQUIRES: not more than full.
        std::uint32_t append(std::shared_ptr<void> ref);
        // Frees the slot; a free slot is left alone.
        void eraseAt(std::uint32_t index);
        // Evicts `count` occupied slots (at most all of them), visiting every second
        // slot in ring order from the cursor.
        void eraseItems(std::uint32_t count);
        void clear();

    private:
        const std::uint32_t m_capacity;
        std::uint32_t m_size = 0;
        std::vector<std::shared_ptr<void>> m_slots;
        std::uint32_t m_cursor = 0;
    };

}
