#include "core/storage/diff_buffer.hpp"

#include <cstring>
#include <new>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/packed_int.hpp"

namespace tvx
{

    namespace
    {
        using Packed = o_packed_int<std::uint32_t>;

        [[noreturn]] void corruptDiff()
        {
            throwNow(THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data");
        }

        std::size_t room(const std::byte *at, const std::byte *end) { return static_cast<std::size_t>(end - at); }

        std::uint64_t readPackedLong(const std::byte *&at, const std::byte *end, unsigned bits)
        {
            const unsigned max_bytes = (bits + 6) / 7;
            std::uint64_t value = 0;
            for (unsigned n = 1;; ++n) {
                if (at >= end || n > max_bytes || (value >> (bits - 7)) != 0) {
                    Settings::decodeError();
                }
                const auto byte = static_cast<unsigned>(*at++);
                value = (value << 7) | (byte & 0x7F);
                if (!(byte & 0x80)) {
                    break;
                }
            }
            if (bits < 64 && (value >> bits) != 0) {
                Settings::decodeError();
            }
            return value;
        }

        // Most runs of a diff fit one byte: those are read inline, every width
        // holding 7 bits.
        inline std::uint64_t readPacked(const std::byte *&at, const std::byte *end, unsigned bits)
        {
            if (at < end) {
                const auto byte = static_cast<unsigned>(*at);
                if (!(byte & 0x80)) {
                    ++at;
                    return byte;
                }
            }
            return readPackedLong(at, end, bits);
        }
    }

    std::uint64_t readPackedBounded(const std::byte *&at, const std::byte *end, unsigned bits)
    {
        return readPacked(at, end, bits);
    }

    namespace
    {
        // Changed runs are mostly a few bytes: fixed-size moves (two that may
        // overlap) instead of a call per run.
        inline void copyRun(std::byte *dst, const std::byte *src, std::size_t n)
        {
            if (n >= 8 && n <= 16) {
                std::memcpy(dst, src, 8);
                std::memcpy(dst + n - 8, src + n - 8, 8);
            } else if (n >= 4 && n < 8) {
                std::memcpy(dst, src, 4);
                std::memcpy(dst + n - 4, src + n - 4, 4);
            } else if (n > 0 && n < 4) {
                dst[0] = src[0];
                dst[n / 2] = src[n / 2];
                dst[n - 1] = src[n - 1];
            } else {
                std::memcpy(dst, src, n);
            }
        }
    }

    o_diff_buffer::o_diff_buffer(const void *data, const DiffsT &diffs)
    {
        const auto *src = static_cast<const std::byte *>(data);
        std::byte *out = bytes() + sizeof(m_size);
        std::size_t pos = 0;
        for (std::size_t i = 0; i < diffs.size(); ++i) {
            new (out) Packed(diffs[i]);
            out += Packed::measure(diffs[i]);
            if (i % 2 == 0) {
                std::memcpy(out, src + pos, diffs[i]);
                out += diffs[i];
            }
            pos += diffs[i];
        }
        m_size = static_cast<std::uint16_t>(out - bytes());
    }

    std::size_t o_diff_buffer::measure(const void *, const DiffsT &diffs)
    {
        std::size_t size = sizeof(m_size);
        for (std::size_t i = 0; i < diffs.size(); ++i) {
            size += Packed::measure(diffs[i]) + (i % 2 == 0 ? diffs[i] : 0);
        }
        return size;
    }

    std::uint64_t o_diff_buffer::span(const DiffsT &diffs)
    {
        std::uint64_t total = 0;
        for (const std::uint16_t run : diffs) {
            total += run;
        }
        return total;
    }

    void o_diff_buffer::apply(std::byte *dst, const std::byte *dst_end) const
    {
        if (m_size < sizeof(m_size)) {
            Settings::decodeError();
        }
        const std::byte *p = bytes() + sizeof(m_size);
        const std::byte *const end = bytes() + m_size;
        while (p < end) {
            const std::uint64_t changed = readPacked(p, end, 16);
            if (changed > 0) {
                if (changed > room(p, end) || changed > room(dst, dst_end)) {
                    corruptDiff();
                }
                copyRun(dst, p, changed);
                p += changed;
                dst += changed;
            }
            if (p >= end) {
                break;
            }
            const std::uint64_t unchanged = readPacked(p, end, 16);
            if (unchanged > room(dst, dst_end)) {
                corruptDiff();
            }
            dst += unchanged;
            if (changed == 0 && unchanged == 0) {
                std::memset(dst, 0, room(dst, dst_end));
            }
        }
    }

}
