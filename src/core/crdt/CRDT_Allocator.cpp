/*
 * Serves allocation, free and lookup requests for one slab by keeping four trees in step: groups,
 * blanks, page-alignable blanks and stripes. A request that the cached group cannot settle goes to
 * the stripe tree for a partly free group of the same stride, then to the blank trees for a new
 * group of a size class chosen from the full group just met. A free runs the other way: it clears
 * a unit, may give the group its stripe back, and turns an emptied group into a blank joined with
 * the gaps beside it. Node and item pointers kept between calls are shortcuts into the group tree,
 * so dropHints must run before that tree gains, loses or resizes a group. A stripe left pending by
 * a full group must be replaced or erased before the allocation returns.
 */
#include "core/crdt/CRDT_Allocator.hpp"

#include <algorithm>
#include <type_traits>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/utils.hpp"

namespace tvx
{

    namespace
    {
        constexpr std::uint64_t MAX_U32 = 0xFFFFFFFFull;

        // The size class index (into SIZE_MAP) for a new group after meeting a full
        // group of `last` units.
        unsigned classAfter(std::uint32_t last)
        {
            if (last == 0) {
                return 3;
            }
            if (last < 8) {
                return 2;
            }
            if (last < 24) {
                return 1;
            }
            return 0;
        }
    }

    std::optional<std::uint32_t> CRDT_Allocator::BoundOnce::get()
    {
        // m_fetched is kept apart from m_t0 because an empty m_t0 is also a valid answer, meaning
        // that there is no bound. The bound may be a call into the owner, so one search over many
        // blanks asks for it once at most.
        if (!m_fetched) {
            m_fetched = true;
            if (m_owner.hasBound()) {
                m_t0 = m_owner.t0();
            }
        }
        return m_t0;
    }

    // The page mask is page_size - 1, which works as a mask only when page_size is a power of two.
    // The byte counters are not rebuilt from the trees: they start at 0 and follow only the calls
    // made on this object.
    CRDT_Allocator::CRDT_Allocator(AllocSetT &allocs, BlankSetT &blanks, AlignedBlankSetT &aligned_blanks,
                                   StripeSetT &stripes, std::uint32_t size, std::uint32_t page_size,
                                   std::optional<std::uint32_t> min_aligned_alloc_size)
        : m_allocs(allocs)
        , m_blanks(blanks)
        , m_aligned_blanks(aligned_blanks)
        , m_stripes(stripes)
        , m_size(size)
        , m_page_size(page_size)
        , m_page_size_2(page_size * 2)
        , m_min_aligned_alloc_size(getMinAlignedAllocSize(min_aligned_alloc_size, page_size))
        , m_page_shift(getPageShift(page_size))
        , m_page_mask(page_size - 1)
        , m_cache(allocs)
    {
        // The trees may already hold groups, so the top is read from them rather than assumed to
        // be 0.
        updateTop();
    }

    void CRDT_Allocator::invalidAddress(std::uint64_t address)
    {
        throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
    }

    void CRDT_Allocator::blankNotFound(const Blank &blank)
    {
        throwNow(THROWF(InternalException) << "CRDT_Allocator internal error: blank not found (address = "
                                           << blank.m_address << ", size = " << blank.m_size << ")");
    }

    void CRDT_Allocator::setDynamicBound(BoundFn bound)
    {
        // The two kinds of bound exclude each other. bounds() and t0() look at the admin span
        // first, so an admin bound left in place would hide the new function.
        m_bound = std::move(bound);
        m_admin_bound = AdminBound();
    }

    void CRDT_Allocator::setAdminBound(const AdminBound &bound)
    {
        m_admin_bound = bound;
        m_bound = nullptr;
    }

    // Reads the end of the highest group again from the tree. It is needed after a group is erased
    // or shrunk, as m_top is only ever raised by the allocation paths; with no groups it becomes
    // 0.
    void CRDT_Allocator::updateTop()
    {
        const auto max = m_allocs.find_max();
        m_top = max.isEnd() ? 0 : static_cast<std::uint32_t>(max->endAddr());
    }

    // Compares the end of the highest group, not the place of the blank to be used: once m_top
    // reaches t0 no new group is made, even if a blank lower down would fit. Without a bound the
    // slab is in the green zone throughout.
    bool CRDT_Allocator::greenZone() const
    {
        return !hasBound() || m_top < t0();
    }

    bool CRDT_Allocator::redZone() const
    {
        return hasBound() && m_top >= std::get<1>(bounds());
    }

