/*
 * Checks that a commit cut off by a death, a failed write or a failed fsync leaves a file that
 * reopens at a whole state and still takes further commits. A faulted run goes through three steps
 * in order: makeBase commits the base states to a new file, runCommit attempts the next state
 * under a FaultFileLayer, and checkRecovered reopens the file without that layer. The same
 * transactions go into a PageModel held by the fixture, which serves as the expected content. A
 * run without faults comes first to count the commit's events, so the tests rely on an equal base
 * giving an equal sequence of events each time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/o_change_log.hpp"
#include "support/BDevFixture.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        using test::FaultFileLayer;
        using test::PageImage;
        using test::PageModel;
        using Survival = FaultFileLayer::Survival;
        using Kind = FaultFileLayer::EventKind;

        constexpr std::uint64_t P = 4096;
        // Small, so that meta-log records are due at almost every commit.
        constexpr std::uint64_t META_STEP = 200;
        // The commit under test is therefore state 4, and a recovered file is at state 3 or 4.
        constexpr std::uint32_t BASE_COMMITS = 3;

        // The transaction of state s: two pages written whole, a diff of page 9
        // (whole when refused), and with `big` 200 scattered pages, whose record
        // spans data-page log blocks.
        void applyState(BDevStorage &storage, PageModel &model, std::uint32_t s, bool big)
        {
            // The page numbers wrap, so later states overwrite pages of earlier ones: state 1
            // writes pages 1 and 6, state 4 writes pages 4 and 6. Page 6 then has two images, and
            // a read at state 3 must still give the older one.
            for (std::uint64_t page : {std::uint64_t(s % 5), std::uint64_t(5 + s % 3)}) {
                test::writePage(storage, page, s, test::stampedPage(P, page, s));
                model.set(page, s, test::stampedPage(P, page, s));
            }
            // The diff builds on the model's image of the previous state, so the model must
            // already hold state s - 1 when this runs.
            const PageImage before = model.expected(9, s - 1);
            PageImage after = before;
            for (std::size_t i = 0; i < 24; ++i) {
                // State 4 changes bytes 524, 531 and so on up to 685, to the values 4 to 27.
                // Neighbouring states overlap in range but not in bytes, as 131 is no multiple of
                // 7, so the page at state s also shows what earlier diffs changed.
                after[(s * 131 + i * 7) % P] = static_cast<std::uint8_t>(s + i);
            }
            std::vector<std::uint16_t> diffs;
            bool stored = getDiffs(before.data(), after.data(), P, diffs, 0) &&
                          storage.tryWriteDiffs(9 * P, s, P, after.data(), diffs, 4);
            // Either getDiffs or the storage may turn the diff down. The whole page is written
            // then, so the content at state s is the same by both ways and the model needs no
            // distinction.
            if (!stored) {
                test::writePage(storage, 9, s, after);
            }
            model.set(9, s, after);
            if (big) {
                // Even page numbers from 20 to 418, which neither overlap the pages above nor
                // adjoin each other.
                for (std::uint64_t i = 0; i < 200; ++i) {
                    const std::uint64_t page = 20 + 2 * i;
                    test::writePage(storage, page, s, test::stampedPage(P, page, s));
                    model.set(page, s, test::stampedPage(P, page, s));
                }
            }
        }

        // Every page at every state up to the storage's reads its model image, and
        // above it the last one; the change logs hold one record per state.
        void checkAgainstModel(const BDevStorage &storage, const PageModel &model, std::uint32_t state)
        {
            // The ASSERT macros return from this function alone, so a caller goes on after a
            // failure unless it asks HasFatalFailure itself.
            ASSERT_EQ(storage.getMaxStateNum(), state);
            for (const auto &[page, images] : model.images()) {
                // Going two past the newest state checks that a read beyond it falls back to the
                // last image: with state 3, reads at 4 and 5 must equal the one at 3.
                for (std::uint32_t s = 1; s <= state + 2; ++s) {
                    ASSERT_EQ(test::readPage(storage, page, s), model.expected(page, std::min(s, state)))
                        << "page " << page << " at " << s;
                }
                std::uint32_t found = 0;
                const bool exists = model.at(page, state).has_value();
                ASSERT_EQ(storage.tryFindMutation(page, state + 5, found), exists) << page;
                if (exists) {
                    // The mutation found must be the newest at or below the storage's state, not
                    // the state asked for. With images at 1 and 4 and a storage at 3, the answer
                    // is 1. Taking std::prev is valid because a page that exists at this state has
                    // an image no later than it.
                    ASSERT_EQ(found, std::prev(images.upper_bound(state))->first);
                }
            }
            std::vector<std::uint32_t> states;
            storage.fetchDP_ChangeLogs(1, std::nullopt, [&](const o_change_log<o_dp_changelog_header> &record) {
                states.push_back(record.m_state_num);
                const std::vector<std::uint64_t> pages(record.begin(), record.end());
                EXPECT_EQ(pages, model.pagesAt(record.m_state_num)) << record.m_state_num;
            });
            std::vector<std::uint32_t> want(state);
            for (std::uint32_t s = 1; s <= state; ++s) {
                want[s - 1] = s;
            }
            // Comparing the whole list also catches a record that is missing, doubled or out of
            // order.
            ASSERT_EQ(states, want);
        }

        struct CrashCase
        {
            const char *name;
            std::optional<std::uint64_t> step;
            bool big;
        };

        // Owns the file and the model that belong together: whatever is committed to one is set in
        // the other, and makeBase resets both.
        class BDevCrashTest : public ::testing::TestWithParam<CrashCase>
        {
        protected:
            test::TempDir m_dir{"tvx-crash"};
            // Initialised from m_dir, so it must stay declared after it.
            std::string m_path = m_dir.file("prefix.tvx");
            PageModel m_model{P};

            // A fresh file with the base states committed.
            void makeBase()
            {
                std::filesystem::remove(m_path);
                std::filesystem::remove(m_path + ".lock");
                // The previous run left its own states in the model, so a new file needs an empty
                // one.
                m_model = PageModel(P);
                BDevStorage::create(m_path, P, 0, GetParam().step);
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                for (std::uint32_t s = 1; s <= BASE_COMMITS; ++s) {
                    applyState(*storage, m_model, s, false);
                    ASSERT_TRUE(storage->flush(nullptr));
                }
                storage->close();
            }

            // Runs the next state's transaction and commit through the layer; the
            // events of the commit alone are numbered from `first` on.
            void runCommit(FaultFileLayer &layer, const std::function<void(std::size_t first)> &arm,
                           bool close_after = false)
            {
                // Installed before the storage opens, so that its file operations go through the
                // layer, and declared before it, so that the storage is destroyed while the layer
                // is still in place.
                test::ScopedFileLayer scope(layer);
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                applyState(*storage, m_model, BASE_COMMITS + 1, GetParam().big);
                // The open and the page writes above have already produced events. Arming only
                // here lets the callback add their count, so that a fault lands inside the flush.
                arm(layer.events().size());
                bool failed = false;
                try {
                    storage->flush(nullptr);
                } catch (const std::exception &) {
                    // The exception is swallowed because the outcome is judged from the file by
                    // checkRecovered.
                    failed = true;
                }
                if (close_after) {
                    // A process that lives on after the failure closes the storage.
                    ASSERT_TRUE(failed);
                    storage->close();
                }
                // Otherwise destroyed without commit, as a crash leaves it.
            }

            // Reopens in both modes: the state is the base or the next one, whole;
            // then a further commit lands on top.
            std::set<std::uint32_t> m_recovered;

            // Fails each write and each fsync of a commit in turn.
            void checkFailedCommits(bool close_after);

            void checkRecovered(bool may_have_next)
            {
                std::uint32_t state = 0;
                {
                    auto storage = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                    state = storage->getMaxStateNum();
                    // With may_have_next false, the new state showing up is itself a failure.
                    ASSERT_TRUE(state == BASE_COMMITS || (may_have_next && state == BASE_COMMITS + 1)) << state;
                    m_recovered.insert(state);
                    // runCommit put state 4 into the model whether or not the commit reached the
                    // file. If the file is at 3, those images must go before the comparison, and
                    // the next commit writes state 4 anew; if it is at 4, they stay and the next
                    // is state 5.
                    m_model.dropAbove(state);
                    checkAgainstModel(*storage, m_model, state);
                    applyState(*storage, m_model, state + 1, false);
                    ASSERT_TRUE(storage->flush(nullptr));
                    checkAgainstModel(*storage, m_model, state + 1);
                    storage->close();
                }
                auto reader = test::openStorage(m_path, AccessType::READ_ONLY, META_STEP);
                checkAgainstModel(*reader, m_model, state + 1);
            }
        };

        TEST_P(BDevCrashTest, DeathAtEveryEventOfACommit)
        {
            // A dry run counts the commit's events and finds its first fsync.
            makeBase();
            std::vector<FaultFileLayer::Event> events;
            {
                FaultFileLayer layer;
                std::size_t first = 0;
                runCommit(layer, [&](std::size_t f) { first = f; });
                events = layer.events();
                // Drops the events from before the flush, so that the size and positions below
                // count within the commit.
                events.erase(events.begin(), events.begin() + first);
            }
            // A position counted from 0, equal to the number of events when there is no fsync,
            // which the assertion below rules out.
            const auto first_fsync = std::find_if(events.begin(), events.end(),
                                                  [](const auto &e) { return e.m_kind == Kind::fsync; }) -
                                     events.begin();
            ASSERT_LT(first_fsync, static_cast<std::ptrdiff_t>(events.size()));
            for (Survival survival : {Survival::none, Survival::flushed, Survival::seeded}) {
                for (std::size_t k = 1; k <= events.size(); ++k) {
                    SCOPED_TRACE(::testing::Message() << "survival " << int(survival) << " die at " << k << " of "
                                                      << events.size());
                    makeBase();
                    {
                        FaultFileLayer layer;
                        // Event numbers run from 1 over the layer's whole life: with 10 events
                        // before the flush, k = 1 dies at event 11. The last argument is k too, so
                        // a repeated run gets the same value.
                        runCommit(layer, [&](std::size_t first) { layer.dieAt(first + k, survival, k); });
                        // Shows that the death point was reached, so the commit produced at least
                        // k events again.
                        ASSERT_TRUE(layer.isDead());
                    }
                    // Before the first fsync the state's DRAM record was not written.
                    checkRecovered(static_cast<std::ptrdiff_t>(k) > first_fsync + 1);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
            }
            // Both outcomes occurred: the commit lost, and kept once its last block survived.
            EXPECT_EQ(m_recovered, (std::set<std::uint32_t>{BASE_COMMITS, BASE_COMMITS + 1}));
        }

        TEST_P(BDevCrashTest, AFailedWriteOrFsyncOfACommit)
        {
            checkFailedCommits(false);
        }

        TEST_P(BDevCrashTest, AFailedWriteOrFsyncOfACommitThenClose)
        {
            checkFailedCommits(true);
        }

        void BDevCrashTest::checkFailedCommits(bool close_after)
        {
            makeBase();
            std::size_t writes = 0, fsyncs = 0;
            {
                FaultFileLayer layer;
                std::size_t first = 0;
                runCommit(layer, [&](std::size_t f) { first = f; });
                const auto events = layer.events();
                for (std::size_t i = first; i < events.size(); ++i) {
                    writes += events[i].m_kind == Kind::write;
                    fsyncs += events[i].m_kind == Kind::fsync;
                }
            }
            // The loops below take their bounds from these counts; a commit with another number of
            // fsyncs stops the test here.
            ASSERT_EQ(fsyncs, 2u);
            for (int fsync = 0; fsync < 2; ++fsync) {
                for (std::size_t k = 1; k <= (fsync ? fsyncs : writes); ++k) {
                    SCOPED_TRACE(::testing::Message() << (fsync ? "fsync " : "write ") << k);
                    makeBase();
                    {
                        FaultFileLayer layer;
                        runCommit(layer, [&](std::size_t first) {
                            // Faults are numbered per kind, not per event, so the earlier events
                            // of the same kind are counted first. With 5 writes before the flush,
                            // k = 2 fails write 7.
                            const auto events = layer.events();
                            std::size_t before = 0;
                            for (std::size_t i = 0; i < first; ++i) {
                                before += events[i].m_kind == (fsync ? Kind::fsync : Kind::write);
                            }
                            if (fsync) {
                                layer.failFsync(before + k);
                            } else {
                                layer.failWrite(before + k);
                            }
                        }, close_after);
                    }
                    // Either state is accepted wherever the fault fell, as the file may or may not
                    // hold the complete commit after an error.
                    checkRecovered(true);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
            }
        }

        // Crosses both step settings, none and 8192 bytes, with the small and the big transaction.
        // The names become part of the test names, so they must be unique and free of spaces and
        // punctuation.
        INSTANTIATE_TEST_SUITE_P(Geometries, BDevCrashTest,
                                 ::testing::Values(CrashCase{"OneBlockStep", std::nullopt, false},
                                                   CrashCase{"TwoBlockStep", 2 * P, false},
                                                   CrashCase{"OneBlockStepSpanningRecord", std::nullopt, true},
                                                   CrashCase{"TwoBlockStepSpanningRecord", 2 * P, true}),
                                 [](const auto &info) { return std::string(info.param.name); });

    }
}
