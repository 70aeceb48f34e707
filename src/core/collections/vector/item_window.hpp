#pragma once

#include <cstddef>

namespace tvx
{

    // The items of a loaded block stored back to back (at any byte) and the item a
    // cursor stands on, for a reader that scans them in place instead of stepping
    // the cursor. Empty (a null current item) where the cursor has no such block.
    // The bytes stay valid while the cursor neither moves nor lets go of its block.
    struct ItemWindow
    {
        const std::byte *m_begin = nullptr;
        const std::byte *m_end = nullptr;
        const std::byte *m_current = nullptr;

        bool empty() const { return m_current == nullptr; }
    };

}
