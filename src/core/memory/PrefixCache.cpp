#include "core/memory/PrefixCache.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/ProcessTimer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tvx
{

    namespace
    {

        // A commit empties the boundary map once it holds more entries.
        constexpr std::uint64_t MAX_BOUNDARY_ENTRIES = 512;

        [[noreturn]] void noAtomicSection()
        {
            throwNow(THROWF(InternalException) << "PrefixCache: no atomic section is open");
        }

        [[noreturn]] void conflictingWideLock()
        {
            throwNow(THROWF(InternalException) << "Conflicting wide lock found");
        }

        // A wide lock's residual lock belongs to the lock's state.
        bool ownsResidual(const WideLock &lock, std::uint32_t state_num)
        {
            const auto &res = lock.getResLock();
            return res && res->getStateNum() == state_num && !res->isRetired();
        }

        // A free block of the lock pool is off limits to the address sanitizer.
        void poison([[maybe_unused]] void *p, [[maybe_unused]] std::size_t size)
        {
#if defined(__SANITIZE_ADDRESS__)
            ASAN_POISON_MEMORY_REGION(p, size);
#endif
        }

        void unpoison([[maybe_unused]] void *p, [[maybe_unused]] std::size_t size)
        {
#if defined(__SANITIZE_ADDRESS__)
            ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
        }

        // Page locks come from pooled blocks, packed together: a cache hit touches
        // its lock's counts and flags, and packed locks stay cached where locks
        // scattered between their page buffers each cost a miss. Blocks are reused,
        // never handed back (bounded by the most locks alive at once); a lock may
        // outlive its cache, so the pool is the process's. A free block is poisoned
        // for the address sanitizer, so that a use after free is still caught.
        class LockBlocks
        {
        public:
            explicit LockBlocks(std::size_t size) : m_size((size + 15) / 16 * 16) {}

            void *take()
            {
                std::unique_lock<std::mutex> guard(m_mutex);
                if (m_free.empty()) {
                    auto *chunk = static_cast<std::byte *>(::operator new(m_size * BLOCKS_PER_CHUNK));
                    m_chunks.push_back(chunk);
                    for (std::size_t i = BLOCKS_PER_CHUNK; i > 0; --i) {
                        m_free.push_back(chunk + (i - 1) * m_size);
                    }
                    poison(chunk, m_size * BLOCKS_PER_CHUNK);
                }
                void *block = m_free.back();
                m_free.pop_back();
                unpoison(block, m_size);
                return block;
            }

            void give(void *block)
            {
                std::unique_lock<std::mutex> guard(m_mutex);
                m_free.push_back(block);
                poison(block, m_size);
            }

        private:
            static constexpr std::size_t BLOCKS_PER_CHUNK = 64;

            const std::size_t m_size;
            std::mutex m_mutex;
            std::vector<void *> m_chunks;
            std::vector<void *> m_free;
        };

        template <typename T> struct PooledAllocator
        {
            using value_type = T;

            PooledAllocator() = default;
            template <typename U> PooledAllocator(const PooledAllocator<U> &) {}

            T *allocate(std::size_t n)
            {
                if (n != 1) {
                    return static_cast<T *>(::operator new(n * sizeof(T)));
                }
                return static_cast<T *>(blocks().take());
            }

            void deallocate(T *p, std::size_t n)
            {
                if (n != 1) {
                    ::operator delete(p);
                    return;
                }
                blocks().give(p);
            }

            // Never destroyed: locks the recycler holds die after static objects.
            static LockBlocks &blocks()
            {
                static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
                static LockBlocks *pool = new LockBlocks(sizeof(T));
                return *pool;
            }

            template <typename U> bool operator==(const PooledAllocator<U> &) const { return true; }
            template <typename U> bool operator!=(const PooledAllocator<U> &) const { return false; }
        };

        template <typename... Args> std::shared_ptr<DP_Lock> makePageLock(Args &&...args)
        {
            return std::allocate_shared<DP_Lock>(PooledAllocator<DP_Lock>(), std::forward<Args>(args)...);
        }

        // Nobody but this call (and the recycler, when it lists the lock) holds it.
        template <typename T> bool heldByCacheOnly(const std::shared_ptr<T> &lock)
        {
            return lock.use_count() == (lock->isRecycled() ? 2 : 1);
        }

    }

    PrefixCache::PrefixCache(BaseStorage &storage, CacheRecycler *recycler, std::atomic<std::uint64_t> *dirty_meter)
        : m_page_size(storage.getPageSize())
        , m_shift(getPageShift(m_page_size))
        , m_mask(getPageMask(m_page_size))
        , m_storage(storage)
        , m_dp_dirty_cache(m_page_size, dirty_meter)
        , m_wide_dirty_cache(m_page_size, dirty_meter)
        , m_dp_context {m_dp_dirty_cache, storage}
        , m_wide_context {m_wide_dirty_cache, storage}
        , m_dp_map(m_page_size)
        , m_boundary_map(m_page_size)
        , m_wide_map(m_page_size)
        , m_recycler(recycler)
        , m_missing_dp_lock(std::make_shared<DP_Lock>(m_dp_context, 0, 0, FlagSet<AccessOptions>(), 0, 0, nullptr))
        , m_missing_wide_lock(std::make_shared<WideLock>(m_wide_context, 0, 0, FlagSet<AccessOptions>(), 0, 0,
                                                         nullptr, nullptr))
    {
    }

    PrefixCache::~PrefixCache()
    {
        // Nothing can write these changes any more. Kept dirty, their locks would
        // stay in the recycler for good, and their bytes on the shared dirty counter.
        for (auto &frame : m_volatile_locks) {
            // Boundary locks first: dying dirty, they would write into their pages.
            for (const auto &lock : frame.m_boundary_locks) {
                lock->discard();
            }
            for (const auto &lock : frame.m_wide_locks) {
                lock->discard();
            }
            for (const auto &lock : frame.m_dp_locks) {
                lock->discard();
            }
        }
        const auto drop = [](std::uint64_t, const void *) {};
        m_wide_dirty_cache.flushDirty(drop);
        m_dp_dirty_cache.flushDirty(drop);
    }

    template <typename T> void PrefixCache::recycle(const std::shared_ptr<T> &lock) const
    {
        if (m_recycler && !m_recycler->touch(*lock)) {
            m_recycler->update(lock);
        }
    }

    template void PrefixCache::recycle(const std::shared_ptr<DP_Lock> &) const;
    template void PrefixCache::recycle(const std::shared_ptr<WideLock> &) const;

    PrefixCache::VolatileLocks &PrefixCache::innermost() const
    {
        if (m_volatile_locks.empty()) {
            noAtomicSection();
        }
        return m_volatile_locks.back();
    }

    PrefixCache::VolatileLocks PrefixCache::popInnermost()
    {
        VolatileLocks frame = std::move(innermost());
        m_volatile_locks.pop_back();
        return frame;
    }

    template <typename T>
    void PrefixCache::keep(const std::shared_ptr<T> &lock, std::vector<std::shared_ptr<T>> VolatileLocks::*list) const
    {
        if (lock->getAccessOptions()[AccessOptions::no_flush]) {
            (innermost().*list).push_back(lock);
        } else {
            recycle(lock);
        }
    }

    // Pages.

    std::shared_ptr<DP_Lock> PrefixCache::findPage(std::uint64_t page_num, std::uint32_t state_num,
                                                   FlagSet<AccessOptions> access, std::uint32_t &found_state,
                                                   bool *moved) const
    {
        std::uint32_t found = 0;
        std::shared_ptr<DP_Lock> lock;
        if (!m_dp_map.findLock(state_num, page_num, found, lock)) {
            return nullptr;
        }
        found_state = found;
        if (!lock) {
            // The recycler let it go: read the version again (no diff base kept).
            auto options = found == state_num ? access | AccessOptions::read | AccessOptions::unique
                                              : AccessOptions::read | AccessOptions::unique;
            if (!isStored(page_num, found)) {
                options = unstored(options);
            }
            lock = makePageLock(m_dp_context, page_num << m_shift, m_page_size, options, found, found,
                                             nullptr);
            m_dp_map.insert(found, lock);
        }
        if (lock == m_missing_dp_lock) {
            return nullptr;
        }
        const bool no_flush = access[AccessOptions::no_flush];
        if (access[AccessOptions::write] && found != state_num) {
            if (no_flush) {
                return lock;
            }
            if (lock->isDirty() || lock->isFrozen() || !heldByCacheOnly(lock)) {
                recycle(lock);
                return lock;
            }
            // Unused and clean: it becomes the version of the new state.
            m_dp_map.erase(found, lock);
            lock->updateStateNum(state_num, false);
            m_dp_map.insert(state_num, lock);
            found_state = state_num;
            if (moved) {
                *moved = true;
            }
            recycle(lock);
            return lock;
        }
        if (!no_flush) {
            recycle(lock);
        }
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixCache::createPage(std::uint64_t page_num, std::uint32_t read_state_num,
                                                     std::uint32_t write_state_num, FlagSet<AccessOptions> access,
                                                     std::shared_ptr<ResourceLock> cow_lock)
    {
        if (access[AccessOptions::no_flush]) {
            cow_lock.reset();
        }
        auto lock = makePageLock(m_dp_context, page_num << m_shift, m_page_size, access, read_state_num,
                                              write_state_num, std::move(cow_lock));
        m_dp_map.insert(lock->getStateNum(), lock);
        keep(lock, &VolatileLocks::m_dp_locks);
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixCache::createNewestPage(std::uint64_t page_num, std::uint32_t state_num,
                                                           FlagSet<AccessOptions> access)
    {
        auto lock = makePageLock(DP_Lock::tag_newest {}, m_dp_context, page_num << m_shift, m_page_size, access,
                                 state_num);
        m_dp_map.insert(lock->getStateNum(), lock);
        keep(lock, &VolatileLocks::m_dp_locks);
        return lock;
    }

    void PrefixCache::dropCoveredResidual(const WideLock &lock, std::uint64_t end, std::uint32_t state_num) const
    {
        const auto &res = lock.getResLock();
        if (!res || res->getStateNum() != state_num || res->getAddress() + m_page_size > end) {
            return;
        }
        // Its page is whole in the lock that replaces this one, which stores it: the
        // page lock must not store it again with the bytes of before.
        res->discard();
        res->retire();
        m_dp_map.erase(state_num, res->getAddress() >> m_shift);
    }

    bool PrefixCache::isStored(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::uint32_t version = 0;
        return m_storage.tryFindMutation(page_num, state_num, version);
    }

    bool PrefixCache::isStored(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state_num) const
    {
        for (std::uint64_t page_num = first_page; page_num < end_page; ++page_num) {
            if (isStored(page_num, state_num)) {
                return true;
            }
        }
        return false;
    }

    FlagSet<AccessOptions> PrefixCache::unstored(FlagSet<AccessOptions> access)
    {
        // Made in a transaction not yet stored and let go clean: it held zeros.
        access.set(AccessOptions::read, false);
        return access | AccessOptions::create;
    }

    std::shared_ptr<DP_Lock> PrefixCache::insertCopy(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num,
                                                     FlagSet<AccessOptions> access)
    {
        auto copy = makePageLock(std::move(lock), state_num, access);
        m_dp_map.insert(state_num, copy);
        keep(copy, &VolatileLocks::m_dp_locks);
        return copy;
    }

    void PrefixCache::markAsMissing(std::uint64_t page_num, std::uint32_t state_num)
    {
        m_dp_map.markAsMissing(page_num, state_num, m_missing_dp_lock);
        // Every wide range over the page holds a stale copy of it.
        m_wide_map.markCovering(page_num, state_num, m_missing_wide_lock);
    }

    void PrefixCache::clearExpired(std::uint32_t state_num) const
    {
        m_dp_map.clearExpired(state_num, m_missing_dp_lock);
        m_boundary_map.clearExpired(state_num);
        m_wide_map.clearExpired(state_num, m_missing_wide_lock);
    }

    std::vector<PrefixCache::Queued> PrefixCache::queued(const std::vector<std::shared_ptr<ResourceLock>> &locks) const
    {
        std::vector<Queued> queued;
        queued.reserve(locks.size());
        for (const auto &lock : locks) {
            const auto *page_lock = dynamic_cast<const DP_Lock *>(lock.get());
            if (!page_lock || page_lock->getAccessOptions()[AccessOptions::no_flush]) {
                continue;
            }
            // A wide lock's whole pages; its residual page is written by its page lock.
            const bool wide = dynamic_cast<const WideLock *>(page_lock) != nullptr;
            const std::uint64_t first = lock->getAddress() >> m_shift;
            queued.push_back({lock, first, wide ? first + (lock->size() >> m_shift) : first + 1,
                              page_lock->getStateNum(), wide});
        }
        return queued;
    }

    void PrefixCache::supersede(const std::vector<Queued> &locks) const
    {
        // A wide lock that shares only its residual page with the written pages
        // holds none of their bytes: its residual part is its own record's tail.
        auto residualOnly = [this](std::uint64_t begin) {
            return [this, begin](const WideLock &lock, std::uint64_t first) {
                return lock.getResLock() && begin >= first + pageCountOf(lock.size()) - 1;
            };
        };
        for (const Queued &queued : locks) {
            // Still dirty: not written (yet), or changed again since.
            if (auto lock = queued.m_lock.lock(); lock && lock->isDirty()) {
                continue;
            }
            if (queued.m_wide) {
                for (std::uint64_t page_num = queued.m_first; page_num < queued.m_end; ++page_num) {
                    m_dp_map.markOlderAsMissing(page_num, queued.m_state_num, m_missing_dp_lock);
                }
            }
            m_wide_map.markOlderCovering(queued.m_first, queued.m_end, queued.m_state_num, m_missing_wide_lock,
                                         residualOnly(queued.m_first));
        }
    }

    void PrefixCache::commit(ProcessTimer *parent_timer, std::optional<std::uint32_t> state_num)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("PrefixCache::commit", parent_timer);
        }
        m_boundary_map.forEach([](BoundaryLock &lock) { lock.flushBoundary(); });
        if (m_boundary_map.size() > MAX_BOUNDARY_ENTRIES) {
            m_boundary_map.clear();
        }
        if (state_num) {
            adoptLateChanges(*state_num);
        }
        // Wide locks first: their residual parts make page locks dirty.
        const auto wide = queued(m_wide_dirty_cache.getLocks());
        m_wide_dirty_cache.tryFlush(FlushMethod::diff);
        m_wide_dirty_cache.flush();
        const auto pages = queued(m_dp_dirty_cache.getLocks());
        m_dp_dirty_cache.tryFlush(FlushMethod::diff);
        m_dp_dirty_cache.flush();
        supersede(wide);
        supersede(pages);
    }

    template <typename T>
    void PrefixCache::adopt(PageMap<T> &map, const std::shared_ptr<T> &lock, std::uint64_t first_page,
                            std::uint64_t page_count, std::uint32_t state_num)
    {
        const std::uint32_t old_state = lock->getStateNum();
        lock->merge(state_num);
        std::uint32_t found = 0;
        std::shared_ptr<T> live;
        if (map.findLock(state_num, first_page, found, live) && found == state_num && live && live != lock) {
            // A copy made at the new state holds the range there; this lock's change
            // is still written at the new state, before the copy's own.
            return;
        }
        std::shared_ptr<T> old;
        if (map.findLock(old_state, first_page, found, old) && found == old_state && old == lock) {
            // An empty entry: a lookup at the old state reads what was stored there.
            map.insert(old_state, nullptr, first_page, page_count);
        }
        map.insert(state_num, lock);
    }

    void PrefixCache::adoptLateChanges(std::uint32_t state_num)
    {
        for (const DirtyCache *cache : {&m_wide_dirty_cache, &m_dp_dirty_cache}) {
            for (const auto &queued : cache->getLocks()) {
                auto *lock = dynamic_cast<DP_Lock *>(queued.get());
                if (!lock || lock->getStateNum() >= state_num || lock->getAccessOptions()[AccessOptions::no_flush]) {
                    continue;
                }
                const std::uint64_t first_page = lock->getAddress() >> m_shift;
                if (auto wide = std::dynamic_pointer_cast<WideLock>(queued)) {
                    // Its residual bytes go into that page lock when it is written.
                    const auto &res = wide->getResLock();
                    if (res && res->getStateNum() < state_num && !res->getAccessOptions()[AccessOptions::no_flush]) {
                        adopt(m_dp_map, res, res->getAddress() >> m_shift, 1, state_num);
                    }
                    adopt(m_wide_map, wide, first_page, pageCountOf(wide->size()), state_num);
                } else {
                    adopt(m_dp_map, std::static_pointer_cast<DP_Lock>(queued), first_page, 1, state_num);
                }
            }
        }
    }

    std::uint64_t PrefixCache::flushDirty(std::uint64_t limit)
    {
        // Only the locks written: the recycler asks for a little at a time while
        // a large transaction queues many.
        std::vector<std::shared_ptr<ResourceLock>> written;
        std::uint64_t flushed = m_wide_dirty_cache.flush(limit, &written);
        supersede(queued(written));
        if (flushed < limit) {
            written.clear();
            flushed += m_dp_dirty_cache.flush(limit - flushed, &written);
            supersede(queued(written));
        }
        return flushed;
    }

    void PrefixCache::beginAtomic(std::uint32_t state_num)
    {
        m_volatile_locks.emplace_back(state_num);
    }

    void PrefixCache::beginRefresh()
    {
        m_boundary_map.clear();
    }

    void PrefixCache::clear()
    {
        m_boundary_map.clear();
        m_wide_map.clear();
        m_dp_map.clear();
    }

    bool PrefixCache::empty() const
    {
        return m_boundary_map.empty() && m_dp_map.empty() && m_wide_map.empty();
    }

    std::uint64_t PrefixCache::getDirtySize() const
    {
        return m_dp_dirty_cache.size() + m_wide_dirty_cache.size();
    }

    // Wide and boundary ranges.

    PrefixCache::RangeResult PrefixCache::findRange(std::uint64_t first_page, std::uint64_t end_page,
                                                    std::uint64_t address, std::uint64_t size,
                                                    std::uint32_t state_num, FlagSet<AccessOptions> access,
                                                    std::uint32_t &read_state_num,
                                                    std::shared_ptr<DP_Lock> res_lock) const
    {
        std::uint32_t found = 0;
        std::shared_ptr<WideLock> lock;
        std::uint64_t page_count = 0;
        if (!m_wide_map.findLock(state_num, first_page, found, lock, &page_count)) {
            return {false, nullptr};
        }
        read_state_num = found;
        const bool partial = (size & m_mask) != 0;
        if (!lock && page_count != end_page - first_page) {
            // Another range lay there (its space since freed): nothing of this one
            // is cached. Rebuilt at this size it would read pages the other never
            // had, at its state.
            return {false, nullptr};
        }
        if (!lock) {
            if (!res_lock && partial) {
                return {true, nullptr};
            }
            auto options = found == state_num ? access | AccessOptions::read | AccessOptions::unique
                                              : AccessOptions::read | AccessOptions::unique;
            if (!isStored(first_page, first_page + (size >> m_shift), found)) {
                options = unstored(options);
            }
            lock = std::make_shared<WideLock>(m_wide_context, address, size, options, found, found,
                                              partial ? res_lock : nullptr, nullptr);
            if (!options[AccessOptions::read] && partial) {
                const std::uint64_t whole = size - (size & m_mask);
                std::memcpy(lock->getBuffer() + whole, res_lock->getBuffer(), size - whole);
            }
            m_wide_map.insert(found, lock);
        }
        if (lock == m_missing_wide_lock) {
            return {false, nullptr};
        }
        if (pageCountOf(lock->size()) != end_page - first_page) {
            if (found >= state_num || access[AccessOptions::read]) {
                conflictingWideLock();
            }
            return {false, nullptr};
        }
        if (lock->size() != size) {
            return resizeRange(std::move(lock), address, size, state_num, access, read_state_num,
                               std::move(res_lock));
        }
        const bool no_flush = access[AccessOptions::no_flush];
        if (access[AccessOptions::write] && found == state_num && partial && !ownsResidual(*lock, state_num)) {
            // Rebuilt by a read at a later state (inside an atomic section), it holds
            // the residual lock of that state: written here, it takes this state's.
            if (!res_lock) {
                return {true, nullptr};
            }
            lock->setResLock(std::move(res_lock));
        }
        if (!access[AccessOptions::write] || found == state_num) {
            if (!no_flush) {
                recycle(lock);
            }
            return {true, lock};
        }
        if (no_flush) {
            return {true, lock};
        }
        if (lock->isDirty() || lock->isFrozen() || !heldByCacheOnly(lock)) {
            recycle(lock);
            return {true, lock};
        }
        // Only a range with a residual part needs the residual lock of the new state.
        if (partial && !res_lock) {
            return {true, nullptr};
        }
        m_wide_map.erase(found, lock);
        lock->updateStateNum(state_num, false, partial ? res_lock : nullptr);
        m_wide_map.insert(state_num, lock);
        read_state_num = state_num;
        recycle(lock);
        return {true, lock};
    }

    PrefixCache::RangeResult PrefixCache::resizeRange(std::shared_ptr<WideLock> lock, std::uint64_t address,
                                                      std::uint64_t size, std::uint32_t state_num,
                                                      FlagSet<AccessOptions> access, std::uint32_t &read_state_num,
                                                      std::shared_ptr<DP_Lock> res_lock) const
    {
        const bool partial = (size & m_mask) != 0;
        if (partial && !res_lock) {
            return {true, nullptr};
        }
        const std::uint32_t found = read_state_num;
        const std::uint64_t old_size = lock->size();
        const std::uint64_t old_whole = lock->getResLock() ? old_size - (old_size & m_mask) : old_size;
        const std::uint64_t whole = size - (size & m_mask);
        // The bytes of the range as they stand: the old lock's, then those of its
        // residual page past it.
        std::vector<std::byte> bytes(size);
        std::memcpy(bytes.data(), lock->getBuffer(), std::min(old_size, size));
        std::shared_ptr<DP_Lock> old_page;
        if (size > old_size) {
            if (partial && whole == old_whole) {
                old_page = res_lock;
            } else {
                std::uint32_t page_state = 0;
                old_page = findPage((address + old_whole) >> m_shift, state_num, AccessOptions::read, page_state);
                if (!old_page) {
                    old_page = lock->getResLock();
                }
            }
            std::memcpy(bytes.data() + old_size, old_page->getBuffer() + (old_size - old_whole), size - old_size);
        }
        if (!access[AccessOptions::write]) {
            // A lock for this read alone: a read never makes a lock dirty.
            auto copy = std::make_shared<WideLock>(m_wide_context, address, size, AccessOptions::unique, found, found,
                                                   std::move(res_lock), nullptr);
            std::memcpy(copy->getBuffer(), bytes.data(), size);
            return {true, copy};
        }
        // Built unread, then filled: no diff base, no zero base.
        auto options = access | AccessOptions::unique;
        options.set(AccessOptions::read, false);
        options.set(AccessOptions::create, false);
        auto copy = std::make_shared<WideLock>(m_wide_context, address, size, options, state_num, state_num, res_lock,
                                               nullptr);
        std::memcpy(copy->getBuffer(), bytes.data(), size);
        if (partial && old_size > size && lock->isDirty()) {
            // What the old lock holds of the new residual page past the new range now
            // belongs to that page alone. Only a dirty lock is newer than the page:
            // its space is not handed out again before the commit that frees it.
            const std::uint64_t end = std::min(old_size, whole + m_page_size);
            std::memcpy(res_lock->getBuffer() + (size - whole), lock->getBuffer() + size, end - size);
            res_lock->setDirty(address + size, address + end);
        }
        if (found == state_num) {
            dropCoveredResidual(*lock, address + size, state_num);
            // The new lock carries its bytes: the old one must store nothing.
            lock->discard();
            lock->retire();
        }
        // No diff base: every page is written whole.
        copy->setDirty();
        m_wide_map.insert(state_num, copy);
        keep(copy, &VolatileLocks::m_wide_locks);
        read_state_num = state_num;
        return {true, copy};
    }

    std::shared_ptr<WideLock> PrefixCache::createRange(std::uint64_t first_page, std::uint64_t size,
                                                       std::uint32_t read_state_num, std::uint32_t write_state_num,
                                                       FlagSet<AccessOptions> access, std::shared_ptr<DP_Lock> res_lock,
                                                       std::shared_ptr<ResourceLock> cow_lock)
    {
        if (access[AccessOptions::no_flush]) {
            cow_lock.reset();
        }
        auto lock = std::make_shared<WideLock>(m_wide_context, first_page << m_shift, size, access, read_state_num,
                                               write_state_num, std::move(res_lock), std::move(cow_lock));
        m_wide_map.insert(lock->getStateNum(), lock);
        keep(lock, &VolatileLocks::m_wide_locks);
        return lock;
    }

    std::shared_ptr<WideLock> PrefixCache::insertWideCopy(std::shared_ptr<WideLock> lock, std::uint32_t state_num,
                                                          FlagSet<AccessOptions> access,
                                                          std::shared_ptr<DP_Lock> res_lock)
    {
        auto copy = std::make_shared<WideLock>(std::move(lock), state_num, access, std::move(res_lock));
        m_wide_map.insert(state_num, copy);
        keep(copy, &VolatileLocks::m_wide_locks);
        return copy;
    }

    std::shared_ptr<DP_Lock> PrefixCache::replaceRange(std::uint64_t address, std::uint64_t size,
                                                       std::uint32_t state_num, std::shared_ptr<DP_Lock> lock)
    {
        const std::uint64_t first_page = address >> m_shift;
        std::shared_ptr<DP_Lock> existing;
        // A missing marker at the state holds no bytes: taking the merged lock's
        // over would lose them, and lookups would read the stored page past them.
        // The merged lock takes the marker's place.
        if (first_page == (address + size - 1) >> m_shift) {
            std::uint32_t found = 0;
            std::shared_ptr<DP_Lock> live;
            if (m_dp_map.findLock(state_num, first_page, found, live) && found == state_num &&
                live == m_missing_dp_lock) {
                m_dp_map.insert(state_num, lock);
            } else {
                existing = m_dp_map.replace(state_num, lock, first_page);
            }
        } else {
            std::uint32_t found = 0;
            std::shared_ptr<WideLock> live;
            const bool at_state = m_wide_map.findLock(state_num, first_page, found, live) && found == state_num;
            if (at_state && live == m_missing_wide_lock) {
                m_wide_map.insert(state_num, std::static_pointer_cast<WideLock>(lock));
            } else {
                if (at_state && live && live->size() != size) {
                    // A lock of another size over the same pages: the merged one was made
                    // from its bytes and takes its place.
                    live->discard();
                    live->retire();
                    m_wide_map.erase(state_num, first_page);
                    dropCoveredResidual(*live, lock->getAddress() + lock->size(), state_num);
                }
                existing = m_wide_map.replace(state_num, std::static_pointer_cast<WideLock>(lock), first_page);
            }
        }
        if (existing) {
            return existing;
        }
        // Inside an enclosing section the lock stays volatile until the outermost
        // section ends; flushing it earlier would store what a cancel must undo.
        if (m_volatile_locks.empty()) {
            lock->resetNoFlush();
        }
        return nullptr;
    }

    void PrefixCache::eraseRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num)
    {
        const std::uint64_t first_page = address >> m_shift;
        if (first_page == (address + size - 1) >> m_shift) {
            m_dp_map.erase(state_num, first_page);
        } else {
            m_wide_map.erase(state_num, first_page);
        }
    }

    std::shared_ptr<BoundaryLock> PrefixCache::findBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                                 std::uint64_t size, std::uint32_t state_num,
                                                                 FlagSet<AccessOptions> access,
                                                                 std::uint32_t &read_state_num,
                                                                 std::shared_ptr<DP_Lock> lhs,
                                                                 std::shared_ptr<DP_Lock> rhs, bool *moved) const
    {
        const std::uint64_t boundary = (first_page + 1) << m_shift;
        const std::uint64_t lhs_size = boundary - address;
        const std::uint64_t rhs_size = address + size - boundary;
        auto make = [&](FlagSet<AccessOptions> options) {
            return std::make_shared<BoundaryLock>(m_dp_context, address, lhs, lhs_size, rhs, rhs_size, options);
        };
        // A lock entered at a state stands over page locks of that state: found
        // there later, it may be written there. A lock over page locks of other
        // states (a section's copy beside an older page) serves one read only.
        auto standsAt = [&](std::uint32_t key) { return lhs->getStateNum() == key && rhs->getStateNum() == key; };
        // A page lock as mapping the page would return it, when that makes no new
        // lock: cached, and at state_num for a write.
        auto mapped = [&](std::uint64_t page_num) -> std::shared_ptr<DP_Lock> {
            std::uint32_t page_state = 0;
            auto page = findPage(page_num, state_num, access, page_state, moved);
            if (page && access[AccessOptions::write] && page_state != state_num) {
                return nullptr;
            }
            return page;
        };
        std::uint32_t found = 0;
        if (auto weak = m_boundary_map.find(state_num, first_page, found)) {
            read_state_num = found;
            if (auto lock = weak->lock()) {
                return lock;
            }
            if (!lhs || !rhs) {
                // Rebuilt at once over the cached pages, with no second lookup.
                lhs = mapped(first_page);
                rhs = lhs ? mapped(first_page + 1) : nullptr;
                if (!lhs || !rhs) {
                    return nullptr;
                }
            }
            if (!standsAt(found)) {
                // A writer at this state maps the pages for writing and asks again;
                // one at a newer state copies this lock's bytes.
                if (found == state_num && access[AccessOptions::write]) {
                    return nullptr;
                }
                return make(AccessOptions::read);
            }
            const auto options = found == state_num ? access | AccessOptions::read
                                                    : FlagSet<AccessOptions>(AccessOptions::read);
            auto lock = make(options);
            m_boundary_map.insert(found, lock);
            keepBoundary(lock, found);
            return lock;
        }
        if (!lhs || !rhs) {
            std::uint32_t lhs_state = 0;
            std::uint32_t rhs_state = 0;
            lhs = findPage(first_page, state_num, access, lhs_state, moved);
            rhs = findPage(first_page + 1, state_num, access, rhs_state, moved);
            if (!lhs || !rhs) {
                return nullptr;
            }
        }
        read_state_num = std::min(lhs->getStateNum(), rhs->getStateNum());
        if (read_state_num != state_num) {
            // A writable boundary lock needs both page locks at the current state.
            if (access[AccessOptions::write]) {
                return nullptr;
            }
            access.set(AccessOptions::no_flush, false);
            if (!standsAt(read_state_num)) {
                return make(access);
            }
        }
        auto lock = make(access);
        m_boundary_map.insert(read_state_num, lock);
        keepBoundary(lock, read_state_num);
        return lock;
    }

    void PrefixCache::keepBoundary(const std::shared_ptr<BoundaryLock> &lock, std::uint32_t state_num) const
    {
        // Entered at an open section's state (also when a deeper section read it),
        // the lock may be written there: that section's end must hand its bytes
        // over, as for any lock the section made.
        for (auto frame = m_volatile_locks.rbegin(); frame != m_volatile_locks.rend(); ++frame) {
            if (frame->m_state_num == state_num) {
                frame->m_boundary_locks.push_back(lock);
                return;
            }
        }
    }

    std::shared_ptr<BoundaryLock> PrefixCache::insertCopy(std::uint64_t address, std::uint64_t size,
                                                          std::shared_ptr<BoundaryLock> lock,
                                                          std::shared_ptr<DP_Lock> lhs, std::shared_ptr<DP_Lock> rhs,
                                                          std::uint32_t state_num, FlagSet<AccessOptions> access)
    {
        const std::uint64_t boundary = lhs->getAddress() + lhs->size();
        auto copy = std::make_shared<BoundaryLock>(m_dp_context, address, std::move(lock), std::move(lhs),
                                                   boundary - address, std::move(rhs), address + size - boundary,
                                                   access);
        m_boundary_map.insert(state_num, copy);
        if (access[AccessOptions::no_flush]) {
            innermost().m_boundary_locks.push_back(copy);
        }
        return copy;
    }

    bool PrefixCache::replaceBoundaryRange(std::uint64_t address, std::uint64_t, std::uint32_t state_num,
                                           std::shared_ptr<BoundaryLock> lock)
    {
        if (m_boundary_map.replace(state_num, lock, address >> m_shift)) {
            return true;
        }
        lock->resetNoFlush();
        return false;
    }

    void PrefixCache::eraseBoundaryRange(std::uint64_t address, std::uint64_t, std::uint32_t state_num)
    {
        m_boundary_map.erase(state_num, address >> m_shift);
    }

    void PrefixCache::hideBoundaryRange(std::uint64_t first_page, std::uint32_t state_num)
    {
        std::uint32_t found = 0;
        if (auto weak = m_boundary_map.find(state_num, first_page, found); weak && found == state_num) {
            if (auto live = weak->lock()) {
                live->retire();
            }
        }
        // An entry without a lock: a lookup builds the lock again from the page locks.
        m_boundary_map.insert(state_num, nullptr, first_page, 2);
    }

    void PrefixCache::flushBoundary()
    {
        m_boundary_map.forEach([](BoundaryLock &lock) { lock.flushBoundary(); });
        m_wide_map.forEach([](WideLock &lock) { lock.flushResidual(); });
    }

    // Atomic sections and the whole cache.

    void PrefixCache::merge(std::uint32_t from_state, std::uint32_t to_state,
                            std::vector<std::shared_ptr<ResourceLock>> &merged)
    {
        VolatileLocks frame = popInnermost();
        // A boundary lock still mapped by a handle would never hand its bytes over
        // by dying: they go into the section's page locks now, before those merge.
        for (const auto &lock : frame.m_boundary_locks) {
            lock->flushBoundary();
            eraseBoundaryRange(lock->getAddress(), lock->size(), from_state);
            lock->retire();
            hideBoundaryRange(lock->getAddress() >> m_shift, to_state);
        }
        const bool enclosing = !m_volatile_locks.empty();
        // The enclosing section hides the ranges again at its own end.
        if (enclosing) {
            auto &outer = m_volatile_locks.back().m_boundary_locks;
            outer.insert(outer.end(), frame.m_boundary_locks.begin(), frame.m_boundary_locks.end());
        }
        frame.m_boundary_locks.clear();

        std::unordered_set<const DP_Lock *> residuals;
        for (const auto &lock : frame.m_wide_locks) {
            if (lock->isDirty() && lock->getResLock()) {
                residuals.insert(lock->getResLock().get());
            }
        }
        RebaseMap rebase;
        for (const auto &lock : frame.m_dp_locks) {
            eraseRange(lock->getAddress(), lock->size(), from_state);
            if (!lock->isDirty() && !residuals.count(lock.get())) {
                continue;
            }
            lock->merge(to_state);
            if (auto target = replaceRange(lock->getAddress(), lock->size(), to_state, lock)) {
                rebase.emplace(lock.get(), std::move(target));
                lock->retire();
                continue;
            }
            merged.push_back(lock);
            if (enclosing) {
                m_volatile_locks.back().m_dp_locks.push_back(lock);
            }
        }
        for (const auto &lock : frame.m_wide_locks) {
            eraseRange(lock->getAddress(), lock->size(), from_state);
            if (!lock->isDirty()) {
                continue;
            }
            lock->merge(to_state);
            lock->rebase(rebase);
            if (auto target = replaceRange(lock->getAddress(), lock->size(), to_state, lock)) {
                // The bytes moved; so does the residual lock of to_state that goes with them.
                std::static_pointer_cast<WideLock>(target)->setResLock(lock->getResLock());
                rebase.emplace(lock.get(), std::move(target));
                lock->retire();
                continue;
            }
            merged.push_back(lock);
            if (enclosing) {
                m_volatile_locks.back().m_wide_locks.push_back(lock);
            }
        }
    }

    void PrefixCache::rollback(std::uint32_t state_num)
    {
        VolatileLocks frame = popInnermost();
        for (const auto &lock : frame.m_boundary_locks) {
            eraseBoundaryRange(lock->getAddress(), lock->size(), state_num);
            lock->discard();
            lock->retire();
        }
        for (const auto &lock : frame.m_wide_locks) {
            eraseRange(lock->getAddress(), lock->size(), state_num);
            lock->discard();
            lock->retire();
        }
        for (const auto &lock : frame.m_dp_locks) {
            eraseRange(lock->getAddress(), lock->size(), state_num);
            lock->discard();
            lock->retire();
        }
    }

    void PrefixCache::release()
    {
        for (auto &frame : m_volatile_locks) {
            for (const auto &lock : frame.m_boundary_locks) {
                lock->discard();
            }
            frame.m_boundary_locks.clear();
            for (const auto &lock : frame.m_wide_locks) {
                lock->discard();
            }
            frame.m_wide_locks.clear();
            for (const auto &lock : frame.m_dp_locks) {
                lock->discard();
            }
            frame.m_dp_locks.clear();
        }
        m_volatile_locks.clear();
        forEach([](ResourceLock &lock) { lock.discard(); });
        if (!m_recycler) {
            return;
        }
        std::vector<std::shared_ptr<ResourceLock>> collected;
        m_recycler->forEach([&](std::shared_ptr<ResourceLock> lock) {
            if (&lock->getContext().m_storage == &m_storage) {
                lock->discard();
                collected.push_back(std::move(lock));
            }
        });
        std::unique_lock<std::mutex> guard(m_recycler->getMutex());
        for (const auto &lock : collected) {
            m_recycler->release(*lock, guard);
        }
        guard.unlock();
    }

    void PrefixCache::releaseRecycled()
    {
        if (!m_recycler) {
            return;
        }
        // Held here while the recycler lets go, so that none dies under its mutex.
        std::vector<std::shared_ptr<ResourceLock>> collected;
        forEach([&](ResourceLock &lock) {
            if (lock.isRecycled()) {
                collected.push_back(lock.shared_from_this());
            }
        });
        std::unique_lock<std::mutex> guard(m_recycler->getMutex());
        for (const auto &lock : collected) {
            m_recycler->release(*lock, guard);
        }
        guard.unlock();
    }

    void PrefixCache::forEach(const std::function<void(ResourceLock &)> &fn) const
    {
        m_boundary_map.forEach([&](BoundaryLock &lock) { fn(lock); });
        m_wide_map.forEach([&](WideLock &lock) { fn(lock); });
        m_dp_map.forEach([&](DP_Lock &lock) { fn(lock); });
    }

    std::pair<std::uint64_t, std::uint64_t> PrefixCache::getCoWStats() const
    {
        std::uint64_t total = 0;
        std::uint64_t cow = 0;
        m_dp_dirty_cache.forAll([&](const ResourceLock &lock) {
            ++total;
            cow += lock.hasCoWData() ? 1 : 0;
        });
        m_wide_dirty_cache.forAll([&](const ResourceLock &lock) {
            const std::uint64_t pages = lock.size() >> m_shift;
            total += pages;
            cow += lock.hasCoWData() ? pages : 0;
        });
        return {total, cow};
    }

    std::uint64_t PrefixCache::getSizeOfResources() const
    {
        std::uint64_t bytes = 0;
        m_dp_map.forEach([&](DP_Lock &lock) { bytes += lock.size(); });
        m_wide_map.forEach([&](WideLock &lock) { bytes += lock.size() - (lock.size() & m_mask); });
        return bytes;
    }

    std::uint64_t PrefixCache::pageCountOf(std::uint64_t size) const
    {
        return ((size - 1) >> m_shift) + 1;
    }

}
