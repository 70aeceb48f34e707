/*
 * Tracks which units of a memory block are in use and shrinks the block when its tail is free. A
 * FillMap packs unit bits, a two-bit size class and stripe flags into one 64-bit word, and Alloc
 * adds an address and stride to turn unit indexes into addresses. Allocation takes the lowest free
 * unit, which tends to leave the free run at the end that shrinking depends on. Reclaiming moves
 * the block to a smaller class and hands the cut-off tail back as a Blank, whose aligned getters
 * show what remains after rounding its start up to a page.
 */
#include "core/crdt/CRDT_Records.hpp"

#include <bit>
#include <ostream>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"

namespace tvx::crdt
{

    namespace
    {
        unsigned classOfUnitCount(std::uint32_t unit_count)
        {
            switch (unit_count) {
                case 56:
                    return 0;
                case 24:
                    return 1;
                case 8:
                    return 2;
                case 1:
                    return 3;
                default:
                    throwNow(THROWF(InternalException) << "invalid size (FillMap): " << unit_count);
            }
        }
    }

    // Unit bits start at zero, so every unit is free. A count other than 56, 24, 8 or 1 throws.
    FillMap::FillMap(std::uint32_t unit_count, bool has_stripe)
        : m_value(std::uint64_t(classOfUnitCount(unit_count)) << CLASS_SHIFT | (has_stripe ? HAS_STRIPE : 0))
    {
    }

    // Counts only the free units after the last used one, since holes lower down can't be cut off.
    // With 8 units and index 4 the highest in use, the result is 3; an empty map returns the full
    // count.
    std::uint32_t FillMap::unused() const
    {
        const std::uint32_t count = getHint();
        for (std::uint32_t i = count; i > 0; --i) {
            if ((*this)[i - 1]) {
                return count - i;
            }
        }
        return count;
    }

    std::uint32_t FillMap::allocUnit()
    {
        const std::uint64_t bits = m_value & MASKS[sizeClass()];
        if (bits == MASKS[sizeClass()]) {
            throwNow(THROWF(InternalException) << "FillMap: allocUnit failed");
        }
        // The number of trailing ones is the index of the lowest free unit: bits 1011 give 2.
        const auto i = static_cast<std::uint32_t>(std::countr_one(bits));
        m_value |= 1ull << i;
        return i;
    }

    void FillMap::setHasStripe(bool value)
    {
        if (value) {
            // Gaining a stripe also clears the lost mark, while dropping one leaves that mark as
            // it was.
            m_value = (m_value | HAS_STRIPE) & ~LOST_STRIPE;
        } else {
            m_value &= ~HAS_STRIPE;
        }
    }

    // Picks the smallest cut that frees at least n units yet stays within the free tail. From 56
    // units with n = 10 and 40 unused, going to 24 releases 32. With 30 unused no step fits, and a
    // second value of 0 means no change.
    std::pair<unsigned, std::uint32_t> FillMap::downsizeTarget(std::uint32_t n) const
    {
        const std::uint32_t u = unused();
        const unsigned current = sizeClass();
        if (u < n || current == 3) {
            return {current, 0};
        }
        for (unsigned i = current + 1; i <= 3; ++i) {
            const std::uint32_t d = SIZE_MAP[current] - SIZE_MAP[i];
            if (n <= d && d <= u) {
                return {i, d};
            }
        }
        return {current, 0};
    }

    bool FillMap::canDownsize(std::uint32_t n) const { return downsizeTarget(n).second != 0; }

    std::uint32_t FillMap::tryDownsize(std::uint32_t n)
    {
        const auto [target, released] = downsizeTarget(n);
        if (released != 0) {
            // Only the class bits change; the released units were all free, so no unit bit is left
            // set beyond the new size.
            m_value = (m_value & ~(3ull << CLASS_SHIFT)) | (std::uint64_t(target) << CLASS_SHIFT);
        }
        return released;
    }

    std::uint32_t Blank::getAlignedAddress(std::uint32_t mask, std::uint32_t page) const
    {
        if ((m_address & mask) == 0) {
            return m_address;
        }
        return (m_address & ~mask) + page;
    }

    // Size left after the start moves up to the next page boundary, or 0 if the blank ends before
    // it. With mask 4095, page 4096, address 5000 and size 4000, the start becomes 8192 and 808
    // remain.
    std::uint32_t Blank::getAlignedSize(std::uint32_t mask, std::uint32_t page) const
    {
        if ((m_address & mask) == 0) {
            return m_size;
        }
        // In 64 bits: a blank near the top of the u32 range must not wrap.
        const std::uint64_t aligned = (std::uint64_t(m_address) & ~std::uint64_t(mask)) + page;
        const std::uint64_t end = std::uint64_t(m_address) + m_size;
        return aligned < end ? static_cast<std::uint32_t>(end - aligned) : 0;
    }

