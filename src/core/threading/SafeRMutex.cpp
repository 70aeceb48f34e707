#include "core/threading/SafeRMutex.hpp"

namespace tvx
{

    void SafeRMutex::lockSlow(std::uintptr_t self)
    {
        for (;;) {
            std::uintptr_t word = m_word.load(std::memory_order_relaxed);
            if (word == FREE) {
                // Taken with the bit set: other waiters may still sleep, and the
                // next release must wake one of them.
                if (m_word.compare_exchange_weak(word, self | WAITERS, std::memory_order_acquire)) {
                    break;
                }
                continue;
            }
            if (!(word & WAITERS)) {
                if (!m_word.compare_exchange_weak(word, word | WAITERS, std::memory_order_relaxed)) {
                    continue;
                }
                word |= WAITERS;
            }
            m_word.wait(word, std::memory_order_relaxed);
        }
        m_count = 1;
    }

}
