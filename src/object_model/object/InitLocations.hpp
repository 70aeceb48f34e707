#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/collections/vector/SparseBoolMatrix.hpp"
#include "object_model/object/pack2.hpp"

namespace tvx::object_model
{

    // The locations (slot index, column) at which an initializer holds a value.
    // A constructor's few slots come first in a class: for those, one word of
    // column bits per slot, kept with the pooled initializer and cleared only as
    // far as it was used, so that marking a location neither allocates nor
    // resizes. Slots further out, and columns beyond a PACK_2 word's, go to a
    // sparse matrix of the same row width as before (which refuses a column past
    // it with "SparseBoolMatrix: column out of range"). No locks.
    class InitLocations
    {
    public:
        using Location = std::pair<std::uint32_t, std::uint32_t>;

        InitLocations() : m_far(pack2::COLUMNS, FAR_SORT_THRESHOLD) {}

        bool get(Location location) const
        {
            if (!isNear(location)) {
                return m_far_used && m_far.get(location);
            }
            return location.first < m_near_used && ((m_near[location.first] >> location.second) & 1) != 0;
        }

        void set(Location location, bool value)
        {
            if (!isNear(location)) {
                m_far.set(location, value);
                m_far_used = true;
                return;
            }
            const std::uint32_t slot = location.first;
            if (slot >= m_near_used) {
                if (!value) {
                    return;
                }
                if (slot >= m_near.size()) {
                    m_near.resize(slot + 1, 0);
                }
                m_near_used = slot + 1;
            }
            const std::uint32_t bit = std::uint32_t(1) << location.second;
            m_near[slot] = value ? (m_near[slot] | bit) : (m_near[slot] & ~bit);
        }

        // Every location reads false afterwards; the near words stay allocated.
        void clear()
        {
            for (std::uint32_t i = 0; i < m_near_used; ++i) {
                m_near[i] = 0;
            }
            m_near_used = 0;
            if (m_far_used) {
                m_far.clear();
                m_far_used = false;
            }
        }

    private:
        static constexpr std::uint32_t NEAR_SLOTS = 1024;
        static constexpr std::uint32_t FAR_SORT_THRESHOLD = 8;

        // Words below m_near_used may hold bits; those above are 0.
        std::vector<std::uint32_t> m_near;
        std::uint32_t m_near_used = 0;
        SparseBoolMatrix m_far;
        bool m_far_used = false;

        static bool isNear(Location location)
        {
            return location.first < NEAR_SLOTS && location.second <= pack2::COLUMNS;
        }
    };

}
