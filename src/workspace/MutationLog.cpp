/*
 * Keeps one small state per slot and lets a change mark every open one. m_all_marked is a shortcut
 * for repeated changes and may be true only while no slot holds 0, so every step that can bring in
 * a 0 clears it.
 */
#include "workspace/MutationLog.hpp"

#include <algorithm>

namespace tvx
{

    MutationLog::MutationLog(int n) : m_slots(n > 0 ? static_cast<std::size_t>(n) : 0, 0) {}

    void MutationLog::beginLocked(unsigned slot)
    {
        // Slots skipped by the growth count as not open: slot 2 on an empty log gives -1, -1, 0.
        if (m_slots.size() < std::size_t(slot) + 1) {
            m_slots.resize(std::size_t(slot) + 1, -1);
        }
        m_slots[slot] = 0;
        m_all_marked = false;
    }

    void MutationLog::onDirty()
    {
        if (m_all_marked) {
            return;
        }
        for (auto &value : m_slots) {
            if (value == 0) {
                value = 1;
            }
        }
        m_all_marked = true;
    }

    bool MutationLog::endLocked(unsigned slot)
    {
        if (slot >= m_slots.size()) {
            return false;
        }
        const bool result = m_slots[slot] == 1;
        m_slots[slot] = -1;
        // Also drops gaps before the ended slot: ending slot 2 of 1, -1, 1 leaves just 1.
        while (!m_slots.empty() && m_slots.back() == -1) {
            m_slots.pop_back();
        }
        return result;
    }

    void MutationLog::endAllLocked(const std::function<void(unsigned)> &f)
    {
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i] == 1) {
                f(static_cast<unsigned>(i));
            }
        }
        m_slots.clear();
        m_all_marked = false;
    }

    void MutationLog::add(const MutationLog &other)
    {
        if (m_slots.size() < other.m_slots.size()) {
            m_slots.resize(other.m_slots.size(), -1);
        }
        for (std::size_t i = 0; i < other.m_slots.size(); ++i) {
            // The maximum merges correctly because the states are ordered: changed beats open, and
            // open beats not open.
            m_slots[i] = std::max(m_slots[i], other.m_slots[i]);
        }
        m_all_marked = false;
    }

}