    bool CRDT_Allocator::criticalZone() const
    {
        if (!hasBound()) {
            return false;
        }
        // With 4096-byte pages and t2 = 40960 the limit is 32768: a top of 32768 is still outside
        // the critical zone, 32769 is inside.
        const std::uint32_t t2 = std::get<2>(bounds());
        return static_cast<std::uint32_t>(t2 - m_page_size_2) < m_top;
    }

    // Decides membership of the aligned tree by the aligned size alone: at least the minimum and
    // below four pages, so at most 16383 bytes with 4096-byte pages. Insertion and removal both
    // rely on this answer being the same for the same blank, or the two blank trees would drift
    // apart.
    bool CRDT_Allocator::isAligned(const Blank &blank) const
    {
        const std::uint32_t aligned = blank.getAlignedSize(m_page_mask, m_page_size);
        return m_min_aligned_alloc_size <= aligned && aligned < std::uint64_t(m_page_size) * 4;
    }

    // Needs no allocator object, so it repeats the test of isAligned with the page size and
    // minimum passed in. The two tests must stay identical, since a blank inserted here is later
    // erased by the member functions.
    void CRDT_Allocator::insertBlank(BlankSetT &blanks, AlignedBlankSetT &aligned_blanks, const Blank &blank,
                                     std::uint32_t page_size, std::optional<std::uint32_t> min_aligned_alloc_size)
    {
        blanks.emplace(blank);
        const std::uint32_t aligned = blank.getAlignedSize(page_size - 1, page_size);
        if (getMinAlignedAllocSize(min_aligned_alloc_size, page_size) <= aligned &&
            aligned < std::uint64_t(page_size) * 4) {
            aligned_blanks.emplace(blank);
        }
    }

    void CRDT_Allocator::insertBlank(const Blank &blank)
    {
        m_blanks.emplace(blank);
        if (isAligned(blank)) {
            m_aligned_blanks.emplace(blank);
        }
    }

    void CRDT_Allocator::eraseBlank(const Blank &blank)
    {
        if (!m_blanks.erase_equal(blank).first) {
            blankNotFound(blank);
        }
        // The aligned tree is touched only when the blank qualifies for it; one that qualifies but
        // is absent means that the trees disagree, and is reported as an internal error.
        if (isAligned(blank) && !m_aligned_blanks.erase_equal(blank).first) {
            blankNotFound(blank);
        }
    }

    namespace
    {
        // The least blank of the tree not below (n, 0). The one blank of a growing
        // slab answers as the tree's maximum, without the search: the same item
        // exactly when its size is at least n.
        template <typename TreeT> typename TreeT::ConstItemIterator leastFitting(const TreeT &tree, std::uint64_t n)
        {
            if constexpr (std::is_same_v<TreeT, crdt::BlankSetT>) {
                if (tree.size() == 1) {
                    auto sole = tree.find_max();
                    if (sole.isEnd() || sole->m_size < n) {
                        return {};
                    }
                    return sole;
                }
            }
            // Address 0 makes the key the lowest of its size, so a blank of exactly n bytes at
            // whatever address is still found. The narrowing of n is sound because tryPullBlank
            // has already refused values above the u32 range.
            return tree.upper_equal_bound(crdt::Blank(static_cast<std::uint32_t>(n), 0));
        }
    }

