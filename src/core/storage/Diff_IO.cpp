/*
 * Packs byte-level page diffs into diff pages and finds them again by page and state number. On
 * the way in, Diff_IO checks that a record fits, then under the write mutex has DiffWriter put it
 * in a two-page buffer, whose first page goes to the file once it fills or a full page has to
 * follow. On the way out, applyFrom has DiffReader walk the records of one diff page, joining a
 * record cut by the page end with the start of the next page. A pending page is served from the
 * write buffer, so records can be read before flush().
 */
#include "core/storage/Diff_IO.hpp"

#include <cstring>
#include <new>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/diff_buffer.hpp"

namespace tvx
{

    namespace
    {
        using PackedPage = o_packed_int<std::uint64_t>;
        using PackedState = o_packed_int<std::uint32_t>;

        // Both integers have variable length, so the space they need depends on their values and
        // has to be measured before each append.
        std::size_t numbersSize(std::pair<std::uint64_t, std::uint32_t> page_and_state)
        {
            return PackedPage::measure(page_and_state.first) + PackedState::measure(page_and_state.second);
        }

        [[noreturn]] void diffTooLarge()
        {
            throwNow(THROWF(InternalException) << "Diff_IO::appendDiff: diff does not fit in a diff page");
        }

        [[noreturn]] void blockNotFound()
        {
            throwNow(THROWF(InternalException) << "Diff block not found");
        }

        // Signed on purpose: a cursor already past the end gives a negative room, which fails the
        // size checks instead of wrapping to a huge value.
        std::ptrdiff_t room(const std::byte *at, const std::byte *end) { return end - at; }
    }

    DiffWriter::DiffWriter(Page_IO &page_io, std::byte *begin, std::byte *end)
        : m_page_io(page_io)
        , m_begin(begin)
        , m_end(end)
        , m_cursor(begin + sizeof(o_diff_page_header))
        , m_page_size(page_io.getPageSize())
    {
        header() = o_diff_page_header();
    }

    // The size check covers only the numbers and the two-byte size field, since the rest may run
    // into the buffer's second page. It can't run past that one: the record starts before
    // pageEnd() and is at most a page less its header long.
    bool DiffWriter::append(const void *data, std::pair<std::uint64_t, std::uint32_t> page_and_state,
                            const DiffsT &diffs, const DiffExtent &extent, bool &overflow)
    {
        // The numbers and the diff's size field must lie in the page where the record begins.
        if (room(m_cursor, pageEnd()) < static_cast<std::ptrdiff_t>(numbersSize(page_and_state) + 2)) {
            return false;
        }
        std::byte *const start = m_cursor;
        PackedPage::write(m_cursor, page_and_state.first, m_end);
        PackedState::write(m_cursor, page_and_state.second, m_end);
        const auto *diff = new (m_cursor) o_diff_buffer(data, diffs, extent);
        m_cursor += diff->size();
        m_last_size = static_cast<std::uint32_t>(m_cursor - start);
        ++header().m_count;
        // With 4096-byte pages, a record of 150 bytes starting at offset 4000 ends at 4150 and
        // overflows by 54. One ending exactly at 4096 does not overflow; it leaves the page full,
        // and the next append flushes it first.
        overflow = m_cursor > pageEnd();
        return true;
    }

    bool DiffWriter::appendRecord(std::pair<std::uint64_t, std::uint32_t> page_and_state, const std::byte *record,
                                  std::size_t size, bool &overflow)
    {
        if (room(m_cursor, pageEnd()) < static_cast<std::ptrdiff_t>(numbersSize(page_and_state) + 2)) {
            return false;
        }
        std::byte *const start = m_cursor;
        PackedPage::write(m_cursor, page_and_state.first, m_end);
        PackedState::write(m_cursor, page_and_state.second, m_end);
        // `size` has to equal the size stored inside the record, because the reader steps to the
        // following record by the stored one.
        std::memcpy(m_cursor, record, size);
        m_cursor += size;
        m_last_size = static_cast<std::uint32_t>(m_cursor - start);
        ++header().m_count;
        overflow = m_cursor > pageEnd();
        return true;
    }

    // Works for one record only: the size of the last append is all that is remembered, and it is
    // cleared here and by flushDP().
    void DiffWriter::revert()
    {
        --header().m_count;
        m_cursor -= m_last_size;
        m_last_size = 0;
    }

    bool DiffWriter::empty() const { return header().m_count == 0 && header().m_continuation == 0; }

