#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/storage/BaseStorage.hpp"

namespace tvx::test
{

    // A storage that keeps what it is given and logs every write and diff write.
    // It can refuse diffs, fail writes and run a hook inside each write (to play
    // a writer that changes a page while it is being stored). Reads return the
    // newest content, whatever the state; bytes never written read as zeros.
    // Thread-safe.
    class RecordingStorage : public BaseStorage
    {
    public:
        struct Write
        {
            std::uint64_t m_address;
            std::uint32_t m_state_num;
            std::vector<std::byte> m_data;
        };

        struct DiffWrite
        {
            std::uint64_t m_address;
            std::uint32_t m_state_num;
            // The whole buffer as passed; only the changed runs are stored.
            std::vector<std::byte> m_data;
            std::vector<std::uint16_t> m_diffs;
            std::uint32_t m_max_chain_len;
            bool m_accepted;
        };

        // The text of the failure that failWrites arms.
        static constexpr const char *WRITE_FAILURE = "RecordingStorage: write failed";

        explicit RecordingStorage(std::uint64_t page_size = 4096, AccessType access_type = AccessType::READ_WRITE);

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions> access) const override;
        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer) override;
        bool tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain_len) override;
        // The newest written state of the page not after state_num; throws
        // InternalException "RecordingStorage: no mutation" when there is none.
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &found_state) const override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        std::uint32_t getMaxStateNum() const override;
        // True when anything was written since the last flush.
        bool flush(ProcessTimer *timer) override;
        void close() override;

        // Every diff write is refused (and logged as refused) while set.
        void setRefuseDiffs(bool refuse);
        // The next `count` writes or diff writes throw IOException WRITE_FAILURE
        // (logged nowhere, storing nothing).
        void failWrites(int count);
        // Runs at the start of every write and diff write, outside the storage's
        // own mutex.
        void setOnWrite(std::function<void()> hook);

        std::vector<Write> writes() const;
        std::vector<DiffWrite> diffWrites() const;
        std::uint64_t readCount() const;
        std::uint64_t flushCount() const;
        void clearLog();
        // The stored bytes of [address, address + size).
        std::vector<std::byte> contents(std::uint64_t address, std::uint64_t size) const;
        // Stores bytes directly, as if written before the test began.
        void preload(std::uint64_t address, const std::vector<std::byte> &bytes, std::uint32_t state_num = 0);

    private:
        const std::uint64_t m_page_size;
        mutable std::mutex m_mutex;
        std::map<std::uint64_t, std::vector<std::byte>> m_pages;
        std::map<std::uint64_t, std::vector<std::uint32_t>> m_mutations;
        std::vector<Write> m_writes;
        std::vector<DiffWrite> m_diff_writes;
        mutable std::uint64_t m_reads = 0;
        std::uint64_t m_flushes = 0;
        bool m_refuse_diffs = false;
        int m_failures = 0;
        bool m_unflushed = false;
        std::uint32_t m_max_state = 0;
        std::function<void()> m_on_write;

        // Enters a write: runs the hook and throws an armed failure.
        void enterWrite();
        void store(std::uint64_t address, const std::byte *bytes, std::uint64_t size, std::uint32_t state_num);
        void load(std::uint64_t address, std::byte *bytes, std::uint64_t size) const;
    };

}