    template <typename TreeT>
    std::optional<CRDT_Allocator::Blank> CRDT_Allocator::tryPullBlank(TreeT &tree, std::uint64_t n, bool *rest_kept)
    {
        constexpr bool in_aligned_tree = std::is_same_v<TreeT, AlignedBlankSetT>;
        // Callers compute n in 64 bits from a stride times a unit count, or a size plus page
        // padding, so it can exceed what a blank's u32 size can hold.
        if (n > MAX_U32) {
            return std::nullopt;
        }
        const auto start = [&](const Blank &b) -> std::uint64_t {
            return in_aligned_tree ? b.getAlignedAddress(m_page_mask, m_page_size) : b.m_address;
        };
        const auto usable = [&](const Blank &b) -> std::uint64_t {
            return in_aligned_tree ? b.getAlignedSize(m_page_mask, m_page_size) : b.m_size;
        };
        BoundOnce bound{*this, false, std::nullopt};
        // The whole range must end at or below t0, counted from the aligned start for the aligned
        // tree and from the plain start otherwise. With t0 = 10000, a start of 9000 accepts n =
        // 1000 and refuses n = 1001.
        const auto within = [&](const Blank &b) {
            const auto t0 = bound.get();
            return !t0 || start(b) + n <= *t0;
        };

        const auto first = leastFitting(tree, n);
        if (first.isEnd()) {
            return std::nullopt;
        }
        typename TreeT::ConstItemIterator found;
        if (within(*first)) {
            found = first;
        } else {
            // The least fitting blank lies too high, so the search goes on through the rest of the
            // tree for one at a lower address. The size is tested again for each candidate, as the
            // slice is not relied on to yield fitting blanks only.
            auto it = tree.upper_slice(first);
            for (++it; !it.is_end(); ++it) {
                if (usable(*it) >= n && within(*it)) {
                    found = {&*it, it.getNode()};
                    break;
                }
            }
            if (found.isEnd()) {
                return std::nullopt;
            }
        }

        // Copied before the tree changes, because the erase or replacement below takes away the
        // item that found points to.
        const Blank blank = *found;
        const bool aligned = isAligned(blank);
        if constexpr (!in_aligned_tree) {
            // The one blank of a growing slab gives its head to each new group:
            // its rest takes its place, as erasing it and inserting the rest would.
            if (rest_kept != nullptr && !aligned && blank.m_size > n) {
                const Blank rest(static_cast<std::uint32_t>(blank.m_size - n),
                                 static_cast<std::uint32_t>(blank.m_address + n));
                if (!isAligned(rest) && tree.replaceSole(found, rest)) {
                    *rest_kept = true;
                    return blank;
                }
            }
        }
        // The blank leaves the tree it was found in first, then its twin in the other tree. An
        // alignable blank is held in both, and a leftover copy would let the same space be given
        // out twice.
        tree.erase(found);
        if constexpr (in_aligned_tree) {
            if (!m_blanks.erase_equal(blank).first) {
                blankNotFound(blank);
            }
        } else {
            if (aligned && !m_aligned_blanks.erase_equal(blank).first) {
                blankNotFound(blank);
            }
        }
        return blank;
    }

    // Makes a group of the given unit count at the start of a blank, takes its first unit and
    // returns that unit's address, which is the group's own. Nothing has changed when it returns
    // no value, so allocFromBlanks can try again with fewer units.
    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromBlanks(std::uint32_t stride, std::uint32_t units)
    {
        const std::uint64_t need = std::uint64_t(stride) * units;
        bool rest_kept = false;
        const auto blank = tryPullBlank(m_blanks, need, &rest_kept);
        if (!blank) {
            return std::nullopt;
        }
        // Comes after the blank is secured, so a failed attempt keeps the hints, and before the
        // group tree is changed, which may move items that they point to. The pending stripe is
        // left alone, as it points into the stripe tree.
        dropHints();
        // From the blank past every group (a growing slab's tail): the group goes
        // after all the others, where the last node takes it.
        const bool past_all = m_top <= blank->m_address;
        m_top = static_cast<std::uint32_t>(std::max<std::uint64_t>(m_top, blank->m_address + need));
        // Packed fields by value: emplace takes its arguments by reference.
        const std::uint32_t address = blank->m_address;
        auto group = past_all ? m_allocs.emplace_back(address, stride, units, true)
                              : m_allocs.emplace(address, stride, units, true);
        group->allocUnit();
        // Taken before the cache takes over the group's node. A one-unit group gets a stripe even
        // though it is already full: the next request of this stride meets it, learns the size of
        // the full group from it and so moves on to 8 units.
        const Stripe stripe = group->toStripe();
        if (units > 1) {
            m_cache.add(group.m_item, std::move(group.m_node));
        }
        if (!m_pending_stripe.isEnd() && m_stripes.replaceSole(m_pending_stripe, stripe)) {
            m_pending_stripe = {};
        } else {
            erasePendingStripe();
            m_stripes.emplace(stripe);
        }
        // Skipped when tryPullBlank already left the rest in the tree, since inserting it here
        // would list the same space twice.
        if (blank->m_size > need && !rest_kept) {
            insertBlank(Blank(static_cast<std::uint32_t>(blank->m_size - need),
                              static_cast<std::uint32_t>(address + need)));
        }
        return address;
    }

