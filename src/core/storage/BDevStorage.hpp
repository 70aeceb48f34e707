#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/BaseStorage.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx
{

    class CFile;
    class BlockIOStream;
    template <typename R> class ChangeLogIOStream;
    struct o_dram_changelog_header;
    class MetaIOStream;
    class DRAM_IOStream;
    class SparsePair;
    class SparseIndexQuery;
    class ExtSpace;
    class REL_Index;
    class Diff_IO;

    // The file storage of one prefix: every version of every data page by state
    // number, full or as diffs, in one prefix file, with the page indexes kept in
    // DRAM spaces saved to the same file. One writer (holding the file's lock) and
    // any number of read-only readers, which follow the writer by refresh.
    //
    // A commit (flush) is durable after its second fsync: everything but the DRAM
    // change log's last block is synced first, then that block, which holds the
    // record through which readers and the next open learn of the state. A crash
    // anywhere loses at most the commit in progress.
    //
    // Reads and mutation queries of a read-only storage share the storage's lock;
    // on a read/write storage they take it exclusively, as their index lookups
    // may rewrite the nodes they search. Writes, commits, change-log fetches and
    // statistics are exclusive. Refresh takes no lock: the owner serialises it.
    class BDevStorage : public BaseStorage
    {
    public:
        using DRAMChangeLogT = ChangeLogIOStream<o_change_log<o_dram_changelog_header>>;
        using DPChangeLogT = ChangeLogIOStream<o_change_log<o_dp_changelog_header>>;

        static constexpr std::uint64_t DEFAULT_META_IO_STEP_SIZE = 16u << 20;

        // A new prefix file at `file_name` (missing directories made) holding the
        // configuration, an empty sparse pair and, with a page I/O step above one
        // block, an empty extension space, each with one DRAM change-log record.
        // The file and its directory are synced before it returns. Throws
        // "File already exists: " + path for an existing file, and what the
        // configuration, the file and the streams raise.
        static void create(const std::string &file_name, std::optional<std::uint64_t> page_size,
                           std::uint32_t dram_page_size_hint, std::optional<std::uint64_t> page_io_step_size);

        // Opens the prefix file read/write (taking its lock as the flags say) or
        // read-only; NO_LOAD (read-only only) opens it without loading the indexes.
        // A file cut short or damaged is refused, never opened at a state whose
        // pages it lacks, and a read/write open writes nothing to the file.
        // IOExceptions: "Cannot open prefix in READ_WRITE mode with NO_LOAD option",
        // "BDevStorage: no committed index in " + path (read/write, no DRAM change-log
        // record; an extension space whose index did not load, unless read-only
        // with no page stored yet), "Inconsistent state: DRAM state number " M
        // " exceeds DP changelog state number " L (0 for a log without records) or
        // " exceeds ext DRAM changelog state number " E, "Inconsistent state:
        // relative page " r " exceeds the relative page index", "Inconsistent
        // state: storage page " n " lies past the end of the file", the decode error
        // (a chunk listed by the DRAM change logs missing or failing while no
        // loaded version supersedes it, stored records that do not decode, a
        // stream link far past the end of the file); and those of the file and the
        // streams. Whatever fails releases the file and its lock.
        BDevStorage(const std::string &file_name, AccessType access_type, const LockFlags &lock_flags,
                    std::optional<std::uint64_t> meta_io_step_size = std::nullopt,
                    FlagSet<StorageOptions> options = {});
        // Does not commit: close first to keep the last changes.
        ~BDevStorage() override;

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions> access) const override;
        // One query and one hold of the lock for both steps.
        std::uint32_t readNewest(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                                 FlagSet<AccessOptions> access) const override;
        // The read without locking; `diff_count` (when given) counts the diffs applied.
        void _read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                   FlagSet<AccessOptions> access, std::uint32_t *diff_count = nullptr) const;
        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer) override;
        // False (the caller writes the page whole) when the page already has a
        // version at state_num, when the diffs chained on its base reach
        // max_chain_len, or when the diff cannot be stored as one record.
        bool tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain_len) override;
        // As tryWriteDiffs of the diff, encoded in the pass that finds its runs; the
        // same refusals, the same stored bytes.
        DiffWrite tryWriteDiffOf(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                                 const void *base, const DiffRange &ranges, std::uint32_t max_chain_len) override;
        // Throws IOException "BDevStorage::findMutation: page_num " p " not found, state: " s.
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &found_state) const override;
        std::uint64_t getPageSize() const override { return m_config.m_page_size; }
        std::uint32_t getMaxStateNum() const override;
        std::uint32_t getDRAMPageSize() const { return m_config.m_dram_page_size; }

        // The commit: false, writing nothing, when nothing changed since the last one.
        // After a failed commit, or a write or diff write that failed, the storage
        // refuses writes and commits (IOException "BDevStorage: storage unusable
        // after a failed commit") until reopened.
        bool flush(ProcessTimer *timer) override;
        // Commits the extension space at the state; false without one.
        bool flushExt(std::uint32_t state_num);
        void fsync();
        // Commits first when read/write, then closes the streams and the file,
        // releasing its lock. After a failed commit it only closes the file.
        void close() override;

        void getStats(StatsCallback callback) const override;
        std::pair<std::uint64_t, std::uint64_t> getDiff_IOStats() const;

        bool beginRefresh() override;
        // Takes in what beginRefresh found, in a few passes at most: a state whose
        // DRAM chunks do not read back valid (rewritten meanwhile, or trashed by a
        // writer reopened after a death) is left pending, the streams where they
        // were, for the next call. When that lasts past the stall limit the call
        // raises IOException "BDevStorage::refresh: state N not taken in after
        // T ms: its DRAM chunks do not read back valid"; the state stays as it was.
        std::uint64_t completeRefresh(RefreshCallback callback) override;
        // How long a state may stay out of reach before completeRefresh reports it.
        void setRefreshStallLimit(std::chrono::milliseconds limit) { m_refresh_stall_limit = limit; }
        std::uint64_t getLastUpdated() const override;
        // The file's size in bytes: every page that holds data takes at least one
        // byte of the file (its index entry).
        std::uint64_t getPageCountBound() const override;
        // Never reports a record above getMaxStateNum. A log that ends before the
        // storage's state (a block lost on the way) raises the decode error after
        // the records before the loss.
        void fetchDP_ChangeLogs(std::uint32_t first, std::optional<std::uint32_t> end,
                                ChangeLogCallback callback) const override;
        BDevStorage &asFile() override { return *this; }

        // Copies the committed content of this (read-only) storage into `dst`, a
        // fresh read/write storage with an extension space (copy_prefix.cpp).
        void copyTo(BDevStorage &dst);

        const std::string &getPath() const;
        std::optional<std::uint64_t> getMetaIOStepSize() const { return m_meta_io_step_size; }
        // Blocks page I/O takes at a time.
        std::uint32_t getPageIOStepSize() const { return m_config.m_page_io_step_size; }
        std::uint32_t getBlockSize() const { return m_config.m_block_size; }
        const o_prefix_config &getConfig() const { return m_config; }

        // For the copy and tests.
        CFile &getFile() const { return *m_file; }
        DRAM_IOStream &getDRAMIOStream() const { return *m_dram_io; }
        DRAMChangeLogT &getDRAMChangeLog() const { return *m_dram_changelog; }
        DPChangeLogT &getDPChangeLog() const { return *m_dp_changelog; }
        MetaIOStream &getMetaIOStream() const { return *m_meta_io; }
        Diff_IO &getPage_IO() const { return *m_page_io; }
        // Null without an extension space.
        DRAM_IOStream *tryGetExtDRAMIOStream() const { return m_ext_dram_io.get(); }
        DRAMChangeLogT *tryGetExtDRAMChangeLog() const { return m_ext_dram_changelog.get(); }
        ExtSpace &getExtSpace() const { return *m_ext_space; }
        // The file has an extension space and its relative page index is loaded.
        bool hasExtSpace() const;

        // The end of everything in the file that streams may not overwrite.
        std::uint64_t tail() const;
        std::function<std::uint64_t()> getTailFunction() const;
        // The same without page I/O: where page I/O may take its next step.
        std::uint64_t blockIOTail() const;
        std::function<std::uint64_t()> getBlockIOTailFunction() const;

    private:
        std::unique_ptr<CFile> m_file;
        o_prefix_config m_config;
        std::unique_ptr<DRAMChangeLogT> m_dram_changelog;
        std::unique_ptr<DPChangeLogT> m_dp_changelog;
        std::unique_ptr<MetaIOStream> m_meta_io;
        std::unique_ptr<DRAM_IOStream> m_dram_io;
        std::unique_ptr<SparsePair> m_sparse_pair;
        std::unique_ptr<DRAMChangeLogT> m_ext_dram_changelog;
        std::unique_ptr<DRAM_IOStream> m_ext_dram_io;
        std::unique_ptr<ExtSpace> m_ext_space;
        std::unique_ptr<Diff_IO> m_page_io;
        std::optional<std::uint64_t> m_meta_io_step_size;
        bool m_refresh_pending = false;
        // Since when the refreshes have met a state they could not take in.
        std::optional<std::chrono::steady_clock::time_point> m_refresh_stalled_since;
        std::chrono::milliseconds m_refresh_stall_limit{5000};
        // A commit failed: memory is ahead of the file.
        bool m_unusable = false;
        mutable std::shared_mutex m_mutex;

        std::optional<std::uint64_t> getNextStoragePageNum() const;
        std::optional<std::uint32_t> getMaxExtStateNum() const;
        std::unique_ptr<Diff_IO> makePage_IO(std::optional<std::uint64_t> next, std::uint32_t step) const;
        // Throws "BDevStorage: no committed index in " + path when the file has an
        // extension space whose index is not loaded.
        REL_Index &getREL_Index() const;
        std::uint64_t toAbsolute(std::uint64_t storage_page_num) const;
        std::uint64_t toStored(std::uint64_t absolute, bool first_in_step);
        // The locked part of a diff write: the chain check, then `append(first_in_step)`
        // (the Diff_IO append, nullopt when it refuses) and the diff index entry.
        template <typename AppendT>
        bool storeDiff(std::uint64_t address, std::uint32_t state_num, std::uint32_t max_chain_len,
                       const AppendT &append);
        void checkUsable() const;
        // Leaves the data-page change log after its last record not above the DRAM
        // state, reading on first when read-only; checks that it is not behind.
        void settleDPChangeLog();
        // Reads on to the last record not above the state, leaving the log after it;
        // that record's state, none when there is none.
        std::optional<std::uint32_t> lastUpTo(std::uint32_t max_state);
        // Sets the data-page change log after its last record, from where the meta
        // log's last record leads, else from its first block.
        void positionDPChangeLog(MetaIOStream &meta);
        // The extension space is loaded and has reached the DRAM state.
        void checkExtSpace(std::optional<std::uint32_t> ext_state) const;
        // The newest stored page is mapped and lies inside the file.
        void checkStoredPages() const;
        // No stream's next block lies far past the end of the file.
        void checkTails() const;
        // Read-only: applies the extension space's records up to at least the state.
        void catchUpExtSpace(std::uint32_t state_num);
        bool flushLocked(ProcessTimer *timer);
        enum class PassEnd
        {
            done,
            // Applied, and more was committed meanwhile.
            more,
            // A fetched chunk was not valid: nothing applied, the news still pending.
            invalid
        };
        PassEnd refreshPass(RefreshCallback &callback, std::uint64_t &result, std::uint32_t &state_num);
        // The ext DRAM change log read so far ends below the state.
        bool extBehind(std::uint32_t state_num) const;
        std::uint32_t findMutationLocked(std::uint64_t page_num, std::uint32_t state_num, bool &found) const;
        // Builds the query's page in `dest` (REQUIRES: the lock held, the query not
        // empty; `zeroed`: dest is all zero already) and returns the state of its
        // newest step.
        std::uint32_t readQuery(SparseIndexQuery &query, std::byte *dest, bool zeroed,
                                std::uint32_t *diff_count) const;
    };

}
