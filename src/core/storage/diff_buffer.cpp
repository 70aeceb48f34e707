#include "core/storage/diff_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/memory/diff_walk.hpp"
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

    namespace
    {
        // The size of a run's packed length: 1 byte below 128, 2 below 16384, else 3
        // (a u16 needs no more). Branch-free, so that a list is measured in one pass.
        inline std::size_t lengthSize(std::uint16_t run)
        {
            return 1 + static_cast<std::size_t>(run >= 0x80) + static_cast<std::size_t>(run >= 0x4000);
        }

        // Writes a run's packed length at `out` and returns the byte after it.
        inline std::byte *writeLength(std::byte *out, std::uint16_t run)
        {
            if (run < 0x80) {
                *out = static_cast<std::byte>(run);
                return out + 1;
            }
            new (out) Packed(run);
            return out + lengthSize(run);
        }
    }

    o_diff_buffer::o_diff_buffer(const void *data, const DiffsT &diffs)
    {
        const auto *src = static_cast<const std::byte *>(data);
        std::byte *out = bytes() + sizeof(m_size);
        const std::uint16_t *run = diffs.data();
        const std::uint16_t *const end = run + diffs.size();
        std::size_t pos = 0;
        // Pairs of (changed, unchanged), then a lone changed run when the list ends with one.
        while (run != end) {
            const std::uint16_t changed = *run++;
            out = writeLength(out, changed);
            copyRun(out, src + pos, changed);
            out += changed;
            pos += changed;
            if (run == end) {
                break;
            }
            const std::uint16_t unchanged = *run++;
            out = writeLength(out, unchanged);
            pos += unchanged;
        }
        m_size = static_cast<std::uint16_t>(out - bytes());
    }

    o_diff_buffer::o_diff_buffer(const void *data, const DiffsT &diffs, const DiffExtent &extent)
    {
        const auto *src = static_cast<const std::byte *>(data);
        std::byte *const begin = bytes();
        std::size_t out = sizeof(m_size);
        const std::uint16_t *run = diffs.data();
        const std::uint16_t *const end = run + diffs.size();
        std::size_t pos = 0;
        while (run != end) {
            const std::uint16_t changed = *run++;
            // Most pairs of a page of small records: both lengths one byte, the
            // changed bytes moved as one block that the next pair writes over.
            if (run != end && changed <= 16 && *run < 0x80 && out + 17 <= extent.m_size &&
                pos + 16 <= extent.m_span) {
                const std::uint16_t unchanged = *run++;
                begin[out] = static_cast<std::byte>(changed);
                std::memcpy(begin + out + 1, src + pos, 16);
                begin[out + 1 + changed] = static_cast<std::byte>(unchanged);
                out += std::size_t(changed) + 2;
                pos += std::size_t(changed) + unchanged;
                continue;
            }
            out = static_cast<std::size_t>(writeLength(begin + out, changed) - begin);
            copyRun(begin + out, src + pos, changed);
            out += changed;
            pos += changed;
            if (run == end) {
                break;
            }
            const std::uint16_t unchanged = *run++;
            out = static_cast<std::size_t>(writeLength(begin + out, unchanged) - begin);
            pos += unchanged;
        }
        m_size = static_cast<std::uint16_t>(out);
    }

    DiffExtent o_diff_buffer::extentOf(const DiffsT &diffs)
    {
        // Every run's length bytes and the bytes of the changed ones, in plain
        // loops the compiler vectorises. The sums are u32 over chunks of 2^16
        // runs, where they cannot wrap, and added up in 64 bits.
        constexpr std::size_t CHUNK = std::size_t(1) << 16;
        const std::uint16_t *const run = diffs.data();
        const std::size_t n = diffs.size();
        DiffExtent extent {sizeof(m_size) + n, 0};
        for (std::size_t from = 0; from < n; from += CHUNK) {
            const std::size_t to = std::min(n, from + CHUNK);
            std::uint32_t longer = 0;
            std::uint32_t total = 0;
            for (std::size_t i = from; i < to; ++i) {
                const std::uint32_t length = run[i];
                longer += static_cast<std::uint32_t>(length >= 0x80) + static_cast<std::uint32_t>(length >= 0x4000);
                total += length;
            }
            // CHUNK is even: changed runs stay at even indexes.
            std::uint32_t changed = 0;
            for (std::size_t i = from; i < to; i += 2) {
                changed += run[i];
            }
            extent.m_size += std::size_t(longer) + changed;
            extent.m_span += total;
        }
        return extent;
    }

    std::size_t o_diff_buffer::measure(const void *, const DiffsT &diffs)
    {
        // By (changed, unchanged) pairs: no test of the index's parity per run.
        const std::uint16_t *run = diffs.data();
        const std::size_t n = diffs.size();
        std::size_t size = sizeof(m_size);
        std::size_t i = 0;
        for (; i + 1 < n; i += 2) {
            size += lengthSize(run[i]) + run[i] + lengthSize(run[i + 1]);
        }
        if (i < n) {
            size += lengthSize(run[i]) + run[i];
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

    namespace
    {
        // Sixteen 0xFF then sixteen zeros: the 16 bytes from 16 - n on mask the
        // first n bytes of a block.
        alignas(16) constexpr std::uint8_t RUN_MASKS[32] = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

        // The first n (at most 16) bytes of src over dst; the other bytes of the
        // 16 at dst are written back as they were, or as zeros with ZEROED (they
        // are zero already). A page of small records has a changed run every few
        // bytes: one masked move per run, no branch on its length.
        // REQUIRES: 16 bytes readable at src, 16 writable at dst.
        template <bool ZEROED> inline void putRun(std::byte *dst, const std::byte *src, std::size_t n)
        {
            const std::uint8_t *mask = RUN_MASKS + 16 - n;
#if defined(__SSE2__)
            const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask));
            __m128i bytes = _mm_and_si128(keep, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
            if (!ZEROED) {
                const __m128i into = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst));
                bytes = _mm_or_si128(bytes, _mm_andnot_si128(keep, into));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), bytes);
