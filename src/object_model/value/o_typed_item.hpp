#pragma once

#include <cstdint>
#include <cstring>

#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A stored member value: a storage-class byte, then the 64-bit value word (9
    // bytes, no gap, little-endian). Ordered and equivalent by the value word alone,
    // compared unsigned; the storage class takes no part, so equivalent items may
    // differ in their first byte. `sameItem` compares every byte.
    struct o_typed_item
    {
        std::uint8_t m_storage_class = 0;
        std::uint64_t m_value = 0;

        o_typed_item() = default;
        o_typed_item(StorageClass storage_class, std::uint64_t value)
            : m_storage_class(static_cast<std::uint8_t>(storage_class))
            , m_value(value)
        {
        }

        StorageClass storageClass() const { return static_cast<StorageClass>(m_storage_class); }
        std::uint64_t value() const { return m_value; }

        friend bool operator<(const o_typed_item &a, const o_typed_item &b)
        {
            return std::uint64_t(a.m_value) < std::uint64_t(b.m_value);
        }

        bool sameItem(const o_typed_item &other) const { return std::memcmp(this, &other, sizeof(*this)) == 0; }
    };

    // A stored dict pair: the key's typed item (bytes 0-8), then the value's (bytes
    // 9-17). Ordered and equivalent by the key's value word alone, unsigned.
    struct o_pair_item
    {
        o_typed_item m_first;
        o_typed_item m_second;

        o_pair_item() = default;
        o_pair_item(const o_typed_item &first, const o_typed_item &second) : m_first(first), m_second(second) {}

        friend bool operator<(const o_pair_item &a, const o_pair_item &b) { return a.m_first < b.m_first; }

        bool sameItem(const o_pair_item &other) const { return std::memcmp(this, &other, sizeof(*this)) == 0; }
    };

#pragma pack(pop)

    static_assert(sizeof(o_typed_item) == 9);
    static_assert(sizeof(o_pair_item) == 18);

}
