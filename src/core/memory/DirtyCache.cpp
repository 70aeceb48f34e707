#include "core/memory/DirtyCache.hpp"

#include "core/memory/utils.hpp"

namespace tvx
{

    namespace
    {

        // The deque's reference, plus the recycler's when it lists the lock (one
        // too large for it is never listed): a lock held by more is mapped
        // somewhere and stays in memory. Written while mapped, it would take the
        // holder's later writes for ones already stored.
        long cacheReferences(const ResourceLock &lock)
        {
            return lock.isRecycled() ? 2 : 1;
        }

    }

    DirtyCache::DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> *dirty_meter)
        : m_dirty_meter(dirty_meter)
        , m_page_size(page_size)
        , m_shift(getPageShift(page_size, false))
    {
    }

    DirtyCache::DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> &dirty_meter)
        : DirtyCache(page_size, &dirty_meter)
    {
    }

    DirtyCache::~DirtyCache()
    {
        // The counter is not touched: it may be gone already.
        std::unique_lock<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            unmark(*lock);
        }
    }

    void DirtyCache::unmark(ResourceLock &lock)
    {
        lock.m_resource_flags.fetch_and(static_cast<std::uint16_t>(~ResourceLock::RESOURCE_QUEUED));
    }

    void DirtyCache::append(std::shared_ptr<ResourceLock> lock)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // A lock made dirty again before its entry was reached, or queued by both
        // resetNoFlush and setDirty, keeps its one entry and charge.
        if (lock->m_resource_flags.fetch_or(ResourceLock::RESOURCE_QUEUED) & ResourceLock::RESOURCE_QUEUED) {
            return;
        }
        const std::uint64_t charge = m_dirty_meter ? lock->usedMem() : 0;
        m_locks.push_back(std::move(lock));
        if (m_dirty_meter) {
            m_size += charge;
            *m_dirty_meter += charge;
        }
    }

    void DirtyCache::forAll(std::function<void(const ResourceLock &)> fn) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            fn(*lock);
        }
    }

    std::vector<std::shared_ptr<ResourceLock>> DirtyCache::getLocks() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return std::vector<std::shared_ptr<ResourceLock>>(m_locks.begin(), m_locks.end());
    }

    void DirtyCache::release(std::uint64_t bytes)
    {
        if (m_dirty_meter && bytes > 0) {
            m_size -= bytes;
            *m_dirty_meter -= bytes;
        }
    }

    void DirtyCache::clear()
    {
        for (const auto &lock : m_locks) {
            unmark(*lock);
        }
        m_locks.clear();
        if (m_dirty_meter) {
            *m_dirty_meter -= m_size.exchange(0);
        }
    }

    void DirtyCache::flush()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            lock->flush();
        }
        clear();
    }

    void DirtyCache::tryFlush(FlushMethod method)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::uint64_t released = 0;
        // Locks erased before an exception are uncharged all the same.
        try {
            for (auto it = m_locks.begin(); it != m_locks.end();) {
                if ((*it)->tryFlush(method)) {
                    released += (*it)->usedMem();
                    unmark(**it);
                    it = m_locks.erase(it);
                } else {
                    ++it;
                }
            }
        } catch (...) {
            release(released);
            throw;
        }
        release(released);
    }

    std::uint64_t DirtyCache::flush(std::uint64_t limit, std::vector<std::shared_ptr<ResourceLock>> *written)
    {
        if (limit == 0) {
            return 0;
        }
        std::unique_lock<std::mutex> guard(m_mutex);
        std::uint64_t released = 0;
        try {
            for (auto it = m_locks.begin(); it != m_locks.end() && released < limit;) {
                if (it->use_count() > cacheReferences(**it)) {
                    ++it;
                    continue;
                }
                (*it)->flush();
                released += (*it)->usedMem();
                unmark(**it);
                if (written) {
                    written->push_back(std::move(*it));
                }
                it = m_locks.erase(it);
            }
        } catch (...) {
            release(released);
            throw;
        }
        release(released);
        return released;
    }

    std::uint64_t DirtyCache::pageNumOf(std::uint64_t address) const
    {
        if (m_shift) {
            return address >> m_shift;
        }
        // A page size of 0 numbers pages by address rather than divide by zero.
        return m_page_size ? address / m_page_size : address;
    }

    void DirtyCache::flushDirty(std::function<void(std::uint64_t page_num, const void *data)> fn)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            DiffRange taken;
            if (!lock->resetDirtyFlag(taken)) {
                continue;
            }
            try {
                fn(pageNumOf(lock->getAddress()), lock->getBuffer());
            } catch (...) {
                // The page was not taken: a retry must hand it out again.
                lock->restoreDirty(std::move(taken));
                throw;
            }
        }
        clear();
    }

}
