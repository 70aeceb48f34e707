/*
 * Backs mapped ranges with page locks over a recording storage and a dirty cache, so that a test
 * can watch what a commit writes. mapRange creates or reuses a lock and marks it dirty on a write,
 * commit sends the dirty data to the storage and moves the state number on, and flushDirty runs
 * the cache's flush without a commit or a log entry.
 */
#include "support/SpyPrefix.hpp"

namespace tvx::test
{

    SpyPrefix::SpyPrefix(std::uint64_t page_size, std::vector<std::string> *log, bool refreshable)
        : Prefix("spy", refreshable)
        , m_page_size(page_size)
        , m_storage(page_size)
        , m_dirty_cache(page_size, m_dirty_meter)
        , m_log(log ? log : &m_own_log)
    {
    }

    // The key is the exact pair, so mapping (0, 4096) and then (0, 8192) gives two separate locks.
    // A reused lock keeps the access flags and state number it was created with; a later write
    // access only marks it dirty.
    MemLock SpyPrefix::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        auto &lock = m_locks[{address, size}];
        if (!lock) {
            lock = std::make_shared<DP_Lock>(StorageContext {m_dirty_cache, m_storage}, address, size, access,
                                             m_state_num, m_state_num, nullptr);
        }
        if (access[AccessOptions::write]) {
            lock->setDirty();
        }
        return MemLock(lock->getBuffer(), lock);
    }

    std::uint32_t SpyPrefix::getStateNum(bool finalized) const
    {
        // The number is unsigned, so the test for 0 stops the subtraction from wrapping: 3 gives
        // 2, and 0 stays 0.
        return finalized && m_state_num > 0 ? m_state_num - 1 : m_state_num;
    }

    std::uint32_t SpyPrefix::commit(ProcessTimer *timer)
    {
        m_log->push_back("prefix.commit");
        m_dirty_cache.tryFlush(FlushMethod::diff);
        m_dirty_cache.flush();
        // A commit with nothing to store returns the unchanged number and keeps the locks for
        // reuse.
        if (m_storage.flush(timer)) {
            ++m_state_num;
            // Locks of the old state stay readable; new mappings start afresh.
            m_locks.clear();
        }
        return m_state_num;
    }

    void SpyPrefix::close(ProcessTimer *)
    {
        m_log->push_back("prefix.close");
        m_locks.clear();
    }

    bool SpyPrefix::beginRefresh()
    {
        m_log->push_back("prefix.beginRefresh");
        return m_refresh_available;
    }

    std::uint64_t SpyPrefix::completeRefresh()
    {
        m_log->push_back("prefix.completeRefresh");
        return m_refresh_result;
    }

    std::shared_ptr<Prefix> SpyPrefix::getSnapshot(std::optional<std::uint32_t>) const
    {
        return nullptr;
    }

    std::uint64_t SpyPrefix::flushDirty(std::uint64_t limit)
    {
        return m_dirty_cache.flush(limit);
    }

    void SpyPrefix::beginAtomic()
    {
        m_log->push_back("prefix.beginAtomic");
        // The log entry comes first, so a call that the base class refuses is still logged.
        if (!m_atomic_supported) {
            Prefix::beginAtomic();
        }
    }

    void SpyPrefix::endAtomic()
    {
        m_log->push_back("prefix.endAtomic");
        if (!m_atomic_supported) {
            Prefix::endAtomic();
        }
    }

    void SpyPrefix::cancelAtomic()
    {
        m_log->push_back("prefix.cancelAtomic");
        if (!m_atomic_supported) {
            Prefix::cancelAtomic();
        }
    }

}
