#include "workspace/SectionGate.hpp"

#include <pthread.h>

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

    void RecursiveGate::lock()
    {
        const auto self = static_cast<std::uint64_t>(pthread_self());
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return m_levels == 0 || m_holder == self; });
        m_holder = self;
        ++m_levels;
    }

    bool RecursiveGate::try_lock()
    {
        const auto self = static_cast<std::uint64_t>(pthread_self());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_levels != 0 && m_holder != self) {
            return false;
        }
        m_holder = self;
        ++m_levels;
        return true;
    }

    void RecursiveGate::unlock()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_levels != 0) {
                return;
            }
            m_holder = 0;
        }
        m_condition.notify_all();
    }

}
