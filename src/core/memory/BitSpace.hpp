#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/BitsetAllocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/VFixedBitset.hpp"

namespace tvx
{

    // A memory space whose allocator hands out whole pages next to a start
    // address, tracked by a bitset of N bits placed beside that address (a slab
    // passes its header's address and direction -1: the bitset just below the
    // header, the pages below the bitset's page). The bitset record must exist
    // (VFixedBitset::create). Handles opened in it keep pointers to it: it is
    // neither copied nor moved.
    template <unsigned int N> class BitSpace : public Memspace
    {
    public:
        using BitsetT = VFixedBitset<N>;
        using AllocatorT = BitsetAllocator<BitsetT>;

        BitSpace(std::shared_ptr<Prefix> prefix, Address start, std::uint64_t page_size, int direction);
        BitSpace(const BitSpace &) = delete;
        BitSpace &operator=(const BitSpace &) = delete;
        ~BitSpace() override;

        // Where the bitset of a space started at `start` lies, and the base of its pages.
        static Address bitsetAddress(Address start, std::uint64_t page_size, int direction);
        static Address baseAddress(Address start, std::uint64_t page_size, int direction);

        AllocatorT &getBitsetAllocator() const { return *m_bitset_allocator; }

    private:
        std::uint64_t m_bit_page_size;
        // Maps the bitset record; it has no allocator of its own.
        Memspace m_internal;
        std::shared_ptr<AllocatorT> m_bitset_allocator;
    };

}
