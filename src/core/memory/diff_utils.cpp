#include "core/memory/diff_utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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

        constexpr std::uint64_t LOW_BITS = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

        // The bytes of buf against base (zeros without a base: BASE false, base
        // null), eight at a time: an unchanged page is scanned by words, not bytes.
        // The word form reads byte k of a word from the k-th lowest byte, so it is
        // used on little-endian machines only; elsewhere every scan goes byte by byte.
        template <bool BASE> class ByteScan
        {
        public:
            ByteScan(const std::uint8_t *base, const std::uint8_t *buf) : m_base(base), m_buf(buf) {}

            bool equal(std::uint64_t at) const { return m_buf[at] == (BASE ? m_base[at] : 0); }

            // The first byte in [pos, end) that differs; end when none does.
            std::uint64_t firstChanged(std::uint64_t pos, std::uint64_t end) const
            {
                if constexpr (WORDS) {
                    // One word first: a page of small records has short unchanged
                    // runs, which end inside it.
                    if (end - pos >= 8) {
                        if (const std::uint64_t x = diffWord(pos); x != 0) {
                            return pos + std::countr_zero(x) / 8;
                        }
                        pos += 8;
                    }
                    // Four words per round while they are equal: the common case.
                    while (end - pos >= 32) {
                        if ((diffWord(pos) | diffWord(pos + 8) | diffWord(pos + 16) | diffWord(pos + 24)) != 0) {
                            break;
                        }
                        pos += 32;
                    }
                    for (; end - pos >= 8; pos += 8) {
                        if (const std::uint64_t x = diffWord(pos); x != 0) {
                            return pos + std::countr_zero(x) / 8;
                        }
                    }
                }
                while (pos < end && equal(pos)) {
                    ++pos;
                }
                return pos;
            }

            // The first byte in [pos, end) that equals the base; end when none does.
            std::uint64_t firstEqual(std::uint64_t pos, std::uint64_t end) const
            {
                if constexpr (WORDS) {
                    for (; end - pos >= 8; pos += 8) {
                        const std::uint64_t x = diffWord(pos);
                        // Marks the zero bytes of x; a false mark can only sit above
                        // a true one, so the lowest mark is the first equal byte.
                        if (const std::uint64_t zeros = (x - LOW_BITS) & ~x & HIGH_BITS; zeros != 0) {
                            return pos + std::countr_zero(zeros) / 8;
                        }
                    }
                }
                while (pos < end && !equal(pos)) {
                    ++pos;
                }
                return pos;
            }

        private:
            static constexpr bool WORDS = std::endian::native == std::endian::little;

            const std::uint8_t *m_base;
            const std::uint8_t *m_buf;

            static std::uint64_t load(const std::uint8_t *at)
            {
                std::uint64_t word;
                std::memcpy(&word, at, sizeof(word));
                return word;
            }

            // Bytes that differ are non-zero.
            std::uint64_t diffWord(std::uint64_t at) const
            {
                return BASE ? load(m_buf + at) ^ load(m_base + at) : load(m_buf + at);
            }
        };

        // The one walk behind both forms: alternating changed and unchanged runs,
        // the view's ranges forced into changed runs. A null base is all zeros.
        // Cost and totals are kept in 64 bits so that no limit check can wrap.
        template <bool BASE>
        bool walkDiffs(const std::uint8_t *base, const std::uint8_t *buf, std::uint64_t size,
                       std::vector<std::uint16_t> &out, std::uint64_t max_diff, std::uint64_t max_len,
                       const DiffRangeView &view)
        {
            const ByteScan<BASE> scan(base, buf);
            // Room for a page of short runs at once, not doubled from two elements
            // run after run; no list within the limits is longer than max_diff + 4.
            out.reserve(std::min<std::uint64_t>({max_len, max_diff + 4, 1024}));
            std::uint64_t cost = 0;
            std::uint64_t changed_total = 0;
            std::uint64_t pos = 0;
            std::uint64_t next_range = 0;
            // An empty range marks no byte: meeting it would only split an unchanged
            // run around a changed run of 0 and charge it.
            const auto skipEmptyRanges = [&] {
                while (next_range < view.size() && view.sizeOf(next_range) == 0) {
                    ++next_range;
                }
            };
            // Where the next range starts, clipped to the buffer; size when none is left.
            const auto nextRangeStart = [&] {
                return next_range < view.size() ? std::min<std::uint64_t>(view[next_range].first, size) : size;
            };
            skipEmptyRanges();
            for (;;) {
                const std::uint64_t changed_start = pos;
                for (;;) {
                    // "<=" rather than "==" so that a malformed list can never stall the walk.
                    if (next_range < view.size() && view[next_range].first <= pos) {
                        // Clipped to the buffer: a recorded range may not read past it.
                        const std::uint64_t range_end = std::min<std::uint64_t>(view[next_range].second, size);
                        pos = std::max(pos, range_end);
                        ++next_range;
                        skipEmptyRanges();
                        continue;
                    }
                    // Changed bytes up to the next range; it is taken in, if reached.
                    const std::uint64_t limit = nextRangeStart();
                    pos = scan.firstEqual(pos, limit);
                    if (pos < limit || pos == size) {
                        break;
                    }
                }
                const std::uint64_t changed = pos - changed_start;
                cost += changed + 2;
                if (cost > max_diff) {
                    return false;
                }
                changed_total += changed;
                if (pos == size) {
                    if (changed > 0) {
                        out.push_back(static_cast<std::uint16_t>(changed));
                    }
                    break;
                }
                out.push_back(static_cast<std::uint16_t>(changed));

                const std::uint64_t unchanged_start = pos;
                pos = scan.firstChanged(pos, nextRangeStart());
                if (pos == size) {
                    break;
                }
                out.push_back(static_cast<std::uint16_t>(pos - unchanged_start));
                if (out.size() >= max_len) {
                    return false;
                }
            }
            if (BASE && changed_total == 0) {
                out.clear();
            }
            // The count is checked after unchanged runs only; this keeps a lone
            // changed run from passing a limit of 0.
            return out.size() <= max_len;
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
