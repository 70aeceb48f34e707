#include "workspace/FixtureLock.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/Fixture.hpp"

namespace tvx
{

    namespace
    {
        // The fixtures this thread holds locks on, one entry per lock.
        thread_local std::vector<const Fixture *> t_held;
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
        t_held.push_back(m_fixture.get());
    }

    FixtureLock::~FixtureLock()
    {
        const auto it = std::find(t_held.rbegin(), t_held.rend(), m_fixture.get());
        if (it != t_held.rend()) {
            t_held.erase(std::next(it).base());
        }
    }

    bool FixtureLock::isHeldHere(const Fixture &fixture)
    {
        return std::find(t_held.begin(), t_held.end(), &fixture) != t_held.end();
    }

}
