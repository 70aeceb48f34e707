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
        m_mutex.lock();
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
        if (!m_mutex.try_lock()) {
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
            m_mutex.unlock();
        }
    }

}
