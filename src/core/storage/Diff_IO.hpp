#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/storage/Page_IO.hpp"
#include "core/storage/diff_buffer.hpp"

namespace tvx
{

    class Diff_IO;

    // The first 4 bytes of a diff page. Layout: docs/records.md.
    struct [[gnu::packed]] o_diff_page_header
    {
        // Records that begin in this page.
        std::uint16_t m_count = 0;
        // Bytes at offset 4 that finish the last record of the previous diff page.
        std::uint16_t m_continuation = 0;
    };

    static_assert(sizeof(o_diff_page_header) == 4);

    // Fills one diff page after the other in a two-page buffer: a record may run
    // past the first page, and that rest becomes the next page's continuation.
    // The page being filled is the buffer's first page, its header included.
    class DiffWriter
    {
    public:
        using DiffsT = std::vector<std::uint16_t>;

        // REQUIRES: [begin, end) holds two pages and outlives the writer, as does page_io.
        DiffWriter(Page_IO &page_io, std::byte *begin, std::byte *end);

        DiffWriter(const DiffWriter &) = delete;
        DiffWriter &operator=(const DiffWriter &) = delete;

        // Appends one record (packed page number, packed state number, the encoded
        // diff) at the cursor. False, writing nothing, when the numbers and the diff's
        // size field do not fit in the rest of the page. `overflow`: the record runs
        // past the page. REQUIRES: !isFull() and a record that fits in an empty diff
        // page (Diff_IO::canAppendDiff).
        // `extent` is the diff's (o_diff_buffer::extentOf).
        bool append(const void *data, std::pair<std::uint64_t, std::uint32_t> page_and_state, const DiffsT &diffs,
                    const DiffExtent &extent, bool &overflow);
        // As append with the diff already encoded: `record` holds an o_diff_buffer of
        // `size` bytes, copied as it is.
        bool appendRecord(std::pair<std::uint64_t, std::uint32_t> page_and_state, const std::byte *record,
                          std::size_t size, bool &overflow);
        // Takes back the record just appended.
        void revert();

        bool isFull() const { return m_cursor >= pageEnd(); }
        // No record and no continuation: nothing to write.
        bool empty() const;

        // Writes the page being filled (when not empty) and moves what ran past it to
        // the next page's continuation. Returns the bytes written.
        std::uint32_t flushDP();
        // flushDP() until empty(); returns the bytes written.
        std::uint64_t flush();

        // The page being filled, header included (page size bytes).
        const std::byte *page() const { return m_begin; }

    private:
        Page_IO &m_page_io;
        std::byte *const m_begin;
        std::byte *const m_end;
        std::byte *m_cursor;
        const std::uint32_t m_page_size;
        std::uint32_t m_last_size = 0;

        std::byte *pageEnd() const { return m_begin + m_page_size; }
        o_diff_page_header &header() const { return *reinterpret_cast<o_diff_page_header *>(m_begin); }
    };

    // Finds one record in a diff page, fetching the following page when the record
    // continues there. Every stored count and length is bounded by the two-page
    // buffer: a value that would leave it raises the decode error.
    class DiffReader
    {
    public:
        // Reads the diff page into the buffer's second page. REQUIRES: [begin, end) holds
        // two pages; it and diff_io outlive the reader.
        DiffReader(const Diff_IO &diff_io, std::uint64_t storage_page_num, std::byte *begin, std::byte *end);

        DiffReader(const DiffReader &) = delete;
        DiffReader &operator=(const DiffReader &) = delete;

        // Applies the record of (page, state) to [dst, dst + page size) and returns true.
        // False with need_more when that record continues in the next page (loadNext,
        // then call again); false without it when the page holds no such record.
        // `zeroed`: dst is all zero already (o_diff_buffer::apply).
        bool apply(std::byte *dst, std::pair<std::uint64_t, std::uint32_t> page_and_state, bool &need_more,
                   bool zeroed = false);
        // Joins the record at the cursor with its continuation in the next diff page.
        void loadNext();

    private:
        const Diff_IO &m_diff_io;
        const std::uint32_t m_page_size;
        std::uint64_t m_storage_page_num;
        std::byte *const m_begin;
        std::byte *const m_end;
        const std::byte *m_cursor;
        std::uint32_t m_count;
        bool m_loaded_next = false;
    };

    // Page I/O that also packs page diffs into diff pages among the full pages.
    // Two mutexes: the write mutex guards the diff writer (appendDiff, write, append,
    // flush), the read mutex the shared read buffer (applyFrom). Lock order: read,
    // then write (applyFrom looks at the pending diff page).
    class Diff_IO : public Page_IO
    {
    public:
        using DiffsT = std::vector<std::uint16_t>;
        using PageAndState = std::pair<std::uint64_t, std::uint32_t>;

