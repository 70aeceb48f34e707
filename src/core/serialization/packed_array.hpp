#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/exception/Exceptions.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/bounded_buf.hpp"

namespace tvx
{

    // A fixed area of CAPACITY bytes: a SizeT count of the bytes its items use,
    // then items that carry their own length (measure / safeSizeOf) back to back,
    // then zeros. Stored bytes are trusted only within the area: a used count that
    // leaves it, or an item malformed or running past the used bytes, raises the
    // decode error (Settings) before any byte outside is read.
    template <typename ItemT, typename SizeT, std::size_t CAPACITY> class [[gnu::packed]] o_packed_array
    {
        static_assert(std::is_unsigned_v<SizeT> && CAPACITY > sizeof(SizeT));

    public:
        // Room for items behind the size field.
        static constexpr std::size_t ROOM = CAPACITY - sizeof(SizeT);

        // A position inside the used bytes; null when default-made.
        class const_iterator
        {
        public:
            const_iterator() = default;
            const_iterator(const std::byte *at, const std::byte *end)
                : m_at(at)
                , m_end(end)
            {
            }

            bool isNull() const { return m_at == nullptr; }
            bool operator==(const const_iterator &other) const { return m_at == other.m_at; }

            // The item at the position, checked to lie inside the used bytes.
            const ItemT &operator*() const
            {
                itemSize();
                return ItemT::__const_ref(m_at);
            }

            const_iterator &operator++()
            {
                m_at += itemSize();
                return *this;
            }

        private:
            const std::byte *m_at = nullptr;
            const std::byte *m_end = nullptr;

            std::size_t itemSize() const
            {
                try {
                    return ItemT::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, m_at, m_end));
                } catch (const InternalException &) {
                    // The item refuses its own bytes (an overlong packed form): stored
                    // bytes, so damaged like a count that leaves the area.
                    Settings::decodeError();
                }
            }
        };

        // An empty area: all bytes zero.
        o_packed_array() { std::memset(static_cast<void *>(this), 0, CAPACITY); }

        // The bytes used by the items; the decode error when the count leaves the area.
        std::size_t usedBytes() const
        {
            if (m_size > ROOM) {
                Settings::decodeError();
            }
            return m_size;
        }

        std::size_t freeBytes() const { return ROOM - usedBytes(); }
        bool empty() const { return usedBytes() == 0; }

        const_iterator begin() const { return const_iterator(m_items, m_items + usedBytes()); }
        const_iterator end() const
        {
            const std::byte *end = m_items + usedBytes();
            return const_iterator(end, end);
        }

        // Builds an item behind the used bytes. REQUIRES: ItemT::measure(args...) <= freeBytes().
        template <typename... Args> void append(Args... args)
        {
            const std::size_t used = usedBytes();
            new (m_items + used) ItemT(args...);
            m_size = static_cast<SizeT>(used + ItemT::measure(args...));
        }

    private:
        SizeT m_size;
        std::byte m_items[ROOM];
    };

}
