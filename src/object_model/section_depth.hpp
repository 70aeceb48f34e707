#pragma once

#include <algorithm>
#include <cstdint>

namespace tvx::object_model
{

    // What a factory made inside atomic sections, each entry tagged with the
    // depth it was made at (`m_depth`), settled at a flush: outside sections
    // every entry becomes permanent. Before a nested section begins at
    // depth + 1, the entries of approved inner sections belong to the section
    // at `depth`: a later cancel of it forgets them, one of the new inner
    // section does not.
    template <typename List> void settleAtDepth(List &pending, std::uint32_t depth)
    {
        if (depth == 0) {
            pending.clear();
            return;
        }
        for (auto &entry : pending) {
            entry.m_depth = std::min(entry.m_depth, depth);
        }
        std::erase_if(pending, [](const auto &entry) { return entry.m_depth == 0; });
    }

}
