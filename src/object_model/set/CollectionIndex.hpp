#pragma once

#include <cstdint>

#include "core/collections/b_index/bindex_type.hpp"
#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "object_model/value/ValueT_Address.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace tvx::object_model
{

    // The order of a collision index: by the value word, then by the storage class,
    // so that members of one hash whose words are equal (None, 0 and 0.0 all have
    // word 0) are distinct items. A pair orders by its key item alone.
    struct CollectionItemLess
    {
        bool operator()(const o_typed_item &a, const o_typed_item &b) const
        {
            const std::uint64_t x = a.m_value;
            const std::uint64_t y = b.m_value;
            if (x != y) {
                return x < y;
            }
            return a.m_storage_class < b.m_storage_class;
        }

        bool operator()(const o_pair_item &a, const o_pair_item &b) const { return (*this)(a.m_first, b.m_first); }
    };

    // The members (or pairs) of a set (or dict) that share one hash.
    template <typename ItemT, typename AddrT> using CollectionIndex = MorphingBIndex<ItemT, AddrT, CollectionItemLess>;

#pragma pack(push, 1)

    // What a hash-index entry keeps of its collision index: the address value (the
    // item itself in the one-item form) and the form code.
    template <typename AddrT, typename IndexT> struct TypedIndexAddr
    {
        AddrT m_index_address;
        bindex::type m_type = bindex::empty;

        TypedIndexAddr() = default;
        explicit TypedIndexAddr(const IndexT &index)
            : m_index_address(index.getAddress())
            , m_type(index.getIndexType())
        {
        }

        // The stored collision index, opened in the memory space. InternalException
        // "unknown morphing bindex type" for a form code above 6.
        IndexT open(Memspace &memspace) const
        {
            const AddrT address = m_index_address;
            return IndexT(memspace, address, bindex::type(m_type), 48);
        }

        bool names(const IndexT &index) const
        {
            const AddrT address = m_index_address;
            return bindex::type(m_type) == index.getIndexType() && address == index.getAddress();
        }
    };

#pragma pack(pop)

    // A set's or dict's hash index: one entry per distinct hash, ordered unsigned.
    template <typename ItemT> struct HashIndexTypes
    {
        using address_t = ValueT_Address<ItemT>;
        using collision_index_t = CollectionIndex<ItemT, address_t>;
        using entry_addr_t = TypedIndexAddr<address_t, collision_index_t>;
        using entry_t = key_value<std::uint64_t, entry_addr_t>;
        using hash_index_t = v_bindex<entry_t>;
    };

    static_assert(sizeof(HashIndexTypes<o_typed_item>::entry_t) == 18);
    static_assert(sizeof(HashIndexTypes<o_pair_item>::entry_t) == 27);

}
