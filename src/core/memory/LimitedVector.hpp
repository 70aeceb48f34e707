#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory/Address.hpp"
#include "core/serialization/micro_array.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx
{

    // A persistent vector of values T in blocks of one page, made on demand. A
    // root page of P / 8 u64 values holds the number of blocks made (value 0)
    // and the address of block i (value i + 1, 0 while it does not exist), so at
    // most P / 8 - 1 blocks can be recorded. A block is P / sizeof(T) values,
    // zero when made. The value limit is kept for the vector's user. Handles of
    // the root and of the blocks used are cached in memory.
    template <typename T> class LimitedVector
    {
    public:
        using Address = AddressType<std::uint64_t>;

        // A bare array of V filling one page (no header).
        template <typename V> class PagePtr : public v_ptr<o_unbound_array<V>>
        {
        public:
            PagePtr() = default;
            PagePtr(Memspace &memspace, Address address, std::uint64_t page_size)
                : v_ptr<o_unbound_array<V>>(memspace, address)
            {
                this->m_cached_size = static_cast<std::uint32_t>(page_size);
            }

            V get(std::size_t i) const { return this->getData()->get(i); }
            // Maps the page for writing and stores the value.
            void set(std::size_t i, V value) { this->modify().set(i, value); }
            // Maps the page for writing and fills it with zeros.
            void zero() { std::memset(static_cast<void *>(&this->modify()), 0, *this->getCachedSize()); }
        };
        using RootPtr = PagePtr<std::uint64_t>;
        using BlockPtr = PagePtr<T>;

        // Creates the root (one page allocated in the memory space, zeroed); no blocks.
        LimitedVector(Memspace &memspace, std::uint64_t page_size, T value_limit);
        // Opens the vector whose root is at the address.
        LimitedVector(Memspace &memspace, Address root, std::uint64_t page_size, T value_limit);
        LimitedVector(const LimitedVector &) = delete;
        LimitedVector &operator=(const LimitedVector &) = delete;

        // P / 8; throws InternalException when P is not a multiple of 8.
        std::uint64_t getMaxBlockCount() const;
        // P / sizeof(T); throws InternalException when P is not a multiple of it.
        std::uint64_t getBlockSize() const;
        // The block, made (zeroed, recorded in the root) when missing. Throws
        // InternalException, writing nothing, for a block the root cannot record.
        // Inline when cached: every unique allocation asks its page's block.
        BlockPtr &getBlock(std::uint64_t block_num)
        {
            if (block_num < m_blocks.size() && m_blocks[block_num]) {
                return m_blocks[block_num];
            }
            return openBlock(block_num);
        }
        // Makes every block from 0 through the one holding element n exist.
        void reserve(std::uint64_t n);

        T get(std::uint64_t i);
        void set(std::uint64_t i, T value);

        Address getAddress() const { return m_root.getAddress(); }
        T getValueLimit() const { return m_value_limit; }
        // The number of blocks made, as the root records it.
        std::uint64_t getBlockCount() const { return m_root.get(0); }
        // Commits the root and every cached block; detach also empties the cache.
        void commit();
        void detach();

    private:
        Memspace &m_memspace;
        const std::uint64_t m_page_size;
        const T m_value_limit;
        RootPtr m_root;
        std::vector<BlockPtr> m_blocks;

        // getBlock of a block not cached: opened, or made when missing.
        BlockPtr &openBlock(std::uint64_t block_num);
    };

}
