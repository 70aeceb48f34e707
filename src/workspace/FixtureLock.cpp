#include "workspace/FixtureLock.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/Fixture.hpp"

namespace tvx
{

    FixtureLock::FixtureLock(const swine_ptr<Fixture> &fixture) : FixtureLock(swine_ptr<Fixture>(fixture)) {}

    FixtureLock::FixtureLock(swine_ptr<Fixture> &&fixture)
        : m_fixture(std::move(fixture))
        , m_lock(m_fixture->getMutex())
    {
        if (m_fixture->getAccessType() != AccessType::READ_WRITE) {
            throwNow(THROWF(InputException) << "Cannot modify read-only prefix: " << m_fixture->getPrefix().getName());
        }
        m_fixture->onUpdated();
    }

}
