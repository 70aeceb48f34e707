/*
 * Provides two compact arrays of raw items. The first carries its count in a packed header whose
 * length varies, so the place of each later part is found by going over the parts before it. The
 * second stores items only and relies on its owner for the count. Neither constructor sets the
 * items: the caller reserves measure() bytes, constructs in place, then fills them in.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/serialization/Base.hpp"
#include "core/serialization/packed_int.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // A short array: a packed count, when SECOND a second packed value owned by the
    // record's owner, then count raw items of T. No fixed part.
    template <typename T, bool SECOND = false> class o_micro_array : public o_base<o_micro_array<T, SECOND>, 0, false>
    {
        using super_t = o_base<o_micro_array<T, SECOND>, 0, false>;
        using packed_t = o_packed_int<std::uint32_t>;

    public:
        // Writes the header; the items are the caller's to set.
        explicit o_micro_array(std::uint32_t count)
            requires(!SECOND)
        {
            this->arrangeMembers()(Foundation::Type<packed_t>(), count);
        }

        // Both values shape the header length, so measure() must be given the same pair. Storing a
        // larger second value later could need more bytes and would shift the items.
        o_micro_array(std::uint32_t count, std::uint32_t second)
            requires SECOND
        {
            this->arrangeMembers()(Foundation::Type<packed_t>(), count)(Foundation::Type<packed_t>(), second);
        }

        // Counts the item bytes as well, though the constructor does not write them: 300 items of
        // 4 bytes take the header plus 1200.
        static std::size_t measure(std::size_t count)
            requires(!SECOND)
        {
            return super_t::meter()(Foundation::Type<packed_t>(), static_cast<std::uint32_t>(count)) +
                   count * sizeof(T);
        }

        static std::size_t measure(std::size_t count, std::uint32_t second)
            requires SECOND
        {
            return super_t::meter()(Foundation::Type<packed_t>(), static_cast<std::uint32_t>(count))(
                       Foundation::Type<packed_t>(), second) +
                   count * sizeof(T);
        }

        const packed_t &countPart() const { return this->getDynFirst(Foundation::Type<packed_t>()); }
        std::size_t size() const { return countPart().value(); }

        std::uint32_t second() const
            requires SECOND
        {
            // The second value has no fixed offset: it begins where the packed count ends.
            return this->getDynAfter(countPart(), Foundation::Type<packed_t>()).value();
        }

        // The raw item area behind the header.
        const o_null &itemsPart() const
        {
            // o_null marks the place behind the last header part; with SECOND that is one packed
            // value further on.
            if constexpr (SECOND) {
                const auto &second_part = this->getDynAfter(countPart(), Foundation::Type<packed_t>());
                return this->getDynAfter(second_part, Foundation::Type<o_null>());
            } else {
                return this->getDynAfter(countPart(), Foundation::Type<o_null>());
            }
        }

        // Items are read in place, so T must be a packed type.
        const T *items() const
        {
            static_assert(alignof(T) == 1, "micro array items must be packed");
            return reinterpret_cast<const T *>(itemsPart().begin());
        }
        // Reuses the const lookup; casting const away is valid because this overload is called on
        // a non-const array. The count must be written first, as the lookup reads it.
        T *items() { return const_cast<T *>(static_cast<const o_micro_array *>(this)->items()); }

        template <typename Buf> static std::size_t safeSizeOf(Buf buf)
        {
            // The sizer goes over the header before countAt decodes the count, so a bounded buffer
            // sees the header checked first.
            std::size_t header;
            if constexpr (SECOND) {
                header = super_t::sizer(buf)(Foundation::Type<packed_t>())(Foundation::Type<packed_t>());
            } else {
                header = super_t::sizer(buf)(Foundation::Type<packed_t>());
            }
            // With a 2-byte header, 5 items of 4 bytes give 2 + 20 = 22. The header check alone
            // says nothing about the items, so the bounded form checks this total too.
            const std::size_t total = header + countAt(buf) * sizeof(T);
            assertItemsInside(buf, total);
            return total;
        }

        std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }

    private:
        static std::size_t countAt(const std::byte *at) { return packed_t::__const_ref(at).value(); }
        static std::size_t countAt(const const_bounded_buf_t &buf) { return countAt(buf.get()); }

        // A raw pointer carries no end, so this overload has nothing to compare; it lets one
        // safeSizeOf serve both kinds of buffer.
        static void assertItemsInside(const std::byte *, std::size_t) {}
        static void assertItemsInside(const const_bounded_buf_t &buf, std::size_t total) { buf.assertBound(total); }
    };

    // Raw items whose count the owner keeps elsewhere. Items may be unaligned, so
    // they are copied in and out.
    template <typename T> class o_unbound_array : public o_base<o_unbound_array<T>, 0, false>
    {
    public:
        o_unbound_array() = default;

        // No count is stored, so zero items measure zero bytes.
        static std::size_t measure(std::size_t count) { return count * sizeof(T); }

        T get(std::size_t i) const
        {
            T value;
            std::memcpy(&value, itemAt(i), sizeof(T));
            return value;
        }

        // The index is not checked: i must be below the count that measure() was given, or the
        // copy writes past the reserved bytes.
        void set(std::size_t i, const T &value) { std::memcpy(const_cast<std::byte *>(itemAt(i)), &value, sizeof(T)); }

    private:
        const std::byte *itemAt(std::size_t i) const
        {
            return this->getDynFirst(Foundation::Type<o_null>()).begin() + i * sizeof(T);
        }
    };

}

#pragma pack(pop)
