#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <utility>

namespace tvx::crdt
{

    // Units in a group of each size class, largest class first.
    inline constexpr std::uint32_t SIZE_MAP[4] = {56, 24, 8, 1};
    // The unit bits of a full group of each size class.
    inline constexpr std::uint64_t MASKS[4] = {0x00FFFFFFFFFFFFFFull, 0xFFFFFFull, 0xFFull, 0x1ull};

    // The allocation state of one group in one word: unit bits 0-55, the size
    // class in bits 56-57, has-stripe in bit 58, lost-stripe in bit 59.
    class [[gnu::packed]] FillMap
    {
    public:
        static constexpr std::uint64_t UNIT_BITS = 0xF0FFFFFFFFFFFFFFull;
        static constexpr std::uint64_t CLASS_SHIFT = 56;
        static constexpr std::uint64_t HAS_STRIPE = 1ull << 58;
        static constexpr std::uint64_t LOST_STRIPE = 1ull << 59;

        FillMap() = default;
        // All units free. Throws InternalException unless unit_count is 1, 8, 24 or 56.
        FillMap(std::uint32_t unit_count, bool has_stripe);

        bool operator[](unsigned int i) const { return (m_value >> i) & 1u; }
        // Free units at the top of the group, down to the highest taken one.
        std::uint32_t unused() const;
        // Units from the first through the highest taken one.
        std::uint32_t span() const { return getHint() - unused(); }
        // Takes the lowest free unit; throws InternalException when none is free.
        std::uint32_t allocUnit();
        // Takes the first free unit from pos below count, else the lowest free one;
        // pos moves past the unit taken. Inline: every allocation from a cached
        // group comes here.
        std::uint32_t allocUnit(std::uint32_t count, std::uint32_t &pos)
        {
            // A count above the class (the group shrank since the hint) scans no
            // further than the class's units.
            const std::uint32_t end = count < getHint() ? count : getHint();
            for (std::uint32_t i = pos; i < end; ++i) {
                if (!(*this)[i]) {
                    m_value |= 1ull << i;
                    pos = i + 1;
                    return i;
                }
            }
            pos = count;
            const std::uint32_t i = allocUnit();
            pos = i + 1;
            return i;
        }
        void reset(std::uint32_t i) { m_value &= ~(1ull << i); }
        bool empty() const { return (m_value & UNIT_BITS) == 0; }
        bool full() const { return (m_value & UNIT_BITS) == MASKS[sizeClass()]; }
        // The unit count of the size class.
        std::uint32_t getHint() const { return SIZE_MAP[sizeClass()]; }
        unsigned sizeClass() const { return static_cast<unsigned>((m_value >> CLASS_SHIFT) & 3u); }
        bool hasStripe() const { return m_value & HAS_STRIPE; }
        bool hasLostStripe() const { return m_value & LOST_STRIPE; }
        // Setting has-stripe clears lost-stripe; the two are never both set.
        void setHasStripe(bool value);
        void setLostStripe() { m_value |= LOST_STRIPE; }
        // Whether a smaller class releases at least n of the free top units.
        bool canDownsize(std::uint32_t n) const;
        // Moves to the first smaller class that releases at least n free top units
        // and returns the units released; 0 (unchanged) when none does.
        std::uint32_t tryDownsize(std::uint32_t n);

        std::uint64_t value() const { return m_value; }

    private:
        std::uint64_t m_value = 0;

        // The class to move to for n units and the units released; 0 released for none.
        std::pair<unsigned, std::uint32_t> downsizeTarget(std::uint32_t n) const;
    };

    // A free range of the slab.
    struct [[gnu::packed]] Blank
    {
        std::uint32_t m_size = 0;
        std::uint32_t m_address = 0;

        Blank() = default;
        Blank(std::uint32_t size, std::uint32_t address) : m_size(size), m_address(address) {}

        // The first page boundary at or above the start.
        std::uint32_t getAlignedAddress(std::uint32_t mask, std::uint32_t page) const;
        // The bytes from the aligned address to the end; 0 when it lies at or past the end.
        std::uint32_t getAlignedSize(std::uint32_t mask, std::uint32_t page) const;

        bool operator==(const Blank &other) const { return m_size == other.m_size && m_address == other.m_address; }

