#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/memory/ResourceLock.hpp"

namespace tvx
{

    // The page locks of one prefix that hold changes not yet written, in the
    // order in which they became dirty, with the memory they hold. Every walk and
    // every append runs under the cache's mutex.
    class DirtyCache
    {
    public:
        // The counter, when given, is shared with other caches and read by the
        // cache recycler; without one nothing is counted and size() stays 0.
        DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> *dirty_meter = nullptr);
        DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> &dirty_meter);
        DirtyCache(const DirtyCache &) = delete;
        DirtyCache &operator=(const DirtyCache &) = delete;
        // Drops the locks unwritten, leaving them unqueued; changes nothing counted.
        ~DirtyCache();

        // Queues the lock at the back and charges its usedMem(), unless it stands
        // in the queue already.
        void append(std::shared_ptr<ResourceLock> lock);
        // Bytes charged for the queued locks.
        std::uint64_t size() const { return m_size.load(); }
        void forAll(std::function<void(const ResourceLock &)> fn) const;
        // The queued locks, front to back.
        std::vector<std::shared_ptr<ResourceLock>> getLocks() const;
        // Writes every lock whole and empties the cache. On an exception every lock
        // stays queued.
        void flush();
        // Tries every lock with the method; those that fail stay, in their order.
        void tryFlush(FlushMethod method);
        // Writes locks that no mapping holds until at least `limit` bytes are
        // released; returns the bytes released. With `written`, the locks written
        // are appended to it.
        std::uint64_t flush(std::uint64_t limit, std::vector<std::shared_ptr<ResourceLock>> *written = nullptr);
        // Hands every dirty lock's page (its number and first byte) to fn instead
        // of writing it, then empties the cache. A page is clean once fn returned
        // for it; when fn throws, that page is dirty again and every lock stays
        // queued.
        void flushDirty(std::function<void(std::uint64_t page_num, const void *data)> fn);

    private:
        std::atomic<std::uint64_t> *m_dirty_meter;
        mutable std::mutex m_mutex;
        std::deque<std::shared_ptr<ResourceLock>> m_locks;
        const std::uint64_t m_page_size;
        const std::uint32_t m_shift;
        std::atomic<std::uint64_t> m_size = 0;

        // Uncharges bytes of removed locks. REQUIRES: m_mutex held.
        void release(std::uint64_t bytes);
        // Takes the lock's queued mark off. REQUIRES: m_mutex held.
        static void unmark(ResourceLock &lock);
        // Drops every lock and its charge. REQUIRES: m_mutex held.
        void clear();
        std::uint64_t pageNumOf(std::uint64_t address) const;
    };

}