    // Has three outcomes that the caller tells apart: a unit; no unit with last set, when the
    // group is full and its stripe has been dropped; or no unit with last unchanged, when the
    // group has room but not within the bound.
    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromStripe(const StripeSetT::ConstItemIterator &stripe,
                                                                    std::uint32_t &last,
                                                                    const std::optional<std::uint32_t> &bound)
    {
        // A packed field: copied, so that the key reference binds to an aligned value.
        const std::uint32_t address = stripe->m_address;
        if (Alloc *filled = filledGroupOf(address)) {
            dropStripeOfFull(*filled, stripe, last);
            return std::nullopt;
        }
        auto group = m_allocs.find_equal(address);
        if (group.isEnd()) {
            throwNow(THROWF(InternalException) << "CRDT_Allocator internal error: alloc not found");
        }
        if (group->full()) {
            dropStripeOfFull(*crdt::modifyItem<AllocSetT>(group), stripe, last);
            return std::nullopt;
        }
        Alloc *alloc = crdt::modifyItem<AllocSetT>(group);
        const auto unit = alloc->tryAllocUnit(bound);
        // A group that this unit filled is kept out of the cache, as it could not serve the next
        // request.
        if (unit && !alloc->full()) {
            m_cache.add(alloc, std::move(group.m_node));
        }
        return unit;
    }

    CRDT_Allocator::Alloc *CRDT_Allocator::filledGroupOf(std::uint32_t address) const
    {
        // Verified, not trusted: a free since may have opened the group again.
        Alloc *group = m_filled.m_alloc;
        if (group == nullptr || group->m_address != address || !group->full()) {
            return nullptr;
        }
        return group;
    }

    void CRDT_Allocator::dropStripeOfFull(Alloc &group, const StripeSetT::ConstItemIterator &stripe,
                                          std::uint32_t &last)
    {
        // The hint of a full group stands for its size and reaches classAfter through last, which
        // is how groups of one stride grow. Clearing the stripe flag tells a later tryFree that
        // the group needs a new stripe.
        last = group.m_fill_map.getHint();
        group.setHasStripe(false);
        // The one stripe of a growing slab: the next group's stripe may take
        // its place (allocOrNone erases it otherwise), as erasing it now and
        // inserting that one would leave the same bytes.
        if (m_stripes.size() == 1 && stripe.m_node.isFirstNode()) {
            m_pending_stripe = stripe;
            return;
        }
        m_stripes.erase(stripe);
    }

    std::uint64_t CRDT_Allocator::allocFromStripeTree(std::uint32_t size, std::uint32_t &last, std::uint64_t bound)
    {
        last = 0;
        const auto first = m_stripes.lower_equal_bound(size);
        // The search returns the nearest stride not above size, so it may hit a smaller one; in
        // that case no group of exactly this stride has a stripe.
        if (first.isEnd() || first->m_stride != size) {
            return NO_UNIT;
        }
        // The bound is narrowed only when one exists, because without it the value is NO_UNIT.
        const std::optional<std::uint32_t> limit =
            hasBound() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(bound)) : std::nullopt;
        auto unit = tryAllocFromStripe(first, last, limit);
        // A full group ends the search even if other stripes of this stride remain, so that a
        // larger group is made next. If the group was merely stopped by the bound, last is still 0
        // and the scan goes on to the other stripes.
        if (last != 0 || unit) {
            return unit ? *unit : NO_UNIT;
        }
        const auto first_node = first.m_node.getAddress();
        auto it = m_stripes.upper_slice(first);
        for (++it; !it.is_end(); ++it) {
            if (it->m_stride == size) {
                unit = tryAllocFromStripe({&*it, it.getNode()}, last, limit);
                if (last != 0 || unit) {
                    return unit ? *unit : NO_UNIT;
                }
            } else if (it->m_stride > size && it.getNode().getAddress() != first_node) {
                break;
            }
        }
        return NO_UNIT;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAlloc(std::uint64_t size, bool aligned)
    {
        const std::uint64_t unit = allocOrNone(size, aligned);
        if (unit == NO_UNIT) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(unit);
    }

    std::uint64_t CRDT_Allocator::allocOrNoneFrom(std::uint64_t size, bool aligned, std::uint64_t bound, int slot,
                                                  std::uint64_t unit)
    {
        // A unit of 0 bytes has no place of its own, and no unit exceeds the u32 range.
        if (size == 0 || size > MAX_U32) {
            return NO_UNIT;
        }
        const auto stride = static_cast<std::uint32_t>(size);
        if (aligned) {
            // tryAlignedAlloc adds to m_alloc_bytes itself, so this path must not count the size
            // again.
            const auto aligned_unit = tryAlignedAlloc(stride);
            return aligned_unit ? *aligned_unit : NO_UNIT;
        }
        std::uint32_t last = 0;
        if (slot >= 0) {
            if (unit != NO_UNIT) {
                // The unit filled the cached group: the next request of its size
                // meets its stripe first.
                Alloc *alloc = m_cache.get(slot);
                m_filled.m_node = m_cache.release(slot);
                m_filled.m_alloc = alloc;
                m_alloc_bytes += size;
                return unit;
            }
            // The cached group had no unit within the bound, so its entry is dropped and the
            // request goes on as if none had been found.
            m_cache.erase(slot);
        }
        unit = allocFromStripeTree(stride, last, bound);
        if (unit != NO_UNIT) {
            m_alloc_bytes += size;
            return unit;
        }
        std::optional<std::uint32_t> result;
        try {
            // Before this call the stripe search may have left a stripe pending whose group is
            // already marked as having none. It has to go even if the call throws, or a later free
            // would insert a second stripe for the group.
            result = allocFromBlanks(size, last);
        } catch (...) {
            erasePendingStripe();
            throw;
        }
        erasePendingStripe();
        if (!result) {
            return NO_UNIT;
        }
        m_alloc_bytes += size;
        return *result;
    }

