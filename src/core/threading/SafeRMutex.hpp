#pragma once

#include <atomic>
#include <cstdint>

namespace tvx
{

    // A recursive mutex that knows its owning thread: the owner may lock it again
    // and must unlock it as many times. A zero-filled one is free. Its state is one
    // atomic word, the owner's thread pointer and a waiters bit: taking a free one and
    // giving it back are one atomic operation each, with no call into the system
    // library; only a waiter sleeps, and only a holder that saw the bit wakes one.
    class SafeRMutex
    {
    public:
        SafeRMutex() = default;
        SafeRMutex(const SafeRMutex &) = delete;
        SafeRMutex &operator=(const SafeRMutex &) = delete;

        void lock()
        {
            const std::uintptr_t self = threadWord();
            std::uintptr_t word = FREE;
            if (m_word.compare_exchange_strong(word, self, std::memory_order_acquire)) {
                m_count = 1;
            } else if ((word & ~WAITERS) == self) {
                ++m_count;
            } else {
                lockSlow(self);
            }
        }

        // Locks when that needs no wait (free, or held by this thread); false otherwise.
        bool try_lock()
        {
            const std::uintptr_t self = threadWord();
            std::uintptr_t word = FREE;
            if (m_word.compare_exchange_strong(word, self, std::memory_order_acquire)) {
                m_count = 1;
                return true;
            }
            if ((word & ~WAITERS) == self) {
                ++m_count;
                return true;
            }
            return false;
        }

        // Held by no thread. Acquire: what the last holder wrote before it gave the
        // mutex back is seen.
        bool isFree() const { return m_word.load(std::memory_order_acquire) == FREE; }

        // Locks a free mutex only (not one held, by this thread or another).
        bool tryLockFree()
        {
            std::uintptr_t word = FREE;
            if (m_word.compare_exchange_strong(word, threadWord(), std::memory_order_acquire)) {
                m_count = 1;
                return true;
            }
            return false;
        }

        // REQUIRES: called by the owning thread.
        void unlock()
        {
            if (--m_count == 0 && (m_word.exchange(FREE, std::memory_order_release) & WAITERS)) {
                m_word.notify_one();
            }
        }

        // True when the calling thread holds the mutex. Read without ordering: the
        // word can only hold this thread's pointer when this thread stored it.
        bool isOwnedByCurrentThread() const
        {
            return (m_word.load(std::memory_order_relaxed) & ~WAITERS) == threadWord();
        }

    private:
        static constexpr std::uintptr_t FREE = 0;
        static constexpr std::uintptr_t WAITERS = 1;

        // The owner's thread pointer, or FREE; with WAITERS when a thread may sleep.
        std::atomic<std::uintptr_t> m_word {FREE};
        std::int32_t m_count = 0;

        // The calling thread's own pointer (the one pthread_self gives), read from
        // the thread register without a call. Never 0, and aligned: bit 0 is free.
        static std::uintptr_t threadWord() { return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()); }
        void lockSlow(std::uintptr_t self);
    };

}
