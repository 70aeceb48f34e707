#pragma once

#include <atomic>
#include <cstdint>

namespace tvx
{

    // A non-recursive mutex of one word, for locks taken on every object a walk
    // passes: taking it free and letting it go with nobody waiting are one atomic
    // operation each, inline, with no call into the C library. A thread that finds
    // it taken sleeps on the word (a futex) until the holder lets go. Lockable, so
    // std::lock_guard and std::unique_lock take it. Not fair, as std::mutex is not.
    // REQUIRES: unlock only by the thread that holds it.
    class LightMutex
    {
    public:
        LightMutex() = default;
        LightMutex(const LightMutex &) = delete;
        LightMutex &operator=(const LightMutex &) = delete;

        void lock() noexcept
        {
            std::uint32_t state = FREE;
            if (!m_state.compare_exchange_strong(state, HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
                lockContended(state);
            }
        }

        bool try_lock() noexcept
        {
            std::uint32_t state = FREE;
            return m_state.compare_exchange_strong(state, HELD, std::memory_order_acquire, std::memory_order_relaxed);
        }

        void unlock() noexcept
        {
            // Only a holder that someone may be waiting for wakes one of them.
            if (m_state.exchange(FREE, std::memory_order_release) == CONTENDED) {
                m_state.notify_one();
            }
        }

    private:
        // CONTENDED: held, and a thread may sleep on the word.
        static constexpr std::uint32_t FREE = 0;
        static constexpr std::uint32_t HELD = 1;
        static constexpr std::uint32_t CONTENDED = 2;

        std::atomic<std::uint32_t> m_state = FREE;

        // A thread that takes the word as CONTENDED may leave a waiter behind it,
        // so it marks the word so: its own unlock then wakes that waiter.
        void lockContended(std::uint32_t state) noexcept
        {
            if (state != CONTENDED) {
                state = m_state.exchange(CONTENDED, std::memory_order_acquire);
            }
            while (state != FREE) {
                m_state.wait(CONTENDED, std::memory_order_relaxed);
                state = m_state.exchange(CONTENDED, std::memory_order_acquire);
            }
        }
    };

}
