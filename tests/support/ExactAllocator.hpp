#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"

namespace tvx::test
{

    // An allocator that gives exactly the bytes asked for, packed back to back
    // (so blocks of odd sizes lie at odd addresses), never across a page unless
    // the request is larger than one. Unique allocations carry instance ids 1, 2, ...
    // Freed space is not reused, so a stale address never names a new record.
    // Every call takes one mutex: readers on several threads may ask sizes.
    class ExactAllocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        struct Request
        {
            std::uint64_t m_size;
            std::uint32_t m_slot_num;
            std::uint8_t m_realm_id;
            std::uint8_t m_locality;
            bool m_unique;
            // 0 for a request that gave no value.
            std::uint64_t m_address;
        };

        explicit ExactAllocator(std::uint64_t page_size);

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        std::optional<std::uint64_t> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                    std::uint8_t realm_id, std::uint8_t locality) override;
        // Throws InternalException "ExactAllocator: free of an unallocated address".
        void free(Address address) override;
        // 0 where no live allocation starts.
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        void commit() override {}
        void detach() override {}

        // Whether [address, address + size) lies inside one live allocation.
        bool covers(std::uint64_t address, std::uint64_t size) const;
        std::size_t liveCount() const;
        std::vector<Request> requests() const;
        std::vector<std::uint64_t> freed() const;
        // Forgets the recorded requests and frees (the allocations stay).
        void clearLog();
        // After `passes` more allocations succeed, the next `failures` give no value.
        void failAfter(int passes, int failures = 1);

    private:
        const std::uint64_t m_page_size;
        mutable std::mutex m_mutex;
        std::uint64_t m_next;
        std::uint16_t m_next_instance = 1;
        std::map<std::uint64_t, std::uint64_t> m_live;
        std::vector<Request> m_requests;
        std::vector<std::uint64_t> m_freed;
        int m_passes = 0;
        int m_failures = 0;

        std::optional<Address> place(std::uint64_t size, const Request &request);
    };

    // A DRAM prefix that counts the mappings falling outside every live allocation
    // of its allocator: a read of a freed or never made record shows up there.
    class CheckedDRAMPrefix : public DRAM_Prefix
    {
    public:
        CheckedDRAMPrefix(std::uint64_t page_size, const ExactAllocator &allocator)
            : DRAM_Prefix(page_size)
            , m_allocator(allocator)
        {
        }

        MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;

        std::atomic<int> m_stray_mappings = 0;
        std::atomic<int> m_mappings = 0;

    private:
        const ExactAllocator &m_allocator;
    };

    // A memory space over the two doubles above.
    struct ExactSpace
    {
        explicit ExactSpace(std::uint64_t page_size = 4096);

        std::shared_ptr<ExactAllocator> m_allocator;
        std::shared_ptr<CheckedDRAMPrefix> m_prefix;
        Memspace m_memspace;

        // Stored bytes, read and written past every handle.
        std::vector<std::uint8_t> bytesAt(std::uint64_t address, std::size_t size);
        void poke(std::uint64_t address, const std::vector<std::uint8_t> &bytes);
        std::uint64_t u64At(std::uint64_t address);
    };

}