        // By size, then address.
        struct CompT
        {
            bool operator()(const Blank &a, const Blank &b) const
            {
                return a.m_size != b.m_size ? a.m_size < b.m_size : a.m_address < b.m_address;
            }
        };

        // By page-aligned usable size, then address.
        struct AlignedCompT
        {
            std::uint32_t m_mask = 4095;
            std::uint32_t m_page = 4096;

            AlignedCompT() = default;
            AlignedCompT(std::uint32_t mask, std::uint32_t page) : m_mask(mask), m_page(page) {}

            bool operator()(const Blank &a, const Blank &b) const
            {
                const std::uint32_t sa = a.getAlignedSize(m_mask, m_page);
                const std::uint32_t sb = b.getAlignedSize(m_mask, m_page);
                return sa != sb ? sa < sb : a.m_address < b.m_address;
            }
        };

        struct EqualT
        {
            bool operator()(const Blank &a, const Blank &b) const { return a == b; }
        };
    };

    // The entry by which a group with free units is found from its unit size.
    struct [[gnu::packed]] Stripe
    {
        std::uint32_t m_stride = 0;
        std::uint32_t m_address = 0;

        Stripe() = default;
        Stripe(std::uint32_t stride, std::uint32_t address) : m_stride(stride), m_address(address) {}

        bool operator==(const Stripe &other) const
        {
            return m_stride == other.m_stride && m_address == other.m_address;
        }

        // By stride, then address; a bare u32 key is a stride.
        struct CompT
        {
            bool operator()(const Stripe &a, const Stripe &b) const
            {
                return a.m_stride != b.m_stride ? a.m_stride < b.m_stride : a.m_address < b.m_address;
            }
            bool operator()(const Stripe &a, std::uint32_t stride) const { return a.m_stride < stride; }
            bool operator()(std::uint32_t stride, const Stripe &b) const { return stride < b.m_stride; }
        };

        struct EqualT
        {
            bool operator()(const Stripe &a, const Stripe &b) const { return a == b; }
        };
    };

    // A run of 1, 8, 24 or 56 units of `m_stride` bytes from `m_address`.
    struct [[gnu::packed]] Alloc
    {
        std::uint32_t m_address = 0;
        std::uint32_t m_stride = 0;
        FillMap m_fill_map;

        Alloc() = default;
        Alloc(std::uint32_t address, std::uint32_t stride, std::uint32_t unit_count, bool has_stripe)
            : m_address(address)
            , m_stride(stride)
            , m_fill_map(unit_count, has_stripe)
        {
        }

        std::uint64_t capacity() const { return std::uint64_t(m_stride) * m_fill_map.getHint(); }
        std::uint64_t endAddr() const { return m_address + capacity(); }
        std::uint64_t span() const { return std::uint64_t(m_fill_map.span()) * m_stride; }
        bool full() const { return m_fill_map.full(); }
        bool empty() const { return m_fill_map.empty(); }

