#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/memory/Allocator.hpp"

namespace tvx::test
{

    // An allocator that logs its calls ("allocator.commit", "allocator.detach",
    // "allocator.close", "allocator.free") and the arguments of every request.
    // It hands out consecutive multiples of its unit, or nothing once exhausted,
    // and keeps the interface's defaults for unique allocation, the realm forms,
    // findAllocation, flush, inRange and getRange.
    class SpyAllocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        struct Request
        {
            std::uint64_t m_size;
            std::uint32_t m_slot_num;
            bool m_aligned;
            std::uint8_t m_realm_id;
            std::uint8_t m_locality;
        };

        // `log`, when given, is shared with other spies to see the order of calls.
        explicit SpyAllocator(std::uint64_t unit = 4096, std::vector<std::string> *log = nullptr);

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        void free(Address address) override;
        // 0 for an address where no allocation starts.
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        void commit() override;
        void detach() override;
        void close() override;

        // Every tryAlloc gives no value while set.
        bool m_exhausted = false;
        std::vector<Request> m_requests;
        std::map<std::uint64_t, std::uint64_t> m_allocations;

        const std::vector<std::string> &log() const { return *m_log; }

    private:
        const std::uint64_t m_unit;
        std::uint64_t m_next;
        std::vector<std::string> m_own_log;
        std::vector<std::string> *m_log;
    };

}
