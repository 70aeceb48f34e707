/*
 * Lays out a bitset and the pages it tracks on one side of a start address, then builds a memory
 * space that allocates from those pages. Both addresses come from the same aligned edge, so the
 * bitset and the page base stay consistent. The bitset is reached through an inner space, which
 * must exist before the allocator and outlive it.
 */
#include "core/memory/BitSpace.hpp"

#include "core/memory/utils.hpp"

namespace tvx
{

    namespace
    {
        // The page-aligned end (or start) that the bitset record lies against.
        Allocator::Address edgeOf(Allocator::Address start, std::uint64_t size, std::uint64_t page_size, int direction)
        {
            return alignWideRange(start, size, page_size, direction);
        }
    }

    template <unsigned int N>
    Allocator::Address BitSpace<N>::bitsetAddress(Address start, std::uint64_t page_size, int direction)
    {
        const Address edge = edgeOf(start, N / 8, page_size, direction);
        // For N = 16384 the record takes 2048 bytes. With the edge at 65536 and 4096-byte pages,
        // going down puts the bitset at 63488 and the page base at 61440; going up gives 65536 and
        // 69632.
        return direction <= 0 ? Address(edge - N / 8) : edge;
    }

    template <unsigned int N>
    Allocator::Address BitSpace<N>::baseAddress(Address start, std::uint64_t page_size, int direction)
    {
        const Address edge = edgeOf(start, N / 8, page_size, direction);
        if (direction <= 0) {
            return alignAddress(edge - N / 8, page_size, -1);
        }
        return alignAddress(edge + N / 8, page_size, 1);
    }

    template <unsigned int N>
    BitSpace<N>::BitSpace(std::shared_ptr<Prefix> prefix, Address start, std::uint64_t page_size, int direction)
        : Memspace(prefix, nullptr)
        , m_bit_page_size(page_size)
        , m_internal(prefix, nullptr)
        , m_bitset_allocator(std::make_shared<AllocatorT>(
              BitsetT(m_internal, bitsetAddress(start, page_size, direction)),
              baseAddress(start, page_size, direction), page_size, direction))
    {
        // The base is built without an allocator because the allocator needs m_internal, a member
        // that does not exist until the base is complete.
        init(std::move(prefix), m_bitset_allocator);
    }

    // Members are destroyed before the base, so a pointer left in the base would keep the
    // allocator alive after m_internal is gone.
    template <unsigned int N> BitSpace<N>::~BitSpace()
    {
        // The allocator's bitset handle refers to the internal space: let it go first.
        m_allocator_ptr.reset();
        m_allocator = nullptr;
    }

    // The member bodies are visible only in this source, so another N needs its own instantiation
    // here to link.
    template class BitSpace<16384u>;

}
