/*
 * Keeps recently used locks alive within a byte budget, in two lists: 0 for ordinary locks, 1 for
 * those with no_cache. update() charges a new lock and, when the total exceeds the capacity, runs
 * a pass that frees the oldest clean locks nobody else holds. Reuse just stamps a lock; settle()
 * restores the list order when it matters. Passes that free little are spaced out by a growing
 * delay. Public methods take the mutex and the private ones expect it to be held; the after-flush
 * callback runs without it.
 */
#include "core/memory/CacheRecycler.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "core/memory/ResourceLock.hpp"

namespace tvx
{

    namespace
    {

        // The back-off delay stops growing at one second.
        constexpr std::int64_t MAX_DELAY = 1000000000;

        std::int64_t steadyNow()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }

        unsigned listOf(const ResourceLock &lock)
        {
            return lock.getAccessOptions()[AccessOptions::no_cache] ? 1 : 0;
        }

    }

    // The no_cache list gets an eighth and the other list the rest, so the two shares add up to
    // `bytes` exactly: 15 splits into 1 and 14.
    std::uint64_t getCapacity(std::uint64_t bytes, bool no_cache_list)
    {
        return no_cache_list ? bytes / 8 : bytes - bytes / 8;
    }

    // Number of 4096-byte pages, rounded up without adding to `bytes` first, which could overflow:
    // 4097 gives 2, and 0 gives 0.
    std::uint64_t getMaxSize(std::uint64_t bytes)
    {
        return bytes / 4096 + (bytes % 4096 ? 1 : 0);
    }

    std::uint64_t getInitialPoolSize(std::uint64_t bytes)
    {
        return std::min(getMaxSize(bytes), CacheRecycler::INITIAL_POOL_SIZE);
    }

    // The dirty meter is an atomic that cannot be copied: it is held by reference and must outlive
    // the recycler. Each list gets a pool sized for the full capacity, since either may come to
    // hold most of it.
    CacheRecycler::CacheRecycler(std::uint64_t capacity, const std::atomic<std::uint64_t> &dirty_meter,
                                 std::optional<std::uint64_t> flush_size, FlushDirtyCallback flush_dirty,
                                 AfterFlushCallback after_flush)
        : m_capacity(capacity)
        , m_lists {LockList(getInitialPoolSize(capacity)), LockList(getInitialPoolSize(capacity))}
        , m_dirty_meter(dirty_meter)
        , m_flush_size(flush_size.value_or(DEFAULT_FLUSH_SIZE))
        , m_clock(steadyNow)
        , m_flush_dirty(std::move(flush_dirty))
        , m_after_flush(std::move(after_flush))
    {
    }

    CacheRecycler::~CacheRecycler() = default;

    // A null lock adds nothing but still lets a failed after-flush callback be retried.
    void CacheRecycler::update(const std::shared_ptr<ResourceLock> &lock)
    {
        bool started = false;
        bool fits = false;
        bool retry;
        {
            Guard guard(m_mutex);
            if (lock) {
                const unsigned list = listOf(*lock);
                if (lock->isRecycled()) {
                    stampUse(*lock);
                } else {
                    const std::uint64_t charge = lock->usedMem();
                    // A lock larger than the whole budget is not kept. No room is made for it and
                    // no callback runs.
                    if (charge > m_capacity) {
                        return;
                    }
                    // Charged before the pass, so the pass makes room for it too. The lock is not
                    // in the list yet and cannot be evicted by its own arrival.
                    m_sizes[list] += charge;
                    if (m_sizes[0] + m_sizes[1] > m_capacity) {
                        try {
                            std::tie(started, fits) = _flush(guard, list);
                        } catch (...) {
                            // The lock does not join the list: neither does its charge.
                            m_sizes[list] -= charge;
                            throw;
                        }
                    }
                    // A push needs a free node. The pool doubles, and the minimum of 1 covers a
                    // pool of size 0, which doubling would not grow.
                    if (m_lists[list].full()) {
                        rebuildPool(list, std::max<std::uint64_t>(1, 2 * m_lists[list].getPoolSize()));
                    }
                    // Equal stamps mean "not used since placed"; settle() relies on this to find
                    // the locks that are out of order.
                    const std::uint64_t stamp = m_use_counter.fetch_add(1, std::memory_order_relaxed) + 1;
                    lock->m_placed_stamp = stamp;
                    lock->m_used_stamp.store(stamp, std::memory_order_relaxed);
                    lock->m_recycler_node = m_lists[list].pushNewest(lock);
                    lock->setRecycled(true);
                }
            }
            // Read under the mutex: a callback that last returned false is called again on the
            // next update, even when no pass started.
            retry = !m_last_flush_result;
        }
        if (!m_after_flush || !(started || retry)) {
            return;
        }
        // The callback learns whether the pass reached its target; a mere retry passes false.
        const bool arg = started ? fits : false;
        // Called with the mutex released, so the callback may use the recycler itself. The mutex
        // is taken again just to store the outcome.
        const bool result = m_after_flush(arg);
        Guard guard(m_mutex);
        m_last_flush_result = result;
        m_last_flush_arg = arg;
    }

    // Brings the list back into order of last use, oldest first. With placed stamps 1, 2, 3 and
    // the first lock used again at 4, the order becomes 2, 3, 4. Doing this here keeps a reuse as
    // cheap as storing one number.
    void CacheRecycler::settle(LockList &locks) const
    {
        using Node = LockList::Node;
        auto usedSince = [](const Node *node) {
            return node->m_value->m_used_stamp.load(std::memory_order_relaxed) != node->m_value->m_placed_stamp;
        };
        bool any = false;
        for (const Node *node = locks.oldest(); node && !any; node = node->m_newer) {
            any = usedSince(node);
        }
        if (!any) {
            return;
        }
        // The list is ordered by placed stamps; a lock used since is out of place.
        std::vector<Node *> placed;
        std::vector<Node *> used;
        for (Node *node = locks.oldest(); node; node = node->m_newer) {
            ResourceLock &lock = *node->m_value;
            const std::uint64_t stamp = lock.m_used_stamp.load(std::memory_order_relaxed);
            if (stamp == lock.m_placed_stamp) {
                placed.push_back(node);
            } else {
                // Taking over the new stamp makes the lock count as placed again, so the next call
                // leaves it alone unless it is used once more.
                lock.m_placed_stamp = stamp;
                used.push_back(node);
            }
        }
        auto before = [](const Node *a, const Node *b) {
            return a->m_value->m_placed_stamp < b->m_value->m_placed_stamp;
        };
        // The unused locks are already in ascending order, so it is enough to sort the used ones
        // and merge.
        std::sort(used.begin(), used.end(), before);
        std::vector<Node *> order(placed.size() + used.size());
        std::merge(placed.begin(), placed.end(), used.begin(), used.end(), order.begin(), before);
        // Moving each node to the newest end in ascending order leaves the whole list sorted. The
        // nodes themselves stay, so the locks' node pointers remain valid.
        for (Node *node : order) {
            locks.moveToNewest(node);
        }
    }

    // Returns whether a pass ran and, if so, whether the given list is now within the target.
    // During the back-off no pass runs, and the cache may exceed its capacity.
    std::pair<bool, bool> CacheRecycler::_flush(Guard &guard, unsigned list)
    {
        const std::int64_t now = m_clock();
        if (now < m_no_pass_before) {
            return {false, false};
        }
        // At most half the capacity is freed in one pass. With capacity 1000 and flush size 300
        // the target is 700.
        const std::uint64_t f = std::min(m_flush_size, m_capacity / 2);
        const std::uint64_t target = m_capacity - f;
        const std::uint64_t before = m_sizes[0] + m_sizes[1];
        updateSize(guard, target);
        const std::uint64_t freed = before - (m_sizes[0] + m_sizes[1]);
        // More than a tenth of the goal counts as success, in the example more than 30 bytes, and
        // ends the back-off. Otherwise the delay grows as 1, 3, 7, 15 and so on.
        if (freed > f / 10) {
            m_delay = 0;
            m_no_pass_before = 0;
        } else {
            m_delay = std::min(2 * m_delay + 1, MAX_DELAY);
            m_no_pass_before = now + m_delay;
        }
        return {true, target >= m_sizes[list]};
    }

    void CacheRecycler::updateSize(Guard &guard, std::uint64_t target)
    {
        // Whatever the no_cache list leaves unused of its share goes to the other list. For a
        // target of 700 the share is 87; if that list holds just 50, list 0 may keep 650.
        const std::uint64_t no_cache_target = std::min(tvx::getCapacity(target, true), m_sizes[1]);
        resize(guard, no_cache_target, 1);
        resize(guard, std::min(target - no_cache_target, m_sizes[0]), 0);
    }

    void CacheRecycler::resize(Guard &guard, std::uint64_t target, unsigned list)
    {
        if (m_sizes[list] <= target) {
            return;
        }
        updateSize(guard, list, target);
        // The pool has to hold at least the nodes in use, and enough for a cache full of single
        // pages.
        const std::uint64_t needed = std::max(getMaxSize(m_capacity), m_lists[list].size());
        if (m_lists[list].getPoolSize() < needed) {
            rebuildPool(list, needed);
        }
    }

    void CacheRecycler::updateSize(Guard &guard, unsigned list, std::uint64_t target)
    {
        // The second pass can free locks that became releasable during the first. Two is the
        // limit, because held or dirty locks might keep the size above the target for good.
        for (int pass = 0; pass < 2 && m_sizes[list] > target; ++pass) {
            m_sizes[list] -= adjustSize(guard, list, m_sizes[list] - target);
        }
    }

    // Returns the bytes freed and leaves m_sizes to the caller. Dirty locks cannot be dropped, so
    // flushing comes first.
    std::uint64_t CacheRecycler::adjustSize(Guard &, unsigned list, std::uint64_t bytes)
    {
        if (m_flush_dirty) {
            // Dirty bytes may make up half of what will remain. With 1000 bytes held and 300 to
            // free the limit is 350, so 500 dirty bytes lead to a request for 150. The callback
            // runs with the mutex held and must not call a method that takes it.
            const std::uint64_t remaining = (m_sizes[0] + m_sizes[1] - bytes) / 2;
            const std::uint64_t dirty = m_dirty_meter.load();
            if (dirty > remaining) {
                m_flush_dirty(dirty - remaining);
            }
        }
        if (bytes == 0) {
            return 0;
        }
        std::uint64_t freed = 0;
        LockList &locks = m_lists[list];
        settle(locks);
        for (auto *node = locks.oldest(); node && freed < bytes;) {
            // Fetched now, because erasing the node below makes its links unusable.
            auto *newer = node->m_newer;
            ResourceLock &lock = *node->m_value;
            // Held elsewhere or holding changes: it stays.
            if (node->m_value.use_count() == 1 && !lock.isDirty()) {
                // Size and flags have to be handled before the erase, which destroys the lock.
                freed += lock.usedMem();
                lock.setRecycled(false);
                lock.m_recycler_node = nullptr;
                // The last reference: the lock dies, its page-map entry expires.
                locks.erase(node);
            }
            node = newer;
        }
        return freed;
    }

    // Resizing the pool may move the nodes, so each lock is told its new one; release() would
    // otherwise erase through an outdated pointer.
    void CacheRecycler::rebuildPool(unsigned list, std::uint64_t node_count)
    {
        LockList &locks = m_lists[list];
        locks.resize(node_count);
        for (auto *node = locks.oldest(); node; node = node->m_newer) {
            node->m_value->m_recycler_node = node;
        }
    }

    // Takes a lock out early, whatever its state. The unnamed parameter makes the caller present a
    // held mutex lock. A lock that is not in a list is left alone.
    void CacheRecycler::release(ResourceLock &lock, std::unique_lock<std::mutex> &)
    {
        if (!lock.isRecycled()) {
            return;
        }
        lock.setRecycled(false);
        const unsigned list = listOf(lock);
        m_sizes[list] -= lock.usedMem();
        auto *node = lock.m_recycler_node;
        lock.m_recycler_node = nullptr;
        // May drop the last reference: `lock` is not touched afterwards.
        m_lists[list].erase(node);
    }

    // Visits list 0 and then list 1, each from oldest to newest. The mutex is held throughout, so
    // `fn` must not call back into a method that takes it.
    void CacheRecycler::forEach(const std::function<void(std::shared_ptr<ResourceLock>)> &fn) const
    {
        Guard guard(m_mutex);
        for (auto &locks : m_lists) {
            settle(locks);
            for (auto *node = locks.oldest(); node; node = node->m_newer) {
                fn(node->m_value);
            }
        }
    }

    // Asks for a size of 0 in both lists, but locks that are dirty or held elsewhere stay, so
    // size() may be above 0 afterwards.
    void CacheRecycler::clear()
    {
        Guard guard(m_mutex);
        updateSize(guard, 0, 0);
        updateSize(guard, 1, 0);
    }

    void CacheRecycler::resize(std::uint64_t capacity)
    {
        Guard guard(m_mutex);
        const std::uint64_t before = m_capacity;
        m_capacity = capacity;
        // Growing needs no work. Shrinking trims at once, without regard to the back-off delay and
        // without the after-flush callback.
        if (capacity < before) {
            updateSize(guard, capacity);
        }
    }

    // Zero leaves the current flush size in place.
    void CacheRecycler::setFlushSize(std::uint32_t flush_size)
    {
        Guard guard(m_mutex);
        if (flush_size != 0) {
            m_flush_size = flush_size;
        }
    }

    void CacheRecycler::setClock(Clock clock)
    {
        Guard guard(m_mutex);
        m_clock = std::move(clock);
    }

    std::uint64_t CacheRecycler::size() const
    {
        Guard guard(m_mutex);
        return m_sizes[0] + m_sizes[1];
    }

    // Ordinary locks first, no_cache locks second, the same order as the list indexes.
    std::vector<std::uint64_t> CacheRecycler::getDetailedSize() const
    {
        Guard guard(m_mutex);
        return {m_sizes[0], m_sizes[1]};
    }

    std::uint64_t CacheRecycler::getCapacity() const
    {
        Guard guard(m_mutex);
        return m_capacity;
    }

    // `list` is used as an index without a check, so it must be 0 or 1.
    std::uint64_t CacheRecycler::getPoolSize(unsigned list) const
    {
        Guard guard(m_mutex);
        return m_lists[list].getPoolSize();
    }

}
