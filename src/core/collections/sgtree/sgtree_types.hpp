#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "core/memory/Address.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/Base.hpp"
#include "core/serialization/ref_counter.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/tag_create.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // The three links in front of every tree head and node record: parent (root
    // in a head), left (leftmost), right (rightmost). 0 is no node.
    template <typename PtrT> struct tree_ptr_set
    {
        PtrT m_parent = 0;
        PtrT m_left = 0;
        PtrT m_right = 0;
    };

    static_assert(sizeof(tree_ptr_set<AddressType<std::uint64_t>>) == 24);

    // The head of a tree whose node records have a fixed part of N bytes: the
    // links, the node count and the maximum node count, zero up to max(N, 33)
    // bytes so that the head can be read like a node.
    template <std::size_t N, typename PtrSetT = tree_ptr_set<AddressType<std::uint64_t>>>
    class sg_tree_data : public o_fixed<sg_tree_data<N, PtrSetT>>
    {
    public:
        static constexpr std::size_t SIZE = N > 33 ? N : 33;

        PtrSetT m_ptrs;
        std::uint32_t m_count;
        std::uint32_t m_max_count;
        std::uint8_t m_zero[SIZE - 32];

        sg_tree_data() { std::memset(static_cast<void *>(this), 0, SIZE); }
    };

    static_assert(sizeof(sg_tree_data<24>) == 33);
    static_assert(sizeof(sg_tree_data<40>) == 40);

    // A b-index node: the links, then the block's lower-bound item and block address.
    template <typename DataT, typename PtrSetT = tree_ptr_set<AddressType<std::uint64_t>>>
    class o_sgtree_node : public o_fixed<o_sgtree_node<DataT, PtrSetT>>
    {
    public:
        using data_t = DataT;

        PtrSetT m_ptrs;
        DataT m_data;

        template <typename... Args> explicit o_sgtree_node(Args &&...args) : m_data(std::forward<Args>(args)...) {}

        template <typename... Args> static constexpr std::size_t measure(const Args &...)
        {
            return sizeof(o_sgtree_node);
        }

        // By value, as the payload's: the item may lie unaligned in the packed record.
        auto get_key() const { return m_data.get_key(); }

        // Frees what the payload owns (a b-index node's block); the node record itself
        // is freed by its pointer's destroy.
        void destroy(Memspace &memspace) const { m_data.destroy(memspace); }
    };

