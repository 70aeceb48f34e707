/*
 * Manages one slab: data grows up from its start, admin pages grow down from its end, and requests
 * are turned into slab-relative offsets for a CRDT_Allocator that does the real bookkeeping.
 * formatSlab lays the structures out and writes the header last; opening reads that header, checks
 * it and builds a State over the same pages. The State is created on first access through
 * LazyState and shared by the methods here. commit and detach pass over its parts but keep it,
 * while reload throws it away and builds another. Addresses are absolute outside and become 32-bit
 * offsets inside.
 */
#include "core/memory/SlabAllocator.hpp"

#include <algorithm>
#include <cstring>
#include <vector>
#include <tuple>
#include <utility>

#include "core/crdt/CRDT_Allocator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/BitSpace.hpp"
#include "core/memory/LimitedVector.hpp"
#include "core/memory/MemLock.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/OneShotAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/memory/utils.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    namespace
    {
        // Width of the page bitset and also the number of counters formatSlab reserves. With
        // 4096-byte pages, 16384 pages make 64 MiB. The value is part of the stored layout, so
        // formatting and opening must agree on it.
        constexpr unsigned int ADMIN_PAGES = 16384u;
        // Highest instance id a page can reach, 16383. keptCounters clamps to it and
        // tryMakeAddressUnique stops at it.
        constexpr std::uint16_t COUNTER_LIMIT = 0x3FFF;
        // Pages kept free between the data area and the lowest admin page.
        constexpr std::uint64_t RESERVE_PAGES = 20;

        using Space = BitSpace<ADMIN_PAGES>;
        using Counters = LimitedVector<unsigned short>;

        // A tree whose head mapping and node mappings its owner commits and detaches.
        template <typename TreeT> struct HeldTree : TreeT
        {
            // The State builds its trees through this wrapper, while formatSlab uses the plain set
            // types and so never turns node caching on.
            template <typename... Args> explicit HeldTree(Args &&...args) : TreeT(std::forward<Args>(args)...)
            {
                this->cacheNodes();
            }
            void commitHead()
            {
                this->dropNodeCache();
                this->m_head.commit();
            }
            void detachHead()
            {
                this->dropNodeCache();
                this->m_head.detach();
            }
        };

        using Allocs = HeldTree<crdt::AllocSetT>;
        using Blanks = HeldTree<crdt::BlankSetT>;
        using AlignedBlanks = HeldTree<crdt::AlignedBlankSetT>;
        using Stripes = HeldTree<crdt::StripeSetT>;

        // Gives the comparator a mask and a page size, 4095 and 4096 for example. formatSlab and
        // State both take it from here, because a tree ordered by one comparator cannot be
        // searched with a different one.
        crdt::Blank::AlignedCompT alignedComp(std::uint64_t page_size)
        {
            return crdt::Blank::AlignedCompT(static_cast<std::uint32_t>(page_size - 1),
                                             static_cast<std::uint32_t>(page_size));
        }

        // Handles of these internal spaces list themselves as modified; nobody
        // commits the spaces, so the lists are only cut back.
        void clearLists(Memspace &space)
        {
            space.getModified().clear();
            space.getFlushList().clear();
        }
    }

    // What an open slab maps and caches; rebuilt as a whole by reload.
    struct SlabAllocator::State
    {
        // Declaration order matters from here down, as members are initialised in it:
        // checkedHeader reads m_header_ptr and m_bit_space, the trees and counters need the
        // checked m_header, and m_crdt is built over the trees. Destruction runs in reverse, so
        // m_crdt goes before the trees it was given.
        Memspace m_space;
        v_ptr<o_slab_header> m_header_ptr;
        Space m_bit_space;
        const o_slab_header m_header;
        Allocs m_allocs;
        Blanks m_blanks;
        AlignedBlanks m_aligned_blanks;
        Stripes m_stripes;
        Counters m_counters;
        CRDT_Allocator m_crdt;

        // Reads the slab's plain members, which are already set when this runs because m_state is
        // the last member of SlabAllocator. The -1 passed to the bit space has to match the one in
        // formatSlab and keptCounters, or the bitset would be looked for elsewhere.
        State(const SlabAllocator &slab)
            : m_space(slab.m_prefix, nullptr)
            , m_header_ptr(m_space, headerAddr(slab.m_address, slab.m_slab_size))
            , m_bit_space(slab.m_prefix, headerAddr(slab.m_address, slab.m_slab_size), slab.m_page_size, -1)
            , m_header(checkedHeader(slab))
            , m_allocs(m_bit_space, slab.m_address + m_header.m_alloc_set_ptr, slab.m_page_size)
            , m_blanks(m_bit_space, slab.m_address + m_header.m_blank_set_ptr, slab.m_page_size)
            , m_aligned_blanks(m_bit_space, slab.m_address + m_header.m_aligned_blank_set_ptr, slab.m_page_size,
                               alignedComp(slab.m_page_size))
            , m_stripes(m_bit_space, slab.m_address + m_header.m_stripe_set_ptr, slab.m_page_size)
            , m_counters(m_bit_space, slab.m_address + m_header.m_instance_vector_ptr, slab.m_page_size,
                         COUNTER_LIMIT)
            , m_crdt(m_allocs, m_blanks, m_aligned_blanks, m_stripes, m_header.m_capacity,
                     static_cast<std::uint32_t>(slab.m_page_size))
        {
        }

        State(const State &) = delete;
        State &operator=(const State &) = delete;

        Space::AllocatorT &bits() const { return m_bit_space.getBitsetAllocator(); }

        // The header, when it can be this slab's: a data area no larger than a new
        // slab's, and every record in an admin page in use. Damage would otherwise
        // send the trees into the data area or past the slab.
        o_slab_header checkedHeader(const SlabAllocator &slab) const
        {
            const o_slab_header header = *m_header_ptr;
            const std::uint64_t page_size = slab.m_page_size;
            const std::uint64_t admin = calculateAdminSpaceSize(page_size);
            // formatSlab stores a capacity that makes this sum exactly the slab size, so equality
            // passes and one byte more is refused. The sum is taken in 64 bits, so a huge stored
            // capacity cannot wrap around and slip under the limit.
            if (std::uint64_t(header.m_capacity) + RESERVE_PAGES * page_size + admin > slab.m_slab_size) {
                Settings::decodeError();
            }
            // Both values are in bytes relative to the slab: where the admin pages end, and how
            // far they currently reach down from there.
            const std::uint64_t base = bits().getBase() - slab.m_address;
            const std::uint64_t span = bits().getSpan() * page_size;
            for (std::uint32_t offset : {header.m_alloc_set_ptr, header.m_blank_set_ptr, header.m_aligned_blank_set_ptr,
                                         header.m_stripe_set_ptr, header.m_instance_vector_ptr}) {
                // With base 0x3FFE000 and five pages of 4096 in use, the accepted offsets run from
                // 0x3FF9000 to 0x3FFD000 in page steps. Testing span against base first matters:
                // base - span is unsigned and would otherwise wrap to a huge lower limit.
                if (offset % page_size != 0 || span > base || offset < base - span || offset + page_size > base) {
                    Settings::decodeError();
                }
            }
            return header;
        }
    };

    namespace
    {
        // The instance counters of a slab once formatted at this place (erased since,
        // its space not cleared), so that a slab formatted there again does not hand
        // out the same unique addresses. Empty when no sound header and counter vector
        // are found; nothing beyond the slab's admin pages is read.
        std::vector<std::uint16_t> keptCounters(Prefix &prefix, std::uint64_t address, std::uint32_t slab_size,
                                                std::uint64_t page_size)
        {
            // Mapped writable, as the format writes these pages next: a page never
            // stored is then a zero page, not a missing one.
            const auto access = AccessOptions::read | AccessOptions::write;
            // Starts as a default header, then is overwritten whole by the copy. Copying out lets
            // the mapping be released before other pages are mapped.
            o_slab_header header;
            {
                MemLock lock = prefix.mapRange(SlabAllocator::headerAddr(address, slab_size), 36, access);
                std::memcpy(&header, lock.getBuffer(), 36);
            }
            const std::uint64_t base = Space::baseAddress(SlabAllocator::headerAddr(address, slab_size), page_size, -1);
            // Admin pages lie below this offset. The lower limit is ADMIN_PAGES pages further
            // down, or the slab's start when the slab is shorter than that, which keeps the
            // subtraction from wrapping.
            const std::uint64_t x = base - address;
            const std::uint64_t low = x > ADMIN_PAGES * page_size ? x - ADMIN_PAGES * page_size : 0;
            const auto isAdminPage = [&](std::uint64_t offset) {
                return offset % page_size == 0 && offset >= low && offset + page_size <= x;
            };
            const std::uint32_t root = header.m_instance_vector_ptr;
            // A place never written reads as zeros, so its version is 0 and the function stops
            // here. The root offset is checked before it is used to map anything.
            if (header.m_version != 1 || !isAdminPage(root)) {
                return {};
            }
            const std::uint64_t pages = slab_size / page_size;
            // A counter takes two bytes, so a 4096-byte page holds 2048. The block count is
            // rounded up: 5000 pages need 3 blocks.
            const std::uint64_t per_block = page_size / 2;
            std::vector<std::uint64_t> blocks((pages + per_block - 1) / per_block);
            {
                MemLock lock = prefix.mapRange(address + root, page_size, access);
                const auto *bytes = static_cast<const std::byte *>(lock.getBuffer());
                // Block addresses start at byte 8 of the root page. The second condition keeps the
                // read inside the page: at 4096 bytes at most 511 entries are taken, and blocks
                // past that stay 0.
                for (std::uint64_t i = 0; i < blocks.size() && i + 1 < page_size / 8; ++i) {
                    std::memcpy(&blocks[i], bytes + 8 * (i + 1), 8);
                }
            }
            std::vector<std::uint16_t> counters(pages, 0);
            bool any = false;
            for (std::uint64_t i = 0; i < blocks.size(); ++i) {
                // Entries are absolute addresses, unlike the root offset. The first test keeps the
                // subtraction from wrapping; a block that fails either test is skipped and its
                // pages keep a counter of 0.
                if (blocks[i] < address || !isAdminPage(blocks[i] - address)) {
                    continue;
                }
                MemLock lock = prefix.mapRange(blocks[i], page_size, access);
                // Copied whole, then clamped: a loop the compiler turns into vector
                // operations, as every slab formatted again reads all of them.
                std::uint16_t *out = counters.data() + i * per_block;
                // The last block may be partly used: with 5000 pages and 2048 per block, the third
                // one supplies 904 counters.
                const std::uint64_t n = std::min(per_block, pages - i * per_block);
                std::memcpy(out, lock.getBuffer(), 2 * n);
                std::uint16_t seen = 0;
                for (std::uint64_t j = 0; j < n; ++j) {
                    seen |= out[j];
                    out[j] = std::min(out[j], COUNTER_LIMIT);
                }
                any = any || seen != 0;
            }
            // With nothing but zeros there is nothing to carry over, and an empty result lets
            // formatSlab skip its restoring loop.
            if (!any) {
                return {};
            }
            return counters;
        }
    }

    std::uint64_t SlabAllocator::calculateAdminSpaceSize(std::uint64_t page_size)
    {
        // The divisions round down. For 4096-byte pages the terms are 1, 7 and 7, which gives 15
        // pages or 61440 bytes. formatSlab and checkedHeader both rely on this result, so changing
        // it alters which stored headers are accepted.
        return page_size * ((page_size + 2083) / page_size + 32767 / page_size + 7);
    }

    std::uint64_t SlabAllocator::formatSlab(std::shared_ptr<Prefix> prefix, Address address, std::uint32_t slab_size,
                                            std::uint64_t page_size)
    {
        const std::uint64_t admin = calculateAdminSpaceSize(page_size);
        // This also guarantees that the capacity computed below is above zero and does not wrap.
        // At 4096-byte pages the slab must be larger than 143360 bytes.
        if (admin + RESERVE_PAGES * page_size >= slab_size) {
            throwNow(THROWF(InternalException) << "Slab size too small: " << slab_size);
        }
        if (slab_size % page_size != 0) {
            throwNow(THROWF(InternalException)
                     << "Slab size not multiple of page size: " << slab_size << " % " << page_size);
        }
        const Address header = headerAddr(address, slab_size);
        // Has to come before the first write: the steps below create a new bitset and take admin
        // pages again, which may overwrite the old counters.
        const std::vector<std::uint16_t> kept = keptCounters(*prefix, address, slab_size, page_size);
        {
            // The bitset must exist before a Space can be opened over it, so it is created through
            // a plain Memspace that ends with this block.
            Memspace plain(prefix, nullptr);
            VFixedBitset<ADMIN_PAGES>::create(plain, Space::bitsetAddress(header, page_size, -1));
        }
        Space space(prefix, header, page_size, -1);
        // Admin pages 0 to 3: the tree heads, in this order; then the counters.
        crdt::AllocSetT allocs(space, page_size);
        crdt::BlankSetT blanks(space, page_size);
        crdt::AlignedBlankSetT aligned_blanks(space, page_size, alignedComp(page_size));
        crdt::StripeSetT stripes(space, page_size);
        // Opened here with a limit of 0xFFFF, whereas State opens the same vector with
        // COUNTER_LIMIT. The values put back below were already clamped to the lower limit.
        Counters counters(space, page_size, 0xFFFF);
        counters.reserve(ADMIN_PAGES);
        for (std::uint64_t k = 0; k < kept.size(); ++k) {
            // Zero counters are not written, so pages that never gave out an id cost nothing here.
            if (kept[k] != 0) {
                counters.set(k, kept[k]);
            }
        }

        // A 64 MiB slab with 4096-byte pages gets 67108864 - 81920 - 61440 = 66965504 bytes. This
        // area enters the blank sets as a single blank at offset 0.
        const std::uint64_t capacity = slab_size - RESERVE_PAGES * page_size - admin;
        CRDT_Allocator::insertBlank(blanks, aligned_blanks, crdt::Blank(static_cast<std::uint32_t>(capacity), 0),
                                    static_cast<std::uint32_t>(page_size), std::nullopt);

        // The narrowing is lossless for addresses inside the slab, since the slab size itself is a
        // 32-bit value.
        const auto relative = [address](Address at) { return static_cast<std::uint32_t>(at - address); };
        // The header needs an exact place, not the next admin page, so this memspace has an
        // allocator made for that one address and size. The record is written last because it
        // stores the addresses of the structures created above.
        Memspace header_space(prefix, std::make_shared<OneShotAllocator>(header, o_slab_header::sizeOf()));
        v_object<o_slab_header> record(header_space, static_cast<std::uint32_t>(capacity),
                                       relative(allocs.getAddress()), relative(blanks.getAddress()),
                                       relative(aligned_blanks.getAddress()), relative(stripes.getAddress()),
                                       relative(counters.getAddress()));
        return capacity;
    }

    // m_state is declared last and takes a reference to this object, so everything a State reads
    // is set before open runs in the body. Without `deferred`, a refused header therefore surfaces
    // from the constructor.
    SlabAllocator::SlabAllocator(std::shared_ptr<Prefix> prefix, Address address, std::uint32_t slab_size,
                                 std::uint64_t page_size, std::optional<std::uint64_t> remaining_capacity,
                                 std::optional<std::uint64_t> lost_capacity, bool deferred)
        : m_prefix(std::move(prefix))
        , m_address(address)
        , m_page_size(page_size)
        , m_page_shift(getPageShift(page_size, true))
        , m_slab_size(slab_size)
        , m_initial_remaining_capacity(remaining_capacity)
        , m_initial_lost_capacity(lost_capacity)
        , m_state(*this)
    {
        if (!deferred) {
            m_state.open();
        }
    }

    SlabAllocator::~SlabAllocator() = default;

    SlabAllocator::LazyState::LazyState(const SlabAllocator &slab) : m_slab(slab) {}

    // Defined here because destroying the unique_ptr needs the complete State type, which the
    // header merely declares.
    SlabAllocator::LazyState::~LazyState() = default;

    // Slow path of operator->, taken while no State is published. If building or opening throws,
    // neither member is set, so the next use starts over from the pages.
    SlabAllocator::State *SlabAllocator::LazyState::read() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Another thread may have finished opening while this one waited for the mutex. A relaxed
        // load is enough, as m_ptr is stored under the same mutex.
        if (State *state = m_ptr.load(std::memory_order_relaxed)) {
            return state;
        }
        auto state = std::make_unique<State>(m_slab);
        m_slab.opened(*state);
        m_state = std::move(state);
        // Published after opened has run, so a thread that gets the pointer without locking sees a
        // State with its bounds in place. The release pairs with the acquire in operator->.
        m_ptr.store(m_state.get(), std::memory_order_release);
        return m_state.get();
    }

    // Frees the State, so a pointer or reference obtained earlier dangles afterwards. The mutex
    // does not hold back readers that already loaded the pointer; the caller must make sure nobody
    // is using the slab.
    void SlabAllocator::LazyState::reset()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ptr.store(nullptr, std::memory_order_release);
        m_state.reset();
    }

    // Runs inside read, with the mutex held and m_ptr still null. It must work on the `state`
    // argument: going through m_state here would enter read again and lock the same mutex twice.
    void SlabAllocator::opened(State &state) const
    {
        // Slab-relative: the bitset's base, then the lowest admin page in use,
        // read in place on nearly every allocation.
        const Space::AllocatorT &admin_bits = state.bits();
        CRDT_Allocator::AdminBound bound;
        // The span is handed over as a pointer because it changes as admin pages are taken, while
        // the base is copied as a fixed value. The pointer leads into the same State that owns
        // m_crdt, so both end together.
        bound.m_span = admin_bits.getSpanPtr();
        bound.m_base = static_cast<std::uint32_t>(admin_bits.getBase() - m_address);
        bound.m_margin = static_cast<std::uint32_t>(10 * m_page_size);
        bound.m_page_size = m_page_size;
        state.m_crdt.setAdminBound(bound);
        // The other half of the mutual limit: the admin side asks how high the data reaches. The
        // lambda goes through m_state when called, so it may run only after read has published the
        // State. Capturing `this` works because a SlabAllocator cannot be copied.
        state.bits().setBound([this]() { return static_cast<unsigned long>(m_address + m_state->m_crdt.getTop()); });
        const auto &bits = state.bits();
        // The same sum as getAdminSpaceSize(true), written out because that method goes through
        // m_state. It is the mark from which admin growth is measured: if it is 100000 and the
        // admin size is later 104096, the extra 4096 bytes come off the remaining capacity.
        m_initial_admin_size = m_address + m_slab_size - bits.getBase() + bits.getSpan() * m_page_size +
                               RESERVE_PAGES * m_page_size;
    }

    void SlabAllocator::reload()
    {
        // Never read: nothing cached, and its first use reads the pages as they are.
        if (!m_state.isOpen()) {
            return;
        }
        // Both values depend on the current CRDT state and must be taken before reset destroys it.
        // They then become the new starting values, and opening sets a fresh m_initial_admin_size
        // to go with them. A capacity that was never recorded stays absent.
        const std::optional<std::uint64_t> remaining =
            m_initial_remaining_capacity ? std::optional<std::uint64_t>(getRemainingCapacity()) : std::nullopt;
        const std::optional<std::uint64_t> lost =
            m_initial_lost_capacity ? std::optional<std::uint64_t>(getLostCapacity()) : std::nullopt;
        m_state.reset();
        m_initial_remaining_capacity = remaining;
        m_initial_lost_capacity = lost;
        m_state.open();
    }

    void SlabAllocator::invalidAddress(Address address)
    {
        throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
    }

    // Callers check inRange first, which keeps the offset below the 32-bit slab size and the cast
    // exact. Other exception types pass through unchanged. The catch branch needs no return value
    // because invalidAddress does not return.
    template <typename Fn> auto SlabAllocator::atOffset(Address address, Fn &&fn) const
    {
        try {
            return fn(static_cast<std::uint32_t>(address - m_address));
        } catch (const BadAddressException &) {
            invalidAddress(address);
        }
    }

    std::optional<Allocator::Address> SlabAllocator::tryAlloc(std::uint64_t size, std::uint32_t, bool aligned,
                                                              std::uint8_t, std::uint8_t)
    {
        // A request of exactly one page keeps the caller's choice; one byte more forces alignment.
        if (size > m_page_size) {
            aligned = true;
        }
        const std::uint64_t unit = m_state->m_crdt.allocOrNone(size, aligned);
        // A full slab is an ordinary outcome, reported as an empty optional so that the caller can
        // try elsewhere.
        if (unit == CRDT_Allocator::NO_UNIT) {
            return std::nullopt;
        }
        return Address(m_address + unit);
    }

    void SlabAllocator::free(Address address)
    {
        if (!inRange(address)) {
            invalidAddress(address);
        }
        atOffset(address, [&](std::uint32_t offset) { m_state->m_crdt.free(offset); });
    }

    // An address outside the slab gives false here, where free throws. Inside it, a
    // BadAddressException from the unit allocator is still raised with the absolute address.
    bool SlabAllocator::tryFree(Address address)
    {
        if (!inRange(address)) {
            return false;
        }
        return atOffset(address, [&](std::uint32_t offset) { return m_state->m_crdt.tryFree(offset); });
    }

    std::uint64_t SlabAllocator::getAllocSize(Address address) const
    {
        if (!inRange(address)) {
            invalidAddress(address);
        }
        return atOffset(address, [&](std::uint32_t offset) -> std::uint64_t {
            return m_state->m_crdt.getAllocSize(offset);
        });
    }

    bool SlabAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        // On this path *size_of_result is left untouched.
        if (!inRange(address)) {
            return false;
        }
        return atOffset(address,
                        [&](std::uint32_t offset) { return m_state->m_crdt.isAllocated(offset, size_of_result); });
    }

    Allocator::AllocationInfo SlabAllocator::findAllocation(Address address) const
    {
        if (!inRange(address)) {
            invalidAddress(address);
        }
        const auto [unit, size] =
            atOffset(address, [&](std::uint32_t offset) { return m_state->m_crdt.findAllocation(offset); });
        // The unit comes back as an offset and is made absolute again; the size needs no
        // conversion.
        return {Address(m_address + unit), size};
    }

    void SlabAllocator::commit()
    {
        // Never read, so nothing of it changed.
        if (!m_state.isOpen()) {
            return;
        }
        // Safe to dereference without opening anything, thanks to the test above; without that
        // test, committing an unused deferred slab would read its pages.
        State &state = *m_state;
        state.m_header_ptr.commit();
        state.bits().commit();
        state.m_allocs.commitHead();
        state.m_blanks.commitHead();
        state.m_aligned_blanks.commitHead();
        state.m_stripes.commitHead();
        state.m_counters.commit();
        state.m_crdt.commit();
        // Comes after the commits, so entries the handles have listed by then are dropped too and
        // the lists do not grow from one commit to the next.
        clearLists(state.m_space);
        clearLists(state.m_bit_space);
    }

    // The State stays published, so isOpen remains true and later calls use the same objects.
    // Discarding what they hold is the job of reload.
    void SlabAllocator::detach()
    {
        if (!m_state.isOpen()) {
            return;
        }
        State &state = *m_state;
        state.m_header_ptr.detach();
        state.bits().detach();
        state.m_allocs.detachHead();
        state.m_blanks.detachHead();
        state.m_aligned_blanks.detachHead();
        state.m_stripes.detachHead();
        state.m_counters.detach();
        state.m_crdt.detach();
        clearLists(state.m_space);
        clearLists(state.m_bit_space);
    }

    std::pair<Allocator::Address, std::optional<Allocator::Address>> SlabAllocator::getRange(std::uint32_t) const
    {
        // The end is exclusive, in line with inRange, and the slot number has no influence.
        return {Address(m_address), Address(m_address + m_slab_size)};
    }

    std::uint64_t SlabAllocator::getAdminSpaceSize(bool with_reserve) const
    {
        const auto &bits = m_state->bits();
        // If the base lies 8192 bytes below the slab's end and ten 4096-byte pages are in use,
        // this is 49152, or 131072 with the reserve.
        const std::uint64_t size = m_address + m_slab_size - bits.getBase() + bits.getSpan() * m_page_size;
        return with_reserve ? size + RESERVE_PAGES * m_page_size : size;
    }

    std::uint64_t SlabAllocator::getMaxAllocSize() const
    {
        // Depends on the slab's geometry alone, not on what is free now. It subtracts 10 pages
        // where formatSlab subtracts 20, so it lies 10 pages above the capacity recorded there.
        return m_slab_size - 10 * m_page_size - calculateAdminSpaceSize(m_page_size);
    }

    std::uint64_t SlabAllocator::getRemainingCapacity() const
    {
        if (!m_initial_remaining_capacity) {
            throwNow(THROWF(InternalException)
                     << "SlabAllocator::getRemainingCapacity() called on a slab without initial capacity");
        }
        const std::int64_t value = static_cast<std::int64_t>(*m_initial_remaining_capacity)
                                   + static_cast<std::int64_t>(m_initial_admin_size)
                                   - static_cast<std::int64_t>(m_state->m_crdt.getAllocatedBytes())
                                   - static_cast<std::int64_t>(getAdminSpaceSize(true));
        // The sum is signed so that a negative result can be recognised and reported as 0 instead
        // of wrapping to a huge capacity.
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }

    std::uint64_t SlabAllocator::getLostCapacity() const
    {
        if (!m_initial_lost_capacity) {
            throwNow(THROWF(InternalException)
                     << "SlabAllocator::getLostCapacity() called on a slab without initial lost capacity");
        }
        return *m_initial_lost_capacity + m_state->m_crdt.getLostBytes();
    }

    bool SlabAllocator::tryMakeAddressUnique(Address address, std::uint16_t &instance_id)
    {
        // The address must lie in the slab, as no range check is made here. At 4096-byte pages,
        // offset 10485760 is page 2560, which the shift by 11 and the mask 2047 turn into block 1,
        // slot 512.
        const std::uint32_t page = static_cast<std::uint32_t>(address - m_address) >> m_page_shift;
        // A block holds P / 2 counters, P a power of two: a shift and a mask.
        const std::uint32_t block_shift = m_page_shift - 1;
        const std::uint64_t per_block = m_page_size / 2;
        auto &block = m_state->m_counters.getBlock(page >> block_shift);
        const std::uint16_t value = block.get(page & (per_block - 1));
        // A damaged counter above the limit must not wrap into ids already given.
        if (value >= COUNTER_LIMIT) {
            return false;
        }
        // The new value is stored before the id is handed out, so the next call for this page gets
        // a higher one. A counter at 0 yields id 1, and one at 16382 yields the last id, 16383.
        block.set(page & (per_block - 1), static_cast<std::uint16_t>(value + 1));
        instance_id = static_cast<std::uint16_t>(value + 1);
        return true;
    }

    UniqueAddress SlabAllocator::tryMakeAddressUnique(Address address)
    {
        std::uint16_t instance_id = 0;
        if (!tryMakeAddressUnique(address, instance_id)) {
            // A default UniqueAddress stands for failure; a successful result carries an instance
            // id of at least 1.
            return UniqueAddress();
        }
        return UniqueAddress(address, instance_id);
    }

    // The top is the end of the highest group: zero exactly when there is none.
    bool SlabAllocator::empty() const { return m_state->m_crdt.getTop() == 0; }

    std::uint32_t SlabAllocator::getTop() const { return m_state->m_crdt.getTop(); }

    std::uint64_t SlabAllocator::getAdminSpan() const { return m_state->bits().getSpan(); }

}
