#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/memory/AlgoAllocator.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/o_meta_header.hpp"

namespace tvx
{

    class Prefix;

    // The smallest multiple of alignment that is not below value.
    std::uint64_t align(std::uint64_t value, std::uint64_t alignment);

    class SlabAllocator;
    class SlabManager;
    struct SlabItem;
    template <typename T> class Recycler;

    // The allocator of a prefix. The layout: the meta header at address 0, then
    // blocks of 4 meta pages followed by N slabs, N and every address fixed by the
    // page size P and the slab size S. The meta pages hold each realm's slab
    // catalogue; realm r owns the slabs whose id mod 2 is r, and a slab manager per
    // realm serves its allocations. Everything that starts from an address finds
    // the realm from the address's slab id.
    //
    // The static members give the layout; they trust the sizes they are given,
    // which formatPrefix and the constructor check first.
    // Takes no lock: its callers serialise every call.
    class MetaAllocator : public Allocator
    {
    public:
        using Address = Allocator::Address;
        using AddressPool = std::function<Address(unsigned int)>;
        using ReversePool = std::function<unsigned int(Address)>;
        using SlabIdFunction = std::function<unsigned int(Address)>;
        using SlabFn = std::function<void(const SlabAllocator &, std::uint32_t)>;

        // The size of the meta header, the offset every layout function is built with.
        static constexpr std::uint64_t META_HEADER_SIZE = sizeof(o_meta_header);

        class Realm;
        // Both realms, realm 0 first; each operation runs on realm 0, then realm 1.
        class RealmsVector
        {
        public:
            RealmsVector();
            RealmsVector(const RealmsVector &) = delete;
            RealmsVector &operator=(const RealmsVector &) = delete;
            ~RealmsVector();

            void add(std::unique_ptr<Realm> realm);
            // Throws std::out_of_range for a realm index of 2 or more.
            Realm &at(std::uint8_t realm_id) const;
            std::size_t size() const { return m_realms.size(); }

            void commit();
            void detach();
            void flush();
            void close();
            void beginAtomic();
            void endAtomic();
            void cancelAtomic();
            std::size_t getDeferredFreeCount() const;
            // The highest tree head or node address of both realms' catalogues.
            Address getSlabMaxAddress() const;
            void forAllSlabs(const SlabFn &fn) const;

        private:
            std::vector<std::unique_ptr<Realm>> m_realms;
        };

        // Opens the allocator of a formatted prefix with the sizes stored in its
        // header. The slab cache (may be null) is shared with other prefixes and
        // must outlive this allocator. With deferred_free, frees wait for the next
        // flush. Throws InputException "Invalid meta header" when the stored header
        // makes no layout for the prefix's storage (isHeaderValid).
        MetaAllocator(std::shared_ptr<Prefix> prefix, Recycler<SlabItem> *slab_cache = nullptr,
                      bool deferred_free = true);
        MetaAllocator(const MetaAllocator &) = delete;
        MetaAllocator &operator=(const MetaAllocator &) = delete;
        // Releases everything without saving or committing.
        virtual ~MetaAllocator();

        // Allocation in a realm (0 or 1) and locality (0 or 1).
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        // The address << 14 with the slab page's next instance id (1 to 0x3FFF).
        std::optional<std::uint64_t> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                    std::uint8_t realm_id, std::uint8_t locality) override;
        std::optional<Address> tryAllocImpl(std::uint64_t size, std::uint32_t slot_num, bool aligned, bool unique,
                                            std::uint16_t &instance_id, std::uint8_t realm_id,
                                            std::uint8_t locality);

