#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/Prefix.hpp"
#include "support/RecordingStorage.hpp"

namespace tvx::test
{

    // A read/write prefix over a RecordingStorage that logs its transaction calls
    // ("prefix.commit", "prefix.close", "prefix.beginAtomic", "prefix.endAtomic",
    // "prefix.cancelAtomic", "prefix.beginRefresh", "prefix.completeRefresh").
    // mapRange keeps one page lock per mapped (address, size), reading it from
    // the storage when `read` is asked and marking it dirty on `write`. commit
    // writes dirty locks as diffs where it can and whole otherwise, and advances
    // the state number when the storage took anything.
    class SpyPrefix : public Prefix
    {
    public:
        // `log`, when given, is shared with other spies. `refreshable` declares
        // the refresh steps overridden (their results are m_refresh_available and
        // m_refresh_result).
        explicit SpyPrefix(std::uint64_t page_size = 4096, std::vector<std::string> *log = nullptr,
                           bool refreshable = false);

        MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        // m_state_num, or one less with `finalized` (never below 0).
        std::uint32_t getStateNum(bool finalized) const override;
        std::uint32_t commit(ProcessTimer *timer) override;
        void close(ProcessTimer *timer) override;
        std::uint64_t getLastUpdated() const override { return 0; }
        bool beginRefresh() override;
        std::uint64_t completeRefresh() override;
        AccessType getAccessType() const override { return AccessType::READ_WRITE; }
        BaseStorage &getStorage() const override { return m_storage; }
        // No snapshots: an empty pointer.
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override;
        std::uint64_t getDirtySize() const override { return m_dirty_cache.size(); }
        std::uint64_t flushDirty(std::uint64_t limit) override;
        // Logged; refused as by the interface when m_atomic_supported is false.
        void beginAtomic() override;
        void endAtomic() override;
        void cancelAtomic() override;

        RecordingStorage &storage() { return m_storage; }
        DirtyCache &dirtyCache() { return m_dirty_cache; }
        const std::vector<std::string> &log() const { return *m_log; }

        std::uint32_t m_state_num = 1;
        bool m_atomic_supported = true;
        bool m_refresh_available = false;
        std::uint64_t m_refresh_result = 0;

    private:
        const std::uint64_t m_page_size;
        mutable RecordingStorage m_storage;
        std::atomic<std::uint64_t> m_dirty_meter = 0;
        DirtyCache m_dirty_cache;
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<DP_Lock>> m_locks;
        std::vector<std::string> m_own_log;
        std::vector<std::string> *m_log;
    };

}
