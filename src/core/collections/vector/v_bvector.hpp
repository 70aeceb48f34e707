#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/collections/vector/o_bvector.hpp"
#include "core/collections/vector/v_bdata_block.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/threading/progressive_mutex.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    namespace bvector_detail
    {
        // InternalException "Block vector: unsupported page size " + the size.
        [[noreturn]] void throwUnsupportedPageSize(std::uint64_t page_size);
        // InternalException "Block vector: position out of range".
        [[noreturn]] void throwPositionOutOfRange();
        // BadAddressException "Invalid address access".
        [[noreturn]] void throwBadAddress();

        // x >> s, 0 once every bit is shifted out.
        constexpr std::uint64_t shr(std::uint64_t x, std::uint64_t s) { return s >= 64 ? 0 : x >> s; }
        constexpr std::int32_t shr(std::int32_t x, std::int64_t s) { return s >= 32 ? 0 : x >> s; }
    }

    // The (level, index) of one block; level 0 holds the data blocks.
    using block_key = std::pair<std::int32_t, std::int32_t>;

    struct b_key_hash
    {
        std::size_t operator()(const block_key &key) const noexcept
        {
            return static_cast<std::size_t>(static_cast<std::int64_t>(key.first) * 113 +
                                            static_cast<std::int64_t>(key.second));
        }
    };

    // A persistent array of fixed-size items of T in blocks, under one 34-byte
    // root record. A vector of up to half a full block keeps one small block of
    // the next power of two of its size; a larger one keeps full blocks of 2^k
    // items under a tree of pointer blocks of 2^m addresses.
    //
    // Threads: several may read at once (getItem, iterators); both block caches
    // are guarded by m_mutex. Everything that changes the stored vector (setItem,
    // growth, shrinking, destroy) REQUIRES that the owner keeps every other user
    // out. A block returned by getDataBlock is valid until the next load into
    // the slot. Positions passed to reads must be below the size.
    //
    // Damaged bytes: opening refuses a record smaller than its allocation needs
    // and a page size that gives no usable geometry; a null block address where
    // a block must exist, and a block whose allocation is smaller than the bytes
    // the vector reads of it, raise BadAddressException. Nothing else is validated.
    template <typename T, typename AddrT = AddressType<std::uint64_t>>
    class v_bvector : public v_object<o_bvector<AddrT>>
    {
        // Items are copied as bytes (std::pair qualifies though its assignment is not trivial).
        static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>,
                      "items are copied as bytes");
        static_assert(sizeof(AddrT) == 8, "pointer blocks hold 8-byte addresses");

        using super_t = v_object<o_bvector<AddrT>>;
        using record_t = o_bvector<AddrT>;

    public:
        using DataBlockT = v_bdata_block<T, 0>;
        using PtrBlockT = v_bdata_block<AddrT, 0>;
        using scoped_lock = progressive_mutex::scoped_lock;
        using Address = AddrT;

        // Block classes 0..MAX_BCLASS: a full data block holds at most 2^16 items.
        static constexpr std::uint32_t MAX_BCLASS = 16;

        struct Interface
        {
            void *(*m_create_new)(Memspace &);
            void *(*m_create_existing)(mptr);
            std::uint64_t (*m_get_bclass)();
        };

    private:
        template <std::size_t... N> static constexpr std::array<Interface, sizeof...(N)> makeInterfaceArray(std::index_sequence<N...>)
        {
            return {Interface {&createNewDataBlock<T, N>, &createNewExistingDataBlock<T, N>, &tvx::getBClass<N>}...};
        }

    public:
        // One entry per block class. Built at compile time, so it is complete
        // before any vector is used, in every translation unit.
        static constexpr std::array<Interface, MAX_BCLASS + 1> m_interface_array =
            makeInterfaceArray(std::make_index_sequence<MAX_BCLASS + 1>());

        // An empty handle: no record, for initUnique.
        v_bvector() = default;

        // A new, empty vector at a plain address, left mapped for writing. Throws
        // InternalException "Block vector: unsupported page size ..." when the
        // space's page size gives no usable geometry for T.
        explicit v_bvector(Memspace &memspace, FlagSet<BVectorOptions> options = {},
                           FlagSet<AccessOptions> access_mode = {})
        {
            const std::uint64_t page_size = memspace.getPageSize();
            if (!setGeometry(page_size)) {
                bvector_detail::throwUnsupportedPageSize(page_size);
            }
            const bool fixed = options[BVectorOptions::fixed_block];
            this->initNew(memspace, fixed ? page_size : sizeof(record_t), access_mode);
            writeNewRecord(page_size, options);
        }

        // Opens and verifies the vector at the address: `size` 0 takes the record
        // size from the allocator. BadAddressException "Invalid address access"
        // when the allocation is too small for the record or the stored page size
        // gives no usable geometry.
        v_bvector(tag_verified, mptr ptr, std::uint64_t size = 0, FlagSet<AccessOptions> access_mode = {})
            : super_t(tag_verified(), ptr, size, access_mode)
        {
            openGeometry();
        }

        // Opens without verifying the options against the allocation; maps the
        // record to read its page size. BadAddressException "Invalid address
        // access" when the allocation cannot hold the record or the page size gives
        // no usable geometry.
        v_bvector(Memspace &memspace, Address address) : super_t(mptr(memspace, address)) { openPlain(); }
        explicit v_bvector(mptr ptr) : super_t(ptr) { openPlain(); }

        v_bvector(const v_bvector &) = delete;
        v_bvector &operator=(const v_bvector &) = delete;
        // Releases the transient handle only; the stored vector stays.
        ~v_bvector() = default;

        // Creates a new, empty vector at a unique address on this empty handle and
        // returns its instance id, for the owner to store in the header. A failure
        // leaves the handle empty, naming no memory space: its owner holds no
        // reference on one yet.
        std::uint16_t initUnique(Memspace &memspace, FlagSet<AccessOptions> access_mode = {})
        {
            const std::uint64_t page_size = memspace.getPageSize();
            if (!setGeometry(page_size)) {
                bvector_detail::throwUnsupportedPageSize(page_size);
            }
            const std::uint8_t locality = access_mode[AccessOptions::no_cache] ? 1 : 0;
            const UniqueAddress unique(memspace.allocUnique(sizeof(record_t), 0, 0, locality));
            const std::uint64_t address = unique.getAddress();
            try {
                this->m_memspace = &memspace;
                this->m_address = address;
                this->m_mem_lock =
                    memspace.getPrefix().mapRange(address, sizeof(record_t), access_mode | AccessOptions::write);
                this->m_mem_lock.modify();
                this->m_resource_flags.exchange(vtypeless::RESOURCE_MAPPED);
                this->m_access_mode = access_mode;
                memspace.addModified(this);
            } catch (...) {
                this->m_mem_lock.release();
                this->m_address = 0;
                this->m_memspace = nullptr;
                this->clearState();
                memspace.free(address);
                throw;
            }
            writeNewRecord(page_size, {});
            return unique.getInstanceId();
        }

        std::uint64_t size() const { return (*this)->m_size; }
        bool empty() const { return size() == 0; }

        std::uint32_t getDataShift() const { return m_data_shift; }
        std::uint32_t getDataMask() const { return m_data_mask; }
        std::uint32_t getPtrShift() const { return m_ptr_shift; }
        std::uint32_t getPtrMask() const { return m_ptr_mask; }

        // The block class of the current size, cached: 0 with fixed_block or past
        // half a full block, k + 1 (no block) when empty.
        std::uint64_t getBClass() const
        {
            const std::uint64_t word = m_bclass.load(std::memory_order_acquire);
            if (word & BCLASS_VALID) {
                return word & ~BCLASS_VALID;
            }
            const std::uint64_t bclass = bclassFor(size());
            m_bclass.store(bclass | BCLASS_VALID, std::memory_order_release);
            return bclass;
        }

        // The smallest block class that holds `count` items (0 with fixed_block).
        std::uint64_t bclassFor(std::uint64_t count) const
        {
            if ((*this)->getOptions()[BVectorOptions::fixed_block]) {
                return 0;
            }
            std::uint32_t b = std::uint32_t(1) << (m_data_shift - 1);
            std::uint64_t c = 0;
            while (b != 0 && b >= count) {
                b >>= 1;
                ++c;
            }
            return count == 0 ? c + 1 : c;
        }

        // -1 when empty, 0 while the root is the only data block.
        std::int32_t getDepth() const { return depthOf(size()); }

        // The address of the block named by the key, walked from the root through
        // the cached pointer blocks. `lock` is the caller's hold on m_mutex in any
        // state; it may come back unique.
        Address getBlockPtr(block_key key, scoped_lock &lock) const
        {
            if (lock.getState() == 0) {
                lock.lock();
            }
            const std::int32_t depth = getDepth();
            Address address = (*this)->getFirstBlockAddr();
            if (key.first >= depth) {
                if (depth >= 0 && address == 0) {
                    bvector_detail::throwBadAddress();
                }
                return address;
            }
            if (address == 0) {
                bvector_detail::throwBadAddress();
            }
            std::int32_t level = depth;
            std::int32_t index = 0;
            for (;;) {
                PtrBlockT &block = cachedPtrBlock({level, index}, address, lock);
                --level;
                index = bvector_detail::shr(key.second, std::int64_t(level - key.first) * m_ptr_shift);
                address = readSlot(block, std::uint32_t(index) & m_ptr_mask);
                if (address == 0) {
                    bvector_detail::throwBadAddress();
                }
                if (level == key.first) {
                    return address;
                }
            }
        }

        // The cached pointer block for the key, opened over `address` when missing.
        PtrBlockT &modifyPtrBlock(Address address, block_key key, scoped_lock &lock) const
        {
            if (lock.getState() == 0) {
                lock.lock();
            }
            return cachedPtrBlock(key, address, lock);
        }

        // The data block named by the key, through the last-block slot. Valid
        // until the next load into the slot.
        DataBlockT &getDataBlock(block_key key) const
        {
            scoped_lock lock(m_mutex);
            return loadSlot(key, lock);
        }

        // The positions of the data block that would hold the position, not
        // limited by the size.
        std::pair<std::uint64_t, std::uint64_t> getDataBlockRange(std::uint64_t position) const
        {
            // An empty vector's class names no block: take the full block's range.
            const std::uint64_t shift = m_data_shift - std::min<std::uint64_t>(getBClass(), m_data_shift);
            const std::uint64_t block = position >> shift;
            return {block << shift, (block + 1) << shift};
        }

        T getItem(std::uint64_t position) const
        {
            scoped_lock lock(m_mutex);
            const DataBlockT &block = loadSlot(dataKey(position), lock);
            T item;
            std::memcpy(&item, block.items() + itemOffset(position), sizeof(T));
            return item;
        }

        // The bytes of the item at the position, in the block the slot holds
        // (loaded first when it holds another): valid until the next load into
        // the slot. For an owner that keeps every other user of the vector out
        // while it reads, so that a read in the slot's block may take no lock.
        // REQUIRES: no other thread uses the vector meanwhile.
        const std::byte *itemBytesExclusive(std::uint64_t position) const
        {
            const block_key key = dataKey(position);
            if (!m_last_block || m_last_block_pos != key) {
                scoped_lock lock(m_mutex);
                loadSlot(key, lock);
            }
            return m_last_block->items() + itemOffset(position);
        }

        // The writable bytes of the item at the position, in the block the slot
        // now holds: valid until the next load into the slot.
        std::byte *modifyItemBytes(std::uint64_t position)
        {
            scoped_lock lock(m_mutex);
            DataBlockT &block = loadSlot(dataKey(position), lock);
            return block.modifyItems() + itemOffset(position);
        }

        // Stores the item, first growing the vector to position + 1 items when it
        // is shorter. InternalException "Block vector: position out of range",
        // changing nothing, when that growth would exceed 2^32 - 1 items.
        void setItem(std::uint64_t position, const T &item)
        {
            const std::uint64_t current = size();
            if (position >= current) {
                if (position - current >= UINT32_MAX) {
                    bvector_detail::throwPositionOutOfRange();
                }
                growBy(static_cast<std::uint32_t>(position - current + 1));
            }
            scoped_lock lock(m_mutex);
            DataBlockT &block = loadSlot(dataKey(position), lock);
            std::memcpy(block.modifyItems() + itemOffset(position), &item, sizeof(T));
        }

        // Raises the size by n: fills the last block, enlarges a small first
        // block, appends full blocks and their pointer blocks. The new positions
        // of new blocks hold zero items; the free tail of the former last block
        // keeps what it held. On failure the size covers existing blocks only.
        void growBy(std::uint32_t n)
        {
            std::uint64_t count = n;
            std::uint64_t current = size();
            bool enlarge = true;
            if (current == 0) {
                setBClass(bclassFor(count));
                if (count == 0) {
                    return;
                }
                enlarge = false;
            } else {
                const std::uint64_t shift = m_data_shift - getBClass();
                const std::uint64_t held = (((current - 1) >> shift) + 1) << shift;
                const std::uint64_t step = std::min(count, held - current);
                setSize(current + step);
                count -= step;
            }
            while (count > 0) {
                current = size();
                std::uint64_t step;
                if (getBClass() != 0 && enlarge) {
                    growBlock(bclassFor(current + count));
                    step = std::min(count, (std::uint64_t(1) << (m_data_shift - getBClass())) - current);
                } else {
                    const std::uint64_t capacity = std::uint64_t(1) << (m_data_shift - getBClass());
                    push_block();
                    step = std::min(count, capacity);
                }
                setSize(current + step);
                count -= step;
                enlarge = true;
            }
        }

        // Replaces the only data block by one of class c, copying the items both
        // hold, and makes it the root. REQUIRES: at most one data block.
        void growBlock(std::uint64_t bclass)
        {
            const std::uint64_t old_bclass = getBClass();
            if (bclass == old_bclass) {
                return;
            }
            scoped_lock lock(m_mutex);
            lock.uniqueLock();
            DataBlockT &old_block = loadSlot({0, 0}, lock);
            std::unique_ptr<DataBlockT> new_block(newDataBlock(bclass));
            try {
                const std::uint64_t bytes = sizeof(T) << (m_data_shift - std::max(bclass, old_bclass));
                std::memcpy(new_block->modifyItems(), old_block.items(), bytes);
                old_block.freeBlock();
            } catch (...) {
                new_block->freeBlock();
                throw;
            }
            setBClass(bclass);
            this->modify().m_first_block_addr = new_block->getAddress();
            m_last_block = std::move(new_block);
            m_last_block_pos = {0, 0};
        }

        // Appends one data block of the vector's class after the last one and
        // links it into the tree. The size is not changed here.
        void push_block()
        {
            const std::uint64_t bclass = getBClass();
            std::unique_ptr<DataBlockT> block(newDataBlock(bclass));
            const std::uint64_t current = size();
            try {
                if ((current >> (m_data_shift - bclass)) == 0) {
                    this->modify().m_first_block_addr = block->getAddress();
                    return;
                }
                const auto index = static_cast<std::int32_t>(current >> m_data_shift);
                PtrBlockT *parent;
                {
                    scoped_lock lock(m_mutex);
                    parent = &createPtrBlock({1, index >> m_ptr_shift}, lock);
                }
                writeSlot(*parent, std::uint32_t(index) & m_ptr_mask, block->getAddress());
            } catch (...) {
                block->freeBlock();
                throw;
            }
        }

        // The pointer block named by the key (level >= 1): cached, opened from the
        // tree, or created and linked below its parent or above the current root.
        // On failure no entry for the key stays cached.
        PtrBlockT &createPtrBlock(block_key key, scoped_lock &lock)
        {
            for (;;) {
                if (lock.getState() == 0) {
                    lock.lock();
                }
                if (auto it = m_ptr_blocks.find(key); it != m_ptr_blocks.end()) {
                    return *it->second;
                }
                if (lock.upgradeToUniqueLock()) {
                    break;
                }
                lock.lock();
            }
            std::shared_ptr<PtrBlockT> &entry = m_ptr_blocks[key];
            try {
                const auto [level, index] = key;
                const std::uint64_t current = size();
                const std::int32_t depth = depthOf(current);
                if (current == 0 || level >= depth + 1) {
                    auto block = newPtrBlock();
                    try {
                        writeSlot(*block, 0, (*this)->getFirstBlockAddr());
                        this->modify().m_first_block_addr = block->getAddress();
                    } catch (...) {
                        block->freeBlock();
                        throw;
                    }
                    entry = std::move(block);
                } else if (level == depth && index == 0) {
                    entry = openPtrBlock((*this)->getFirstBlockAddr());
                } else if (std::uint64_t(index) >
                           bvector_detail::shr(current - 1, std::uint64_t(level) * m_ptr_shift + m_data_shift)) {
                    auto block = newPtrBlock();
                    try {
                        PtrBlockT &parent = createPtrBlock({level + 1, index >> m_ptr_shift}, lock);
                        writeSlot(parent, std::uint32_t(index) & m_ptr_mask, block->getAddress());
                    } catch (...) {
                        block->freeBlock();
                        throw;
                    }
                    entry = std::move(block);
                } else {
                    const block_key parent_key {level + 1, index >> m_ptr_shift};
                    PtrBlockT *parent;
                    if (auto it = m_ptr_blocks.find(parent_key); it != m_ptr_blocks.end() && it->second) {
                        parent = it->second.get();
                    } else {
                        parent = &cachedPtrBlock(parent_key, getBlockPtr(parent_key, lock), lock);
                    }
                    const Address child = readSlot(*parent, std::uint32_t(index) & m_ptr_mask);
                    if (child == 0) {
                        bvector_detail::throwBadAddress();
                    }
                    entry = openPtrBlock(child);
                }
            } catch (...) {
                m_ptr_blocks.erase(key);
                throw;
            }
            return *entry;
        }

        // Removes the last n items, freeing the blocks left empty and lowering the
        // tree; a vector shrinking into its first block moves to the smallest
        // block that holds it. InternalException "Block vector: position out of
        // range", changing nothing, when n exceeds the size.
        void pop_back(std::uint64_t n)
        {
            if (n == 0) {
                return;
            }
            if (n > size()) {
                bvector_detail::throwPositionOutOfRange();
            }
            auto last = static_cast<std::int32_t>((size() - 1) >> m_data_shift);
            const std::uint64_t bclass = getBClass();
            const std::uint64_t shift = m_data_shift - bclass;
            std::uint64_t in_last = std::min(std::uint64_t(1) << shift, size() - (std::uint64_t(last) << shift));
            while (n >= in_last) {
                {
                    scoped_lock lock(m_mutex);
                    lock.uniqueLock();
                    loadSlot({0, last}, lock).freeBlock();
                    m_last_block.reset();
                    m_last_block_pos = {0, 0};
                    if (last == 0) {
                        this->modify().m_first_block_addr = 0;
                    } else {
                        const std::uint32_t slot = std::uint32_t(last) & m_ptr_mask;
                        if (slot == 0) {
                            destroyPtrBlock({1, last >> m_ptr_shift}, lock);
                        } else if (slot == 1 && getDepth() == 1) {
                            destroyPtrBlock({1, 0}, lock);
                        }
                    }
                }
                n -= in_last;
                setSize(size() - in_last);
                in_last = std::uint64_t(1) << shift;
                --last;
                if (n == 0) {
                    invalidateBClass();
                    return;
                }
            }
            setSize(size() - n);
            const std::uint64_t remaining = size();
            if (remaining > 0 && ((remaining - 1) >> shift) == 0) {
                growBlock(bclassFor(remaining));
            }
            invalidateBClass();
        }

        // Frees the pointer block named by the key, which lost its last child or
        // is the root with one child left, and goes on upwards. REQUIRES: `lock`
        // held unique.
        void destroyPtrBlock(block_key key, scoped_lock &lock)
        {
            const auto [level, index] = key;
            Address first = 0;
            if (auto it = m_ptr_blocks.find(key); it != m_ptr_blocks.end()) {
                if (index == 0) {
                    first = readSlot(*it->second, 0);
                }
                it->second->freeBlock();
                m_ptr_blocks.erase(it);
            } else {
                PtrBlockT block(mptr(this->getMemspace(), getBlockPtr(key, lock)));
                checkBlockSize(block, ptrBlockBytes());
                if (index == 0) {
                    first = readSlot(block, 0);
                }
                block.freeBlock();
            }
            if (index == 0) {
                this->modify().m_first_block_addr = first;
                return;
            }
            const std::uint32_t slot = std::uint32_t(index) & m_ptr_mask;
            if (slot >= 2) {
                return;
            }
            if (slot == 1 && level != getDepth() - 1) {
                return;
            }
            destroyPtrBlock({level + 1, index >> m_ptr_shift}, lock);
        }

        // Removes the items at the positions by moving the last item into each
        // freed place; the order of the others is not kept. Repeated positions
        // count once and positions at or above the size are skipped.
        void swapAndPop(const std::vector<std::uint64_t> &positions)
        {
            const std::set<std::uint64_t> unique(positions.begin(), positions.end());
            for (auto it = unique.rbegin(); it != unique.rend(); ++it) {
                const std::uint64_t current = size();
                if (*it >= current) {
                    continue;
                }
                if (*it + 1 == current) {
                    pop_back(1);
                    continue;
                }
                const T item = getItem(current - 1);
                pop_back(1);
                setItem(*it, item);
            }
        }

        // Calls callback(address, is_data_block) once per distinct block of the
        // subtree at (address, level) needed to cover `count` items, parents first
        // and children in slot order; null slots are skipped. Reads no data block
        // and no pointer-block slot after the last one needed.
        void getEveryBlock(Address address, std::int32_t level, std::uint64_t count,
                           const std::function<void(Address, bool)> &callback) const
        {
            struct Entry
            {
                Address m_address;
                std::int32_t m_level;
                std::uint64_t m_next_slot;
            };
            std::vector<Entry> stack {{address, level, 0}};
            std::set<std::uint64_t> reported;
            std::uint64_t remaining = count;
            const std::uint64_t data_items = std::uint64_t(1) << m_data_shift;
            const std::uint64_t slots = std::uint64_t(1) << m_ptr_shift;
            while (!stack.empty()) {
                Entry &top = stack.back();
                if (top.m_address == 0) {
                    stack.pop_back();
                    continue;
                }
                if (reported.insert(top.m_address).second) {
                    callback(top.m_address, top.m_level == 0);
                }
                if (top.m_level <= 0) {
                    if (data_items >= remaining) {
                        return;
                    }
                    remaining -= data_items;
                    stack.pop_back();
                } else if (top.m_next_slot == slots) {
                    stack.pop_back();
                } else {
                    const PtrBlockT block(mptr(this->getMemspace(), top.m_address));
                    checkBlockSize(block, ptrBlockBytes());
                    const Entry child {readSlot(block, static_cast<std::uint32_t>(top.m_next_slot)), top.m_level - 1, 0};
                    ++top.m_next_slot;
                    stack.push_back(child);
                }
            }
        }

        // Frees every block and the root record; the handle is left null.
        void destroy()
        {
            {
                scoped_lock lock(m_mutex);
                lock.uniqueLock();
                destroyAllBlocks(lock);
            }
            clearCaches();
            this->m_mem_lock.release();
            this->getMemspace().free(this->m_address);
            this->m_address = 0;
            this->clearState();
        }

        // Collects the addresses of every block, then frees them.
        void destroyAllBlocks(scoped_lock &) const
        {
            std::set<std::uint64_t> addresses;
            getEveryBlock((*this)->getFirstBlockAddr(), getDepth(), size(),
                          [&](Address address, bool) { addresses.insert(address); });
            for (const std::uint64_t address : addresses) {
                this->getMemspace().free(address);
            }
        }

        // Commits every cached pointer block, then the last block, then the root.
        void commit() const
        {
            scoped_lock lock(m_mutex);
            lock.uniqueLock();
            for (const auto &[key, block] : m_ptr_blocks) {
                block->commit();
            }
            if (m_last_block) {
                m_last_block->commit();
            }
            super_t::commit();
        }

        // Drops the cached blocks and the cached class, then the root mapping:
        // the next use maps everything afresh.
        void detach() const
        {
            scoped_lock lock(m_mutex);
            lock.uniqueLock();
            clearCaches();
            invalidateBClass();
            super_t::detach();
        }

        // The mutex that guards the block caches, for callers of getBlockPtr.
        progressive_mutex &getMutex() const { return m_mutex; }

        // The number of cached pointer blocks.
        std::size_t getPtrBlockCacheSize() const
        {
            scoped_lock lock(m_mutex);
            lock.lock();
            return m_ptr_blocks.size();
        }

        // Reads items in position order; each iterator holds its own block handle
        // and reads without the vector's lock.
        class const_iterator
        {
        public:
            // Opens the block of the position unless it is at or past the end.
            const_iterator(const v_bvector &vector, std::uint64_t position) : m_vector(&vector), m_position(position)
            {
                if (position < vector.size()) {
                    initDataBlock();
                }
            }

            T operator*() const
            {
                T item;
                std::memcpy(&item, m_item, sizeof(T));
                return item;
            }

            const_iterator &operator++()
            {
                m_item += sizeof(T);
                ++m_position;
                if ((m_position >= m_block_end || m_position < m_block_begin) && m_position < m_vector->size()) {
                    initDataBlock();
                }
                return *this;
            }

            bool operator==(const const_iterator &other) const { return m_position == other.m_position; }
            bool operator!=(const const_iterator &other) const { return m_position != other.m_position; }

            std::uint64_t getIndex() const { return m_position; }

            // Opens the data block of the current position; the vector's slot is
            // not touched.
            const std::byte *initDataBlock()
            {
                const v_bvector &vector = *m_vector;
                const std::uint64_t bclass = vector.getBClass();
                const std::uint64_t shift = vector.m_data_shift - bclass;
                const std::uint64_t block = m_position >> shift;
                m_block_begin = block << shift;
                m_block_end = std::min((block + 1) << shift, vector.size());
                Address address;
                {
                    scoped_lock lock(vector.m_mutex);
                    lock.lock();
                    address = vector.getBlockPtr(vector.dataKey(m_position), lock);
                }
                std::unique_ptr<DataBlockT> opened(vector.openDataBlock(bclass, address));
                m_block = std::move(*opened);
                m_item = m_block.items() + vector.itemOffset(m_position);
                return m_item;
            }

        private:
            const v_bvector *m_vector;
            DataBlockT m_block;
            std::uint64_t m_block_begin = 0;
            std::uint64_t m_block_end = 0;
            std::uint64_t m_position;
            const std::byte *m_item = nullptr;
        };

        const_iterator begin() const { return const_iterator(*this, 0); }
        const_iterator end() const { return const_iterator(*this, size()); }
        const_iterator at(std::uint64_t position) const { return const_iterator(*this, position); }

    private:
        static constexpr std::uint64_t BCLASS_VALID = std::uint64_t(1) << 63;

        mutable progressive_mutex m_mutex;
        std::uint32_t m_data_shift = 0;
        std::uint32_t m_data_mask = 0;
        std::uint32_t m_ptr_shift = 0;
        std::uint32_t m_ptr_mask = 0;
        // The block class with BCLASS_VALID, or 0 while not derived: one word, so
        // readers under a shared lock may derive it at once.
        mutable std::atomic<std::uint64_t> m_bclass = 0;
        mutable std::unordered_map<block_key, std::shared_ptr<PtrBlockT>, b_key_hash> m_ptr_blocks;
        mutable block_key m_last_block_pos {0, 0};
        mutable std::unique_ptr<DataBlockT> m_last_block;

        // Sets the shifts and masks for the page size; false when they give no
        // usable vector (k outside 1..16 or m below 1).
        bool setGeometry(std::uint64_t page_size)
        {
            const std::uint32_t data_shift = blockShift(sizeof(T), page_size);
            const std::uint32_t ptr_shift = blockShift(8, page_size);
            if (data_shift < 1 || data_shift > MAX_BCLASS || ptr_shift < 1) {
                return false;
            }
            m_data_shift = data_shift;
            m_data_mask = (std::uint32_t(1) << data_shift) - 1;
            m_ptr_shift = ptr_shift;
            m_ptr_mask = (std::uint32_t(1) << ptr_shift) - 1;
            return true;
        }

        // The allocation must hold the record before its page size is read.
        void openPlain()
        {
            if (this->fetchSize() < sizeof(record_t)) {
                bvector_detail::throwBadAddress();
            }
            openGeometry();
        }

        void openGeometry()
        {
            if (!setGeometry((*this)->m_page_size)) {
                bvector_detail::throwBadAddress();
            }
        }

        void writeNewRecord(std::uint64_t page_size, FlagSet<BVectorOptions> options)
        {
            record_t &record = this->modify();
            std::memset(&record, 0, sizeof(record_t));
            std::byte *at = reinterpret_cast<std::byte *>(&record) + 4;
            const std::byte *limit = reinterpret_cast<const std::byte *>(&record) + 10;
            o_packed_int<unsigned int, false>::write(at, 0, limit);
            o_packed_int<unsigned int, false>::write(at, 0, limit);
            record.m_page_size = static_cast<std::uint32_t>(page_size);
            record.m_options = options.value();
        }

        void setSize(std::uint64_t new_size) { this->modify().m_size = new_size; }
        void setBClass(std::uint64_t bclass) const { m_bclass.store(bclass | BCLASS_VALID, std::memory_order_release); }
        void invalidateBClass() const { m_bclass.store(0, std::memory_order_release); }

        std::int32_t depthOf(std::uint64_t count) const
        {
            if (count == 0) {
                return -1;
            }
            const std::uint64_t last = (count - 1) >> (m_data_shift - getBClass());
            std::int32_t depth = 0;
            while (bvector_detail::shr(last, std::uint64_t(depth) * m_ptr_shift) != 0) {
                ++depth;
            }
            return depth;
        }

        block_key dataKey(std::uint64_t position) const
        {
            return {0, static_cast<std::int32_t>(position >> m_data_shift)};
        }
        std::uint64_t itemOffset(std::uint64_t position) const { return (position & m_data_mask) * sizeof(T); }

        static Address readSlot(const PtrBlockT &block, std::uint32_t slot)
        {
            std::uint64_t value;
            std::memcpy(&value, block.items() + std::uint64_t(slot) * 8, 8);
            return Address(value);
        }

        static void writeSlot(PtrBlockT &block, std::uint32_t slot, std::uint64_t value)
        {
            std::memcpy(block.modifyItems() + std::uint64_t(slot) * 8, &value, 8);
        }

        std::uint64_t dataBlockBytes(std::uint64_t bclass) const
        {
            return std::uint64_t(sizeof(T)) << (m_data_shift - bclass);
        }
        std::uint64_t ptrBlockBytes() const { return std::uint64_t(8) << m_ptr_shift; }

        // Every read of a block lies inside the bytes the vector expects of it: an
        // allocation smaller than that means a damaged address or size.
        template <typename Block> static void checkBlockSize(const Block &block, std::uint64_t expected)
        {
            if (block.fetchSize() < expected) {
                bvector_detail::throwBadAddress();
            }
        }

        // The factory sizes blocks by the space's page size; a stored page size
        // larger than that would have the vector write past the block.
        DataBlockT *newDataBlock(std::uint64_t bclass) const
        {
            std::unique_ptr<DataBlockT> block(
                static_cast<DataBlockT *>(m_interface_array[bclass].m_create_new(this->getMemspace())));
            if (block->fetchSize() < dataBlockBytes(bclass)) {
                block->freeBlock();
                bvector_detail::throwBadAddress();
            }
            return block.release();
        }

        DataBlockT *openDataBlock(std::uint64_t bclass, Address address) const
        {
            std::unique_ptr<DataBlockT> block(static_cast<DataBlockT *>(
                m_interface_array[bclass].m_create_existing(mptr(this->getMemspace(), address))));
            checkBlockSize(*block, dataBlockBytes(bclass));
            return block.release();
        }

        std::shared_ptr<PtrBlockT> openPtrBlock(Address address) const
        {
            auto block = std::make_shared<PtrBlockT>(mptr(this->getMemspace(), address));
            checkBlockSize(*block, ptrBlockBytes());
            return block;
        }

        std::shared_ptr<PtrBlockT> newPtrBlock() const
        {
            auto block = std::make_shared<PtrBlockT>();
            block->create(this->getMemspace(), std::uint64_t(8) << m_ptr_shift);
            return block;
        }

        // Finds the key in m_ptr_blocks or opens it over the address. On a failed
        // upgrade waits for the unique lock and looks again, since another thread
        // may have opened it meanwhile. REQUIRES: `lock` held.
        PtrBlockT &cachedPtrBlock(block_key key, Address address, scoped_lock &lock) const
        {
            for (;;) {
                if (auto it = m_ptr_blocks.find(key); it != m_ptr_blocks.end() && it->second) {
                    return *it->second;
                }
                if (lock.upgradeToUniqueLock()) {
                    auto block = openPtrBlock(address);
                    std::shared_ptr<PtrBlockT> &entry = m_ptr_blocks[key];
                    if (!entry) {
                        entry = std::move(block);
                    }
                    return *entry;
                }
                lock.lock();
            }
        }

        // The data block of the key in the last-block slot, loaded when another
        // one is there. Returns with `lock` still held.
        DataBlockT &loadSlot(block_key key, scoped_lock &lock) const
        {
            std::optional<Address> address;
            for (;;) {
                lock.lock();
                if (m_last_block && m_last_block_pos == key) {
                    return *m_last_block;
                }
                if (!address) {
                    address = getBlockPtr(key, lock);
                }
                if (!lock.upgradeToUniqueLock()) {
                    continue;
                }
                installSlot(key, *address);
                return *m_last_block;
            }
        }

        // Opens the block into the slot. REQUIRES: `lock` held unique. Every class
        // opens the same handle type, so a held handle is reassigned instead of
        // made anew (no heap round trip per switch); the block is mapped at once
        // without the mapping latch, since no other thread reaches the slot while
        // the lock is held. A damaged block leaves the slot as it was.
        void installSlot(block_key key, Address address) const
        {
            const std::uint64_t bclass = getBClass();
            if (m_last_block) {
                DataBlockT opened(mptr(this->getMemspace(), address));
                checkBlockSize(opened, dataBlockBytes(bclass));
                *m_last_block = std::move(opened);
            } else {
                m_last_block.reset(openDataBlock(bclass, address));
            }
            m_last_block_pos = key;
            m_last_block->assureInitializedUnshared();
        }

        void clearCaches() const
        {
            m_ptr_blocks.clear();
            m_last_block_pos = {0, 0};
            m_last_block.reset();
        }
    };

}
