/*
 * Keeps page versions in memory and shares committed ones between storages through a common log.
 * Writes go both into this storage's own page map, where its reads see them at once, and into a
 * pending list that a flush turns into one log transaction. Another storage on the same log picks
 * that transaction up when it is constructed or completes a refresh. Reads rebuild a page from its
 * newest full image at or below the requested state plus the later diffs. Calls are recorded as
 * text, and hooks and one-shot failures can be injected. Where both mutexes are needed, the
 * storage's is taken before the log's; the opposite order could deadlock.
 */
#include "support/VersionedStorage.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/diff_utils.hpp"

namespace tvx::test
{

    std::uint64_t VersionedLog::transactionCount() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_transactions.size();
    }

    VersionedStorage::VersionedStorage(std::shared_ptr<VersionedLog> log, AccessType access_type)
        : BaseStorage(access_type, {}, true)
        , m_log(std::move(log))
        , m_page_size(m_log->getPageSize())
    {
        // applyLog and store expect m_mutex to be held by the caller. Replaying here lets a new
        // storage start with all that is already committed to the log.
        std::unique_lock<std::mutex> guard(m_mutex);
        applyLog();
    }

    // Formats a call as first page, whole pages, an optional remainder in bytes and the state.
    // With 4096-byte pages, address 4096, size 5000 and state 3 give "1+1~904@3".
    std::string VersionedStorage::range(std::uint64_t address, std::uint64_t size, std::uint32_t state_num) const
    {
        std::ostringstream text;
        text << address / m_page_size << "+" << size / m_page_size;
        if (size % m_page_size) {
            text << "~" << size % m_page_size;
        }
        text << "@" << state_num;
        return text.str();
    }

    // Keeps a page's versions in ascending state order, which the early breaks in loadPage,
    // findVersion and tryWriteDiffs rely on. A full image replaces a full image of the same state,
    // so rewriting a page within one state leaves a single full version.
    void VersionedStorage::store(std::uint64_t page_num, PageVersion version)
    {
        auto &versions = m_pages[page_num];
        if (version.m_full) {
            for (auto &existing : versions) {
                if (existing.m_full && existing.m_state_num == version.m_state_num) {
                    existing = std::move(version);
                    return;
                }
            }
        }
        // upper_bound places the version after those with an equal state, so diffs of the same
        // state stay in arrival order and are applied in that order.
        auto at = std::upper_bound(versions.begin(), versions.end(), version.m_state_num,
                                   [](std::uint32_t state, const PageVersion &v) { return state < v.m_state_num; });
        versions.insert(at, std::move(version));
    }

    // Replays the log from m_applied onwards and returns the touched pages, each once per
    // transaction. The state reported is the transaction's, not the version's own: a page written
    // at state 3 in a transaction that reached 5 is returned with 5.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> VersionedStorage::applyLog()
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
        std::unique_lock<std::mutex> log_guard(m_log->m_mutex);
        for (; m_applied < m_log->m_transactions.size(); ++m_applied) {
            const auto &transaction = m_log->m_transactions[m_applied];
            std::set<std::uint64_t> pages;
            for (const auto &[page_num, version] : transaction.m_versions) {
                store(page_num, version);
                if (pages.insert(page_num).second) {
                    changed.emplace_back(page_num, transaction.m_state_num);
                }
            }
            m_max_state = std::max(m_max_state, transaction.m_state_num);
        }
        return changed;
    }

    // Rebuilds the page as of state_num. With full@2, diff@4 and diff@6, a request for state 5
    // copies the image of 2 and applies diff 4 only. Returns false, leaving `out` untouched, when
    // no version is that old, so callers must fill the buffer themselves.
    bool VersionedStorage::loadPage(std::uint64_t page_num, std::uint32_t state_num, std::byte *out) const
    {
        auto it = m_pages.find(page_num);
        if (it == m_pages.end()) {
            return false;
        }
        const auto &versions = it->second;
        const PageVersion *base = nullptr;
        bool any = false;
        for (const auto &version : versions) {
            if (version.m_state_num > state_num) {
                break;
            }
            any = true;
            if (version.m_full) {
                base = &version;
            }
        }
        if (!any) {
            return false;
        }
        if (base) {
            std::memcpy(out, base->m_image.data(), m_page_size);
        } else {
            // Only diffs exist up to this state, so they are applied over a zeroed page.
            std::memset(out, 0, m_page_size);
        }
        for (const auto &version : versions) {
            if (version.m_state_num > state_num) {
                break;
            }
            // Diffs at or below the base's state are already superseded by the full image;
            // applying them would bring old bytes back.
            if (version.m_full || (base && version.m_state_num <= base->m_state_num)) {
                continue;
            }
            applyDiffs(version.m_diffs, version.m_image.data(), out, out + m_page_size);
        }
        return true;
    }

    void VersionedStorage::read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                                FlagSet<AccessOptions> access) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Recorded before the checks, so a read that throws still appears among the calls.
        m_calls.push_back("read " + range(address, size, state_num));
        if (access[AccessOptions::write] && m_access_type == AccessType::READ_ONLY) {
            THROWF(IOException) << "BDevStorage::read: invalid write fiag to access read-only resource";
        }
        auto *out = static_cast<std::byte *>(buffer);
        const std::uint64_t first = address / m_page_size;
        // Only whole pages are read; a trailing remainder of `size` leaves that part of the buffer
        // as it was.
        for (std::uint64_t i = 0; i < size / m_page_size; ++i) {
            if (loadPage(first + i, state_num, out + i * m_page_size)) {
                continue;
            }
            // A missing page is an error only when the caller asks for read access. Otherwise, as
            // for a page about to be created, it comes back as zeros.
            if (access[AccessOptions::read]) {
                THROWF(IOException) << "BDevStorage::read: page not found: " << first + i << ", state: " << state_num;
            }
            std::memset(out + i * m_page_size, 0, m_page_size);
        }
    }

    // Shared entry of write and tryWriteDiffs, so both count towards failWrite. It must run before
    // they lock m_mutex, because it locks that mutex itself.
    void VersionedStorage::enterWrite()
    {
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            // The hook is copied under the lock and called after its release, so it can call this
            // storage's methods without deadlocking on the non-recursive mutex.
            hook = m_on_write;
            // Counts down to the failing call: after failWrite(2) the next write passes and the
            // second throws, without running the hook or storing anything. The counter then rests
            // at 0, which disables it.
            if (m_fail_write_in > 0 && --m_fail_write_in == 0) {
                guard.unlock();
                THROWF(IOException) << WRITE_FAILURE;
            }
        }
        if (hook) {
            hook();
        }
    }

    void VersionedStorage::write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer)
    {
        enterWrite();
        const auto *bytes = static_cast<const std::byte *>(buffer);
        std::unique_lock<std::mutex> guard(m_mutex);
        m_calls.push_back("write " + range(address, size, state_num));
        const std::uint64_t first = address / m_page_size;
        for (std::uint64_t i = 0; i < size / m_page_size; ++i) {
            PageVersion version;
            version.m_state_num = state_num;
            version.m_image.assign(bytes + i * m_page_size, bytes + (i + 1) * m_page_size);
            // The pending list gets its own copy, since the version is moved into the page map on
            // the next line.
            m_pending.emplace_back(first + i, version);
            store(first + i, std::move(version));
        }
    }

    // Adds a diff version for one page, or returns false and stores nothing, in which case the
    // caller has to write the page in full. Even a refused call has passed enterWrite and is
    // recorded, with " refused" appended.
    bool VersionedStorage::tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t,
                                         void *buffer, const std::vector<std::uint16_t> &diffs,
                                         std::uint32_t max_chain_len)
    {
        enterWrite();
        const auto *bytes = static_cast<const std::byte *>(buffer);
        const std::uint64_t page_num = address / m_page_size;
        std::unique_lock<std::mutex> guard(m_mutex);
        // The chain on the newest base at or below the state.
        const PageVersion *base = nullptr;
        // Counts the diffs a reader would have to apply at this state. With full@2, diff@3 and
        // diff@4 the chain is 2, so a max_chain_len of 2 refuses another diff while 3 accepts it.
        std::uint32_t chain = 0;
        if (auto it = m_pages.find(page_num); it != m_pages.end()) {
            for (const auto &version : it->second) {
                if (version.m_state_num > state_num) {
                    break;
                }
                if (version.m_full) {
                    base = &version;
                    chain = 0;
                } else if (!base || version.m_state_num > base->m_state_num) {
                    ++chain;
                }
            }
        }
        // A diff at the base's own state must be refused because loadPage skips diffs not newer
        // than the base, and the change would be lost. A page without any version is accepted if
        // max_chain_len is above 0; its diff then builds on zeros.
        const bool refused =
            m_refuse_diffs || (base && base->m_state_num == state_num) || chain >= max_chain_len;
        m_calls.push_back("diff " + std::to_string(page_num) + "@" + std::to_string(state_num) +
                          (refused ? " refused" : ""));
        if (refused) {
            return false;
        }
        PageVersion version;
        version.m_state_num = state_num;
        version.m_full = false;
        // The whole page is kept along with the diffs, as loadPage passes both to applyDiffs.
        version.m_image.assign(bytes, bytes + m_page_size);
        version.m_diffs = diffs;
        m_pending.emplace_back(page_num, version);
        store(page_num, std::move(version));
        return true;
    }

    // Finds the newest state at or below state_num: with versions 2, 5 and 9, asking for 7 finds 5
    // and asking for 1 fails. `found` is written only on success, and the caller holds m_mutex.
    bool VersionedStorage::findVersion(std::uint64_t page_num, std::uint32_t state_num, std::uint32_t &found) const
    {
        auto it = m_pages.find(page_num);
        if (it == m_pages.end()) {
            return false;
        }
        bool any = false;
        for (const auto &version : it->second) {
            if (version.m_state_num > state_num) {
                break;
            }
            found = version.m_state_num;
            any = true;
        }
        return any;
    }

    std::uint32_t VersionedStorage::findMutation(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::uint32_t found = 0;
        if (!findVersion(page_num, state_num, found)) {
            THROWF(IOException) << "BDevStorage::findMutation: page_num " << page_num << " not found, state: "
                                << state_num;
        }
        return found;
    }

    bool VersionedStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                           std::uint32_t &found_state) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Cleared first so that a miss leaves 0 rather than the caller's old value.
        found_state = 0;
        return findVersion(page_num, state_num, found_state);
    }

    std::uint32_t VersionedStorage::getMaxStateNum() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_max_state;
    }

    // Commits the pending versions as one transaction and returns whether there was anything to
    // commit. An empty flush is recorded but adds nothing to the log.
    bool VersionedStorage::flush(ProcessTimer *)
    {
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            hook = m_on_flush;
        }
        if (hook) {
            hook();
        }
        std::unique_lock<std::mutex> guard(m_mutex);
        m_calls.push_back("flush");
        // The exchange makes the failure one-shot. It throws before the pending list is taken, so
        // a later flush can still commit the same versions.
        if (std::exchange(m_fail_flush, false)) {
            guard.unlock();
            THROWF(IOException) << FLUSH_FAILURE;
        }
        if (m_pending.empty()) {
            return false;
        }
        VersionedLog::Transaction transaction {0, std::move(m_pending)};
        // A moved-from vector has an unspecified content, so it is cleared explicitly before
        // reuse.
        m_pending.clear();
        // The transaction takes the highest state among its versions: 3, 5 and 4 give 5. Until
        // this point written states do not show in getMaxStateNum.
        for (const auto &item : transaction.m_versions) {
            transaction.m_state_num = std::max(transaction.m_state_num, item.second.m_state_num);
        }
        m_max_state = std::max(m_max_state, transaction.m_state_num);
        std::unique_lock<std::mutex> log_guard(m_log->m_mutex);
        m_log->m_transactions.push_back(std::move(transaction));
        m_applied = m_log->m_transactions.size();
        return true;
    }

    void VersionedStorage::close()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_calls.push_back("close");
    }

    // Only tells whether the log holds transactions not yet applied here; completeRefresh does the
    // applying.
    bool VersionedStorage::beginRefresh()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::unique_lock<std::mutex> log_guard(m_log->m_mutex);
        return m_applied < m_log->m_transactions.size();
    }

    // Applies the outstanding transactions and reports their pages. Returns 0 when nothing was
    // new, otherwise the value getLastUpdated gives at that point: five applied transactions yield
    // 1005.
    std::uint64_t VersionedStorage::completeRefresh(RefreshCallback callback)
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
        std::uint64_t result = 0;
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            const std::uint64_t before = m_applied;
            changed = applyLog();
            if (m_applied != before) {
                result = 1000 + m_applied;
            }
        }
        // Runs after the lock is released, so the callback can read from this storage and sees the
        // new versions. A page changed by two transactions is reported twice.
        for (const auto &[page_num, state_num] : changed) {
            if (callback) {
                callback(page_num, state_num);
            }
        }
        return result;
    }

    std::uint64_t VersionedStorage::getLastUpdated() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return 1000 + m_applied;
    }

    void VersionedStorage::beginCommit()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_calls.push_back("beginCommit");
    }

    void VersionedStorage::endCommit()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_calls.push_back("endCommit");
    }

    void VersionedStorage::setRefuseDiffs(bool refuse)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_refuse_diffs = refuse;
    }

    void VersionedStorage::failWrite(int k)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_fail_write_in = k;
    }

    void VersionedStorage::failFlush()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_fail_flush = true;
    }

    void VersionedStorage::setOnWrite(std::function<void()> hook)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_on_write = std::move(hook);
    }

    void VersionedStorage::setOnFlush(std::function<void()> hook)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_on_flush = std::move(hook);
    }

    std::vector<std::string> VersionedStorage::calls() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_calls;
    }

    std::vector<std::string> VersionedStorage::calls(const std::string &prefix) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::vector<std::string> result;
        for (const auto &call : m_calls) {
            // True only for a match at position 0. The prefix "diff 3" also matches "diff 30@1",
            // so include the "@" to select one page.
            if (call.rfind(prefix, 0) == 0) {
                result.push_back(call);
            }
        }
        return result;
    }

    void VersionedStorage::clearCalls()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_calls.clear();
    }

    // Reads like read(), but without recording a call or throwing for missing pages, so tests can
    // inspect data without disturbing the call list. Bytes past the last whole page stay zero.
    std::vector<std::byte> VersionedStorage::contents(std::uint64_t address, std::uint64_t size,
                                                      std::uint32_t state_num) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::vector<std::byte> bytes(size);
        const std::uint64_t first = address / m_page_size;
        for (std::uint64_t i = 0; i < size / m_page_size; ++i) {
            if (!loadPage(first + i, state_num, bytes.data() + i * m_page_size)) {
                std::memset(bytes.data() + i * m_page_size, 0, m_page_size);
            }
        }
        return bytes;
    }

    // Includes pages that are written but not yet flushed, since writes enter the page map
    // directly.
    std::vector<std::uint64_t> VersionedStorage::storedPages() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::vector<std::uint64_t> result;
        for (const auto &[page_num, versions] : m_pages) {
            result.push_back(page_num);
        }
        return result;
    }

    std::vector<std::string> VersionedStorage::versions(std::uint64_t page_num) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::vector<std::string> result;
        if (auto it = m_pages.find(page_num); it != m_pages.end()) {
            for (const auto &version : it->second) {
                result.push_back(std::to_string(version.m_state_num) + (version.m_full ? ":full" : ":diff"));
            }
        }
        return result;
    }

    std::uint64_t VersionedStorage::pendingCount() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_pending.size();
    }

}
