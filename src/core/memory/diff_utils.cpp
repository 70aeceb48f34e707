#include "core/memory/diff_utils.hpp"

#include <algorithm>
#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/diff_walk.hpp"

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
        RunList runs(out, cost_limit, len_limit);
        return from ? diff_walk::walkDiffs<true>(from, to, size, runs, len_limit, view)
                    : diff_walk::walkDiffs<false>(nullptr, to, size, runs, len_limit, view);
    }

    bool getDiffs(const void *buf, std::uint64_t size, std::vector<std::uint16_t> &out, std::uint64_t max_diff,
                  std::optional<std::uint64_t> max_len, DiffRangeView view)
    {
        out.assign({0, 0});
        const std::uint64_t len_limit = max_len.value_or(0xFFFF);
        if (len_limit <= 2 || size > MAX_DIFF_BUFFER) {
            return false;
        }
        RunList runs(out, defaultMaxDiff(max_diff, size), len_limit);
        return diff_walk::walkDiffs<false>(nullptr, static_cast<const std::uint8_t *>(buf), size, runs, len_limit,
                                           view);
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
