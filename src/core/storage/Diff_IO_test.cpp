/*
 * Drives Diff_IO through real page files: records that turn one page image into another are
 * appended, then applied to the old image, and the result is compared byte for byte with the new
 * one. The fixture tests use 64-byte pages, four to a block, so a few hand-computed record sizes
 * reach the edges of pages and blocks. Page numbers and headers are checked against the file
 * itself, which also shows when a pending diff page was really written. Later tests cover damaged
 * pages, pages kept in memory by readers, byte counts, random edits, and two reader threads beside
 * a writer. A record can be found only with the storage page and key its append was given, so the
 * tests keep both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/memory/diff_utils.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/diff_buffer.hpp"
#include "support/DataPageFile.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::uint8_t>;
        using Diffs = std::vector<std::uint16_t>;
        using PageAndState = Diff_IO::PageAndState;

        // Length of the region in front of the data pages: storage page n starts at H + n * page
        // size, and a file holding no data page is exactly H bytes long.
        constexpr std::uint64_t H = 4096;

        // These texts are compared whole, trailing newline included, so rewording a message in the
        // throwing code means changing it here too.
        const char *const decode_error = "Data decoding error: corrupt data detected\n";
        const char *const not_found = "Diff block not found\n";
        const char *const too_large = "Diff_IO::appendDiff: diff does not fit in a diff page\n";

        // `base` with the record of `key` from that diff page applied.
        Bytes applied(const Diff_IO &io, std::uint64_t storage_page, Bytes base, PageAndState key)
        {
            // `base` is taken by value, so the caller's image stays untouched and can serve
            // several records in turn. A missing key or damaged page surfaces as the exception
            // applyFrom throws.
            io.applyFrom(storage_page, base.data(), key);
            return base;
        }

        // Small pages: 64 bytes, 4 per block, so that records fill pages quickly.
        class DiffIOTest : public ::testing::Test
        {
        protected:
            // The page header takes 4 of the 64 bytes, which leaves 60 for records. The byte
            // counts worked out in the tests depend on these two values, so changing either means
            // recomputing them.
            static constexpr std::uint32_t P = 64;
            static constexpr std::uint32_t B = 256;

            test::DataPageFile m_file{H};
            // Where the other stream in the same file ends. Raising it makes the writer's next
            // block start further on; tests that want a different first page set it before calling
            // writer().
            std::uint64_t m_other_tail = H;

            std::unique_ptr<Diff_IO> writer(std::uint32_t step_size = 1)
            {
                // The tail is passed twice: once as its value at construction, and once as a
                // callback that reads the member again later, so a test can move it while the
                // writer lives. The callback holds `this`, so the Diff_IO must not outlive the
                // fixture.
                return std::make_unique<Diff_IO>(H, m_file.file(), P, B, m_other_tail, 0, step_size,
                                                 [this] { return m_other_tail; }, 0u);
            }

            // The product is computed in 64 bits because page_num is 64 bits wide, which the test
            // around page 2^32 relies on.
            static std::uint64_t addressOf(std::uint64_t page_num) { return H + page_num * P; }

            // A page image whose first n bytes differ from `base`, and the diff list saying so.
            static Bytes edited(const Bytes &base, std::uint16_t n, std::uint8_t value)
            {
                Bytes out = base;
                // Callers choose a value other than the base's fill and pass {n} as the diff list:
                // one changed run of n bytes, with the rest of the page unchanged. n must not
                // exceed the size of `base`.
                std::fill(out.begin(), out.begin() + n, value);
                return out;
            }

            o_diff_page_header headerOf(std::uint64_t page_num)
            {
                // Reads the file directly, not through Diff_IO, so the header is there only once
                // the page has been written out. A page still pending in the write buffer can't be
                // checked this way.
                const Bytes bytes = m_file.bytesAt(addressOf(page_num), sizeof(o_diff_page_header));
                o_diff_page_header header;
                // Copied rather than cast, since the byte vector gives no object of the header
                // type to point at.
                std::memcpy(&header, bytes.data(), sizeof(header));
                return header;
            }
        };

        TEST_F(DiffIOTest, RecordWhoseHeadDoesNotFitStartsTheNextPage)
        {
            auto io = writer();
            const Bytes base(P, 0x11);
            // 2 + 2 + 1 + 52 = 57 bytes: cursor at 61, three bytes left, a head needs four.
            const Bytes a = edited(base, 52, 0xA1);
            const Bytes b = edited(base, 5, 0xB2);
            // The returned pair is the storage page where the record starts and whether it runs
            // over into the following page. The record is 2 bytes for page number and state, 2 for
            // the diff size, 1 for the run length, then the changed bytes.
            EXPECT_EQ(io->appendDiff(a.data(), {1, 1}, {52}), (std::pair<std::uint64_t, bool>(0, false)));
            EXPECT_EQ(io->appendDiff(b.data(), {2, 1}, {5}), (std::pair<std::uint64_t, bool>(1, false)));
            // Page 0 was written when the record moved on.
            EXPECT_EQ(headerOf(0).m_count, 1u);
            EXPECT_EQ(headerOf(0).m_continuation, 0u);
            io->flush();
            EXPECT_EQ(headerOf(1).m_count, 1u);
            EXPECT_EQ(applied(*io, 0, base, {1, 1}), a);
            EXPECT_EQ(applied(*io, 1, base, {2, 1}), b);
            // The record that moved on must leave no trace in page 0, so looking for its key there
            // fails as not found instead of returning a partial record.
            EXPECT_EQ(test::descOf<InternalException>([&] { applied(*io, 0, base, {2, 1}); }), not_found);
            // The first number counts the bytes of all pages stored, the second those of diff
            // pages alone. Only two diff pages were written here, so both are 2 * 64 = 128.
            EXPECT_EQ(io->getStats(), (std::pair<std::uint64_t, std::uint64_t>(2 * P, 2 * P)));
        }

        TEST_F(DiffIOTest, ExactlyFullPageIsWrittenBeforeTheNextRecord)
        {
            auto io = writer();
            const Bytes base(P, 0);
            // 2 + 2 + 1 + 55 = 60 bytes: the page is full, without overflow.
            const Bytes a = edited(base, 55, 0xA1);
            EXPECT_EQ(io->appendDiff(a.data(), {1, 1}, {55}), (std::pair<std::uint64_t, bool>(0, false)));
            // A full page is not written at once: 4 header bytes and 60 record bytes fill all 64,
            // yet the count stays 0 until the next append needs a new page.
            EXPECT_EQ(io->getStats().second, 0u);
            EXPECT_EQ(io->appendDiff(a.data(), {1, 2}, {55}), (std::pair<std::uint64_t, bool>(1, false)));
            EXPECT_EQ(io->getStats().second, P);
            io->flush();
            EXPECT_EQ(applied(*io, 0, base, {1, 1}), a);
            EXPECT_EQ(applied(*io, 1, base, {1, 2}), a);
        }

        TEST_F(DiffIOTest, OverflowInTheLastPageOfABlockIsTakenBack)
        {
            m_other_tail = H;
            auto io = writer();
            const Bytes full(P, 0xFF);
            for (int i = 0; i < 3; ++i) {
                // Three full pages take pages 0 to 2, which leaves page 3, the last of the block,
                // for the diff records.
                io->append(full.data());
            }
            // Another stream took the next block: the data pages continue at page 8.
            m_other_tail = H + 2 * B;
            const Bytes base(P, 0x22);
            const Bytes a = edited(base, 40, 0xA1);
            const Bytes b = edited(base, 20, 0xB2);
            bool first = true;
            // a takes 2 + 2 + 1 + 40 = 45 bytes and ends at 49. The flag comes back false,
            // although it was true before the call, because the step had already been started by
            // the full pages.
            EXPECT_EQ(io->appendDiff(a.data(), {1, 1}, {40}, &first), (std::pair<std::uint64_t, bool>(3, false)));
            EXPECT_FALSE(first);
            // b needs 25 bytes and 15 are left. Its head would fit, but the other 10 bytes would
            // need a next page in the same block and there is none, so the whole record moves to
            // page 8, which starts a new step.
            EXPECT_EQ(io->appendDiff(b.data(), {2, 1}, {20}, &first), (std::pair<std::uint64_t, bool>(8, false)));
            EXPECT_TRUE(first);
            // Page 3 went out without the record.
            EXPECT_EQ(headerOf(3).m_count, 1u);
            // A non-zero value would make a reader of page 3 skip bytes as the rest of an earlier
            // record, and the count of 1 shows that the record taken back is not counted either.
            EXPECT_EQ(headerOf(3).m_continuation, 0u);
            io->flush();
            EXPECT_EQ(headerOf(8).m_count, 1u);
            EXPECT_EQ(applied(*io, 3, base, {1, 1}), a);
            EXPECT_EQ(applied(*io, 8, base, {2, 1}), b);
            EXPECT_EQ(test::descOf<InternalException>([&] { applied(*io, 3, base, {2, 1}); }), not_found);
        }

        TEST_F(DiffIOTest, StoragePagesAcross2To32)
        {
            // The data pages begin 4 pages below 2^32, at the start of a block (a sparse file).
            constexpr std::uint64_t low = (std::uint64_t(1) << 32) - 4;
            // The writer takes its start from this member, so it has to be set before writer() is
            // called. 2^32 - 4 is a multiple of 4, which puts the address on a block boundary.
            m_other_tail = addressOf(low);
            auto io = writer();
            const Bytes full(P, 0xFF);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(io->append(full.data()), low + i);
            }
            const Bytes base(P, 0x44);
            const Bytes a = edited(base, 40, 0xA1);
            const Bytes b = edited(base, 20, 0xB2);
            const Bytes c = edited(base, 30, 0xC3);
            const std::uint64_t top = low + 3;
            const std::uint64_t next = top + 1;
            // The key itself also goes past 32 bits: page number 2^32 together with the largest
            // 32-bit state. Numbers this large take more bytes in the record than the 1 and 1 of
            // the other tests.
            EXPECT_EQ(io->appendDiff(a.data(), {next, 0xFFFFFFFF}, {40}), (std::pair<std::uint64_t, bool>(top, false)));
            // b's head no longer fits the block's last page: the next block, at 2^32.
            EXPECT_EQ(io->appendDiff(b.data(), {next + 1, 1}, {20}), (std::pair<std::uint64_t, bool>(next, false)));
            // c starts on the page of b and runs over into the following one. This is allowed
            // because that page belongs to the same block, unlike the move from `top` to `next`.
            EXPECT_EQ(io->appendDiff(c.data(), {next + 2, 1}, {30}), (std::pair<std::uint64_t, bool>(next, true)));
            io->flush();
            // The run-over of c occupies page next + 1, so the first page after the end is next +
            // 2.
            EXPECT_EQ(io->getEndPageNum(), next + 2);
            EXPECT_EQ(applied(*io, top, base, {next, 0xFFFFFFFF}), a);
            EXPECT_EQ(applied(*io, next, base, {next + 1, 1}), b);
            EXPECT_EQ(applied(*io, next, base, {next + 2, 1}), c);
            Bytes out(P);
            // Reads a full page just below the boundary, to show that the page numbers past 2^32
            // did not wrap onto earlier pages.
            io->read(low + 2, out.data());
            EXPECT_EQ(out, full);
        }

        TEST_F(DiffIOTest, OverflowWithPagesLeftContinuesInTheNextPage)
        {
            auto io = writer();
            const Bytes base(P, 0x33);
            const Bytes a = edited(base, 40, 0xA1);
            const Bytes b = edited(base, 20, 0xB2);
            const Bytes c = edited(base, 3, 0xC3);
            // a: 45 bytes, cursor at 49; b: 25 bytes, 10 of them past the page.
            EXPECT_EQ(io->appendDiff(a.data(), {1, 1}, {40}), (std::pair<std::uint64_t, bool>(0, false)));
            EXPECT_EQ(io->appendDiff(b.data(), {2, 1}, {20}), (std::pair<std::uint64_t, bool>(0, true)));
            // Page 0 is in the file already, without a flush: the run-over filled it to the last
            // byte, so only the continuation page is still pending.
            EXPECT_EQ(headerOf(0).m_count, 2u);
            // Before the continuation page is written, b is read from the write buffer.
            EXPECT_EQ(applied(*io, 0, base, {2, 1}), b);
            // c goes onto the continuation page, behind the 4-byte header and the 10 bytes of b,
            // and so starts at offset 14.
            EXPECT_EQ(io->appendDiff(c.data(), {3, 1}, {3}), (std::pair<std::uint64_t, bool>(1, false)));
            EXPECT_EQ(applied(*io, 1, base, {3, 1}), c);
            io->flush();
            // Only c is counted. The 10 bytes are announced in the header's other field, which
            // tells a walk over page 1 where its first own record begins.
            EXPECT_EQ(headerOf(1).m_count, 1u);
            EXPECT_EQ(headerOf(1).m_continuation, 10u);
            // The 4 skips the page header. The bytes are all 0xB2 because the part of b that ran
            // over is the end of its changed run.
            const Bytes rest = m_file.bytesAt(addressOf(1) + 4, 10);
            EXPECT_EQ(rest, Bytes(10, 0xB2));
            EXPECT_EQ(applied(*io, 0, base, {1, 1}), a);
            // The same lookup as before the flush, now with both parts of the record in the file.
            EXPECT_EQ(applied(*io, 0, base, {2, 1}), b);
            EXPECT_EQ(applied(*io, 1, base, {3, 1}), c);
            // The continuation is not a record of page 1.
            EXPECT_EQ(test::descOf<InternalException>([&] { applied(*io, 1, base, {2, 1}); }), not_found);
        }

        TEST_F(DiffIOTest, PendingDiffPageIsReadFromTheWriteBuffer)
        {
            auto io = writer();
            const Bytes base(P, 0x44);
            const Bytes a = edited(base, 7, 0xA1);
            EXPECT_EQ(io->appendDiff(a.data(), {5, 9}, {7}), (std::pair<std::uint64_t, bool>(0, false)));
            // Taken before the read, so the comparison afterwards shows that applying a pending
            // record does not push its page out as a side effect.
            const std::uint64_t size_before = m_file.file().size();
            EXPECT_EQ(applied(*io, 0, base, {5, 9}), a);
            // Read from the buffer, not flushed.
            EXPECT_EQ(m_file.file().size(), size_before);
            EXPECT_EQ(io->getStats().second, 0u);
        }

        TEST_F(DiffIOTest, FullPageWritesFlushTheDiffWriterFirst)
        {
            auto io = writer();
            const Bytes base(P, 0x55);
            const Bytes a = edited(base, 7, 0xA1);
            const Bytes full(P, 0xEE);
            EXPECT_EQ(io->appendDiff(a.data(), {5, 9}, {7}).first, 0u);
            // The pending diff page holds number 0, so it must be written before the full page can
            // take number 1. The header read just after proves that it was, with no flush()
            // called.
            EXPECT_EQ(io->append(full.data()), 1u);
            EXPECT_EQ(headerOf(0).m_count, 1u);
            EXPECT_EQ(io->appendDiff(a.data(), {5, 10}, {7}).first, 2u);
            const Bytes other(P, 0x77);
            // Rewriting an existing page also sends the pending diff page out first, here page 2.
            io->write(1, other.data());
            EXPECT_EQ(headerOf(2).m_count, 1u);
            EXPECT_EQ(m_file.bytesAt(addressOf(1), P), other);
            // Pages 0, 1 and 2 count once each, 3 * 64 in total, and pages 0 and 2 are the diff
            // pages. The rewrite of page 1 adds nothing.
            EXPECT_EQ(io->getStats(), (std::pair<std::uint64_t, std::uint64_t>(3 * P, 2 * P)));
            EXPECT_EQ(applied(*io, 2, base, {5, 10}), a);
        }

        TEST_F(DiffIOTest, FirstInStepOnlyForTheCallThatStartsTheDiffPage)
        {
            // A step of one block is four pages. At two records a page the first eight records
            // fill it, so the flag is set for the first record and next for the ninth, which opens
            // page 4.
            auto io = writer(1);
            const Bytes base(P, 0);
            const Bytes a = edited(base, 25, 0xA1);
            // 30-byte records: two fill a page exactly.
            std::vector<std::pair<std::uint64_t, bool>> results;
            std::vector<bool> flags;
            for (std::uint32_t state = 1; state <= 8; ++state) {
                // Reset on each round, so a value left from the first record can't pass for one
                // that a later call set.
                bool first = false;
                results.push_back(io->appendDiff(a.data(), {1, state}, {25}, &first));
                flags.push_back(first);
            }
            const std::vector<std::pair<std::uint64_t, bool>> expected_results{
                {0, false}, {0, false}, {1, false}, {1, false}, {2, false}, {2, false}, {3, false}, {3, false}};
            EXPECT_EQ(results, expected_results);
            EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false, false, false, false, false}));
            bool first = false;
            EXPECT_EQ(io->appendDiff(a.data(), {1, 9}, {25}, &first), (std::pair<std::uint64_t, bool>(4, false)));
            EXPECT_TRUE(first);
        }

        TEST_F(DiffIOTest, DiffsThatCannotFitAreRefusedBeforeAnythingIsWritten)
        {
            struct Row
            {
                const char *name;
                // Run lengths alternate between changed and unchanged bytes, starting with
                // changed. {0, 64} therefore says that nothing changed in 64 bytes, while {65} is
                // one changed run that is longer than the page.
                Diffs diffs;
                bool fits;
            };
            // Page 1, state 1: two bytes of numbers in front of the diff.
            const Row rows[] = {
                {"runs summing to P", {0, 64}, true},
                {"runs summing to P + 1", {0, 65}, false},
                {"changed run past the page", {65}, false},
                {"record of P - 4 bytes", {55}, true},
                {"record of P - 3 bytes", {56}, false},
            };
            // One byte longer than a page, so that the 65-byte runs still lie within the source
            // buffer.
            const Bytes page(P + 1, 0x66);
            for (const auto &row : rows) {
                test::DataPageFile file(H);
                // A new file and writer for each row, so that the size and byte counts checked at
                // the end can come from that row alone.
                Diff_IO io(H, file.file(), P, B, H, 0, 1, [] { return H; }, 0u);
                EXPECT_EQ(io.canAppendDiff({1, 1}, row.diffs), row.fits) << row.name;
                bool first = false;
                // tryAppendDiff reports a record that does not fit with an empty result where
                // appendDiff throws. Both have to agree with canAppendDiff.
                const auto tried = io.tryAppendDiff(page.data(), {1, 1}, row.diffs, &first);
                EXPECT_EQ(tried.has_value(), row.fits) << row.name;
                if (row.fits) {
                    EXPECT_EQ(*tried, (std::pair<std::uint64_t, bool>(0, false))) << row.name;
                    EXPECT_TRUE(first) << row.name;
                    io.appendDiff(page.data(), {1, 2}, row.diffs);
                    continue;
                }
                // A refused record must leave the caller's flag alone, because it started no page.
                EXPECT_FALSE(first) << row.name;
                EXPECT_EQ(test::descOf<InternalException>([&] { io.appendDiff(page.data(), {1, 1}, row.diffs); }),
                          too_large)
                    << row.name;
                // Flushed first, so that anything a refused append had left in the write buffer
                // would show up in the file size and the counts.
                io.flush();
                EXPECT_EQ(file.file().size(), H) << row.name;
                EXPECT_EQ(io.getStats(), (std::pair<std::uint64_t, std::uint64_t>(0, 0))) << row.name;
            }
        }

        // Damaged diff pages read by a reader-form Diff_IO: the walk stays inside its
        // two-page buffer and raises the decode error.
        TEST_F(DiffIOTest, DamagedDiffPages)
        {
            struct Row
            {
                const char *name;
                Bytes page; // header and records; the rest of the page is zero
                PageAndState key;
                const char *error;
            };
            const char *const corrupt_diff = "o_diff_buffer::apply: corrupt diff data\n";
            // The first four bytes are count and continuation, low byte first. A continuation of
            // 61 is over the 60 bytes after the header. The size field counts its own two bytes,
            // so 1 is too small, and 200 reaches beyond both pages. Key {9, 9} matches no record,
            // which makes the walk go on to the damaged place. In the last row the walk succeeds,
            // since size 4 covers the field, a run length and one byte; the run of 5 then fails in
            // the diff's own apply, with another message.
            const Row rows[] = {
                {"continuation past the page", {0, 0, 61, 0}, {1, 1}, decode_error},
                {"count beyond the records", {2, 0, 0, 0, 1, 1, 2, 0}, {9, 9}, decode_error},
                {"numbers run past the page", {1, 0, 58, 0}, {1, 1}, decode_error},
                {"record past the page that is not the last", {2, 0, 0, 0, 1, 1, 0xFF, 0xFF}, {9, 9}, decode_error},
                {"continued record still too long", {1, 0, 0, 0, 1, 1, 200, 0}, {1, 1}, decode_error},
                {"diff size below its field", {1, 0, 0, 0, 1, 1, 1, 0}, {1, 1}, decode_error},
                {"run longer than the diff", {1, 0, 0, 0, 1, 1, 4, 0, 5, 0xAA}, {1, 1}, corrupt_diff},
            };
            for (const auto &row : rows) {
                test::DataPageFile file(H);
                // A second page of zeros follows the damaged one, so that a record running over
                // finds bytes to read and the error comes from the checks rather than from the end
                // of the file.
                Bytes pages(2 * P, 0);
                std::copy(row.page.begin(), row.page.end(), pages.begin());
                // With a continuation of 58 the records begin at 4 + 58 = 62, so these last two
                // bytes are where the page number is read. Both have the high bit set, and the
                // number does not end within the page.
                if (std::string(row.name) == "numbers run past the page") {
                    pages[P - 2] = 0x81;
                    pages[P - 1] = 0x81;
                }
                file.file().write(addressOf(0), pages.size(), pages.data());
                // The short constructor gives the form that only reads, with no block size or
                // tail.
                const Diff_IO io(H, file.file(), P);
                Bytes target(P, 0);
                EXPECT_EQ(test::descOf<IOException>([&] { io.applyFrom(0, target.data(), row.key); }), row.error)
                    << row.name;
            }
        }

        // Over a read-only file the last diff pages read are kept: reads of them go
        // to no file, and pages the writer adds afterwards (past those kept, which
        // they push out) read as stored.
        TEST_F(DiffIOTest, AReaderKeepsTheDiffPagesItReadLast)
        {
            auto io = writer();
            const Bytes base(P, 0x11);
            struct Stored
            {
                std::uint64_t m_storage_page;
                PageAndState m_key;
                Bytes m_after;
            };
            std::vector<Stored> stored;
            // Records of 30 bytes: two to a 64-byte diff page, each batch over several.
            const auto addBatch = [&](std::uint32_t state, std::uint8_t value) {
                // Six records at two to a page fill three diff pages per batch.
                for (std::uint64_t page = 0; page < 6; ++page) {
                    const Bytes next = edited(base, 24, static_cast<std::uint8_t>(value + page));
                    const std::uint64_t at = io->appendDiff(next.data(), {page, state}, {24}).first;
                    stored.push_back({at, {page, state}, next});
                }
                io->flush();
                // Diff_IO's flush hands its pages to the file object; this one flushes the file
                // object itself, because the test reads through a second handle on the same path.
                m_file.file().flush();
            };
            addBatch(1, 0x20);
            CFile file(m_file.path(), AccessType::READ_ONLY);
            const Diff_IO reader_form(H, file, P);
            // The writer's argument list over a read-only file: this form has to keep pages just
            // as the short one does.
            const Diff_IO writer_form(H, file, P, B, H, 0, 1, [] { return H; }, 0u);
            for (const Diff_IO *reader : {&reader_form, &writer_form}) {
                for (const auto &s : stored) {
                    ASSERT_EQ(applied(*reader, s.m_storage_page, base, s.m_key), s.m_after) << s.m_key.first;
                }
                // The last record's page again, and the one before it: kept, not read.
                const auto bytes_read = file.getIOBytes().first;
                for (auto it = stored.rbegin(); it != stored.rbegin() + 2; ++it) {
                    EXPECT_EQ(applied(*reader, it->m_storage_page, base, it->m_key), it->m_after);
                }
                EXPECT_EQ(file.getIOBytes().first, bytes_read);
            }
            addBatch(2, 0x40);
            addBatch(3, 0x60);
            // The read-only handle was opened when only the first batch was stored, so it is
            // refreshed before pages of the two later batches are read through it.
            file.refresh();
            for (const Diff_IO *reader : {&reader_form, &writer_form}) {
                // Newest first, then oldest first: every kept slot is replaced on the way.
                for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
                    ASSERT_EQ(applied(*reader, it->m_storage_page, base, it->m_key), it->m_after) << it->m_key.second;
                }
                for (const auto &s : stored) {
                    ASSERT_EQ(applied(*reader, s.m_storage_page, base, s.m_key), s.m_after) << s.m_key.second;
                }
            }
        }

        TEST(DiffIOStatsTest, FullAndDiffPageBytes)
        {
            constexpr std::uint32_t page_size = 4096;
            test::DataPageFile file(H);
            Diff_IO io(H, file.file(), page_size, 4 * page_size, H, 0, 1, [] { return H; }, 0u);
            const Bytes full(page_size, 1);
            io.append(full.data());
            io.append(full.data());
            Bytes next = full;
            next[10] = 2;
            // The list means no changed bytes, 10 unchanged, then 1 changed, which is exactly the
            // edit at index 10.
            io.appendDiff(next.data(), {0, 2}, {0, 10, 1});
            // Only the two full pages count so far, 2 * 4096 = 8192. The pending record adds
            // nothing until its page is written, and then the whole page counts, however short the
            // record is.
            EXPECT_EQ(io.getStats(), (std::pair<std::uint64_t, std::uint64_t>(8192, 0)));
            io.flush();
            EXPECT_EQ(io.getStats(), (std::pair<std::uint64_t, std::uint64_t>(12288, 4096)));
            // With nothing pending, a second flush must neither write nor count a page.
            io.flush();
            EXPECT_EQ(io.getStats(), (std::pair<std::uint64_t, std::uint64_t>(12288, 4096)));
        }

        // Random pages, random edits, the diffs computed, stored and applied back,
        // among full pages, with flushes at random points and reads before and after.
        TEST(DiffIOPropertyTest, AppliedDiffsRebuildThePages)
        {
            constexpr std::uint32_t page_size = 512;
            constexpr std::uint32_t pages = 6;
            // A fixed seed, so a failing round comes back on the next run.
            std::mt19937 rng(20240611);
            test::DataPageFile file(H);
            std::uint64_t other_tail = H;
            Diff_IO io(H, file.file(), page_size, 4 * page_size, H, 0, 2, [&] { return other_tail; }, 0u);
            // Both images are kept because a record holds only changed bytes: it gives the new
            // page only when applied to the exact image it was computed from.
            struct Stored
            {
                std::uint64_t m_storage_page;
                PageAndState m_key;
                Bytes m_before;
                Bytes m_after;
            };
            std::vector<Stored> stored;
            std::vector<Bytes> images(pages, Bytes(page_size, 0));
            for (std::uint32_t state = 1; state <= 400; ++state) {
                const std::uint32_t page = rng() % pages;
                Bytes next = images[page];
                const int edits = 1 + static_cast<int>(rng() % 6);
                for (int e = 0; e < edits; ++e) {
                    const std::size_t at = rng() % page_size;
                    const std::size_t len = 1 + rng() % 24;
                    // Edits that start near the end are cut off at the page boundary.
                    for (std::size_t i = at; i < std::min<std::size_t>(page_size, at + len); ++i) {
                        next[i] = static_cast<std::uint8_t>(rng());
                    }
                }
                if (rng() % 10 == 0) {
                    io.append(next.data());
                } else {
                    Diffs diffs;
                    if (!getDiffs(images[page].data(), next.data(), page_size, diffs, 0)) {
                        // Without a diff list the round is dropped before images[page] is updated,
                        // so the next diff is still computed against the last stored image.
                        continue;
                    }
                    // Six edits of at most 24 bytes change no more than 144 bytes, well under what
                    // a 512-byte page holds, so the record has to fit.
                    ASSERT_TRUE(io.canAppendDiff({page, state}, diffs));
                    const std::uint64_t storage_page = io.appendDiff(next.data(), {page, state}, diffs).first;
                    stored.push_back({storage_page, {page, state}, images[page], next});
                    // Before any flush the newest diff reads back.
                    ASSERT_EQ(applied(io, storage_page, images[page], {page, state}), next) << state;
                }
                images[page] = next;
                if (rng() % 7 == 0) {
                    io.flush();
                }
                if (rng() % 13 == 0) {
                    // Moves the other stream one block beyond whichever tail is further on. Later
                    // blocks of the writer then start after a gap, so storage page numbers do not
                    // simply count up.
                    other_tail = std::max<std::uint64_t>(other_tail, io.tail()) + 4 * page_size;
                }
            }
            io.flush();
            // About nine rounds in ten store a diff, so some 360 are expected of 400. The bound
            // keeps the final loop from passing on too few records.
            ASSERT_GT(stored.size(), 200u);
            for (const auto &s : stored) {
                Bytes page = s.m_before;
                io.applyFrom(s.m_storage_page, page.data(), s.m_key);
                ASSERT_EQ(page, s.m_after) << s.m_key.first << " at " << s.m_key.second;
            }
        }


        // Readers apply published diffs while the writer keeps appending: a record is
        // found whether its page is pending, being flushed or in the file.
        TEST(DiffIOConcurrencyTest, ApplyWhileAppending)
        {
            constexpr std::uint32_t page_size = 256;
            test::DataPageFile file(H);
            Diff_IO io(H, file.file(), page_size, 4 * page_size, H, 0, 2, [] { return H; }, 0u);
            struct Stored
            {
                std::uint64_t m_storage_page;
                PageAndState m_key;
                Bytes m_after;
            };
            const Bytes base(page_size, 0x5A);
            // Guards `published` while the threads run. The calls into Diff_IO are made outside
            // it, so that reads and appends really overlap.
            std::mutex mutex;
            std::vector<Stored> published;
            std::atomic<bool> done{false};
            std::atomic<int> failures{0};
            std::atomic<int> applied_count{0};
            auto reader = [&](unsigned seed) {
                std::mt19937 rng(seed);
                while (!done.load()) {
                    std::optional<Stored> pick;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (!published.empty()) {
                            // Copies the entry out under the lock, since a later push_back may
                            // move the vector's elements. The check for empty also keeps the
                            // modulo from dividing by zero.
                            pick = published[rng() % published.size()];
                        }
                    }
                    if (!pick) {
                        std::this_thread::yield();
                        continue;
                    }
                    Bytes page = base;
                    try {
                        io.applyFrom(pick->m_storage_page, page.data(), pick->m_key);
                    } catch (const std::exception &e) {
                        std::lock_guard<std::mutex> lock(mutex);
                        ADD_FAILURE() << e.what();
                        // A throw counts as a failure but not as an applied record, which is why
                        // the wait at the end adds both counters.
                        ++failures;
                        continue;
                    }
                    if (page != pick->m_after) {
                        ++failures;
                    }
                    ++applied_count;
                }
            };
            std::thread r1(reader, 1);
            std::thread r2(reader, 2);
            std::mt19937 rng(3);
            for (std::uint32_t state = 1; state <= 600; ++state) {
                // Each image starts from the same base instead of the previous image, so a reader
                // can check any record without applying earlier ones.
                Bytes next = base;
                // From 1: a diff list beginning (0, 0) would zero-fill the page.
                const std::uint16_t at = static_cast<std::uint16_t>(1 + rng() % 200);
                const std::uint16_t len = static_cast<std::uint16_t>(1 + rng() % 50);
                // The run ends at 200 + 50 = 250 at most, inside the 256-byte page. The fill value
                // wraps, so states 90 and 346 both write 0x5A, the base's own byte; the record is
                // still valid, because the list names the run whatever its bytes are.
                std::fill(next.begin() + at, next.begin() + at + len, static_cast<std::uint8_t>(state));
                const Diffs diffs{0, at, len};
                const std::uint64_t storage_page = io.appendDiff(next.data(), {state % 7, state}, diffs).first;
                if (rng() % 50 == 0) {
                    io.flush();
                }
                // Published only after appendDiff has returned, so readers never look for a record
                // that has not been appended.
                std::lock_guard<std::mutex> lock(mutex);
                published.push_back({storage_page, {state % 7, state}, next});
            }
            io.flush();
            // The writer may finish before the readers have done much, so they get time to reach
            // 200 outcomes. Counting failures as well keeps the loop from waiting forever when the
            // lookups throw.
            while (applied_count.load() + failures.load() < 200) {
                std::this_thread::yield();
            }
            // Has to come before the joins, as the readers loop until they see it. Once both are
            // joined, `published` can be read without the mutex.
            done = true;
            r1.join();
            r2.join();
            EXPECT_EQ(failures.load(), 0);
            // A last pass over every record after the final flush, so those the random picks
            // missed are checked too.
            for (const auto &st : published) {
                Bytes page = base;
                io.applyFrom(st.m_storage_page, page.data(), st.m_key);
                EXPECT_EQ(page, st.m_after) << st.m_key.second;
            }
        }

    }
}
