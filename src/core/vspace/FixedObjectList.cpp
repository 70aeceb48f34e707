/*
 * Keeps shared references in a ring of slots, where an empty pointer marks a free slot. append and
 * eraseItems share one cursor and move it on, while eraseAt leaves it in place. m_size must change
 * with each slot filled or freed, as full() and the bound in eraseItems rest on it.
 */
#include "core/vspace/FixedObjectList.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        std::uint32_t checkedCapacity(std::uint32_t capacity)
        {
            // A list without slots could never evict to make room.
            if (capacity == 0) {
                throwNow(THROWF(InternalException) << "FixedObjectList: invalid capacity (" << capacity << ")");
            }
            return capacity;
        }

    }

    FixedObjectList::FixedObjectList(std::uint32_t capacity)
        : m_capacity(checkedCapacity(capacity))
        , m_slots(static_cast<std::size_t>(capacity) + capacity / 4)
    {
    }

    std::uint32_t FixedObjectList::append(std::shared_ptr<void> ref)
    {
        const std::uint32_t slots = slotCount();
        std::uint32_t index = m_cursor;
        for (std::uint32_t tried = 0; m_slots[index]; ++tried) {
            // Reached only when a whole lap has found each slot occupied.
            if (tried == slots) {
                throwNow(THROWF(InternalException) << "FixedObjectList: no free slot");
            }
            index = (index + 1) % slots;
        }
        m_slots[index] = std::move(ref);
        m_cursor = (index + 1) % slots;
        ++m_size;
        return index;
    }

    void FixedObjectList::eraseAt(std::uint32_t index)
    {
        if (m_slots.at(index)) {
            m_slots[index].reset();
            --m_size;
        }
    }

    void FixedObjectList::eraseItems(std::uint32_t count)
    {
        const std::uint32_t slots = slotCount();
        // Without this bound the loop below would never end once the ring was empty.
        count = std::min(count, m_size);
        // Steps by two; with an even slot count that orbit covers only half of the
        // ring, so after a whole lap without a release the cursor shifts by one.
        std::uint32_t idle = 0;
        while (count > 0) {
            if (m_slots[m_cursor]) {
                m_slots[m_cursor].reset();
                --m_size;
                --count;
                idle = 0;
            } else {
                ++idle;
            }
            // With 10 slots, the cursor at 0 and only slot 9 occupied, ten visits to even slots
            // end at 8; the single step then reaches 9.
            const std::uint32_t step = idle >= slots ? 1 : 2;
            if (step == 1) {
                idle = 0;
            }
            m_cursor = (m_cursor + step) % slots;
        }
    }

    void FixedObjectList::clear()
    {
        for (auto &slot : m_slots) {
            slot.reset();
        }
        m_size = 0;
        m_cursor = 0;
    }

}
