#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tvx
{

    // A recursive mutex that knows its owning thread: the owner may lock it again
    // and must unlock it as many times. A zero-filled one is free. Its state is one
    // atomic word (free, held, held with waiters): taking a free one and giving it
    // back make no system call; only a waiter sleeps, and only a holder that saw
    // waiters wakes one.
    class SafeRMutex
    {
    public:
        SafeRMutex() = default;
        SafeRMutex(const SafeRMutex &) = delete;
        SafeRMutex &operator=(const SafeRMutex &) = delete;

        void lock();
        // Locks when that needs no wait (free, or held by this thread); false otherwise.
        bool try_lock();
        // REQUIRES: called by the owning thread.
        void unlock();

        // True when the calling thread holds the mutex. Reads the owner without
        // locking: it can only match when this thread stored its own id.
        bool isOwnedByCurrentThread() const
        {
            return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
        }

    private:
        enum State : std::uint32_t
        {
            FREE = 0,
            HELD = 1,
            CONTENDED = 2
        };

        std::atomic<std::uint32_t> m_state {FREE};
        // Other threads read it while the owner may write it; relaxed suffices, as a
        // thread only ever finds its own id here when it stored it itself.
        std::atomic<std::thread::id> m_owner {};
        std::int32_t m_count = 0;
    };

}