    std::uint32_t DiffWriter::flushDP()
    {
        if (empty()) {
            return 0;
        }
        // Goes out before the header is touched, as the count and continuation in the buffer still
        // describe this page.
        m_page_io.append(m_begin);
        header().m_count = 0;
        std::uint16_t continuation = 0;
        if (m_cursor > pageEnd()) {
            // Fits in 16 bits: a diff has at most 65535 bytes, and its numbers and size field stay
            // in the page where it begins, so at most 65533 bytes are left over.
            continuation = static_cast<std::uint16_t>(m_cursor - pageEnd());
            std::memmove(m_begin + sizeof(o_diff_page_header), pageEnd(), continuation);
        }
        header().m_continuation = continuation;
        m_cursor = m_begin + sizeof(o_diff_page_header) + continuation;
        m_last_size = 0;
        return m_page_size;
    }

    std::uint64_t DiffWriter::flush()
    {
        std::uint64_t bytes = 0;
        // An overflowed page takes two rounds. The first leaves a count of 0 but a non-zero
        // continuation, which keeps empty() false, and the second writes that rest.
        while (!empty()) {
            bytes += flushDP();
        }
        return bytes;
    }

    // The page is read into the second half of the buffer, which leaves the first half free for
    // loadNext() to put the beginning of a cut record directly before its continuation.
    DiffReader::DiffReader(const Diff_IO &diff_io, std::uint64_t storage_page_num, std::byte *begin, std::byte *end)
        : m_diff_io(diff_io)
        , m_page_size(diff_io.getPageSize())
        , m_storage_page_num(storage_page_num)
        , m_begin(begin)
        , m_end(end)
    {
        std::byte *const page = m_begin + m_page_size;
        m_diff_io.readDiffPage(m_storage_page_num, page);
        o_diff_page_header header;
        std::memcpy(&header, page, sizeof(header));
        // With 4096-byte pages the largest continuation accepted is 4092, which puts the cursor at
        // the end of the buffer.
        if (sizeof(header) + header.m_continuation > m_page_size) {
            Settings::decodeError();
        }
        m_count = header.m_count;
        m_cursor = page + sizeof(header) + header.m_continuation;
    }

    bool DiffReader::apply(std::byte *dst, std::pair<std::uint64_t, std::uint32_t> page_and_state, bool &need_more,
                           bool zeroed)
    {
        need_more = false;
        while (m_count > 0) {
            // Parsing moves a copy. m_cursor advances only past a record that is whole, so after
            // need_more it still points at the packed numbers, where loadNext() and the repeated
            // call have to start.
            const std::byte *at = m_cursor;
            const std::uint64_t page_num = readPackedBounded(at, m_end, 64);
            const std::uint64_t state_num = readPackedBounded(at, m_end, 32);
            if (room(at, m_end) < 2) {
                Settings::decodeError();
            }
            const auto &diff = *reinterpret_cast<const o_diff_buffer *>(at);
            if (diff.size() < 2) {
                Settings::decodeError();
            }
            if (room(at, m_end) < diff.size()) {
                // Only the last record of a page continues, and only once.
                if (m_count > 1 || m_loaded_next) {
                    Settings::decodeError();
                }
                if (page_num == page_and_state.first && state_num == page_and_state.second) {
                    need_more = true;
                }
                return false;
            }
            m_cursor = at + diff.size();
            --m_count;
            // The first match in page order wins, and dst is untouched until a match is found.
            if (page_num == page_and_state.first && state_num == page_and_state.second) {
                diff.apply(dst, dst + m_page_size, zeroed);
                return true;
            }
        }
        return false;
    }

    void DiffReader::loadNext()
    {
        // The bytes from the cursor to the page end are the part of the cut record that is already
        // here. A record begins after the page header, so this part plus a header can't exceed a
        // page.
        const auto n = static_cast<std::size_t>(m_end - m_cursor);
        if (m_loaded_next || n + sizeof(o_diff_page_header) > m_page_size) {
            Settings::decodeError();
        }
        std::byte *const low = m_begin + m_page_size - n;
        // Has to come before the read, which overwrites the second page where these bytes lie.
        // With 4096-byte pages and n = 100 they move to offsets 3996 to 4095.
        std::memmove(low, m_cursor, n);
        ++m_storage_page_num;
        m_diff_io.readDiffPage(m_storage_page_num, m_begin + m_page_size);
        // The record's start now ends where the new page's continuation bytes begin.
        std::memmove(low + sizeof(o_diff_page_header), low, n);
        // In the same example the bytes now fill 4000 to 4099, over the new page's header, and the
        // continuation follows at 4100. m_count is still 1, so the next apply() parses this record
        // again, now whole.
        m_cursor = low + sizeof(o_diff_page_header);
        m_loaded_next = true;
    }