        // The address of the lowest free unit, now taken.
        std::uint32_t allocUnit() { return unitAddress(m_fill_map.allocUnit()); }
        // The lowest free unit, unless the group is full or the unit would end above
        // the bound (then nothing changes).
        std::optional<std::uint32_t> tryAllocUnit(const std::optional<std::uint32_t> &bound);
        // As above with the hinted scan of FillMap::allocUnit; pos is restored on refusal.
        std::optional<std::uint32_t> tryAllocUnit(const std::optional<std::uint32_t> &bound, std::uint32_t count,
                                                  std::uint32_t &pos);
        // What allocUnitWithin gives for no unit, and takes for no bound.
        static constexpr std::uint64_t NO_UNIT = ~std::uint64_t{0};
        // The hinted tryAllocUnit in plain numbers, for the allocation fast path:
        // an optional handed through memory costs a stalled reload at every call.
        std::uint64_t allocUnitWithin(std::uint64_t bound, std::uint32_t count, std::uint32_t &pos)
        {
            if (full()) {
                return NO_UNIT;
            }
            const FillMap saved = m_fill_map;
            const std::uint32_t saved_pos = pos;
            const std::uint32_t unit = unitAddress(m_fill_map.allocUnit(count, pos));
            // Below 2^33: never above NO_UNIT, the absent bound.
            if (std::uint64_t(unit) + m_stride > bound) {
                m_fill_map = saved;
                pos = saved_pos;
                return NO_UNIT;
            }
            return unit;
        }
        // A taken unit starts at addr; its size goes to *size when given. Inline:
        // every record opened from storage asks it.
        bool isAllocated(std::uint32_t addr, std::uint64_t *size) const
        {
            if (takenUnitAt(addr) == NO_INDEX) {
                return false;
            }
            if (size) {
                *size = m_stride;
            }
            return true;
        }
        // Throws BadAddressException unless a taken unit starts at addr.
        std::uint32_t getAllocSize(std::uint32_t addr) const;
        // The taken unit containing addr (unit address, stride); throws BadAddressException otherwise.
        std::pair<std::uint32_t, std::uint32_t> findAllocation(std::uint32_t addr) const;
        // Frees the unit starting at addr; an addr outside the group or inside a unit
        // changes nothing. Throws BadAddressException for a free unit. True while a
        // unit stays taken.
        bool deallocUnit(std::uint32_t addr);
        // The index of the taken unit starting at addr, NO_INDEX when none does:
        // the check and the free below share one division.
        static constexpr std::uint32_t NO_INDEX = ~std::uint32_t{0};
        std::uint32_t takenUnitAt(std::uint32_t addr) const
        {
            // Inline: a flush asks it for every address it frees.
            if (m_stride == 0) {
                strideMissing();
            }
            if (addr < m_address || addr >= endAddr()) {
                return NO_INDEX;
            }
            const std::uint32_t offset = addr - m_address;
            const std::uint32_t i = offset / m_stride;
            if (offset != i * m_stride || !m_fill_map[i]) {
                return NO_INDEX;
            }
            return i;
        }
        // Frees the unit of that index; true while a unit stays taken.
        // REQUIRES: takenUnitAt gave the index for this record.
        bool deallocIndex(std::uint32_t i)
        {
            m_fill_map.reset(i);
            return !empty();
        }
        bool canReclaimSpace(std::uint32_t size) const;
        // Downsizes to release at least size bytes of the free top; the released
        // tail, of size 0 at the end address when nothing could be released.
        Blank reclaimSpace(std::uint32_t size);
        void setHasStripe(bool value) { m_fill_map.setHasStripe(value); }
        void setLostStripe() { m_fill_map.setLostStripe(); }
        Stripe toStripe() const { return Stripe(m_stride, m_address); }

        // By address; a bare u32 or u64 key is an address (its low 32 bits).
        struct CompT
        {
            static std::uint32_t key(const Alloc &a) { return a.m_address; }
            static std::uint32_t key(std::uint32_t address) { return address; }
            static std::uint32_t key(std::uint64_t address) { return static_cast<std::uint32_t>(address); }
            template <typename A, typename B> bool operator()(const A &a, const B &b) const
            {
                return key(a) < key(b);
            }
        };

        struct EqualT
        {
            template <typename B> bool operator()(const Alloc &a, const B &b) const
            {
                return CompT::key(a) == CompT::key(b);
            }
        };

    private:
        std::uint32_t unitAddress(std::uint32_t i) const { return m_address + i * m_stride; }
        [[noreturn]] static void invalidAddress(std::uint32_t addr);
        // Raises the decode error for a stride of 0.
        void checkStride() const;
        // Only a damaged record has no unit size; every lookup divides by it.
        [[noreturn]] static void strideMissing();
    };

    static_assert(sizeof(FillMap) == 8);
    static_assert(sizeof(Alloc) == 16);
    static_assert(sizeof(Blank) == 8);
    static_assert(sizeof(Stripe) == 8);

    // "size=" size ", address=" address
    std::ostream &operator<<(std::ostream &out, const Blank &blank);
    // "address=" address ", stride=" stride ", size=" capacity
    std::ostream &operator<<(std::ostream &out, const Alloc &alloc);
    // "stride=" stride ", address=" address
    std::ostream &operator<<(std::ostream &out, const Stripe &stripe);

}

namespace tvx
{

    // The least aligned size that puts a blank in the aligned-blank tree: the
    // given minimum, else one byte more than a page.
    std::uint32_t getMinAlignedAllocSize(std::optional<std::uint32_t> min_aligned_alloc_size, std::uint32_t page_size);

}
