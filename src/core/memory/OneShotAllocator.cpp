/*
 * Serves a single allocation of a set size at a set address; m_allocated is the only state that
 * changes. tryAlloc sets it and free clears it, after which the same address can be handed out
 * again. The queries find something only between the two.
 */
#include "core/memory/OneShotAllocator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    OneShotAllocator::OneShotAllocator(Address address, std::uint64_t size)
        : m_address(address)
        , m_size(size)
    {
    }

    void OneShotAllocator::invalidAddress(Address address)
    {
        throwNow(THROWF(BadAddressException) << "OneShotAllocator invalid address: " << address);
    }

    std::optional<OneShotAllocator::Address> OneShotAllocator::tryAlloc(std::uint64_t size, std::uint32_t, bool,
                                                                        std::uint8_t, std::uint8_t)
    {
        // Only an exact size match is served; the remaining arguments have no influence.
        if (size != m_size || m_allocated) {
            return std::nullopt;
        }
        m_allocated = true;
        return m_address;
    }

    void OneShotAllocator::free(Address address)
    {
        // Needs the exact start address, and a second free in a row throws.
        if (address != m_address || !m_allocated) {
            invalidAddress(address);
        }
        m_allocated = false;
    }

    std::uint64_t OneShotAllocator::getAllocSize(Address address) const
    {
        if (address != m_address || !m_allocated) {
            invalidAddress(address);
        }
        return m_size;
    }

    bool OneShotAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        if (address != m_address || !m_allocated) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_size;
        }
        return true;
    }

    Allocator::AllocationInfo OneShotAllocator::findAllocation(Address address) const
    {
        // Accepts addresses inside the allocation too. Testing the lower bound first keeps the
        // subtraction from wrapping, and comparing the offset avoids a sum that could overflow.
        // With address 100 and size 16, 115 is found and 116 throws.
        if (!m_allocated || address < m_address || address - m_address >= m_size) {
            throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
        }
        return {m_address, m_size};
    }

}
