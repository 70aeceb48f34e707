/*
 * Copies trivially copyable values to and from unaligned addresses, and builds on that a random
 * access iterator whose whole state is one byte pointer. Dereferencing and indexing both read
 * through loadItem, and movement shifts the pointer by multiples of sizeof(T). The iterator knows
 * no end and checks no range, so the caller must stay within the array and keep its memory alive.
 */
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace tvx
{

    // Items of a stored array lie at any byte (12 + i × size in a block), so they are
    // copied in and out bytewise and never referenced in place.
    template <typename T> T loadItem(const std::byte *at)
    {
        static_assert(std::is_trivially_copyable_v<T>, "stored items are plain bytes");
        // The bytes land in a default-constructed T, so T needs a default constructor too.
        T item;
        std::memcpy(static_cast<void *>(&item), at, sizeof(T));
        return item;
    }

    template <typename T> void storeItem(std::byte *at, const T &item)
    {
        static_assert(std::is_trivially_copyable_v<T>, "stored items are plain bytes");
        std::memcpy(at, static_cast<const void *>(&item), sizeof(T));
    }

    // A position in a stored array of T that yields copies: random access, read only.
    template <typename T> class packed_item_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;

        packed_item_iterator() = default;
        explicit packed_item_iterator(const std::byte *at) : m_at(at) {}

        T operator*() const { return loadItem<T>(m_at); }
        // The size is made signed first: a negative n times an unsigned sizeof would wrap. With
        // 8-byte items, n = -2 gives -16 bytes.
        T operator[](difference_type n) const { return loadItem<T>(m_at + n * difference_type(sizeof(T))); }

        packed_item_iterator &operator++()
        {
            m_at += sizeof(T);
            return *this;
        }
        packed_item_iterator operator++(int)
        {
            auto copy = *this;
            ++*this;
            return copy;
        }
        packed_item_iterator &operator--()
        {
            m_at -= sizeof(T);
            return *this;
        }
        packed_item_iterator operator--(int)
        {
            auto copy = *this;
            --*this;
            return copy;
        }
        packed_item_iterator &operator+=(difference_type n)
        {
            m_at += n * difference_type(sizeof(T));
            return *this;
        }
        packed_item_iterator &operator-=(difference_type n) { return *this += -n; }
        friend packed_item_iterator operator+(packed_item_iterator it, difference_type n) { return it += n; }
        friend packed_item_iterator operator+(difference_type n, packed_item_iterator it) { return it += n; }
        friend packed_item_iterator operator-(packed_item_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const packed_item_iterator &a, const packed_item_iterator &b)
        {
            // Bytes become items: 36 bytes apart with 12-byte items is 3. Both positions must lie
            // in the same array.
            return (a.m_at - b.m_at) / difference_type(sizeof(T));
        }
        // Compares the addresses and also supplies ==, so the order means something only within
        // one array.
        friend auto operator<=>(const packed_item_iterator &, const packed_item_iterator &) = default;

        const std::byte *bytes() const { return m_at; }

    private:
        // Null until assigned; such an iterator must not be dereferenced.
        const std::byte *m_at = nullptr;
    };

}
