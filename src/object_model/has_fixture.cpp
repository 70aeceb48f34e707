#include "object_model/has_fixture.hpp"

#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::fixture_link
{

    namespace
    {
        [[noreturn]] void throwInaccessible()
        {
            throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, "getFixture", __LINE__)
                     << "Object instance inaccessible");
        }

        // A fixture is a Memspace at its start (its only base). Not a static_cast:
        // the fixture may already be destroyed, and only its block is read then.
        Fixture *fixtureOf(Memspace *memspace) { return reinterpret_cast<Fixture *>(memspace); }

        // Holds a weak reference that is never given back by this scope: the
        // bound object gives it back through release().
        union Kept
        {
            weak_swine_ptr<Fixture> m_ref;
            explicit Kept(const swine_ptr<Fixture> &fixture) : m_ref(fixture) {}
            ~Kept() {}
        };
    }

    void hold(const swine_ptr<Fixture> &fixture) { Kept kept(fixture); }

    void release(Memspace *memspace) noexcept
    {
        if (memspace) {
            swine_ptr<Fixture>::release_weak(fixtureOf(memspace));
        }
    }

    swine_ptr<Fixture> tryLockHeld(Memspace *memspace) noexcept
    {
        if (!memspace) {
            return {};
        }
        return swine_ptr<Fixture>::try_lock_weak(fixtureOf(memspace));
    }

    swine_ptr<Fixture> tryLock(Memspace *memspace) noexcept
    {
        swine_ptr<Fixture> fixture = tryLockHeld(memspace);
        // A closed fixture may outlive its close (a tag manager holds it): its
        // pages are gone, so its objects are as unreachable as a destroyed one's.
        if (fixture && fixture->isClosed()) {
            return {};
        }
        return fixture;
    }

    swine_ptr<Fixture> lock(Memspace *memspace)
    {
        swine_ptr<Fixture> fixture = tryLock(memspace);
        if (!fixture) {
            throwInaccessible();
        }
        return fixture;
    }

}
