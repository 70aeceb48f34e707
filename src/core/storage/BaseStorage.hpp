#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/utils/FlagSet.hpp"

namespace tvx
{

    class ProcessTimer;
    // The prefix file storage and its change-log records live in the storage
    // layer above; only their names are needed here.
    class BDevStorage;
    template <typename H> class o_change_log;
    struct o_dp_changelog_header;

    class DiffRange;

    // What tryWriteDiffOf did with a page.
    enum class DiffWrite
    {
        // Not stored as a diff (a limit passed, or the storage refused): the caller
        // writes the page whole.
        declined,
        // Equal to its base: nothing to store.
        unchanged,
        written
    };

    // Options of a storage; the file storage gives them their meaning.
    enum class StorageOptions : std::uint16_t
    {
        // Open without loading the indexes (read-only opens).
        NO_LOAD = 0x0001
    };

    // The store of one prefix's pages: reads and writes pages by state number,
    // keeps diffs against earlier versions where it can, commits durably, and
    // lets read-only readers catch up with a writer.
    class BaseStorage
    {
    public:
        using StatsCallback = std::function<void(const std::string &, std::uint64_t)>;
        using RefreshCallback = std::function<void(std::uint64_t page_num, std::uint32_t state_num)>;
        using ChangeLogCallback = std::function<void(const o_change_log<o_dp_changelog_header> &)>;

        // `refreshable`: the implementation overrides beginRefresh and
        // completeRefresh; refresh() calls neither step otherwise.
        BaseStorage(AccessType access_type, FlagSet<StorageOptions> options, bool refreshable = false);
        BaseStorage(const BaseStorage &) = delete;
        BaseStorage &operator=(const BaseStorage &) = delete;
        virtual ~BaseStorage();

        // Fills `size` bytes of `buffer` with [address, address + size) as of
        // state_num. The access options are the mapping's; the implementation
        // decides what a never-stored page means for them.
        virtual void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                          FlagSet<AccessOptions> access) const = 0;
        // Fills the page at `address` as its newest stored version not later than
        // state_num holds it and returns that version's state: findMutation, then
        // read at the version (and the same failures, in that order), which an
        // implementation may do in one step. REQUIRES: size one page; `buffer`
        // all zero (an implementation may skip zeroing it).
        virtual std::uint32_t readNewest(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                         void *buffer, FlagSet<AccessOptions> access) const;
        // Stores the buffer as the whole content of the range at state_num.
        virtual void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer) = 0;
        // Stores only the changes (run lengths of a page diff) against the page's
        // previous version. False: declined, the caller writes the page whole.
        virtual bool tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                                   const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain_len) = 0;
        // Stores the page's diff against `base` (null: against zeros), the ranges
        // counting as changed whatever their bytes: the diff getDiffs gives with its
        // default limits, handed to tryWriteDiffs unless it is empty. An implementation
        // may build the stored form itself, as long as it stores the same bytes.
        // REQUIRES: ranges not overflowed.
        virtual DiffWrite tryWriteDiffOf(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                         void *buffer, const void *base, const DiffRange &ranges,
                                         std::uint32_t max_chain_len);
        // The newest stored version of the page not later than state_num; throws
        // when there is none.
        virtual std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const = 0;
        // As findMutation, reporting "none" by the result instead of throwing.
        virtual bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                     std::uint32_t &found_state) const = 0;
        virtual std::uint64_t getPageSize() const = 0;
        virtual std::uint32_t getMaxStateNum() const = 0;
        virtual AccessType getAccessType() const;
        // Makes everything written so far durable; true when anything was written.
        virtual bool flush(ProcessTimer *timer) = 0;
        virtual void close() = 0;
        // Reports nothing by default.
        virtual void getStats(StatsCallback callback) const;
        // True when newer committed data is available (default: never).
        virtual bool beginRefresh();
        // Takes the newer data in, reporting each changed page; non-zero when
        // anything was taken in (default: 0).
        virtual std::uint64_t completeRefresh(RefreshCallback callback);
        virtual std::uint64_t getLastUpdated() const;
        // No more pages than this hold stored data (as Prefix::getPageCountBound;
        // the default knows no bound).
        virtual std::uint64_t getPageCountBound() const;
        virtual void beginCommit();
        virtual void endCommit();
        // Calls back once per data-page change log from `first` up to (not
        // including) `end`; the default refuses.
        virtual void fetchDP_ChangeLogs(std::uint32_t first, std::optional<std::uint32_t> end,
                                        ChangeLogCallback callback) const;
        // Only the prefix file storage answers; the default refuses.
        virtual BDevStorage &asFile();

        // beginRefresh, then completeRefresh when it reported newer data; 0 for a
        // storage that does not refresh.
        std::uint64_t refresh(RefreshCallback callback);

        FlagSet<StorageOptions> getStorageOptions() const { return m_storage_options; }
        bool isRefreshable() const { return m_refreshable; }

    protected:
        const AccessType m_access_type;
        const FlagSet<StorageOptions> m_storage_options;

    private:
        const bool m_refreshable;
    };

}
