#include "core/memory/diff_utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    DiffRange::DiffRange(const std::vector<RangeT> &ranges) : m_ranges(ranges), m_normalized(ranges.empty()) {}

    void DiffRange::insert(std::uint16_t begin, std::uint16_t end, std::uint64_t max_size)
    {
        if (m_overflow) {
            return;
        }
        if (m_ranges.size() >= max_size) {
            setOverflow();
            return;
        }
        m_ranges.emplace_back(begin, end);
        m_normalized = false;
    }

    void DiffRange::setOverflow()
    {
        m_overflow = true;
        m_ranges.clear();
    }

    void DiffRange::clear()
    {
        m_ranges.clear();
        m_overflow = false;
        m_normalized = true;
    }

    void DiffRange::normalize() const
    {
        if (m_ranges.empty()) {
            return;
        }
        std::sort(m_ranges.begin(), m_ranges.end());
        auto cursor = m_ranges.begin();
        for (auto it = std::next(cursor); it != m_ranges.end(); ++it) {
            if (it->first > cursor->second) {
                *++cursor = *it;
            } else {
                cursor->second = std::max(cursor->second, it->second);
            }
        }
        m_ranges.erase(std::next(cursor), m_ranges.end());
        m_normalized = true;
    }

    const std::vector<DiffRange::RangeT> &DiffRange::getData() const
    {
        if (m_overflow) {
            THROWF(InternalException) << "DiffRange overflow";
        }
        if (!m_normalized) {
            normalize();
        }
        return m_ranges;
    }

    DiffRangeView::DiffRangeView(const DiffRange &range)
    {
        init(range.getData(), 0, 0xFFFF);
    }

    DiffRangeView::DiffRangeView(const DiffRange &range, std::uint16_t begin, std::uint16_t end)
    {
        init(range.getData(), begin, end);
    }

    void DiffRangeView::init(const std::vector<RangeT> &pairs, std::uint16_t begin, std::uint16_t end)
    {
        m_begin = begin;
        m_end = end;
        if (pairs.empty()) {
            return;
        }
        const auto by_begin = [](const RangeT &pair, std::uint16_t offset) { return pair.first < offset; };
        auto p = std::lower_bound(pairs.begin(), pairs.end(), begin, by_begin);
        // A range that starts before the window but reaches into it belongs to it.
        if (p != pairs.begin() && begin < std::prev(p)->second) {
            --p;
        }
        auto q = std::lower_bound(p, pairs.end(), end, by_begin);
        m_range = pairs.data();
        m_offset = static_cast<std::uint64_t>(p - pairs.begin());
        m_size = static_cast<std::uint64_t>(q - p);
    }

    DiffRangeView::RangeT DiffRangeView::operator[](std::uint64_t i) const
    {
        if (!m_range) {
            return {0, 0};
        }
        const auto &pair = m_range[m_offset + i];
        const auto lo = std::max(pair.first, m_begin);
        // Never below lo: an inverted pair becomes an empty range, not a huge one.
        const auto hi = std::max(std::min(pair.second, m_end), lo);
        return {static_cast<std::uint16_t>(lo - m_begin), static_cast<std::uint16_t>(hi - m_begin)};
    }

    std::uint16_t DiffRangeView::sizeOf(std::uint64_t i) const
    {
        const auto element = (*this)[i];
        return static_cast<std::uint16_t>(element.second - element.first);
    }

    namespace
    {

        // Run lengths are 16-bit: a buffer longer than this cannot be described.
        constexpr std::uint64_t MAX_DIFF_BUFFER = 0xFFFF;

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

        // Writes the runs into `out` with the limits of the walk, through a cursor
        // that stays in a register: a page of small records has a thousand runs.
        // Cost and totals are kept in 64 bits so that no limit check can wrap.
        class RunList
        {
        public:
            RunList(std::vector<std::uint16_t> &out, std::uint64_t max_diff, std::uint64_t max_len)
                : m_out(out), m_max_diff(max_diff), m_max_len(max_len)
            {
                // Room for a page of short runs at once, as it is made larger run
                // after run only past that.
                const std::size_t kept = out.size();
                out.resize(kept + static_cast<std::size_t>(std::min<std::uint64_t>({max_len, max_diff + 4, 1024})) + 1);
                place(kept);
            }

            // Cuts `out` to the runs written, also after a refusal.
            ~RunList() { m_out.resize(size()); }

            bool changed(std::uint64_t length)
            {
                m_cost += length + 2;
                if (m_cost > m_max_diff) {
                    return false;
                }
                put(length);
                return true;
            }

            bool unchanged(std::uint64_t length)
            {
                put(length);
                return m_cursor < m_count_end || belowMaxLen();
            }

            // The changed run that reaches the end: written only when not empty.
            bool lastChanged(std::uint64_t length)
            {
                m_cost += length + 2;
                if (m_cost > m_max_diff) {
                    return false;
                }
                if (length > 0) {
                    put(length);
                }
                return true;
            }

            std::size_t size() const { return static_cast<std::size_t>(m_cursor - m_begin); }
            void clear() { m_cursor = m_begin; }

        private:
            std::vector<std::uint16_t> &m_out;
            const std::uint64_t m_max_diff;
            const std::uint64_t m_max_len;
            std::uint16_t *m_begin = nullptr;
            std::uint16_t *m_cursor = nullptr;
            std::uint16_t *m_end = nullptr;
            // Where the count reaches max_len, or the end of the room before that.
            std::uint16_t *m_count_end = nullptr;
            std::uint64_t m_cost = 0;

            void place(std::size_t used)
            {
                m_begin = m_out.data();
                m_cursor = m_begin + used;
                m_end = m_begin + m_out.size();
                m_count_end = m_begin + std::min<std::uint64_t>(m_max_len, m_out.size());
            }

            void put(std::uint64_t length)
            {
                if (m_cursor == m_end) {
                    grow();
                }
                *m_cursor++ = static_cast<std::uint16_t>(length);
            }

            void grow()
            {
                const std::size_t used = size();
                m_out.resize(2 * m_out.size());
                place(used);
            }

            // The count met the end of the room: more room, unless it is max_len.
            bool belowMaxLen()
            {
                if (size() >= m_max_len) {
                    return false;
                }
                grow();
                return true;
            }
        };

        // Alternating changed and unchanged runs, starting with a changed one (of 0
        // when the buffer begins unchanged): the maximal runs of the bytes that differ
        // or lie in a range of the view. A null base is all zeros. The runs end where
        // the bits flip; the byte before the buffer counts as changed, so that an
        // unchanged first byte ends a changed run of 0.
        template <bool BASE>
        bool walkDiffs(const std::uint8_t *base, const std::uint8_t *buf, std::uint64_t size,
                       std::vector<std::uint16_t> &out, std::uint64_t max_diff, std::uint64_t max_len,
                       const DiffRangeView &view)
        {
            RunList runs(out, max_diff, max_len);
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

        std::uint64_t defaultMaxDiff(std::uint64_t max_diff, std::uint64_t size)
        {
            return max_diff ? max_diff : (size * 3) / 4;
        }

    }

    bool getDiffs(const void *base, const void *buf, std::uint64_t size, std::vector<std::uint16_t> &out,
                  std::uint64_t max_diff, std::optional<std::uint64_t> max_len, DiffRangeView view)
    {
        out.clear();
        if (size > MAX_DIFF_BUFFER) {
            return false;
        }
        const auto *from = static_cast<const std::uint8_t *>(base);
        const auto *to = static_cast<const std::uint8_t *>(buf);
        const std::uint64_t cost_limit = defaultMaxDiff(max_diff, size);
        const std::uint64_t len_limit = max_len.value_or(0xFFFF);
        // A null base reads as zeros, as it always has.
        return from ? walkDiffs<true>(from, to, size, out, cost_limit, len_limit, view)
                    : walkDiffs<false>(nullptr, to, size, out, cost_limit, len_limit, view);
    }

    bool getDiffs(const void *buf, std::uint64_t size, std::vector<std::uint16_t> &out, std::uint64_t max_diff,
                  std::optional<std::uint64_t> max_len, DiffRangeView view)
    {
        out.assign({0, 0});
        const std::uint64_t len_limit = max_len.value_or(0xFFFF);
        if (len_limit <= 2 || size > MAX_DIFF_BUFFER) {
            return false;
        }
        return walkDiffs<false>(nullptr, static_cast<const std::uint8_t *>(buf), size, out,
                                defaultMaxDiff(max_diff, size), len_limit, view);
    }

    void applyDiffs(const std::vector<std::uint16_t> &diffs, const void *src, std::byte *dst,
                    const std::byte *dst_end)
    {
        auto from = static_cast<const std::byte *>(src);
        for (std::size_t i = 0; i < diffs.size(); ++i) {
            const std::uint16_t length = diffs[i];
            // Compared as remaining room, so no pointer is formed past dst_end.
            const auto room = static_cast<std::uint64_t>(dst_end - dst);
            if (i % 2 == 0) {
                if (length > room) {
                    THROWF(IOException) << "applyDiffs: diff application exceeds buffer size";
                }
                if (length > 0) {
                    std::memcpy(dst, from, length);
                }
            } else {
                if (length == 0 && diffs[i - 1] == 0 && room > 0) {
                    // The zero-base marker: what follows is relative to zeros.
                    std::memset(dst, 0, room);
                }
                if (length > room) {
                    THROWF(IOException) << "applyDiffs: diff application exceeds buffer size";
                }
            }
            dst += length;
            from += length;
        }
    }

    bool overlap(const std::pair<std::uint64_t, std::uint64_t> &a, const std::pair<std::uint64_t, std::uint64_t> &b)
    {
        if (a.second == 0 || b.second == 0) {
            return false;
        }
        // Ends saturate instead of wrapping past 2^64.
        const auto end_of = [](const std::pair<std::uint64_t, std::uint64_t> &x) {
            const std::uint64_t end = x.first + x.second;
            return end < x.first ? UINT64_MAX : end;
        };
        return std::max(a.first, b.first) < std::min(end_of(a), end_of(b));
    }

}
