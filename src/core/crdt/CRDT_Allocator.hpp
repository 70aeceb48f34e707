#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include "core/crdt/CRDT_Trees.hpp"
#include "core/crdt/GroupCache.hpp"
#include "core/crdt/L0_Cache.hpp"

namespace tvx
{

    // Allocates units inside one slab, on slab-relative u32 addresses. All its
    // persistent state lives in four trees that its owner creates, opens, commits
    // and detaches: the groups by address, the blanks by size, the page-alignable
    // blanks by aligned size, and one stripe per group that may have free units.
    // An allocation of n bytes is one unit of a group whose stride is exactly n;
    // groups of one stride grow 1, 8, 24, 56 units as earlier ones fill.
    //
    // The optional dynamic bound (t0, t1, t2) keeps the data area away from the
    // owner's admin space: new units and groups end at or below t0; at or above
    // t1 (red zone) a freed full group does not regain its stripe; within two
    // pages of t2 (critical zone) an emptied group stays a group.
    // Takes no lock; the owner serialises every call.
    class CRDT_Allocator
    {
    public:
        using FillMap = crdt::FillMap;
        using Alloc = crdt::Alloc;
        using Blank = crdt::Blank;
        using Stripe = crdt::Stripe;
        using AllocSetT = crdt::AllocSetT;
        using BlankSetT = crdt::BlankSetT;
        using AlignedBlankSetT = crdt::AlignedBlankSetT;
        using StripeSetT = crdt::StripeSetT;
        using BoundFn = std::function<std::tuple<unsigned int, unsigned int, unsigned int>()>;

        // Keeps the trees (which must outlive it); top is the end of the highest group.
        CRDT_Allocator(AllocSetT &allocs, BlankSetT &blanks, AlignedBlankSetT &aligned_blanks, StripeSetT &stripes,
                       std::uint32_t size, std::uint32_t page_size,
                       std::optional<std::uint32_t> min_aligned_alloc_size = std::nullopt);
        CRDT_Allocator(const CRDT_Allocator &) = delete;
        CRDT_Allocator &operator=(const CRDT_Allocator &) = delete;

        void setDynamicBound(BoundFn bound);

        // The dynamic bound of an owner whose admin pages reach down from `base`
        // (relative, as units are) by *span pages of page_size: with b = base -
        // *span * page_size and m = margin, (t0, t1, t2) = (b - 2m, b - m, b), each
        // bound that would fall below 0 taken as 0. Read in place, without a call,
        // as nearly every allocation asks it. Replaces a dynamic bound; the span
        // must outlive this allocator.
        struct AdminBound
        {
            const std::uint64_t *m_span = nullptr;
            std::uint32_t m_base = 0;
            std::uint32_t m_margin = 0;
            std::uint64_t m_page_size = 0;
        };
        void setAdminBound(const AdminBound &bound);

        // No value when nothing fits within the bound; sizes of 0 or above 4 GiB
        // never fit.
        std::optional<std::uint32_t> tryAlloc(std::uint64_t size, bool aligned = false);
        // tryAlloc in plain numbers: NO_UNIT when nothing fits.
        static constexpr std::uint64_t NO_UNIT = crdt::Alloc::NO_UNIT;
        // Inline up to a unit of a group in the level-0 cache, which serves
        // nearly every request; the rest (allocOrNoneFrom) out of line.
        std::uint64_t allocOrNone(std::uint64_t size, bool aligned = false)
        {
            // Sizes of 0 or above the u32 range and aligned requests go on out of line.
            if (size - 1 >= MAX_SIZE || aligned) {
                return allocOrNoneFrom(size, aligned, NO_UNIT, -1);
            }
            const std::uint64_t bound = hasBound() ? t0() : NO_UNIT;
            const auto stride = static_cast<std::uint32_t>(size);
            const int slot = m_cache.find(stride);
            if (slot < 0) {
                return allocOrNoneFrom(size, false, bound, -1);
            }
            Alloc *alloc = m_cache.get(slot);
            auto &hint = m_cache.hint(slot);
            const std::uint64_t unit = alloc->allocUnitWithin(bound, hint.m_count, hint.m_pos);
            if (unit == NO_UNIT || alloc->full()) {
                return allocOrNoneFrom(size, false, bound, slot, unit);
            }
            m_alloc_bytes += size;
            return unit;
        }
        // Throws InternalException "CRDT_Allocator: out of memory" when tryAlloc gives nothing.
        std::uint32_t alloc(std::uint64_t size, bool aligned = false);
        // Throws BadAddressException "Invalid address: " unless a taken unit starts
        // at the address; nothing changes then.
        void free(std::uint64_t address);
        // As free, but answers false (nothing changed) where isAllocated would;
        // one search instead of two for a caller that checks first.
        bool tryFree(std::uint64_t address);

