#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/Memspace.hpp"

namespace tvx::test
{

    // A DRAM prefix that records every mapRange and fails the next ones on demand
    // with InternalException "injected mapping failure": after m_passes more calls
    // have gone through, the m_failures calls that follow fail.
    class TestDRAMPrefix : public DRAM_Prefix
    {
    public:
        struct MapCall
        {
            std::uint64_t m_address;
            std::uint64_t m_size;
            FlagSet<AccessOptions> m_access;
        };

        using DRAM_Prefix::DRAM_Prefix;

        MemLock mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;

        std::vector<MapCall> m_calls;
        // The number of further calls that fail.
        int m_failures = 0;
        // The number of calls that still pass before the failures begin.
        int m_passes = 0;
    };

    // A DRAM allocator that records the realms of size queries and the localities of
    // allocations, and fails either on demand.
    class TestDRAMAllocator : public DRAM_Allocator
    {
    public:
        using DRAM_Allocator::DRAM_Allocator;
        using DRAM_Allocator::getAllocSize;

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        void free(Address address) override;
        // Throws InternalException "injected size failure" while m_size_failures > 0.
        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override;

        struct Request
        {
            std::uint64_t m_size;
            std::uint32_t m_slot_num;
            std::uint8_t m_realm_id;
            std::uint8_t m_locality;
        };

        std::vector<Request> m_requests;
        std::vector<std::uint64_t> m_freed;
        mutable std::vector<std::uint8_t> m_size_realms;
        mutable int m_size_failures = 0;
        // Every tryAlloc gives no value while set.
        bool m_exhausted = false;
        // The request with this index in m_requests gives no value (the others pass).
        std::optional<std::size_t> m_fail_request;
    };

    // A memory space over the two doubles above, 4096-byte pages.
    struct TestDRAMSpace
    {
        static constexpr std::uint64_t PAGE = 4096;

        std::shared_ptr<TestDRAMPrefix> m_prefix = std::make_shared<TestDRAMPrefix>(PAGE);
        std::shared_ptr<TestDRAMAllocator> m_allocator = std::make_shared<TestDRAMAllocator>(PAGE);
        Memspace m_memspace {m_prefix, m_allocator};

        // The number of dirty pages; marks them clean.
        std::uint64_t takeDirtyPages();

        // A copy of the stored bytes [address, address + size).
        std::vector<std::uint8_t> bytesAt(std::uint64_t address, std::size_t size);

        // The addresses of every allocation not freed, ascending.
        std::vector<std::uint64_t> liveAllocations() const;
    };

}
