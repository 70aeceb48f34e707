#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/memory/BoundaryLock.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/PageMap.hpp"
#include "core/memory/WideLock.hpp"

namespace tvx
{

    class BaseStorage;
    class ProcessTimer;

    // The page cache of one prefix: its cached range locks, each at a state
    // number, in three page maps (data pages, wide ranges, boundary ranges), the
    // two dirty caches modified locks queue themselves in (wide locks in their
    // own, flushed first), and the volatile locks of open atomic sections. Every
    // lock it makes or finds goes to the recycler (when there is one), which
    // decides how long it lives; the maps only hold weak references. Writes
    // nothing on destruction: changes not committed are lost.
    class PrefixCache
    {
    public:
        // The locks created or copied under no_flush in one atomic section; they
        // stay alive until the section ends.
        // Members are destroyed in reverse: boundary locks first, as they write
        // into the page locks below them.
        struct VolatileLocks
        {
            explicit VolatileLocks(std::uint32_t state_num) : m_state_num(state_num) {}

            std::uint32_t m_state_num;
            std::vector<std::shared_ptr<DP_Lock>> m_dp_locks;
            std::vector<std::shared_ptr<WideLock>> m_wide_locks;
            std::vector<std::shared_ptr<BoundaryLock>> m_boundary_locks;
        };

        // Found flag and lock of findRange: (true, null) asks for the residual page
        // lock and another call.
        using RangeResult = std::pair<bool, std::shared_ptr<WideLock>>;

        // The page size is the storage's (a power of two). Without a dirty-byte
        // counter the dirty caches count nothing and getDirtySize is 0.
        PrefixCache(BaseStorage &storage, CacheRecycler *recycler, std::atomic<std::uint64_t> *dirty_meter);
        PrefixCache(const PrefixCache &) = delete;
        PrefixCache &operator=(const PrefixCache &) = delete;
        ~PrefixCache();

        // Pages.

        // The lock of the page's newest version at or below state_num (found_state
        // set), recreated from storage when its entry expired; null when none is
        // cached or the page is marked missing. For `write` at a newer state a clean
        // lock nobody else holds is moved to state_num in place; otherwise the
        // older lock comes back for the caller to copy. May change the map; with
        // `moved`, says whether a lock was moved to state_num.
        std::shared_ptr<DP_Lock> findPage(std::uint64_t page_num, std::uint32_t state_num,
                                          FlagSet<AccessOptions> access, std::uint32_t &found_state,
                                          bool *moved = nullptr) const;
        // What findPage does with a lock it finds for reading, for a caller that
        // kept the lock of an earlier hit: hands it to the recycler. A lock listed
        // there is stamped inline.
        void touch(const std::shared_ptr<DP_Lock> &lock) const
        {
            if (m_recycler && !m_recycler->touch(*lock)) {
                m_recycler->update(lock);
            }
        }
        // A new page lock (reading at read_state_num when `read`), entered at its
        // state. REQUIRES for no_flush: an open atomic section.
        std::shared_ptr<DP_Lock> createPage(std::uint64_t page_num, std::uint32_t read_state_num,
                                            std::uint32_t write_state_num, FlagSet<AccessOptions> access,
                                            std::shared_ptr<ResourceLock> cow_lock);
        // A new page lock read as the page's newest version at or below state_num
        // holds it, entered at that version's state: createPage at the version
        // findMutation gives, in one storage step. REQUIRES: `read` in access,
        // not no_flush.
        std::shared_ptr<DP_Lock> createNewestPage(std::uint64_t page_num, std::uint32_t state_num,
                                                  FlagSet<AccessOptions> access);
        // The copy of `lock` at state_num, diffing against it; the older lock keeps
        // its entry.
        std::shared_ptr<DP_Lock> insertCopy(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num,
                                            FlagSet<AccessOptions> access);
        // The page changed at state_num elsewhere: lookups at or above it find
        // nothing cached, as do those of every wide range over the page.
        void markAsMissing(std::uint64_t page_num, std::uint32_t state_num);
        // Drops expired entries no lookup at state_num or later needs.
        void clearExpired(std::uint32_t state_num) const;
        // Boundary locks back into their pages, then the wide and the data-page
        // dirty caches, each as diffs first and then whole. With a state number,
        // the locks changed after their state was written are written at it
        // (adoptLateChanges, after the boundary bytes reached their pages).
        void commit(ProcessTimer *parent_timer = nullptr, std::optional<std::uint32_t> state_num = std::nullopt);
        // Page and wide locks queued below state_num were changed after their state
        // was written (by a thread holding a mapping while a commit ran): they move
        // to state_num, entered there unless a newer lock of the range stands there,
        // and their old entry reads the stored version again. The residual page
        // lock of such a wide lock moves with it.
        void adoptLateChanges(std::uint32_t state_num);
        // Writes locks nobody maps, wide ones first, until `limit` bytes; returns
        // the bytes written.
        std::uint64_t flushDirty(std::uint64_t limit);
        void beginAtomic(std::uint32_t state_num);
        void beginRefresh();
        void clear();
        bool empty() const;
        std::uint64_t getDirtySize() const;