#pragma pack(pop)

    // The node types of a b-index over items of ItemT whose blocks live at AddrT.
    template <typename ItemT, typename AddrT = AddressType<std::uint64_t>, typename ItemCompT = std::less<ItemT>>
    struct bindex_types
    {
#pragma pack(push, 1)
        struct bindex_node
        {
            ItemT m_lo_bound;
            // The block's sorted vector; 0 while the node has none. Kept as bytes: it
            // lies at 24 + sizeof(ItemT), unaligned for most item sizes.
            std::byte m_block_address[sizeof(AddrT)] = {};

            explicit bindex_node(const ItemT &lo_bound) : m_lo_bound(lo_bound) {}
            bindex_node(const ItemT &lo_bound, AddrT block_address) : m_lo_bound(lo_bound)
            {
                setBlockAddress(block_address);
            }

            // A copy: the item may lie unaligned in the packed node record.
            ItemT get_key() const { return m_lo_bound; }

            AddrT blockAddress() const
            {
                AddrT address;
                std::memcpy(static_cast<void *>(&address), m_block_address, sizeof(AddrT));
                return address;
            }

            void setBlockAddress(AddrT address)
            {
                std::memcpy(m_block_address, static_cast<const void *>(&address), sizeof(AddrT));
            }

            // Frees the block with no item-drop hook, so no item is read.
            void destroy(Memspace &memspace) const
            {
                const std::uint64_t block = static_cast<std::uint64_t>(blockAddress());
                if (block != 0) {
                    memspace.free(block);
                }
            }

            // The block's address in `target` after copying the whole block record
            // (header and every slot, used or not) from `source`; 0 for no block.
            // A header whose record runs past its allocation, or whose size exceeds
            // its capacity, raises the decode error before anything is allocated.
            std::uint64_t copyBlock(Memspace &source, Memspace &target) const
            {
                const std::uint64_t block = static_cast<std::uint64_t>(blockAddress());
                if (block == 0) {
                    return 0;
                }
                const std::uint64_t alloc_size = source.getAllocator().getAllocSize(block, 0);
                if (alloc_size < BLOCK_HEADER) {
                    Settings::decodeError();
                }
                MemLock from = source.getPrefix().mapRange(block, alloc_size, AccessOptions::read);
                const auto *bytes = static_cast<const std::byte *>(from.getBuffer());
                std::uint32_t header[2];
                std::memcpy(header, bytes, sizeof(header));
                const std::uint64_t size = BLOCK_HEADER + std::uint64_t(header[0]) * sizeof(ItemT);
                if (size > alloc_size || header[1] > header[0]) {
                    Settings::decodeError();
                }
                const std::uint64_t copy = target.alloc(size);
                try {
                    MemLock to = target.getPrefix().mapRange(copy, size, AccessOptions::write);
                    std::memcpy(to.modify(), bytes, size);
                } catch (...) {
                    target.free(copy);
                    throw;
                }
                return copy;
            }

            // A block record: u32 capacity, u32 size, u32 state, then capacity items.
            static constexpr std::uint64_t BLOCK_HEADER = 12;
        };

        // The b-index root record, 26 bytes: u32 reserved (0), the reference counter
        // (two packed u32, both 0 from creation on), the tree head's address and the
        // item count. Made zero in every byte before its fields are written.
        class bindex_container : public o_fixed<bindex_container>
        {
        public:
            std::uint32_t m_reserved;
            o_ref_counter<std::uint32_t, 6> m_ref_counter;
            std::uint64_t m_sgtree_ptr;
            std::uint64_t m_size;

            explicit bindex_container(std::uint64_t sgtree_ptr = 0, std::uint64_t size = 0) : m_ref_counter(0, 0)
            {
                std::memset(static_cast<void *>(this), 0, sizeof(*this));
                new (&m_ref_counter) o_ref_counter<std::uint32_t, 6>(0, 0);
                m_sgtree_ptr = sgtree_ptr;
                m_size = size;
            }

            static constexpr std::size_t measure(std::uint64_t = 0, std::uint64_t = 0)
            {
                return sizeof(bindex_container);
            }
        };

        static_assert(sizeof(AddrT) == 8, "a block address takes 8 bytes");
#pragma pack(pop)

        // Compares a key with a node's lower bound converted to the key's type.
        template <typename KeyT, typename KeyCompT = std::less<KeyT>> struct cast_then_compare
        {
            KeyCompT m_comp;

            template <typename NodeT> bool operator()(const KeyT &key, const NodeT &node) const
            {
                return m_comp(key, static_cast<KeyT>(node->get_key()));
            }

            template <typename NodeT>
                requires(!std::is_same_v<NodeT, KeyT>)
            bool operator()(const NodeT &node, const KeyT &key) const
            {
                return m_comp(static_cast<KeyT>(node->get_key()), key);
            }
        };
    };

    static_assert(sizeof(bindex_types<std::uint64_t>::bindex_container) == 26);

    // The key order between search keys and node handles of records with get_key().
    template <typename RecordT, typename ItemCompT> struct o_sgtree_node_traits
    {
        struct comp_t
        {
            ItemCompT m_comp;

            template <typename K>
                requires(!std::is_base_of_v<vtypeless, K>)
            bool operator()(const K &key, const v_ptr<RecordT> &node) const
            {
                return m_comp(key, node->get_key());
            }

            template <typename K>
                requires(!std::is_base_of_v<vtypeless, K>)
            bool operator()(const v_ptr<RecordT> &node, const K &key) const
            {
                return m_comp(node->get_key(), key);
            }
        };
    };

    // A handle of a tree node record. Names what the tree needs: the record, the
    // key order, the link set and the head record (sized by the record's fixed part).
    template <typename RecordT, typename CompT, typename PtrSetT = tree_ptr_set<AddressType<std::uint64_t>>,
              typename HeadT = sg_tree_data<RecordT::fixedSize(), PtrSetT>>
    class intrusive_node : public v_object<RecordT>
    {
    public:
        using record_t = RecordT;
        using comp_t = CompT;
        using ptr_set_t = PtrSetT;
        using head_t = HeadT;
        using Address = vtypeless::Address;

        intrusive_node() = default;
        // Opens the record; nothing is mapped yet.
        intrusive_node(Memspace &memspace, Address address, FlagSet<AccessOptions> access_mode = {})
            : v_object<RecordT>(mptr(memspace, address, access_mode))
        {
        }
        // A new record built from the arguments, mapped for writing.
        template <typename... Args>
        intrusive_node(tag_create, Memspace &memspace, Args &&...args)
            : v_object<RecordT>(memspace, std::forward<Args>(args)...)
        {
        }
    };

    template <typename ItemT, typename AddrT = AddressType<std::uint64_t>, typename ItemCompT = std::less<ItemT>>
    using bindex_node_t = o_sgtree_node<typename bindex_types<ItemT, AddrT, ItemCompT>::bindex_node>;

    // The node handle of a b-index tree.
    template <typename ItemT, typename AddrT = AddressType<std::uint64_t>, typename ItemCompT = std::less<ItemT>>
    using bindex_intrusive_node =
        intrusive_node<bindex_node_t<ItemT, AddrT, ItemCompT>,
                       typename o_sgtree_node_traits<bindex_node_t<ItemT, AddrT, ItemCompT>, ItemCompT>::comp_t>;

    // Reads and writes the three links of the record behind a node handle (head
    // handles included). Getters return unmapped handles; a null handle gives null.
    // Setters refuse a null target with the decode error (IOException "Data decoding
    // error: corrupt data detected"), which never returns: only a damaged link leads
    // there, and the write would land in whatever record lies at address 0.
    template <typename NodeT> struct base_traits_t
    {
        using node_ptr = NodeT;

        static NodeT get_parent(const NodeT &n) { return read(n, 0); }
        static NodeT get_left(const NodeT &n) { return read(n, 8); }
        static NodeT get_right(const NodeT &n) { return read(n, 16); }

        // The same, the node already mapped for reading: for the searches, which
        // compare it at once. The new handle is nobody else's yet, so its mapping
        // takes no latch.
        static NodeT get_parent_mapped(const NodeT &n) { return readMapped(n, 0); }
        static NodeT get_left_mapped(const NodeT &n) { return readMapped(n, 8); }
        static NodeT get_right_mapped(const NodeT &n) { return readMapped(n, 16); }

        // The handle itself is remapped for writing, so its later reads see the write.
        // The value may be null (no child); the target may not.
        static void set_parent(const NodeT &n, const NodeT &p) { write(n, 0, p.getAddress()); }
        static void set_left(const NodeT &n, const NodeT &l) { write(n, 8, l.getAddress()); }
        static void set_right(const NodeT &n, const NodeT &r) { write(n, 16, r.getAddress()); }

    private:
        static NodeT read(const NodeT &n, std::size_t offset)
        {
            if (n.getAddress() == 0) {
                return NodeT();
            }
            const auto *at = reinterpret_cast<const std::byte *>(n.getData());
            std::uint64_t address;
            std::memcpy(&address, at + offset, sizeof(address));
            return NodeT(n.getMemspace(), address);
        }

        static NodeT readMapped(const NodeT &n, std::size_t offset)
        {
            NodeT node = read(n, offset);
            if (node.getAddress() != 0) {
                node.assureInitializedUnshared();
            }
            return node;
        }

        static void write(const NodeT &n, std::size_t offset, std::uint64_t address)
        {
            if (n.getAddress() == 0) {
                Settings::decodeError();
            }
            auto *at = reinterpret_cast<std::byte *>(&const_cast<NodeT &>(n).modify());
            std::memcpy(at + offset, &address, sizeof(address));
        }
    };

}
