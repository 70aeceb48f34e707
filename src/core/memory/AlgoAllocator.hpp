#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/memory/Allocator.hpp"

namespace tvx
{

    // Hands out fixed-size records numbered 0, 1, 2, ..., whose addresses a
    // function gives; another function gives a record's number back from the
    // address of its start. Only the count of records handed out is kept, in
    // memory: its owner restores it with setMaxAddress or reset when it reopens.
    class AlgoAllocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;
        using AddressFn = std::function<Address(unsigned int)>;
        using IndexFn = std::function<unsigned int(Address)>;

        AlgoAllocator(AddressFn address_fn, IndexFn index_fn, std::uint64_t record_size);

        // The next record, whatever is asked; never empty.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        // Ignores an address that is not a multiple of the record size; releases
        // the record only when it is the last one (an earlier one stays counted).
        // Throws BadAddressException "AlgoAllocator: invalid address " for a record
        // not handed out.
        void free(Address address) override;
        // The bytes from the address to the end of its record.
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        AllocationInfo findAllocation(Address address) const override;
        void commit() override {}
        void detach() override {}

        void reset();
        Address getRootAddress() const { return m_address_fn(0); }
        // Counts every record up to the one containing the address as handed out.
        void setMaxAddress(Address address);
        // setMaxAddress with what `fn` gives, worked out when the count is first
        // needed (a 0 leaves the count as it is): finding it may read many pages.
        void setMaxAddressLater(std::function<Address()> fn);
        std::uint32_t getCount() const;

    private:
        AddressFn m_address_fn;
        IndexFn m_index_fn;
        std::uint64_t m_record_size;
        mutable std::uint32_t m_count = 0;
        mutable std::atomic<bool> m_pending{false};
        mutable std::recursive_mutex m_pending_mutex;
        mutable std::function<Address()> m_max_address_fn;

        // Applies a count left for later; a call made while it is worked out sees the old one.
        void settle() const
        {
            if (m_pending.load(std::memory_order_acquire)) {
                settleNow();
            }
        }
        void settleNow() const;

        [[noreturn]] static void invalidAddress(Address address);
    };

}