        // Wide and boundary ranges.

        // The wide lock of [address, address + size) (first_page to end_page) at
        // state_num; (false, null) when none is cached or it is marked missing.
        // Throws InternalException "Conflicting wide lock found" when the entry
        // covers another page count and is at state_num or the caller reads.
        RangeResult findRange(std::uint64_t first_page, std::uint64_t end_page, std::uint64_t address,
                              std::uint64_t size, std::uint32_t state_num, FlagSet<AccessOptions> access,
                              std::uint32_t &read_state_num, std::shared_ptr<DP_Lock> res_lock) const;
        std::shared_ptr<WideLock> createRange(std::uint64_t first_page, std::uint64_t size,
                                              std::uint32_t read_state_num, std::uint32_t write_state_num,
                                              FlagSet<AccessOptions> access, std::shared_ptr<DP_Lock> res_lock,
                                              std::shared_ptr<ResourceLock> cow_lock);
        std::shared_ptr<WideLock> insertWideCopy(std::shared_ptr<WideLock> lock, std::uint32_t state_num,
                                                 FlagSet<AccessOptions> access, std::shared_ptr<DP_Lock> res_lock);
        // Enters a merged page or wide lock at state_num: a live lock already there
        // takes its bytes over and is returned (a missing marker there is replaced
        // instead); otherwise null, and outside atomic
        // sections the lock loses no_flush (joining its dirty cache when dirty).
        std::shared_ptr<DP_Lock> replaceRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num,
                                              std::shared_ptr<DP_Lock> lock);
        // Erases the entry of the page or wide range at exactly state_num.
        void eraseRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num);
        // The boundary lock of the range, rebuilt from lhs and rhs (or the cached
        // pages) when it expired, built over them (or over the cached pages) when
        // there is none; null when a page lock is missing or a writable lock would
        // need older page locks. With `moved`, set when a page lock it looked up was
        // moved to state_num in place (as findPage's).
        std::shared_ptr<BoundaryLock> findBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                        std::uint64_t size, std::uint32_t state_num,
                                                        FlagSet<AccessOptions> access, std::uint32_t &read_state_num,
                                                        std::shared_ptr<DP_Lock> lhs, std::shared_ptr<DP_Lock> rhs,
                                                        bool *moved = nullptr) const;
        // A copy of `lock` over newer page locks at state_num.
        std::shared_ptr<BoundaryLock> insertCopy(std::uint64_t address, std::uint64_t size,
                                                 std::shared_ptr<BoundaryLock> lock, std::shared_ptr<DP_Lock> lhs,
                                                 std::shared_ptr<DP_Lock> rhs, std::uint32_t state_num,
                                                 FlagSet<AccessOptions> access);
        bool replaceBoundaryRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num,
                                  std::shared_ptr<BoundaryLock> lock);
        void eraseBoundaryRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num);
        // Boundary bytes and the residual parts of wide locks into their page locks.
        void flushBoundary();

        // Atomic sections and the whole cache.

        // Ends the innermost section by folding its locks into to_state; appends
        // to `merged` every lock that now stands at to_state. Locks whose bytes
        // moved into another lock, and the section's boundary locks, are retired.
        // Throws InternalException when no section is open.
        void merge(std::uint32_t from_state, std::uint32_t to_state,
                   std::vector<std::shared_ptr<ResourceLock>> &merged);
        // Ends the innermost section dropping (and retiring) its locks.
        void rollback(std::uint32_t state_num);
        // Discards every lock of the cache and takes them out of the recycler.
        void release();
        // Takes the locks the maps still reach out of the recycler, changing none:
        // for a cache nobody will read again.
        void releaseRecycled();
        // Every live boundary lock, then wide lock, then page lock.
        void forEach(const std::function<void(ResourceLock &)> &fn) const;
        // (dirty pages, dirty pages with copy-on-write data); a wide lock counts
        // its whole pages.
        std::pair<std::uint64_t, std::uint64_t> getCoWStats() const;
        // Bytes of live page locks and of the whole pages of live wide locks.
        std::uint64_t getSizeOfResources() const;

        std::uint64_t getPageSize() const { return m_page_size; }
        CacheRecycler *getCacheRecycler() const { return m_recycler; }
        PageMap<DP_Lock> &getDPMap() const { return m_dp_map; }
        PageMap<BoundaryLock> &getBoundaryMap() const { return m_boundary_map; }
        PageMap<WideLock> &getWideMap() const { return m_wide_map; }
        const std::vector<VolatileLocks> &getVolatileLocks() const { return m_volatile_locks; }

    protected:
        // Hands the lock to the recycler, when there is one. A lock listed there
        // already is only stamped: no mutex, no reference taken.
        template <typename T> void recycle(const std::shared_ptr<T> &lock) const;

    private:
        const std::uint64_t m_page_size;
        const std::uint32_t m_shift;
        const std::uint64_t m_mask;
        BaseStorage &m_storage;
        DirtyCache m_dp_dirty_cache;
        DirtyCache m_wide_dirty_cache;
        const StorageContext m_dp_context;
        const StorageContext m_wide_context;
        // The maps change on lookups (expired entries recreated, locks moved).
        mutable PageMap<DP_Lock> m_dp_map;
        mutable PageMap<BoundaryLock> m_boundary_map;
        mutable PageMap<WideLock> m_wide_map;
        CacheRecycler *const m_recycler;
        // Markers: an entry referring to one says the page changed at that state
        // and is not cached. Never read or written.
        const std::shared_ptr<DP_Lock> m_missing_dp_lock;
        const std::shared_ptr<WideLock> m_missing_wide_lock;
        // Lookups that build a no_flush lock list it here.
        mutable std::vector<VolatileLocks> m_volatile_locks;

        // The innermost section's record. Throws InternalException when none.
        VolatileLocks &innermost() const;
        // Takes the innermost record out. Throws InternalException when none.
        VolatileLocks popInnermost();
        // A no_flush lock joins the innermost section; any other the recycler.
        // After a section merged a boundary range's bytes into the page locks of
        // state_num, no older boundary lock of the range, still alive, may be found
        // there with the bytes of before: its lookups at state_num rebuild the lock
        // from the page locks; a live lock at exactly state_num is retired.
        void hideBoundaryRange(std::uint64_t first_page, std::uint32_t state_num);
        // findRange over a live lock of another size on the same pages: a lock of
        // `size` bytes with the range's current bytes, entered at state_num for a
        // write (an old lock of that state stores nothing more), else made for
        // the one read. (true, null) asks for the residual lock.
        RangeResult resizeRange(std::shared_ptr<WideLock> lock, std::uint64_t address, std::uint64_t size,
                                std::uint32_t state_num, FlagSet<AccessOptions> access, std::uint32_t &read_state_num,
                                std::shared_ptr<DP_Lock> res_lock) const;
        // The residual lock of `lock`, of state_num, when the lock replacing it
        // (ending at `end`) holds that page whole: dropped, its bytes are there.
        void dropCoveredResidual(const WideLock &lock, std::uint64_t end, std::uint32_t state_num) const;
        // Whether storage holds a version of the page at or below state_num. An
        // entry whose lock expired with none was made and let go clean, never
        // stored: it is rebuilt as zeros (options from `unstored`), not read.
        bool isStored(std::uint64_t page_num, std::uint32_t state_num) const;
        // Whether any of the pages has one: a wide range's pages are stored apart,
        // and those never stored hold zeros.
        bool isStored(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state_num) const;
        static FlagSet<AccessOptions> unstored(FlagSet<AccessOptions> access);
        // Lists a boundary lock entered at an open section's state in that section.
        void keepBoundary(const std::shared_ptr<BoundaryLock> &lock, std::uint32_t state_num) const;
        // A lock queued in a dirty cache, as the pages it writes at its state.
        struct Queued
        {
            std::weak_ptr<ResourceLock> m_lock;
            std::uint64_t m_first;
            std::uint64_t m_end;
            std::uint32_t m_state_num;
            bool m_wide;
        };
        // The locks (of a dirty cache, taken before a flush, or those a limited
        // flush wrote): weak, so that the count of references by which a limited
        // flush tells a mapped lock stays as it is.
        std::vector<Queued> queued(const std::vector<std::shared_ptr<ResourceLock>> &locks) const;
        // The pages the locks of `locks` stored (those now clean or gone) at their
        // state: the older versions of those pages other locks hold (an older page
        // lock, a wide range over the page, an older wide range of another shape)
        // are marked missing at that state, so that later lookups read the stored
        // version. Within one map a lookup finds the newest version anyway; across
        // maps only these markers tell.
        void supersede(const std::vector<Queued> &locks) const;
        // Pages a lock of `size` bytes from a page boundary covers.
        std::uint64_t pageCountOf(std::uint64_t size) const;
        template <typename T>
        void keep(const std::shared_ptr<T> &lock, std::vector<std::shared_ptr<T>> VolatileLocks::*list) const;
        template <typename T>
        static void adopt(PageMap<T> &map, const std::shared_ptr<T> &lock, std::uint64_t first_page,
                          std::uint64_t page_count, std::uint32_t state_num);
    };

}
