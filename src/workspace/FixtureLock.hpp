#pragma once

#include <shared_mutex>

#include "core/memory/swine_ptr.hpp"

namespace tvx
{

    class Fixture;
    // A thread's list of the fixture locks it holds (FixtureLock.cpp).
    struct HeldFixtureLocks;

    // Held while changing stored objects: keeps the fixture alive, holds its
    // mutex shared (no commit, refresh or close meanwhile) and marks it updated.
    // InputException "Cannot modify read-only prefix: " + name on a read-only
    // fixture. REQUIRES: a live fixture; not held across a commit of it on the
    // same thread.
    class FixtureLock
    {
    public:
        explicit FixtureLock(const swine_ptr<Fixture> &fixture);
        // Takes the caller's reference over: no count of its own.
        explicit FixtureLock(swine_ptr<Fixture> &&fixture);

        ~FixtureLock();

        FixtureLock(const FixtureLock &) = delete;
        FixtureLock &operator=(const FixtureLock &) = delete;

        // Whether the calling thread holds a fixture lock on the fixture: a
        // commit of it there would wait for itself.
        static bool isHeldHere(const Fixture &fixture);

        Fixture &operator*() const { return *m_fixture; }
        Fixture *operator->() const { return m_fixture.get(); }
        const swine_ptr<Fixture> &getFixture() const { return m_fixture; }

    private:
        swine_ptr<Fixture> m_fixture;
        std::shared_lock<std::shared_mutex> m_lock;
        // The making thread's list of held locks: released on that thread (as
        // the shared lock must be), the lock reaches it without a thread-local lookup.
        HeldFixtureLocks *m_held = nullptr;
    };

}
