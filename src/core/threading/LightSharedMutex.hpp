#pragma once

#include <atomic>
#include <cstdint>
#include <sched.h>

namespace tvx
{

    // A reader-writer mutex of one word, for a lock whose writer runs once per
    // object a walk makes: taking it free and letting it go with nobody waiting
    // are one atomic operation each, inline. A thread kept out by a writer sleeps
    // on the word (a futex) and is woken by the writer's release; a writer kept
    // out by readers only yields and looks again.
    // SharedLockable, so std::unique_lock and std::shared_lock take it. Readers
    // are not held back by a waiting writer: for locks whose readers are rare.
    // Not recursive. REQUIRES: each unlock by the thread holding that lock.
    class LightSharedMutex
    {
    public:
        LightSharedMutex() = default;
        LightSharedMutex(const LightSharedMutex &) = delete;
        LightSharedMutex &operator=(const LightSharedMutex &) = delete;

        void lock() noexcept
        {
            std::uint32_t state = 0;
            if (!m_state.compare_exchange_strong(state, WRITER, std::memory_order_acquire, std::memory_order_relaxed)) {
                lockContended(state);
            }
        }

        bool try_lock() noexcept
        {
            std::uint32_t state = m_state.load(std::memory_order_relaxed);
            while ((state & ~WAITERS) == 0) {
                if (m_state.compare_exchange_weak(state, state | WRITER, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    return true;
                }
            }
            return false;
        }

        void unlock() noexcept
        {
            // Held by a writer the word is WRITER, with WAITERS or not: no reader
            // counts itself in meanwhile, so the word can be cleared whole.
            if (m_state.exchange(0, std::memory_order_release) & WAITERS) {
                m_state.notify_all();
            }
        }

        void lock_shared() noexcept
        {
            std::uint32_t state = m_state.load(std::memory_order_relaxed);
            if ((state & WRITER) != 0 ||
                !m_state.compare_exchange_strong(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                lockSharedContended();
            }
        }

        void unlock_shared() noexcept
        {
            const std::uint32_t before = m_state.fetch_sub(1, std::memory_order_release);
            // Nobody sleeps while only readers hold it (a writer kept out by them
            // yields); should the mark be there all the same, the last one wakes.
            if ((before & READERS) == 1 && (before & WAITERS) != 0) {
                wakeAll();
            }
        }

    private:
        // The reader count in the low bits; WAITERS: a thread may sleep on the word.
        static constexpr std::uint32_t WRITER = std::uint32_t(1) << 30;
        static constexpr std::uint32_t WAITERS = std::uint32_t(1) << 31;
        static constexpr std::uint32_t READERS = WRITER - 1;

        std::atomic<std::uint32_t> m_state = 0;

        // A sleeper marks the word first and sleeps only while it stays exactly as
        // it saw it: a release that clears the mark and wakes everyone sleeping
        // loses nobody, as each one woken marks it again before it sleeps again.
        void sleepWhile(std::uint32_t state) noexcept { m_state.wait(state, std::memory_order_relaxed); }

        bool markWaiting(std::uint32_t &state) noexcept
        {
            return (state & WAITERS) != 0 ||
                   m_state.compare_exchange_weak(state, state | WAITERS, std::memory_order_relaxed,
                                                 std::memory_order_relaxed);
        }

        void wakeAll() noexcept
        {
            m_state.fetch_and(~WAITERS, std::memory_order_relaxed);
            m_state.notify_all();
        }

        void lockContended(std::uint32_t state) noexcept
        {
            for (;;) {
                if ((state & ~WAITERS) == 0) {
                    if (m_state.compare_exchange_weak(state, state | WRITER, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                        return;
                    }
                    continue;
                }
                if ((state & WRITER) == 0) {
                    // Held by readers only. Readers that keep coming keep the word
                    // busy past every wake a sleeper would get (it wakes after the
                    // last one left and finds the next ones in): looking again after
                    // a yield catches the moment it is free, as a page map needs
                    // for its writer beside lookups from many threads.
                    sched_yield();
                    state = m_state.load(std::memory_order_relaxed);
                    continue;
                }
                if (!markWaiting(state)) {
                    continue;
                }
                sleepWhile(state | WAITERS);
                state = m_state.load(std::memory_order_relaxed);
            }
        }

        void lockSharedContended() noexcept
        {
            std::uint32_t state = m_state.load(std::memory_order_relaxed);
            for (;;) {
                if ((state & WRITER) == 0) {
                    if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                        return;
                    }
                    continue;
                }
                if (!markWaiting(state)) {
                    continue;
                }
                sleepWhile(state | WAITERS);
                state = m_state.load(std::memory_order_relaxed);
            }
        }
    };

}
