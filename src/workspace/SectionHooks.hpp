#pragma once

#include <cstdint>

namespace tvx
{

    class AtomicContext;

    // State that the layers above keep in memory beside the store, and that a
    // section must follow as the store does: its cancel takes back what the
    // section changed there too (an instance still in its constructor holds its
    // values in memory until its record is made). Added once at load and never
    // removed. Called on the section owner's thread with the interpreter lock and
    // the API mutex held. A section dropped without the interpreter tells none:
    // what they keep for it must stay harmless under its (perhaps reused) address.
    class SectionHooks
    {
    public:
        virtual ~SectionHooks() = default;
        // The section has begun in every read/write fixture; a throw makes the
        // begin fail, after the hooks let go of what they kept for it.
        virtual void begun(const AtomicContext &ctx) = 0;
        // The section ends and nothing of it is rolled back (approved, or its
        // frames went with an enclosing section's end).
        virtual void ended(const AtomicContext &ctx) noexcept = 0;
        // The section's frames are about to be rolled back: the store still holds
        // what the section made.
        virtual void cancelling(const AtomicContext &ctx) noexcept = 0;
        // The section's frames were rolled back: the store is as the section's
        // begin found it (not told when the rollback failed; `ended` is, then).
        virtual void cancelled(const AtomicContext &) noexcept {}
    };

    void addSectionHooks(SectionHooks &hooks);

    // Each hook in the order added. sectionBegun: when one throws, the ones that
    // were told are told `ended`, then the throw propagates.
    void sectionBegun(const AtomicContext &ctx);
    void sectionEnded(const AtomicContext &ctx) noexcept;
    void sectionCancelling(const AtomicContext &ctx) noexcept;
    void sectionCancelled(const AtomicContext &ctx) noexcept;

    // How many sections began since load (under the API mutex): a change across a
    // call tells that it began one, which may still be open.
    inline std::uint64_t g_sections_begun = 0;
    inline std::uint64_t sectionsBegun() { return g_sections_begun; }

}
