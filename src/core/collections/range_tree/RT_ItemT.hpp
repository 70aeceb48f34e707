#pragma once

#include <cstdint>

#include "core/collections/range_tree/BlockItemT.hpp"
#include "core/memory/Address.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // The range index's item, one per range, 24 bytes: the range's start (key at 0,
    // value at 8) and the address of its block's root record at 16. Only the start
    // takes part in the order, (key, value) as BlockItemT's; search items carry block
    // address 0.
    template <typename K, typename V = UniqueAddress> struct RT_ItemT
    {
        K m_key = {};
        // The value's bits, as in BlockItemT: no V is built at an unaligned byte.
        std::uint64_t m_value = 0;
        std::uint64_t m_block_address = 0;

        RT_ItemT() = default;
        RT_ItemT(K key, V value, std::uint64_t block_address = 0)
            : m_key(key)
            , m_value(value.getValue())
            , m_block_address(block_address)
        {
        }
        explicit RT_ItemT(const BlockItemT<K, V> &start, std::uint64_t block_address = 0)
            : RT_ItemT(start.key(), start.value(), block_address)
        {
        }

        BlockItemT<K, V> start() const { return BlockItemT<K, V>(m_key, V(m_value)); }
        std::uint64_t blockAddress() const { return m_block_address; }

        friend bool operator<(const RT_ItemT &a, const RT_ItemT &b) { return a.start() < b.start(); }
    };

#pragma pack(pop)

    static_assert(sizeof(RT_ItemT<std::int64_t, UniqueAddress>) == 24);
    static_assert(sizeof(RT_ItemT<std::uint64_t, UniqueAddress>) == 24);

}
