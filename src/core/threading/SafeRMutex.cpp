#include "core/threading/SafeRMutex.hpp"

namespace tvx
{

    void SafeRMutex::lock()
    {
        const auto self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_count;
            return;
        }
        std::uint32_t state = FREE;
        if (!m_state.compare_exchange_strong(state, HELD, std::memory_order_acquire)) {
            // Mark it contended, then sleep until a release finds it free for us.
            if (state != CONTENDED) {
                state = m_state.exchange(CONTENDED, std::memory_order_acquire);
            }
            while (state != FREE) {
                m_state.wait(CONTENDED, std::memory_order_relaxed);
                state = m_state.exchange(CONTENDED, std::memory_order_acquire);
            }
        }
        m_owner.store(self, std::memory_order_relaxed);
        m_count = 1;
    }

    bool SafeRMutex::try_lock()
    {
        const auto self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_count;
            return true;
        }
        std::uint32_t state = FREE;
        if (!m_state.compare_exchange_strong(state, HELD, std::memory_order_acquire)) {
            return false;
        }
        m_owner.store(self, std::memory_order_relaxed);
        m_count = 1;
        return true;
    }

    void SafeRMutex::unlock()
    {
        if (--m_count == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            if (m_state.exchange(FREE, std::memory_order_release) == CONTENDED) {
                m_state.notify_one();
            }
        }
    }

}
