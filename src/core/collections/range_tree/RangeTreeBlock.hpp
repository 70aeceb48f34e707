#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/range_tree/BlockItemT.hpp"

namespace tvx
{

    template <typename Index, typename K, typename IdxKey> class FT_IndexIterator;

    // A range's block: a b-index of (key, value) items in storage order (value, then
    // key), so that it lists them in address order. Node size: the page size.
    template <typename K, typename V = UniqueAddress>
    class RangeTreeBlock : public v_bindex<BlockItemT<K, V>, AddressType<std::uint64_t>, typename BlockItemT<K, V>::CompT>
    {
    public:
        using base_t = v_bindex<BlockItemT<K, V>, AddressType<std::uint64_t>, typename BlockItemT<K, V>::CompT>;
        using iterator_t = FT_IndexIterator<base_t, V, std::uint64_t>;

        // A new, empty block.
        explicit RangeTreeBlock(Memspace &memspace) : base_t(memspace) {}
        explicit RangeTreeBlock(mptr ptr) : base_t(ptr) {}
        // Opens the block at the address (the form tvx_ptr opens with).
        RangeTreeBlock(Memspace &memspace, AddressType<std::uint64_t> address)
            : base_t(mptr(memspace, static_cast<std::uint64_t>(address)))
        {
        }
        // A copy of `source` in `target`.
        RangeTreeBlock(Memspace &target, const RangeTreeBlock &source) : base_t(target, source) {}

        // A query leaf over the block's values, owning a copy of the handle; it has no
        // index key, so it cannot be serialised.
        std::unique_ptr<iterator_t> makeIterator(int direction) const;

        // Frees every record of the block: nodes with their item blocks, the tree head
        // and the root. The handle is spent afterwards.
        void destroy()
        {
            Memspace &memspace = this->getMemspace();
            const std::uint64_t head = this->getTree().getAddress();
            const std::uint64_t root = this->getAddress();
            this->clear();
            this->detach();
            memspace.free(head);
            memspace.free(root);
        }
    };

    // The values whose key is null: a b-index of bare addresses in address order.
    template <typename V = UniqueAddress> class RT_NullBlock : public v_bindex<V, AddressType<std::uint64_t>, std::less<V>>
    {
    public:
        using base_t = v_bindex<V, AddressType<std::uint64_t>, std::less<V>>;
        using iterator_t = FT_IndexIterator<base_t, V, std::uint64_t>;

        explicit RT_NullBlock(Memspace &memspace) : base_t(memspace) {}
        explicit RT_NullBlock(mptr ptr) : base_t(ptr) {}
        RT_NullBlock(Memspace &target, const RT_NullBlock &source) : base_t(target, source) {}

        // A query leaf over the null values, owning a copy of the handle.
        std::unique_ptr<iterator_t> makeIterator(int direction) const;
    };

}
