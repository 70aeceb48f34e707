#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
        using Tear = FaultFileLayer::Tear;

        constexpr std::uint64_t P = 4096;
        // Any growth of the data-page log is more than this: a meta record per commit.
        constexpr std::uint64_t META_EVERY_COMMIT = 1;

        // The transaction of state s: three pages written whole and a diff of page 9
        // (whole when refused).
        void applyState(BDevStorage &storage, PageModel &model, std::uint32_t s)
        {
            for (std::uint64_t page : {std::uint64_t(s % 5), std::uint64_t(5 + s % 3), std::uint64_t(12 + s % 2)}) {
                test::writePage(storage, page, s, test::stampedPage(P, page, s));
                model.set(page, s, test::stampedPage(P, page, s));
            }
            const PageImage before = model.expected(9, s - 1);
            PageImage after = before;
            for (std::size_t i = 0; i < 24; ++i) {
                after[(s * 131 + i * 7) % P] = static_cast<std::uint8_t>(s + i);
            }
            std::vector<std::uint16_t> diffs;
            const bool stored = getDiffs(before.data(), after.data(), P, diffs, 0) &&
                                storage.tryWriteDiffs(9 * P, s, P, after.data(), diffs, 4);
            if (!stored) {
                test::writePage(storage, 9, s, after);
            }
            model.set(9, s, after);
        }

        // Every page at every state up to the storage's reads its model image, and
        // above it the last one; the data-page log lists one record per state, with
        // the state's pages.
        void checkAgainstModel(const BDevStorage &storage, const PageModel &model, std::uint32_t state)
        {
            ASSERT_EQ(storage.getMaxStateNum(), state);
            for (const auto &[page, images] : model.images()) {
                for (std::uint32_t s = 1; s <= state + 1; ++s) {
                    ASSERT_EQ(test::readPage(storage, page, s), model.expected(page, std::min(s, state)))
                        << "page " << page << " at " << s;
                }
            }
            std::vector<std::uint32_t> states;
            storage.fetchDP_ChangeLogs(1, std::nullopt, [&](const o_change_log<o_dp_changelog_header> &record) {
                states.push_back(std::uint32_t(record.m_state_num));
                const std::vector<std::uint64_t> pages(record.begin(), record.end());
                EXPECT_EQ(pages, model.pagesAt(record.m_state_num)) << record.m_state_num;
            });
            std::vector<std::uint32_t> want(state);
            for (std::uint32_t s = 1; s <= state; ++s) {
                want[s - 1] = s;
            }
            ASSERT_EQ(states, want);
        }

        struct TornCase
        {
            const char *name;
            // 16128 (the default): 16 KiB blocks; 0: 4 KiB blocks.
            std::uint32_t dram_page_size_hint;
            // Page I/O step in blocks.
            std::uint32_t step_blocks;
            bool meta;
            // The commit whose writes tear.
            std::uint32_t commit;
        };

        void PrintTo(const TornCase &c, std::ostream *out) { *out << c.name; }

        std::uint64_t blockSizeOf(const TornCase &c) { return c.dram_page_size_hint == 0 ? P : 4 * P; }

        // The writes of one commit, each torn in turn.
        struct CommitWrite
        {
            std::size_t m_event = 0;
            std::uint64_t m_offset = 0;
            std::size_t m_sectors = 0;
        };

        class TornFile
        {
        public:
            explicit TornFile(const TornCase &c) : m_case(c)
            {
                BDevStorage::create(m_path, P, c.dram_page_size_hint,
                                    c.step_blocks > 1 ? std::optional<std::uint64_t>(c.step_blocks * blockSizeOf(c))
                                                      : std::nullopt);
                auto storage = open(AccessType::READ_WRITE);
                for (std::uint32_t s = 1; s < c.commit; ++s) {
                    applyState(*storage, m_base_model, s);
                    EXPECT_TRUE(storage->flush(nullptr));
                }
                storage->close();
                m_base = test::fileBytes(m_path);
            }

            std::unique_ptr<BDevStorage> open(AccessType access) const
            {
                return test::openStorage(m_path, access, m_case.meta ? std::optional(META_EVERY_COMMIT) : std::nullopt);
            }

            std::uint32_t baseState() const { return m_case.commit - 1; }

            // Back to the committed base states.
            void restore() const { test::writeFileBytes(m_path, m_base); }

            // The next commit through `layer`; `arm` gets the number of events before
            // its flush. Destroyed without close, as a death leaves it. The state
            // the open found.
            std::uint32_t runCommit(FaultFileLayer &layer, PageModel &model,
                                    const std::function<void(std::size_t)> &arm)
            {
                test::ScopedFileLayer scope(layer);
                auto storage = open(AccessType::READ_WRITE);
                const std::uint32_t state = storage->getMaxStateNum();
                model.dropAbove(state);
                applyState(*storage, model, state + 1);
                arm(layer.events().size());
                try {
                    storage->flush(nullptr);
                } catch (const std::exception &) {
                }
                return state;
            }

            std::vector<CommitWrite> commitWrites()
            {
                restore();
                FaultFileLayer layer;
                PageModel model = m_base_model;
                std::size_t first = 0;
                runCommit(layer, model, [&](std::size_t f) { first = f; });
                std::vector<CommitWrite> writes;
                const auto events = layer.events();
                for (std::size_t i = first; i < events.size(); ++i) {
                    if (events[i].m_kind == Kind::write) {
                        writes.push_back({i + 1 - first, events[i].m_offset,
                                          FaultFileLayer::sectorCount(events[i].m_offset, events[i].m_length)});
                    }
                }
                return writes;
            }

            // Reopens read-only, then read/write: both at the base state or the torn
            // commit's (up to `newest`), which is then whole; then one more commit
            // and a reopen.
            void checkRecovered(PageModel model, std::set<std::uint32_t> &recovered)
            {
                checkRecovered(std::move(model), baseState() + 1, recovered);
            }

            void checkRecovered(PageModel model, std::uint32_t newest, std::set<std::uint32_t> &recovered)
            {
                std::uint32_t state = 0;
                {
                    auto reader = open(AccessType::READ_ONLY);
                    state = reader->getMaxStateNum();
                    ASSERT_TRUE(state >= baseState() && state <= newest) << state;
                    model.dropAbove(state);
                    checkAgainstModel(*reader, model, state);
                }
                recovered.insert(state);
                {
                    auto storage = open(AccessType::READ_WRITE);
                    checkAgainstModel(*storage, model, state);
                    applyState(*storage, model, state + 1);
                    ASSERT_TRUE(storage->flush(nullptr));
                    storage->close();
                }
                auto reader = open(AccessType::READ_ONLY);
                checkAgainstModel(*reader, model, state + 1);
            }

            const PageModel &baseModel() const { return m_base_model; }

        private:
            TornCase m_case;
            test::TempDir m_dir{"tvx-torn"};
            std::string m_path = m_dir.file("prefix.tvx");
            PageModel m_base_model{P};
            std::vector<std::uint8_t> m_base;
        };

        class BDevTornTest : public ::testing::TestWithParam<TornCase>
        {
        protected:
            // Every write of the commit torn at sector prefixes (all of them, or a
            // seeded sample with the first, the last but one and two more) and at
            // four seeded subsets; the earlier writes survive as after a kill.
            void sweep(bool all_prefixes)
            {
                TornFile file(GetParam());
                const std::vector<CommitWrite> writes = file.commitWrites();
                ASSERT_FALSE(writes.empty());
                std::set<std::uint32_t> recovered;
                std::mt19937_64 random(GetParam().commit * 7919 + writes.size());
                for (const CommitWrite &write : writes) {
                    std::vector<Tear> tears;
                    std::set<std::size_t> prefixes;
                    if (all_prefixes) {
                        for (std::size_t n = 0; n <= write.m_sectors; ++n) {
                            prefixes.insert(n);
                        }
                    } else {
                        prefixes = {std::min<std::size_t>(1, write.m_sectors), write.m_sectors - 1};
                        for (int i = 0; i < 2; ++i) {
                            prefixes.insert(random() % (write.m_sectors + 1));
                        }
                    }
                    for (const std::size_t n : prefixes) {
                        tears.push_back(Tear::prefix(n));
                    }
                    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                        tears.push_back(Tear::subset(seed * 1000 + write.m_event));
                    }
                    for (const Tear &tear : tears) {
                        SCOPED_TRACE(::testing::Message()
                                     << "write " << write.m_event << " at " << write.m_offset << " of "
                                     << write.m_sectors << " sectors, "
                                     << (tear.m_kind == Tear::Kind::prefix ? "prefix " : "subset ")
                                     << (tear.m_kind == Tear::Kind::prefix ? tear.m_sectors : tear.m_seed));
                        file.restore();
                        PageModel model = file.baseModel();
                        {
                            FaultFileLayer layer;
                            file.runCommit(layer, model, [&](std::size_t first) {
                                layer.dieAt(first + write.m_event, Survival::flushed, 0, tear);
                            });
                            ASSERT_TRUE(layer.isDead());
                        }
                        file.checkRecovered(model, recovered);
                        if (::testing::Test::HasFatalFailure()) {
                            return;
                        }
                    }
                }
                // The commit was lost at its first writes and kept once its record landed.
                EXPECT_EQ(recovered, (std::set<std::uint32_t>{file.baseState(), file.baseState() + 1}));
            }
        };

        // The same cases, every sector prefix of every write: too slow for every run.
        class BDevTornStressTest : public BDevTornTest
        {
        };

        TEST_P(BDevTornTest, EveryWriteOfACommitTornAtSampledSectors) { sweep(false); }

        TEST_P(BDevTornStressTest, EveryWriteOfACommitTornAtEverySector) { sweep(true); }

        std::vector<TornCase> tornCases()
        {
            std::vector<TornCase> cases;
            static const char *const names[] = {
                "B16K_Step1_Meta_Commit2",     "B16K_Step1_Meta_Commit5",     "B16K_Step1_NoMeta_Commit2",
                "B16K_Step1_NoMeta_Commit5",   "B16K_Step2_Meta_Commit2",     "B16K_Step2_Meta_Commit5",
                "B16K_Step2_NoMeta_Commit2",   "B16K_Step2_NoMeta_Commit5",   "B4K_Step1_Meta_Commit2",
                "B4K_Step1_Meta_Commit5",      "B4K_Step1_Meta_Commit101",    "B4K_Step1_NoMeta_Commit2",
                "B4K_Step1_NoMeta_Commit5",    "B4K_Step1_NoMeta_Commit101",  "B4K_Step2_Meta_Commit2",
                "B4K_Step2_Meta_Commit5",      "B4K_Step2_Meta_Commit101",    "B4K_Step2_NoMeta_Commit2",
                "B4K_Step2_NoMeta_Commit5",    "B4K_Step2_NoMeta_Commit101",
            };
            std::size_t i = 0;
            for (const std::uint32_t hint : {16128u, 0u}) {
                for (const std::uint32_t step : {1u, 2u}) {
                    for (const bool meta : {true, false}) {
                        std::vector<std::uint32_t> commits = {2, 5};
                        if (hint == 0) {
                            commits.push_back(101);
                        }
                        for (const std::uint32_t commit : commits) {
                            cases.push_back({names[i++], hint, step, meta, commit});
                        }
                    }
                }
            }
            return cases;
        }

        INSTANTIATE_TEST_SUITE_P(Geometries, BDevTornTest, ::testing::ValuesIn(tornCases()),
                                 [](const auto &info) { return std::string(info.param.name); });
        INSTANTIATE_TEST_SUITE_P(Geometries, BDevTornStressTest, ::testing::ValuesIn(tornCases()),
                                 [](const auto &info) { return std::string(info.param.name); });

        // A writer killed at any event of a commit leaves its flushed writes to the
        // operating system only; the next writer loads what they show and commits,
        // and the power fails at an event of that commit: all unsynced writes lost,
        // or the next writer's on the disk and the killed one's not. A chunk
        // superseded in the state the killed writer's record names must not be
        // reused before that record is synced: the power loss may take it.
        class BDevKillThenPowerLossTest : public ::testing::TestWithParam<TornCase>
        {
        protected:
            void sweep(bool every_event)
            {
                TornFile file(GetParam());
                const std::uint32_t base = file.baseState();
                std::set<std::uint32_t> recovered;
                const std::size_t killer_events = countEvents(file, {});
                for (std::size_t kill = 1; kill <= killer_events; ++kill) {
                    // A dry run of the next writer's commit after this kill.
                    std::size_t first_fsync = 0;
                    const std::size_t events = countEvents(file, kill, &first_fsync);
                    const std::size_t last = every_event ? events : std::min(events, first_fsync + 1);
                    for (std::size_t loss = 1; loss <= last; ++loss) {
                        for (const bool next_lands : {false, true}) {
                            SCOPED_TRACE(::testing::Message()
                                         << "kill at " << kill << " of " << killer_events << ", power loss at " << loss
                                         << " of " << events << (next_lands ? ", the next writer's writes landed" : ""));
                            file.restore();
                            PageModel model = file.baseModel();
                            std::uint32_t seen = 0;
                            {
                                FaultFileLayer layer;
                                std::size_t revived = 0;
                                killThenCommit(file, layer, model, kill, [&](std::size_t first) {
                                    layer.setHook([&, first](const FaultFileLayer::Event &event) {
                                        if (event.m_number == first + loss) {
                                            layer.die([&](const FaultFileLayer::Event &write) {
                                                return next_lands && write.m_number > revived;
                                            });
                                        }
                                    });
                                }, seen, &revived);
                                ASSERT_TRUE(layer.isDead());
                            }
                            // The next writer's commit is whole when its record landed.
                            file.checkRecovered(model, next_lands ? seen + 1 : seen, recovered);
                            if (::testing::Test::HasFatalFailure()) {
                                return;
                            }
                        }
                    }
                }
                EXPECT_TRUE(recovered.count(base) && recovered.count(base + 1));
            }

            // The killed writer's commit, then the next writer's, armed by `arm`.
            static void killThenCommit(TornFile &file, FaultFileLayer &layer, PageModel &model, std::size_t kill,
                                       const std::function<void(std::size_t)> &arm, std::uint32_t &seen,
                                       std::size_t *revived = nullptr)
            {
                file.runCommit(layer, model, [&](std::size_t first) { layer.dieAt(first + kill, Survival::flushed); });
                ASSERT_TRUE(layer.isDead());
                layer.revive();
                if (revived) {
                    *revived = layer.events().size();
                }
                seen = file.runCommit(layer, model, arm);
            }

            // The events of the killed writer's commit (no kill given), or of the
            // next writer's commit after a kill at `kill`.
            static std::size_t countEvents(TornFile &file, std::optional<std::size_t> kill,
                                           std::size_t *first_fsync = nullptr)
            {
                file.restore();
                PageModel model = file.baseModel();
                FaultFileLayer layer;
                std::size_t first = 0;
                std::uint32_t seen = 0;
                if (kill) {
                    killThenCommit(file, layer, model, *kill, [&](std::size_t f) { first = f; }, seen);
                } else {
                    file.runCommit(layer, model, [&](std::size_t f) { first = f; });
                }
                const auto events = layer.events();
                if (first_fsync) {
                    *first_fsync = 0;
                    for (std::size_t i = first; i < events.size(); ++i) {
                        if (events[i].m_kind == Kind::fsync) {
                            *first_fsync = i + 1 - first;
                            break;
                        }
                    }
                }
                return events.size() - first;
            }
        };

        // Every power loss of the next commit, not only up to its first fsync.
        class BDevKillThenPowerLossStressTest : public BDevKillThenPowerLossTest
        {
        };

        TEST_P(BDevKillThenPowerLossTest, UpToTheNextCommitsFirstFsync) { sweep(false); }

        TEST_P(BDevKillThenPowerLossStressTest, AtEveryEventOfTheNextCommit) { sweep(true); }

        const TornCase KILL_CASES[] = {
            {"B16K_Step1", 16128, 1, true, 4},
            {"B16K_Step2", 16128, 2, true, 4},
            {"B4K_Step1", 0, 1, false, 4},
            {"B4K_Step2", 0, 2, false, 4},
        };

        INSTANTIATE_TEST_SUITE_P(Geometries, BDevKillThenPowerLossTest, ::testing::ValuesIn(KILL_CASES),
                                 [](const auto &info) { return std::string(info.param.name); });
        INSTANTIATE_TEST_SUITE_P(Geometries, BDevKillThenPowerLossStressTest, ::testing::ValuesIn(KILL_CASES),
                                 [](const auto &info) { return std::string(info.param.name); });

        // The smallest case found from outside: defaults, state 1 committed (three
        // pages and a diff), and of commit 2 only the first sector of the DRAM
        // change log's block lands. State 1 was lost.
        TEST(BDevTornRegressionTest, OnlyTheFirstSectorOfTheDRAMLogBlockOfCommit2Lands)
        {
            const TornCase defaults{"defaults", 16128, 1, false, 2};
            TornFile file(defaults);
            constexpr std::uint64_t DRAM_LOG_AT = 4096 + 16384;
            std::optional<CommitWrite> log_write;
            for (const CommitWrite &write : file.commitWrites()) {
                if (write.m_offset == DRAM_LOG_AT) {
                    log_write = write;
                }
            }
            ASSERT_TRUE(log_write);
            file.restore();
            PageModel model = file.baseModel();
            {
                FaultFileLayer layer;
                file.runCommit(layer, model, [&](std::size_t first) {
                    layer.dieAt(first + log_write->m_event, Survival::flushed, 0, Tear::prefix(1));
                });
                ASSERT_TRUE(layer.isDead());
            }
            // The sector holds the records of states 0 to 2 whole: state 2 may stand.
            std::optional<std::uint32_t> state;
            for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                auto storage = file.open(access);
                if (!state) {
                    state = storage->getMaxStateNum();
                    ASSERT_TRUE(*state == 1 || *state == 2) << *state;
                    model.dropAbove(*state);
                }
                checkAgainstModel(*storage, model, *state);
            }
        }

        // The same block of the data-page log, torn at its first sector only.
        TEST(BDevTornRegressionTest, OnlyTheFirstSectorOfTheDataPageLogBlockOfCommit2Lands)
        {
            const TornCase defaults{"defaults", 16128, 1, true, 2};
            TornFile file(defaults);
            constexpr std::uint64_t DP_LOG_AT = 4096 + 2 * 16384;
            std::optional<CommitWrite> log_write;
            for (const CommitWrite &write : file.commitWrites()) {
                if (write.m_offset == DP_LOG_AT) {
                    log_write = write;
                }
            }
            ASSERT_TRUE(log_write);
            for (const std::size_t sectors : {std::size_t(0), std::size_t(1), log_write->m_sectors - 1}) {
                SCOPED_TRACE(sectors);
                file.restore();
                PageModel model = file.baseModel();
                {
                    FaultFileLayer layer;
                    file.runCommit(layer, model, [&](std::size_t first) {
                        layer.dieAt(first + log_write->m_event, Survival::flushed, 0, Tear::prefix(sectors));
                    });
                    ASSERT_TRUE(layer.isDead());
                }
                // Before the DRAM record: state 1, with its record listed.
                model.dropAbove(1);
                for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                    auto storage = file.open(access);
                    checkAgainstModel(*storage, model, 1);
                }
            }
        }

    }
}
