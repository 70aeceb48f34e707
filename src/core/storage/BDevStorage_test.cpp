/*
 * Checks a storage of versioned pages: what a page reads back as at a given state, when a diff is
 * taken or refused, and what a file holds after a reopen, a refresh, a failed sync or a failed
 * write. One fixture creates a fresh file before a test and runs it with and without an extension
 * space; the other leaves creation to the test, which may then alter bytes on disk or slip a
 * recording, fault-injecting file layer under the storage. A typical test writes pages at a state,
 * commits with flush and compares reads with images rebuilt from page number and state. A
 * read/write open holds a lock on the file, so one writer has to be closed or destroyed before the
 * next opens. Error texts are compared exactly, so a reworded message in the storage fails here.
 */
#include "core/storage/BDevStorage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/memory/diff_utils.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/ExtSpace.hpp"
#include "core/storage/SparsePair.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "support/BDevFixture.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // The description without the line feed that ends it.
        template <typename E, typename F> std::string descOf(F &&f)
        {
            std::string desc = test::descOf<E>(f);
            // At most one line feed is cut. The emptiness check has to come first, because back()
            // on an empty string is undefined.
            if (!desc.empty() && desc.back() == '\n') {
                desc.pop_back();
            }
            return desc;
        }
        using test::PageImage;
        using test::readPage;
        using test::stampedPage;
        using test::writePage;

        // Page size in bytes. The storage's read, write and tryWriteDiffs take byte addresses, so
        // page n is passed as n * P, while tryFindMutation, findMutation and the page helpers take
        // the page number itself.
        constexpr std::uint64_t P = 4096;
        const FlagSet<AccessOptions> READ_FLAG{AccessOptions::read};

        // Page 4096 and DRAM hint 0 give one-page blocks; a step of two blocks gives
        // the file an extension space.
        struct Geometry
        {
            // Becomes the last part of the test's name, so it has to be unique among the
            // geometries and made of characters that GoogleTest accepts in names.
            const char *name;
            // Extension step in bytes, handed to create as its last argument. With nullopt the
            // file has no extension space, and hasExtSpace reports false.
            std::optional<std::uint64_t> step;
        };

        // A test of this fixture runs once per geometry on a file of its own. The expectations
        // must therefore hold with and without an extension space, or look at GetParam().step
        // first.
        class BDevStorageTest : public ::testing::TestWithParam<Geometry>
        {
        protected:
            test::TempDir m_dir{"tvx-bdev"};
            // Initialised from m_dir, so it has to stay declared after it: members are built in
            // the order of their declaration.
            std::string m_path = m_dir.file("sub/prefix.tvx");

            void SetUp() override
            {
                // Read/write opens take the inter-process lock through Python.
                test::startEmbeddedPython();
                // Leaves a file on disk and no open storage object, so the test is free to open it
                // first in either mode.
                BDevStorage::create(m_path, P, 0, GetParam().step);
            }
            // The default meta_step of nullopt leaves the choice to the storage. Tests that need
            // frequent meta-log records pass a small number of bytes instead.
            std::unique_ptr<BDevStorage> open(AccessType access = AccessType::READ_WRITE,
                                              std::optional<std::uint64_t> meta_step = std::nullopt)
            {
                return test::openStorage(m_path, access, meta_step);
            }
        };

        TEST_P(BDevStorageTest, ANewFileOpensEmptyInEveryMode)
        {
            for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                auto storage = open(access);
                EXPECT_EQ(storage->getMaxStateNum(), 0u);
                EXPECT_EQ(storage->getPageSize(), P);
                // A DRAM page is 32 bytes smaller than the block that carries it: 4096 - 32 =
                // 4064.
                EXPECT_EQ(storage->getDRAMPageSize(), 4096u - 32);
                EXPECT_EQ(storage->getBlockSize(), 4096u);
                EXPECT_EQ(storage->hasExtSpace(), GetParam().step.has_value());
                // The file view is the storage object itself and not a wrapper, hence the
                // comparison of addresses.
                EXPECT_EQ(&storage->asFile(), storage.get());
                EXPECT_EQ(storage->getPath(), m_path);
                storage->close();
            }
            // NO_LOAD goes together with read-only access. The read/write combination is refused,
            // as NoLoadIsRefusedReadWriteWithTheLockReleased shows.
            auto copy = test::openStorage(m_path, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
            EXPECT_EQ(copy->getMaxStateNum(), 0u);
        }

        TEST_P(BDevStorageTest, PagesReadBackAtTheirStatesAfterReopening)
        {
            test::PageModel model(P);
            {
                auto storage = open();
                for (std::uint32_t state = 1; state <= 6; ++state) {
                    for (std::uint64_t page : {0u, 3u, 9u}) {
                        // Leaves gaps in the histories: page 0 misses state 4, page 3 misses
                        // states 1 and 5, and page 9 misses state 3. Two pages at least are still
                        // written at any state, so flush below has something to commit and returns
                        // true.
                        if ((page + state) % 4 == 0) {
                            continue;
                        }
                        writePage(*storage, page, state, stampedPage(P, page, state));
                        model.set(page, state, stampedPage(P, page, state));
                    }
                    ASSERT_TRUE(storage->flush(nullptr));
                    EXPECT_EQ(storage->getMaxStateNum(), state);
                }
                storage->close();
            }
            for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                auto storage = open(access);
                ASSERT_EQ(storage->getMaxStateNum(), 6u);
                // Page 4 was never written. State 0 lies before the first version and states 7 and
                // 8 after the last commit, where a read has to fall back to the newest version
                // there is.
                for (std::uint64_t page : {0u, 3u, 9u, 4u}) {
                    for (std::uint32_t state = 0; state <= 8; ++state) {
                        ASSERT_EQ(readPage(*storage, page, state), model.expected(page, state))
                            << page << "@" << state;
                        std::uint32_t found = 0;
                        // A page unknown to the model gets an empty map of versions, so the lookup
                        // below needs no special case for it.
                        const auto want = model.images().count(page) ? model.images().at(page) : decltype(model.images().at(0)){};
                        // upper_bound finds the first version after the state, so the entry before
                        // it is the newest at or below. Page 3 has versions 2, 3, 4 and 6: at
                        // state 5 the iterator stands on 6 and its predecessor is 4, while at
                        // state 1 it equals begin() and nothing exists.
                        auto it = want.upper_bound(state);
                        const bool exists = it != want.begin();
                        ASSERT_EQ(storage->tryFindMutation(page, state, found), exists);
                        if (exists) {
                            ASSERT_EQ(found, std::prev(it)->first);
                        }
                    }
                }
                storage->close();
            }
        }

        TEST_P(BDevStorageTest, ReadOfAPageNeverWritten)
        {
            auto storage = open();
            writePage(*storage, 1, 1, stampedPage(P, 1, 1));
            // With the read flag a missing page is an error. The same read with the helper's
            // default flags, below, yields a page of zeros.
            EXPECT_EQ(descOf<IOException>([&] { readPage(*storage, 7, 3, READ_FLAG); }),
                      "BDevStorage::read: page not found: 7, state: 3");
            EXPECT_EQ(readPage(*storage, 7, 3), PageImage(P, 0));
            // The pages before the missing one are filled.
            std::vector<std::uint8_t> two(2 * P, 0xEE);
            // The range covers page 1, which exists, and page 2, which doesn't. Page 1 is copied
            // before the throw, and the 0xEE filling proves that those bytes came from the read.
            EXPECT_THROW(storage->read(1 * P, 1, 2 * P, two.data(), READ_FLAG), IOException);
            EXPECT_TRUE(std::equal(two.begin(), two.begin() + P, stampedPage(P, 1, 1).begin()));
        }

        TEST_P(BDevStorageTest, WriteAtItsOwnStateRewritesInPlace)
        {
            auto storage = open();
            writePage(*storage, 5, 1, stampedPage(P, 5, 1));
            // Taken before any commit. The second write at state 1 has to reuse the page already
            // allocated, so the file must not grow.
            const auto size_after_first = storage->getFile().size();
            writePage(*storage, 5, 1, stampedPage(P, 5, 1, 7));
            EXPECT_EQ(storage->getFile().size(), size_after_first);
            std::uint64_t dp_size = 0;
            // Statistics are delivered as name and value pairs through a callback, so the one
            // wanted is picked out by its name.
            storage->getStats([&](const std::string &name, std::uint64_t value) {
                if (name == "dp_size_total") {
                    dp_size = value;
                }
            });
            EXPECT_EQ(dp_size, P);
            EXPECT_EQ(readPage(*storage, 5, 1), stampedPage(P, 5, 1, 7));
            ASSERT_TRUE(storage->flush(nullptr));
            // A new state gets a page of its own instead of overwriting the old one. State 1 stays
            // readable, and the data-page total goes from one page to two.
            writePage(*storage, 5, 2, stampedPage(P, 5, 2));
            EXPECT_EQ(readPage(*storage, 5, 1), stampedPage(P, 5, 1, 7));
            EXPECT_EQ(readPage(*storage, 5, 2), stampedPage(P, 5, 2));
            storage->getStats([&](const std::string &name, std::uint64_t value) {
                if (name == "dp_size_total") {
                    dp_size = value;
                }
            });
            EXPECT_EQ(dp_size, 2 * P);
        }

        TEST_P(BDevStorageTest, OnlyWholePagesAreReadOrWritten)
        {
            auto storage = open();
            // One and a half pages, 6144 bytes written at page 2: page 2 is stored, and the 2048
            // bytes that would begin page 3 are dropped without an error.
            std::vector<std::uint8_t> data(P + P / 2, 0x5A);
            storage->write(2 * P, 1, data.size(), data.data());
            std::uint32_t found = 0;
            EXPECT_TRUE(storage->tryFindMutation(2, 1, found));
            EXPECT_FALSE(storage->tryFindMutation(3, 1, found));
            // One byte short of a page holds no whole page, so the call stores nothing and page 4
            // gets no version.
            storage->write(4 * P, 1, P - 1, data.data());
            EXPECT_FALSE(storage->tryFindMutation(4, 1, found));
            // Filled with 0x11 to show where the read stops: the first 4096 bytes are replaced,
            // and the half page after them keeps the filling.
            std::vector<std::uint8_t> out(P + P / 2, 0x11);
            storage->read(2 * P, 1, out.size(), out.data(), {});
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + P, [](std::uint8_t b) { return b == 0x5A; }));
            EXPECT_TRUE(std::all_of(out.begin() + P, out.end(), [](std::uint8_t b) { return b == 0x11; }));
        }

        // Returns a copy with 16 bytes from `at` on set to value. The image comes in by value, so
        // the caller's stays as it was. `at` must be no more than the size less 16, which is 4080
        // for a page of P bytes.
        PageImage changed(PageImage image, std::size_t at, std::uint8_t value)
        {
            for (std::size_t i = at; i < at + 16; ++i) {
                image[i] = value;
            }
            return image;
        }

        // Computes the ranges in which the two images differ and offers them to the storage
        // together with the whole new image. The result is the storage's answer: false means that
        // it refused the diff and the caller has to write the full page. max_chain limits how many
        // diffs may lie on top of one another.
        bool writeDiff(BDevStorage &storage, std::uint64_t page, std::uint32_t state, const PageImage &before,
                       PageImage after, std::uint32_t max_chain = 32)
        {
            std::vector<std::uint16_t> diffs;
            // A failure to compute the diffs is reported here, so it can't be mistaken for a
            // refusal by the storage.
            EXPECT_TRUE(getDiffs(before.data(), after.data(), P, diffs, 0));
            return storage.tryWriteDiffs(page * P, state, P, after.data(), diffs, max_chain);
        }

        TEST_P(BDevStorageTest, DiffsAreRefusedWhereTheyWouldNotApply)
        {
            auto storage = open();
            const PageImage base = stampedPage(P, 1, 1);
            writePage(*storage, 1, 1, base);
            // A full page at this very state.
            EXPECT_FALSE(writeDiff(*storage, 1, 1, base, changed(base, 0, 1)));
            ASSERT_TRUE(storage->flush(nullptr));
            // Two diffs chained on the base: a third is refused with a limit of 2
            // and stored with one of 3.
            PageImage image = base;
            for (std::uint32_t state = 2; state <= 3; ++state) {
                // State 2 sets bytes 200 to 215 and state 3 sets bytes 300 to 315. The two ranges
                // don't overlap, so a read that missed one of the diffs would show it.
                PageImage next = changed(image, 100 * state, std::uint8_t(state));
                ASSERT_TRUE(writeDiff(*storage, 1, state, image, next, 2));
                image = next;
                ASSERT_TRUE(storage->flush(nullptr));
            }
            // The refusal must leave nothing behind, since the very same diff is offered again at
            // state 4 on the next line and has to be taken.
            EXPECT_FALSE(writeDiff(*storage, 1, 4, image, changed(image, 900, 9), 2));
            EXPECT_TRUE(writeDiff(*storage, 1, 4, image, changed(image, 900, 9), 3));
            EXPECT_EQ(readPage(*storage, 1, 4), changed(image, 900, 9));
            EXPECT_EQ(readPage(*storage, 1, 3), image);
            // State 9 lies beyond the last write, so the answer is the newest version, the diff at
            // state 4.
            EXPECT_EQ(storage->findMutation(1, 9), 4u);
        }

        TEST_P(BDevStorageTest, ASecondDiffAtOneStateIsRefusedSoTheFullPageWins)
        {
            auto storage = open();
            const PageImage base = stampedPage(P, 2, 1);
            writePage(*storage, 2, 1, base);
            ASSERT_TRUE(storage->flush(nullptr));
            const PageImage first = changed(base, 10, 1);
            const PageImage second = changed(first, 2000, 2);
            ASSERT_TRUE(writeDiff(*storage, 2, 2, base, first));
            // A page takes one diff per state. When a second one is refused, the caller falls back
            // to writing the full page, which then has to replace the diff stored at that state.
            EXPECT_FALSE(writeDiff(*storage, 2, 2, first, second));
            writePage(*storage, 2, 2, second);
            EXPECT_EQ(readPage(*storage, 2, 2), second);
            ASSERT_TRUE(storage->flush(nullptr));
            // The explicit close matters: in the assignment below, open() runs before the old
            // object is destroyed, so without it two storages would have the file open at once.
            storage->close();
            storage = open(AccessType::READ_ONLY);
            // Read from the reopened file, so this proves what was committed and not what the
            // writer held in memory. The base at state 1 must have survived the replacement at
            // state 2.
            EXPECT_EQ(readPage(*storage, 2, 2), second);
            EXPECT_EQ(readPage(*storage, 2, 1), base);
        }

        TEST_P(BDevStorageTest, ASecondDiffAtOneStateIsRefusedWhateverCameBefore)
        {
            // What the page held before the state: nothing, diffs only, or a full page
            // under diffs; and whether the first diff of the state reached the file.
            struct Case
            {
                const char *what;
                // A base is a full page at state 1. Without one the page starts as zeros, and its
                // first diff is taken against those.
                bool full_base;
                std::uint32_t earlier_diffs;
                bool flushed;
            };
            const std::vector<Case> cases = {
                {"new page", false, 0, false},      {"new page, flushed", false, 0, true},
                {"diffs only", false, 2, false},    {"diffs only, flushed", false, 2, true},
                {"full page and diffs", true, 1, false}, {"full page and diffs, flushed", true, 1, true},
            };
            std::uint64_t page = 20;
            for (const Case &c : cases) {
                // The cases share one file, so each moves on to an unused page, 21 to 26, and
                // finds no versions left by the one before.
                ++page;
                // Goes out of scope at the end of the pass, which gives up the lock. The next pass
                // could not open a second writer otherwise.
                auto storage = open();
                PageImage image(P, 0);
                std::uint32_t state = 1;
                if (c.full_base) {
                    image = stampedPage(P, page, state);
                    // The state is advanced only after the write: the base goes to state 1 and the
                    // diffs that follow begin at state 2.
                    writePage(*storage, page, state++, image);
                }
                for (std::uint32_t i = 0; i < c.earlier_diffs; ++i, ++state) {
                    // The 16-byte changes start at 8 and 72 here and at 1000, 2000 and 3000 below,
                    // so they never overlap and a lost or misplaced diff changes what is read.
                    const PageImage next = changed(image, 64 * i + 8, std::uint8_t(0x40 + i));
                    ASSERT_TRUE(writeDiff(*storage, page, state, image, next)) << c.what;
                    image = next;
                }
                const PageImage first = changed(image, 1000, 0xA1);
                // The first diff of the state under test. With two earlier diffs and no base those
                // took states 1 and 2, so this one lands at state 3; for a new page it is state 1.
                ASSERT_TRUE(writeDiff(*storage, page, state, image, first)) << c.what;
                if (c.flushed) {
                    ASSERT_TRUE(storage->flush(nullptr));
                }
                // Refused whether the first diff is still in memory or already in the file. The
                // read that follows shows that the refused bytes left no trace.
                EXPECT_FALSE(writeDiff(*storage, page, state, first, changed(first, 2000, 0xB2))) << c.what;
                EXPECT_EQ(readPage(*storage, page, state), first) << c.what;
                // The next state takes a diff again.
                const PageImage later = changed(first, 3000, 0xC3);
                EXPECT_TRUE(writeDiff(*storage, page, state + 1, first, later)) << c.what;
                EXPECT_EQ(readPage(*storage, page, state + 1), later) << c.what;
                EXPECT_EQ(readPage(*storage, page, state), first) << c.what;
            }
        }

        TEST_P(BDevStorageTest, ADiffTooLargeForADiffPageIsRefusedAndLeavesTheStorageUsable)
        {
            auto storage = open();
            const PageImage base = stampedPage(P, 3, 1);
            writePage(*storage, 3, 1, base);
            // Every other byte changed: a record longer than a page.
            PageImage next = base;
            for (std::size_t i = 0; i < next.size(); i += 2) {
                // Inverting a byte always changes it, so exactly 2048 bytes differ and no two of
                // them are neighbours.
                next[i] = static_cast<std::uint8_t>(~next[i]);
            }
            std::vector<std::uint16_t> diffs;
            // Has to succeed, so that the refusal on the next line is the storage's own and not a
            // failure to describe the change.
            ASSERT_TRUE(getDiffs(base.data(), next.data(), P, diffs, 4 * P));
            EXPECT_FALSE(storage->tryWriteDiffs(3 * P, 2, P, next.data(), diffs, 32));
            // Nothing was stored at state 2, so the read there falls back to the base of state 1.
            // The full-page write after it is the caller's way out.
            EXPECT_EQ(readPage(*storage, 3, 2), base);
            writePage(*storage, 3, 2, next);
            ASSERT_TRUE(storage->flush(nullptr));
            storage->close();
            storage = open(AccessType::READ_ONLY);
            EXPECT_EQ(readPage(*storage, 3, 2), next);
            EXPECT_EQ(readPage(*storage, 3, 1), base);
        }

        TEST_P(BDevStorageTest, APageFirstStoredAsADiffStartsFromZeros)
        {
            auto storage = open();
            const PageImage zeros(P, 0);
            const PageImage image = changed(zeros, 50, 0xAB);
            ASSERT_TRUE(writeDiff(*storage, 6, 1, zeros, image));
            // The read flag turns a missing page into an exception, so this read also proves that
            // a lone diff counts as a version of the page. No full page was ever written under it.
            EXPECT_EQ(readPage(*storage, 6, 1, READ_FLAG), image);
            ASSERT_TRUE(storage->flush(nullptr));
            storage->close();
            storage = open(AccessType::READ_ONLY);
            EXPECT_EQ(readPage(*storage, 6, 1, READ_FLAG), image);
            // The implied zeros don't stretch back in time: before its first diff the page does
            // not exist.
            EXPECT_EQ(descOf<IOException>([&] { readPage(*storage, 6, 0, READ_FLAG); }),
                      "BDevStorage::read: page not found: 6, state: 0");
        }

        TEST_P(BDevStorageTest, FindMutationFindsTheLatestVersionAtOrBelow)
        {
            auto storage = open();
            for (std::uint32_t state = 1; state <= 5; ++state) {
                // States 1 to 4 are committed through page 1 and only state 5 touches page 8.
                // State 4 is therefore known to the storage although page 8 has no version there.
                writePage(*storage, state == 5 ? 8 : 1, state, stampedPage(P, 8, state));
                ASSERT_TRUE(storage->flush(nullptr));
            }
            // findMutation throws where tryFindMutation, below, returns false for the same page
            // and state.
            EXPECT_EQ(descOf<IOException>([&] { storage->findMutation(8, 4); }),
                      "BDevStorage::findMutation: page_num 8 not found, state: 4");
            EXPECT_EQ(storage->findMutation(8, 9), 5u);
            std::uint32_t found = 99;
            EXPECT_FALSE(storage->tryFindMutation(8, 4, found));
        }

        TEST_P(BDevStorageTest, ReadOnlyRefusals)
        {
            {
                auto writer = open();
                writePage(*writer, 0, 1, stampedPage(P, 0, 1));
                writer->close();
            }
            auto storage = open(AccessType::READ_ONLY);
            EXPECT_EQ(descOf<IOException>([&] { readPage(*storage, 0, 1, AccessOptions::write); }),
                      "BDevStorage::read: invalid write fiag to access read-only resource");
            EXPECT_EQ(descOf<IOException>([&] { storage->flush(nullptr); }),
                      "BDevStorage::flush error: read-only stream");
            // The reader is still open here. It doesn't hold the lock a writer needs, so both can
            // have the file open at the same time.
            auto writer = open();
            // Refreshing is how a reader picks up commits made through another object, so a
            // storage opened for writing refuses it.
            EXPECT_EQ(descOf<IOException>([&] { writer->beginRefresh(); }),
                      "BDevStorage::refresh allowed only in read-only mode");
        }

        TEST_P(BDevStorageTest, NoLoadIsRefusedReadWriteWithTheLockReleased)
        {
            // Constructed directly so that the constructor itself throws. The destructor of
            // BDevStorage doesn't run in that case, so only the unwinding of what was already
            // built can let go of the lock.
            EXPECT_EQ(descOf<IOException>([&] {
                          BDevStorage(m_path, AccessType::READ_WRITE, LockFlags(), std::nullopt,
                                      StorageOptions::NO_LOAD);
                      }),
                      "Cannot open prefix in READ_WRITE mode with NO_LOAD option");
            // Neither the file nor its lock is held any more.
            auto storage = open();
            EXPECT_EQ(storage->getMaxStateNum(), 0u);
        }

        TEST_P(BDevStorageTest, ASecondWriterIsRefused)
        {
            auto storage = open();
            // The lock is a file beside the data file, with .lock added to its name. The refusal
            // arrives as an InternalException, unlike the IOException that the other refusals
            // throw.
            EXPECT_EQ(descOf<InternalException>([&] { open(); }), "Failed to aquire lock of: " + m_path + ".lock");
        }

        TEST_P(BDevStorageTest, ANoOpCommitLeavesTheFileUntouched)
        {
            auto storage = open();
            writePage(*storage, 3, 1, stampedPage(P, 3, 1));
            ASSERT_TRUE(storage->flush(nullptr));
            const auto before = test::fileBytes(m_path);
            // False means that there was nothing to commit. The state number stays at 1, and the
            // comparison of the whole file shows that not a single byte was rewritten.
            EXPECT_FALSE(storage->flush(nullptr));
            EXPECT_EQ(storage->getMaxStateNum(), 1u);
            EXPECT_EQ(test::fileBytes(m_path), before);
        }

        TEST_P(BDevStorageTest, TheFlushTimerIsASubTask)
        {
            auto storage = open();
            writePage(*storage, 3, 1, stampedPage(P, 3, 1));
            ProcessTimer timer("commit");
            // With a timer the flush enters itself as a sub-task under the caller's timer. The
            // other tests pass nullptr and go without timing.
            ASSERT_TRUE(storage->flush(&timer));
            EXPECT_EQ(timer.getTask().getSubTasks().count("BDevStorage::flush"), 1u);
        }

        TEST_P(BDevStorageTest, StatisticsInTheirOrder)
        {
            auto storage = open();
            writePage(*storage, 3, 1, stampedPage(P, 3, 1));
            ASSERT_TRUE(storage->flush(nullptr));
            std::vector<std::string> names;
            std::map<std::string, std::uint64_t> values;
            storage->getStats([&](const std::string &name, std::uint64_t value) {
                // The vector keeps the order in which the callback was called, which the map,
                // sorted by name, would lose.
                names.push_back(name);
                values[name] = value;
            });
            std::vector<std::string> want = {"dram_io_rand_ops",  "dram_io_size",      "file_rand_read_ops",
                                             "file_rand_write_ops", "file_bytes_read", "file_bytes_written",
                                             "dp_size_total",     "prefix_size",       "page_io_total_bytes",
                                             "page_io_diff_bytes"};
            // The extension space adds its own entry at the very end, so the order of the others
            // is the same in both geometries.
            if (GetParam().step) {
                want.push_back("ext_dram_io_size");
            }
            EXPECT_EQ(names, want);
            EXPECT_EQ(values["prefix_size"], storage->getFile().size());
            EXPECT_EQ(values["dp_size_total"], P);
            // Only a lower bound: the total has to cover the one page written, and may count more.
            EXPECT_GE(values["page_io_total_bytes"], P);
            EXPECT_EQ(storage->getDiff_IOStats().first, values["page_io_total_bytes"]);
        }

        TEST_P(BDevStorageTest, AReaderOfANeverCommittedFileFetchesNoRecord)
        {
            // The reserved first blocks of the data-page log and the meta stream lie
            // in the file as zeros: empty streams, not damage.
            auto reader = open(AccessType::READ_ONLY);
            std::vector<std::uint32_t> seen;
            reader->fetchDP_ChangeLogs(1, std::nullopt, [&](const auto &record) { seen.push_back(record.m_state_num); });
            EXPECT_TRUE(seen.empty());
            {
                // Opened and closed while the reader stays open. The reader learns of the commit
                // only through the refresh below.
                auto writer = open(AccessType::READ_WRITE);
                writePage(*writer, 3, 1, stampedPage(P, 3, 1));
                ASSERT_TRUE(writer->flush(nullptr));
                writer->close();
            }
            // True says that there is a newer commit to take in. completeRefresh then ends the
            // refresh, and the fetch after it sees the new record.
            ASSERT_TRUE(reader->beginRefresh());
            reader->completeRefresh({});
            reader->fetchDP_ChangeLogs(1, std::nullopt, [&](const auto &record) { seen.push_back(record.m_state_num); });
            // seen was still empty after the first fetch, so its one entry, state 1, comes from
            // the fetch after the refresh.
            EXPECT_EQ(seen, std::vector<std::uint32_t>{1});
        }

        TEST_P(BDevStorageTest, FetchChangeLogsByStateRange)
        {
            // A small meta step makes meta-log records, so fetches start from them.
            auto storage = open(AccessType::READ_WRITE, 64);
            std::vector<std::uint32_t> seen;
            storage->fetchDP_ChangeLogs(1, std::nullopt, [&](const auto &record) { seen.push_back(record.m_state_num); });
            EXPECT_TRUE(seen.empty());
            for (std::uint32_t state = 1; state <= 8; ++state) {
                // State n writes pages n and 100, so the record of state 5 must list exactly 5 and
                // 100. That tells the records apart by content as well as by state number.
                writePage(*storage, state, state, stampedPage(P, state, state));
                writePage(*storage, 100, state, stampedPage(P, 100, state));
                ASSERT_TRUE(storage->flush(nullptr));
            }
            // Gathers the records from state `first` up to, but not including, `end`; with nullopt
            // it goes on to the last one. State numbers and page lists are copied inside the
            // callback, so the result doesn't depend on the record passed to it.
            const auto fetch = [](const BDevStorage &s, std::uint32_t first, std::optional<std::uint32_t> end) {
                std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> result;
                s.fetchDP_ChangeLogs(first, end, [&](const o_change_log<o_dp_changelog_header> &record) {
                    result.emplace_back(record.m_state_num, std::vector<std::uint64_t>(record.begin(), record.end()));
                });
                return result;
            };
            // The first round asks the writer that has just made the commits, the second a
            // read-only storage that had to load them from the file. Both must give the same
            // answers.
            for (int round = 0; round < 2; ++round) {
                const auto from5 = fetch(*storage, 5, std::nullopt);
                // States 5, 6, 7 and 8.
                ASSERT_EQ(from5.size(), 4u);
                for (std::uint32_t i = 0; i < 4; ++i) {
                    EXPECT_EQ(from5[i].first, 5 + i);
                    EXPECT_EQ(from5[i].second, (std::vector<std::uint64_t>{5 + i, 100}));
                }
                // The end is exclusive: from 5 to 7 gives the records of states 5 and 6.
                const auto range = fetch(*storage, 5, 7);
                ASSERT_EQ(range.size(), 2u);
                EXPECT_EQ(range[0].first, 5u);
                EXPECT_EQ(range[1].first, 6u);
                ASSERT_EQ(fetch(*storage, 1, std::nullopt).size(), 8u);
                storage->close();
                storage = open(AccessType::READ_ONLY, 64);
            }
            // The log stands where it stood: a writer commits on after a fetch.
            storage = open(AccessType::READ_WRITE, 64);
            // Fetching moves through the same log that commits append to. The commit of state 9
            // has to land behind the record of state 8, so the second fetch from 8 finds two
            // records instead of one.
            ASSERT_EQ(fetch(*storage, 8, std::nullopt).size(), 1u);
            writePage(*storage, 1, 9, stampedPage(P, 1, 9));
            ASSERT_TRUE(storage->flush(nullptr));
            ASSERT_EQ(fetch(*storage, 8, std::nullopt).size(), 2u);
        }

        TEST_P(BDevStorageTest, CreateRefusesAnExistingFile)
        {
            // SetUp has already created this file. create must refuse to overwrite it, even when
            // asked for a different geometry.
            EXPECT_EQ(descOf<IOException>([&] { BDevStorage::create(m_path, P, 0, std::nullopt); }),
                      "File already exists: " + m_path);
        }

        TEST_P(BDevStorageTest, WithAnExtensionSpaceTheIndexesHoldRelativeNumbers)
        {
            // Without a step there is no extension space, and so no index of relative numbers to
            // look at.
            if (!GetParam().step) {
                GTEST_SKIP();
            }
            auto storage = open();
            for (std::uint64_t page = 0; page < 5; ++page) {
                writePage(*storage, page, 1, stampedPage(P, page, 1));
            }
            ASSERT_TRUE(storage->flush(nullptr));
            REL_Index &rel = *storage->getExtSpace().getREL_Index();
            // Five pages were written, but the test asks for one entry at least, and so doesn't
            // depend on how many pages an entry covers.
            EXPECT_GE(rel.size(), 1u);
            // Relative numbers start at 1; their absolute pages lie behind the streams.
            EXPECT_GE(rel.getAbsolute(1), 4u);
            EXPECT_NE(rel.getAbsolute(1), 1u);
            // These reads have to pass through the translation, so they would fail if a relative
            // number were taken for an absolute one.
            for (std::uint64_t page = 0; page < 5; ++page) {
                EXPECT_EQ(readPage(*storage, page, 1), stampedPage(P, page, 1));
            }
        }

        // Runs the parameterised tests once per geometry, with a step of 2 * 4096 = 8192 bytes in
        // the second. The lambda puts the geometry's name into the test's name in place of an
        // index.
        INSTANTIATE_TEST_SUITE_P(Geometries, BDevStorageTest,
                                 ::testing::Values(Geometry{"OneBlockStep", std::nullopt},
                                                   Geometry{"TwoBlockStep", 2 * P}),
                                 [](const auto &info) { return std::string(info.param.name); });

        // Files shaped by hand.
        class BDevStorageFileTest : public ::testing::Test
        {
        protected:
            test::TempDir m_dir{"tvx-bdev"};
            std::string m_path = m_dir.file("prefix.tvx");

            // Creates no file: the tests below choose the geometry themselves, and some need a
            // file layer in place before create runs.
            void SetUp() override { test::startEmbeddedPython(); }
        };

        TEST_F(BDevStorageFileTest, ADRAMStateAheadOfTheDataPageLogIsRefused)
        {
            BDevStorage::create(m_path, P, 0, std::nullopt);
            std::vector<std::uint8_t> at_five;
            std::uint64_t dp_offset = 0;
            {
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
                // The position of the data-page log's block, needed later to replace exactly that
                // block in the raw bytes.
                dp_offset = storage->getConfig().m_dp_changelog_io_offset;
                for (std::uint32_t state = 1; state <= 6; ++state) {
                    writePage(*storage, 1, state, stampedPage(P, 1, state));
                    ASSERT_TRUE(storage->flush(nullptr));
                    if (state == 5) {
                        // A copy of the whole file just after the commit of state 5, while the
                        // storage is still open. Only the log's block is used from it.
                        at_five = test::fileBytes(m_path);
                    }
                }
                storage->close();
            }
            // The data-page log's block as it was at state 5: its records end there.
            auto bytes = test::fileBytes(m_path);
            // Only these 4096 bytes go back to state 5. The rest of the file stays at state 6, so
            // the DRAM side claims one state more than the data-page log can account for.
            std::copy(at_five.begin() + dp_offset, at_five.begin() + dp_offset + 4096, bytes.begin() + dp_offset);
            test::writeFileBytes(m_path, bytes);
            for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                EXPECT_EQ(descOf<IOException>([&] { test::openStorage(m_path, access); }),
                          "Inconsistent state: DRAM state number 6 exceeds DP changelog state number 5");
            }
            // The lock went with the failed open.
            CFile file(m_path, AccessType::READ_WRITE, LockFlags());
        }

        TEST_F(BDevStorageFileTest, AFileWithoutCommittedIndexIsNotOpenedForWriting)
        {
            BDevStorage::create(m_path, P, 0, std::nullopt);
            std::uint64_t log_offset = 0;
            {
                // Opened only to learn where the DRAM change log begins. The scope closes the
                // storage again before the bytes are altered.
                auto storage = test::openStorage(m_path, AccessType::READ_ONLY);
                log_offset = storage->getConfig().m_dram_changelog_io_offset;
            }
            // A damaged first block of the DRAM change log: no record at all.
            auto bytes = test::fileBytes(m_path);
            bytes[log_offset + 8] ^= 0xFF;
            test::writeFileBytes(m_path, bytes);
            EXPECT_EQ(descOf<IOException>([&] { test::openStorage(m_path, AccessType::READ_WRITE); }),
                      "BDevStorage: no committed index in " + m_path);
            // The refused open must not have tried to repair or restart the file: its bytes are
            // the same as before.
            EXPECT_EQ(test::fileBytes(m_path), bytes);
        }

        // Every page holding data takes at least a byte of the file: its size bounds
        // the pages, for counts read from damaged bytes, and grows as pages are written.
        TEST_F(BDevStorageFileTest, ThePageCountBoundIsTheFileSize)
        {
            BDevStorage::create(m_path, P, 0, std::nullopt);
            auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
            // Holds for a new file too, before any page is written. The same check after the
            // commit shows that the bound follows the file as it grows.
            EXPECT_EQ(storage->getPageCountBound(), std::filesystem::file_size(m_path));
            for (std::uint64_t page = 1; page <= 8; ++page) {
                writePage(*storage, page, 1, stampedPage(P, page, 1));
            }
            ASSERT_TRUE(storage->flush(nullptr));
            EXPECT_EQ(storage->getPageCountBound(), std::filesystem::file_size(m_path));
            EXPECT_GE(storage->getPageCountBound(), 8u);
        }

        TEST_F(BDevStorageFileTest, CreateSyncsTheFileAndItsDirectory)
        {
            test::FaultFileLayer layer;
            {
                // Covers create alone, so the recorded events are those of the creation and
                // nothing else.
                test::ScopedFileLayer scope(layer);
                BDevStorage::create(m_path, P, 0, 2 * P);
            }
            const auto events = layer.events();
            ASSERT_FALSE(events.empty());
            // With an fsync as the last event, no write comes after it that could still be waiting
            // to reach the disk. The directory's own sync below matters because a new file's name
            // is stored in the directory, which syncing the file need not make durable.
            EXPECT_EQ(events.back().m_kind, test::FaultFileLayer::EventKind::fsync);
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto &e) {
                return e.m_kind == test::FaultFileLayer::EventKind::directory_fsync;
            }));
            // Lost power now: the file still opens with its indexes.
            layer.die(test::FaultFileLayer::Survival::none);
            auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
            EXPECT_TRUE(storage->hasExtSpace());
        }

        // A commit's writes in the order of its steps, with exactly two fsyncs and
        // the DRAM change log's last block alone between them.
        TEST_F(BDevStorageFileTest, ACommitWritesItsStepsInOrder)
        {
            using Kind = test::FaultFileLayer::EventKind;
            BDevStorage::create(m_path, P, 0, 2 * P);
            test::FaultFileLayer layer;
            // In place before the storage opens, so that its writes are recorded. It is also
            // declared before the storage and hence destroyed after it.
            test::ScopedFileLayer scope(layer);
            auto storage = test::openStorage(m_path, AccessType::READ_WRITE, 1);
            const o_prefix_config config = storage->getConfig();
            for (std::uint32_t state = 1; state <= 3; ++state) {
                // The layer keeps adding events to one list, so the length is noted here and the
                // events of earlier commits are cut off below.
                const auto start = layer.events().size();
                writePage(*storage, 1, state, stampedPage(P, 1, state));
                // A diff needs an earlier version of page 2 to lie on. State 1 writes the full
                // page, states 2 and 3 add diffs, so both kinds of page write pass through the
                // commit.
                if (state > 1) {
                    std::vector<std::uint16_t> diffs;
                    PageImage before = stampedPage(P, 2, state - 1), after = changed(before, 8, 8);
                    ASSERT_TRUE(getDiffs(before.data(), after.data(), P, diffs, 0));
                    ASSERT_TRUE(storage->tryWriteDiffs(2 * P, state, P, after.data(), diffs, 32));
                } else {
                    writePage(*storage, 2, state, stampedPage(P, 2, state));
                }
                ASSERT_TRUE(storage->flush(nullptr));
                auto events = layer.events();
                events.erase(events.begin(), events.begin() + start);
                std::vector<std::size_t> fsyncs;
                for (std::size_t i = 0; i < events.size(); ++i) {
                    if (events[i].m_kind == Kind::fsync) {
                        fsyncs.push_back(i);
                    }
                }
                // The first fsync puts pages, logs and DRAM chunks on disk before the record that
                // names those chunks is written. The second makes that record durable. With a
                // single fsync the record could reach the disk ahead of what it refers to.
                ASSERT_EQ(fsyncs.size(), 2u);
                EXPECT_EQ(fsyncs[1], events.size() - 1);
                std::vector<test::FaultFileLayer::Event> between;
                for (std::size_t i = fsyncs[0] + 1; i < fsyncs[1]; ++i) {
                    if (events[i].m_kind == Kind::write) {
                        between.push_back(events[i]);
                    }
                }
                ASSERT_EQ(between.size(), 1u);
                // The unary plus hands the macro a plain value instead of a reference to the field
                // in the config structure.
                EXPECT_EQ(between[0].m_length, +config.m_block_size);
                // The offset is that of the log's first block at all three states: the records are
                // small enough to share it, so it is rewritten in place.
                EXPECT_EQ(between[0].m_offset, +config.m_dram_changelog_io_offset);
                // Before the first fsync, the last write of each block: the meta
                // record (due at every commit with a step of 1 byte, once the data-page
                // log holds a record) first, the DRAM chunks, the data-page log's
                // block, then the ext DRAM log's block.
                std::map<std::uint64_t, std::size_t> last_write;
                // A block may be written more than once before the fsync. Later indexes replace
                // earlier ones in the map, so the one that counts is the write that gave the block
                // its final content.
                for (std::size_t i = 0; i < fsyncs[0]; ++i) {
                    if (events[i].m_kind == Kind::write) {
                        last_write[events[i].m_offset] = i;
                    }
                }
                // Looks up when a block was last written. An offset that never was is reported as
                // a failure; the [] then inserts index 0, so the comparisons go on instead of
                // stopping the test.
                const auto at = [&](std::uint64_t offset) {
                    EXPECT_EQ(last_write.count(offset), 1u) << offset;
                    return last_write[offset];
                };
                // The first part of a stream's position serves as the file offset of the block it
                // stands on, which is the key used in last_write.
                const std::size_t dp = at(storage->getDPChangeLog().getStreamPos().first);
                const std::size_t ext_log = at(storage->tryGetExtDRAMChangeLog()->getStreamPos().first);
                if (state > 1) {
                    EXPECT_LT(at(storage->getMetaIOStream().getStreamPos().first), dp);
                }
                const auto &record = *storage->getDRAMChangeLog().getLastChangeLogChunk();
                // An empty record would let the loop below pass without comparing anything.
                ASSERT_NE(record.begin(), record.end());
                for (const std::uint64_t chunk : record) {
                    EXPECT_LT(at(chunk), dp);
                }
                EXPECT_LT(dp, ext_log);
            }
        }

        TEST_F(BDevStorageFileTest, AFailedCommitMakesTheStorageUnusableUntilReopened)
        {
            BDevStorage::create(m_path, P, 0, std::nullopt);
            test::FaultFileLayer layer;
            {
                test::ScopedFileLayer scope(layer);
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
                writePage(*storage, 1, 1, stampedPage(P, 1, 1));
                ASSERT_TRUE(storage->flush(nullptr));
                writePage(*storage, 1, 2, stampedPage(P, 1, 2));
                // failFsync counts from the start of the layer, so the syncs already made are
                // counted first. Adding 1 hits the first fsync of the next commit, the one that
                // comes before the DRAM log's block is written.
                std::size_t fsyncs = 0;
                for (const auto &event : layer.events()) {
                    fsyncs += event.m_kind == test::FaultFileLayer::EventKind::fsync;
                }
                layer.failFsync(fsyncs + 1);
                EXPECT_EQ(descOf<IOException>([&] { storage->flush(nullptr); }),
                          "CFile::fsync: failed to sync file " + m_path);
                const std::string unusable = "BDevStorage: storage unusable after a failed commit";
                // The fault hit a single fsync, yet a second flush is refused as well. After a
                // failed sync it is unknown what reached the disk, so a retry that succeeds would
                // prove nothing.
                EXPECT_EQ(descOf<IOException>([&] { storage->flush(nullptr); }), unusable);
                EXPECT_EQ(descOf<IOException>([&] { writePage(*storage, 2, 2, stampedPage(P, 2, 2)); }), unusable);
                // A small list written by hand is enough, because the call is expected to throw
                // whatever the diff contains.
                std::vector<std::uint16_t> diffs{0, 8};
                PageImage image(P, 0);
                EXPECT_EQ(descOf<IOException>([&] { storage->tryWriteDiffs(P, 2, P, image.data(), diffs, 32); }),
                          unusable);
                // Closing has to work without throwing even in the unusable state, or the file
                // could not be given up for the reopen.
                storage->close();
            }
            auto storage = test::openStorage(m_path, AccessType::READ_WRITE);
            // State 1 was committed and must be there. The test doesn't assume whether anything of
            // state 2 survived, so the next state to write is worked out from what the file
            // reports.
            ASSERT_GE(storage->getMaxStateNum(), 1u);
            EXPECT_EQ(readPage(*storage, 1, 1), stampedPage(P, 1, 1));
            const std::uint32_t next = storage->getMaxStateNum() + 1;
            writePage(*storage, 1, next, stampedPage(P, 1, next));
            ASSERT_TRUE(storage->flush(nullptr));
            EXPECT_EQ(readPage(*storage, 1, next), stampedPage(P, 1, next));
        }

        // A write failing at one of its pages leaves the pages before it indexed, and
        // a diff write may leave part of its record in the stream: a commit would
        // store half of what was asked. The storage refuses as after a failed commit,
        // and a reopen finds the last commit whole.
        TEST_F(BDevStorageFileTest, AFailedWriteMakesTheStorageUnusableUntilReopened)
        {
            struct Case
            {
                const char *what;
                bool diff;
                // The file write of the call that fails, counted from 1.
                std::size_t failing;
            };
            // Diffs are gathered in a page written when it is full: the diff write
            // that fills it fails.
            const Case cases[] = {
                {"third page of a four-page write", false, 3},
                {"first page of a four-page write", false, 1},
                {"diff write", true, 1},
            };
            // Enough pages for the diff case to fill a diff page well before the loop runs out,
            // and more than the four that the failing full-page write covers.
            constexpr std::uint64_t PAGES = 16;
            int n = 0;
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Every case gets a file of its own, so that the leftovers of one failed write
                // can't influence the next.
                const std::string path = m_dir.file("failed-write-" + std::to_string(n++) + ".tvx");
                BDevStorage::create(path, P, 0, std::nullopt);
                std::vector<std::uint8_t> before;
                std::vector<std::uint8_t> after;
                // The buffers hold consecutive pages starting with page 1, so page n lies at
                // offset (n - 1) * P, matching writes that begin at address P.
                for (std::uint64_t page = 1; page <= PAGES; ++page) {
                    const auto one = stampedPage(P, page, 1);
                    before.insert(before.end(), one.begin(), one.end());
                    const auto two = stampedPage(P, page, 2);
                    after.insert(after.end(), two.begin(), two.end());
                }
                test::FaultFileLayer layer;
                {
                    test::ScopedFileLayer scope(layer);
                    auto storage = test::openStorage(path, AccessType::READ_WRITE);
                    storage->write(P, 1, PAGES * P, before.data());
                    ASSERT_TRUE(storage->flush(nullptr));
                    std::size_t writes = 0;
                    for (const auto &event : layer.events()) {
                        writes += event.m_kind == test::FaultFileLayer::EventKind::write;
                    }
                    // failWrite counts from the start of the layer too. After, say, 20 recorded
                    // writes, failing = 3 makes the 23rd fail, which is the third page of the four
                    // written below.
                    layer.failWrite(writes + c.failing);
                    if (c.diff) {
                        bool failed = false;
                        for (std::uint64_t page = 1; page <= PAGES && !failed; ++page) {
                            const PageImage base = stampedPage(P, page, 1);
                            // Hides the helper function of the same name inside this loop.
                            PageImage changed = base;
                            // Inverts bytes 100 to 1599, which is 1500 bytes per diff. Two such
                            // diffs take at least 3000 bytes and a third would pass 4096, so a
                            // diff page fills up after a few rounds and its file write meets the
                            // fault.
                            for (std::size_t i = 100; i < 1600; ++i) {
                                changed[i] ^= 0xFF;
                            }
                            std::vector<std::uint16_t> diffs;
                            ASSERT_TRUE(getDiffs(base.data(), changed.data(), P, diffs, 0));
                            try {
                                // The returned answer isn't looked at, because only the exception
                                // matters here. If no call throws, the ASSERT_TRUE(failed) after
                                // the loop catches it.
                                storage->tryWriteDiffs(page * P, 2, P, changed.data(), diffs, 32);
                            } catch (const IOException &) {
                                failed = true;
                            }
                        }
                        ASSERT_TRUE(failed);
                    } else {
                        EXPECT_THROW(storage->write(P, 2, 4 * P, after.data()), IOException);
                    }
                    const std::string unusable = "BDevStorage: storage unusable after a failed commit";
                    // The same text as after a failed commit: both kinds of failure put the
                    // storage into the same state, which flush, write and tryWriteDiffs all check.
                    EXPECT_EQ(descOf<IOException>([&] { storage->flush(nullptr); }), unusable);
                    EXPECT_EQ(descOf<IOException>([&] { writePage(*storage, 5, 2, stampedPage(P, 5, 2)); }),
                              unusable);
                    std::vector<std::uint16_t> diffs{0, 8};
                    PageImage image(P, 0);
                    EXPECT_EQ(descOf<IOException>([&] { storage->tryWriteDiffs(P, 2, P, image.data(), diffs, 32); }),
                              unusable);
                    storage->close();
                }
                // Opened outside the scope of the fault layer, so what is read is what the file
                // itself holds.
                auto storage = test::openStorage(path, AccessType::READ_WRITE);
                EXPECT_EQ(storage->getMaxStateNum(), 1u);
                for (std::uint64_t page = 1; page <= PAGES; ++page) {
                    // Read at state 2, where the content must still be that of state 1. This
                    // includes pages written before the fault, such as pages 1 and 2 in the first
                    // case: they reached the file but were never committed.
                    EXPECT_EQ(readPage(*storage, page, 2), stampedPage(P, page, 1)) << "page " << page;
                }
                storage->close();
            }
        }

    }
}
