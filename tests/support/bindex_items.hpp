#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>

namespace tvx::test
{

#pragma pack(push, 1)

    // A 9-byte item ordered by its 64-bit value alone, the leading class byte taking
    // no part (the shape of a stored set's typed item): items of it lie unaligned in
    // every block, and equivalent items may differ in their bytes.
    struct TypedItem
    {
        std::uint8_t m_class = 0;
        std::uint64_t m_value = 0;

        TypedItem() = default;
        explicit TypedItem(std::uint64_t value, std::uint8_t cls = 0) : m_class(cls), m_value(value) {}

        std::uint64_t value() const { return m_value; }

        friend bool operator<(const TypedItem &a, const TypedItem &b)
        {
            return std::uint64_t(a.m_value) < std::uint64_t(b.m_value);
        }
        friend bool operator==(const TypedItem &a, const TypedItem &b)
        {
            return std::uint64_t(a.m_value) == std::uint64_t(b.m_value);
        }
        friend std::ostream &operator<<(std::ostream &out, const TypedItem &item)
        {
            return out << std::uint64_t(item.m_value) << "/" << int(item.m_class);
        }
    };

    // A 12-byte item ordered by the 24-bit index in its first three bytes
    // (little-endian) alone (the shape of an object's key-value item).
    struct IndexedItem
    {
        std::uint8_t m_index[3] = {};
        std::uint8_t m_class = 0;
        std::uint64_t m_value = 0;

        IndexedItem() = default;
        explicit IndexedItem(std::uint32_t index, std::uint64_t value = 0) : m_value(value)
        {
            m_index[0] = std::uint8_t(index);
            m_index[1] = std::uint8_t(index >> 8);
            m_index[2] = std::uint8_t(index >> 16);
        }

        std::uint32_t index() const { return m_index[0] | (m_index[1] << 8) | (std::uint32_t(m_index[2]) << 16); }

        friend bool operator<(const IndexedItem &a, const IndexedItem &b) { return a.index() < b.index(); }
        friend bool operator==(const IndexedItem &a, const IndexedItem &b) { return a.index() == b.index(); }
    };

#pragma pack(pop)

    static_assert(sizeof(TypedItem) == 9);
    static_assert(sizeof(IndexedItem) == 12);

    // The same bytes, not just the same key.
    template <typename T> bool sameBytes(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

}