#else
            for (unsigned half = 0; half < 2; ++half) {
                std::uint64_t keep, bytes, into = 0;
                std::memcpy(&keep, mask + 8 * half, 8);
                std::memcpy(&bytes, src + 8 * half, 8);
                if (!ZEROED) {
                    std::memcpy(&into, dst + 8 * half, 8);
                }
                bytes = (bytes & keep) | (into & ~keep);
                std::memcpy(dst + 8 * half, &bytes, 8);
            }
#endif
        }

        // Bytes of the record a pair of the short-run loop may read: the changed
        // run's length, the 16 bytes moved from after it, the unchanged run's
        // length (at most the 18th byte).
        constexpr std::ptrdiff_t SHORT_RECORD_ROOM = 18;
        // Bytes of the page a pair of the short-run loop may reach: the 16 moved,
        // and at most 16 changed and 127 unchanged bytes.
        constexpr std::ptrdiff_t SHORT_PAGE_ROOM = 16 + 127;

        // Most pairs of a page of small records: both lengths one byte, at most 16
        // changed bytes, 1 to 127 unchanged ones, far from both ends (p before
        // p_stop, dst before dst_stop). Every check of apply's general step passes
        // for them and none is the zero-fill pair: the same bytes land in the page.
        // Stops at the first pair of another kind. With ZEROED every byte from dst
        // on is zero, and stays so past the runs written.
        template <bool ZEROED>
        inline void applyShortRuns(const std::byte *&p, const std::byte *p_stop, std::byte *&dst,
                                   const std::byte *dst_stop)
        {
            while (p < p_stop && dst < dst_stop) {
                const std::size_t changed = static_cast<std::uint8_t>(p[0]);
                if (changed > 16) {
                    return;
                }
                const std::size_t unchanged = static_cast<std::uint8_t>(p[1 + changed]);
                if (unchanged - 1 >= 0x7F) {
                    return;
                }
                putRun<ZEROED>(dst, p + 1, changed);
                p += changed + 2;
                dst += changed + unchanged;
            }
        }
    }

    void o_diff_buffer::apply(std::byte *dst, const std::byte *dst_end, bool zeroed) const
    {
        if (m_size < sizeof(m_size)) {
            Settings::decodeError();
        }
        const std::byte *p = bytes() + sizeof(m_size);
        const std::byte *const end = bytes() + m_size;
        // Where the short-run loop stops (at once when the record or the page is
        // too short for it): past there a pair may reach either end.
        const std::byte *const p_stop = end - p >= SHORT_RECORD_ROOM ? end - (SHORT_RECORD_ROOM - 1) : p;
        const std::byte *const dst_stop = dst_end - dst >= SHORT_PAGE_ROOM ? dst_end - (SHORT_PAGE_ROOM - 1) : dst;
        for (;;) {
            if (zeroed) {
                applyShortRuns<true>(p, p_stop, dst, dst_stop);
            } else {
                applyShortRuns<false>(p, p_stop, dst, dst_stop);
            }
            if (p >= end) {
                break;
            }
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
            if (changed == 0 && unchanged == 0 && !zeroed) {
                std::memset(dst, 0, room(dst, dst_end));
            }
        }
    }

    namespace
    {
        // Run lengths are 16-bit: a longer page cannot be described.
        constexpr std::uint64_t MAX_DIFF_PAGE = 0xFFFF;
        // Room past the record for the 16-byte moves of short changed runs.
        constexpr std::size_t MOVE_SLACK = 16;

        // The most a record takes while the walk keeps to max_diff: per changed run
        // at most 3 length bytes, its bytes and 3 for the unchanged run after it,
        // each run costing its bytes + 2; and never more than a run per byte.
        std::size_t recordBound(std::uint64_t size, std::uint64_t max_diff)
        {
            const std::uint64_t by_size = size + 3 * (size + 2);
            const std::uint64_t by_cost = max_diff >= by_size ? by_size : 3 * max_diff;
            return static_cast<std::size_t>(4 + std::min(by_cost, by_size)) + MOVE_SLACK;
        }

        // A changed run's length and bytes; a short run is moved as one block, the
        // slack and the next length taking what lies past it.
        inline std::byte *putChanged(std::byte *out, const std::uint8_t *page, std::uint64_t start,
                                     std::uint64_t length, std::uint64_t size)
        {
            out = writeLength(out, static_cast<std::uint16_t>(length));
            if (length <= 16 && start + 16 <= size) {
                std::memcpy(out, page + start, 16);
            } else {
                std::memcpy(out, page + start, static_cast<std::size_t>(length));
            }
            return out + length;
        }

        // The walk of diff_walk::walkDiffs (the same runs, limits checked at the
        // same steps: the cost and the element count of getDiffs' run list) with
        // the o_diff_buffer bytes of that list written as the runs come. A page of
        // small records is mostly pairs of short runs: those take a road of their
        // own, a pair at a time. On a refusal or no change `out` stays empty.
        template <bool BASE>
        EncodedDiff encodeWith(const std::uint8_t *base, const std::uint8_t *page, std::uint64_t size,
                               DiffRecord &out, std::uint64_t max_diff, std::uint64_t max_len,
                               const DiffRangeView &view, bool zero_marker)
        {
            using diff_walk::BLOCK;
            const std::uint64_t cost_limit = max_diff ? max_diff : (size * 3) / 4;
            std::byte *const begin = out.room(recordBound(size, cost_limit));
            std::byte *at_out = begin + sizeof(std::uint16_t);
            std::uint64_t count = 0;
            if (zero_marker) {
                at_out[0] = std::byte{0};
                at_out[1] = std::byte{0};
                at_out += 2;
                count = 2;
            }
            std::uint64_t cost = 0;
            diff_walk::RangeBits ranges(view, size);
            bool in_changed = true;
            std::uint64_t run_start = 0;
            std::uint64_t carry = 1;
            std::uint64_t any_changed = 0;
            const EncodedDiff refused {EncodedDiff::Kind::refused, 0};
            // The first of the view's ranges (sorted, disjoint) not wholly before `at`.
            std::uint64_t next_range = 0;
            for (std::uint64_t at = 0; at < size; at += BLOCK) {
                if (!in_changed) {
                    // Inside an unchanged run a block of equal bytes that no range
                    // meets flips nothing: the dirty ranges of a page lie apart.
                    std::uint64_t limit = size;
                    if (view) {
                        while (next_range < view.size() &&
                               std::min<std::uint64_t>(view[next_range].second, size) <= at) {
                            ++next_range;
                        }
                        if (next_range < view.size()) {
                            limit = std::clamp<std::uint64_t>(view[next_range].first, at, size);
                        }
                    }
                    at = diff_walk::skipEqualBlocks<BASE>(base, page, at, limit);
                    if (at == size) {
                        break;
                    }
                }
                const std::uint64_t n = std::min(BLOCK, size - at);
                std::uint64_t bits = diff_walk::changedBits<BASE>(BASE ? base + at : nullptr, page + at, n);
                if (view) {
                    bits |= ranges.of(at, n);
                }
                any_changed |= bits;
                std::uint64_t flips = bits ^ ((bits << 1) | carry);
                carry = bits >> (BLOCK - 1);
                if (n < BLOCK) {
                    flips &= (std::uint64_t(1) << n) - 1;
                }
                // Pairs wholly in the block, both lengths one byte and the changed
                // run short, where neither the 16-byte move nor the element limit can
                // be passed here (a block has at most 64 flips): most runs of a page
                // of small records, written without the general step's tests.
                const bool roomy = at + BLOCK + 16 <= size && count + BLOCK < max_len;
                while (flips != 0) {
                    while (in_changed && roomy) {
                        const std::uint64_t rest = flips & (flips - 1);
                        if (rest == 0) {
                            break;
                        }
                        const std::uint64_t changed_end = at + static_cast<std::uint64_t>(std::countr_zero(flips));
                        const std::uint64_t unchanged_end = at + static_cast<std::uint64_t>(std::countr_zero(rest));
                        const std::uint64_t changed = changed_end - run_start;
                        const std::uint64_t unchanged = unchanged_end - changed_end;
                        if (((changed + (0x7F - 16)) | unchanged) >= 0x80) {
                            break;
                        }
                        cost += changed + 2;
                        if (cost > cost_limit) {
                            return refused;
                        }
                        at_out[0] = static_cast<std::byte>(changed);
                        std::memcpy(at_out + 1, page + run_start, 16);
                        at_out[1 + changed] = static_cast<std::byte>(unchanged);
                        at_out += changed + 2;
                        count += 2;
                        run_start = unchanged_end;
                        flips = rest & (rest - 1);
                    }
                    if (flips == 0) {
                        break;
                    }
                    // One run ends: the general step.
                    const std::uint64_t pos = at + static_cast<std::uint64_t>(std::countr_zero(flips));
                    flips &= flips - 1;
                    if (in_changed) {
                        const std::uint64_t length = pos - run_start;
                        cost += length + 2;
                        if (cost > cost_limit) {
                            return refused;
                        }
                        at_out = putChanged(at_out, page, run_start, length, size);
                        ++count;
                    } else {
                        at_out = writeLength(at_out, static_cast<std::uint16_t>(pos - run_start));
                        if (++count >= max_len) {
                            return refused;
                        }
                    }
                    run_start = pos;
                    in_changed = !in_changed;
                }
            }
            // An unchanged run reaching the end is not written.
            if (in_changed) {
                const std::uint64_t length = size - run_start;
                cost += length + 2;
                if (cost > cost_limit) {
                    return refused;
                }
                if (length > 0) {
                    at_out = putChanged(at_out, page, run_start, length, size);
                    ++count;
                }
                run_start = size;
            }
            // An empty list is unchanged too: an empty page over no base gives one.
            if ((BASE && any_changed == 0) || count == 0) {
                return {EncodedDiff::Kind::unchanged, 0};
            }
            // The count is checked after unchanged runs only; this keeps a lone
            // changed run from passing a limit of 0.
            if (count > max_len) {
                return refused;
            }
            const auto total = static_cast<std::size_t>(at_out - begin);
            const auto field = static_cast<std::uint16_t>(total);
            std::memcpy(begin, &field, sizeof(field));
            out.setSize(total);
            return {EncodedDiff::Kind::encoded, run_start};
        }
    }

    std::byte *DiffRecord::room(std::size_t n)
    {
        m_size = 0;
        if (n > m_capacity) {
            m_bytes.reset(new std::byte[n]);
            m_capacity = n;
        }
        return m_bytes.get();
    }

    EncodedDiff encodeDiff(const void *base, const void *page, std::uint64_t size, DiffRecord &out,
                           std::uint64_t max_diff, std::optional<std::uint64_t> max_len, DiffRangeView view)
    {
        out.setSize(0);
        if (size > MAX_DIFF_PAGE) {
            return {};
        }
        const std::uint64_t len_limit = max_len.value_or(0xFFFF);
        // A null base reads as zeros without the marker, as in getDiffs.
        if (!base) {
            return encodeWith<false>(nullptr, static_cast<const std::uint8_t *>(page), size, out, max_diff, len_limit,
                                     view, false);
        }
        return encodeWith<true>(static_cast<const std::uint8_t *>(base), static_cast<const std::uint8_t *>(page), size,
                                out, max_diff, len_limit, view, false);
    }

    EncodedDiff encodeZeroDiff(const void *page, std::uint64_t size, DiffRecord &out,
                               std::uint64_t max_diff, std::optional<std::uint64_t> max_len, DiffRangeView view)
    {
        out.setSize(0);
        const std::uint64_t len_limit = max_len.value_or(0xFFFF);
        if (len_limit <= 2 || size > MAX_DIFF_PAGE) {
            return {};
        }
        return encodeWith<false>(nullptr, static_cast<const std::uint8_t *>(page), size, out, max_diff, len_limit, view,
                                 true);
    }

}
