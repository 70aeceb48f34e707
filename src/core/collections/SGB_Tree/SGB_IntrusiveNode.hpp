#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/collections/SGB_Tree/sgb_node_cache.hpp"
#include "core/collections/tree_algorithms/sgtree_algorithms.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx
{

    // A handle on one node record of an SGB tree (or on its head, which the tree
    // algorithms treat as the header node). Records are not of a fixed size: the
    // handle carries the tree's node size and head address, from which it knows
    // the size to map at its address (the node inside the head is shorter).
    //
    // Node records come from pages that may be damaged: each time the handle maps
    // a node, its stored size and count are checked against the mapped bytes
    // (Record::fitsIn), and a record that does not fit raises the decode error
    // before any item is read or written. The head is not checked here. A null
    // handle, which a damaged link of 0 gives, raises the decode error instead of
    // mapping the record at address 0, for reading or writing.
    //
    // With a node cache (the tree's), a handle about to map its record shares the
    // mapping another handle of the tree made of it, when the cache still holds
    // one, and leaves its own mapping there for the next.
    template <typename Record, typename Item, typename CompT, typename comp_t, typename TreeHeader>
    class SGB_IntrusiveNode : public v_ptr<Record>
    {
        using super_t = v_ptr<Record>;

    public:
        using Address = typename super_t::Address;

        SGB_IntrusiveNode() = default;

        // The record at `address` of the tree whose head is at head_address.
        SGB_IntrusiveNode(Memspace &memspace, Address address, std::uint64_t node_size, Address head_address,
                          std::uint64_t first_node_offset)
            : super_t(memspace, address)
            , m_node_size(node_size)
            , m_head_address(head_address)
            , m_first_node_offset(first_node_offset)
        {
            setSize();
        }

        // The same, starting with a mapping already held (the node inside the head).
        SGB_IntrusiveNode(Memspace &memspace, Address address, MemLock &&lock, std::uint16_t flags,
                          std::uint64_t node_size, Address head_address, std::uint64_t first_node_offset)
            : super_t(memspace, address, std::move(lock), flags, {})
            , m_node_size(node_size)
            , m_head_address(head_address)
            , m_first_node_offset(first_node_offset)
        {
            setSize();
        }

        // Another record of the same tree; null (keeping the space) for address 0.
        // One object on every path, so that it is built in place of the result.
        SGB_IntrusiveNode at(Address address) const
        {
            SGB_IntrusiveNode result;
            result.m_memspace = this->m_memspace;
            result.m_address = address;
            result.m_node_size = m_node_size;
            result.m_head_address = m_head_address;
            result.m_first_node_offset = m_first_node_offset;
            result.m_node_cache = m_node_cache;
            if (address != 0) {
                result.setSize();
            }
            return result;
        }

        void setNodeCache(SGB_NodeCache *cache) { m_node_cache = cache; }

        // The record, mapped for reading; checked when this call maps it.
        const Record *getData() const
        {
            // Mapped and current: what nearly every read finds, inline.
            if ((this->getFlags() & vtypeless::RESOURCE_READ) && !this->m_mem_lock.isRetired()) {
                return static_cast<const Record *>(this->m_mem_lock.getBuffer());
            }
            return mapForRead();
        }
        const Record &operator*() const { return *getData(); }
        const Record *operator->() const { return getData(); }

        // The record, mapped for writing; checked when this call maps it.
        Record &modify()
        {
            // Write-mapped and current: what every write after the first finds.
            if ((this->getFlags() & vtypeless::RESOURCE_WRITE) && !this->m_mem_lock.isRetired()) {
                return *static_cast<Record *>(this->m_mem_lock.getBuffer());
            }
            return mapForWrite();
        }

        // One of the three link words at offsets 0, 8 and 16.
        std::uint64_t getLink(unsigned index) const
        {
            std::uint64_t value;
            std::memcpy(&value, reinterpret_cast<const std::byte *>(getData()) + 8 * index, 8);
            return value;
        }
        // On a null handle (a damaged link of 0 led here) modify raises the decode
        // error, so nothing is written at address 0.
        void setLink(unsigned index, std::uint64_t value)
        {
            std::memcpy(reinterpret_cast<std::byte *>(&modify()) + 8 * index, &value, 8);
        }

        bool isFirstNode() const { return this->m_address == m_head_address + m_first_node_offset; }
        Address getHeadAddress() const { return m_head_address; }
        std::uint64_t getNodeSize() const { return m_node_size; }

    private:
        std::uint64_t m_node_size = 0;
        Address m_head_address = 0;
        std::uint64_t m_first_node_offset = 0;
        SGB_NodeCache *m_node_cache = nullptr;

        // getData when the record is not mapped, or its mapping was retired.
        [[gnu::noinline]] const Record *mapForRead() const
        {
            const bool mapping = !(this->getFlags() & vtypeless::RESOURCE_READ);
            if (mapping) {
                refuseNull();
                if (m_node_cache && shareForRead()) {
                    const Record *shared = static_cast<const Record *>(this->m_mem_lock.getBuffer());
                    check(*shared);
                    return shared;
                }
            }
            const Record *record = super_t::getData();
            if (mapping) {
                check(*record);
                keep(false);
            }
            return record;
        }

        // modify when the record is not write-mapped, or its mapping was retired.
        [[gnu::noinline]] Record &mapForWrite()
        {
            const std::uint16_t flags = this->getFlags();
            const bool mapping = !(flags & vtypeless::RESOURCE_WRITE);
            if (mapping) {
                refuseNull();
                if (m_node_cache && shareForWrite()) {
                    Record &shared = *static_cast<Record *>(this->m_mem_lock.getBuffer());
                    check(shared);
                    return shared;
                }
            }
            const bool remapping = mapping || this->m_mem_lock.isRetired();
            Record &record = super_t::modify();
            if (mapping) {
                check(record);
            }
            if (remapping) {
                keep(true);
            }
            return record;
        }

        // Takes the cached mapping of the record for reading; false when there is none.
        bool shareForRead() const
        {
            auto *entry = m_node_cache->find(this->m_memspace->getPrefix(), this->m_address);
            if (entry == nullptr || entry->m_lock.isRetired()) {
                return false;
            }
            typename super_t::ReadLatch::WriteOnlyLock guard(this->m_resource_flags);
            if (guard.lockSet()) {
                this->m_mem_lock = entry->m_lock;
                guard.commit_set();
            }
            return true;
        }

        // As v_ptr::modify does, over the cached write mapping; false when there is none.
        bool shareForWrite()
        {
            auto *entry = m_node_cache->find(this->m_memspace->getPrefix(), this->m_address);
            if (entry == nullptr || !entry->m_write || entry->m_lock.isRetired()) {
                return false;
            }
            typename super_t::WriteLatch::WriteOnlyLock guard(this->m_resource_flags);
            if (guard.lockSet()) {
                this->m_mem_lock = entry->m_lock;
                this->m_mem_lock.modify();
                this->m_memspace->addModified(this);
                guard.commit_set();
            }
            return true;
        }

        // Leaves the mapping just made (a sound record) for the tree's next handles.
        void keep(bool write) const
        {
            if (m_node_cache) {
                m_node_cache->put(this->m_memspace->getPrefix(), this->m_address, this->m_mem_lock, write);
            }
        }

        void refuseNull() const
        {
            if (this->isNull()) {
                Settings::decodeError();
            }
        }

        void check(const Record &record) const
        {
            if (this->m_address != m_head_address && !record.fitsIn(this->fetchSize())) {
                Settings::decodeError();
            }
        }

        void setSize()
        {
            if (isFirstNode()) {
                this->m_cached_size = static_cast<std::uint32_t>(m_node_size - m_first_node_offset);
            } else {
                this->m_cached_size = static_cast<std::uint32_t>(m_node_size);
            }
        }
    };

    // Link access for the tree algorithms over SGB node handles. The comparison
    // comp_t is supplied by the tree type.
    template <typename NodeHandle> struct sgb_node_traits
    {
        using node_ptr = NodeHandle;

        static node_ptr get_parent(const node_ptr &n) { return n.at(n.getLink(0)); }
        static node_ptr get_left(const node_ptr &n) { return n.at(n.getLink(1)); }
        static node_ptr get_right(const node_ptr &n) { return n.at(n.getLink(2)); }
        static void set_parent(const node_ptr &n, const node_ptr &v) { mut(n).setLink(0, v.getAddress()); }
        static void set_left(const node_ptr &n, const node_ptr &v) { mut(n).setLink(1, v.getAddress()); }
        static void set_right(const node_ptr &n, const node_ptr &v) { mut(n).setLink(2, v.getAddress()); }

    private:
        // The algorithms pass handles by const reference; writing only remaps the
        // handle, the record is what changes.
        static node_ptr &mut(const node_ptr &n) { return const_cast<node_ptr &>(n); }
    };

}
