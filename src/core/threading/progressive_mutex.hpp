#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tvx
{

    // Time budget of the timed lock operations.
    using ProgressiveMutexDuration = std::chrono::duration<std::int64_t, std::micro>;

    // A read/unique lock for lazily built structures: a holder climbs from nothing
    // to read to unique, may try to upgrade in place and may downgrade. Readers take
    // no mutex while no unique holder exists; a unique acquirer waits for the reader
    // count to reach 0 while new readers keep coming in.
    class progressive_mutex
    {
    public:
        class scoped_lock;

        progressive_mutex() = default;
        progressive_mutex(const progressive_mutex &) = delete;
        progressive_mutex &operator=(const progressive_mutex &) = delete;

        // A snapshot of the reader count (0 free, n readers, -1 unique), for
        // diagnostics and tests; it may change as soon as it is read.
        std::int32_t getReaderCount() const noexcept { return m_reader_count.load(); }

    private:
        std::atomic<std::int32_t> m_reader_count = 0;
        // Held by the unique holder from the start of its acquisition until it lets
        // go. Timed, because readLockWait waits for it with a deadline.
        std::timed_mutex m_writer_mutex;
        // Only the holder of the writer mutex ever waits here, so one notification
        // always reaches the one waiter there can be.
        std::mutex m_wake_mutex;
        std::condition_variable m_wake_cv;
        // Set by that waiter, under the wake mutex, before it tests the count: a
        // reader that lets the count reach 0 then takes the wake mutex only when
        // someone waits, instead of on every release.
        std::atomic<bool> m_waiting = false;

        // Wakes the waiter, if there is one. REQUIRES: the count change that the
        // waiter waits for is already made.
        void notifyWaiter();
    };

    // The holder of a lock on a progressive_mutex, used by one thread at a time. A
    // unique lock is released or downgraded on the thread that took it, as that
    // thread owns the writer mutex. Lock order: writer mutex before wake mutex.
    class progressive_mutex::scoped_lock
    {
    public:
        static constexpr std::int32_t val_unique = -1;
        static constexpr std::int32_t val_zero = 0;

        explicit scoped_lock(progressive_mutex &mutex) noexcept : m_mutex(&mutex) {}
        scoped_lock(const scoped_lock &) = delete;
        scoped_lock &operator=(const scoped_lock &) = delete;
        ~scoped_lock() { release(); }

        // Holding nothing: takes read. Holding read or unique: uniqueLock().
        void lock();
        // REQUIRES: unique not held (use downgradeLock), or this waits on itself.
        void readLock();
        // readLock() within the budget; true when read is held on return.
        // REQUIRES: unique not held.
        bool readLockWait(ProgressiveMutexDuration budget);
        // Gives up a held read lock first: whatever was read must be looked up again.
        void uniqueLock();
        // uniqueLock() with the wait for readers bounded by the budget (the wait for
        // another unique holder is not). On false nothing is held, not even a read
        // lock held on entry.
        bool uniqueLockWait(ProgressiveMutexDuration budget);
        // Turns read (or nothing) into unique without letting another unique holder
        // in between. False at once, with the held lock unchanged, when another
        // holder holds or is acquiring unique.
        bool upgradeToUniqueLock();
        // Unique becomes read, read becomes nothing.
        void downgradeLock();
        void release();

        // 0 nothing, 1 read, -1 unique.
        std::int32_t getState() const noexcept { return m_state; }

    private:
        static constexpr std::int32_t held_none = 0;
        static constexpr std::int32_t held_read = 1;

        progressive_mutex *const m_mutex;
        std::int32_t m_state = held_none;

        // REQUIRES: the writer mutex is held by this holder.
        void waitAndTakeUnique();
        bool tryTakeUnique();
        void releaseRead();
    };

}
