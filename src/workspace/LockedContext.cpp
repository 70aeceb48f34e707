#include "workspace/LockedContext.hpp"

#include <system_error>

namespace tvx
{

    std::shared_mutex LockedContext::m_locked_mutex;

    namespace
    {
        // Levels of the calling thread's shared hold.
        thread_local std::uint32_t t_shared_depth = 0;

        [[noreturn]] void throwErrc(std::errc code) { throw std::system_error(std::make_error_code(code)); }
    }

    LockedContext::SharedLock &LockedContext::SharedLock::operator=(SharedLock &&other) noexcept
    {
        if (this != &other) {
            if (m_owns) {
                unlock();
            }
            m_owns = std::exchange(other.m_owns, false);
        }
        return *this;
    }

    LockedContext::SharedLock::~SharedLock()
    {
        if (m_owns) {
            unlock();
        }
    }

    void LockedContext::SharedLock::unlock()
    {
        if (!m_owns) {
            throwErrc(std::errc::operation_not_permitted);
        }
        m_owns = false;
        if (--t_shared_depth == 0) {
            m_locked_mutex.unlock_shared();
        }
    }

    LockedContext::SharedLock LockedContext::lockShared()
    {
        if (t_shared_depth == 0) {
            // Retries while the reader count is at its maximum; throws on a deadlock report.
            m_locked_mutex.lock_shared();
        }
        ++t_shared_depth;
        SharedLock lock;
        lock.m_owns = true;
        return lock;
    }

    std::unique_lock<std::shared_mutex> LockedContext::lockUnique()
    {
        return std::unique_lock<std::shared_mutex>(m_locked_mutex);
    }

    std::unique_lock<std::shared_mutex> LockedContext::tryLockUnique()
    {
        return std::unique_lock<std::shared_mutex>(m_locked_mutex, std::try_to_lock);
    }

    LockedContext::LockedContext(std::shared_ptr<Host> host, SharedLock &&lock)
        : m_host(std::move(host))
        , m_slot(m_host->beginLocked())
        , m_lock(std::move(lock))
    {
    }

    void LockedContext::close()
    {
        // Asked again, the workspace would end the slot of whichever section holds it now.
        if (!m_lock.owns_lock()) {
            throwErrc(std::errc::resource_deadlock_would_occur);
        }
        m_host->endLocked(m_slot, [this](const std::string &name, std::uint64_t state_num) {
            m_mutation_log.emplace_back(name, state_num);
        });
        m_lock.unlock();
    }

}
