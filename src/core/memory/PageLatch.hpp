#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tvx
{

    // A reader-writer latch of one word for the short sections of a page map: a
    // shared hold costs one compare-and-swap and one decrement, where a system
    // read-write lock costs a few dozen instructions a side. Readers never wait
    // for a writer that only waits (so a thread may hold it shared twice, as with
    // the system lock); a writer waits until no reader is left. Waiters yield.
    // Satisfies SharedLockable, for std::shared_lock and std::unique_lock.
    class PageLatch
    {
    public:
        PageLatch() = default;
        PageLatch(const PageLatch &) = delete;
        PageLatch &operator=(const PageLatch &) = delete;

        void lock_shared()
        {
            std::uint32_t state = m_state.load(std::memory_order_relaxed);
            for (;;) {
                if (state & WRITER) {
                    std::this_thread::yield();
                    state = m_state.load(std::memory_order_relaxed);
                    continue;
                }
                if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    return;
                }
            }
        }

        void unlock_shared() { m_state.fetch_sub(1, std::memory_order_release); }

        void lock()
        {
            for (;;) {
                std::uint32_t expected = 0;
                if (m_state.compare_exchange_weak(expected, WRITER, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    return;
                }
                std::this_thread::yield();
            }
        }

        void unlock() { m_state.store(0, std::memory_order_release); }

    private:
        static constexpr std::uint32_t WRITER = 0x80000000u;
        // The writer bit and the count of readers.
        std::atomic<std::uint32_t> m_state = 0;
    };

}
