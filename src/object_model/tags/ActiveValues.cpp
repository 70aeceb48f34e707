#include "object_model/tags/ActiveValues.hpp"

#include <algorithm>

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

    std::size_t ActiveValues::searchOrdered(std::uint64_t key) const
    {
        const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                                         [](const Entry &entry, std::uint64_t k) { return entry.m_key < k; });
        if (it == m_entries.end() || it->m_key != key) {
            return m_entries.size();
        }
        return static_cast<std::size_t>(it - m_entries.begin());
    }

    std::size_t ActiveValues::searchOrderedFrom(std::uint64_t key, std::size_t from) const
    {
        const std::size_t size = m_entries.size();
        if (from >= size || m_entries[from].m_key > key) {
            return searchOrdered(key);
        }
        // A walk of one tag's values skips a few entries at a time: steps that
        // double from the hint find its range in a few probes, not log n.
        std::size_t low = from + 1;
        std::size_t high = low;
        std::size_t step = 1;
        while (high < size && m_entries[high].m_key < key) {
            low = high + 1;
            high = low + step;
            step *= 2;
        }
        const auto it = std::lower_bound(m_entries.begin() + static_cast<std::ptrdiff_t>(low),
                                         m_entries.begin() + static_cast<std::ptrdiff_t>(std::min(high + 1, size)),
                                         key, [](const Entry &entry, std::uint64_t k) { return entry.m_key < k; });
        if (it == m_entries.end() || it->m_key != key) {
            return size;
        }
        return static_cast<std::size_t>(it - m_entries.begin());
    }

    PyObject *ActiveValues::find(std::uint64_t key) const
    {
        if (m_entries.empty()) {
            return nullptr;
        }
        std::size_t position = m_next;
        if (position >= m_entries.size() || m_entries[position].m_key != key) {
            if (m_ordered) {
                position = searchOrderedFrom(key, position);
                if (position == m_entries.size()) {
                    return nullptr;
                }
            } else {
                const Slot &slot = m_slots[indexOf(key)];
                if (slot.m_key != key) {
                    return nullptr;
                }
                position = slot.m_position;
            }
        }
        m_next = position + 1;
        if (position + PREFETCH_AHEAD < m_entries.size()) {
            __builtin_prefetch(m_entries[position + PREFETCH_AHEAD].m_object.get());
        }
        return m_entries[position].m_object.get();
    }

    void ActiveValues::insert(std::uint64_t key, PyObject *obj)
    {
        if (m_ordered) {
            if (m_entries.empty() || key > m_entries.back().m_key) {
                m_entries.push_back({key, HeldObject::fromBorrowed(obj)});
                return;
            }
            if (key == m_entries.back().m_key || searchOrdered(key) != m_entries.size()) {
                return;
            }
            buildSlots();
        }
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

    void ActiveValues::buildSlots()
    {
        m_ordered = false;
        std::size_t count = m_slots.empty() ? INITIAL_SLOTS : m_slots.size();
        while ((m_entries.size() + 1) * 2 > count) {
            count *= 2;
        }
        if (count != m_slots.size()) {
            std::vector<Slot>(count).swap(m_slots);
        }
        for (std::size_t position = 0; position < m_entries.size(); ++position) {
            Slot &target = m_slots[indexOf(m_entries[position].m_key)];
            target.m_key = m_entries[position].m_key;
            target.m_position = position;
        }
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
        } else if (!m_ordered) {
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
        m_ordered = true;
        // Front to back, the order the objects were named (and mostly allocated) in.
        for (std::size_t i = 0; i < released.size(); ++i) {
            if (i + PREFETCH_AHEAD < released.size()) {
                __builtin_prefetch(released[i + PREFETCH_AHEAD].m_object.get(), 1);
            }
            released[i].m_object.reset();
        }
    }

}
