#pragma once

#include <atomic>
#include <type_traits>

namespace tvx
{

    // A latch kept in a few bits of a flag word that the owning object already has:
    // one thread does a one-time piece of work while the others that need it spin
    // until it is done. The set form works while no TEST bit is set and sets SET
    // when done; the reset form works while a TEST bit is set and clears SET when
    // done. BUSY marks the thread doing the work. Every update is a compare-and-swap
    // of the whole word, so the object's other bits are never disturbed.
    // Waiters spin without sleeping: for short work only.
    //
    // SOLE_WRITER: the word has no bits that others change behind the latch's back
    // (its owner writes it only while no latch is at work). While one thread holds
    // BUSY nobody else can then write the word, so the holder releases it with a
    // plain store: no compare-and-swap, and no full fence that would wait for the
    // work's own memory traffic.
    template <typename T, T TEST, T SET, T BUSY, bool SOLE_WRITER = false> class ROWO_Mutex
    {
        static_assert(std::is_unsigned_v<T>, "the flag word is an unsigned integer");
        static_assert((TEST & BUSY) == 0 && (SET & BUSY) == 0, "the busy bit is separate");

    public:
        // The guard of the busy bit of one flag word. When it ends still holding the
        // bit (the work threw), it clears the bit alone, so another thread can try.
        class WriteOnlyLock
        {
        public:
            explicit WriteOnlyLock(std::atomic<T> &flags) noexcept : m_flags(&flags) {}
            WriteOnlyLock(const WriteOnlyLock &) = delete;
            WriteOnlyLock &operator=(const WriteOnlyLock &) = delete;
            ~WriteOnlyLock()
            {
                if (m_locked) {
                    unlock();
                }
            }

            // The set form: false when the work is found done; true when this guard
            // took the busy bit and the caller must do the work and commit_set().
            // REQUIRES: the guard does not hold the bit.
            bool lockSet()
            {
                return acquire([](T word) { return (word & TEST) != 0; });
            }

            // The reset form: false when no TEST bit is set; true when this guard took
            // the busy bit and the caller must do the work and commit_reset().
            bool lockReset()
            {
                return acquire([](T word) { return (word & TEST) == 0; });
            }

            // Takes the busy bit whatever the other bits say.
            void lock()
            {
                acquire([](T) { return false; });
            }

            // The commits and unlock REQUIRE that the guard holds the bit.

            // Clears the busy bit and sets SET in one step.
            void commit_set() { replace([](T word) { return static_cast<T>((word & ~BUSY) | SET); }); }

            // Clears the busy bit and SET in one step.
            void commit_reset() { replace([](T word) { return static_cast<T>(word & ~(BUSY | SET)); }); }

            // Clears the busy bit alone.
            void unlock() { replace([](T word) { return static_cast<T>(word & ~BUSY); }); }

            bool isLocked() const noexcept { return m_locked; }

        private:
            std::atomic<T> *m_flags;
            bool m_locked = false;

            // Tests every value it would swap from, the ones that a failed swap
            // returns included: a thread that loses the race to a worker who has
            // just finished returns instead of doing the work a second time.
            template <typename Done> bool acquire(Done done)
            {
                for (;;) {
                    T word = m_flags->load(std::memory_order_acquire);
                    for (;;) {
                        if (done(word)) {
                            return false;
                        }
                        if ((word & BUSY) != 0) {
                            // Another thread is at the work: spin until it lets go.
                            break;
                        }
                        if (m_flags->compare_exchange_weak(word, static_cast<T>(word | BUSY), std::memory_order_acq_rel,
                                                           std::memory_order_acquire)) {
                            m_locked = true;
                            return true;
                        }
                    }
                }
            }

            template <typename Next> void replace(Next next)
            {
                T word = m_flags->load(std::memory_order_relaxed);
                if constexpr (SOLE_WRITER) {
                    m_flags->store(next(word), std::memory_order_release);
                } else {
                    while (!m_flags->compare_exchange_weak(word, next(word), std::memory_order_acq_rel,
                                                           std::memory_order_relaxed)) {
                    }
                }
                m_locked = false;
            }
        };
    };

}
