#pragma once

#include <cstdint>
#include <unordered_set>

#include "core/memory/Allocator.hpp"

namespace tvx
{

    // Hands out whole pages of a DRAM prefix, one page per allocation. Page 0
    // (the null address) is never handed out. Every page from 1 below the next
    // page is either allocated or in the free set. Takes no lock.
    class DRAM_Allocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        // REQUIRES: page_size > 0 (throws InternalException otherwise).
        explicit DRAM_Allocator(std::uint64_t page_size);
        // An allocator in which exactly the given page addresses are allocated.
        DRAM_Allocator(const std::unordered_set<std::uint64_t> &allocs, std::uint64_t page_size);

        // One page, whatever is asked; no value for more than one page.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        // An address inside a page frees nothing; address 0 and addresses at or
        // above the next page are refused, as is a double free.
        void free(Address address) override;
        // The bytes from the address to the end of its page.
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        // The page that contains the address; BadAddressException for a null,
        // free or never allocated one.
        AllocationInfo findAllocation(Address address) const override;
        void commit() override;
        void detach() override;

        // Where a fresh allocator's first allocation lies: one page size.
        Address firstAlloc() const;
        // Rebuilds a fresh allocator from the set of allocated page addresses: next
        // page one above the highest, every page below not in the set free. An
        // empty set changes nothing; a failure changes nothing.
        void update(const std::unordered_set<std::uint64_t> &allocs);

        std::uint64_t getPageSize() const { return m_page_size; }

    private:
        const std::uint64_t m_page_size;
        std::uint64_t m_next_page = 1;
        std::unordered_set<std::uint64_t> m_free_pages;
    };

}
