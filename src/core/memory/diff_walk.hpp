#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/memory/diff_utils.hpp"

// The walk that finds the runs of a page diff (diff_utils.hpp), apart from what
// is made of them: the run list of getDiffs, or the stored form the storage
// encodes in the same pass. Both see the same runs and the same refusals.

namespace tvx::diff_walk
{

    constexpr std::uint64_t BLOCK = 64;

    // Bit i set: byte i of the n (at most 64) bytes at buf differs from the base
    // (zeros without a base: BASE false, base null); bits from n on are clear.
    // A whole block is compared 16 bytes at a time where SSE2 is there: a page
    // of small records has a run every few bytes, and the runs are then read
    // off the bits instead of scanned for.
    template <bool BASE> std::uint64_t changedBits(const std::uint8_t *base, const std::uint8_t *buf, std::uint64_t n)
    {
#if defined(__SSE2__)
        if (n == BLOCK) {
            std::uint64_t equal = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 16 * k));
                const __m128i against =
                    BASE ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + 16 * k)) : _mm_setzero_si128();
                const auto lanes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, against)));
                equal |= std::uint64_t(lanes) << (16 * k);
            }
            return ~equal;
        }
#endif
        std::uint64_t bits = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (buf[i] != (BASE ? base[i] : 0)) {
                bits |= std::uint64_t(1) << i;
            }
        }
        return bits;
    }

    // Whether a whole block equals the base (zeros without one): the test of
    // the long unchanged stretches of a page that changed in a few places.
    template <bool BASE> bool equalBlock(const std::uint8_t *base, const std::uint8_t *buf)
    {
#if defined(__SSE2__)
        __m128i any = _mm_setzero_si128();
        for (unsigned k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 16 * k));
            any = _mm_or_si128(
                any, BASE ? _mm_xor_si128(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + 16 * k)))
                          : bytes);
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
        return changedBits<BASE>(base, buf, BLOCK) == 0;
#endif
    }

    // The first block from `at` on that is not wholly equal to the base, or
    // the part of a block that ends the buffer.
    template <bool BASE>
    std::uint64_t skipEqualBlocks(const std::uint8_t *base, const std::uint8_t *buf, std::uint64_t at,
                                  std::uint64_t size)
    {
        while (size - at >= BLOCK && equalBlock<BASE>(BASE ? base + at : nullptr, buf + at)) {
            at += BLOCK;
        }
        return at;
    }

    // The bits of the view's ranges that meet one block after the other, in
    // order. A range counts as changed whatever its bytes.
    class RangeBits
    {
    public:
        RangeBits(const DiffRangeView &view, std::uint64_t size) : m_view(view), m_size(size) {}

        std::uint64_t of(std::uint64_t at, std::uint64_t n)
        {
            const std::uint64_t end = at + n;
            // Ranges wholly before the block are done with.
            while (m_next < m_view.size() && std::min<std::uint64_t>(m_view[m_next].second, m_size) <= at) {
                ++m_next;
            }
            std::uint64_t bits = 0;
            for (std::uint64_t i = m_next; i < m_view.size() && m_view[i].first < end; ++i) {
                const std::uint64_t lo = std::max<std::uint64_t>(m_view[i].first, at);
                const std::uint64_t hi = std::min<std::uint64_t>({m_view[i].second, end, m_size});
                if (lo < hi) {
                    bits |= lowBits(hi - at) & ~lowBits(lo - at);
                }
            }
            return bits;
        }

    private:
        const DiffRangeView &m_view;
        const std::uint64_t m_size;
        std::uint64_t m_next = 0;

        static std::uint64_t lowBits(std::uint64_t n) { return n >= BLOCK ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1; }
    };

    // Alternating changed and unchanged runs, starting with a changed one (of 0
    // when the buffer begins unchanged): the maximal runs of the bytes that differ
    // or lie in a range of the view. A null base is all zeros. The runs end where
    // the bits flip; the byte before the buffer counts as changed, so that an
    // unchanged first byte ends a changed run of 0.
    // `Runs` takes the runs and keeps the limits:
    //   bool changed(u64 length)      a changed run; false: the cost limit is passed
    //   bool unchanged(u64 length)    an unchanged run; false: the element limit is met
    //   bool lastChanged(u64 length)  the changed run reaching the end, kept only when
    //                                 not empty; false: the cost limit is passed
    //   void clear()                  nothing changed against the base
    //   size()                        the elements kept
    template <bool BASE, typename Runs>
    bool walkDiffs(const std::uint8_t *base, const std::uint8_t *buf, std::uint64_t size, Runs &runs,
                   std::uint64_t max_len, const DiffRangeView &view)
    {
        RangeBits ranges(view, size);
        bool in_changed = true;
        std::uint64_t run_start = 0;
        std::uint64_t carry = 1;
        std::uint64_t any_changed = 0;
        for (std::uint64_t at = 0; at < size; at += BLOCK) {
            // Inside an unchanged run whole blocks of equal bytes flip nothing.
            if (!in_changed && !view) {
                at = skipEqualBlocks<BASE>(base, buf, at, size);
                if (at == size) {
                    break;
                }
            }
            const std::uint64_t n = std::min(BLOCK, size - at);
            std::uint64_t bits = changedBits<BASE>(base ? base + at : nullptr, buf + at, n);
            if (view) {
                bits |= ranges.of(at, n);
            }
            any_changed |= bits;
            std::uint64_t flips = bits ^ ((bits << 1) | carry);
            carry = bits >> (BLOCK - 1);
            if (n < BLOCK) {
                flips &= (std::uint64_t(1) << n) - 1;
            }
            // The runs alternate: after a changed run's end, the next flip ends
            // an unchanged one, so a pair is taken without testing the kind.
            while (flips != 0) {
                std::uint64_t pos = at + static_cast<std::uint64_t>(std::countr_zero(flips));
                if (in_changed) {
                    if (!runs.changed(pos - run_start)) {
                        return false;
                    }
                    run_start = pos;
                    flips &= flips - 1;
                    if (flips == 0) {
                        in_changed = false;
                        break;
                    }
                    pos = at + static_cast<std::uint64_t>(std::countr_zero(flips));
                }
                if (!runs.unchanged(pos - run_start)) {
                    return false;
                }
                run_start = pos;
                flips &= flips - 1;
                in_changed = true;
            }
        }
        // An unchanged run reaching the end is not written.
        if (in_changed && !runs.lastChanged(size - run_start)) {
            return false;
        }
        if (BASE && any_changed == 0) {
            runs.clear();
        }
        // The count is checked after unchanged runs only; this keeps a lone
        // changed run from passing a limit of 0.
        return runs.size() <= max_len;
    }

}
