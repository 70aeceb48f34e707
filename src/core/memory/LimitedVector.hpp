#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory/Address.hpp"
#include "core/serialization/Base.hpp"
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

        // A record of exactly one page.
        class PagePtr : public v_ptr<o_null>
        {
        public:
            PagePtr() = default;
            PagePtr(Memspace &memspace, Address address, std::uint64_t page_size) : v_ptr<o_null>(memspace, address)
            {
                this->m_cached_size = static_cast<std::uint32_t>(page_size);
            }

            template <typename V> V get(std::size_t i) const
            {
                V value;
                std::memcpy(&value, static_cast<const std::byte *>(this->m_mem_lock.getBuffer()) + i * sizeof(V),
                            sizeof(V));
                return value;
            }
            // The value at i, mapping the page for reading first.
            template <typename V> V read(std::size_t i) const
            {
                this->assureInitialized();
                return get<V>(i);
            }
            // Maps the page for writing and stores the value at i.
            template <typename V> void write(std::size_t i, V value)
            {
                std::memcpy(reinterpret_cast<std::byte *>(&this->modify()) + i * sizeof(V), &value, sizeof(V));
            }
            // Maps the page for writing and zeroes it.
            void zero(std::uint64_t page_size);
        };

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
        PagePtr &getBlock(std::uint64_t block_num);
        // Makes every block from 0 through the one holding element n exist.
        void reserve(std::uint64_t n);

        T get(std::uint64_t i);
        void set(std::uint64_t i, T value);

        Address getAddress() const { return m_root.getAddress(); }
        T getValueLimit() const { return m_value_limit; }
        // The number of blocks made, as the root records it.
        std::uint64_t getBlockCount() const { return m_root.template read<std::uint64_t>(0); }
        // Commits the root and every cached block; detach also empties the cache.
        void commit();
        void detach();

    private:
        Memspace &m_memspace;
        const std::uint64_t m_page_size;
        const T m_value_limit;
        PagePtr m_root;
        std::vector<PagePtr> m_blocks;
    };

}
