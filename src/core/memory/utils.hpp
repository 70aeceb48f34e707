#pragma once

#include <cstdint>

#include "core/memory/Address.hpp"

namespace tvx
{

    // log2 of page_size; 0 for sizes 0 and 1. A size that is not a power of two
    // gives 0, or throws InternalException when throw_if_not_pow2 is set.
    std::uint32_t getPageShift(std::uint64_t page_size, bool throw_if_not_pow2 = true);

    // The mask of offsets within a page (meaningful for powers of two).
    std::uint64_t getPageMask(std::uint64_t page_size);

    // The address when it is a multiple of alignment; otherwise the next multiple
    // above it (direction > 0) or below it (direction <= 0). An alignment of 0
    // aligns nothing.
    AddressType<std::uint64_t> alignAddress(AddressType<std::uint64_t> address, std::uint64_t alignment, int direction);

    // Only a range longer than two pages is page-aligned; shorter ones keep
    // their address.
    AddressType<std::uint64_t> alignWideRange(AddressType<std::uint64_t> address, std::uint64_t size,
                                              std::uint64_t page_size, int direction);

    // Fault injection: a non-zero counter counts down, and the process aborts at
    // once (no exception, no clean-up) when it reaches zero. Zero is disarmed.
    void checkPoisonedOp(std::uint32_t &counter);

}
