#pragma once

#include <compare>

namespace tvx
{

#pragma pack(push, 1)

    // An index entry: the key's bytes, then the value's, packed. Ordered and equal by
    // the key alone, also against a bare key; two entries equal under the order may
    // hold different values (lookups hand back the stored bytes).
    template <typename K, typename V> struct key_value
    {
        K m_key = {};
        V m_value = {};

        key_value() = default;
        // An entry that stands for its key in searches: the value is zero.
        explicit key_value(K key) : m_key(key) {}
        key_value(K key, V value) : m_key(key), m_value(value) {}

        K key() const { return m_key; }
        V value() const { return m_value; }

        friend bool operator<(const key_value &a, const key_value &b) { return K(a.m_key) < K(b.m_key); }
        friend bool operator<(const key_value &a, const K &key) { return K(a.m_key) < key; }
        friend bool operator<(const K &key, const key_value &b) { return key < K(b.m_key); }
        friend bool operator==(const key_value &a, const key_value &b) { return K(a.m_key) == K(b.m_key); }
        friend bool operator==(const key_value &a, const K &key) { return K(a.m_key) == key; }
    };

#pragma pack(pop)

}
