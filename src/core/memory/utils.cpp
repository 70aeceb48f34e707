/*
 * Page arithmetic on plain 64-bit values, plus a countdown that aborts the process. The alignment
 * functions build on each other: the wide-range one decides whether to align and leaves the
 * rounding to alignAddress.
 */
#include "core/memory/utils.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // Halves the size until 1 is left, counting the steps; an odd value above 1 on the way means
    // another factor than 2. So 4096 takes 12 steps, while 3000 goes 1500, 750, 375 and stops
    // there.
    std::uint32_t getPageShift(std::uint64_t page_size, bool throw_if_not_pow2)
    {
        std::uint32_t shift = 0;
        for (auto size = page_size; size > 1; size >>= 1, ++shift) {
            if (size & 1) {
                if (throw_if_not_pow2) {
                    THROWF(InternalException) << "Page size is not a power of 2: " << page_size;
                }
                return 0;
            }
        }
        return shift;
    }

    std::uint64_t getPageMask(std::uint64_t page_size)
    {
        return page_size - 1;
    }

    AddressType<std::uint64_t> alignAddress(AddressType<std::uint64_t> address, std::uint64_t alignment, int direction)
    {
        // Zero alignment has no multiples to move to; dividing by it would crash.
        if (alignment == 0) {
            return address;
        }
        const std::uint64_t value = address;
        // Rounding by remainder, not by mask, lets any non-zero alignment work: 5000 with 4096
        // leaves 904, giving 4096 below and 8192 above.
        const std::uint64_t below = value - value % alignment;
        if (below == value || direction <= 0) {
            return below;
        }
        return below + alignment;
    }

    // With 4096-byte pages, 8192 bytes keep their address and 8193 are aligned. The first
    // comparison also keeps the subtraction from going below zero.
    AddressType<std::uint64_t> alignWideRange(AddressType<std::uint64_t> address, std::uint64_t size,
                                              std::uint64_t page_size, int direction)
    {
        // page_size * 2 as two comparisons, so a huge page size cannot wrap.
        if (size > page_size && size - page_size > page_size) {
            return alignAddress(address, page_size, direction);
        }
        return address;
    }

    void checkPoisonedOp(std::uint32_t &counter)
    {
        // Returning early keeps a disarmed counter at 0; decrementing it would wrap to the largest
        // 32-bit value and arm it.
        if (counter == 0) {
            return;
        }
        if (--counter == 0) {
            std::abort();
        }
    }

}
