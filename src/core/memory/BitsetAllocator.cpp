/*
 * Turns a persistent bitset into a page allocator: bit i tells whether page i, counted away from a
 * fixed base, is in use. Allocation takes the first clear bit, checks the page against address
 * zero and an optional bound, and sets the bit only then. Lookups go the other way, from address
 * to index to bit. The cached span is recomputed after each bit change made here, so readers of
 * getSpanPtr() see the current value.
 */
#include "core/memory/BitsetAllocator.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/VFixedBitset.hpp"

namespace tvx
{

    // m_offset is the extra page subtracted when going downward, because page 0 then ends at the
    // base instead of starting there.
    template <typename BitsetT>
    BitsetAllocator<BitsetT>::BitsetAllocator(BitsetT bitset, std::uint64_t base, std::uint64_t page_size,
                                              int direction)
        : m_bitset(std::move(bitset))
        , m_page_size(page_size)
        , m_base(base)
        , m_direction(direction)
        , m_offset(direction > 0 ? 0 : page_size)
    {
        m_span = calculateSpan();
    }

    template <typename BitsetT> std::uint64_t BitsetAllocator<BitsetT>::calculateSpan() const
    {
        return m_bitset->span();
    }

    // With base 8192 and 4096-byte pages, page 0 is at 8192 going upward and at 4096 going
    // downward.
    template <typename BitsetT> Allocator::Address BitsetAllocator<BitsetT>::pageAddress(std::uint64_t i) const
    {
        return m_direction > 0 ? m_base + i * m_page_size : m_base - i * m_page_size - m_offset;
    }

    // Inverse of pageAddress() for any address within a page, since the address is rounded down
    // first. The result is not checked here; inUse() compares it with PAGE_COUNT.
    template <typename BitsetT> std::uint64_t BitsetAllocator<BitsetT>::pageIndex(Address address) const
    {
        const std::uint64_t start = address - address % m_page_size;
        // In u64: an address on the wrong side of the base gives a huge index.
        return m_direction > 0 ? (start - m_base) / m_page_size : (m_base - m_page_size - start) / m_page_size;
    }

    template <typename BitsetT> bool BitsetAllocator<BitsetT>::inUse(Address address) const
    {
        const std::uint64_t i = pageIndex(address);
        // The range test must come before the cast: a huge index cut down to 32 bits could
        // otherwise land on a valid bit.
        return i < PAGE_COUNT && m_bitset->get(static_cast<unsigned int>(i));
    }

    template <typename BitsetT>
    std::optional<Allocator::Address> BitsetAllocator<BitsetT>::tryAlloc(std::uint64_t, std::uint32_t, bool,
                                                                         std::uint8_t, std::uint8_t)
    {
        const unsigned int i = m_bitset->firstClear();
        if (i >= PAGE_COUNT) {
            return std::nullopt;
        }
        // Downward, a page at or below address 0 would be null or wrap around.
        if (m_direction <= 0 && (std::uint64_t(i) + 1) * m_page_size >= m_base) {
            return std::nullopt;
        }
        // The bound is asked for on each attempt, so it may move between calls. Downward, the
        // subtraction cannot wrap because the check above has refused pages that reach address 0.
        if (m_bound) {
            const std::uint64_t bound = m_bound();
            if (m_direction > 0 ? bound < m_base + (i + 1) * m_page_size
                                : m_base - (i + 1) * m_page_size < bound) {
                return std::nullopt;
            }
        }
        // All refusals are behind us, so a failed attempt leaves bitset and span as they were.
        m_bitset.modify().set(i, true);
        m_span = calculateSpan();
        return pageAddress(i);
    }

    template <typename BitsetT> void BitsetAllocator<BitsetT>::free(Address address)
    {
        // inUse() also accepts addresses inside a page, so the start of the page has to be
        // demanded separately.
        if (address % m_page_size != 0 || !inUse(address)) {
            throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
        }
        m_bitset.modify().set(static_cast<unsigned int>(pageIndex(address)), false);
        m_span = calculateSpan();
    }

    template <typename BitsetT> std::uint64_t BitsetAllocator<BitsetT>::getAllocSize(Address address) const
    {
        if (!inUse(address)) {
            throwNow(THROWF(BadAddressException) << "BitsetAllocator " << static_cast<const void *>(this)
                                                 << " invalid address: " << address);
        }
        return m_page_size - address % m_page_size;
    }

    template <typename BitsetT>
    bool BitsetAllocator<BitsetT>::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        if (!inUse(address)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_page_size - address % m_page_size;
        }
        return true;
    }

    template <typename BitsetT>
    Allocator::AllocationInfo BitsetAllocator<BitsetT>::findAllocation(Address address) const
    {
        const std::uint64_t start = address - address % m_page_size;
        // Going downward, the page at the base itself is outside, hence the strict comparison
        // there.
        const bool on_side = m_direction > 0 ? start >= m_base : start < m_base;
        if (!on_side || !inUse(address)) {
            throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
        }
        return {start, m_page_size};
    }

    template <typename BitsetT> void BitsetAllocator<BitsetT>::commit() { m_bitset.commit(); }

    template <typename BitsetT> void BitsetAllocator<BitsetT>::detach() { m_bitset.detach(); }

    // The member bodies live in this source file, so a bitset of another size needs its own
    // instantiation here to link.
    template class BitsetAllocator<VFixedBitset<16384u>>;

}