        // Writer form: the Page_IO writer form with these arguments and a diff writer.
        Diff_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                std::uint64_t block_addr, std::uint32_t page_count, std::uint32_t step_size,
                TailFunctionT tail_function, std::optional<std::uint32_t> step_num);
        // Reader form: reads and applies only.
        Diff_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size);
        ~Diff_IO();

        // Flushes the diff writer, then overwrites the full page in place.
        void write(std::uint64_t page_num, const void *buffer);
        // Flushes the diff writer and appends a full page; returns its storage page
        // number. Hides Page_IO's bulk append, which would bypass the diff writer.
        std::uint64_t append(const void *buffer, bool *first_in_step = nullptr);

        // True when the record of (page, state) and `diffs` can be stored: the runs end
        // inside the page and the record fits in an empty diff page. Callers that must
        // not fail ask this before appendDiff.
        bool canAppendDiff(PageAndState page_and_state, const DiffsT &diffs) const;
        // Stores one diff record of the page image `data`. Returns the storage page
        // number of the diff page where it begins and whether it continues into the
        // next page. A diff that canAppendDiff refuses raises InternalException
        // "Diff_IO::appendDiff: diff does not fit in a diff page" before anything is
        // written. REQUIRES: the writer form.
        std::pair<std::uint64_t, bool> appendDiff(const void *data, PageAndState page_and_state, const DiffsT &diffs,
                                                  bool *first_in_step = nullptr);
        // As appendDiff, but a diff that canAppendDiff refuses gives nothing, with
        // nothing written and `first_in_step` untouched: one check for callers that
        // must not fail.
        std::optional<std::pair<std::uint64_t, bool>> tryAppendDiff(const void *data, PageAndState page_and_state,
                                                                    const DiffsT &diffs,
                                                                    bool *first_in_step = nullptr);
        // As tryAppendDiff with the diff already encoded (encodeDiff): `record` holds an
        // o_diff_buffer of `size` bytes whose runs walk `span` bytes of the page. The
        // same checks refuse it, as for the run list it was encoded from.
        std::optional<std::pair<std::uint64_t, bool>> tryAppendRecord(PageAndState page_and_state,
                                                                      const std::byte *record, std::size_t size,
                                                                      std::uint64_t span,
                                                                      bool *first_in_step = nullptr);
        // Applies the record of (page, state) stored from that diff page on to the page
        // buffer. A record still in the write buffer is read from there. Throws
        // InternalException "Diff block not found" when the page holds no such record.
        // `zeroed`: the buffer is all zero already (o_diff_buffer::apply).
        void applyFrom(std::uint64_t storage_page_num, void *buffer, PageAndState page_and_state,
                       bool zeroed = false) const;
        // Writes every pending diff page.
        void flush();

        // (bytes written as full pages + as diff pages, bytes written as diff pages).
        std::pair<std::uint64_t, std::uint64_t> getStats() const;

        // One diff page into dst: the pending one from the write buffer, any other
        // from the file (over a read-only file, one of the last few read from a copy:
        // a diff page is written once and never changes).
        void readDiffPage(std::uint64_t storage_page_num, std::byte *dst) const;

    private:
        static constexpr unsigned KEPT_PAGES = 4;
        static constexpr std::uint64_t NO_PAGE = ~std::uint64_t(0);

        // The diff's extent when canAppendDiff holds, measured once for the check
        // and the encoding.
        std::optional<DiffExtent> fittingExtent(PageAndState page_and_state, const DiffsT &diffs) const;
        bool fits(PageAndState page_and_state, const DiffExtent &extent) const;
        // The append loop of one record; `append(overflow)` is the writer's append.
        template <typename AppendT>
        std::pair<std::uint64_t, bool> appendLocked(bool *first_in_step, const AppendT &append);

        mutable std::mutex m_write_mutex;
        std::vector<std::byte> m_write_buf;
        mutable std::mutex m_read_mutex;
        mutable std::vector<std::byte> m_read_buf;
        std::unique_ptr<DiffWriter> m_writer;
        std::uint64_t m_full_bytes = 0;
        std::uint64_t m_diff_bytes = 0;
        // The storage page number the diff page in the write buffer will get; valid
        // while the writer is not empty.
        std::uint64_t m_pending_page_num = 0;
        // The diff pages last read from a read-only file, one page each, oldest
        // replaced first.
        mutable std::mutex m_kept_mutex;
        mutable std::vector<std::byte> m_kept;
        mutable std::array<std::uint64_t, KEPT_PAGES> m_kept_nums;
        mutable unsigned m_kept_next = 0;

        void flushWriter();
    };

}
