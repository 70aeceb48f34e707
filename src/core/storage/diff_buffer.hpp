#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/memory/diff_utils.hpp"

namespace tvx
{

    // What o_diff_buffer::measure and o_diff_buffer::span give for one list.
    struct DiffExtent
    {
        std::size_t m_size = 0;
        std::uint64_t m_span = 0;
    };

    // The stored diff of one page: a u16 total size (this field included), then for
    // each (changed, unchanged) pair of a diff list the packed length of the changed
    // run, its bytes, and the packed length of the unchanged run. A list ending with a
    // changed run ends after its bytes. A pair (0, 0) zero-fills the page from the
    // current position to its end without moving the position. Layout: docs/records.md.
    // The record has no fixed part beyond the size: its bytes begin at `this`.
    class [[gnu::packed]] o_diff_buffer
    {
    public:
        using DiffsT = std::vector<std::uint16_t>;

        // Encodes `diffs` against the page image `data` in place.
        // REQUIRES: measure(data, diffs) bytes reserved here, measure(...) <= 0xFFFF and
        // span(diffs) <= the image's size (the changed bytes are read from it).
        o_diff_buffer(const void *data, const DiffsT &diffs);
        // The same bytes, the list's extent known: a short changed run is moved 16
        // bytes at a time where the record and the span have room for that, the
        // bytes past the run being written again after it.
        // REQUIRES: extent == extentOf(diffs), extent.m_size bytes reserved here and
        // the image at least extent.m_span bytes long.
        o_diff_buffer(const void *data, const DiffsT &diffs, const DiffExtent &extent);

        // The bytes the encoding takes; looks at the run lengths only.
        static std::size_t measure(const void *data, const DiffsT &diffs);
        // Bytes of the page the list walks (the sum of all runs). An encoding whose span
        // passes the page's end must not be built: it would read past the image.
        static std::uint64_t span(const DiffsT &diffs);
        // measure and span in one pass.
        static DiffExtent extentOf(const DiffsT &diffs);

        // The stored size field.
        std::uint16_t size() const { return m_size; }

        // Applies the diff to the page buffer [dst, dst_end). Reads nothing outside
        // [this, this + size()). A packed length running past the record, or a size
        // below 2, raises the decode error; a changed run passing the record's end or
        // a run passing dst_end raises IOException "o_diff_buffer::apply: corrupt diff
        // data". Bytes applied before the failure stay applied. `zeroed`: the buffer
        // is all zero already, and the zero tail is left as it is.
        void apply(std::byte *dst, const std::byte *dst_end, bool zeroed = false) const;

    private:
        std::uint16_t m_size;

        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
    };

    static_assert(sizeof(o_diff_buffer) == 2);

    // What encodeDiff and encodeZeroDiff made of a page.
    struct EncodedDiff
    {
        enum class Kind
        {
            // A limit of the diff was passed: nothing to store as a diff.
            refused,
            // Equal to the base: nothing to store.
            unchanged,
            encoded
        };
        Kind m_kind = Kind::refused;
        // Bytes of the page the runs walk (o_diff_buffer::span of the run list).
        std::uint64_t m_span = 0;
    };

    // The bytes of one encoded diff record. Its room is taken without clearing:
    // the encoder writes every byte it hands out, and a page's worth of zeros per
    // record would cost more than the encoding.
    class DiffRecord
    {
    public:
        const std::byte *data() const { return m_bytes.get(); }
        std::size_t size() const { return m_size; }

        // At least n bytes of room, their content undefined; the size is 0.
        std::byte *room(std::size_t n);
        // REQUIRES: n not above the room last taken.
        void setSize(std::size_t n) { m_size = n; }

    private:
        std::unique_ptr<std::byte[]> m_bytes;
        std::size_t m_capacity = 0;
        std::size_t m_size = 0;
    };

    // The stored diff of `page` against `base` made in the same pass that finds its
    // runs: `out` holds the o_diff_buffer that the run list of
    // getDiffs(base, page, size, ..., max_diff, max_len, view) encodes to, byte for
    // byte, and the result is refused where getDiffs fails and unchanged where its
    // list is empty, `out` then left empty. A record over 0xFFFF bytes keeps its size field cut to 16 bits,
    // as the list's would; callers refuse it by out.size().
    EncodedDiff encodeDiff(const void *base, const void *page, std::uint64_t size, DiffRecord &out,
                           std::uint64_t max_diff, std::optional<std::uint64_t> max_len, DiffRangeView view);
    // As encodeDiff against zeros: the run list of the zero-base getDiffs, its
    // marker pair first. Never unchanged.
    EncodedDiff encodeZeroDiff(const void *page, std::uint64_t size, DiffRecord &out,
                               std::uint64_t max_diff, std::optional<std::uint64_t> max_len, DiffRangeView view);

    // Decodes a packed integer of at most `bits` bits (16, 32 or 64) from [at, end) and
    // moves `at` past it. A form that runs past `end`, is longer than the width allows
    // or carries more bits raises the decode error; no byte at or past `end` is read.
    std::uint64_t readPackedBounded(const std::byte *&at, const std::byte *end, unsigned bits);

}
