#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/memory/Address.hpp"
#include "core/memory/Allocator.hpp"

namespace tvx
{

    class Prefix;

#pragma pack(push, 1)
    // The last 36 bytes of a slab: where its unit allocator's trees and its
    // per-page instance counters are, as slab-relative addresses.
    struct o_slab_header
    {
        std::uint32_t m_version = 1;
        std::uint32_t m_capacity = 0;
        std::uint32_t m_alloc_set_ptr = 0;
        std::uint32_t m_blank_set_ptr = 0;
        std::uint32_t m_aligned_blank_set_ptr = 0;
        std::uint32_t m_stripe_set_ptr = 0;
        std::uint32_t m_instance_vector_ptr = 0;
        std::uint64_t m_reserved = 0;

        o_slab_header() = default;
        o_slab_header(std::uint32_t capacity, std::uint32_t alloc_set_ptr, std::uint32_t blank_set_ptr,
                      std::uint32_t aligned_blank_set_ptr, std::uint32_t stripe_set_ptr,
                      std::uint32_t instance_vector_ptr)
            : m_capacity(capacity)
            , m_alloc_set_ptr(alloc_set_ptr)
            , m_blank_set_ptr(blank_set_ptr)
            , m_aligned_blank_set_ptr(aligned_blank_set_ptr)
            , m_stripe_set_ptr(stripe_set_ptr)
            , m_instance_vector_ptr(instance_vector_ptr)
        {
        }

        static constexpr std::size_t sizeOf() { return 36; }
        template <typename... Args> static constexpr std::size_t measure(const Args &...) { return 36; }
    };
#pragma pack(pop)

    static_assert(sizeof(o_slab_header) == 36);

    // The allocator of one slab of S bytes at A: data from A upward through a
    // unit allocator, its trees and the per-page instance counters in admin pages
    // taken downward from the slab's end, below a page-bitset and the header.
    // Each side is bounded by the other's current extent. Takes no lock.
    // Final, so that its owner's calls on the hot path are direct.
    class SlabAllocator final : public Allocator
    {
    public:
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        // Writes an empty slab (nothing committed) and returns its data capacity.
        // Throws InternalException for a slab too small for its admin pages or
        // not a whole number of pages.
        static std::uint64_t formatSlab(std::shared_ptr<Prefix> prefix, Address address, std::uint32_t slab_size,
                                        std::uint64_t page_size);
        static Address headerAddr(Address address, std::uint32_t slab_size) { return address + slab_size - 36; }
        // An upper estimate of the admin pages: bitset and header, counters, a few trees.
        static std::uint64_t calculateAdminSpaceSize(std::uint64_t page_size);
        static Address getFirstAddress() { return 0; }

        // Opens a formatted slab. The initial capacities are what the catalogue
        // recorded; without them the capacity queries refuse. A header whose
        // capacity or tree addresses cannot be the slab's raises the decode error.
        // With `deferred` the slab's pages are read at its first use instead (and a
        // damaged header is found then): a slab opened and never asked costs nothing.
        SlabAllocator(std::shared_ptr<Prefix> prefix, Address address, std::uint32_t slab_size,
                      std::uint64_t page_size, std::optional<std::uint64_t> remaining_capacity = std::nullopt,
                      std::optional<std::uint64_t> lost_capacity = std::nullopt, bool deferred = false);
        SlabAllocator(const SlabAllocator &) = delete;
        SlabAllocator &operator=(const SlabAllocator &) = delete;
        virtual ~SlabAllocator();

        // Requests above a page are page-aligned; slot, realm and locality are not used.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        // These three throw BadAddressException "Invalid address: " for an address
        // outside the slab (isAllocated answers false) before the unit allocator
        // sees its slab-relative form.
        void free(Address address) override;
        // Frees where isAllocated answers true; false, nothing changed, elsewhere.
        bool tryFree(Address address);
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        AllocationInfo findAllocation(Address address) const override;
        void commit() override;
        void detach() override;
        bool inRange(Address address) const override
        {
            return address >= m_address && address < m_address + m_slab_size;
        }
        std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const override;

        // Drops every mapping and in-memory state and opens the slab again from
        // its pages, as after a rollback. The remaining capacity carries on from
        // its current value.
        void reload();

        std::uint32_t getSlabSize() const { return m_slab_size; }
        std::uint32_t size() const { return m_slab_size; }
        Address getAddress() const { return m_address; }
        const std::shared_ptr<Prefix> &getPrefix() const { return m_prefix; }
        std::uint64_t getPageSize() const { return m_page_size; }

        // From the bitset's base to the slab's end, plus the admin pages in use;
        // with reserve, plus the 20 pages kept free below them.
        std::uint64_t getAdminSpaceSize(bool with_reserve) const;
        std::uint64_t getMaxAllocSize() const;
        // What the catalogue recorded, moved by what was allocated and what the admin pages grew.
        std::uint64_t getRemainingCapacity() const;
        std::uint64_t getLostCapacity() const;
        // The next instance id of the address's page (1 to 16383); false once they are used up.
        bool tryMakeAddressUnique(Address address, std::uint16_t &instance_id);
        // Null when the page has no id left.
        UniqueAddress tryMakeAddressUnique(Address address);
        // No data group at all.
        bool empty() const;

        // The unit allocator's top (end of its highest group), slab-relative, and the admin pages in use.
        std::uint32_t getTop() const;
        std::uint64_t getAdminSpan() const;

        // Whether the slab's pages were read (always, unless opened deferred and not used yet).
        bool isOpen() const { return m_state.isOpen(); }

    private:
        struct State;

        // The open state, read at first use; safe to reach from concurrent readers.
        class LazyState
        {
        public:
            explicit LazyState(const SlabAllocator &slab);
            ~LazyState();

            State *operator->() const
            {
                State *state = m_ptr.load(std::memory_order_acquire);
                return state ? state : read();
            }
            State &operator*() const { return *operator->(); }
            void open() const { (void)operator->(); }
            bool isOpen() const { return m_ptr.load(std::memory_order_acquire) != nullptr; }
            void reset();

        private:
            const SlabAllocator &m_slab;
            mutable std::mutex m_mutex;
            mutable std::atomic<State *> m_ptr{nullptr};
            mutable std::unique_ptr<State> m_state;

            State *read() const;
        };

        std::shared_ptr<Prefix> m_prefix;
        const std::uint64_t m_address;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        const std::uint32_t m_slab_size;
        std::optional<std::uint64_t> m_initial_remaining_capacity;
        std::optional<std::uint64_t> m_initial_lost_capacity;
        mutable std::uint64_t m_initial_admin_size = 0;
        LazyState m_state;

        // Makes the state of a new State: its bounds and the admin size it starts from.
        void opened(State &state) const;
        [[noreturn]] static void invalidAddress(Address address);
        // Runs fn on the slab-relative offset of `address`; a refusal of the CRDT
        // allocator, which knows only the offset, is raised naming `address`.
        template <typename Fn> auto atOffset(Address address, Fn &&fn) const;
    };

}
