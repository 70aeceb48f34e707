#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/serialization/bounded_buf.hpp"

namespace tvx
{

    // Variable-length unsigned integer: base-128 groups, most significant first, the
    // continuation bit 0x80 on every byte but the last. At most 5 bytes for a 32-bit
    // and 10 for a 64-bit value. The nullable form writes null as the byte 0x7F and
    // 127 as 0x80 0x7F. The record has no fixed part: its bytes begin at `this`.
    template <typename T, bool NULLABLE = false> class o_packed_int
    {
        static_assert(std::is_unsigned_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));

    public:
        static constexpr std::size_t maxBytes = (sizeof(T) * 8 + 6) / 7;
        static constexpr std::byte nullByte{0x7F};
        using value_type = std::conditional_t<NULLABLE, std::optional<T>, T>;

        static o_packed_int &__ref(void *at) { return *static_cast<o_packed_int *>(at); }
        static const o_packed_int &__const_ref(const void *at) { return *static_cast<const o_packed_int *>(at); }

        // Encoded size of the plain form: one byte per started 7-bit group, 0 included.
        static constexpr std::size_t plainSize(T value)
        {
            return value == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(value)) + 6) / 7;
        }

        static constexpr std::size_t measure(value_type value)
        {
            if constexpr (NULLABLE) {
                if (!value) {
                    return 1;
                }
                return *value == 127 ? 2 : plainSize(*value);
            } else {
                return plainSize(value);
            }
        }

        // Builds the value in place; the caller reserved measure(value) bytes.
        explicit o_packed_int(value_type value)
        {
            std::byte *at = bytes();
            if constexpr (NULLABLE) {
                if (!value) {
                    *at = nullByte;
                    return;
                }
                if (*value == 127) {
                    at[0] = std::byte{0x80};
                    at[1] = nullByte;
                    return;
                }
                writeUnchecked(at, *value, plainSize(*value));
            } else {
                writeUnchecked(at, value, plainSize(value));
            }
        }

        // Writes the plain form at `at` and moves `at` past it; throws
        // "packed_int overflow" and writes nothing if the bytes don't fit before `end`.
        static void write(std::byte *&at, T value, const std::byte *end)
        {
            const std::size_t size = plainSize(value);
            if (end < at || static_cast<std::size_t>(end - at) < size) {
                throwOverflow(__func__);
            }
            writeUnchecked(at, value, size);
            at += size;
        }

        // Encoded size read from the bytes; "bad data" when longer than the width allows
        // or when the value needs more bits than T has.
        static std::size_t safeSizeOf(const std::byte *at);
        // The same through a bounded buffer: no byte at or past its end is read.
        static std::size_t safeSizeOf(const_bounded_buf_t buf);

        // A one-byte form needs none of safeSizeOf's checks; the rest go through them.
        std::size_t sizeOf() const
        {
            if (!(static_cast<unsigned>(*bytes()) & 0x80)) {
                return 1;
            }
            return safeSizeOf(bytes());
        }

        // Plain decode: no null test, no length bound (measure damaged bytes first).
        static T read(const std::byte *&at)
        {
            T result = 0;
            for (;;) {
                const auto byte = static_cast<unsigned>(*at++);
                result = static_cast<T>((result << 7) | (byte & 0x7F));
                if (!(byte & 0x80)) {
                    return result;
                }
            }
        }

        // read() after the checks of safeSizeOf: "bad data" as it raises them.
        // Plain form only.
        static T readChecked(const std::byte *&at)
            requires(!NULLABLE)
        {
            const auto first = static_cast<unsigned>(*at);
            if (!(first & 0x80)) {
                ++at;
                return static_cast<T>(first);
            }
            safeSizeOf(at);
            return read(at);
        }

        // REQUIRES: nullable form. Throws "packed_int unable to decode null" on null,
        // leaving `at` where it was.
        static T decodeNullable(const std::byte *&at)
            requires NULLABLE;

        bool isNull() const { return NULLABLE && *bytes() == nullByte; }

        value_type value() const
        {
            if constexpr (NULLABLE) {
                if (isNull()) {
                    return std::nullopt;
                }
            }
            const std::byte *at = bytes();
            return read(at);
        }

    private:
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }

        // Out of line: the failure path builds a message.
        [[noreturn]] static void throwOverflow(const char *function);

        // Fills the `size` bytes of the plain form from the last backwards.
        static void writeUnchecked(std::byte *at, T value, std::size_t size)
        {
            std::size_t i = size - 1;
            at[i] = static_cast<std::byte>(value & 0x7F);
            while (i > 0) {
                value >>= 7;
                at[--i] = static_cast<std::byte>((value & 0x7F) | 0x80);
            }
        }
    };

    extern template class o_packed_int<unsigned int, false>;
    extern template class o_packed_int<unsigned int, true>;
    extern template class o_packed_int<unsigned long, false>;

    // A packed 32-bit value directly followed by a packed 64-bit value.
    template <typename A, typename B> class o_packed_int_pair
    {
    public:
        static o_packed_int_pair &__ref(void *at) { return *static_cast<o_packed_int_pair *>(at); }
        static const o_packed_int_pair &__const_ref(const void *at)
        {
            return *static_cast<const o_packed_int_pair *>(at);
        }

        static std::size_t measure(A first, B second)
        {
            return o_packed_int<A>::measure(first) + o_packed_int<B>::measure(second);
        }

        // The caller reserved measure(first, second) bytes.
        o_packed_int_pair(A first, B second)
        {
            auto *at = reinterpret_cast<std::byte *>(this);
            new (at) o_packed_int<A>(first);
            new (at + o_packed_int<A>::measure(first)) o_packed_int<B>(second);
        }

        std::pair<A, B> value() const
        {
            const auto *at = reinterpret_cast<const std::byte *>(this);
            const A first = o_packed_int<A>::read(at);
            return {first, o_packed_int<B>::read(at)};
        }

        std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }

        static std::size_t safeSizeOf(const std::byte *at)
        {
            const std::size_t first = o_packed_int<A>::safeSizeOf(at);
            return first + o_packed_int<B>::safeSizeOf(at + first);
        }

        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            const std::size_t first = o_packed_int<A>::safeSizeOf(buf);
            return first + o_packed_int<B>::safeSizeOf(buf.after(first));
        }
    };

}
