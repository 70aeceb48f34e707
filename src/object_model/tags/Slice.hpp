#pragma once

#include <cstdint>

#include "object_model/tags/SliceDef.hpp"

namespace tvx
{
    class FT_IteratorBase;
}

namespace tvx::object_model
{

    // A SliceDef running over one query iterator (not owned; it must outlive the
    // slice). A dropped iterator is the slice's end.
    class Slice
    {
    public:
        Slice() = default;
        // Skips to `start` at once; the slice ends when that already passes stop.
        Slice(FT_IteratorBase *iterator, const SliceDef &def);

        bool isEnd() const;
        // Writes the current key to `out` (when given) and moves to the next
        // position of the slice. REQUIRES: !isEnd().
        void next(void *out);
        // How many keys may be taken from the iterator directly, one step each, as
        // next() would take them: 0 unless the step is 1.
        std::uint64_t unitRun() const { return m_step == 1 && m_iterator ? m_stop - m_pos : 0; }
        // Counts n keys taken so. REQUIRES: n <= unitRun().
        void advance(std::uint64_t n)
        {
            m_pos += n;
            if (m_pos >= m_stop) {
                m_iterator = nullptr;
            }
        }
        // Takes back the last n keys counted by advance, to go on over `iterator`
        // from the first of them. REQUIRES: step 1, n keys advanced since the start.
        void rewind(FT_IteratorBase *iterator, std::uint64_t n)
        {
            m_pos -= n;
            m_iterator = iterator;
        }

    private:
        std::uint64_t m_start = 0;
        std::uint64_t m_stop = SliceDef::NO_STOP;
        std::int32_t m_step = 1;
        FT_IteratorBase *m_iterator = nullptr;
        std::uint64_t m_pos = 0;
    };

}
