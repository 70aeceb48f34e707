#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tvx
{

    // Per locked-section slot: -1 not open, 0 open and unchanged, 1 open and
    // changed. The vector never ends with -1 after endLocked.
    class MutationLog
    {
    public:
        explicit MutationLog(int n = 0);
        MutationLog(const MutationLog &) = default;
        MutationLog &operator=(const MutationLog &) = default;

        std::size_t size() const { return m_slots.size(); }
        const std::vector<std::int8_t> &getSlots() const { return m_slots; }

        void beginLocked(unsigned slot);
        void onDirty();
        // True when a change was recorded while the slot was open. A slot past the
        // end (ended twice) answers false and changes nothing.
        bool endLocked(unsigned slot);
        // Every slot with a recorded change, ascending; then no slot is open.
        void endAllLocked(const std::function<void(unsigned)> &f);
        // The larger value of each slot; this log grows to the other's size.
        void add(const MutationLog &other);

    private:
        std::vector<std::int8_t> m_slots;
        bool m_all_marked = false;
    };

}
