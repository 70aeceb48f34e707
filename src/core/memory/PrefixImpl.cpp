#include "core/memory/PrefixImpl.hpp"

#include <algorithm>
#include <tuple>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixViewImpl.hpp"
#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace tvx
{

    namespace
    {

        [[noreturn]] void unavailableState(const std::string &name, std::uint32_t state_num)
        {
            throwNow(THROWF(InputException) << "Requested state number is not available (" << name
                                            << "): " << state_num);
        }

        [[noreturn]] void noTransactionYet()
        {
            throwNow(THROWF(InputException) << "Unable to create snapshot, no data transaction yet");
        }

        [[noreturn]] void unalignedWideRange(std::uint64_t address)
        {
            throwNow(THROWF(InternalException) << "Unaligned wide range at address " << address);
        }

        FlagSet<AccessOptions> without(FlagSet<AccessOptions> access, AccessOptions option)
        {
            return access.set(option, false);
        }

    }

    std::uint32_t findUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num)
    {
        std::uint32_t newest = 0;
        for (std::uint64_t page_num = first_page; page_num < end_page; ++page_num) {
            newest = std::max(newest, storage.findMutation(page_num, state_num));
        }
        return newest;
    }

    std::uint32_t tryFindUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                        std::uint32_t state_num)
    {
        std::uint32_t newest = 0;
        for (std::uint64_t page_num = first_page; page_num < end_page; ++page_num) {
            std::uint32_t found = 0;
            if (storage.tryFindMutation(page_num, state_num, found)) {
                newest = std::max(newest, found);
            }
        }
        return newest;
    }

    PrefixImpl::PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler *recycler,
                           std::shared_ptr<BaseStorage> storage)
        : Prefix(std::move(name), true)
        , m_storage(std::move(storage))
        , m_storage_ptr(m_storage.get())
        , m_access_type(m_storage_ptr->getAccessType())
        , m_page_size(m_storage_ptr->getPageSize())
        , m_page_shift(getPageShift(m_page_size))
        , m_state_num(m_storage_ptr->getMaxStateNum())
        , m_cache(*m_storage_ptr, recycler, &dirty_meter)
    {
        if (m_access_type == AccessType::READ_WRITE) {
            ++m_state_num;
        }
    }

    PrefixImpl::PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler &recycler,
                           std::shared_ptr<BaseStorage> storage)
        : PrefixImpl(std::move(name), dirty_meter, &recycler, std::move(storage))
    {
    }

    PrefixImpl::~PrefixImpl()
    {
        // Left in the workspace's recycler, pages nobody can reach any more would
        // hold their memory until evicted, and every reopen would fault in new heap
        // pages. A view still alive (of a prefix no shared pointer owned, the only
        // kind a view does not keep alive) may read the ones it shares.
        const bool viewed = std::any_of(m_views.begin(), m_views.end(),
                                        [](const std::weak_ptr<const Prefix> &view) { return !view.expired(); });
        if (!viewed) {
            m_cache.releaseRecycled();
        }
    }

    std::uint32_t PrefixImpl::getStateNum(bool finalized) const
    {
        std::uint32_t state_num = m_state_num - m_atomic_depth;
        if (finalized && m_access_type == AccessType::READ_WRITE) {
            --state_num;
        }
        return state_num;
    }

    AccessType PrefixImpl::getAccessType() const
    {
        return m_access_type;
    }

    void PrefixImpl::adjustAccessMode(FlagSet<AccessOptions> &access, std::uint64_t address, std::uint64_t size) const
    {
        const std::uint64_t mask = m_page_size - 1;
        if ((address & mask) || (size & mask)) {
            access.set(AccessOptions::read);
        }
    }

    MemLock PrefixImpl::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        return mapRange(address, size, m_state_num, access);
    }

    MemLock PrefixImpl::mapRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num,
                                 FlagSet<AccessOptions> access)
    {
        if (m_atomic_depth != 0) {
            access.set(AccessOptions::no_flush);
        }
        if (m_access_type == AccessType::READ_ONLY) {
            access.set(AccessOptions::unique);
        }
        const std::uint64_t first_page = address >> m_page_shift;
        const std::uint64_t last_page = (address + size - 1) >> m_page_shift;
        const bool aligned = (address & (m_page_size - 1)) == 0;
        std::shared_ptr<ResourceLock> lock;
        if (first_page == last_page) {
            adjustAccessMode(access, address, size);
            lock = mapPage(first_page, state_num, access);
        } else if (!aligned && last_page == first_page + 1) {
            lock = mapBoundaryRange(first_page, address, size, state_num, access | AccessOptions::read);
        } else {
            // The wide lock starts at its first page and covers `size` bytes.
            if (!aligned) {
                unalignedWideRange(address);
            }
            lock = mapWideRange(first_page, last_page + 1, address, size, state_num, access);
        }
        std::byte *buffer = lock->getBuffer() + (address - lock->getAddress());
        return MemLock(buffer, std::move(lock));
    }

    PrefixImpl::PageHit &PrefixImpl::pageHitOf(std::uint64_t page_num)
    {
        // Page numbers come in dense runs far apart: the high bits are mixed in.
        return m_page_hits[(page_num * 0x9E3779B97F4A7C15ull) >> (64 - PAGE_HIT_BITS)];
    }

    std::shared_ptr<DP_Lock> PrefixImpl::findPageHit(std::uint64_t page_num, std::uint32_t state_num, bool write)
    {
        const PageHit &hit = pageHitOf(page_num);
        if (hit.m_page_num == page_num && hit.m_state_num == state_num && hit.m_epoch == getMappingEpoch() &&
            hit.m_writes == m_write_mappings && (!write || hit.m_found_state == state_num)) {
            return hit.m_lock.lock();
        }
        return nullptr;
    }

    void PrefixImpl::keepPageHit(std::uint64_t page_num, std::uint32_t state_num, std::uint32_t found_state,
                                 const std::shared_ptr<DP_Lock> &lock)
    {
        PageHit &hit = pageHitOf(page_num);
        hit.m_page_num = page_num;
        hit.m_state_num = state_num;
        hit.m_found_state = found_state;
        hit.m_epoch = getMappingEpoch();
        hit.m_writes = m_write_mappings;
        hit.m_lock = lock;
    }

    std::shared_ptr<DP_Lock> PrefixImpl::mapPage(std::uint64_t page_num, std::uint32_t state_num,
                                                 FlagSet<AccessOptions> access)
    {
        const bool write = access[AccessOptions::write];
        // As the cache's hit: the same lock, handed to the recycler the same way.
        if (auto lock = findPageHit(page_num, state_num, write)) {
            if (!access[AccessOptions::no_flush]) {
                m_cache.touch(lock);
            }
            return lock;
        }
        std::uint32_t found = 0;
        auto lock = findPage(page_num, state_num, access, write, found);
        keepPageHit(page_num, state_num, found, lock);
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixImpl::findPage(std::uint64_t page_num, std::uint32_t state_num,
                                                  FlagSet<AccessOptions> access, bool write, std::uint32_t &found)
    {
        bool moved = false;
        auto lock = m_cache.findPage(page_num, state_num, access, found, &moved);
        if (moved) {
            // Lookups at the lock's former state now find something else.
            ++m_write_mappings;
        }
        // A page with no lock at or below the state has no mapping made before to
        // make stale: the lock made for it changes no other lookup. A lock made
        // beside an older one (a copy) hides that one from lookups at the state.
        // Every lock made here is entered at its own state, where the next lookup
        // finds it.
        auto made = [&found](std::shared_ptr<DP_Lock> lock) {
            found = lock->getStateNum();
            return lock;
        };
        if (!write) {
            if (lock) {
                return lock;
            }
            if (access[AccessOptions::read]) {
                return made(m_cache.createNewestPage(page_num, state_num, without(access, AccessOptions::no_flush)));
            }
            const std::uint32_t version = m_storage_ptr->findMutation(page_num, state_num);
            return made(m_cache.createPage(page_num, version, 0, without(access, AccessOptions::no_flush), nullptr));
        }
        if (lock && found == state_num) {
            return lock;
        }
        if (lock) {
            newMappingEpoch();
        }
        if (access[AccessOptions::read]) {
            if (lock) {
                return made(m_cache.insertCopy(lock, state_num, access));
            }
            std::uint32_t version = 0;
            if (m_storage_ptr->tryFindMutation(page_num, state_num, version)) {
                return made(m_cache.createPage(page_num, version, state_num, access, nullptr));
            }
            return made(m_cache.createPage(page_num, 0, state_num,
                                           without(access, AccessOptions::read) | AccessOptions::create, nullptr));
        }
        // The caller overwrites the whole page: nothing is read.
        if (lock) {
            return made(m_cache.createPage(page_num, 0, state_num, access, lock));
        }
        if (m_access_type == AccessType::READ_WRITE) {
            std::uint32_t version = 0;
            if (!m_storage_ptr->tryFindMutation(page_num, state_num, version)) {
                access.set(AccessOptions::create);
            }
        }
        return made(m_cache.createPage(page_num, 0, state_num, access, nullptr));
    }

    std::shared_ptr<DP_Lock> PrefixImpl::mapResidual(std::uint64_t end_page, std::uint64_t size,
                                                     std::uint32_t state_num, FlagSet<AccessOptions> access)
    {
        if ((size & (m_page_size - 1)) == 0) {
            return nullptr;
        }
        return mapPage(end_page - 1, state_num, access | AccessOptions::read);
    }

    std::shared_ptr<WideLock> PrefixImpl::mapWideRange(std::uint64_t first_page, std::uint64_t end_page,
                                                       std::uint64_t address, std::uint64_t size,
                                                       std::uint32_t state_num, FlagSet<AccessOptions> access)
    {
        newMappingEpoch();
        std::uint32_t found = 0;
        auto [known, lock] = m_cache.findRange(first_page, end_page, address, size, state_num, access, found, nullptr);
        if (!lock && known) {
            // Known, but to be rebuilt (or moved) together with its residual page.
            auto res = mapResidual(end_page, size, state_num, access);
            std::tie(known, lock) = m_cache.findRange(first_page, end_page, address, size, state_num, access, found,
                                                      std::move(res));
        }
        if (lock && (found == state_num || !access[AccessOptions::write])) {
            return lock;
        }
        // The residual page is not part of the range's stored version.
        const std::uint64_t whole_end = first_page + (size >> m_page_shift);
        if (!access[AccessOptions::write]) {
            // Pages never stored hold zeros; a range none of whose pages is stored
            // was never written, which the storage refuses.
            std::uint32_t version = tryFindUniqueMutation(*m_storage_ptr, first_page, whole_end, state_num);
            if (version == 0) {
                version = findUniqueMutation(*m_storage_ptr, first_page, whole_end, state_num);
            }
            auto res = mapResidual(end_page, size, state_num, access);
            // A marker met (a refresh saw the residual page change after the whole
            // pages) stays in front of a lock keyed at the version: key it at the
            // marker's state instead, which it holds the range as of.
            return m_cache.createRange(first_page, size, version, found, without(access, AccessOptions::no_flush),
                                       std::move(res), nullptr);
        }
        auto res = mapResidual(end_page, size, state_num, access);
        if (!access[AccessOptions::read]) {
            return m_cache.createRange(first_page, size, 0, state_num, access, std::move(res), std::move(lock));
        }
        if (lock) {
            return m_cache.insertWideCopy(std::move(lock), state_num, access, std::move(res));
        }
        const std::uint32_t version = tryFindUniqueMutation(*m_storage_ptr, first_page, whole_end, state_num);
        if (version == 0) {
            // Never stored: a zero range, as for a single page.
            return m_cache.createRange(first_page, size, 0, state_num,
                                       without(access, AccessOptions::read) | AccessOptions::create, std::move(res),
                                       nullptr);
        }
        return m_cache.createRange(first_page, size, version, state_num, access, std::move(res), nullptr);
    }

    std::shared_ptr<BoundaryLock> PrefixImpl::mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                               std::uint64_t size, std::uint32_t state_num,
                                                               FlagSet<AccessOptions> access)
    {
        // A boundary lock is entered only where none lives, over the page locks as
        // mapping the pages gives them (which moves the epoch itself when it must).
        // Only a page lock the lookup moved to the state in place, or a copy over
        // an older boundary lock, changes what a lookup made before finds.
        std::uint32_t found = 0;
        std::shared_ptr<DP_Lock> lhs;
        std::shared_ptr<DP_Lock> rhs;
        auto find = [&]() {
            bool moved = false;
            auto lock = m_cache.findBoundaryRange(first_page, address, size, state_num, access, found, lhs, rhs,
                                                  &moved);
            if (moved) {
                ++m_write_mappings;
            }
            return lock;
        };
        auto lock = find();
        while (!lock) {
            lhs = mapPage(first_page, state_num, access | AccessOptions::read);
            rhs = mapPage(first_page + 1, state_num, access | AccessOptions::read);
            lock = find();
        }
        if (access[AccessOptions::write] && found != state_num) {
            newMappingEpoch();
            if (!lhs) {
                lhs = mapPage(first_page, state_num, access | AccessOptions::read);
            }
            if (!rhs) {
                rhs = mapPage(first_page + 1, state_num, access | AccessOptions::read);
            }
            lock = m_cache.insertCopy(address, size, std::move(lock), std::move(lhs), std::move(rhs), state_num,
                                      access);
        }
        return lock;
    }

    std::uint32_t PrefixImpl::commit(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> commit_timer;
        if (timer) {
            commit_timer.emplace("Prefix::commit", timer);
        }
        ProcessTimer *child = commit_timer ? &*commit_timer : nullptr;
        newMappingEpoch();
        m_storage_ptr->beginCommit();
        // A lock changed after the last commit wrote it is written at this state.
        m_cache.commit(child, m_state_num - m_atomic_depth);
        if (m_storage_ptr->flush(child)) {
            ++m_state_num;
            // One changed by another thread after its write in this commit goes
            // into the next one, and a lookup at the new state finds it there.
            m_cache.adoptLateChanges(m_state_num - m_atomic_depth);
        }
        m_storage_ptr->endCommit();
        return m_state_num;
    }

    void PrefixImpl::close(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> close_timer;
        if (timer) {
            close_timer.emplace("Prefix::close", timer);
        }
        newMappingEpoch();
        m_storage_ptr->close();
    }

    std::uint64_t PrefixImpl::getLastUpdated() const
    {
        return m_storage_ptr->getLastUpdated();
    }

    bool PrefixImpl::beginRefresh()
    {
        return m_storage_ptr->beginRefresh();
    }

    std::uint64_t PrefixImpl::completeRefresh()
    {
        newMappingEpoch();
        m_cache.beginRefresh();
        const std::uint64_t result = m_storage_ptr->completeRefresh(
            [this](std::uint64_t page_num, std::uint32_t state_num) { m_cache.markAsMissing(page_num, state_num); });
        if (result != 0) {
            m_state_num = m_storage_ptr->getMaxStateNum();
        }
        return result;
    }

    std::shared_ptr<Prefix> PrefixImpl::getSnapshot(std::optional<std::uint32_t> state_num) const
    {
        // Sections add to the state number what is not a transaction yet.
        const std::uint32_t outer = m_state_num - m_atomic_depth;
        const bool read_write = getAccessType() == AccessType::READ_WRITE;
        std::uint32_t view_state;
        if (state_num) {
            const bool available = *state_num >= 1 && (read_write ? *state_num < outer : *state_num <= outer);
            if (!available) {
                unavailableState(getName(), *state_num);
            }
            view_state = *state_num;
        } else if (read_write) {
            if (outer <= 1) {
                noTransactionYet();
            }
            view_state = outer - 1;
        } else {
            view_state = outer;
        }
        // The view reads through this cache: it keeps the prefix alive, closed or not.
        auto view =
            std::make_shared<PrefixViewImpl>(getName(), m_storage, m_cache, view_state, weak_from_this().lock());
        m_views.erase(std::remove_if(m_views.begin(), m_views.end(),
                                     [](const std::weak_ptr<const Prefix> &entry) { return entry.expired(); }),
                      m_views.end());
        m_views.push_back(view);
        return view;
    }

    std::uint64_t PrefixImpl::getDirtySize() const
    {
        return m_cache.getDirtySize();
    }

    std::uint64_t PrefixImpl::getPageCountBound() const
    {
        const std::uint64_t stored = m_storage_ptr->getPageCountBound();
        const std::uint64_t dirty = m_cache.getDirtySize() / m_page_size + 1;
        return stored > ~std::uint64_t(0) - dirty ? ~std::uint64_t(0) : stored + dirty;
    }

    void PrefixImpl::beginAtomic()
    {
        newMappingEpoch();
        m_cache.flushBoundary();
        m_cache.beginAtomic(m_state_num + 1);
        ++m_state_num;
        ++m_atomic_depth;
    }

    void PrefixImpl::endAtomic()
    {
        newMappingEpoch();
        std::vector<std::shared_ptr<ResourceLock>> merged;
        m_cache.merge(m_state_num, m_state_num - 1, merged);
        --m_state_num;
        --m_atomic_depth;
        if (CacheRecycler *recycler = m_cache.getCacheRecycler()) {
            for (const auto &lock : merged) {
                recycler->update(lock);
            }
        }
    }

    void PrefixImpl::cancelAtomic()
    {
        newMappingEpoch();
        m_cache.rollback(m_state_num);
        --m_state_num;
        --m_atomic_depth;
    }

    void PrefixImpl::cleanup() const
    {
        m_cache.clearExpired(m_state_num);
    }

    std::uint64_t PrefixImpl::flushDirty(std::uint64_t limit)
    {
        newMappingEpoch();
        return m_cache.flushDirty(limit);
    }

    void PrefixImpl::getStats(StatsCallback callback) const
    {
        const auto [dirty_pages, cow_pages] = m_cache.getCoWStats();
        const std::uint64_t dirty_size = m_cache.getDirtySize();
        callback("dirty_cache_bytes", dirty_size);
        callback("dirty_dp_total", dirty_pages);
        callback("dirty_dp_cow", cow_pages);
    }

}
