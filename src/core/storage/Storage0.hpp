/*
 * Declares a BaseStorage that holds only a page size, so its answers do not depend on earlier
 * writes and it needs no flush or close to keep anything.
 */
#pragma once

#include "core/storage/BaseStorage.hpp"

namespace tvx
{

    // The zero storage: every page reads as zeros and nothing is ever kept. The
    // in-memory DRAM prefix points its page locks at one.
    class Storage0 : public BaseStorage
    {
    public:
        explicit Storage0(std::uint64_t page_size);

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions> access) const override;
        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer) override;
        // Refuses each request, whatever the diffs or chain limit.
        bool tryWriteDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain_len) override;
        // Returns the given state itself, since there is no history to search.
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &found_state) const override;
        std::uint64_t getPageSize() const override;
        std::uint32_t getMaxStateNum() const override;
        bool flush(ProcessTimer *timer) override;
        void close() override;
        std::uint64_t getLastUpdated() const override;

    private:
        // Only reported through getPageSize; read goes by the size passed to it and does not
        // compare the two.
        const std::uint64_t m_page_size;
    };

}
