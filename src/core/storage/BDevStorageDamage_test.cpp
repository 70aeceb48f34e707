#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/o_change_log.hpp"
#include "support/BDevFixture.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::PageImage;
        using test::PageModel;
        using Bytes = std::vector<std::uint8_t>;

        constexpr std::uint64_t P = 4096;
        // Small, so that meta-log records are due at almost every commit.
        constexpr std::uint64_t META_STEP = 200;
        constexpr std::uint32_t COMMITS = 5;
        // Written only by a commit that dies.
        constexpr std::uint64_t LOST_PAGE = 500;
        // Enough to dirty index pages that the next commit leaves alone.
        constexpr std::uint64_t LOST_PAGES = 1500;

        // What a refused open may say.
        const std::string DECODE_ERROR = "Data decoding error: corrupt data detected\n";
        const char *const REFUSALS[] = {"Data decoding error: corrupt data detected",
                                        "BDevStorage: no committed index in ", "Inconsistent state: "};

        bool isRefusal(const std::string &text)
        {
            return std::any_of(std::begin(REFUSALS), std::end(REFUSALS),
                               [&](const char *prefix) { return text.rfind(prefix, 0) == 0; });
        }

        // State s: two pages whole, a diff of page 9 and, every other state, a run of
        // pages that spreads the index over more DRAM pages.
        void applyState(BDevStorage &storage, PageModel &model, std::uint32_t s)
        {
            for (std::uint64_t page : {std::uint64_t(s % 5), std::uint64_t(5 + s % 3)}) {
                test::writePage(storage, page, s, test::stampedPage(P, page, s));
                model.set(page, s, test::stampedPage(P, page, s));
            }
            const PageImage before = model.expected(9, s - 1);
            PageImage after = before;
            for (std::size_t i = 0; i < 24; ++i) {
                after[(s * 131 + i * 7) % P] = static_cast<std::uint8_t>(s + i);
            }
            std::vector<std::uint16_t> diffs;
            if (!(getDiffs(before.data(), after.data(), P, diffs, 0) &&
                  storage.tryWriteDiffs(9 * P, s, P, after.data(), diffs, 4))) {
                test::writePage(storage, 9, s, after);
            }
            model.set(9, s, after);
            if (s % 2 == 1) {
                for (std::uint64_t i = 0; i < 12; ++i) {
                    const std::uint64_t page = 20 + 3 * i + s;
                    test::writePage(storage, page, s, test::stampedPage(P, page, s));
                    model.set(page, s, test::stampedPage(P, page, s));
                }
            }
        }

        // Every page at every state reads as committed, up to the storage's state and
        // above it; the data-page log lists exactly the states up to it. With
        // `older_lost` the log may have lost older records (a damaged record that the
        // meta log leads past): a listing from the first state then raises the decode
        // error, one from the storage's state lists it.
        void checkAgainstModel(const BDevStorage &storage, const PageModel &model, std::uint32_t state,
                               bool older_lost = false)
        {
            for (const auto &[page, images] : model.images()) {
                for (std::uint32_t s = 1; s <= state + 1; ++s) {
                    ASSERT_EQ(test::readPage(storage, page, s), model.expected(page, std::min(s, state)))
                        << "page " << page << " at " << s;
                }
            }
            std::vector<std::uint32_t> states;
            const auto list = [&](std::uint32_t from) {
                states.clear();
                storage.fetchDP_ChangeLogs(from, std::nullopt, [&](const o_change_log<o_dp_changelog_header> &record) {
                    states.push_back(record.m_state_num);
                    const std::vector<std::uint64_t> pages(record.begin(), record.end());
                    EXPECT_EQ(pages, model.pagesAt(record.m_state_num)) << record.m_state_num;
                });
            };
            std::vector<std::uint32_t> want;
            for (std::uint32_t s = 1; s <= state; ++s) {
                want.push_back(s);
            }
            try {
                list(1);
            } catch (const IOException &e) {
                if (!older_lost || state == 0) {
                    throw;
                }
                ASSERT_EQ(e.getDesc(), DECODE_ERROR);
                list(state);
                ASSERT_EQ(states, std::vector<std::uint32_t>{state});
                return;
            }
            ASSERT_EQ(states, want);
        }

        struct Geometry
        {
            const char *name;
            std::uint32_t dram_page_size_hint;
            std::optional<std::uint64_t> step;
        };

        class BDevDamageTest : public ::testing::TestWithParam<Geometry>
        {
        protected:
            test::TempDir m_dir{"tvx-damage"};
            std::string m_path = m_dir.file("prefix.tvx");
            PageModel m_model{P};
            Bytes m_original;
            std::uint32_t m_block_size = 0;
            // The damage may take older data-page log records (checkAgainstModel).
            bool m_older_lost = false;
            // States at which damaged files opened, and how many were refused.
            std::set<std::uint32_t> m_opened;
            std::size_t m_refused = 0;

            void SetUp() override
            {
                BDevStorage::create(m_path, P, GetParam().dram_page_size_hint, GetParam().step);
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                m_block_size = storage->getBlockSize();
                for (std::uint32_t s = 1; s <= COMMITS; ++s) {
                    applyState(*storage, m_model, s);
                    ASSERT_TRUE(storage->flush(nullptr));
                }
                storage->close();
                storage.reset();
                m_original = test::fileBytes(m_path);
            }

            void install(const Bytes &bytes)
            {
                std::filesystem::remove(m_path + ".lock");
                test::writeFileBytes(m_path, bytes);
            }

            // Opens the file as it lies, both ways: each open either refuses with an
            // IOException and, read/write, leaves the file as it was, or shows one
            // committed state whole and writes nothing until its first commit; that
            // commit then lands on top.
            void checkOpens(const Bytes &bytes)
            {
                install(bytes);
                std::optional<std::uint32_t> read_only = openAndCheck(AccessType::READ_ONLY);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                ASSERT_EQ(test::fileBytes(m_path), bytes) << "a read-only open changed the file";
                std::optional<std::uint32_t> read_write;
                {
                    std::unique_ptr<BDevStorage> storage;
                    read_write = openAndCheck(AccessType::READ_WRITE, &storage);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    ASSERT_EQ(test::fileBytes(m_path), bytes) << "a read/write open wrote to the file";
                    if (storage) {
                        PageModel model = m_model;
                        model.dropAbove(*read_write);
                        applyState(*storage, model, *read_write + 1);
                        ASSERT_TRUE(storage->flush(nullptr));
                        storage->close();
                        storage.reset();
                        auto reader = test::openStorage(m_path, AccessType::READ_ONLY, META_STEP);
                        ASSERT_EQ(reader->getMaxStateNum(), *read_write + 1);
                        checkAgainstModel(*reader, model, *read_write + 1, m_older_lost);
                    }
                }
                // Of the same bytes a writer never shows more than a reader: it only
                // refuses what a reader may still take in.
                if (read_only && read_write) {
                    EXPECT_LE(*read_write, *read_only);
                }
            }

            std::optional<std::uint32_t> openAndCheck(AccessType access, std::unique_ptr<BDevStorage> *keep = nullptr)
            {
                SCOPED_TRACE(access == AccessType::READ_ONLY ? "read-only" : "read/write");
                std::unique_ptr<BDevStorage> storage;
                try {
                    storage = test::openStorage(m_path, access, META_STEP);
                } catch (const IOException &e) {
                    // A configuration block cut short fails as the file's read.
                    const bool short_config = test::fileBytes(m_path).size() < 4096 &&
                                              e.getDesc().rfind("CFile::read: ", 0) == 0;
                    EXPECT_TRUE(isRefusal(e.getDesc()) || short_config) << e.getDesc();
                    ++m_refused;
                    return std::nullopt;
                }
                const std::uint32_t state = storage->getMaxStateNum();
                EXPECT_LE(state, COMMITS);
                PageModel model = m_model;
                model.dropAbove(state);
                checkAgainstModel(*storage, model, state, m_older_lost);
                m_opened.insert(state);
                if (keep) {
                    *keep = std::move(storage);
                }
                return state;
            }

            // The blocks of the stream whose first block is at `first`, following the
            // links (at B - 16 with checksums, else at B - 8) while they stay in the file.
            std::vector<std::uint64_t> chain(std::uint64_t first, bool checksums) const
            {
                return chainIn(m_original, first, checksums);
            }

            std::vector<std::uint64_t> chainIn(const Bytes &bytes, std::uint64_t first, bool checksums) const
            {
                std::vector<std::uint64_t> blocks;
                const std::uint64_t link_at = m_block_size - (checksums ? 16 : 8);
                for (std::uint64_t address = first; address != 0 && address + m_block_size <= bytes.size();) {
                    blocks.push_back(address);
                    std::uint64_t link = 0;
                    std::memcpy(&link, bytes.data() + address + link_at, sizeof(link));
                    if (link <= address) {
                        break;
                    }
                    address = link;
                }
                return blocks;
            }

            // Flips bytes at a spread of places in every block of the stream, one
            // place at a time.
            void checkFlips(std::uint64_t first, bool checksums)
            {
                const std::vector<std::uint64_t> blocks = chain(first, checksums);
                ASSERT_FALSE(blocks.empty());
                const std::uint64_t b = m_block_size;
                for (const std::uint64_t block : blocks) {
                    for (const std::uint64_t offset : {std::uint64_t(0), std::uint64_t(5), std::uint64_t(9),
                                                       std::uint64_t(17), std::uint64_t(30), b / 2, b - 17, b - 12,
                                                       b - 1}) {
                        SCOPED_TRACE(::testing::Message() << "flip at " << block << " + " << offset);
                        Bytes bytes = m_original;
                        bytes[block + offset] ^= 0x5A;
                        checkOpens(bytes);
                        if (::testing::Test::HasFatalFailure()) {
                            return;
                        }
                    }
                }
            }
        };

        TEST_P(BDevDamageTest, TheUndamagedFileOpensAtItsLastState)
        {
            checkOpens(m_original);
            EXPECT_EQ(m_opened, (std::set<std::uint32_t>{COMMITS}));
            EXPECT_EQ(m_refused, 0u);
        }

        TEST_P(BDevDamageTest, EveryCutOfTheFile)
        {
            std::set<std::uint64_t> cuts;
            for (std::uint64_t cut = 0; cut < m_original.size(); cut += 4096) {
                cuts.insert(cut);
            }
            // A few cuts inside blocks, pages and the configuration.
            for (const std::uint64_t cut : {std::uint64_t(100), std::uint64_t(4095), std::uint64_t(4097),
                                            std::uint64_t(12289), std::uint64_t(20000), m_original.size() - 4097,
                                            m_original.size() - 2048, m_original.size() - 1}) {
                cuts.insert(cut);
            }
            for (const std::uint64_t cut : cuts) {
                SCOPED_TRACE(::testing::Message() << "cut at " << cut << " of " << m_original.size());
                checkOpens(Bytes(m_original.begin(), m_original.begin() + static_cast<std::ptrdiff_t>(cut)));
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
            // Cuts refuse, and some lose only the newest commits.
            EXPECT_GT(m_refused, 0u);

        }

        TEST_P(BDevDamageTest, DamagedDRAMChangeLog)
        {
            checkFlips(m_block_size + 4096, true);
        }

        TEST_P(BDevDamageTest, DamagedDataPageChangeLog)
        {
            // A record's seal fails at the flip; the meta log leads past it.
            m_older_lost = true;
            checkFlips(2 * std::uint64_t(m_block_size) + 4096, true);
        }

        TEST_P(BDevDamageTest, DamagedMetaLog)
        {
            checkFlips(3 * std::uint64_t(m_block_size) + 4096, false);
        }

        TEST_P(BDevDamageTest, DamagedIndexChunks)
        {
            checkFlips(4096, false);
        }

        TEST_P(BDevDamageTest, DamagedExtChangeLogAndChunks)
        {
            if (!GetParam().step) {
                GTEST_SKIP() << "no extension space";
            }
            checkFlips(5 * std::uint64_t(m_block_size) + 4096, true);
            checkFlips(4 * std::uint64_t(m_block_size) + 4096, false);
        }

        // Refused both ways with the text; the file as it was.
        void expectRefusedBothWays(const std::string &path, const std::string &text)
        {
            const Bytes before = test::fileBytes(path);
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                SCOPED_TRACE(access == AccessType::READ_ONLY ? "read-only" : "read/write");
                EXPECT_EQ(test::descOf<IOException>([&] { test::openStorage(path, access, META_STEP); }), text);
                EXPECT_EQ(test::fileBytes(path), before);
            }
        }

        TEST_P(BDevDamageTest, ACopyCutShortOfItsExtSpaceIsRefused)
        {
            if (GetParam().dram_page_size_hint != 0 || !GetParam().step) {
                GTEST_SKIP() << "the cuts of 4 KiB blocks with an extension space";
            }
            // The first blocks of the DRAM stream and logs are there, the ext change
            // log and the DRAM chunks placed behind the first blocks are not.
            for (const std::uint64_t cut : {12288u, 16384u, 20480u, 24576u}) {
                SCOPED_TRACE(cut);
                install(Bytes(m_original.begin(), m_original.begin() + cut));
                expectRefusedBothWays(m_path, DECODE_ERROR);
            }
        }

        TEST_P(BDevDamageTest, AnExtChangeLogWithoutRecordsIsRefused)
        {
            if (!GetParam().step) {
                GTEST_SKIP() << "no extension space";
            }
            Bytes bytes = m_original;
            bytes[5 * std::uint64_t(m_block_size) + 4096 + 40] ^= 0x01;
            install(bytes);
            expectRefusedBothWays(m_path, "BDevStorage: no committed index in " + m_path + "\n");
        }

        TEST_P(BDevDamageTest, ADataPageChangeLogWithoutRecordsIsRefused)
        {
            // Its only block lost: zeros, a block never written. (A flipped byte only
            // fails the record it hits: the meta log leads past it.)
            Bytes bytes = m_original;
            const std::uint64_t first = 2 * std::uint64_t(m_block_size) + 4096;
            ASSERT_EQ(chain(first, true).size(), 1u);
            std::fill(bytes.begin() + first, bytes.begin() + first + m_block_size, 0);
            install(bytes);
            expectRefusedBothWays(m_path, "Inconsistent state: DRAM state number " + std::to_string(COMMITS) +
                                              " exceeds DP changelog state number 0\n");
        }

        TEST_P(BDevDamageTest, AStoredPagePastTheEndIsRefused)
        {
            // The newest data page is the file's last one.
            install(Bytes(m_original.begin(), m_original.end() - P));
            const std::string desc = test::descOf<IOException>(
                [&] { test::openStorage(m_path, AccessType::READ_WRITE, META_STEP); });
            EXPECT_EQ(desc.rfind("Inconsistent state: storage page ", 0), 0u) << desc;
            EXPECT_NE(desc.find(" lies past the end of the file"), std::string::npos) << desc;
        }

        TEST_P(BDevDamageTest, AnOpenAfterACommitThatDiedWritesNothing)
        {
            // The commit dies at its second fsync: its DRAM chunks (some in reused
            // blocks) are in the file, its DRAM change-log record is not.
            {
                test::FaultFileLayer layer;
                test::ScopedFileLayer scope(layer);
                auto storage = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                // Pages no later commit writes, so that an index page it left, read as
                // current, shows.
                for (std::uint64_t page = LOST_PAGE; page < LOST_PAGE + LOST_PAGES; ++page) {
                    test::writePage(*storage, page, COMMITS + 1, test::stampedPage(P, page, COMMITS + 1));
                }
                int fsyncs = 0;
                layer.setHook([&](const test::FaultFileLayer::Event &event) {
                    if (event.m_kind == test::FaultFileLayer::EventKind::fsync && ++fsyncs == 2) {
                        layer.die(test::FaultFileLayer::Survival::none);
                    }
                });
                try {
                    storage->flush(nullptr);
                } catch (const std::exception &) {
                }
                ASSERT_TRUE(layer.isDead());
            }
            const Bytes died = test::fileBytes(m_path);
            ASSERT_NE(died, m_original);

            // Opens at the last durable state without writing; the first commit then
            // trashes what the dead one left, and reopens see only its own pages.
            checkOpens(died);
            EXPECT_EQ(m_opened, (std::set<std::uint32_t>{COMMITS}));
            EXPECT_EQ(m_refused, 0u);
            // The first commit after the open trashed every chunk the dead one left
            // that it did not reuse: each chunk of the state is listed by its record.
            std::set<std::uint64_t> listed;
            {
                install(died);
                auto writer = test::openStorage(m_path, AccessType::READ_WRITE, META_STEP);
                PageModel model = m_model;
                applyState(*writer, model, COMMITS + 1);
                ASSERT_TRUE(writer->flush(nullptr));
                const auto *record = writer->getDRAMChangeLog().getLastChangeLogChunk();
                listed.insert(record->begin(), record->end());
                writer->close();
            }
            const Bytes after = test::fileBytes(m_path);
            for (const std::uint64_t block : chainIn(after, 4096, false)) {
                std::uint32_t state = 0;
                std::memcpy(&state, after.data() + block + 4 + 8, sizeof(state));
                EXPECT_TRUE(state != COMMITS + 1 || listed.count(block)) << block;
            }
            auto reader = test::openStorage(m_path, AccessType::READ_ONLY, META_STEP);
            for (std::uint64_t page = LOST_PAGE; page < LOST_PAGE + LOST_PAGES; ++page) {
                std::uint32_t found = 0;
                ASSERT_FALSE(reader->tryFindMutation(page, COMMITS + 1, found)) << page;
            }
        }

        TEST_P(BDevDamageTest, AReaderThatOpenedDuringCreationFindsTheIndexLater)
        {
            if (!GetParam().step) {
                GTEST_SKIP() << "no extension space";
            }
            // As a reader sees a file whose creation has written the DRAM change-log
            // record but not yet the ext one.
            Bytes created;
            {
                test::TempDir dir{"tvx-damage-new"};
                const std::string path = dir.file("new.tvx");
                BDevStorage::create(path, P, GetParam().dram_page_size_hint, GetParam().step);
                created = test::fileBytes(path);
            }
            const std::uint64_t ext_log = 5 * std::uint64_t(m_block_size) + 4096;
            std::fill(created.begin() + ext_log, created.begin() + ext_log + m_block_size, 0);
            install(created);
            auto reader = test::openStorage(m_path, AccessType::READ_ONLY, META_STEP);
            EXPECT_EQ(reader->getMaxStateNum(), 0u);
            EXPECT_FALSE(reader->hasExtSpace());
            EXPECT_EQ(test::descOf<IOException>(
                          [&] { test::openStorage(m_path, AccessType::READ_WRITE, META_STEP); }),
                      "BDevStorage: no committed index in " + m_path + "\n");
            // The writer's commits reach the file.
            test::writeFileBytes(m_path, m_original);
            ASSERT_TRUE(reader->beginRefresh());
            reader->completeRefresh({});
            ASSERT_EQ(reader->getMaxStateNum(), COMMITS);
            EXPECT_TRUE(reader->hasExtSpace());
            checkAgainstModel(*reader, m_model, COMMITS);
        }

        // Damage behind what an open reads: the data-page log's older blocks.
        TEST(BDevDamageLogTest, ADataPageLogThatLostAnOlderBlockIsNotListedShort)
        {
            test::TempDir dir{"tvx-damage-log"};
            const std::string path = dir.file("prefix.tvx");
            constexpr std::uint32_t STATES = 40;
            BDevStorage::create(path, P, 0, std::nullopt);
            PageModel model(P);
            {
                auto storage = test::openStorage(path, AccessType::READ_WRITE, META_STEP);
                for (std::uint32_t s = 1; s <= STATES; ++s) {
                    // Scattered pages, so that each record takes room.
                    for (std::uint64_t i = 0; i < 60; ++i) {
                        const std::uint64_t page = i * i * 7 + s;
                        test::writePage(*storage, page, s, test::stampedPage(P, page, s));
                        model.set(page, s, test::stampedPage(P, page, s));
                    }
                    ASSERT_TRUE(storage->flush(nullptr));
                }
                storage->close();
            }
            const Bytes original = test::fileBytes(path);
            const std::uint64_t first = 2 * P + 4096;
            std::uint64_t second = 0;
            std::memcpy(&second, original.data() + first + P - 16, sizeof(second));
            ASSERT_NE(second, 0u) << "the log takes one block";
            const auto damage = [&](std::uint64_t block) {
                Bytes bytes = original;
                bytes[block + 100] ^= 0x01;
                std::filesystem::remove(path + ".lock");
                test::writeFileBytes(path, bytes);
            };
            const auto check = [&](AccessType access) {
                SCOPED_TRACE(access == AccessType::READ_ONLY ? "read-only" : "read/write");
                auto storage = test::openStorage(path, access, META_STEP);
                ASSERT_EQ(storage->getMaxStateNum(), STATES);
                const std::uint64_t page = 7 * 4 + STATES;
                EXPECT_EQ(test::readPage(*storage, page, STATES), model.expected(page, STATES));
                std::vector<std::uint32_t> states;
                const auto list = [&](std::uint32_t from) {
                    states.clear();
                    storage->fetchDP_ChangeLogs(from, std::nullopt, [&](const o_change_log<o_dp_changelog_header> &record) {
                        states.push_back(record.m_state_num);
                    });
                };
                EXPECT_EQ(test::descOf<IOException>([&] { list(1); }), DECODE_ERROR);
                list(STATES);
                EXPECT_EQ(states, std::vector<std::uint32_t>{STATES});
            };
            // Its first block's records fail their seals: both find the last records
            // from where the meta log leads (the writer appends behind them, never
            // into that block).
            damage(first);
            check(AccessType::READ_ONLY);
            check(AccessType::READ_WRITE);
            // That block lost (zeros, never written): a reader still finds them; a
            // writer, which would write that block to move in the log, refuses.
            {
                Bytes bytes = original;
                std::fill(bytes.begin() + first, bytes.begin() + first + P, 0);
                std::filesystem::remove(path + ".lock");
                test::writeFileBytes(path, bytes);
            }
            check(AccessType::READ_ONLY);
            EXPECT_EQ(test::descOf<IOException>([&] { test::openStorage(path, AccessType::READ_WRITE, META_STEP); }),
                      "Inconsistent state: DRAM state number " + std::to_string(STATES) +
                          " exceeds DP changelog state number 0\n");
            // A later block: both open, reading the log behind it; a listing from
            // the start does not end short.
            damage(second);
            check(AccessType::READ_ONLY);
            check(AccessType::READ_WRITE);
        }

        INSTANTIATE_TEST_SUITE_P(Geometries, BDevDamageTest,
                                 ::testing::Values(Geometry{"SmallBlocksExtSpace", 0, 2 * P},
                                                   Geometry{"SmallBlocks", 0, std::nullopt},
                                                   Geometry{"DefaultBlocksExtSpace", 16128, 2 * 16384}),
                                 [](const auto &info) { return std::string(info.param.name); });

    }
}
