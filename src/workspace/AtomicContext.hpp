#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tvx
{

    // The process-wide state of atomic sections: the atomic mutex that an open
    // section holds, the identity of the execution that owns the sections, and the
    // per-thread depth of mutating API calls made for that owner. The section
    // object itself is built on these.
    class AtomicContext
    {
    public:
        // The relation of the calling execution to the active owner.
        enum OwnerRelation : int
        {
            NO_OWNER = 0,
            CURRENT_OWNER = 1,
            OTHER_OWNER = 2
        };

        // An operating-system thread together with its Python thread state: two
        // thread states on one thread are different executions.
        struct ExecutionIdentity
        {
            std::uint64_t m_thread_id = 0;
            const void *m_thread_state = nullptr;
        };

        // Locks the atomic mutex, waiting as long as needed.
        // REQUIRES: the caller does not hold the interpreter lock.
        static std::unique_lock<std::recursive_mutex> lock();
        // The atomic mutex when it can be had at once, else a lock that owns nothing.
        static std::unique_lock<std::recursive_mutex> tryLock();

        // Reads the thread state without the interpreter's own check, so it may be
        // called on threads without one and while the interpreter shuts down.
        static ExecutionIdentity getCurrentExecutionIdentity();
        static bool isSameExecution(const ExecutionIdentity &a, const ExecutionIdentity &b);

        // Enter the owner state for one section: the first makes the caller the
        // owner; a nested one from another execution throws InternalException
        // "tvx atomic owner changed during nested atomic operation".
        static void beginActiveOwner();
        // Leaves it for one section; at depth 0 the owner is forgotten.
        static void endActiveOwner();

        static OwnerRelation getOwnerRelation();
        static bool isOwnedByCurrentExecution() { return getOwnerRelation() == CURRENT_OWNER; }

        // For OTHER_OWNER: waits, with the interpreter lock released, until the atomic
        // mutex is free; otherwise returns at once. Callers check the relation again.
        // REQUIRES (OTHER_OWNER): the caller holds the interpreter lock.
        static void waitIfBlockedByOwnerRelation(OwnerRelation relation);
        static void waitIfBlockedByActiveOwner() { waitIfBlockedByOwnerRelation(getOwnerRelation()); }

        static bool isMutatingApiAtomicOwner() { return m_mutating_api_atomic_owner_depth > 0; }
        static void enterMutatingApiAtomicOwner() { ++m_mutating_api_atomic_owner_depth; }
        static void exitMutatingApiAtomicOwner() { --m_mutating_api_atomic_owner_depth; }

    private:
        static std::recursive_mutex m_atomic_mutex;
        static std::mutex m_owner_state_mutex;
        // Written under m_owner_state_mutex; read without it to tell "no owner" fast.
        static std::atomic<std::int32_t> m_active_depth;
        static ExecutionIdentity m_owner_identity;
        static thread_local std::int32_t m_mutating_api_atomic_owner_depth;
    };

}
