#include "core/threading/progressive_mutex.hpp"

namespace tvx
{

    using Clock = std::chrono::steady_clock;

    namespace
    {
        ProgressiveMutexDuration elapsedSince(Clock::time_point started)
        {
            return std::chrono::duration_cast<ProgressiveMutexDuration>(Clock::now() - started);
        }

        // Raised by the one waiter for the count (the writer mutex's holder) with
        // the wake mutex held, before it first tests the count; lowered as it stops
        // waiting.
        struct WaitingFlag
        {
            std::atomic<bool> &m_flag;
            explicit WaitingFlag(std::atomic<bool> &flag) : m_flag(flag) { m_flag.store(true); }
            WaitingFlag(const WaitingFlag &) = delete;
            WaitingFlag &operator=(const WaitingFlag &) = delete;
            ~WaitingFlag() { m_flag.store(false); }
        };
    }

    // Both the waiter's flag store and the count change are sequentially
    // consistent: either the releaser sees the flag, or the waiter sees the new
    // count before it sleeps.
    void progressive_mutex::notifyWaiter()
    {
        if (!m_waiting.load()) {
            return;
        }
        std::lock_guard<std::mutex> wake(m_wake_mutex);
        m_wake_cv.notify_one();
    }

    void progressive_mutex::scoped_lock::lock()
    {
        if (m_state == held_none) {
            readLock();
        } else {
            uniqueLock();
        }
    }

    // The state is set only once the count is taken, so that a failing platform call
    // never leaves the holder claiming a share that its destructor would give back.
    void progressive_mutex::scoped_lock::readLock()
    {
        if (m_state == held_read) {
            return;
        }
        auto &count = m_mutex->m_reader_count;
        for (;;) {
            auto value = count.load();
            if (value == val_unique) {
                // Blocks until the unique holder lets go.
                m_mutex->m_writer_mutex.lock();
                m_mutex->m_writer_mutex.unlock();
                continue;
            }
            if (count.compare_exchange_weak(value, value + 1)) {
                break;
            }
        }
        m_state = held_read;
    }

    bool progressive_mutex::scoped_lock::readLockWait(ProgressiveMutexDuration budget)
    {
        if (m_state == held_read) {
            return true;
        }
        auto &count = m_mutex->m_reader_count;
        for (;;) {
            auto value = count.load();
            if (value != val_unique) {
                if (count.compare_exchange_weak(value, value + 1)) {
                    m_state = held_read;
                    return true;
                }
                continue;
            }
            if (budget.count() <= 0) {
                return false;
            }
            // A steady deadline: a change of the wall clock must not stretch or cut the budget.
            const auto started = Clock::now();
            if (!m_mutex->m_writer_mutex.try_lock_until(started + budget)) {
                return false;
            }
            m_mutex->m_writer_mutex.unlock();
            budget -= elapsedSince(started);
        }
    }

    bool progressive_mutex::scoped_lock::tryTakeUnique()
    {
        auto expected = val_zero;
        return m_mutex->m_reader_count.compare_exchange_strong(expected, val_unique);
    }

    void progressive_mutex::scoped_lock::waitAndTakeUnique()
    {
        auto &count = m_mutex->m_reader_count;
        for (;;) {
            {
                std::unique_lock<std::mutex> wake(m_mutex->m_wake_mutex);
                const WaitingFlag waiting(m_mutex->m_waiting);
                m_mutex->m_wake_cv.wait(wake, [&count] { return count.load() == val_zero; });
            }
            // A reader may come in between the wake-up and the swap.
            if (tryTakeUnique()) {
                return;
            }
        }
    }

    void progressive_mutex::scoped_lock::uniqueLock()
    {
        if (m_state == val_unique) {
            return;
        }
        if (m_state == held_read) {
            release();
        }
        std::unique_lock<std::timed_mutex> writer(m_mutex->m_writer_mutex);
        waitAndTakeUnique();
        writer.release();
        m_state = val_unique;
    }

    bool progressive_mutex::scoped_lock::uniqueLockWait(ProgressiveMutexDuration budget)
    {
        if (m_state == val_unique) {
            return true;
        }
        if (m_state == held_read) {
            release();
        }
        auto &count = m_mutex->m_reader_count;
        std::unique_lock<std::timed_mutex> writer(m_mutex->m_writer_mutex);
        std::unique_lock<std::mutex> wake(m_mutex->m_wake_mutex);
        const WaitingFlag waiting(m_mutex->m_waiting);
        for (;;) {
            while (count.load() != val_zero) {
                if (budget.count() <= 0) {
                    return false;
                }
                const auto started = Clock::now();
                if (m_mutex->m_wake_cv.wait_until(wake, started + budget) == std::cv_status::timeout) {
                    return false;
                }
                budget -= elapsedSince(started);
            }
            wake.unlock();
            if (tryTakeUnique()) {
                writer.release();
                m_state = val_unique;
                return true;
            }
            wake.lock();
        }
    }

    bool progressive_mutex::scoped_lock::upgradeToUniqueLock()
    {
        if (m_state == val_unique) {
            return true;
        }
        // Failing instead of waiting: two readers that both upgrade never wait for each other.
        if (!m_mutex->m_writer_mutex.try_lock()) {
            return false;
        }
        std::unique_lock<std::timed_mutex> writer(m_mutex->m_writer_mutex, std::adopt_lock);
        if (m_state == held_read) {
            // Our share goes now; no waiter needs waking, as we hold the writer mutex.
            m_state = held_none;
            if (m_mutex->m_reader_count.fetch_sub(1) == 1 && tryTakeUnique()) {
                writer.release();
                m_state = val_unique;
                return true;
            }
        }
        waitAndTakeUnique();
        writer.release();
        m_state = val_unique;
        return true;
    }

    void progressive_mutex::scoped_lock::releaseRead()
    {
        m_state = held_none;
        if (m_mutex->m_reader_count.fetch_sub(1) == 1) {
            m_mutex->notifyWaiter();
        }
    }

    void progressive_mutex::scoped_lock::downgradeLock()
    {
        if (m_state == val_unique) {
            // Readers blocked on the writer mutex proceed when it is unlocked.
            m_mutex->m_reader_count.exchange(1);
            m_state = held_read;
            m_mutex->m_writer_mutex.unlock();
        } else if (m_state == held_read) {
            releaseRead();
        }
    }

    void progressive_mutex::scoped_lock::release()
    {
        if (m_state == val_unique) {
            m_mutex->m_reader_count.exchange(val_zero);
            m_state = held_none;
            m_mutex->m_writer_mutex.unlock();
            m_mutex->notifyWaiter();
        } else if (m_state == held_read) {
            releaseRead();
        }
    }

}
