#pragma once

#include <cstdint>

#include "core/memory/Allocator.hpp"

namespace tvx
{

    // Hands out exactly one allocation of a fixed size at a fixed address, so
    // that a record at a fixed place can be created through a memory space.
    // The allocated flag lives in memory only.
    class OneShotAllocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        OneShotAllocator(Address address, std::uint64_t size);

        // The address, once, for a request of exactly the size; else nothing.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        // Throws BadAddressException "OneShotAllocator invalid address: " for
        // another address or when nothing is allocated.
        void free(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        AllocationInfo findAllocation(Address address) const override;
        void commit() override {}
        void detach() override {}

    private:
        std::uint64_t m_address;
        std::uint64_t m_size;
        bool m_allocated = false;

        [[noreturn]] static void invalidAddress(Address address);
    };

}