    void Alloc::invalidAddress(std::uint32_t addr)
    {
        throwNow(THROWF(BadAddressException) << "Invalid address: " << addr);
    }

    std::optional<std::uint32_t> Alloc::tryAllocUnit(const std::optional<std::uint32_t> &bound)
    {
        if (full()) {
            return std::nullopt;
        }
        const FillMap saved = m_fill_map;
        const std::uint32_t unit = unitAddress(m_fill_map.allocUnit());
        // A unit may end exactly at the bound. The lowest free unit was tried, so a higher one
        // would not fit either, and restoring the map undoes the allocation.
        if (bound && std::uint64_t(unit) + m_stride > *bound) {
            m_fill_map = saved;
            return std::nullopt;
        }
        return unit;
    }

    std::optional<std::uint32_t> Alloc::tryAllocUnit(const std::optional<std::uint32_t> &bound, std::uint32_t count,
                                                     std::uint32_t &pos)
    {
        // NO_UNIT serves both as the bound when none is given and as the result when nothing was
        // allocated.
        const std::uint64_t unit = allocUnitWithin(bound ? *bound : NO_UNIT, count, pos);
        if (unit == NO_UNIT) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(unit);
    }

    void Alloc::strideMissing() { Settings::decodeError(); }

    // Guards the divisions by m_stride below, which a zero stride would make undefined.
    void Alloc::checkStride() const
    {
        if (m_stride == 0) {
            strideMissing();
        }
    }

    std::uint32_t Alloc::getAllocSize(std::uint32_t addr) const
    {
        if (!isAllocated(addr, nullptr)) {
            invalidAddress(addr);
        }
        return m_stride;
    }

    // Accepts an address inside a unit, not just its start: with base 1000 and stride 16, address
    // 1037 falls in unit 2.
    std::pair<std::uint32_t, std::uint32_t> Alloc::findAllocation(std::uint32_t addr) const
    {
        checkStride();
        if (addr < m_address || addr >= endAddr()) {
            invalidAddress(addr);
        }
        const std::uint32_t i = (addr - m_address) / m_stride;
        if (!m_fill_map[i]) {
            invalidAddress(addr);
        }
        return {unitAddress(i), std::uint32_t(m_stride)};
    }

    bool Alloc::deallocUnit(std::uint32_t addr)
    {
        checkStride();
        if (addr < m_address || addr >= endAddr() || (addr - m_address) % m_stride != 0) {
            return !empty();
        }
        const std::uint32_t i = (addr - m_address) / m_stride;
        if (!m_fill_map[i]) {
            invalidAddress(addr);
        }
        m_fill_map.reset(i);
        // True while other units are still in use, false once the block is empty.
        return !empty();
    }

    bool Alloc::canReclaimSpace(std::uint32_t size) const
    {
        checkStride();
        // Rounds bytes up to whole units, so 100 bytes at stride 16 need 7. The rounding must
        // match reclaimSpace, or the two would disagree.
        return m_fill_map.canDownsize(static_cast<std::uint32_t>((std::uint64_t(size) + m_stride - 1) / m_stride));
    }

    Blank Alloc::reclaimSpace(std::uint32_t size)
    {
        checkStride();
        const auto n = static_cast<std::uint32_t>((std::uint64_t(size) + m_stride - 1) / m_stride);
        // Read the end before downsizing, which lowers the capacity. At address 1000 with 56 units
        // of 16, the end is 1896; releasing 32 units yields 512 bytes at 1384. If nothing can be
        // released, the blank has size 0.
        const auto old_end = static_cast<std::uint32_t>(endAddr());
        const std::uint32_t released = m_fill_map.tryDownsize(n) * m_stride;
        return Blank(released, old_end - released);
    }

    std::ostream &operator<<(std::ostream &out, const Blank &blank)
    {
        return out << "size=" << blank.m_size << ", address=" << blank.m_address;
    }

    std::ostream &operator<<(std::ostream &out, const Alloc &alloc)
    {
        return out << "address=" << alloc.m_address << ", stride=" << alloc.m_stride << ", size=" << alloc.capacity();
    }

    std::ostream &operator<<(std::ostream &out, const Stripe &stripe)
    {
        return out << "stride=" << stripe.m_stride << ", address=" << stripe.m_address;
    }

}

namespace tvx
{

    std::uint32_t getMinAlignedAllocSize(std::optional<std::uint32_t> min_aligned_alloc_size, std::uint32_t page_size)
    {
        // Tests for presence, not value, so an explicit 0 is kept.
        return min_aligned_alloc_size ? *min_aligned_alloc_size : page_size + 1;
    }

}
