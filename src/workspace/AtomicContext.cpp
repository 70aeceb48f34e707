#include "workspace/AtomicContext.hpp"

#include <Python.h>

#include <pthread.h>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    std::recursive_mutex AtomicContext::m_atomic_mutex;
    std::mutex AtomicContext::m_owner_state_mutex;
    std::atomic<std::int32_t> AtomicContext::m_active_depth = 0;
    AtomicContext::ExecutionIdentity AtomicContext::m_owner_identity;
    thread_local std::int32_t AtomicContext::m_mutating_api_atomic_owner_depth = 0;

    namespace
    {
        const void *currentThreadState()
        {
#if PY_VERSION_HEX >= 0x030D0000
            return PyThreadState_GetUnchecked();
#else
            return _PyThreadState_UncheckedGet();
#endif
        }
    }

    std::unique_lock<std::recursive_mutex> AtomicContext::lock()
    {
        return std::unique_lock<std::recursive_mutex>(m_atomic_mutex);
    }

    std::unique_lock<std::recursive_mutex> AtomicContext::tryLock()
    {
        return std::unique_lock<std::recursive_mutex>(m_atomic_mutex, std::try_to_lock);
    }

    AtomicContext::ExecutionIdentity AtomicContext::getCurrentExecutionIdentity()
    {
        return {static_cast<std::uint64_t>(pthread_self()), currentThreadState()};
    }

    bool AtomicContext::isSameExecution(const ExecutionIdentity &a, const ExecutionIdentity &b)
    {
        return a.m_thread_id == b.m_thread_id && a.m_thread_state == b.m_thread_state;
    }

    void AtomicContext::beginActiveOwner()
    {
        const auto self = getCurrentExecutionIdentity();
        std::lock_guard<std::mutex> guard(m_owner_state_mutex);
        if (m_active_depth == 0) {
            m_owner_identity = self;
        } else if (!isSameExecution(m_owner_identity, self)) {
            throwNow(THROWF(InternalException) << "tvx atomic owner changed during nested atomic operation");
        }
        ++m_active_depth;
    }

    void AtomicContext::endActiveOwner()
    {
        std::lock_guard<std::mutex> guard(m_owner_state_mutex);
        if (--m_active_depth == 0) {
            m_owner_identity = {};
        }
    }

    AtomicContext::OwnerRelation AtomicContext::getOwnerRelation()
    {
        // The usual case, without the mutex: a depth read as 0 is as current as one
        // read under it (nothing else is needed to answer).
        if (m_active_depth.load(std::memory_order_acquire) == 0) {
            return NO_OWNER;
        }
        const auto self = getCurrentExecutionIdentity();
        std::lock_guard<std::mutex> guard(m_owner_state_mutex);
        if (m_active_depth == 0) {
            return NO_OWNER;
        }
        return isSameExecution(m_owner_identity, self) ? CURRENT_OWNER : OTHER_OWNER;
    }

    void AtomicContext::waitIfBlockedByOwnerRelation(OwnerRelation relation)
    {
        if (relation != OTHER_OWNER) {
            return;
        }
        python::WithGIL_Unlocked unlocked;
        std::lock_guard<std::recursive_mutex> wait(m_atomic_mutex);
    }

}