        // By address; the forms with a realm throw BadAddressException "Invalid
        // address accessed" for an address of the other realm.
        void free(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const override;
        // Whether an open section freed the address: its allocation stays until
        // the outermost end (a cancel keeps it), but what lived there is gone.
        // Outside sections no free is held so: answered without a lookup.
        bool isFreedInSection(Address address) const
        {
            return m_atomic_depth != 0 && isFreedInOpenSection(address);
        }
        AllocationInfo findAllocation(Address address) const override;
        AllocationInfo findAllocation(Address address, std::uint8_t realm_id) const override;

        // Performs the deferred frees first unless an atomic section is open, then
        // saves changed slabs and commits open slabs and the catalogue heads.
        void commit() override;
        void detach() override;
        // Performs the deferred frees.
        void flush() override;
        // Drops this prefix's slabs (only those) from the slab cache and closes the
        // managers; commits nothing.
        void close() override;

        void beginAtomic();
        void endAtomic();
        // After the prefix discarded the section's pages.
        void cancelAtomic();

        // A new slab reserved for a numbered slot.
        std::shared_ptr<SlabAllocator> reserveNewSlab(std::uint8_t realm_id);
        // The reserved slab at the address; the size is not consulted.
        std::shared_ptr<SlabAllocator> openReservedSlab(Address address, std::uint64_t size);
        std::uint32_t getSlabId(Address address) const { return m_slab_id(address); }
        std::uint64_t getRemainingCapacity(std::uint32_t slab_id);

        // The first address of slab 0, where a fixture keeps its root record.
        Address getFirstAddress() const;
        // The slabs of both realms.
        std::uint64_t getSlabCount() const;
        std::size_t getDeferredFreeCount() const;
        // Realm 0's slabs by id, then realm 1's, each with its id.
        void forAllSlabs(const SlabFn &fn) const;
        Recycler<SlabItem> *getSlabRecyclerPtr() const { return m_slab_cache; }
        const o_meta_header &getHeader() const { return m_header; }
        std::uint32_t getAtomicDepth() const { return m_atomic_depth; }

        // A memory space over the meta pages. Changes state though const: every
        // meta page index below 0xFFFFFFFF counts as allocated afterwards, so that
        // existing trees can be opened in it.
        Memspace createMetaspace() const;

        // Slabs per block: at most a quarter page of 12-byte catalogue items (less
        // 8), and few enough that the first block ends below 4 GiB.
        static std::uint64_t getSlabCount(std::uint64_t page_size, std::uint64_t slab_size);

        // Meta page index -> its address.
        static AddressPool getAddressPool(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size);
        // Address of a meta page -> its index. Throws InternalException "Invalid
        // meta-address pool address: " for an address that is not page-aligned
        // inside its block; a page-aligned address in a slab is not rejected.
        static ReversePool getReverseAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                 std::uint64_t slab_size);
        // Any address inside a slab -> that slab's id (meaningless elsewhere).
        static SlabIdFunction getSlabIdFunction(std::uint64_t offset, std::uint64_t page_size,
                                                std::uint64_t slab_size);

        // Writes the meta header and the four empty catalogue trees of a new prefix
        // (on meta pages 0 to 3); commits nothing. Throws InputException "Invalid
        // page size: " unless P is a power of two of at least 2048 equal to the
        // storage's, and
        // "Invalid slab size: " unless S fits the layout (checkLayout).
        static void formatPrefix(std::shared_ptr<Prefix> prefix, std::uint64_t page_size, std::uint64_t slab_size);
        // A copy of the stored header; nothing is checked.
        static o_meta_header getMetaHeader(std::shared_ptr<Prefix> prefix);

        enum class LayoutError
        {
            none,
            page_size,
            slab_size
        };
        // Whether P and S make a layout whose slabs can be formatted and addressed
        // in 32 bits: P a power of two of at least 2048 equal to the storage's; S a
        // multiple of P
        // below 4 GiB, with room for the admin pages and 20 pages of reserve, at
        // least one slab per block, and one counter per page within the limited
        // vector.
        static LayoutError checkLayout(std::uint64_t page_size, std::uint64_t slab_size,
                                       std::uint64_t storage_page_size);
        // checkLayout of a stored header, and its four tree heads on meta pages.
        static bool isHeaderValid(const o_meta_header &header, std::uint64_t storage_page_size);

    private:
        std::shared_ptr<Prefix> m_prefix;
        o_meta_header m_header;
        // createMetaspace (const) sets its count.
        mutable AlgoAllocator m_meta_pages;
        Memspace m_metaspace;
        RealmsVector m_realms;
        Recycler<SlabItem> *m_slab_cache;
        SlabIdFunction m_slab_id;
        std::function<Address(unsigned int)> m_slab_address;
        // The slab of the last free, [begin, end) and id: the frees that follow
        // mostly fall into the same one.
        Address m_free_slab_begin = 0;
        Address m_free_slab_end = 0;
        std::uint32_t m_free_slab_id = 0;
        std::uint32_t m_atomic_depth = 0;
        // Each realm's manager, for the hot path: no range check on a realm
        // taken from a slab id.
        SlabManager *m_managers[2] = {nullptr, nullptr};

        bool isFreedInOpenSection(Address address) const;
        // The manager of a realm given by the caller; std::out_of_range for 2 and above.
        SlabManager &managerAt(std::uint8_t realm_id) const;
        // The manager of the address's realm, with the address's slab id.
        SlabManager &managerOf(Address address, std::uint32_t &slab_id) const;
        // As managerOf, refusing an address outside the realm.
        SlabManager &managerOf(Address address, std::uint8_t realm_id, std::uint32_t &slab_id) const;
    };

    // Slab id -> the address of the slab's first byte.
    std::function<Allocator::Address(unsigned int)> getSlabAddressFunction(std::uint64_t offset,
                                                                           std::uint64_t page_size,
                                                                           std::uint64_t slab_size);

}
