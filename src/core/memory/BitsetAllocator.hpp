#pragma once

#include <cstdint>
#include <functional>

#include "core/memory/Allocator.hpp"

namespace tvx
{

    // One page per allocation, page i being bit i of a persistent bitset (of
    // BitsetT, a VFixedBitset). Pages follow the base upward (direction +1) or
    // precede it downward (otherwise): page i is [base + i P, base + (i + 1) P)
    // or [base - (i + 1) P, base - i P). The requested size is not looked at:
    // every record it serves is at most a page. The lowest free page is always
    // taken, so the pages stay close to the base. Takes no lock.
    template <typename BitsetT> class BitsetAllocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;
        using BoundFn = std::function<unsigned long()>;
        static constexpr std::uint64_t PAGE_COUNT = BitsetT::SIZE;

        // Over an existing bitset; the span is read from it.
        BitsetAllocator(BitsetT bitset, std::uint64_t base, std::uint64_t page_size, int direction);

        // The lowest free page; nothing when all are taken or the page would cross the bound.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        // Throws BadAddressException "Invalid address: " unless the address is the
        // start of a page in use; nothing changes then.
        void free(Address address) override;
        // The bytes from the address to the end of its page, when that page is in use.
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        // The page (start, page size) containing the address.
        AllocationInfo findAllocation(Address address) const override;
        void commit() override;
        void detach() override;

        // The highest page in use + 1, 0 when none is.
        std::uint64_t calculateSpan() const;
        // Upward, no page ends above the bound; downward, none starts below it.
        void setBound(BoundFn bound) { m_bound = std::move(bound); }

        std::uint64_t getSpan() const { return m_span; }
        // The span in place, for an owner that reads it on every allocation.
        const std::uint64_t *getSpanPtr() const { return &m_span; }
        std::uint64_t getBase() const { return m_base; }
        std::uint64_t getPageSize() const { return m_page_size; }
        int getDirection() const { return m_direction; }
        Address pageAddress(std::uint64_t i) const;
        const BitsetT &getBitset() const { return m_bitset; }

    private:
        BitsetT m_bitset;
        const std::uint64_t m_page_size;
        const std::uint64_t m_base;
        const int m_direction;
        const std::uint64_t m_offset;
        BoundFn m_bound;
        std::uint64_t m_span = 0;

        // The page index of the address; PAGE_COUNT or more when invalid.
        std::uint64_t pageIndex(Address address) const;
        bool inUse(Address address) const;
    };

}
