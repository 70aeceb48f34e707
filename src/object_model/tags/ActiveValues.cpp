#include "object_model/tags/ActiveValues.hpp"

namespace tvx::object_model
{

    namespace
    {
        constexpr std::size_t INITIAL_SLOTS = 64;
        // Kept across a clear up to this many slots; a larger table is freed.
        constexpr std::size_t KEPT_SLOTS = 4096;
    }

    std::size_t ActiveValues::indexOf(std::uint64_t key) const
    {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = hashOf(key) & mask;
        while (m_slots[i].m_key != 0 && m_slots[i].m_key != key) {
            i = (i + 1) & mask;
        }
        return i;
    }

    PyObject *ActiveValues::find(std::uint64_t key) const
    {
        if (m_count == 0) {
            return nullptr;
        }
        const Slot &slot = m_slots[indexOf(key)];
        return slot.m_key == key ? slot.m_object.get() : nullptr;
    }

    void ActiveValues::insert(std::uint64_t key, PyObject *obj)
    {
        // At most half full: probes stay short and a free slot always exists.
        if ((m_count + 1) * 2 > m_slots.size()) {
            grow();
        }
        Slot &slot = m_slots[indexOf(key)];
        if (slot.m_key == key) {
            return;
        }
        slot.m_key = key;
        slot.m_object = HeldObject::fromBorrowed(obj);
        ++m_count;
    }

    void ActiveValues::grow()
    {
        std::vector<Slot> old(m_slots.empty() ? INITIAL_SLOTS : m_slots.size() * 2);
        old.swap(m_slots);
        for (Slot &slot : old) {
            if (slot.m_key != 0) {
                Slot &target = m_slots[indexOf(slot.m_key)];
                target.m_key = slot.m_key;
                target.m_object = std::move(slot.m_object);
            }
        }
    }

    void ActiveValues::clear()
    {
        if (m_slots.size() > KEPT_SLOTS) {
            // Released as the old table goes.
            std::vector<Slot>().swap(m_slots);
        } else if (m_count != 0) {
            for (Slot &slot : m_slots) {
                slot.m_key = 0;
                slot.m_object.reset();
            }
        }
        m_count = 0;
    }

}