    std::optional<std::uint32_t> CRDT_Allocator::allocFromBlanks(std::uint64_t size, std::uint32_t last)
    {
        if (!greenZone()) {
            return std::nullopt;
        }
        const auto stride = static_cast<std::uint32_t>(size);
        const unsigned chosen = classAfter(last);
        if (m_blanks.empty()) {
            return std::nullopt;
        }
        auto result = tryAllocFromBlanks(stride, crdt::SIZE_MAP[chosen]);
        if (!result) {
            // A blank that is large enough may still be refused by the bound, so this size test
            // only saves pointless searches. For size 100 after a full group of 8, 24 units need
            // 2400 bytes; if the largest blank has 900, that fails and 8 units, needing 800, are
            // tried before a single one.
            const std::uint64_t max_blank = m_blanks.find_max()->m_size;
            for (unsigned i = chosen + 1; i <= 3 && !result; ++i) {
                if (max_blank >= size * crdt::SIZE_MAP[i]) {
                    result = tryAllocFromBlanks(stride, crdt::SIZE_MAP[i]);
                }
            }
        }
        return result;
    }

    void CRDT_Allocator::erasePendingStripe()
    {
        if (m_pending_stripe.isEnd()) {
            return;
        }
        // The field is emptied before the erase, so it never refers to a stripe that is being
        // removed, and a second call does nothing.
        const StripeSetT::ConstItemIterator stripe = std::move(m_pending_stripe);
        m_pending_stripe = {};
        m_stripes.erase(stripe);
    }

