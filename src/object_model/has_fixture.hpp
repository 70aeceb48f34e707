#pragma once

#include <utility>

#include "core/memory/Memspace.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{

    class Fixture;
    class Memspace;

    namespace fixture_link
    {
        // One more weak reference on the fixture's block. REQUIRES: a live fixture.
        void hold(const swine_ptr<Fixture> &fixture);
        // Gives back the weak reference held on the fixture that the memory space
        // is; a null space holds none.
        void release(Memspace *memspace) noexcept;
        // A strong reference to the fixture the memory space is, or empty when the
        // space is null or the fixture already gone or closed.
        swine_ptr<Fixture> tryLock(Memspace *memspace) noexcept;
        // As tryLock, closed fixtures included: for bookkeeping that reaches no
        // page (leaving a collector's registry, say).
        swine_ptr<Fixture> tryLockHeld(Memspace *memspace) noexcept;
        // As tryLock; InternalException "Object instance inaccessible" when empty.
        swine_ptr<Fixture> lock(Memspace *memspace);
        // Whether tryLock would give a fixture; takes no reference. Inline, as a
        // template so that only its callers need Fixture complete: a member read
        // asks it several times. A fixture is a Memspace at its start; only its
        // block is read while it may be gone.
        template <typename F = Fixture> bool isLive(Memspace *memspace) noexcept
        {
            return memspace && swine_ptr<F>::alive_weak(reinterpret_cast<F *>(memspace)) && !memspace->isClosed();
        }
    }

    // A persistent handle T (a v_object or a v_bvector) bound to the fixture whose
    // memory space holds its record. The link is the handle's own memory-space
    // pointer (a fixture is a Memspace at its start) plus one weak reference on
    // the fixture's block: the object never keeps its prefix open, and once the
    // fixture is gone getFixture() fails. No member of its own.
    //
    // Invariant: the handle's memory space is null, or it is the fixture and one
    // weak reference is held on it. Whatever resets or rebinds the handle goes
    // through unbindFixture / bindFixture.
    template <typename T> class has_fixture : public T
    {
    public:
        // Unbound: a null memory space, no weak reference.
        has_fixture() = default;

        // Builds T from `args`, which name the fixture's memory space (the fixture
        // itself, or an mptr into it) and decide whether T creates or opens a
        // record; then takes the weak reference, last, so that a failed build holds
        // none. An empty fixture takes none: T must then be built unbound.
        // REQUIRES: T ends up with the fixture as its memory space, or with none.
        template <typename... Args>
        explicit has_fixture(const swine_ptr<Fixture> &fixture, Args &&...args) : T(std::forward<Args>(args)...)
        {
            if (fixture) {
                fixture_link::hold(fixture);
            }
        }

        has_fixture(const has_fixture &) = delete;
        has_fixture &operator=(const has_fixture &) = delete;

        // Gives the weak reference back, then T goes.
        ~has_fixture() { fixture_link::release(this->m_memspace); }

        // A new strong reference to the fixture. InternalException "Object instance
        // inaccessible" when unbound, dead, or the fixture is gone or closed.
        swine_ptr<Fixture> getFixture() const { return fixture_link::lock(this->m_memspace); }
        // The same, or empty instead of the failure.
        swine_ptr<Fixture> tryGetFixture() const { return fixture_link::tryLock(this->m_memspace); }
        // Whether tryGetFixture would give one, without the reference's two atomic
        // updates: for a caller that won't touch the fixture.
        bool hasLiveFixture() const noexcept { return fixture_link::isLive(this->m_memspace); }
        // The fixture even when closed (still held by someone): only for what
        // reads no page of it.
        swine_ptr<Fixture> tryGetHeldFixture() const { return fixture_link::tryLockHeld(this->m_memspace); }

    protected:
        // Gives the weak reference back and clears the handle's memory space;
        // address and mapping are left for the caller to reset.
        void unbindFixture() noexcept
        {
            fixture_link::release(this->m_memspace);
            this->m_memspace = nullptr;
        }

        // Takes the weak reference for a handle that now has `fixture` as its
        // memory space. REQUIRES: unbound before the handle was pointed at it.
        void bindFixture(const swine_ptr<Fixture> &fixture)
        {
            if (fixture) {
                fixture_link::hold(fixture);
            }
        }
    };

}
