#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/Storage0.hpp"

namespace tvx
{

    // A prefix that lives only in memory: zero-filled pages made on first use,
    // always read/write at state 0, no snapshots of its own, no refresh. Its
    // owner reads the changed pages out through flushDirty(fn) and loads pages
    // back through update. Takes no lock: one thread at a time.
    class DRAM_Prefix : public Prefix, public std::enable_shared_from_this<Prefix>
    {
    public:
        // One page: its lock and the lock's first byte. A copy shares the lock.
        struct MemoryPage
        {
            std::shared_ptr<DP_Lock> m_lock;
            std::byte *m_buffer = nullptr;

            MemoryPage() = default;
            // A zero-filled page lock at `address`, reading nothing.
            MemoryPage(StorageContext context, std::uint64_t address, std::uint64_t page_size);
            MemoryPage(const MemoryPage &) = default;
            MemoryPage &operator=(const MemoryPage &) = default;
            MemoryPage(MemoryPage &&other) noexcept;
            MemoryPage &operator=(MemoryPage &&other) noexcept;

            bool resetDirtyFlag();
        };

        // REQUIRES: page_size > 0 (throws InternalException otherwise).
        explicit DRAM_Prefix(std::uint64_t page_size);
        DRAM_Prefix(const DRAM_Prefix &) = delete;
        // Makes this prefix's pages a copy of the other's; no page is marked dirty.
        // Throws when the page sizes differ, changing nothing.
        DRAM_Prefix &operator=(const DRAM_Prefix &other);
        ~DRAM_Prefix() override;

        // A range that lies inside one page (it may end at the page end); `write`
        // marks the page dirty. Other options are not looked at.
        MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        std::uint32_t getStateNum(bool finalized) const override;
        std::uint32_t commit(ProcessTimer *timer) override;
        // Drops every page without flushing it.
        void close(ProcessTimer *timer) override;
        std::uint64_t getLastUpdated() const override;
        std::uint64_t getPageCountBound() const override { return m_page_count; }
        AccessType getAccessType() const override;
        BaseStorage &getStorage() const override;
        // This prefix itself. Throws std::bad_weak_ptr when no shared pointer owns it.
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override;
        // Refused: the DRAM prefix is never written to a storage.
        std::uint64_t getDirtySize() const override;
        std::uint64_t flushDirty(std::uint64_t limit) override;

        // Hands every dirty page (page number, first byte) to fn, in the order in
        // which the pages became dirty, and marks each clean once fn returned.
        void flushDirty(std::function<void(std::uint64_t page_num, const void *data)> fn);
        // The page's bytes, creating it zero-filled when missing; marks it dirty
        // when asked. Moves the mapping epoch: the caller writes there.
        void *update(std::uint64_t page_num, bool mark_dirty);
        // Page size times the number of pages.
        std::uint64_t size() const;
        bool empty() const { return m_page_count == 0; }

    private:
        const std::uint64_t m_page_size;
        // log2 of a power-of-two page size, else 0: a mapping then takes no division.
        const unsigned m_page_shift;
        mutable Storage0 m_storage;
        DirtyCache m_dirty_cache;
        StorageContext m_context;
        // The pages, indexed by page number: the allocator hands them out densely
        // from 1, so a tree step finds its page without hashing. A slot without a
        // lock is a missing page. The vector grows by doubling at most; a page far
        // past its end (a damaged address, a sparse load) goes to m_far_pages until
        // the vector reaches it, so no address can make it huge.
        std::vector<MemoryPage> m_pages;
        // The first byte of each page of m_pages (null for a missing one): the one
        // lookup on a walk's critical path, in a third of the memory.
        std::vector<std::byte *> m_buffers;
        std::unordered_map<std::uint64_t, MemoryPage> m_far_pages;
        std::uint64_t m_page_count = 0;

        MemoryPage &getPage(std::uint64_t page_num)
        {
            if (page_num < m_buffers.size() && m_buffers[page_num]) {
                return m_pages[page_num];
            }
            return addPage(page_num);
        }
        // The page when it exists, else null.
        const MemoryPage *findPage(std::uint64_t page_num) const;
        // The page, made zero-filled when missing. REQUIRES: not a page of m_pages
        // (getPage looked there first).
        MemoryPage &addPage(std::uint64_t page_num);
        void dropPage(std::uint64_t page_num);
        // Calls fn(page number, page) for every page.
        template <typename Fn> void forEachPage(Fn &&fn) const;
    };

}
