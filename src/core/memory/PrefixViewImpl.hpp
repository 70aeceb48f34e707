#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/Prefix.hpp"
#include "core/memory/SnapshotCache.hpp"

namespace tvx
{

    // A read-only prefix showing its head prefix as it was at one committed state
    // number. It reads the head's storage into a cache of its own and shares the
    // head's lock of exactly the stored version it needs, freezing it so that the
    // head never changes it in place. Writing, committing, atomic sections and
    // snapshots are refused; refresh does nothing. It keeps `head` (the owner of
    // `head_cache`) alive; without one, REQUIRES: the head's page cache outlives
    // the view.
    class PrefixViewImpl : public Prefix
    {
    public:
        // Throws InternalException for a page size that is not a power of two.
        PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage, const PrefixCache &head_cache,
                       std::uint32_t state_num, std::shared_ptr<const Prefix> head = nullptr);
        ~PrefixViewImpl() override;

        // Reads at the view's state. Throws InternalException "PrefixViewImpl::mapRange:
        // cannot write to snapshot" for write or create, and "Unaligned wide range at
        // address " for a range over more than two pages off a page boundary.
        MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override;
        std::uint32_t getStateNum(bool finalized) const override { return m_state_num; }
        [[noreturn]] std::uint32_t commit(ProcessTimer *timer) override;
        void close(ProcessTimer *timer) override {}
        [[noreturn]] std::uint64_t getLastUpdated() const override;
        AccessType getAccessType() const override { return AccessType::READ_ONLY; }
        BaseStorage &getStorage() const override { return *m_storage_ptr; }
        [[noreturn]] std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override;
        std::uint64_t getDirtySize() const override { return 0; }
        // A committed state: what the storage holds.
        std::uint64_t getPageCountBound() const override;
        std::uint64_t flushDirty(std::uint64_t) override { return 0; }

        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page_num);
        std::shared_ptr<WideLock> mapWideRange(std::uint64_t first_page, std::uint64_t end_page, std::uint64_t address,
                                               std::uint64_t size);
        std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                       std::uint64_t size);

        const SnapshotCache &getCache() const { return m_cache; }

    private:
        // The head outlives the view: closed, it still answers from its cache.
        std::shared_ptr<const Prefix> m_head;
        std::shared_ptr<BaseStorage> m_storage;
        BaseStorage *m_storage_ptr;
        const PrefixCache &m_head_cache;
        SnapshotCache m_cache;
        const std::uint32_t m_state_num;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
    };

}
