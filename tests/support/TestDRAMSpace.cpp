/*
 * Puts recording and injected failures in front of a DRAM prefix and allocator: a call is noted
 * first, then fails on demand or passes on to the base class. TestDRAMSpace joins both in one
 * Memspace and reads back dirty pages, live allocations and bytes.
 */
#include "support/TestDRAMSpace.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/ResourceLock.hpp"

namespace tvx::test
{

    MemLock TestDRAMPrefix::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        m_calls.push_back({address, size, access});
        // One counter moves per call. With m_passes 2 and m_failures 1, two calls go through, the
        // third throws and the fourth goes through again.
        if (m_passes > 0) {
            --m_passes;
        } else if (m_failures > 0) {
            --m_failures;
            THROWF(InternalException) << "injected mapping failure";
        }
        return DRAM_Prefix::mapRange(address, size, access);
    }

    std::optional<Allocator::Address> TestDRAMAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num,
                                                                  bool aligned, std::uint8_t realm_id,
                                                                  std::uint8_t locality)
    {
        m_requests.push_back({size, slot_num, realm_id, locality});
        // The request was just added, so its index is size() - 1; an m_fail_request of 0 refuses
        // the first. Refused requests count as well, and an unset m_fail_request equals no index.
        if (m_exhausted || m_fail_request == m_requests.size() - 1) {
            return std::nullopt;
        }
        return DRAM_Allocator::tryAlloc(size, slot_num, aligned, realm_id, locality);
    }

    void TestDRAMAllocator::free(Address address)
    {
        m_freed.push_back(address);
        DRAM_Allocator::free(address);
    }

    std::uint64_t TestDRAMAllocator::getAllocSize(Address address, std::uint8_t realm_id) const
    {
        m_size_realms.push_back(realm_id);
        if (m_size_failures > 0) {
            --m_size_failures;
            THROWF(InternalException) << "injected size failure";
        }
        // The realm is only recorded; the size comes from the overload without it.
        return DRAM_Allocator::getAllocSize(address);
    }

    std::uint64_t TestDRAMSpace::takeDirtyPages()
    {
        std::uint64_t count = 0;
        // Counts the callback's calls, one per dirty page, and ignores the content.
        m_prefix->flushDirty([&](std::uint64_t, const void *) { ++count; });
        return count;
    }

    std::vector<std::uint64_t> TestDRAMSpace::liveAllocations() const
    {
        // Each allocation takes one page, so no live page lies above the number of
        // requests made.
        std::vector<std::uint64_t> live;
        // Refused requests raise this bound too, which only costs extra checks. Page 0 is not
        // looked at.
        for (std::uint64_t page = 1; page <= m_allocator->m_requests.size(); ++page) {
            if (m_allocator->isAllocated(page * PAGE, nullptr)) {
                live.push_back(page * PAGE);
            }
        }
        return live;
    }

    std::vector<std::uint8_t> TestDRAMSpace::bytesAt(std::uint64_t address, std::size_t size)
    {
        // This mapping is recorded in m_calls and uses up an injected pass or failure like any
        // other. The lock stays in scope until the bytes are copied out of its buffer.
        MemLock lock = m_memspace.getPrefix().mapRange(address, size, AccessOptions::read);
        const auto *at = static_cast<const std::uint8_t *>(lock.getBuffer());
        return std::vector<std::uint8_t>(at, at + size);
    }

}
