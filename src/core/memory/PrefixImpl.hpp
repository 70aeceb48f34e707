#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/memory/Prefix.hpp"
#include "core/memory/PrefixCache.hpp"

namespace tvx
{

    class BaseStorage;
    class CacheRecycler;

    // The prefix of a prefix file: maps ranges of the storage at its state number
    // through its page cache, copies pages written in a newer transaction than the
    // one they were read in, commits them as diffs or whole pages, runs nested
    // atomic sections, follows another process's commits when read-only, and
    // makes views of committed states. Takes no lock of its own: its callers
    // serialise every call (the page cache locks itself).
    class PrefixImpl : public Prefix, public std::enable_shared_from_this<PrefixImpl>
    {
    public:
        // The state number is the storage's newest, plus one on a read/write
        // storage (the transaction being written). The recycler may be null.
        PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler *recycler,
                   std::shared_ptr<BaseStorage> storage);
        PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler &recycler,
                   std::shared_ptr<BaseStorage> storage);
        ~PrefixImpl() override;

        // Inside an atomic section the mapping is no_flush; on a read-only prefix
        // unique. Throws InternalException "Unaligned wide range at address " for a
        // range over more than two pages that does not start at a page boundary.
        MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        // Less the atomic depth; with `finalized` a read/write prefix reports the
        // last committed state.
        std::uint32_t getStateNum(bool finalized) const override;
        // Writes the cache's dirty pages; the state number advances when the
        // storage wrote a transaction. Storage errors propagate, the state stays.
        std::uint32_t commit(ProcessTimer *timer) override;
        // Closes the storage only: pending pages are neither written nor dropped.
        void close(ProcessTimer *timer) override;
        std::uint64_t getLastUpdated() const override;
        bool beginRefresh() override;
        // Marks every page another writer changed; 0 when nothing was applied.
        std::uint64_t completeRefresh() override;
        AccessType getAccessType() const override;
        BaseStorage &getStorage() const override { return *m_storage_ptr; }
        // A view at the state (default: the last committed one), counting from the
        // state outside any open atomic section. Throws InputException when the
        // state is not available.
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override;
        std::uint64_t getDirtySize() const override;
        // The storage's bound and the pages not yet written to it.
        std::uint64_t getPageCountBound() const override;
        void beginAtomic() override;
        void endAtomic() override;
        void cancelAtomic() override;
        void cleanup() const override;
        std::uint64_t flushDirty(std::uint64_t limit) override;
        // "dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow", in this order.
        void getStats(StatsCallback callback) const override;

        MemLock mapRange(std::uint64_t address, std::uint64_t size, std::uint32_t state_num,
                         FlagSet<AccessOptions> access);
        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page_num, std::uint32_t state_num,
                                         FlagSet<AccessOptions> access);
        // end_page is one past the last page.
        std::shared_ptr<WideLock> mapWideRange(std::uint64_t first_page, std::uint64_t end_page, std::uint64_t address,
                                               std::uint64_t size, std::uint32_t state_num,
                                               FlagSet<AccessOptions> access);
        std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                       std::uint64_t size, std::uint32_t state_num,
                                                       FlagSet<AccessOptions> access);
        // Adds `read` unless address and size are whole pages.
        void adjustAccessMode(FlagSet<AccessOptions> &access, std::uint64_t address, std::uint64_t size) const;
        PrefixCache &getCache() { return m_cache; }
        const PrefixCache &getCache() const { return m_cache; }

    private:
        std::shared_ptr<BaseStorage> m_storage;
        BaseStorage *m_storage_ptr;
        const AccessType m_access_type;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        std::uint32_t m_state_num;
        PrefixCache m_cache;
        std::uint32_t m_atomic_depth = 0;
        // The views made of this prefix: they read through its cache.
        mutable std::vector<std::weak_ptr<const Prefix>> m_views;

        // The page locks of the last hits, one slot per page by its hash. An entry
        // answers a lookup of its page at its state while the mapping epoch it was
        // taken at stands (every change of what a lookup finds moves the epoch
        // first) and no write lookup moved a page lock to another state in place
        // since (which moves m_write_mappings instead). A read takes any entry; a
        // write only one found at the state itself, which the cache hands back
        // unchanged. Weak, so that no count of references and no eviction changes.
        struct PageHit
        {
            std::uint64_t m_page_num = 0;
            std::uint32_t m_state_num = 0;
            std::uint32_t m_found_state = 0;
            std::uint64_t m_epoch = ~std::uint64_t(0);
            std::uint64_t m_writes = 0;
            std::weak_ptr<DP_Lock> m_lock;
        };
        // A walk reads records, their values elsewhere and tree nodes in turns:
        // more pages than two, far apart.
        static constexpr unsigned PAGE_HIT_BITS = 5;
        PageHit m_page_hits[1u << PAGE_HIT_BITS];
        std::uint64_t m_write_mappings = 0;

        PageHit &pageHitOf(std::uint64_t page_num);
        // The live lock of an entry that answers the lookup, or null.
        std::shared_ptr<DP_Lock> findPageHit(std::uint64_t page_num, std::uint32_t state_num, bool write);
        void keepPageHit(std::uint64_t page_num, std::uint32_t state_num, std::uint32_t found_state,
                         const std::shared_ptr<DP_Lock> &lock);

        // mapPage past its last hits: the cache's lock, or one made for the page,
        // with the state of its entry.
        std::shared_ptr<DP_Lock> findPage(std::uint64_t page_num, std::uint32_t state_num,
                                          FlagSet<AccessOptions> access, bool write, std::uint32_t &found);
        // The residual page lock of a range whose size is not whole pages.
        std::shared_ptr<DP_Lock> mapResidual(std::uint64_t end_page, std::uint64_t size, std::uint32_t state_num,
                                             FlagSet<AccessOptions> access);
    };

    // The stored version of a range's pages: the newest state at or below
    // state_num at which any of them was stored (a diff flush skips unchanged
    // pages, so pages of one range may carry different states). Fails as the
    // storage does when a page has no version; 0 for an empty range.
    std::uint32_t findUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num);
    // The same passing over pages without a version; 0 when none has one.
    std::uint32_t tryFindUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                        std::uint32_t state_num);

}
