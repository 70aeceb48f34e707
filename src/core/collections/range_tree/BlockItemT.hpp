#pragma once

#include <cstdint>

#include "core/memory/Address.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // A range tree's (key, object) item, 16 bytes: key at 0, value at 8, little-endian.
    // K is a signed or an unsigned 64-bit key and compares as such; values compare
    // unsigned. Ranges and batches use the (key, value) order of operator<; a block
    // stores its items in CompT order, so that it lists them in address order and can
    // serve as a query leaf.
    template <typename K, typename V = UniqueAddress> struct BlockItemT
    {
        K m_key = {};
        // The value's 64 bits: a V member would run V's constructor at whatever byte
        // a packed item lies, which is undefined for V's alignment.
        std::uint64_t m_value = 0;

        BlockItemT() = default;
        BlockItemT(K key, V value) : m_key(key), m_value(value.getValue()) {}

        // By value: the fields may lie at any byte.
        K key() const { return m_key; }
        V value() const { return V(m_value); }

        // The (key, value) order.
        friend bool operator<(const BlockItemT &a, const BlockItemT &b)
        {
            const K a_key = a.m_key, b_key = b.m_key;
            if (a_key != b_key) {
                return a_key < b_key;
            }
            return V(a.m_value) < V(b.m_value);
        }
        friend bool operator==(const BlockItemT &a, const BlockItemT &b)
        {
            return K(a.m_key) == K(b.m_key) && V(a.m_value) == V(b.m_value);
        }

        // The storage order of a block: by value, then by key. A bare value stands for
        // every item that holds it, so a block is searched by address alone.
        struct CompT
        {
            using is_transparent = void;

            bool operator()(const BlockItemT &a, const BlockItemT &b) const
            {
                const V a_value(a.m_value), b_value(b.m_value);
                if (a_value != b_value) {
                    return a_value < b_value;
                }
                return K(a.m_key) < K(b.m_key);
            }
            bool operator()(const BlockItemT &a, const V &value) const { return V(a.m_value) < value; }
            bool operator()(const V &value, const BlockItemT &b) const { return value < V(b.m_value); }
        };

        // The greater-than form of the (key, value) order: a heap made with it by the
        // standard heap algorithms gives the smallest item first.
        struct HeapCompT
        {
            bool operator()(const BlockItemT &a, const BlockItemT &b) const { return b < a; }
        };
    };

#pragma pack(pop)

    static_assert(sizeof(BlockItemT<std::int64_t, UniqueAddress>) == 16);
    static_assert(sizeof(BlockItemT<std::uint64_t, UniqueAddress>) == 16);

}