    std::uint32_t CRDT_Allocator::alloc(std::uint64_t size, bool aligned)
    {
        const auto result = tryAlloc(size, aligned);
        if (!result) {
            throwNow(THROWF(InternalException) << "CRDT_Allocator: out of memory");
        }
        return *result;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAlignedAlloc(std::uint32_t size)
    {
        if (!greenZone() || m_blanks.empty()) {
            return std::nullopt;
        }
        const auto result = tryAlignedAllocFromBlanks(size);
        if (result) {
            m_alloc_bytes += size;
        }
        return result;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAlignedAllocFromBlanks(std::uint32_t size)
    {
        std::optional<Blank> blank;
        // The aligned tree holds only blanks with an aligned size below four pages, so larger
        // requests skip it.
        if (size < std::uint64_t(m_page_size) * 4) {
            blank = tryPullBlank(m_aligned_blanks, size);
        }
        if (!blank) {
            // Up to page_size - 1 bytes may be lost in reaching a page start. With 4096-byte pages
            // and size 5000, a blank of 9095 bytes at 4097 has its aligned start at 8192 and ends
            // at 13192, exactly where the unit does. The bound is checked on the padded range, so
            // the unit itself also stays within t0.
            blank = tryPullBlank(m_blanks, std::uint64_t(size) + m_page_size - 1);
        }
        if (!blank) {
            return std::nullopt;
        }
        dropHints();
        const std::uint32_t a = blank->getAlignedAddress(m_page_mask, m_page_size);
        const std::uint64_t end = std::uint64_t(a) + size;
        m_top = static_cast<std::uint32_t>(std::max<std::uint64_t>(m_top, end));
        auto group = m_allocs.emplace(a, size, 1u, true);
        group->allocUnit();
        m_stripes.emplace(group->toStripe());
        // The space skipped before the page start and the space left after the unit return as
        // separate blanks, so no byte between groups goes unlisted.
        if (blank->m_address < a) {
            insertBlank(Blank(a - blank->m_address, blank->m_address));
        }
        const std::uint64_t blank_end = std::uint64_t(blank->m_address) + blank->m_size;
        if (end < blank_end) {
            insertBlank(Blank(static_cast<std::uint32_t>(blank_end - end), static_cast<std::uint32_t>(end)));
        }
        return a;
    }

    void CRDT_Allocator::free(std::uint64_t address)
    {
        if (!tryFree(address)) {
            invalidAddress(address);
        }
    }

    void CRDT_Allocator::dropHints()
    {
        // These entries hold pointers to items or copies of groups that become stale once the
        // group tree changes. Dropping them costs only a new search, so an extra call does no harm
        // to correctness.
        m_cache.clear();
        // Each holds a node only while set.
        if (m_filled.m_alloc != nullptr) {
            m_filled = FilledGroup();
        }
        if (m_free_hint.m_pos >= 0) {
            m_free_hint = FreeHint();
        }
        m_group_cache.clear();
    }

    inline const CRDT_Allocator::Alloc *CRDT_Allocator::hintHolds(std::uint32_t addr) const
    {
        const FreeHint &hint = m_free_hint;
        if (hint.m_pos < 0) {
            return nullptr;
        }
        // Verified, not trusted: the item must still be that group.
        const auto &node = *hint.m_node;
        if (std::size_t(hint.m_pos) >= node.size()) {
            return nullptr;
        }
        const Alloc &group = node.begin()[hint.m_pos];
        if (group.m_address == hint.m_address && group.m_address <= addr && addr < group.endAddr()) {
            return &group;
        }
        return nullptr;
    }

    // Clears one unit and then follows one of three paths: the group still has taken units, it is
    // empty but stays because of the critical zone, or it is removed and its space merged into the
    // blanks. The steps before the unit is found taken change only the hint, so a refused address
    // leaves the slab as it was.
    bool CRDT_Allocator::tryFree(std::uint64_t address)
    {
        const auto addr = static_cast<std::uint32_t>(address);
        const Alloc *held = hintHolds(addr);
        if (held == nullptr) {
            auto group = m_allocs.lower_equal_bound(addr);
            if (group.isEnd()) {
                return false;
            }
            FreeHint hint;
            // Stored as an index rather than a pointer, so that it can be applied to the node as
            // modify() hands it out below.
            hint.m_pos = group.m_item - group.m_node->begin();
            hint.m_address = group->m_address;
            held = group.m_item;
            hint.m_node = std::move(group.m_node);
            m_free_hint = std::move(hint);
        }
        // A copy of the group as it was before the free. The stripe and lost flags below are read
        // from it, so they tell the earlier state even after the live item has changed.
        const Alloc g = *held;
        // Only a taken unit start may be freed: anything else would still move the
        // counters and the stripes below.
        const std::uint32_t unit = g.takenUnitAt(addr);
        if (unit == Alloc::NO_INDEX) {
            return false;
        }
        // A copy showing the unit taken would outlive the free.
        m_group_cache.clear();

        m_alloc_bytes -= g.m_stride;
        Alloc *alloc = m_free_hint.m_node.modify().begin() + m_free_hint.m_pos;
        const bool still_taken = alloc->deallocIndex(unit);
        const bool had_stripe = g.m_fill_map.hasStripe();
        const bool had_lost = g.m_fill_map.hasLostStripe();
        const std::uint64_t capacity = g.capacity();

        if (still_taken) {
            // The group was already offered through its stripe, so the changed fill map is all
            // that is needed.
            if (had_stripe) {
                return true;
            }
            // Without a stripe the group gets no new units, so its capacity is counted as used and
            // lost, once for each time it is marked. For units of 100 bytes and a capacity of 800,
            // the first such free changes m_alloc_bytes by -100 + 800, the next by -100 alone.
            if (redZone()) {
                if (!had_lost) {
                    alloc->setLostStripe();
                    m_alloc_bytes += capacity;
                    m_lost_bytes += capacity;
                }
                return true;
            }
            // Outside the red zone the group becomes available again: flag and stripe are set
            // together, and a capacity counted as lost earlier is taken back from both counters.
            alloc->setHasStripe(true);
            m_stripes.emplace(g.toStripe());
            if (had_lost) {
                m_alloc_bytes -= capacity;
                m_lost_bytes -= capacity;
            }
            return true;
        }

        // An emptied lost group gives back what its loss counted, or the slab
        // would look full for good.
        if (had_lost) {
            m_alloc_bytes -= capacity;
            m_lost_bytes -= capacity;
        }
        // Neither the group nor a stripe it still has is removed here, and no blank is inserted;
        // the group keeps its place in the address range.
        if (criticalZone()) {
            return true;
        }
        if (had_stripe) {
            const auto stripe = m_stripes.find_equal(g.toStripe());
            if (!stripe.isEnd()) {
                m_stripes.erase(stripe);
            }
        }
        // The neighbours only now: most frees leave their group taken.
        AllocSetT::Window window;
        // Fetches the group together with its neighbours: slot 0 is the one before, 1 the group
        // itself, 2 the one after. Either neighbour may be absent at the edges of the slab.
        if (!m_allocs.lower_equal_window(addr, window) || window[1]->m_address != g.m_address) {
            invalidAddress(address);
        }
        const bool has_prev = !window[0].isEnd();
        const bool has_next = !window[2].isEnd();
        const std::uint64_t prev_end = has_prev ? window[0]->endAddr() : 0;
        const std::uint32_t next_address = has_next ? window[2]->m_address : 0;
        std::uint64_t begin = g.m_address;
        std::uint64_t end = g.endAddr();
        // The blanks the group's space joins, in the order they are erased.
        Blank joined[2];
        int joined_count = 0;
        // Each gap between neighbouring groups, or between a group and the slab's edge, is exactly
        // one blank, so the blanks to join follow from the neighbours' addresses alone. With the
        // previous group ending at 300, this one at 400 to 600 and the next at 900, the blanks
        // (100 bytes at 300) and (300 bytes at 600) give way to 600 bytes at 300.
        if (has_prev) {
            if (prev_end < g.m_address) {
                joined[joined_count++] =
                    Blank(static_cast<std::uint32_t>(g.m_address - prev_end), static_cast<std::uint32_t>(prev_end));
                begin = prev_end;
            }
        } else if (g.m_address != 0) {
            joined[joined_count++] = Blank(g.m_address, 0);
            begin = 0;
        }
        if (has_next) {
            if (end < next_address) {
                joined[joined_count++] =
                    Blank(static_cast<std::uint32_t>(next_address - end), static_cast<std::uint32_t>(end));
                end = next_address;
            }
        } else if (end < m_size) {
            joined[joined_count++] = Blank(static_cast<std::uint32_t>(m_size - end), static_cast<std::uint32_t>(end));
            end = m_size;
        }
        const Blank merged(static_cast<std::uint32_t>(end - begin), static_cast<std::uint32_t>(begin));
        // A slab emptying group by group into its one blank: the merged blank
        // takes that blank's place, as erasing it and inserting this one would
        // (neither is in the aligned tree, and the node in the head takes no page).
        bool replaced = false;
        if (joined_count == 1 && m_blanks.size() == 1 && !isAligned(joined[0]) && !isAligned(merged)) {
            auto sole = m_blanks.find_equal(joined[0]);
            if (sole.isEnd()) {
                blankNotFound(joined[0]);
            }
            replaced = m_blanks.replaceSole(sole, merged);
        }
        if (!replaced) {
            for (int i = 0; i < joined_count; ++i) {
                eraseBlank(joined[i]);
            }
        }
        // The hints may point at the group about to go, so they are dropped before the erase; the
        // window keeps its own handle on it. The top is read again only afterwards, as the erased
        // group may have been the highest.
        dropHints();
        m_allocs.erase(window[1]);
        updateTop();
        if (!replaced) {
            insertBlank(merged);
        }
        return true;
    }

    // Walks the stripes from the larger strides down and cuts the free upper end off the first
    // group that can spare enough. The space is joined with the gap above the group and becomes
    // one blank; the group keeps its address and its taken units.
    bool CRDT_Allocator::tryReclaimSpaceFromStripes(std::uint32_t size)
    {
        if (!greenZone()) {
            return false;
        }
        for (auto it = m_stripes.rbegin_unsorted(); !it.is_end(); ++it) {
            const Stripe stripe = *it;
            // A stride whose 55 units fall short of the request ends the walk. For 6000 bytes, a
            // stride of 110 gives 6050 and is tried, while a stride of 100 gives 5500 and stops
            // it.
            if (std::uint64_t(stripe.m_stride) * 55 < size) {
                return false;
            }
            AllocSetT::Window window;
            if (!m_allocs.lower_equal_window(stripe.m_address, window) || window[1]->m_address != stripe.m_address) {
                invalidAddress(stripe.m_address);
            }
            // Asked on the read-only item first, so a group that cannot help costs neither the
            // hints nor a write to its node.
            if (!window[1]->canReclaimSpace(size)) {
                continue;
            }
            const bool has_next = !window[2].isEnd();
            const std::uint32_t next_address = has_next ? window[2]->m_address : 0;
            dropHints();
            Alloc *alloc = m_allocs.modify(window);
            // Read before the group shrinks, since the blank above it is listed as starting at
            // this old end.
            const auto old_end = static_cast<std::uint32_t>(alloc->endAddr());
            Blank released = alloc->reclaimSpace(size);
            if (released.m_size == 0) {
                continue;
            }
            const bool now_full = alloc->full();
            updateTop();
            if (has_next) {
                // Only the upper side needs joining, as the released space begins where the
                // shortened group now ends. If 400 bytes are released at 600 and the next group
                // starts at 1300, the old blank of 300 bytes at 1000 is erased and the new one has
                // 700 bytes at 600.
                if (old_end < next_address) {
                    eraseBlank(Blank(next_address - old_end, old_end));
                    released.m_size += next_address - old_end;
                }
            } else if (old_end < m_size) {
                eraseBlank(Blank(m_size - old_end, old_end));
                released.m_size += m_size - old_end;
            }
            insertBlank(released);
            // With its free units gone the group has nothing to offer, so its stripe goes too.
            // This erase comes last because it ends the use of the iterator, and the function
            // returns at once.
            if (now_full) {
                alloc->setHasStripe(false);
                m_stripes.erase({&*it, it.getNode()});
            }
            return true;
        }
        return false;
    }

    // The lookups below answer from a cached copy of the group only when it shows
    // the unit taken; anything else (a unit taken since the copy, an address of
    // no cached group, a refusal) is asked of the tree, as it always was.

    bool CRDT_Allocator::isAllocated(std::uint64_t address, std::uint64_t *size_of_result) const
    {
        const auto addr = static_cast<std::uint32_t>(address);
        if (const Alloc *cached = m_group_cache.find(addr); cached && cached->isAllocated(addr, size_of_result)) {
            return true;
        }
        const auto group = m_allocs.lower_equal_bound(addr);
        if (group.isEnd()) {
            return false;
        }
        // The group is copied out, and the copy is put in the cache only once it has shown the
        // unit taken, so a refused address adds no copy.
        const Alloc found = *group;
        keepNodeOf(group);
        if (!found.isAllocated(addr, size_of_result)) {
            return false;
        }
        m_group_cache.put(found);
        return true;
    }

    std::uint32_t CRDT_Allocator::getAllocSize(std::uint64_t address) const
    {
        const auto addr = static_cast<std::uint32_t>(address);
        if (const Alloc *cached = m_group_cache.find(addr); cached && cached->takenUnitAt(addr) != Alloc::NO_INDEX) {
            return cached->m_stride;
        }
        const auto group = m_allocs.lower_equal_bound(addr);
        if (group.isEnd()) {
            invalidAddress(address);
        }
        const Alloc found = *group;
        keepNodeOf(group);
        const std::uint32_t size = found.getAllocSize(addr);
        m_group_cache.put(found);
        return size;
    }

    std::pair<std::uint32_t, std::uint32_t> CRDT_Allocator::findAllocation(std::uint64_t address) const
    {
        if (address > MAX_U32) {
            invalidAddress(address);
        }
        const auto addr = static_cast<std::uint32_t>(address);
        if (const Alloc *cached = m_group_cache.find(addr)) {
            const std::uint32_t stride = cached->m_stride;
            // The address may lie inside a unit; the division rounds down to its index. In a group
            // at 1000 with stride 48, address 1100 gives (1100 - 1000) / 48 = 2, so the unit
            // starts at 1096. If the copy shows that unit free, the tree is asked instead.
            const std::uint32_t i = (addr - cached->m_address) / stride;
            if (cached->m_fill_map[i]) {
                return {cached->m_address + i * stride, stride};
            }
        }
        const auto group = m_allocs.lower_equal_bound(addr);
        if (group.isEnd()) {
            invalidAddress(address);
        }
        const Alloc found = *group;
        keepNodeOf(group);
        const auto result = found.findAllocation(addr);
        m_group_cache.put(found);
        return result;
    }

    void CRDT_Allocator::keepNodeOf(const AllocSetT::ConstItemIterator &group) const
    {
        const auto &node = *group.m_node;
        m_group_cache.keepNode(group.m_node.getAddress(), node.begin(), node.end());
    }

    // The hints hold nodes of the group tree, so both this and detach give them up; the trees
    // themselves are left untouched.
    void CRDT_Allocator::commit() { dropHints(); }

    void CRDT_Allocator::detach() { dropHints(); }

}
