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

    // The layout of a prefix: the meta header at address 0, then blocks of 4 meta
    // pages followed by N slabs, N and every address fixed by the page size P and
    // the slab size S. The meta pages hold each realm's slab catalogue.
    //
    // The static members give the layout; they trust the sizes they are given,
    // which formatPrefix and the opening of a prefix check first.
    class MetaAllocator
    {
    public:
        using Address = Allocator::Address;
        using AddressPool = std::function<Address(unsigned int)>;
        using ReversePool = std::function<unsigned int(Address)>;
        using SlabIdFunction = std::function<unsigned int(Address)>;

        // The size of the meta header, the offset every layout function is built with.
        static constexpr std::uint64_t META_HEADER_SIZE = sizeof(o_meta_header);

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
        // page size: " unless P is a power of two equal to the storage's, and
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
        // in 32 bits: P a power of two equal to the storage's; S a multiple of P
        // below 4 GiB, with room for the admin pages and 20 pages of reserve, at
        // least one slab per block, and one counter per page within the limited
        // vector.
        static LayoutError checkLayout(std::uint64_t page_size, std::uint64_t slab_size,
                                       std::uint64_t storage_page_size);
        // checkLayout of a stored header, and its four tree heads on meta pages.
        static bool isHeaderValid(const o_meta_header &header, std::uint64_t storage_page_size);
    };

    // Slab id -> the address of the slab's first byte.
    std::function<Allocator::Address(unsigned int)> getSlabAddressFunction(std::uint64_t offset,
                                                                           std::uint64_t page_size,
                                                                           std::uint64_t slab_size);

}
