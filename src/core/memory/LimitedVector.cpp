/*
 * Stores an array of fixed-size values in pages taken from a Memspace. The root page holds 8-byte
 * slots: slot 0 counts the allocated blocks, and slot b + 1 holds the address of block b, or 0
 * while it has none. An index splits into a block number and an offset, and openBlock opens the
 * page behind that number or allocates and registers a new one.
 */
#include "core/memory/LimitedVector.hpp"

#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Memspace.hpp"

namespace tvx
{

    template <typename T>
    LimitedVector<T>::LimitedVector(Memspace &memspace, std::uint64_t page_size, T value_limit)
        : m_memspace(memspace)
        , m_page_size(page_size)
        , m_value_limit(value_limit)
        , m_root(memspace, memspace.alloc(page_size), page_size)
    {
        // openBlock takes any nonzero slot for a block address, so leftover bytes in the new page
        // would be opened as blocks.
        m_root.zero();
    }

    // Attaches to an existing root and keeps its contents. The page size must be the one it was
    // built with, since slot and value positions follow from it.
    template <typename T>
    LimitedVector<T>::LimitedVector(Memspace &memspace, Address root, std::uint64_t page_size, T value_limit)
        : m_memspace(memspace)
        , m_page_size(page_size)
        , m_value_limit(value_limit)
        , m_root(memspace, root, page_size)
    {
    }

    template <typename T> std::uint64_t LimitedVector<T>::getMaxBlockCount() const
    {
        if (m_page_size % sizeof(std::uint64_t) != 0) {
            throwNow(THROWF(InternalException)
                     << "LimitedVector: page size must be a multiple of address size: " << m_page_size);
        }
        // Slot 0 is included: 4096 / 8 gives 512 slots, so blocks 0 to 510 fit and openBlock
        // rejects 511.
        return m_page_size / sizeof(std::uint64_t);
    }

    template <typename T> std::uint64_t LimitedVector<T>::getBlockSize() const
    {
        if (m_page_size % sizeof(T) != 0) {
            throwNow(THROWF(InternalException)
                     << "LimitedVector: page size must be a multiple of value size: " << m_page_size);
        }
        return m_page_size / sizeof(T);
    }

    template <typename T> typename LimitedVector<T>::BlockPtr &LimitedVector<T>::openBlock(std::uint64_t block_num)
    {
        // Slot block_num + 1 of the root must lie inside the root page.
        if (block_num + 1 >= getMaxBlockCount()) {
            throwNow(THROWF(InternalException) << "LimitedVector: block number out of range: " << block_num);
        }
        if (block_num >= m_blocks.size()) {
            m_blocks.resize(block_num + 1);
        }
        const std::uint64_t address = m_root.get(block_num + 1);
        if (address != 0) {
            m_blocks[block_num] = BlockPtr(m_memspace, address, m_page_size);
            return m_blocks[block_num];
        }
        BlockPtr block(m_memspace, m_memspace.alloc(m_page_size), m_page_size);
        block.zero();
        m_root.set(block_num + 1, block.getAddress());
        // Counts allocated blocks, not the highest number: opening only block 3 leaves 1 here.
        m_root.set(0, m_root.get(0) + 1);
        m_blocks[block_num] = std::move(block);
        return m_blocks[block_num];
    }

    template <typename T> void LimitedVector<T>::reserve(std::uint64_t n)
    {
        // Includes the block of index n itself: with 2048 values a block, reserve(2048) covers
        // blocks 0 and 1, and reserve(0) covers block 0.
        const std::uint64_t last = n / getBlockSize();
        for (std::uint64_t i = 0; i <= last; ++i) {
            getBlock(i);
        }
    }

    template <typename T> T LimitedVector<T>::get(std::uint64_t i)
    {
        const std::uint64_t block_size = getBlockSize();
        // With 2048 values a block, index 5000 is offset 904 of block 2.
        return getBlock(i / block_size).get(i % block_size);
    }

    template <typename T> void LimitedVector<T>::set(std::uint64_t i, T value)
    {
        const std::uint64_t block_size = getBlockSize();
        getBlock(i / block_size).set(i % block_size, value);
    }

    template <typename T> void LimitedVector<T>::commit()
    {
        m_root.commit();
        for (auto &block : m_blocks) {
            block.commit();
        }
    }

    template <typename T> void LimitedVector<T>::detach()
    {
        m_root.detach();
        for (auto &block : m_blocks) {
            block.detach();
        }
        m_blocks.clear();
    }

    // The members are defined in this source file, so another value type needs its own
    // instantiation here to link.
    template class LimitedVector<unsigned short>;

}
