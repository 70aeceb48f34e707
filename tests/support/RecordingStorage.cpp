/*
 * Keeps pages in memory and logs the writes that reach them, so tests can check what was stored
 * and in which state. Both write paths pass through enterWrite, then take the mutex, log the call
 * and change the pages through store. Page content exists in one version only, while the states
 * that wrote each page are listed separately for the mutation lookups. The helpers load and store
 * expect m_mutex to be held already, and it is not recursive.
 */
#include "support/RecordingStorage.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/diff_utils.hpp"

namespace tvx::test
{

    RecordingStorage::RecordingStorage(std::uint64_t page_size, AccessType access_type)
        : BaseStorage(access_type, {})
        , m_page_size(page_size)
    {
    }

    void RecordingStorage::load(std::uint64_t address, std::byte *bytes, std::uint64_t size) const
    {
        // Splits the range at page boundaries. With 4096-byte pages, 10 bytes at address 4090 take
        // 6 from the end of page 0 and 4 from the start of page 1.
        for (std::uint64_t done = 0; done < size;) {
            const std::uint64_t at = address + done;
            const std::uint64_t offset = at % m_page_size;
            const std::uint64_t n = std::min(size - done, m_page_size - offset);
            auto it = m_pages.find(at / m_page_size);
            if (it == m_pages.end()) {
                std::memset(bytes + done, 0, n);
            } else {
                std::memcpy(bytes + done, it->second.data() + offset, n);
            }
            done += n;
        }
    }

    void RecordingStorage::store(std::uint64_t address, const std::byte *bytes, std::uint64_t size,
                                 std::uint32_t state_num)
    {
        for (std::uint64_t done = 0; done < size;) {
            const std::uint64_t at = address + done;
            const std::uint64_t offset = at % m_page_size;
            const std::uint64_t n = std::min(size - done, m_page_size - offset);
            auto &page = m_pages[at / m_page_size];
            // Zero-fills a page on its first write and changes nothing later, so a partial write
            // leaves the rest of a new page as zeros.
            page.resize(m_page_size);
            std::memcpy(page.data() + offset, bytes + done, n);
            auto &states = m_mutations[at / m_page_size];
            // Each state is listed once per page and the list stays sorted, because
            // tryFindMutation searches it with upper_bound.
            if (std::find(states.begin(), states.end(), state_num) == states.end()) {
                states.push_back(state_num);
                std::sort(states.begin(), states.end());
            }
            done += n;
        }
        m_max_state = std::max(m_max_state, state_num);
        m_unflushed = true;
    }

    void RecordingStorage::read(std::uint64_t address, std::uint32_t, std::uint64_t size, void *buffer,
                                FlagSet<AccessOptions>) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        ++m_reads;
        load(address, static_cast<std::byte *>(buffer), size);
    }

    void RecordingStorage::enterWrite()
    {
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            // The hook is copied under the mutex and called after its release, so it can call this
            // storage's locking methods without deadlock.
            hook = m_on_write;
            // An armed failure throws before the hook runs and before the caller logs anything.
            // Plain and diff writes draw on the same count: after failWrites(2), the first two
            // calls of either kind throw and the third goes through.
            if (m_failures > 0) {
                --m_failures;
                guard.unlock();
                THROWF(IOException) << WRITE_FAILURE;
            }
        }
        if (hook) {
            hook();
        }
    }

    void RecordingStorage::write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer)
    {
        // Must come before the buffer is copied: changes the hook makes to the buffer then appear
        // in both the logged and the stored bytes.
        enterWrite();
        const auto *bytes = static_cast<const std::byte *>(buffer);
        std::unique_lock<std::mutex> guard(m_mutex);
        m_writes.push_back({address, state_num, std::vector<std::byte>(bytes, bytes + size)});
        store(address, bytes, size, state_num);
    }

    bool RecordingStorage::tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                         void *buffer, const std::vector<std::uint16_t> &diffs,
                                         std::uint32_t max_chain_len)
    {
        enterWrite();
        const auto *bytes = static_cast<const std::byte *>(buffer);
        std::unique_lock<std::mutex> guard(m_mutex);
        // Logged before the refusal check, so refused attempts appear too, with m_accepted false.
        m_diff_writes.push_back(
            {address, state_num, std::vector<std::byte>(bytes, bytes + size), diffs, max_chain_len, !m_refuse_diffs});
        // A refusal leaves the pages, their states and the flush flag as they were.
        if (m_refuse_diffs) {
            return false;
        }
        // The changed runs are laid over the current content, and the merged range is stored
        // whole. Bytes outside the runs thus keep their stored values even where the passed buffer
        // differs.
        std::vector<std::byte> page(size);
        load(address, page.data(), size);
        applyDiffs(diffs, bytes, page.data(), page.data() + page.size());
        store(address, page.data(), size, state_num);
        return true;
    }

    std::uint32_t RecordingStorage::findMutation(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::uint32_t found = 0;
        // Takes the mutex itself, so this method must not hold it.
        if (!tryFindMutation(page_num, state_num, found)) {
            THROWF(InternalException) << "RecordingStorage: no mutation";
        }
        return found;
    }

    bool RecordingStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                           std::uint32_t &found_state) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        auto it = m_mutations.find(page_num);
        if (it == m_mutations.end()) {
            return false;
        }
        // Finds the first state after state_num and steps back one. With states 2, 5 and 9, asking
        // for 7 lands on 9 and returns 5; asking for 1 lands on the beginning, where no earlier
        // state exists.
        auto pos = std::upper_bound(it->second.begin(), it->second.end(), state_num);
        if (pos == it->second.begin()) {
            return false;
        }
        found_state = *std::prev(pos);
        return true;
    }

    std::uint32_t RecordingStorage::getMaxStateNum() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_max_state;
    }

    bool RecordingStorage::flush(ProcessTimer *)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        ++m_flushes;
        // Reports and resets the flag in one step, so a second flush with no write between returns
        // false, though it is still counted.
        return std::exchange(m_unflushed, false);
    }

    // Does nothing, so contents and logs stay readable after closing.
    void RecordingStorage::close() {}

    void RecordingStorage::setRefuseDiffs(bool refuse)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_refuse_diffs = refuse;
    }

    void RecordingStorage::failWrites(int count)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Replaces what is left of an earlier count instead of adding to it; 0 disarms.
        m_failures = count;
    }

    void RecordingStorage::setOnWrite(std::function<void()> hook)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_on_write = std::move(hook);
    }

    std::vector<RecordingStorage::Write> RecordingStorage::writes() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_writes;
    }

    std::vector<RecordingStorage::DiffWrite> RecordingStorage::diffWrites() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_diff_writes;
    }

    std::uint64_t RecordingStorage::readCount() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_reads;
    }

    std::uint64_t RecordingStorage::flushCount() const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_flushes;
    }

    // Resets the write logs and the read count only; the flush count, stored pages, states and
    // armed failures stay.
    void RecordingStorage::clearLog()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_writes.clear();
        m_diff_writes.clear();
        m_reads = 0;
    }

    std::vector<std::byte> RecordingStorage::contents(std::uint64_t address, std::uint64_t size) const
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        std::vector<std::byte> bytes(size);
        load(address, bytes.data(), size);
        return bytes;
    }

    void RecordingStorage::preload(std::uint64_t address, const std::vector<std::byte> &bytes, std::uint32_t state_num)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        store(address, bytes.data(), bytes.size(), state_num);
        // store has just set the flag. Clearing it makes a flush straight after preloading return
        // false, and also forgets earlier unflushed writes, so preload belongs before the writes
        // under test.
        m_unflushed = false;
    }

}
