#pragma once

#include <cstdint>

namespace tvx
{

    class Memspace;
    class vtypeless;

    // A pointer's mark in the lists of its memory space (vtypeless::m_list_mark):
    // 0 unlisted, 1 + the position of its first entry in the modified list, or one
    // of these. Kept by Memspace and vtypeless only.
    namespace listed_pointers
    {

        // In the flush list only.
        constexpr std::uint32_t FLUSH_ONLY = UINT32_MAX;
        // Reset while listed: it no longer names its memory space, which still lists
        // it; the space is kept here until the pointer dies or the lists drop it.
        constexpr std::uint32_t ORPHAN = UINT32_MAX - 1;

        void keepOrphan(const vtypeless *ptr, Memspace &memspace);
        // Takes the orphan off the lists of the space it was reset in.
        void forgetOrphan(const vtypeless *ptr);
        // The space no longer lists the orphan.
        void dropOrphan(const vtypeless *ptr);

    }

}
