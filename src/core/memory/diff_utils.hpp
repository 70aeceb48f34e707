#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// A page diff is a vector of u16 run lengths over a buffer, read from offset 0:
// changed run, unchanged run, changed run, ... The first element is a changed
// run (0 when the buffer begins unchanged); an unchanged run reaching the end is
// not written, so a non-empty diff against a base has an odd length. The changed
// bytes are not in the vector: whoever stores the diff takes them from the buffer
// at the offsets the runs give. An empty vector means nothing changed.
// A diff against zeros starts with the marker pair (0, 0), which no diff against
// a base contains, and is never empty.

namespace tvx
{

    // Byte ranges [begin, end) of a buffer that must count as changed even when
    // their bytes equal the base. Insertion does not merge; the list is sorted and
    // merged once, when it is first read.
    class DiffRange
    {
    public:
        using RangeT = std::pair<std::uint16_t, std::uint16_t>;

        DiffRange() = default;
        // Copies the pairs; normalised only when there are none.
        explicit DiffRange(const std::vector<RangeT> &ranges);

        // Ignored once overflowed; a list already holding max_size pairs overflows.
        void insert(std::uint16_t begin, std::uint16_t end, std::uint64_t max_size);
        // The whole buffer counts as changed from now on; drops the pairs.
        void setOverflow();
        bool isOverflow() const { return m_overflow; }
        // No pairs and not overflowed.
        bool empty() const { return m_ranges.empty() && !m_overflow; }
        void clear();
        // Sorts by (begin, end) and merges ranges that overlap or touch.
        void normalize() const;
        // The normalised pairs. Throws InternalException on an overflowed list.
        const std::vector<RangeT> &getData() const;

    private:
        // Normalising is an internal rearrangement a read-only caller may trigger.
        mutable std::vector<RangeT> m_ranges;
        bool m_overflow = false;
        mutable bool m_normalized = true;
    };

    // A window [m_begin, m_end) onto the normalised pairs of a DiffRange. Element i
    // is pair m_offset + i of the list, clipped to the window and shifted so that
    // offsets count from m_begin. REQUIRES: the DiffRange outlives the view and is
    // not changed while the view is used.
    class DiffRangeView
    {
    public:
        using RangeT = DiffRange::RangeT;

        // A view without a list: no ranges.
        DiffRangeView() = default;
        // All pairs, window [0, 0xFFFF).
        explicit DiffRangeView(const DiffRange &range);
        // The pairs that meet the window [begin, end).
        DiffRangeView(const DiffRange &range, std::uint16_t begin, std::uint16_t end);

        // (0, 0) for a view without a list.
        RangeT operator[](std::uint64_t i) const;
        // second - first of element i; 0 for a view without a list or an inverted pair.
        std::uint16_t sizeOf(std::uint64_t i) const;
        std::uint64_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        explicit operator bool() const { return m_size != 0; }

    private:
        const RangeT *m_range = nullptr;
        std::uint64_t m_size = 0;
        std::uint64_t m_offset = 0;
        std::uint16_t m_begin = 0;
        std::uint16_t m_end = 0xFFFF;

        void init(const std::vector<RangeT> &pairs, std::uint16_t begin, std::uint16_t end);
    };

    // Diff of buf against base, both `size` bytes, into `out`. max_diff bounds the
    // cost (changed bytes plus 2 per changed run; 0 means size * 3 / 4); max_len
    // bounds the number of elements (absent: 0xFFFF). The view's ranges count as
    // changed. Returns false when a limit is passed (out then holds a partial diff
    // that the caller discards) or when size does not fit 16-bit runs.
    bool getDiffs(const void *base, const void *buf, std::uint64_t size, std::vector<std::uint16_t> &out,
                  std::uint64_t max_diff, std::optional<std::uint64_t> max_len = std::nullopt,
                  DiffRangeView view = {});

    // As above against an all-zero base: out starts with the marker (0, 0), which
    // is not charged, and is never cleared. Fails at once when max_len <= 2.
    bool getDiffs(const void *buf, std::uint64_t size, std::vector<std::uint16_t> &out, std::uint64_t max_diff,
                  std::optional<std::uint64_t> max_len = std::nullopt, DiffRangeView view = {});

    // Applies a diff to [dst, dst_end), taking the changed bytes from src, a buffer
    // laid out like dst (the new version). The zero marker first zero-fills the rest
    // of dst. Throws IOException when a run would pass dst_end; bytes copied before
    // stay copied.
    void applyDiffs(const std::vector<std::uint16_t> &diffs, const void *src, std::byte *dst,
                    const std::byte *dst_end);

    // Do the intervals, given as (start, length), share a byte? A zero length
    // never overlaps.
    bool overlap(const std::pair<std::uint64_t, std::uint64_t> &a, const std::pair<std::uint64_t, std::uint64_t> &b);

}
