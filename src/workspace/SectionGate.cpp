#include "workspace/SectionGate.hpp"

#include <atomic>
#include <thread>

namespace tvx
{

    void SectionGate::lock()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return !m_exclusive && m_shared == 0; });
        m_exclusive = true;
    }

    bool SectionGate::try_lock()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_exclusive || m_shared != 0) {
            return false;
        }
        m_exclusive = true;
        return true;
    }

    void SectionGate::unlock()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_exclusive = false;
        }
        m_condition.notify_all();
    }

    void SectionGate::lock_shared()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return !m_exclusive; });
        ++m_shared;
    }

    bool SectionGate::try_lock_shared()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_exclusive) {
            return false;
        }
        ++m_shared;
        return true;
    }

    void SectionGate::unlock_shared()
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            last = --m_shared == 0;
        }
        if (last) {
            m_condition.notify_all();
        }
    }

    // The gate's state lives in its two words, used only as atomics here: the
    // holder word is the holder's thread pointer (the value pthread_self gives,
    // read from the thread register) with WAITERS while a thread may sleep on the
    // condition; the level count changes with one atomic step. Taking a free gate
    // and giving back its last level are one atomic operation each; the mutex and
    // the condition serve sleepers only, and only a release that saw WAITERS
    // takes the mutex to wake them.
    namespace
    {
        constexpr std::uint64_t WAITERS = 1;

        // Never 0, and aligned: bit 0 is free for WAITERS.
        std::uint64_t threadWord() { return reinterpret_cast<std::uint64_t>(__builtin_thread_pointer()); }
    }

    void RecursiveGate::lock()
    {
        while (!try_lock()) {
            std::atomic_ref<std::uint64_t> word(m_holder);
            std::unique_lock<std::mutex> sleep(m_mutex);
            std::uint64_t seen = word.load(std::memory_order_relaxed);
            if (seen == 0) {
                continue;
            }
            if (!(seen & WAITERS) && !word.compare_exchange_strong(seen, seen | WAITERS, std::memory_order_relaxed)) {
                continue;
            }
            // The releaser frees the word before it takes the mutex to wake us.
            seen |= WAITERS;
            m_condition.wait(sleep, [&] { return word.load(std::memory_order_relaxed) != seen; });
        }
    }

    bool RecursiveGate::try_lock()
    {
        const std::uint64_t self = threadWord();
        std::atomic_ref<std::uint64_t> word(m_holder);
        std::atomic_ref<std::uint64_t> levels(m_levels);
        for (;;) {
            std::uint64_t seen = 0;
            if (word.compare_exchange_strong(seen, self, std::memory_order_acquire)) {
                levels.store(1, std::memory_order_relaxed);
                return true;
            }
            if ((seen & ~WAITERS) != self) {
                return false;
            }
            std::uint64_t held = levels.load(std::memory_order_relaxed);
            while (held != 0) {
                if (levels.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
                    return true;
                }
            }
            // Another thread gave back the last level and is about to free the word.
            std::this_thread::yield();
        }
    }

    void RecursiveGate::unlock()
    {
        if (std::atomic_ref<std::uint64_t>(m_levels).fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        if (std::atomic_ref<std::uint64_t>(m_holder).exchange(0, std::memory_order_release) & WAITERS) {
            { std::lock_guard<std::mutex> wake(m_mutex); }
            m_condition.notify_all();
        }
    }

}
