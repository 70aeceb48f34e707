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
        if (m_entries.empty()) {
            return nullptr;
        }
        std::size_t position = m_next;
        if (position >= m_entries.size() || m_entries[position].m_key != key) {
            const Slot &slot = m_slots[indexOf(key)];
            if (slot.m_key != key) {
                return nullptr;
            }
            position = slot.m_position;
        }
        m_next = position + 1;
        if (position + PREFETCH_AHEAD < m_entries.size()) {
            __builtin_prefetch(m_entries[position + PREFETCH_AHEAD].m_object.get());
        }
        return m_entries[position].m_object.get();
    }

    void ActiveValues::insert(std::uint64_t key, PyObject *obj)
    {
        // At most half full: probes stay short and a free slot always exists.
        if ((m_entries.size() + 1) * 2 > m_slots.size()) {
            grow();
        }
        Slot &slot = m_slots[indexOf(key)];
        if (slot.m_key == key) {
            return;
        }
        m_entries.push_back({key, HeldObject::fromBorrowed(obj)});
        slot.m_key = key;
        slot.m_position = m_entries.size() - 1;
    }

    void ActiveValues::grow()
    {
        std::vector<Slot>(m_slots.empty() ? INITIAL_SLOTS : m_slots.size() * 2).swap(m_slots);
        for (std::size_t position = 0; position < m_entries.size(); ++position) {
            Slot &target = m_slots[indexOf(m_entries[position].m_key)];
            target.m_key = m_entries[position].m_key;
            target.m_position = position;
        }
    }

    void ActiveValues::clear()
    {
        m_next = 0;
        // The table is empty before any hold goes: a release may run Python code.
        std::vector<Entry> released;
        released.swap(m_entries);
        if (m_slots.size() > KEPT_SLOTS) {
            std::vector<Slot>().swap(m_slots);
        } else {
            // Only the slots in use are emptied. Each key is still in its slot
            // when its turn comes, so the probe passes the slots emptied before it.
            const std::size_t mask = m_slots.size() - 1;
            for (const Entry &entry : released) {
                std::size_t i = hashOf(entry.m_key) & mask;
                while (m_slots[i].m_key != entry.m_key) {
                    i = (i + 1) & mask;
                }
                m_slots[i] = Slot();
            }
        }
        // Front to back, the order the objects were named (and mostly allocated) in.
        for (std::size_t i = 0; i < released.size(); ++i) {
            if (i + PREFETCH_AHEAD < released.size()) {
                __builtin_prefetch(released[i + PREFETCH_AHEAD].m_object.get(), 1);
            }
            released[i].m_object.reset();
        }
    }

}
