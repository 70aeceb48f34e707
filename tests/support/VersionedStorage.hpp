#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/storage/BaseStorage.hpp"

namespace tvx::test
{

    // One stored version of a page: a whole image, or a diff (run lengths over
    // the image it was taken from) applied onto what the page held before.
    struct PageVersion
    {
        std::uint32_t m_state_num = 0;
        bool m_full = true;
        std::vector<std::byte> m_image;
        std::vector<std::uint16_t> m_diffs;
    };

    // The committed transactions of one prefix, in commit order: what a prefix
    // file holds. Every VersionedStorage opened on the same log sees it, so a
    // reopened storage or a read-only reader starts from what was committed.
    class VersionedLog
    {
    public:
        explicit VersionedLog(std::uint64_t page_size = 4096) : m_page_size(page_size) {}
        VersionedLog(const VersionedLog &) = delete;
        VersionedLog &operator=(const VersionedLog &) = delete;

        std::uint64_t getPageSize() const { return m_page_size; }
        std::uint64_t transactionCount() const;

    private:
        friend class VersionedStorage;

        struct Transaction
        {
            std::uint32_t m_state_num;
            // (page, version) in the order they were stored.
            std::vector<std::pair<std::uint64_t, PageVersion>> m_versions;
        };

        const std::uint64_t m_page_size;
        mutable std::mutex m_mutex;
        std::vector<Transaction> m_transactions;
    };

    // A versioned storage double that answers as the prefix file storage does:
    // full page images and diffs by state per page, reads of whole pages only,
    // the file storage's failure texts for missing pages, diffs refused at the
    // state of the page's base or past the chain limit. A read/write storage sees
    // its own pending writes and publishes them to the log on flush; a read-only
    // one applies what others committed on refresh. Every call is logged:
    //   "read P+N@S" (N whole pages from page P at state S; "~R" for R more bytes),
    //   "write P+N@S", "diff P@S" (" refused" when declined), "flush",
    //   "beginCommit", "endCommit", "close".
    // Thread-safe.
    class VersionedStorage : public BaseStorage
    {
    public:
        // The text of the failures that failWrite and failFlush arm.
        static constexpr const char *WRITE_FAILURE = "VersionedStorage: write failed";
        static constexpr const char *FLUSH_FAILURE = "VersionedStorage: flush failed";

        // Opens the log: a read-only storage applies every committed transaction,
        // a read/write one too (as a reopened file does).
        explicit VersionedStorage(std::shared_ptr<VersionedLog> log, AccessType access_type = AccessType::READ_WRITE);

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions> access) const override;
        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer) override;
        bool tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain_len) override;
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &found_state) const override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        // The newest state this storage has applied from the log.
        std::uint32_t getMaxStateNum() const override;
        // Publishes the pending writes as one transaction; false when there were none.
        bool flush(ProcessTimer *timer) override;
        void close() override;
        bool beginRefresh() override;
        // Applies the transactions committed since, reporting each changed page once
        // per transaction with the transaction's state; the new getLastUpdated when
        // any was applied, 0 otherwise.
        std::uint64_t completeRefresh(RefreshCallback callback) override;
        // 1000 plus the number of transactions applied.
        std::uint64_t getLastUpdated() const override;
        void beginCommit() override;
        void endCommit() override;

        // Every diff write is declined while set.
        void setRefuseDiffs(bool refuse);
        // The k-th write or diff write from now (1: the next one) throws
        // IOException WRITE_FAILURE, storing and logging nothing.
        void failWrite(int k);
        // The next flush throws IOException FLUSH_FAILURE; the writes stay pending.
        void failFlush();
        // Runs at the start of every write and diff write, outside the mutex.
        void setOnWrite(std::function<void()> hook);
        // Runs at the start of every flush, outside the mutex.
        void setOnFlush(std::function<void()> hook);

        std::vector<std::string> calls() const;
        // Only the calls that start with the prefix ("read", "write", "diff", ...).
        std::vector<std::string> calls(const std::string &prefix) const;
        void clearCalls();
        // [address, address + size) as of the state, reading never-stored pages as
        // zeros; size a multiple of the page size.
        std::vector<std::byte> contents(std::uint64_t address, std::uint64_t size, std::uint32_t state_num) const;
        // The pages with a stored version, in page order.
        std::vector<std::uint64_t> storedPages() const;
        // The stored versions of a page, oldest first, as "S:full" or "S:diff".
        std::vector<std::string> versions(std::uint64_t page_num) const;
        // Writes not yet flushed.
        std::uint64_t pendingCount() const;

    private:
        const std::shared_ptr<VersionedLog> m_log;
        const std::uint64_t m_page_size;
        mutable std::mutex m_mutex;
        // Every version of a page, ordered by state, in storing order within a state.
        std::map<std::uint64_t, std::vector<PageVersion>> m_pages;
        std::vector<std::pair<std::uint64_t, PageVersion>> m_pending;
        std::uint64_t m_applied = 0;
        std::uint32_t m_max_state = 0;
        bool m_refuse_diffs = false;
        int m_fail_write_in = 0;
        bool m_fail_flush = false;
        std::function<void()> m_on_write;
        std::function<void()> m_on_flush;
        mutable std::vector<std::string> m_calls;

        // Enters a write: runs the hook and throws an armed failure.
        void enterWrite();
        // Stores a version as the file does: a whole page at the state of a whole
        // page replaces it, any other version is added after those of its state.
        void store(std::uint64_t page_num, PageVersion version);
        // Applies the log's transactions from m_applied on. REQUIRES: m_mutex held.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> applyLog();
        // The base and the diffs on it visible at the state; false: no version.
        bool loadPage(std::uint64_t page_num, std::uint32_t state_num, std::byte *out) const;
        bool findVersion(std::uint64_t page_num, std::uint32_t state_num, std::uint32_t &found) const;
        std::string range(std::uint64_t address, std::uint64_t size, std::uint32_t state_num) const;
    };

}
