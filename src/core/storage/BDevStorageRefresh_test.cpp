/*
 * Tests that a read-only BDevStorage follows the commits a second one makes to the same file, and
 * that threads can read through the writer's own object while it commits. Each test writes stamped
 * pages to the storage and to a PageModel alike, then compares reads at a given state with the
 * model. A refresh has two steps: beginRefresh tells whether there is news, and completeRefresh
 * takes it in and hands changed pages to a callback. Torn reads come from TearingFileLayer, which
 * a reader keeps using once it was opened under a ScopedFileLayer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/exception/Exceptions.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "support/BDevFixture.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        using test::FaultFileLayer;
        using test::PageModel;
        using test::stampedPage;

        // Page size in bytes. The storages here are created with a DRAM page size hint of 0, which
        // makes blocks this size too, so 2 * P as the last argument of create is a page I/O step
        // of two blocks.
        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t META_STEP = 200;

        // Pages written at state s: a few fixed ones and, now and then, many.
        std::vector<std::uint64_t> pagesOf(std::uint32_t s)
        {
            // The three ranges 0 to 3, 4 to 6 and 10 do not overlap, so a state never lists a page
            // twice; the tests that expect each page reported exactly once rely on this. State 5
            // gives pages 1, 6 and 10.
            std::vector<std::uint64_t> pages = {s % 4, 4 + s % 3, 10};
            if (s % 3 == 0) {
                // Pages 20, 23 and so on up to 377, so states 3, 6, 9 and later multiples of three
                // write 123 pages each, the others three.
                for (std::uint64_t i = 0; i < 120; ++i) {
                    pages.push_back(20 + 3 * i);
                }
            }
            return pages;
        }

        // Writes the state to the storage without flushing it. The model holds state s from here
        // on, before the commit, so a check made earlier must ask the model for s - 1.
        void writeState(BDevStorage &storage, PageModel &model, std::uint32_t s)
        {
            for (std::uint64_t page : pagesOf(s)) {
                test::writePage(storage, page, s, stampedPage(P, page, s));
                model.set(page, s, stampedPage(P, page, s));
            }
        }

        // The parameter is the last argument of BDevStorage::create: no value, or a step of two
        // blocks. Each test starts from a new file with no committed pages.
        class BDevRefreshTest : public ::testing::TestWithParam<std::optional<std::uint64_t>>
        {
        protected:
            test::TempDir m_dir{"tvx-refresh"};
            std::string m_path = m_dir.file("prefix.tvx");
            PageModel m_model{P};

            void SetUp() override { BDevStorage::create(m_path, P, 0, GetParam()); }

            // The assertion leaves only this helper when it fails, so a caller that must stop has
            // to look at HasFatalFailure itself.
            void checkPages(const BDevStorage &storage, std::uint32_t state) const
            {
                for (const auto &[page, images] : m_model.images()) {
                    ASSERT_EQ(test::readPage(storage, page, state), m_model.expected(page, state))
                        << page << "@" << state;
                }
            }
        };

        // A reader refreshes at every event of the writer's commits: it stands at
        // the last state or the one being committed, every page right, reports the
        // pages of each new state exactly once, and reaches the state after the commit.
        TEST_P(BDevRefreshTest, AFollowerAtEveryEvent)
        {
            {
                auto writer = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                writeState(*writer, m_model, 1);
                ASSERT_TRUE(writer->flush(nullptr));
                writer->close();
            }
            // Both readers are opened before the fault layer is installed below. Their own file
            // calls thus raise no events, and the hook can refresh them without calling itself
            // again.
            auto reader = test::openStorage(m_path, AccessType::READ_ONLY, META_STEP);
            ASSERT_EQ(reader->getMaxStateNum(), 1u);
            // A second reader refreshes only at each commit's first fsync: it then
            // takes in the previous state while the log already holds this one's
            // record.
            auto lagger = test::openStorage(m_path, AccessType::READ_ONLY, META_STEP);
            // Multisets keep duplicates, so a page reported twice for one state fails the
            // comparison at the end just as a missing one does.
            std::map<std::uint32_t, std::multiset<std::uint64_t>> reported, lagger_reported;
            const auto lag = [&] {
                if (lagger->beginRefresh()) {
                    lagger->completeRefresh([&](std::uint64_t page, std::uint32_t state) {
                        lagger_reported[state].insert(page);
                    });
                }
            };
            std::size_t fsyncs = 0;
            // Refreshes the reader and checks it while state s is being committed, or just after.
            // The model already holds s, so the pages are compared at the state the reader really
            // reached.
            const auto follow = [&](std::uint32_t s) {
                if (reader->beginRefresh()) {
                    reader->completeRefresh([&](std::uint64_t page, std::uint32_t state) {
                        reported[state].insert(page);
                    });
                }
                const std::uint32_t at = reader->getMaxStateNum();
                // State s - 1 is already durable when the commit of s begins, so the reader may
                // not lag further behind, nor run ahead of s.
                ASSERT_TRUE(at == s - 1 || at == s) << at << " while committing " << s;
                checkPages(*reader, at);
            };
            FaultFileLayer layer;
            test::ScopedFileLayer scope(layer);
            auto writer = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
            std::uint32_t committing = 0;
            layer.setHook([&](const FaultFileLayer::Event &event) {
                // Zero means that no commit is running: events from opening the writer or from
                // writing pages before the flush are passed over.
                if (committing != 0) {
                    follow(committing);
                    // The counter runs on across commits and takes even values as the first fsync,
                    // which holds as long as each commit makes exactly two: 0 and 1 belong to
                    // state 2, 2 and 3 to state 3.
                    if (event.m_kind == FaultFileLayer::EventKind::fsync && fsyncs++ % 2 == 0) {
                        lag();
                        // At the first fsync of state 2 the lagger has nothing new and stays at 1;
                        // at that of state 3 it takes in 2, and so on, one commit behind.
                        EXPECT_EQ(lagger->getMaxStateNum(), committing - 1);
                    }
                }
            });
            for (std::uint32_t s = 2; s <= 7; ++s) {
                writeState(*writer, m_model, s);
                committing = s;
                ASSERT_TRUE(writer->flush(nullptr));
                committing = 0;
                // Without a refresh here, a reader still at 3 must reach at least 4 at the first
                // event of the next commit, or follow(5) fails.
                if (s == 4) {
                    // Two commits between refreshes.
                    continue;
                }
                follow(s);
                ASSERT_EQ(reader->getMaxStateNum(), s);
                // Catches failures raised inside follow, also those from the hook during the
                // flush, since an assertion there returns only from the lambda.
                if (HasFatalFailure()) {
                    return;
                }
            }
            EXPECT_FALSE(reader->beginRefresh());
            // No commit follows state 7, so the lagger needs this extra call to take in the last
            // state.
            lag();
            EXPECT_EQ(lagger->getMaxStateNum(), 7u);
            for (std::uint32_t s = 2; s <= 7; ++s) {
                const auto pages = pagesOf(s);
                EXPECT_EQ(reported[s], std::multiset<std::uint64_t>(pages.begin(), pages.end())) << s;
                EXPECT_EQ(lagger_reported[s], std::multiset<std::uint64_t>(pages.begin(), pages.end())) << s;
            }
            // State 1 was loaded when the reader was opened, so it is not news. The test uses
            // count because indexing the map would create the entry.
            EXPECT_EQ(reported.count(1), 0u);
        }

        TEST_P(BDevRefreshTest, NewsStaysPendingUntilApplied)
        {
            auto reader = test::openStorage(m_path, AccessType::READ_ONLY);
            EXPECT_FALSE(reader->beginRefresh());
            // Completing with no news is allowed and returns 0, the same value as when a state
            // could not be taken in.
            EXPECT_EQ(reader->completeRefresh({}), 0u);
            auto writer = test::openStorage(m_path, AccessType::READ_WRITE);
            writeState(*writer, m_model, 1);
            ASSERT_TRUE(writer->flush(nullptr));
            EXPECT_TRUE(reader->beginRefresh());
            // Asking again does not use up the news; only completeRefresh does, as the false
            // result further down shows.
            EXPECT_TRUE(reader->beginRefresh());
            // An empty callback still takes the state in.
            EXPECT_NE(reader->completeRefresh({}), 0u);
            EXPECT_EQ(reader->getMaxStateNum(), 1u);
            checkPages(*reader, 1);
            EXPECT_FALSE(reader->beginRefresh());
            // The refresh has to bring over the update time as well as the pages.
            EXPECT_EQ(reader->getLastUpdated(), writer->getLastUpdated());
        }

        // Four threads read and query random pages at random committed states while
        // the writer commits; every read equals the model's image.
        TEST_P(BDevRefreshTest, ReaderThreadsBesideTheWriter)
        {
            // Writer and reader threads share this one object; no refresh is involved.
            auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
            std::mutex model_mutex;
            std::atomic<std::uint32_t> committed{0};
            writeState(*storage, m_model, 1);
            ASSERT_TRUE(storage->flush(nullptr));
            // Must be at least 1 before the threads start, as they take a random number modulo
            // this value.
            committed = 1;
            std::atomic<bool> done{false};
            std::atomic<int> failures{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < 4; ++t) {
                readers.emplace_back([&, t] {
                    std::mt19937 random(t);
                    while (!done) {
                        // Picks a state from 1 to the last committed one. States above it may be
                        // half written and are never asked for.
                        const std::uint32_t state = 1 + random() % committed.load();
                        // Half the picks fall on pages 0 to 11, half on the large states' pages 20
                        // to 377. Pages 7, 8, 9 and 11 are never written, and page 20 not before
                        // state 3, so reads of absent pages are covered too.
                        const std::uint64_t page = random() % 2 ? random() % 12 : 20 + 3 * (random() % 120);
                        test::PageImage want;
                        std::optional<std::uint32_t> want_state;
                        {
                            // The lock guards the model only. The storage is read after it is
                            // released, so those reads really do run beside the writer.
                            std::lock_guard lock(model_mutex);
                            want = m_model.expected(page, state);
                            const auto &images = m_model.images();
                            if (auto it = images.find(page); it != images.end()) {
                                // Finds the newest image not above the state by stepping back from
                                // the first one above it. Page 20 has images at 3, 6, 9 and so on:
                                // state 7 finds 9 and steps back to 6, while state 2 finds 3, the
                                // first, so no mutation is expected.
                                auto at = it->second.upper_bound(state);
                                if (at != it->second.begin()) {
                                    want_state = std::prev(at)->first;
                                }
                            }
                        }
                        if (test::readPage(*storage, page, state) != want) {
                            ++failures;
                        }
                        std::uint32_t found = 0;
                        const bool exists = storage->tryFindMutation(page, state, found);
                        // The found state is compared only when both sides agree that a mutation
                        // exists, since the optional is empty otherwise.
                        if (exists != want_state.has_value() || (exists && found != *want_state)) {
                            ++failures;
                        }
                    }
                });
            }
            for (std::uint32_t s = 2; s <= 16; ++s) {
                // The pages of s are written beside the readers, which never ask for s
                // before it is committed.
                for (std::uint64_t page : pagesOf(s)) {
                    test::writePage(*storage, page, s, stampedPage(P, page, s));
                    std::lock_guard lock(model_mutex);
                    m_model.set(page, s, stampedPage(P, page, s));
                }
                ASSERT_TRUE(storage->flush(nullptr));
                // Published only after the flush has succeeded; raising it earlier would let
                // readers ask for pages still being written.
                committed = s;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            done = true;
            for (auto &thread : readers) {
                thread.join();
            }
            EXPECT_EQ(failures.load(), 0);
        }

        // Reads through the real layer, handing out the next reads that cover a
        // given file offset with one byte changed: what a reader gets while the
        // writer rewrites that block.
        class TearingFileLayer : public FileLayer
        {
        public:
            // Arms the next `reads` reads that cover the file offset and replaces any earlier
            // setting; tear(0, 0) disarms the layer.
            void tear(std::uint64_t offset, int reads)
            {
                m_offset = offset;
                m_reads = reads;
            }
            // Reads still to be torn. Zero after a refresh proves that the refresh did look at the
            // chosen block.
            int left() const { return m_reads; }

            FileHandle *open(const std::string &path, const char *mode) override { return m_base.open(path, mode); }
            std::int64_t seek(FileHandle &file, std::int64_t offset, int whence) override
            {
                const std::int64_t at = m_base.seek(file, offset, whence);
                // read gets no offset, so the position of each handle is tracked here to tell
                // which bytes of the file a read covers.
                m_positions[&file] = at < 0 ? 0 : std::uint64_t(at);
                return at;
            }
            bool read(FileHandle &file, void *destination, std::size_t length) override
            {
                std::uint64_t &position = m_positions[&file];
                const bool done = m_base.read(file, destination, length);
                // The covered range is half open. A read of 4096 bytes at position 8192 covers
                // offset 8292 and has its byte 100 changed; one at 4096 ends at 8192 and does not
                // use up a tear.
                if (done && m_reads > 0 && m_offset >= position && m_offset < position + length) {
                    // XOR with a nonzero value always changes the byte. Only the caller's buffer
                    // is touched, so a later read of the same block gets the true contents.
                    static_cast<std::byte *>(destination)[m_offset - position] ^= std::byte{0x5A};
                    --m_reads;
                }
                position += length;
                return done;
            }
            bool write(FileHandle &file, const void *source, std::size_t length) override
            {
                return m_base.write(file, source, length);
            }
            bool flush(FileHandle &file) override { return m_base.flush(file); }
            bool fsync(FileHandle &file) override { return m_base.fsync(file); }
            bool close(FileHandle *file) override
            {
                // A handle opened later may get the same address and must not start from this
                // one's position.
                m_positions.erase(file);
                return m_base.close(file);
            }
            bool stat(const std::string &path, FileStatus &status) override { return m_base.stat(path, status); }
            bool stat(FileHandle &file, FileStatus &status) override { return m_base.stat(file, status); }
            bool remove(const std::string &path) override { return m_base.remove(path); }
            bool makeDirectory(const std::string &path) override { return m_base.makeDirectory(path); }
            bool fsyncDirectory(const std::string &path) override { return m_base.fsyncDirectory(path); }

        private:
            FileLayer &m_base = FileLayer::real();
            std::map<FileHandle *, std::uint64_t> m_positions;
            std::uint64_t m_offset = 0;
            int m_reads = 0;
        };

        // The reader's look at the ext change log meets its block torn: it must not
        // take in the new state with the relative page index of an older one, whose
        // mappings send the new pages to other places.
        TEST(BDevRefreshExtTest, ATornLookAtTheExtChangeLogHoldsTheStateBack)
        {
            test::TempDir dir{"tvx-refresh-ext"};
            const std::string path = dir.file("prefix.tvx");
            BDevStorage::create(path, P, 0, 2 * P);
            PageModel model(P);
            // Opened outside the tearing layer, so only the reader meets changed bytes.
            auto writer = test::openStorage(path, AccessType::READ_WRITE);
            writeState(*writer, model, 1);
            ASSERT_TRUE(writer->flush(nullptr));
            TearingFileLayer layer;
            // Declared after the layer it is opened through, so that it is destroyed before it.
            std::unique_ptr<BDevStorage> reader;
            {
                test::ScopedFileLayer scope(layer);
                reader = test::openStorage(path, AccessType::READ_ONLY);
            }
            // Without an ext change log there would be nothing to tear and the test would prove
            // nothing.
            ASSERT_TRUE(reader->getConfig().m_ext_dram_changelog_io_offset != 0);
            ASSERT_EQ(reader->getMaxStateNum(), 1u);
            const auto check = [&](std::uint32_t state) {
                for (const auto &[page, images] : model.images()) {
                    ASSERT_EQ(test::readPage(*reader, page, state), model.expected(page, state)) << page << "@" << state;
                }
            };
            for (std::uint32_t s = 2; s <= 4; ++s) {
                writeState(*writer, model, s);
                ASSERT_TRUE(writer->flush(nullptr));
                // The ext change log still stands in its first block.
                layer.tear(reader->getConfig().m_ext_dram_changelog_io_offset + 100, 1);
                reader->refresh({});
                EXPECT_EQ(layer.left(), 0);
                const std::uint32_t at = reader->getMaxStateNum();
                // Both outcomes are right: the single torn read may hold the state back, or a
                // second look within the same refresh may take it in. What counts is that the
                // pages match the state reported.
                ASSERT_TRUE(at == s - 1 || at == s) << at;
                check(at);
                // Nothing is torn any more, so this refresh has to reach s.
                reader->refresh({});
                ASSERT_EQ(reader->getMaxStateNum(), s);
                check(s);
            }
            reader->close();
            reader.reset();
            writer->close();
        }

        // Three pages of state s, none of them shared with other states.
        void writeSmallState(BDevStorage &storage, PageModel &model, std::uint32_t s)
        {
            // State 1 writes pages 3 to 5, state 2 pages 6 to 8, so each page has a single image
            // and belongs to one state's report.
            for (std::uint64_t page : {3 * std::uint64_t(s), 3 * std::uint64_t(s) + 1, 3 * std::uint64_t(s) + 2}) {
                test::writePage(storage, page, s, stampedPage(P, page, s));
                model.set(page, s, stampedPage(P, page, s));
            }
        }

        // The reader's look at the data-page change log meets its last block torn,
        // as while the writer adds the next commit's record to it: the state must
        // not be taken in without its pages reported, or cached copies of them
        // would be read as the new state's.
        TEST(BDevRefreshTornTest, ATornLookAtTheDataPageLogHoldsTheStateBack)
        {
            test::TempDir dir{"tvx-refresh-dp"};
            const std::string path = dir.file("prefix.tvx");
            BDevStorage::create(path, P, 0, std::nullopt);
            PageModel model(P);
            auto writer = test::openStorage(path, AccessType::READ_WRITE);
            writeSmallState(*writer, model, 1);
            ASSERT_TRUE(writer->flush(nullptr));
            TearingFileLayer layer;
            std::unique_ptr<BDevStorage> reader;
            {
                test::ScopedFileLayer scope(layer);
                reader = test::openStorage(path, AccessType::READ_ONLY);
            }
            std::map<std::uint32_t, std::multiset<std::uint64_t>> reported;
            const auto refresh = [&] {
                if (reader->beginRefresh()) {
                    reader->completeRefresh(
                        [&](std::uint64_t page, std::uint32_t state) { reported[state].insert(page); });
                }
            };
            for (std::uint32_t s = 2; s <= 5; ++s) {
                writeSmallState(*writer, model, s);
                ASSERT_TRUE(writer->flush(nullptr));
                // Asked anew in each round, since the reader's position in the log can move to
                // another block as records are added.
                layer.tear(reader->getDPChangeLog().getStreamPos().first + 100, 1);
                refresh();
                EXPECT_EQ(layer.left(), 0);
                const std::uint32_t at = reader->getMaxStateNum();
                ASSERT_TRUE(at == s - 1 || at == s) << at;
                // Holds for either outcome: state s - 1 was reported in full in the round before,
                // and state s must come with its three pages. State 1 was loaded at open and is
                // never reported.
                EXPECT_EQ(reported[at].size(), at == 1 ? 0u : 3u) << at;
                refresh();
                ASSERT_EQ(reader->getMaxStateNum(), s);
                // Also fails if the torn refresh reported some pages, held the state back and the
                // second one reported them again.
                EXPECT_EQ(reported[s], std::multiset<std::uint64_t>({3 * s, 3 * s + 1, 3 * s + 2})) << s;
                for (const auto &[page, images] : model.images()) {
                    ASSERT_EQ(test::readPage(*reader, page, s), model.expected(page, s)) << page << "@" << s;
                }
            }
            reader->close();
            reader.reset();
            writer->close();
        }

        // A DRAM chunk that the new records list never reads back valid (a block
        // trashed by a writer reopened after a death reads so until it is reused):
        // each refresh gives up after a few passes, keeping its state and the news
        // pending, and once that has lasted past the stall limit it says why.
        TEST(BDevRefreshTornTest, AStateOutOfReachIsLeftPendingThenReported)
        {
            test::TempDir dir{"tvx-refresh-stall"};
            const std::string path = dir.file("prefix.tvx");
            BDevStorage::create(path, P, 0, std::nullopt);
            PageModel model(P);
            auto writer = test::openStorage(path, AccessType::READ_WRITE);
            writeSmallState(*writer, model, 1);
            ASSERT_TRUE(writer->flush(nullptr));
            TearingFileLayer layer;
            std::unique_ptr<BDevStorage> reader;
            {
                test::ScopedFileLayer scope(layer);
                reader = test::openStorage(path, AccessType::READ_ONLY);
            }
            writeSmallState(*writer, model, 2);
            ASSERT_TRUE(writer->flush(nullptr));
            std::optional<std::uint64_t> chunk;
            // Takes the address of a chunk written for state 2 from the writer's map; if several
            // match, the last one in map order is used.
            for (const auto &[page, info] : writer->getDRAMIOStream().getPageMap()) {
                if (info.m_state_num == 2) {
                    chunk = info.m_address;
                }
            }
            ASSERT_TRUE(chunk);
            // Far more than the refreshes below use up, so the chunk stays unreadable throughout,
            // and TORN minus left() counts the reads that met it.
            constexpr int TORN = 400;
            layer.tear(*chunk + 100, TORN);
            const auto check = [&](std::uint32_t state) {
                for (const auto &[page, images] : model.images()) {
                    ASSERT_EQ(test::readPage(*reader, page, state), model.expected(page, state))
                        << page << "@" << state;
                }
            };
            ASSERT_TRUE(reader->beginRefresh());
            EXPECT_EQ(reader->completeRefresh({}), 0u);
            // A few passes, not one after another until the chunk reads back.
            EXPECT_LE(TORN - layer.left(), 8);
            EXPECT_EQ(reader->getMaxStateNum(), 1u);
            // A refresh that gave up must leave the old state fully readable, not half replaced.
            check(1);
            ASSERT_TRUE(reader->beginRefresh());
            // With a limit of zero, any time already spent on this pending state is too long, so
            // the next attempt throws instead of returning 0.
            reader->setRefreshStallLimit(std::chrono::milliseconds(0));
            try {
                reader->completeRefresh({});
                ADD_FAILURE() << "no error";
            } catch (const IOException &e) {
                const std::string text = e.what();
                // The text is matched in two parts because the number of milliseconds between them
                // varies.
                EXPECT_NE(text.find("BDevStorage::refresh: state 2 not taken in after "), std::string::npos) << text;
                EXPECT_NE(text.find(" ms: its DRAM chunks do not read back valid"), std::string::npos) << text;
            }
            // The exception, too, leaves the reader at its old state and usable.
            EXPECT_EQ(reader->getMaxStateNum(), 1u);
            check(1);
            // Once the chunk reads back, the state is taken in.
            layer.tear(0, 0);
            ASSERT_TRUE(reader->beginRefresh());
            EXPECT_NE(reader->completeRefresh({}), 0u);
            EXPECT_EQ(reader->getMaxStateNum(), 2u);
            check(2);
            reader->close();
            reader.reset();
            writer->close();
        }

        // Runs the fixture's tests with no step given and with a step of 8192 bytes, two blocks;
        // the name depends only on whether the optional holds a value.
        INSTANTIATE_TEST_SUITE_P(Geometries, BDevRefreshTest,
                                 ::testing::Values(std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2 * P)),
                                 [](const auto &info) {
                                     return std::string(info.param ? "TwoBlockStep" : "OneBlockStep");
                                 });

    }
}
