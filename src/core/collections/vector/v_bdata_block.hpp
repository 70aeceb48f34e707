#pragma once

#include <cstdint>
#include <cstring>

#include "core/collections/vector/o_bvector.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    // The handle of one block of a block vector. One handle type serves every
    // block class of an item type (the class-0 type): the record is a bare array
    // of items whose size comes from the allocator, so a slot typed for class 0
    // may hold, and delete, the handle of any class.
    template <typename T, unsigned N> class v_bdata_block : public v_object<o_block_data<T, N>>
    {
        using super_t = v_object<o_block_data<T, N>>;

    public:
        using super_t::super_t;
        v_bdata_block() = default;

        const std::byte *items() const { return this->getData()->bytes(); }
        std::byte *modifyItems() { return this->modify().bytes(); }

        // Allocates `size` bytes for a new block, zero-filled, mapped for writing
        // and listed as modified. REQUIRES: an empty handle. On failure it stays
        // empty and nothing stays allocated.
        void create(Memspace &memspace, std::uint64_t size)
        {
            this->initNew(memspace, size);
            std::memset(this->m_mem_lock.getBuffer(), 0, size);
        }

        // Frees the block in storage and leaves the handle null.
        void freeBlock()
        {
            this->m_mem_lock.release();
            this->m_memspace->free(this->m_address);
            this->m_address = 0;
            this->clearState();
        }
    };

    // The data-block shift for items of `item_size` bytes in pages of `page_size`
    // bytes: the largest k with item_size * 2^k <= page_size (0 when none is).
    constexpr std::uint32_t blockShift(std::uint64_t item_size, std::uint64_t page_size)
    {
        std::uint64_t a = 2 * item_size;
        std::uint32_t c = 0;
        while (page_size >= a) {
            a *= 2;
            ++c;
        }
        return c;
    }

    // Block factories of one item type and class, reached through the vector's
    // table. The caller owns the returned v_bdata_block<T, 0>.
    template <typename T, unsigned N> void *createNewDataBlock(Memspace &memspace)
    {
        auto *block = new v_bdata_block<T, 0>();
        try {
            const std::uint32_t data_shift = blockShift(sizeof(T), memspace.getPageSize());
            block->create(memspace, o_block_data<T, N>::measure(data_shift));
        } catch (...) {
            delete block;
            throw;
        }
        return block;
    }

    // Nothing is mapped or read until the handle is first used.
    template <typename T, unsigned N> void *createNewExistingDataBlock(mptr ptr)
    {
        return new v_bdata_block<T, 0>(ptr);
    }

    template <unsigned N> std::uint64_t getBClass()
    {
        return N;
    }

}