    // The writer keeps raw pointers into m_write_buf, so that buffer must be initialized before
    // m_writer and never resized.
    Diff_IO::Diff_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                     std::uint64_t block_addr, std::uint32_t page_count, std::uint32_t step_size,
                     TailFunctionT tail_function, std::optional<std::uint32_t> step_num)
        : Page_IO(header_size, file, page_size, block_size, block_addr, page_count, step_size,
                  std::move(tail_function), step_num)
        , m_write_buf(2 * std::size_t(page_size))
        , m_read_buf(2 * std::size_t(page_size))
        , m_writer(std::make_unique<DiffWriter>(*this, m_write_buf.data(), m_write_buf.data() + m_write_buf.size()))
    {
        m_kept_nums.fill(NO_PAGE);
    }

    Diff_IO::Diff_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size)
        : Page_IO(header_size, file, page_size)
        , m_read_buf(2 * std::size_t(page_size))
    {
        // No slot matches a real page number until it is filled, so the lookup doesn't touch
        // m_kept while that is still unallocated.
        m_kept_nums.fill(NO_PAGE);
    }

    // Pending records are not written here; flush() has to be called before destruction for them
    // to reach the file.
    Diff_IO::~Diff_IO() = default;

    // The caller holds m_write_mutex, which is not recursive. The reader form has no writer and
    // does nothing here.
    void Diff_IO::flushWriter()
    {
        if (m_writer) {
            m_diff_bytes += m_writer->flush();
        }
    }

    void Diff_IO::write(std::uint64_t page_num, const void *buffer)
    {
        std::lock_guard<std::mutex> lock(m_write_mutex);
        flushWriter();
        Page_IO::write(page_num, buffer);
    }

    std::uint64_t Diff_IO::append(const void *buffer, bool *first_in_step)
    {
        std::lock_guard<std::mutex> lock(m_write_mutex);
        // The pending diff page goes first: its storage number has already been returned to
        // callers, and the full page would otherwise take it.
        flushWriter();
        m_full_bytes += m_page_size;
        return Page_IO::append(buffer, first_in_step);
    }

    std::optional<DiffExtent> Diff_IO::fittingExtent(PageAndState page_and_state, const DiffsT &diffs) const
    {
        const DiffExtent extent = o_diff_buffer::extentOf(diffs);
        if (!fits(page_and_state, extent)) {
            return std::nullopt;
        }
        return extent;
    }

    // With 4096-byte pages and numbers of 2 bytes, the encoded diff may have up to 4096 - 4 - 2 =
    // 4090 bytes. The limit of 0xFFFF comes from the two-byte size field and matters for larger
    // pages.
    bool Diff_IO::fits(PageAndState page_and_state, const DiffExtent &extent) const
    {
        return extent.m_span <= m_page_size && extent.m_size <= 0xFFFF &&
               sizeof(o_diff_page_header) + numbersSize(page_and_state) + extent.m_size <= m_page_size;
    }

    bool Diff_IO::canAppendDiff(PageAndState page_and_state, const DiffsT &diffs) const
    {
        return fittingExtent(page_and_state, diffs).has_value();
    }

    // The caller holds m_write_mutex and has checked that the record fits in an empty page, which
    // is what ends the loop. Each retry follows a flush, so the page number is asked for anew.
    template <typename AppendT>
    std::pair<std::uint64_t, bool> Diff_IO::appendLocked(bool *first_in_step, const AppendT &append)
    {
        for (;;) {
            if (m_writer->isFull()) {
                m_diff_bytes += m_writer->flushDP();
            }
            bool starts_step = false;
            const auto [page_num, left] = getNextPageNum(&starts_step);
            // Only the call that starts a diff page reports the page opening a step.
            if (first_in_step) {
                *first_in_step = starts_step && m_writer->empty();
            }
            bool overflow = false;
            if (!append(overflow)) {
                m_diff_bytes += m_writer->flushDP();
                continue;
            }
            if (!overflow) {
                m_pending_page_num = page_num;
                return {page_num, false};
            }
            if (left > 1) {
                // Flushed at once, so that the pending page never holds a record running past its
                // end. The continuation then waits in the next page, whose number is page_num + 1.
                m_diff_bytes += m_writer->flushDP();
                m_pending_page_num = page_num + 1;
                return {page_num, true};
            }
            // The last page of a block: its continuation would not follow it in the file.
            m_writer->revert();
            // The page can't be empty after the revert: a record that fits in an empty page
            // overflows only behind earlier records or a continuation. This flush therefore writes
            // a page, and the next round starts on a fresh one.
            m_diff_bytes += m_writer->flushDP();
        }
    }

    std::pair<std::uint64_t, bool> Diff_IO::appendDiff(const void *data, PageAndState page_and_state,
                                                       const DiffsT &diffs, bool *first_in_step)
    {
        const auto result = tryAppendDiff(data, page_and_state, diffs, first_in_step);
        if (!result) {
            diffTooLarge();
        }
        return *result;
    }

    std::optional<std::pair<std::uint64_t, bool>> Diff_IO::tryAppendDiff(const void *data, PageAndState page_and_state,
                                                                         const DiffsT &diffs, bool *first_in_step)
    {
        // Needs no lock, as it depends only on the arguments and the page size.
        const std::optional<DiffExtent> extent = fittingExtent(page_and_state, diffs);
        if (!extent) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(m_write_mutex);
        return appendLocked(first_in_step, [&](bool &overflow) {
            return m_writer->append(data, page_and_state, diffs, *extent, overflow);
        });
    }

    std::optional<std::pair<std::uint64_t, bool>> Diff_IO::tryAppendRecord(PageAndState page_and_state,
                                                                           const std::byte *record, std::size_t size,
                                                                           std::uint64_t span, bool *first_in_step)
    {
        if (!fits(page_and_state, DiffExtent {size, span})) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(m_write_mutex);
        return appendLocked(first_in_step, [&](bool &overflow) {
            return m_writer->appendRecord(page_and_state, record, size, overflow);
        });
    }

    void Diff_IO::readDiffPage(std::uint64_t storage_page_num, std::byte *dst) const
    {
        if (m_writer) {
            std::lock_guard<std::mutex> lock(m_write_mutex);
            // m_pending_page_num stays set after a flush, when that page is already in the file,
            // hence the test for empty().
            if (!m_writer->empty() && storage_page_num == m_pending_page_num) {
                std::memcpy(dst, m_writer->page(), m_page_size);
                return;
            }
        }
        if (m_file.getAccessType() != AccessType::READ_ONLY) {
            Page_IO::read(storage_page_num, dst);
            return;
        }
        // One open reads the few diff pages a commit filled several times over.
        std::lock_guard<std::mutex> lock(m_kept_mutex);
        for (unsigned i = 0; i < KEPT_PAGES; ++i) {
            if (m_kept_nums[i] == storage_page_num) {
                std::memcpy(dst, m_kept.data() + std::size_t(i) * m_page_size, m_page_size);
                return;
            }
        }
        Page_IO::read(storage_page_num, dst);
        if (m_kept.empty()) {
            m_kept.resize(std::size_t(KEPT_PAGES) * m_page_size);
        }
        const unsigned slot = m_kept_next;
        // The slots are filled in the order 0, 1, 2, 3, 0. A hit does not renew a page, so the one
        // read longest ago is replaced.
        m_kept_next = (m_kept_next + 1) % KEPT_PAGES;
        std::memcpy(m_kept.data() + std::size_t(slot) * m_page_size, dst, m_page_size);
        // Set last, so a read or allocation that throws leaves no slot naming a page it doesn't
        // hold.
        m_kept_nums[slot] = storage_page_num;
    }

    // The read mutex is held throughout, because the reader works in the shared m_read_buf. The
    // loop runs at most twice: after loadNext() the record is either whole and applied, or a
    // decode error is raised.
    void Diff_IO::applyFrom(std::uint64_t storage_page_num, void *buffer, PageAndState page_and_state,
                            bool zeroed) const
    {
        std::lock_guard<std::mutex> lock(m_read_mutex);
        DiffReader reader(*this, storage_page_num, m_read_buf.data(), m_read_buf.data() + m_read_buf.size());
        auto *dst = static_cast<std::byte *>(buffer);
        for (;;) {
            bool need_more = false;
            if (reader.apply(dst, page_and_state, need_more, zeroed)) {
                return;
            }
            if (!need_more) {
                blockNotFound();
            }
            reader.loadNext();
        }
    }

    void Diff_IO::flush()
    {
        std::lock_guard<std::mutex> lock(m_write_mutex);
        flushWriter();
    }

    // Pages rewritten by write() are not counted, and diff bytes count once their page is flushed.
    // Three full pages and one diff page of 4096 bytes give {16384, 4096}.
    std::pair<std::uint64_t, std::uint64_t> Diff_IO::getStats() const
    {
        return {m_full_bytes + m_diff_bytes, m_diff_bytes};
    }

}
