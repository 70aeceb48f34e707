/*
 * Passes section events on to one process-wide list of hooks, in the order they were added. A
 * begin can fail halfway and is then undone; the other three events are noexcept.
 */
#include "workspace/SectionHooks.hpp"

#include <cstddef>
#include <vector>

namespace tvx
{

    namespace
    {
        // Filled at load, before any section begins; read only afterwards.
        std::vector<SectionHooks *> &allHooks()
        {
            static std::vector<SectionHooks *> hooks;
            return hooks;
        }
    }

    void addSectionHooks(SectionHooks &hooks) { allHooks().push_back(&hooks); }

    void sectionBegun(const AtomicContext &ctx)
    {
        auto &hooks = allHooks();
        // Counted before any hook runs, so a begin that a hook makes fail counts too.
        ++g_sections_begun;
        std::size_t told = 0;
        try {
            for (; told < hooks.size(); ++told) {
                hooks[told]->begun(ctx);
            }
        } catch (...) {
            // The one that threw let go of its own.
            while (told > 0) {
                // When the third hook throws, told is 2, so hooks 1 and 0 are told, the newest
                // first.
                hooks[--told]->ended(ctx);
            }
            throw;
        }
    }

    void sectionEnded(const AtomicContext &ctx) noexcept
    {
        for (SectionHooks *hooks : allHooks()) {
            hooks->ended(ctx);
        }
    }

    void sectionCancelling(const AtomicContext &ctx) noexcept
    {
        for (SectionHooks *hooks : allHooks()) {
            hooks->cancelling(ctx);
        }
    }

    void sectionCancelled(const AtomicContext &ctx) noexcept
    {
        for (SectionHooks *hooks : allHooks()) {
            hooks->cancelled(ctx);
        }
    }

}
