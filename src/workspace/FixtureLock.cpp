/*
 * Locks a fixture for changes and keeps a per-thread list of such locks. Construction takes the
 * mutex shared, refuses a fixture that isn't read/write, flags it as updated and appends it to the
 * list; destruction takes one entry out, and isHeldHere searches the same list.
 */
#include "workspace/FixtureLock.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/Fixture.hpp"

namespace tvx
{

    struct HeldFixtureLocks
    {
        // One entry per lock, in the order they were taken.
        std::vector<const Fixture *> m_fixtures;
    };

    namespace
    {
        thread_local HeldFixtureLocks t_held;
    }

    FixtureLock::FixtureLock(const swine_ptr<Fixture> &fixture) : FixtureLock(swine_ptr<Fixture>(fixture)) {}

    FixtureLock::FixtureLock(swine_ptr<Fixture> &&fixture)
        : m_fixture(std::move(fixture))
        , m_lock(m_fixture->getMutex())
    {
        if (m_fixture->getAccessType() != AccessType::READ_WRITE) {
            throwNow(THROWF(InputException) << "Cannot modify read-only prefix: " << m_fixture->getPrefix().getName());
        }
        m_fixture->onUpdated();
        // Registered last: when the constructor throws above, the destructor doesn't run, so no
        // entry may exist yet.
        m_held = &t_held;
        m_held->m_fixtures.push_back(m_fixture.get());
    }

    FixtureLock::~FixtureLock()
    {
        // Locks nest: the one released is nearly always the last one taken.
        std::vector<const Fixture *> &held = m_held->m_fixtures;
        if (!held.empty() && held.back() == m_fixture.get()) {
            held.pop_back();
            return;
        }
        const auto it = std::find(held.rbegin(), held.rend(), m_fixture.get());
        if (it != held.rend()) {
            // A reverse iterator's base() lies one past its element, hence the step: releasing A
            // from {A, B} erases index 0.
            held.erase(std::next(it).base());
        }
    }

    bool FixtureLock::isHeldHere(const Fixture &fixture)
    {
        const std::vector<const Fixture *> &held = t_held.m_fixtures;
        return std::find(held.begin(), held.end(), &fixture) != held.end();
    }

}
