#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tvx
{

    // A shared/exclusive lock whose shared holds belong to no thread: a hold taken
    // on one thread may be given back on another, and a thread holding it shared
    // may take it shared again. Shared requests wait only while the exclusive side
    // is held, never for a waiting exclusive request (which waits until no shared
    // hold is left). Meets the standard's SharedMutex requirements otherwise, so
    // std::unique_lock and std::shared_lock work over it.
    class SectionGate
    {
    public:
        SectionGate() = default;
        SectionGate(const SectionGate &) = delete;
        SectionGate &operator=(const SectionGate &) = delete;

        void lock();
        bool try_lock();
        void unlock();

        void lock_shared();
        bool try_lock_shared();
        // REQUIRES: a shared hold, taken on any thread.
        void unlock_shared();

    private:
        std::mutex m_mutex;
        std::condition_variable m_condition;
        std::uint64_t m_shared = 0;
        bool m_exclusive = false;
    };

    // An exclusive lock that the thread holding it may take again, level by level,
    // and whose levels belong to no thread once taken: any thread may give one back
    // (a section ended on another thread than it began on). The last level given
    // back frees it for every thread. Meets the standard's Lockable requirements.
    class RecursiveGate
    {
    public:
        RecursiveGate() = default;
        RecursiveGate(const RecursiveGate &) = delete;
        RecursiveGate &operator=(const RecursiveGate &) = delete;

        void lock();
        bool try_lock();
        // REQUIRES: a level, taken on any thread.
        void unlock();

    private:
        std::mutex m_mutex;
        std::condition_variable m_condition;
        // Used only as atomics: the thread that took the first level (its thread pointer) with a
        // bit set while a thread may sleep on the condition, and the levels taken.
        alignas(8) std::uint64_t m_holder = 0;
        alignas(8) std::uint64_t m_levels = 0;
    };

}
