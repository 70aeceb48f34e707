#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/collections/map/v_map.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/compose.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/tag_create.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    namespace pools
    {

#pragma pack(push, 1)
        // The pool's root: version 0, then the address of the map's head.
        class o_rc_limited_pool : public o_fixed<o_rc_limited_pool>
        {
        public:
            std::uint16_t m_version = 0;
            std::uint64_t m_map_address = 0;

            explicit o_rc_limited_pool(std::uint64_t map_address) : m_map_address(map_address) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_rc_limited_pool); }
        };
#pragma pack(pop)

        static_assert(sizeof(o_rc_limited_pool) == 10);

        // A memory space of its own whose variable-size items are named by the low 32
        // bits of their addresses. REQUIRES: its allocator hands out addresses below 2^32.
        template <typename ItemT, typename AddressT = std::uint32_t> class LimitedPool : public Memspace
        {
        public:
            using item_t = ItemT;

            LimitedPool() = default;
            explicit LimitedPool(const Memspace &memspace) : Memspace(memspace) {}

            // A fetched item and the size of its allocation, which bounds every read of it.
            struct fetched_item
            {
                const ItemT &m_item;
                std::uint64_t m_size;
            };

            // A new item: the back address, then the string. Mapped for writing only.
            template <typename StrT> AddressT add(AddressType<std::uint64_t> back_address, const StrT &str)
            {
                return static_cast<AddressT>(newItem(back_address, str).getAddress());
            }

            // The item, mapped for reading (exactly its allocation) while the lock
            // lives. Keeps nothing of the call, so readers may fetch at once.
            fetched_item fetch(AddressT address, MemLock &lock) const
            {
                const std::uint64_t size = getAllocator().getAllocSize(address);
                lock = getPrefix().mapRange(address, size, AccessOptions::read);
                return {ItemT::__const_ref(lock.getBuffer()), size};
            }

            // Releases the memory space's prefix and allocator.
            void close() { static_cast<Memspace &>(*this) = Memspace(); }

        protected:
            // As add, keeping the item mapped for writing in the returned handle.
            template <typename StrT> v_object<ItemT> newItem(AddressType<std::uint64_t> back_address, const StrT &str)
            {
                return v_object<ItemT>(*this, back_address, str);
            }
        };

        // Reference-counted, de-duplicated items: a map from T to (pointer, count)
        // lives with the root record in a second memory space.
        template <typename T, typename CompT, typename AddressT = std::uint32_t>
        class RC_LimitedPool : public LimitedPool<o_compose<AddressType<std::uint64_t>, T>, AddressT>
        {
            using super_t = LimitedPool<o_compose<AddressType<std::uint64_t>, T>, AddressT>;

        public:
#pragma pack(push, 1)
            struct MapItemT
            {
                AddressT m_pointer = 0;
                std::uint32_t m_ref_count = 0;
            };
#pragma pack(pop)

            using map_t = v_map<T, MapItemT, CompT>;
            using node_traits = typename map_t::node_traits;
            using node_t = typename map_t::node_t;
            using iterator = typename map_t::iterator;

            // Creates the map and the root in `memspace`.
            RC_LimitedPool(const Memspace &pool_memspace, Memspace &memspace)
                : super_t(pool_memspace)
                , m_map(memspace)
                , m_root(memspace, std::uint64_t(m_map.getAddress()))
            {
            }

            // Opens the pool from its root record.
            RC_LimitedPool(const Memspace &pool_memspace, mptr root)
                : super_t(pool_memspace)
                , m_map(root.m_memspace, mapAddressOf(root))
                , m_root(root)
            {
            }

            std::uint64_t getRootAddress() const { return m_root.getAddress(); }
            const map_t &getMap() const { return m_map; }

            // The map's and the root's handles, as the owning fixture commits or detaches.
            void commit()
            {
                m_map.commit();
                m_root.commit();
            }

            void detach()
            {
                m_map.detach();
                m_root.detach();
            }

            template <typename K> bool find(const K &key, AddressT &pointer) const
            {
                auto it = m_map.find(key);
                if (it == m_map.end()) {
                    return false;
                }
                pointer = node_traits::getValue(*it).m_pointer;
                return true;
            }

            // The pointer of the key, adding it with its first reference when absent.
            // On input the flag asks for a reference when the key is pooled already;
            // on output it is true when a reference was taken.
            //
            // One descent of the map. A new key gets its item first, held mapped, then
            // its node record naming the item; the item's back address goes through the
            // held mapping and only then is the node linked. A failure before the link
            // frees both records, so no node ever names a missing or freed item; one
            // while linking leaves both allocated and naming each other.
            template <typename K> AddressT add(bool &add_ref, const K &key)
            {
                typename map_t::insert_commit commit;
                auto [it, is_new] = m_map.insert_unique_check(key, commit);
                if (!is_new) {
                    MapItemT value = node_traits::getValue(*it);
                    if (add_ref) {
                        ++value.m_ref_count;
                        node_traits::setValue(it.node(), value);
                    }
                    return value.m_pointer;
                }
                auto item = this->newItem(AddressType<std::uint64_t>(0), key);
                node_t node = newNode(key, item);
                item.modify().m_first = node.getAddress();
                m_map.insert_unique_commit(std::move(node), commit);
                add_ref = true;
                return static_cast<AddressT>(item.getAddress());
            }

            template <typename K> AddressT addRef(const K &key)
            {
                bool add_ref = true;
                return add(add_ref, key);
            }

            void addRefByAddr(AddressT pointer)
            {
                node_t node = nodeOf(pointer);
                MapItemT value = node_traits::getValue(node);
                ++value.m_ref_count;
                node_traits::setValue(node, value);
            }

            void unRefByAddr(AddressT pointer)
            {
                node_t node = nodeOf(pointer);
                unRefNode(node);
            }

            void unRefItem(iterator &it) { unRefNode(it.node()); }

        protected:
            map_t m_map;
            v_object<o_rc_limited_pool> m_root;

            // Checked against the item's allocation before the stored length is used.
            std::string fetchString(AddressT pointer) const
            {
                MemLock lock;
                const auto [item, size] = this->fetch(pointer, lock);
                if (size < sizeof(std::uint64_t)) {
                    Settings::decodeError();
                }
                const auto *at = reinterpret_cast<const std::byte *>(&item) + sizeof(std::uint64_t);
                return T::safeGet(at, size - sizeof(std::uint64_t)).toString();
            }

        private:
            // The node record of a new key, not linked; frees the item when it cannot be made.
            template <typename K> node_t newNode(const K &key, v_object<typename super_t::item_t> &item)
            {
                const AddressT pointer = static_cast<AddressT>(item.getAddress());
                try {
                    return node_t(tag_create(), m_map.getMemspace(), key, MapItemT {pointer, 1});
                } catch (...) {
                    item.reset();
                    this->free(pointer);
                    throw;
                }
            }

            static std::uint64_t mapAddressOf(mptr root) { return v_ptr<o_rc_limited_pool>(root.m_memspace, root.m_address, root.m_access_mode)->m_map_address; }

            node_t nodeOf(AddressT pointer) const
            {
                MemLock lock;
                const auto [item, size] = this->fetch(pointer, lock);
                if (size < sizeof(std::uint64_t)) {
                    Settings::decodeError();
                }
                return node_t(m_map.getMemspace(), std::uint64_t(item.m_first));
            }

            void unRefNode(node_t &node)
            {
                MapItemT value = node_traits::getValue(node);
                --value.m_ref_count;
                node_traits::setValue(node, value);
                if (value.m_ref_count != 0) {
                    return;
                }
                this->free(value.m_pointer);
                m_map.unlink(node);
                const std::uint64_t address = node.getAddress();
                Memspace &memspace = node.getMemspace();
                node = node_t();
                memspace.free(address);
            }
        };

        // The per-prefix pool of interned strings, named by stable 32-bit pointers.
        class RC_LimitedStringPool : public RC_LimitedPool<map_key_t, map_key_t::comp_t, std::uint32_t>
        {
            using super_t = RC_LimitedPool<map_key_t, map_key_t::comp_t, std::uint32_t>;

        public:
            // The low 32 bits of the item's address; 0 is no string.
            using PtrT = std::uint32_t;

            using super_t::super_t;

            // 0 when absent. The std::string form looks up every byte.
            PtrT get(const char *str) const { return getImpl(str); }
            PtrT get(const std::string &str) const { return getImpl(str); }

            PtrT add(bool &add_ref, const char *str) { return super_t::add(add_ref, str); }
            PtrT add(bool &add_ref, const std::string &str) { return super_t::add(add_ref, str); }
            PtrT addRef(const char *str) { return super_t::addRef(str); }
            PtrT addRef(const std::string &str) { return super_t::addRef(str); }
            void unRef(PtrT pointer) { unRefByAddr(pointer); }

            // A copy of the stored bytes.
            std::string fetch(PtrT pointer) const { return fetchString(pointer); }

            AddressType<std::uint64_t> toAddress(PtrT pointer) const { return std::uint64_t(pointer); }

        private:
            template <typename K> PtrT getImpl(const K &key) const
            {
                PtrT pointer = 0;
                find(key, pointer);
                return pointer;
            }
        };

    }

}
