/*
 * Wraps an allocator so that tests can make chosen allocations fail while everything else behaves
 * as before. A scope object installs the wrapper in a memory space, and a test reaches it through
 * the scope's * and -> to arm failures or read the logged sizes. Only the two allocation calls
 * touch the countdown and the log; the rest go straight to the target.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/Allocator.hpp"

namespace tvx
{
    class Memspace;
}

namespace tvx::test
{

    // Forwards every call to the allocator it wraps, except that after `passes`
    // more allocations succeed the next `failures` give no value. Logs the size
    // of every allocation asked for.
    class FailingAllocator : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        explicit FailingAllocator(std::shared_ptr<Allocator> target) : m_target(std::move(target)) {}

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        std::optional<std::uint64_t> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                    std::uint8_t realm_id, std::uint8_t locality) override;
        void free(Address address) override { m_target->free(address); }
        std::uint64_t getAllocSize(Address address) const override { return m_target->getAllocSize(address); }
        // The overloads taking a realm id are forwarded too, so that the target's own answer is
        // given rather than whatever the base class would work out.
        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override
        {
            return m_target->getAllocSize(address, realm_id);
        }
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override
        {
            return m_target->isAllocated(address, size_of_result);
        }
        bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const override
        {
            return m_target->isAllocated(address, realm_id, size_of_result);
        }
        AllocationInfo findAllocation(Address address) const override { return m_target->findAllocation(address); }
        AllocationInfo findAllocation(Address address, std::uint8_t realm_id) const override
        {
            return m_target->findAllocation(address, realm_id);
        }
        void commit() override { m_target->commit(); }
        void detach() override { m_target->detach(); }
        void flush() override { m_target->flush(); }
        bool inRange(Address address) const override { return m_target->inRange(address); }
        std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const override
        {
            return m_target->getRange(slot_num);
        }
        void close() override { m_target->close(); }

        // Replaces the counts left from an earlier call instead of adding to them, so failAfter(0,
        // 0) disarms it.
        void failAfter(int passes, int failures = 1)
        {
            m_passes = passes;
            m_failures = failures;
        }

        // Sizes in call order, from both kinds of allocation; nothing here clears it, so a test
        // may do so between steps.
        std::vector<std::uint64_t> m_sizes;

    private:
        // Shared, so the wrapped allocator stays alive as long as the wrapper does.
        std::shared_ptr<Allocator> m_target;
        // With both counts at zero every call is forwarded.
        int m_passes = 0;
        int m_failures = 0;

        bool fails();
    };

    // Puts a FailingAllocator in front of a memory space's allocator while it
    // lives; the memory space's own allocator is back afterwards.
    // REQUIRES: the memory space owns its allocator (getAllocatorPtr is set).
    class FailingAllocatorScope
    {
    public:
        explicit FailingAllocatorScope(Memspace &memspace);
        ~FailingAllocatorScope();

        // A copy would put the original allocator back a second time, when it is destroyed.
        FailingAllocatorScope(const FailingAllocatorScope &) = delete;
        FailingAllocatorScope &operator=(const FailingAllocatorScope &) = delete;

        FailingAllocator &operator*() const { return *m_failing; }
        FailingAllocator *operator->() const { return m_failing.get(); }

    private:
        // Held by reference and used in the destructor, so the memory space must outlive the
        // scope.
        Memspace &m_memspace;
        // Must be declared before m_failing, whose initializer wraps it.
        std::shared_ptr<Allocator> m_original;
        std::shared_ptr<FailingAllocator> m_failing;
    };

}
