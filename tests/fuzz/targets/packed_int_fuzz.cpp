// Packed integers (32 and 64 bits plain, 32 bits nullable: the forms records use)
// read from the bytes in a row:
// each is measured through a bounded buffer first, then decoded, and a value that
// decodes writes and reads back as itself.
#include <limits>
#include <new>
#include <optional>

#include "core/serialization/bounded_buf.hpp"
#include "core/serialization/packed_int.hpp"
#include "fuzz/fuzz_util.hpp"

// The first byte of an input picks one of three packed forms, and the bytes after it are taken as
// records laid end to end. For each record the loop measures a size, decodes from the same
// position and requires both to agree on where the record ends, then moves on by that size. Plain
// values also go through a write and a read of their own, while nullable ones are compared with
// the writer's measure. The seeds carry the same selector bytes, so each lands in its matching
// reader.
TVX_FUZZ_TARGET(packed_int)

namespace
{
    using namespace tvx;

    template <typename T> void roundTrip(T value)
    {
        std::byte out[16];
        std::byte *at = out;
        // write moves at past what it wrote, so at - out is the encoded length; the last argument
        // is the end of the array.
        o_packed_int<T>::write(at, value, out + sizeof(out));
        tvx::fuzz::check(static_cast<std::size_t>(at - out) == o_packed_int<T>::plainSize(value), "written size");
        const std::byte *in = out;
        tvx::fuzz::check(o_packed_int<T>::readChecked(in) == value && in == at, "value read back");
    }

    template <typename T, bool NULLABLE> void readAll(const std::byte *begin, const std::byte *end)
    {
        const_bounded_buf_t buf(tvx::fuzz::decodeErrorCallback(), begin, end);
        while (buf.size() > 0) {
            const std::size_t size = o_packed_int<T, NULLABLE>::safeSizeOf(buf);
            // The lower bound is what lets the loop end, since buf advances by size; the second
            // keeps the record within the bytes left.
            tvx::fuzz::check(size >= 1 && size <= buf.size() && size <= o_packed_int<T>::maxBytes, "measured size");
            const std::byte *at = buf.get();
            if constexpr (NULLABLE) {
                const auto &record = o_packed_int<T, true>::__const_ref(at);
                if (record.isNull()) {
                    tvx::fuzz::check(size == 1, "null size");
                } else {
                    const T value = o_packed_int<T, true>::decodeNullable(at);
                    tvx::fuzz::check(at == buf.get() + size, "nullable end");
                    // A record longer than measure gives for its value is accepted, so this is a
                    // bound and not an equality.
                    tvx::fuzz::check(o_packed_int<T, true>::measure(value) <= size, "nullable measure");
                }
            } else {
                const T value = o_packed_int<T>::read(at);
                tvx::fuzz::check(at == buf.get() + size, "decoded end");
                roundTrip(value);
            }
            buf += size;
        }
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        tvx::fuzz::Input input(data, size);
        // Taken before rest(), so that the records start after it. A byte of 5 gives 5 % 3 = 2,
        // the nullable reader.
        const auto form = input.take<std::uint8_t>() % 3;
        const std::byte *begin = tvx::fuzz::asBytes(input.rest());
        const std::byte *end = begin + input.left();
        switch (form) {
            case 0: return readAll<std::uint32_t, false>(begin, end);
            case 1: return readAll<std::uint64_t, false>(begin, end);
            default: return readAll<std::uint32_t, true>(begin, end);
        }
    }

    template <typename T, bool NULLABLE> tvx::fuzz::Bytes encodeAll(std::uint8_t form)
    {
        tvx::fuzz::Bytes out {form};
        // Includes both sides of 2^7 and of 2^14, and both ends of the type's range.
        std::vector<std::optional<T>> values {0, 1, 127, 128, 300, 16383, 16384, std::numeric_limits<T>::max()};
        if constexpr (NULLABLE) {
            values.push_back(std::nullopt);
        }
        for (const auto &value : values) {
            std::byte record[16];
            if constexpr (NULLABLE) {
                // Constructing the record in place yields no length, so measure tells how many
                // bytes to append.
                const std::size_t n = o_packed_int<T, true>::measure(value);
                new (record) o_packed_int<T, true>(value);
                tvx::fuzz::append(out, record, n);
            } else {
                std::byte *at = record;
                o_packed_int<T>::write(at, *value, record + sizeof(record));
                tvx::fuzz::append(out, record, static_cast<std::size_t>(at - record));
            }
        }
        return out;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        return {encodeAll<std::uint32_t, false>(0), encodeAll<std::uint64_t, false>(1),
                encodeAll<std::uint32_t, true>(2)};
    }
}