        bool isAllocated(std::uint64_t address, std::uint64_t *size_of_result = nullptr) const;
        std::uint32_t getAllocSize(std::uint64_t address) const;
        // The taken unit containing the address: (unit address, unit size).
        std::pair<std::uint32_t, std::uint32_t> findAllocation(std::uint64_t address) const;

        // Gives back the free top of one group, as a blank of at least size bytes;
        // only in the green zone.
        bool tryReclaimSpaceFromStripes(std::uint32_t size);

        void insertBlank(const Blank &blank);
        // Throws InternalException when the blank is missing from a tree it belongs to.
        void eraseBlank(const Blank &blank);
        // Adds a blank to the blank tree and, when alignable, to the aligned-blank tree.
        static void insertBlank(BlankSetT &blanks, AlignedBlankSetT &aligned_blanks, const Blank &blank,
                                std::uint32_t page_size, std::optional<std::uint32_t> min_aligned_alloc_size);

        bool greenZone() const;
        bool redZone() const;
        bool criticalZone() const;

        // Clear the level-0 cache; the trees are their owner's to commit and detach.
        void commit();
        void detach();

        static std::uint32_t getFirstAddress() { return 0; }

        std::uint32_t getTop() const { return m_top; }
        std::uint64_t getAllocatedBytes() const { return m_alloc_bytes; }
        std::uint64_t getLostBytes() const { return m_lost_bytes; }
        std::uint32_t getSize() const { return m_size; }
        const L0_Cache<4> &getCache() const { return m_cache; }
        // The groups the lookups (isAllocated, getAllocSize, findAllocation) keep.
        static constexpr int GROUP_CACHE_SIZE = 16;
        const GroupCache<GROUP_CACHE_SIZE> &getGroupCache() const { return m_group_cache; }

    private:
        // t0 of one search, fetched on first need.
        struct BoundOnce
        {
            const CRDT_Allocator &m_owner;
            bool m_fetched = false;
            std::optional<std::uint32_t> m_t0;

            std::optional<std::uint32_t> get();
        };

        // The group the last free went to, for the frees of its other units that
        // usually follow: its node (held mapped for writing), its position there
        // and its address. Dropped with the level-0 cache.
        struct FreeHint
        {
            AllocSetT::node_ptr m_node;
            std::ptrdiff_t m_pos = -1;
            std::uint32_t m_address = 0;
        };

        // The group that the last allocation through the level-0 cache filled,
        // whose stripe the next allocation of its size meets first in the stripe
        // tree: found again without a search. Same lifetime rule as the cache's
        // entries, and dropped with them.
        struct FilledGroup
        {
            Alloc *m_alloc = nullptr;
            AllocSetT::node_ptr m_node;
        };

        AllocSetT &m_allocs;
        BlankSetT &m_blanks;
        AlignedBlankSetT &m_aligned_blanks;
        StripeSetT &m_stripes;
        const std::uint32_t m_size;
        const std::uint32_t m_page_size;
        const std::uint32_t m_page_size_2;
        const std::uint32_t m_min_aligned_alloc_size;
        const std::uint32_t m_page_shift;
        const std::uint32_t m_page_mask;
        BoundFn m_bound;
        AdminBound m_admin_bound;
        std::uint32_t m_top = 0;
        std::uint64_t m_alloc_bytes = 0;
        std::uint64_t m_lost_bytes = 0;
        L0_Cache<4> m_cache;
        FreeHint m_free_hint;
        FilledGroup m_filled;
        // Filled by the const lookups: a cache of values, no state of the slab.
        mutable GroupCache<GROUP_CACHE_SIZE> m_group_cache;
        // Within one allocOrNone: the stripe of a full group not yet erased, which
        // the stripe of a group made next replaces in place.
        StripeSetT::ConstItemIterator m_pending_stripe;

