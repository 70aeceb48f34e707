/*
 * Fans each step of an atomic section out to the read/write fixtures and keeps the open sections
 * on one stack, innermost at the back. Beginning a section pushes it once the fixtures have
 * joined; ending or cancelling one first unwinds whatever is open above it, so sections close in
 * reverse order of opening. A fixture opened midway catches up by replaying the stack through
 * join. The stack holds raw pointers that are never deleted here, so a context must outlive its
 * entry.
 */
#include "workspace/AtomicSections.hpp"

#include <algorithm>
#include <exception>

#include "workspace/Fixture.hpp"

namespace tvx
{

    AtomicContext *AtomicSections::currentAtomicContext() const
    {
        return m_stack.empty() ? nullptr : m_stack.back();
    }

    void AtomicSections::forEachReadWrite(const std::function<void(Fixture &)> &fn) const
    {
        m_visit([&](Fixture &fixture) {
            if (fixture.getAccessType() == AccessType::READ_WRITE) {
                fn(fixture);
            }
        });
    }

    void AtomicSections::erase(AtomicContext *ctx)
    {
        auto it = std::find(m_stack.begin(), m_stack.end(), ctx);
        if (it != m_stack.end()) {
            m_stack.erase(it);
        }
    }

    void AtomicSections::preAtomic()
    {
        forEachReadWrite([](Fixture &fixture) { fixture.preAtomic(); });
    }

    void AtomicSections::beginAtomic(AtomicContext *ctx)
    {
        std::vector<Fixture *> joined;
        try {
            forEachReadWrite([&](Fixture &fixture) {
                fixture.beginAtomic(ctx);
                joined.push_back(&fixture);
            });
        } catch (...) {
            for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
                // Failures are swallowed so the remaining fixtures still get their cancel and the
                // caller sees the original error.
                try {
                    (*it)->cancelAtomic(ctx);
                } catch (...) {
                }
            }
            throw;
        }
        // Pushed only after the fixtures have joined, so a failed begin leaves the stack as it
        // was.
        m_stack.push_back(ctx);
    }

    void AtomicSections::endAtomic(AtomicContext *ctx)
    {
        // Besides ignoring a section that is not open, this guarantees that the loop below meets
        // ctx before the stack runs empty. With A, B, C open, ending B ends C, then B, and leaves
        // A.
        if (std::find(m_stack.begin(), m_stack.end(), ctx) == m_stack.end()) {
            return;
        }
        auto end = [&](AtomicContext *section) {
            forEachReadWrite([&](Fixture &fixture) {
                if (fixture.tryGetAtomicContext() == section) {
                    fixture.endAtomic(section);
                }
            });
        };
        // Sections still open inside this one end with it, keeping their changes:
        // their frames lie on top, and a frame left below them would stay open.
        while (m_stack.back() != ctx) {
            AtomicContext *inner = m_stack.back();
            end(inner);
            inner->onFramesDropped();
            m_stack.pop_back();
        }
        end(ctx);
        m_stack.pop_back();
    }

    void AtomicSections::cancelAtomic(AtomicContext *ctx)
    {
        if (std::find(m_stack.begin(), m_stack.end(), ctx) == m_stack.end()) {
            return;
        }
        // Holds the first failure until the stack is unwound; later ones are dropped.
        std::exception_ptr first;
        auto rollBack = [&](AtomicContext *section) {
            forEachReadWrite([&](Fixture &fixture) {
                if (fixture.tryGetAtomicContext() != section) {
                    return;
                }
                try {
                    fixture.cancelAtomic(section);
                } catch (...) {
                    if (!first) {
                        first = std::current_exception();
                    }
                }
            });
        };
        // Sections still open inside this one lose their frames first: theirs lie on top.
        while (m_stack.back() != ctx) {
            AtomicContext *inner = m_stack.back();
            rollBack(inner);
            inner->onFramesDropped();
            m_stack.pop_back();
        }
        rollBack(ctx);
        m_stack.pop_back();
        if (first) {
            std::rethrow_exception(first);
        }
    }

    void AtomicSections::detach()
    {
        forEachReadWrite([](Fixture &fixture) { fixture.detach(); });
    }

    void AtomicSections::join(Fixture &fixture)
    {
        std::size_t begun = 0;
        try {
            for (AtomicContext *ctx : m_stack) {
                fixture.beginAtomic(ctx);
                ++begun;
            }
        } catch (...) {
            while (begun > 0) {
                try {
                    // The decrement comes first: with two sections begun, index 1 is cancelled,
                    // then index 0. The stack itself is not changed.
                    fixture.cancelAtomic(m_stack[--begun]);
                } catch (...) {
                }
            }
            throw;
        }
    }

    void AtomicSections::rollbackAll()
    {
        if (m_stack.empty()) {
            return;
        }
        // The outermost goes last and takes the inner ones with it.
        AtomicContext *outermost = m_stack.front();
        // cancelAtomic notifies only the sections inside its argument, so the outermost is told
        // here, and beforehand because the cancel may rethrow a fixture's failure.
        outermost->onFramesDropped();
        cancelAtomic(outermost);
    }

}
