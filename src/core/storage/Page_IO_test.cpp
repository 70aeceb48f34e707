/*
 * Checks where Page_IO places pages and how its reader walks over them, with numbers small enough
 * to follow by hand: a 4096-byte header, 256-byte pages and blocks of 4 pages. Writer tests play
 * the file's other streams through m_other_tail, which the tail function returns, and compare page
 * numbers, first-in-step flags and stored bytes. Reader tests fill pages with bytes derived from
 * their numbers and compare the first page and page count of the calls. One test joins both sides:
 * the flags of a writer build the relative index that a reader then follows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/storage/ExtSpace.hpp"
#include "core/storage/Page_IO.hpp"
#include "support/DRAMPairs.hpp"
#include "support/DataPageFile.hpp"
#include "support/FakeExtSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::uint8_t>;

        constexpr std::uint64_t H = 4096;
        constexpr std::uint32_t P = 256;
        constexpr std::uint32_t B = 1024;
        // 4 pages per block; the literal page numbers in the tests rest on this.
        constexpr std::uint32_t K = B / P;

        // Page numbers count from the end of the header, so page 0 is at H and page 4 at H + B.
        constexpr std::uint64_t pageOf(std::uint64_t address) { return (address - H) / P; }
        constexpr std::uint64_t addressOf(std::uint64_t page_num) { return H + page_num * P; }

        // The expected texts include the closing newline, because the whole description is
        // compared.
        const char *const remaining_not_initialized =
            "Page_IO::getCurrentStepRemainingPages: step access not initialized\n";
        const char *const move_not_initialized = "Page_IO::moveBy: step access not initialized\n";
        const char *const beyond_step = "Page_IO::moveBy: attempt to move beyond the current step\n";

        class PageIOTest : public ::testing::Test
        {
        protected:
            test::DataPageFile m_file{H};
            // The end of the space the other streams of the file have claimed.
            std::uint64_t m_other_tail = H;

            std::unique_ptr<Page_IO> writer(std::uint64_t block_addr, std::uint32_t used, std::uint32_t step_size,
                                            std::optional<std::uint32_t> step_num)
            {
                // The lambda reads m_other_tail at each call, so a test can move the other
                // streams' tail while the writer lives. It captures the fixture, which must
                // outlive the writer.
                return std::make_unique<Page_IO>(H, m_file.file(), P, B, block_addr, used, step_size,
                                                 [this] { return m_other_tail; }, step_num);
            }

            // A writer of a file with no data page yet: its first step at the other tail.
            std::unique_ptr<Page_IO> fresh(std::uint32_t step_size) { return writer(m_other_tail, 0, step_size, 0u); }

            // A writer continuing after end page number E, as the storage builds it.
            std::unique_ptr<Page_IO> reopened(std::uint64_t end_page, std::uint32_t step_size)
            {
                // Rounds down to the start of the block: end page 5 gives H + 1280 - 256, the
                // address of page 4, with 1 page used.
                std::uint64_t address = H + end_page * P - (end_page * P) % B;
                std::uint32_t used = static_cast<std::uint32_t>(end_page % K);
                // An end on a block border means that the block before it is full: end page 8
                // becomes the block at page 4 with 4 pages used. End page 0 would land inside the
                // header, so callers must pass a larger one.
                if (used == 0) {
                    address -= B;
                    used = K;
                }
                return writer(address, used, step_size, std::nullopt);
            }

            Bytes pageAt(std::uint64_t page_num) { return m_file.bytesAt(addressOf(page_num), P); }
        };

        // Fills two steps and puts one page into a third, with steps of 1 and of 3 blocks. The
        // second step has to skip a foreign block; the third starts at the writer's own tail.
        TEST_F(PageIOTest, FirstInStepAndStepPlacement)
        {
            for (const std::uint32_t step : {1u, 3u}) {
                m_other_tail = H + 2 * B;
                auto io = fresh(step);
                std::vector<std::uint64_t> step_starts{m_other_tail};
                const std::uint32_t step_pages = step * K;
                for (std::uint32_t i = 0; i < 2 * step_pages + 1; ++i) {
                    const Bytes page = test::filledPage(P, static_cast<std::uint8_t>(i + 1));
                    // Starts with the wrong answer, so the check below fails if append leaves the
                    // flag untouched.
                    bool first = !(i % step_pages == 0);
                    const std::uint64_t page_num = io->append(page.data(), &first);
                    if (i % step_pages == 0 && i > 0) {
                        // For steps of one block: the first starts at page 8, the foreign block
                        // takes pages 12 to 15, the second step starts at 16 and the third
                        // directly after it at 20.
                        step_starts.push_back(i == step_pages ? step_starts[0] + (step + 1) * B
                                                              : step_starts.back() + step * B);
                    }
                    const std::uint64_t expected = pageOf(step_starts.back()) + i % step_pages;
                    EXPECT_EQ(page_num, expected) << "step " << step << " page " << i;
                    EXPECT_EQ(first, i % step_pages == 0) << "step " << step << " page " << i;
                    // The claim covers the whole step from its first page on, not just the blocks
                    // used so far.
                    EXPECT_EQ(io->tail(), step_starts.back() + step * B) << "step " << step << " page " << i;
                    EXPECT_EQ(pageAt(page_num), page) << "step " << step << " page " << i;
                    // From here the tail function's value is one block ahead of tail(), until the
                    // second step passes it.
                    if (i == 0) {
                        // Another stream takes the block behind this step.
                        m_other_tail = io->tail() + B;
                    }
                }
            }
        }

        // A row holds an end page number, then the numbers and flags of the appends that follow.
        // End page 5 leaves 3 pages in the old block, which carry no step flag; end page 8 leaves
        // none, so the first append already opens a step at page 16.
        TEST_F(PageIOTest, ReopenedWriters)
        {
            struct Row
            {
                std::uint64_t end_page;
                std::vector<std::uint64_t> pages;
                std::vector<bool> flags;
            };
            const Row rows[] = {
                {5, {5, 6, 7, 16, 17}, {false, false, false, true, false}},
                {8, {16, 17}, {true, false}},
            };
            for (const auto &row : rows) {
                m_other_tail = addressOf(16);
                auto io = reopened(row.end_page, 2);
                EXPECT_EQ(io->getEndPageNum(), row.end_page) << row.end_page;
                // Both rows continue in the block of pages 4 to 7, and without a step position
                // only this block counts as claimed.
                EXPECT_EQ(io->tail(), addressOf(4) + B) << row.end_page;
                EXPECT_EQ(test::descOf<InternalException>([&] { io->getCurrentStepRemainingPages(); }),
                          remaining_not_initialized)
                    << row.end_page;
                // The step position is checked before the count is looked at, so moving by 0
                // throws as well.
                EXPECT_EQ(test::descOf<InternalException>([&] { io->moveBy(0); }), move_not_initialized)
                    << row.end_page;
                for (std::size_t i = 0; i < row.pages.size(); ++i) {
                    const Bytes page = test::filledPage(P, static_cast<std::uint8_t>(0x10 + i));
                    bool first = !row.flags[i];
                    EXPECT_EQ(io->append(page.data(), &first), row.pages[i]) << row.end_page << " page " << i;
                    EXPECT_EQ(first, row.flags[i]) << row.end_page << " page " << i;
                    EXPECT_EQ(pageAt(row.pages[i]), page) << row.end_page << " page " << i;
                }
                // Stepping from the first new block on: two blocks of 4 pages.
                EXPECT_EQ(io->getCurrentStepRemainingPages(), 6u) << row.end_page;
            }
        }

        TEST_F(PageIOTest, BulkAppendOnReopenedWriterNeedsAStep)
        {
            m_other_tail = addressOf(16);
            const std::vector<std::uint8_t> data(2 * P, 0xAB);
            // One of 4 pages is used, so no block is taken, no step position arises, and the
            // remaining-pages call throws before the first write.
            auto partly = reopened(5, 2);
            EXPECT_EQ(test::descOf<InternalException>([&] { partly->append(data.data(), std::uint64_t(2)); }),
                      remaining_not_initialized);
            EXPECT_EQ(partly->getEndPageNum(), 5u);
            // A full current block: the bulk append takes a new step first.
            auto full = reopened(8, 2);
            // allocateNextBlock sets step number 0 at page 16, so the two pages become 16 and 17.
            EXPECT_EQ(full->append(data.data(), std::uint64_t(2)), 16u);
            EXPECT_EQ(full->getEndPageNum(), 18u);
        }

        // Once a full block ends the step, the end number and the landing place of the next append
        // differ: here 4 against 12.
        TEST_F(PageIOTest, EndPageNumOnFullBlockTakesNoBlock)
        {
            auto io = fresh(1);
            const Bytes page = test::filledPage(P, 1);
            for (std::uint32_t i = 0; i < K; ++i) {
                io->append(page.data());
            }
            bool first = true;
            // The pages used are 4, not 0, so a full block is not reported as first in step.
            EXPECT_EQ(io->getEndPageNum(&first), K);
            EXPECT_FALSE(first);
            EXPECT_EQ(io->tail(), H + B);
            // Puts the foreign tail at page 12, past the writer's own tail at page 4, so the new
            // step opens there.
            m_other_tail = H + 3 * B;
            EXPECT_EQ(io->append(page.data(), &first), 3 * K);
            EXPECT_TRUE(first);
        }

        // Asking for the next number may take a block, but it uses up no page: the same number
        // goes to the following append.
        TEST_F(PageIOTest, NextPageNumCountsThePagesLeftInTheBlock)
        {
            auto io = fresh(2);
            const Bytes page = test::filledPage(P, 1);
            EXPECT_EQ(io->getNextPageNum(), (std::pair<std::uint64_t, std::uint32_t>(0, K)));
            io->append(page.data());
            EXPECT_EQ(io->getNextPageNum(), (std::pair<std::uint64_t, std::uint32_t>(1, K - 1)));
            for (std::uint32_t i = 1; i < K; ++i) {
                io->append(page.data());
            }
            // Full: the next block of the step is taken.
            bool first = true;
            // Page 4 is the first page of the step's second block; the flag is false because the
            // step number is now 1.
            EXPECT_EQ(io->getNextPageNum(&first), (std::pair<std::uint64_t, std::uint32_t>(K, K)));
            EXPECT_FALSE(first);
            // First page number 4 plus 0 used, the same sum as 0 plus 4 before the block was
            // taken.
            EXPECT_EQ(io->getEndPageNum(), K);
        }

        // Each row appends some pages, moves, checks the position and then appends once more to
        // show where the writer really stands. moveBy writes nothing itself; it only advances the
        // position.
        TEST_F(PageIOTest, MoveByLimits)
        {
            struct Row
            {
                std::uint32_t appended;
                std::uint32_t move;
                const char *error;
                std::uint64_t end_page;
                std::uint32_t remaining;
                // Number and flag of the one page appended after the move.
                std::uint64_t next_page;
                bool next_first;
            };
            // Steps of 2 blocks, 8 pages.
            const Row rows[] = {
                {0, 0, nullptr, 0, 8, 0, true},
                {3, 0, nullptr, 3, 5, 3, false},
                {3, 2, nullptr, 5, 3, 5, false},
                {3, 1, nullptr, 4, 4, 4, false},
                {0, 8, nullptr, 8, 0, 8, true},
                {3, 5, nullptr, 8, 0, 8, true},
                {3, 6, beyond_step, 3, 5, 3, false},
                {0, 9, beyond_step, 0, 8, 0, true},
            };
            // 3 + 1 ends on the inner block border and goes on in block 1 without a flag. 3 + 5
            // ends exactly at the step's end, so the next append opens a step at page 8. 3 + 6 = 9
            // exceeds the 8 pages and throws, and the position must still be the old one.
            for (const auto &row : rows) {
                test::DataPageFile file(H);
                // The tail function keeps returning the header's end, so a new step falls at the
                // writer's own tail, page 8.
                Page_IO io(H, file.file(), P, B, H, 0, 2, [] { return H; }, 0u);
                const Bytes page = test::filledPage(P, 7);
                for (std::uint32_t i = 0; i < row.appended; ++i) {
                    io.append(page.data());
                }
                if (row.error) {
                    EXPECT_EQ(test::descOf<InternalException>([&] { io.moveBy(row.move); }), row.error)
                        << row.appended << " + " << row.move;
                } else {
                    io.moveBy(row.move);
                }
                // Both values are read before the extra append, which changes them.
                EXPECT_EQ(io.getEndPageNum(), row.end_page) << row.appended << " + " << row.move;
                EXPECT_EQ(io.getCurrentStepRemainingPages(), row.remaining) << row.appended << " + " << row.move;
                bool first = !row.next_first;
                EXPECT_EQ(io.append(page.data(), &first), row.next_page) << row.appended << " + " << row.move;
                EXPECT_EQ(first, row.next_first) << row.appended << " + " << row.move;
            }
        }

        // Nine pages from position 3 fill the step's last 5 pages, 3 to 7, in one write and go on
        // at page 12, where the foreign block ends.
        TEST_F(PageIOTest, BulkAppendAcrossAStep)
        {
            auto io = fresh(2);
            for (std::uint8_t i = 0; i < 3; ++i) {
                io->append(test::filledPage(P, i + 1).data());
            }
            // Another stream took the block behind the step.
            m_other_tail = H + 3 * B;
            Bytes data;
            for (std::uint8_t i = 0; i < 9; ++i) {
                const Bytes page = test::filledPage(P, 0x10 + i);
                data.insert(data.end(), page.begin(), page.end());
            }
            // The count is spelled as std::uint64_t to name the bulk overload; a literal 0 would
            // also convert to the other overload's bool pointer.
            EXPECT_EQ(io->append(data.data(), std::uint64_t(9)), 3u);
            for (std::uint64_t i = 0; i < 5; ++i) {
                EXPECT_EQ(pageAt(3 + i), test::filledPage(P, static_cast<std::uint8_t>(0x10 + i))) << i;
            }
            // The second step starts at page 12, so page i of the data lies at 12 + i - 5.
            for (std::uint64_t i = 5; i < 9; ++i) {
                EXPECT_EQ(pageAt(12 + i - 5), test::filledPage(P, static_cast<std::uint8_t>(0x10 + i))) << i;
            }
            // The 4 pages of the second step fill its first block exactly. moveBy has then already
            // moved on to block 1 with 0 used, and 8 - 4 = 4 pages remain.
            EXPECT_EQ(io->getEndPageNum(), 16u);
            EXPECT_EQ(io->getCurrentStepRemainingPages(), 4u);
            // Nothing to write: the next number, nothing written.
            EXPECT_EQ(io->append(data.data(), std::uint64_t(0)), 16u);
            // The size is still the end of page 15, the last one written.
            EXPECT_EQ(m_file.file().size(), addressOf(16));
            // Exactly the rest of the step: full, the next single append opens a step.
            EXPECT_EQ(io->append(data.data(), std::uint64_t(4)), 16u);
            EXPECT_EQ(io->getCurrentStepRemainingPages(), 0u);
            bool first = false;
            // A single append of the data's first page. The writer's claim ends at page 20 and the
            // foreign tail, at page 12, is lower, so the step opens at 20.
            EXPECT_EQ(io->append(data.data(), &first), 20u);
            EXPECT_TRUE(first);
        }

        TEST_F(PageIOTest, ReadsAndInPlaceWrites)
        {
            auto io = fresh(1);
            Bytes all;
            for (std::uint8_t i = 0; i < 3; ++i) {
                const Bytes page = test::filledPage(P, i + 1);
                io->append(page.data());
                all.insert(all.end(), page.begin(), page.end());
            }
            Bytes out(3 * P);
            // Three pages written one by one come back in one read, because they are adjacent
            // within a block.
            io->read(0, out.data(), 3);
            EXPECT_EQ(out, all);
            const Bytes page = test::filledPage(P, 0x55);
            io->write(1, page.data());
            Bytes one(P);
            io->read(1, one.data());
            EXPECT_EQ(one, page);
            // Overwriting page 1 must not move the append position.
            EXPECT_EQ(io->getEndPageNum(), 3u);
        }

        // The data pages of a file: H + 12 pages, page i holding the byte i + 1.
        class PageReaderTest : public ::testing::Test
        {
        protected:
            static constexpr std::uint64_t page_count = 12;
            test::DataPageFile m_file{H};
            // Declared after m_file, since it keeps a reference to that file. The reader form is
            // enough, as SetUp writes the pages to the file directly.
            Page_IO m_io{H, m_file.file(), P};

            void SetUp() override
            {
                for (std::uint64_t i = 0; i < page_count; ++i) {
                    const Bytes page = test::filledPage(P, static_cast<std::uint8_t>(i + 1));
                    m_file.file().write(addressOf(i), P, page.data());
                }
            }

            // (first page, pages) of every call until the end; checks the bytes read.
            std::vector<std::pair<std::uint64_t, std::uint32_t>> readAll(Page_IO::Reader &reader,
                                                                         std::uint64_t max_bytes)
            {
                std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;
                std::vector<std::byte> buffer;
                // Bounds the loop, so that a reader that never returns 0 fails the test instead of
                // hanging it.
                for (int guard = 0; guard < 100; ++guard) {
                    // With this start value the expected byte of the first page wraps to 0, which
                    // no page holds, so a call that leaves it unset is noticed.
                    std::uint64_t first = ~std::uint64_t(0);
                    const std::uint32_t n = reader.next(buffer, first, max_bytes);
                    if (n == 0) {
                        return calls;
                    }
                    calls.emplace_back(first, n);
                    for (std::uint32_t i = 0; i < n; ++i) {
                        // The first and last byte of each page show that whole pages landed at
                        // multiples of P in the buffer.
                        EXPECT_EQ(static_cast<std::uint8_t>(buffer[i * P]), first + i + 1);
                        EXPECT_EQ(static_cast<std::uint8_t>(buffer[i * P + P - 1]), first + i + 1);
                    }
                }
                ADD_FAILURE() << "reader never ended";
                return calls;
            }
        };

        using Calls = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

        TEST_F(PageReaderTest, TwoRunsSkipThePagesBetween)
        {
            // Storage pages 0 to 3 carry relative pages 1 to 4; the second run starts at 8.
            const test::FakeExtSpace ext({{1, 0}, {5, 8}});
            Page_IO::Reader reader(m_io, ext);
            // The first run's length is 5 - 1 = 4; the second has no successor and ends with the
            // file at page 12.
            EXPECT_EQ(readAll(reader, 1 << 20), (Calls{{0, 4}, {8, 4}}));
            Page_IO::Reader small(m_io, ext);
            // A call stops at the run's end even with room for more: 3 pages, then the one left
            // over, then the next run.
            EXPECT_EQ(readAll(small, 3 * P), (Calls{{0, 3}, {3, 1}, {8, 3}, {11, 1}}));
            Page_IO::Reader limited(m_io, ext, 10);
            // Limit 10 cuts the second run down to pages 8 and 9.
            EXPECT_EQ(readAll(limited, 1 << 20), (Calls{{0, 4}, {8, 2}}));
        }

        // Reads the same runs twice, over the index still open for writing and over a read-only
        // copy opened after the commit. The starts 3, 6 and so on up to 117 make 39 runs, more
        // than two nodes can hold.
        TEST(PageReaderExtSpaceTest, RunsOfARealExtensionSpaceAcrossNodes)
        {
            // 120 pages; runs of two pages every three, opened in the relative index of
            // an extension space whose 256-byte nodes hold 16 mappings each.
            constexpr std::uint64_t pages = 120;
            test::DataPageFile file{H};
            for (std::uint64_t i = 0; i < pages; ++i) {
                const Bytes page = test::filledPage(P, static_cast<std::uint8_t>(i + 1));
                file.file().write(addressOf(i), P, page.data());
            }
            Page_IO io{H, file.file(), P};
            Calls expected;
            const DRAM_Pair pair = test::newDRAMPair(256);
            {
                ExtSpace writer(tag_create(), pair);
                // Absolute page 0 lies in another stream's first block.
                for (std::uint64_t first = 3; first < pages; first += 3) {
                    // Only the first call opens a run. The page after it takes the next relative
                    // number, so starts are 2 apart in relative numbers while their storage pages
                    // are 3 apart.
                    writer.getREL_Index()->assignRelative(first, true);
                    writer.getREL_Index()->assignRelative(first + 1, false);
                    // The last run is open-ended: it reaches the end of the file.
                    expected.emplace_back(first, first + 3 < pages ? 2 : 3);
                }
                writer.commit();
                // The writer's own, unsorted index.
                Page_IO::Reader reader(io, writer);
                std::vector<std::byte> buffer;
                Calls calls;
                std::uint64_t first = 0;
                // The byte limit would admit all 120 pages, so the size of each call comes from
                // the runs and the file's end alone.
                while (const std::uint32_t n = reader.next(buffer, first, 1 << 20)) {
                    calls.emplace_back(first, n);
                    for (std::uint32_t i = 0; i < n; ++i) {
                        ASSERT_EQ(static_cast<std::uint8_t>(buffer[i * P]), first + i + 1);
                    }
                }
                EXPECT_EQ(calls, expected);
            }
            const ExtSpace opened(test::readerCopy(pair), AccessType::READ_ONLY);
            Page_IO::Reader reader(io, opened);
            std::vector<std::byte> buffer;
            Calls calls;
            std::uint64_t first = 0;
            // Five pages are still more than the longest run of 3, so the calls must be the same
            // as before.
            while (const std::uint32_t n = reader.next(buffer, first, 5 * P)) {
                calls.emplace_back(first, n);
            }
            EXPECT_EQ(calls, expected);
            // Absent: every page.
            const ExtSpace absent(DRAM_Pair(), AccessType::READ_ONLY);
            // Without runs the walk starts at page 0 and takes all 120 pages in one call, those
            // between the runs included.
            Page_IO::Reader all(io, absent);
            EXPECT_EQ(all.next(buffer, first, 1 << 20), pages);
        }

        TEST_F(PageIOTest, PagesWrittenInStepsReadBackThroughTheirRelativeNumbers)
        {
            // Steps of 3 blocks; another stream takes a block behind the overall tail
            // now and then. Every appended page gets its relative number as the
            // storage gives it; the reader must hand back exactly those pages.
            m_other_tail = H + B;
            auto io = fresh(3);
            const DRAM_Pair pair = test::newDRAMPair(256);
            ExtSpace ext(tag_create(), pair);
            std::vector<std::uint64_t> written;
            for (std::uint64_t i = 0; i < 70; ++i) {
                if (i % 9 == 8) {
                    // At i = 8 the first step, pages 4 to 15, ends at page 16, so the foreign tail
                    // moves to page 20 and the thirteenth append opens the next step there.
                    m_other_tail = std::max(m_other_tail, io->tail()) + B;
                }
                const Bytes page = test::filledPage(P, static_cast<std::uint8_t>(i + 1));
                bool first = false;
                const std::uint64_t storage_page = io->append(page.data(), &first);
                // The flag from append decides where a run begins in the index; a wrong one would
                // give the reader wrong run lengths. Relative numbers start at 1.
                EXPECT_EQ(ext.getREL_Index()->assignRelative(storage_page, first), i + 1);
                written.push_back(storage_page);
            }
            // Both directions must agree for pages inside a run too, not just for the first one,
            // which has the mapping.
            for (std::uint64_t i = 0; i < written.size(); ++i) {
                ASSERT_EQ(ext.getREL_Index()->getAbsolute(i + 1), written[i]);
                ASSERT_EQ(ext.getREL_Index()->getRelative(written[i]), i + 1);
            }
            // The foreign blocks were only claimed, not written, so the file ends with the last
            // appended page and the open-ended last run stops there.
            Page_IO::Reader reader(*io, ext);
            std::vector<std::byte> buffer;
            std::vector<std::uint64_t> read;
            std::uint64_t first = 0;
            while (const std::uint32_t n = reader.next(buffer, first, 1 << 20)) {
                for (std::uint32_t k = 0; k < n; ++k) {
                    // The fill byte equals the relative number, so bytes counting up from 1 show
                    // that no page is missing, doubled or out of order.
                    ASSERT_EQ(static_cast<std::uint8_t>(buffer[k * P]), read.size() + 1);
                    read.push_back(first + k);
                }
            }
            EXPECT_EQ(read, written);
        }

        TEST_F(PageReaderTest, RunsNeedNotStartAtZero)
        {
            // Pages 0 and 1 lie before the first run and must not show up. That run has 3 - 1 = 2
            // pages, 2 and 3; the last one takes 9 to 11.
            const test::FakeExtSpace ext({{1, 2}, {3, 9}});
            Page_IO::Reader reader(m_io, ext);
            EXPECT_EQ(readAll(reader, 1 << 20), (Calls{{2, 2}, {9, 3}}));
        }

        TEST_F(PageReaderTest, WithoutRunsEveryPageIsRead)
        {
            // No extension space, and one without mappings: in both cases no run bounds the read,
            // so it goes from page 0 to the end.
            const test::FakeExtSpace absent;
            const test::FakeExtSpace empty(std::vector<test::FakeExtSpace::Item>{});
            for (const auto *ext : {&absent, &empty}) {
                Page_IO::Reader reader(m_io, *ext);
                EXPECT_EQ(readAll(reader, 1 << 20), (Calls{{0, 12}}));
                // A limit above the 12 pages has no effect. The last call comes up short, with 2
                // pages instead of 5.
                Page_IO::Reader limited(m_io, *ext, 100);
                EXPECT_EQ(readAll(limited, 5 * P), (Calls{{0, 5}, {5, 5}, {10, 2}}));
            }
        }

        TEST_F(PageReaderTest, BufferGrowsButNeverShrinks)
        {
            const test::FakeExtSpace absent;
            Page_IO::Reader reader(m_io, absent);
            std::vector<std::byte> buffer(20 * P);
            std::uint64_t first = 0;
            EXPECT_EQ(reader.next(buffer, first, 2 * P), 2u);
            // The buffer's size does not tell how many pages were read; only the return value
            // does.
            EXPECT_EQ(buffer.size(), 20u * P);
            std::vector<std::byte> small;
            // The same reader goes on at page 2 with another buffer, which grows from empty to
            // exactly the 3 pages asked for.
            EXPECT_EQ(reader.next(small, first, 3 * P), 3u);
            EXPECT_EQ(first, 2u);
            EXPECT_EQ(small.size(), 3u * P);
        }

        TEST(PageReaderShortFileTest, FileShorterThanTheHeaderReadsNothing)
        {
            test::DataPageFile file(H / 2);
            Page_IO io(H, file.file(), P);
            const test::FakeExtSpace absent;
            Page_IO::Reader reader(io, absent);
            // The size is below the header's 4096 bytes; without the check for this, the unsigned
            // difference would wrap to a huge page count.
            EXPECT_EQ(reader.endPageNum(), 0u);
            std::vector<std::byte> buffer;
            std::uint64_t first = 0;
            EXPECT_EQ(reader.next(buffer, first, 1 << 20), 0u);
        }

        TEST(StepIteratorTest, RunsAndTheirLengths)
        {
            const test::FakeExtSpace absent;
            Page_IO::StepIterator none(absent);
            // operator! asks whether there is an extension space at all, is_end whether a run is
            // current; here there is neither.
            EXPECT_TRUE(!none);
            EXPECT_TRUE(none.is_end());

            // The third run's storage page is below the others, which must not matter: lengths
            // come from the relative numbers alone, 4 - 1 = 3 and 10 - 4 = 6.
            const test::FakeExtSpace ext({{1, 100}, {4, 200}, {10, 50}});
            Page_IO::StepIterator it(ext);
            EXPECT_FALSE(!it);
            ASSERT_FALSE(it.is_end());
            EXPECT_EQ(*it, 100u);
            EXPECT_EQ(it.tryGetStepPages(), 3u);
            ++it;
            EXPECT_EQ(*it, 200u);
            EXPECT_EQ(it.tryGetStepPages(), 6u);
            ++it;
            EXPECT_EQ(*it, 50u);
            // No mapping follows, so the length is unknown, though the run itself is still
            // current.
            EXPECT_EQ(it.tryGetStepPages(), std::nullopt);
            ++it;
            EXPECT_TRUE(it.is_end());
            // Running out of runs must stay distinct from having no extension space.
            EXPECT_FALSE(!it);
        }

    }
}