        bool hasBound() const { return m_admin_bound.m_span != nullptr || m_bound; }
        // (t0, t1, t2). REQUIRES: hasBound().
        std::tuple<unsigned int, unsigned int, unsigned int> bounds() const
        {
            if (m_admin_bound.m_span == nullptr) {
                return m_bound();
            }
            const AdminBound &a = m_admin_bound;
            const auto b = static_cast<std::uint32_t>(a.m_base - *a.m_span * a.m_page_size);
            const std::uint32_t m = a.m_margin;
            if (b < m) {
                return {0u, 0u, b};
            }
            if (b - m < m) {
                return {0u, b - m, b};
            }
            return {b - 2 * m, b - m, b};
        }
        // bounds()'s t0 without the other two: asked by every allocation.
        std::uint32_t t0() const
        {
            if (m_admin_bound.m_span == nullptr) {
                return std::get<0>(m_bound());
            }
            const AdminBound &a = m_admin_bound;
            const auto b = static_cast<std::uint32_t>(a.m_base - *a.m_span * a.m_page_size);
            const std::uint64_t m2 = 2 * std::uint64_t(a.m_margin);
            return b >= m2 ? static_cast<std::uint32_t>(b - m2) : 0u;
        }

        // Clears the level-0 cache, the free hint and the group cache: before any
        // group is created, removed or resized, and at commit and detach.
        void dropHints();
        // The free hint's group when it holds the address in its range, else null.
        // Inline (defined beside its one caller), as every free asks it.
        inline const Alloc *hintHolds(std::uint32_t addr) const;
        // Offers the node of a group a lookup found in the tree to the group cache.
        void keepNodeOf(const AllocSetT::ConstItemIterator &group) const;
        bool isAligned(const Blank &blank) const;
        // Takes a blank of at least n bytes (within t0) out of the trees. With
        // rest_kept, the rest of a blank of the plain tree beyond n bytes may be
        // left in its place instead (*rest_kept set), as inserting it would.
        template <typename TreeT>
        std::optional<Blank> tryPullBlank(TreeT &tree, std::uint64_t n, bool *rest_kept = nullptr);
        std::optional<std::uint32_t> tryAllocFromBlanks(std::uint32_t stride, std::uint32_t units);
        // A unit of a new group in the green zone, its size class chosen after last.
        std::optional<std::uint32_t> allocFromBlanks(std::uint64_t size, std::uint32_t last);
        void erasePendingStripe();
        static constexpr std::uint64_t MAX_SIZE = 0xFFFFFFFFull;
        // allocOrNone past its inline fast path: `bound` is t0 (NO_UNIT for none);
        // `slot` the level-0 entry of the size, -1 when none was found (or not
        // looked for), in which case `unit` is not read. With a slot, `unit` is
        // what the entry's group gave: NO_UNIT, or a unit that filled it.
        std::uint64_t allocOrNoneFrom(std::uint64_t size, bool aligned, std::uint64_t bound, int slot,
                                      std::uint64_t unit = NO_UNIT);
        std::uint64_t allocFromStripeTree(std::uint32_t size, std::uint32_t &last, std::uint64_t bound);
        std::optional<std::uint32_t> tryAllocFromStripe(const StripeSetT::ConstItemIterator &stripe,
                                                        std::uint32_t &last, const std::optional<std::uint32_t> &bound);
        // The filled group when it is the stripe's and still full, else null.
        Alloc *filledGroupOf(std::uint32_t address) const;
        // The stripe of a full group goes (or waits to be replaced); last is its size class.
        void dropStripeOfFull(Alloc &group, const StripeSetT::ConstItemIterator &stripe, std::uint32_t &last);
        std::optional<std::uint32_t> tryAlignedAlloc(std::uint32_t size);
        std::optional<std::uint32_t> tryAlignedAllocFromBlanks(std::uint32_t size);
        void updateTop();
        [[noreturn]] static void invalidAddress(std::uint64_t address);
        [[noreturn]] static void blankNotFound(const Blank &blank);
    };

}
