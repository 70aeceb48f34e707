#pragma once

#include <functional>
#include <vector>

#include "workspace/AtomicContext.hpp"

namespace tvx
{

    class Fixture;

    // The workspace's side of atomic sections: the stack of open sections,
    // outermost first, and their begin, end and cancel over every read/write
    // fixture. A fixture takes part in the sections it holds a frame of; ends
    // and cancels act on the fixtures whose innermost frame is the section's.
    class AtomicSections : public AtomicContext::Host
    {
    public:
        // Calls its argument with every open fixture; read-only ones are skipped here.
        using FixtureVisitor = std::function<void(const std::function<void(Fixture &)> &)>;

        explicit AtomicSections(FixtureVisitor visit) : m_visit(std::move(visit)) {}

        AtomicContext *currentAtomicContext() const override;
        void preAtomic() override;
        // A fixture failing to join makes those already joined cancel their frame.
        void beginAtomic(AtomicContext *ctx) override;
        // Sections still open inside ctx end with it, keeping their changes.
        void endAtomic(AtomicContext *ctx) override;
        // Visits every fixture even when one fails, takes ctx off the stack, then
        // rethrows the first failure.
        void cancelAtomic(AtomicContext *ctx) override;
        void detach() override;

        // A read/write fixture opened now joins every open section, outermost
        // first; a failure leaves it in none.
        void join(Fixture &fixture);
        // Closing inside sections: every open section's frames rolled back in each
        // read/write fixture, innermost first, and the stack emptied, as by
        // cancelAtomic. Touches no wrapper and no lock of the owner.
        void rollbackAll();

        bool empty() const { return m_stack.empty(); }
        const std::vector<AtomicContext *> &getStack() const { return m_stack; }

    private:
        FixtureVisitor m_visit;
        std::vector<AtomicContext *> m_stack;

        void forEachReadWrite(const std::function<void(Fixture &)> &fn) const;
        void erase(AtomicContext *ctx);
    };

}
