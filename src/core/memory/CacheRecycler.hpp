#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/memory/FixedList.hpp"
#include "core/memory/ResourceLock.hpp"

namespace tvx
{

    // Bounds the memory of all cached range locks of a process. The page maps hold
    // weak references only; the recycler holds the strong references that keep
    // recently used locks alive, in two LRU lists (list 1 for no_cache locks), and
    // drops the oldest ones nobody else holds and that are clean once the total
    // passes the capacity. Before it evicts it asks for dirty bytes to be flushed;
    // after each eviction pass it lets the owner prune what evictions left behind.
    // Passes that free little are spaced out by an exponential back-off on a
    // steady clock. One mutex guards everything but the use of a lock already
    // listed: that only takes a stamp of a use counter, and a lock's place in
    // its list stands for the use stamped when it was put there. Before a list
    // is walked (evictions, forEach) the locks used since are moved to where
    // their last stamp puts them, so the order is exactly that of the uses.
    class CacheRecycler
    {
    public:
        using LockList = FixedList<std::shared_ptr<ResourceLock>>;
        // Called with the mutex held: must not call back into the recycler.
        using FlushDirtyCallback = std::function<void(std::uint64_t bytes)>;
        // Called after the mutex is released, with whether the list now fits.
        using AfterFlushCallback = std::function<bool(bool fits)>;
        // Nanoseconds of a steady clock.
        using Clock = std::function<std::int64_t()>;

        static constexpr std::uint64_t DEFAULT_FLUSH_SIZE = 268435456;
        // A list's pool starts with at most this many nodes and doubles when full:
        // a pool for the whole capacity (a node per 4 KiB, 32 MiB for the default
        // 2 GiB) cost every process tens of milliseconds of page faults at start-up.
        static constexpr std::uint64_t INITIAL_POOL_SIZE = 1024;

        // `dirty_meter`, read only, must outlive the recycler. Without a flush size
        // DEFAULT_FLUSH_SIZE is used.
        CacheRecycler(std::uint64_t capacity, const std::atomic<std::uint64_t> &dirty_meter,
                      std::optional<std::uint64_t> flush_size = std::nullopt, FlushDirtyCallback flush_dirty = {},
                      AfterFlushCallback after_flush = {});
        CacheRecycler(const CacheRecycler &) = delete;
        CacheRecycler &operator=(const CacheRecycler &) = delete;
        ~CacheRecycler();

        // Registers a use: a recycled lock moves to the newest end, any other is
        // added (never one charged more than the capacity), evicting when the total
        // passes the capacity. Null registers nothing but still lets a failed
        // after-flush callback run again. Callback errors propagate.
        void update(const std::shared_ptr<ResourceLock> &lock);
        // The same for a lock listed already, without the mutex; false (nothing
        // done) for any other, or while a failed after-flush callback waits to
        // run again: then update registers the use. Inline: every page hit
        // comes here.
        bool touch(ResourceLock &lock)
        {
            if (!lock.isRecycled() || !m_last_flush_result.load(std::memory_order_relaxed)) {
                return false;
            }
            stampUse(lock);
            return true;
        }
        // Takes a recycled lock out of its list; nothing for any other.
        // REQUIRES: `guard` holds getMutex().
        void release(ResourceLock &lock, std::unique_lock<std::mutex> &guard);
        // List 0 oldest to newest, then list 1, under the mutex.
        void forEach(const std::function<void(std::shared_ptr<ResourceLock>)> &fn) const;
        // Evicts everything evictable: list 0, then list 1.
        void clear();
        // Sets the capacity; a smaller one is trimmed to at once.
        void resize(std::uint64_t capacity);
        // A value of 0 changes nothing.
        void setFlushSize(std::uint32_t flush_size);
        // The clock of the back-off (tests set their own).
        void setClock(Clock clock);

        std::uint64_t size() const;
        std::vector<std::uint64_t> getDetailedSize() const;
        std::uint64_t getCapacity() const;
        // The nodes of a list's pool, free ones included (list 0 or 1).
        std::uint64_t getPoolSize(unsigned list) const;
        std::mutex &getMutex() const { return m_mutex; }

    private:
        using Guard = std::unique_lock<std::mutex>;

        std::uint64_t m_capacity;
        // Placed in use order by settle before a walk.
        mutable std::array<LockList, 2> m_lists;
        std::array<std::uint64_t, 2> m_sizes {0, 0};
        const std::atomic<std::uint64_t> &m_dirty_meter;
        std::uint64_t m_flush_size;
        mutable std::mutex m_mutex;
        Clock m_clock;
        FlushDirtyCallback m_flush_dirty;
        AfterFlushCallback m_after_flush;
        // Read by touch without the mutex.
        std::atomic<bool> m_last_flush_result = true;
        // The stamp of the latest use.
        std::atomic<std::uint64_t> m_use_counter = 0;
        bool m_last_flush_arg = false;
        // No pass starts before this time (steady-clock nanoseconds).
        std::int64_t m_no_pass_before = 0;
        std::int64_t m_delay = 0;

        // An eviction pass for the list a lock is being added to: (started, fits).
        std::pair<bool, bool> _flush(Guard &guard, unsigned list);
        // Evicts up to `bytes` from one list, oldest first; returns the bytes freed.
        std::uint64_t adjustSize(Guard &guard, unsigned list, std::uint64_t bytes);
        // Trims one list to `target` bytes, in at most two passes.
        void updateSize(Guard &guard, unsigned list, std::uint64_t target);
        // Trims both lists to `target` bytes, the no_cache list to an eighth of it.
        void updateSize(Guard &guard, std::uint64_t target);
        // Trims one list to `target` when it is larger, then makes sure its pool has
        // a node per 4 KiB of capacity (and per entry).
        void resize(Guard &guard, std::uint64_t target, unsigned list);
        // Rebuilds a list's pool with node_count nodes, re-pointing its locks.
        void rebuildPool(unsigned list, std::uint64_t node_count);
        // Stamps a use of the lock: its stamp only ever grows.
        void stampUse(ResourceLock &lock)
        {
            const std::uint64_t stamp = m_use_counter.fetch_add(1, std::memory_order_relaxed) + 1;
            std::uint64_t seen = lock.m_used_stamp.load(std::memory_order_relaxed);
            // Two threads using the lock at once: the later stamp stays.
            while (seen < stamp &&
                   !lock.m_used_stamp.compare_exchange_weak(seen, stamp, std::memory_order_relaxed)) {
            }
        }
        // Moves every lock used since it was placed to where its last use puts
        // it: the list is then ordered by last use. REQUIRES: the mutex held.
        void settle(LockList &locks) const;
    };

    // The share of `bytes` a list may hold: an eighth for the no_cache list.
    std::uint64_t getCapacity(std::uint64_t bytes, bool no_cache_list);
    // The node count for a capacity: one node per 4 KiB, rounded up.
    std::uint64_t getMaxSize(std::uint64_t bytes);
    // The node count a list's pool starts with: getMaxSize, at most INITIAL_POOL_SIZE.
    std::uint64_t getInitialPoolSize(std::uint64_t bytes);

}
