/*
 * Implements locked sections on top of one gate. A caller takes a shared hold, the constructor
 * asks the host for a slot and then takes over the hold, and close ends the slot, collects the
 * changed prefixes and only then gives the hold back. The auto-commit pass uses the exclusive side
 * of the same gate.
 */
#include "workspace/LockedContext.hpp"

#include <system_error>

#include "workspace/Workspace.hpp"

namespace tvx
{

    // Static, so sections of all workspaces in the process share it: an open section in one also
    // holds off a pass for another.
    SectionGate LockedContext::m_locked_mutex;

    namespace
    {
        [[noreturn]] void throwErrc(std::errc code) { throw std::system_error(std::make_error_code(code)); }
    }

    LockedContext::SharedLock &LockedContext::SharedLock::operator=(SharedLock &&other) noexcept
    {
        // Without this check a self-move would give back the hold it is meant to keep.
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
        // Cleared first so that the destructor cannot release the same hold again.
        m_owns = false;
        m_locked_mutex.unlock_shared();
    }

    LockedContext::SharedLock LockedContext::lockShared()
    {
        m_locked_mutex.lock_shared();
        SharedLock lock;
        lock.m_owns = true;
        return lock;
    }

    LockedContext::UniqueLock LockedContext::lockUnique() { return UniqueLock(m_locked_mutex); }

    LockedContext::UniqueLock LockedContext::tryLockUnique() { return UniqueLock(m_locked_mutex, std::try_to_lock); }

    namespace
    {
        // The workspace as a section's host; keeps it alive for the section.
        class WorkspaceSlots : public LockedContext::Host
        {
        public:
            explicit WorkspaceSlots(std::shared_ptr<Workspace> workspace) : m_workspace(std::move(workspace)) {}

            std::uint32_t beginLocked() override { return m_workspace->beginLocked(); }
            void endLocked(std::uint32_t slot, const LockedContext::Callback &callback) override
            {
                m_workspace->endLocked(slot, callback);
            }

        private:
            std::shared_ptr<Workspace> m_workspace;
        };
    }

    LockedContext::LockedContext(std::shared_ptr<Workspace> &workspace, SharedLock &&lock)
        : LockedContext(std::make_shared<WorkspaceSlots>(workspace), std::move(lock))
    {
    }

    // Members are initialised in the order the class declares them, so m_lock has to stay after
    // m_slot: when beginLocked throws, the caller's lock has not been moved from yet.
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
        // Runs with the hold still owned, so no auto-commit pass can slip in before the log is
        // complete.
        m_host->endLocked(m_slot, [this](const std::string &name, std::uint64_t state_num) {
            m_mutation_log.emplace_back(name, state_num);
        });
        m_lock.unlock();
    }

}
