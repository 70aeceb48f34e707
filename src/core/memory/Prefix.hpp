#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/MemLock.hpp"

namespace tvx
{

    class BaseStorage;
    class ProcessTimer;

    // One prefix as a paged, versioned address space. Everything above reaches
    // stored bytes only by mapping ranges through a prefix. Owned through
    // std::shared_ptr<Prefix>.
    class Prefix
    {
    public:
        using StatsCallback = std::function<void(const std::string &, std::uint64_t)>;

        // `refreshable`: the implementation overrides beginRefresh and
        // completeRefresh; refresh() calls neither step otherwise.
        explicit Prefix(std::string name, bool refreshable = false);
        virtual ~Prefix();

        const std::string &getName() const { return m_name; }
        bool isRefreshable() const { return m_refreshable; }

        // Makes [address, address + size) available as one contiguous buffer; the
        // returned lock keeps the underlying page lock or locks alive.
        virtual MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) = 0;
        // Fixed for the prefix's life.
        virtual std::uint64_t getPageSize() const = 0;
        // The state read and written now; with `finalized` a read/write prefix
        // reports its last finalized state instead.
        virtual std::uint32_t getStateNum(bool finalized) const = 0;
        // Makes all changes durable; returns the state number afterwards.
        virtual std::uint32_t commit(ProcessTimer *timer) = 0;
        virtual void close(ProcessTimer *timer) = 0;
        // Time stamp of the last change the storage knows of (0: none).
        virtual std::uint64_t getLastUpdated() const = 0;
        // True when the storage has newer committed data (default: never).
        virtual bool beginRefresh();
        // Brings pages and state up to date; non-zero when it did (default: 0).
        virtual std::uint64_t completeRefresh();
        // Both refresh steps in one call; 0 for a prefix that does not refresh.
        virtual std::uint64_t refresh();
        virtual AccessType getAccessType() const = 0;
        virtual BaseStorage &getStorage() const = 0;
        // A read-only prefix at the state (or the last committed one).
        virtual std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const = 0;
        // Bytes in dirty pages not yet written to storage.
        virtual std::uint64_t getDirtySize() const = 0;
        // Nested atomic sections; the defaults refuse.
        virtual void beginAtomic();
        virtual void endAtomic();
        virtual void cancelAtomic();
        // Drops cached page versions no reader needs (default: nothing).
        virtual void cleanup() const;
        // Writes dirty pages until at least `limit` bytes are written or none are
        // left; returns the bytes written.
        virtual std::uint64_t flushDirty(std::uint64_t limit) = 0;
        // Calls back once per statistic (default: none).
        virtual void getStats(StatsCallback callback) const;
        // No more pages than this hold data: a count read from damaged bytes that
        // names more records than such pages could hold is not believed. Generous,
        // never below the truth; the default knows no bound (~0).
        virtual std::uint64_t getPageCountBound() const;
        // A count of records of `record_size` bytes read from stored bytes, lowered
        // to what the pages of getPageCountBound can hold. Small counts are taken as
        // they are: a walk that short over damaged links ends soon anyway.
        std::uint64_t plausibleRecordCount(std::uint64_t count, std::uint64_t record_size) const
        {
            return count <= (std::uint64_t(1) << 20) ? count : boundRecordCount(count, record_size);
        }

        // Moves whenever a mapping made before might no longer show the bytes that
        // mapping its range again would (a page copied or replaced, the state
        // changed), or bytes were loaded under it: holders of mappings, or of what
        // they worked out from the bytes, compare it across calls.
        std::uint64_t getMappingEpoch() const { return m_mapping_epoch; }

    protected:
        void newMappingEpoch() { ++m_mapping_epoch; }

    private:
        std::uint64_t boundRecordCount(std::uint64_t count, std::uint64_t record_size) const;

        std::uint64_t m_mapping_epoch = 0;
        const std::string m_name;
        const bool m_refreshable;
    };

}
