/*
 * Checks the copying of prefix storages from end to end, and some helpers on their own. Sources
 * are filled through writeState, which records each page image in a PageModel as it writes it;
 * checkCopy reads a copy back and compares it with that model, state by state. CopyPrefixTest runs
 * with and without an extension space in the source, CopyPrefixEdgeTest starts from a storage
 * without commits, and CopyStorageFaultTest makes single writes and fsyncs of the copy fail. The
 * embedded Python runtime has to be started before a copy is made, which each fixture or test does
 * itself.
 */
#include "core/storage/copy_prefix.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/ExtSpace.hpp"
#include "core/storage/REL_Index.hpp"
#include "support/BDevFixture.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::PageModel;
        using test::stampedPage;

        // Page size of the sources and the model; page I/O steps are given as multiples of it.
        constexpr std::uint64_t P = 4096;

        // Drops the one line end that the exception builder adds, so that tests can compare whole
        // messages. The empty check keeps back() off an empty string.
        std::string descOf(const std::function<void()> &f)
        {
            std::string desc = test::descOf<IOException>(f);
            if (!desc.empty() && desc.back() == '\n') {
                desc.pop_back();
            }
            return desc;
        }

        // Mixes three patterns: a page rewritten every fifth state, page 7 rewritten in each
        // state, and a page first written in this state. State 6, for example, writes pages 1, 7
        // and 16. The three numbers never coincide, and nothing is committed until the caller
        // flushes.
        void writeState(BDevStorage &storage, PageModel &model, std::uint32_t s)
        {
            for (std::uint64_t page : {std::uint64_t(s % 5), std::uint64_t(7), std::uint64_t(10 + s)}) {
                test::writePage(storage, page, s, stampedPage(P, page, s));
                model.set(page, s, stampedPage(P, page, s));
            }
        }

        // Reads each page of the model at every state, including states before the page was first
        // written. The loop runs one past the copied state, where std::min makes it expect the
        // newest image: for a copy of state 12, a read at 13 must give what 12 gives.
        void checkCopy(const std::string &path, const PageModel &model, std::uint32_t state, bool fresh = true)
        {
            auto copy = test::openStorage(path, AccessType::READ_ONLY);
            ASSERT_EQ(copy->getMaxStateNum(), state);
            for (const auto &[page, images] : model.images()) {
                for (std::uint32_t s = 1; s <= state + 1; ++s) {
                    ASSERT_EQ(test::readPage(*copy, page, s), model.expected(page, std::min(s, state)))
                        << page << "@" << s;
                }
            }
            // One record per state, counted from 1, so the number of records equals the state
            // number.
            std::vector<std::uint32_t> states;
            copy->fetchDP_ChangeLogs(1, std::nullopt, [&](const auto &record) { states.push_back(record.m_state_num); });
            ASSERT_EQ(states.size(), state);
            EXPECT_EQ(states.back(), state);
            // A fetch from the copied state itself finds its record.
            std::vector<std::uint32_t> last;
            copy->fetchDP_ChangeLogs(state, std::nullopt, [&](const auto &record) { last.push_back(record.m_state_num); });
            EXPECT_EQ(last, std::vector<std::uint32_t>{state});
            // After a further commit the DRAM log ends with that commit's record, so the checks
            // below apply only to an untouched copy.
            if (!fresh) {
                return;
            }
            // The DRAM log ends with the copy's record: the state, no chunk.
            const auto *record = copy->getDRAMChangeLog().getLastChangeLogChunk();
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->m_state_num, state);
            EXPECT_TRUE(record->begin() == record->end());
        }

        // The parameter is the source's page I/O step. Without one the source has no extension
        // space and its pages are copied by storage page number; with two blocks it has one, and
        // its relative index is used.
        class CopyPrefixTest : public ::testing::TestWithParam<std::optional<std::uint64_t>>
        {
        protected:
            test::TempDir m_dir{"tvx-copy"};
            std::string m_src = m_dir.file("src.tvx");
            std::string m_dst = m_dir.file("dst.tvx");
            PageModel m_model{P};

            void SetUp() override { BDevStorage::create(m_src, P, 0, GetParam()); }
        };

        // Takes the source through 12 states, checks the copy against the model, compares the raw
        // pages of both files, and then commits state 13 to the copy to show that it can be
        // written like any other storage.
        TEST_P(CopyPrefixTest, ACopyHoldsEveryCommittedPage)
        {
            {
                // A small meta step: the source and the copy have meta records.
                auto writer = test::openStorage(m_src, AccessType::READ_WRITE, 64);
                for (std::uint32_t s = 1; s <= 12; ++s) {
                    writeState(*writer, m_model, s);
                    ASSERT_TRUE(writer->flush(nullptr));
                }
                writer->close();
            }
            test::startEmbeddedPython();
            copyPrefixFile(m_src, m_dst);
            checkCopy(m_dst, m_model, 12);
            auto src = test::openStorage(m_src, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
            auto dst = test::openStorage(m_dst, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
            const std::uint64_t first = src->hasExtSpace() ? 1 : 0;
            std::uint64_t end = 0;
            src->getDPChangeLog().setStreamPosHead();
            // Leaves end at the page limit of the last record. The assertion below keeps the
            // comparison loop from passing without having compared a page.
            while (const auto *record = src->getDPChangeLog().readChangeLogChunk()) {
                end = record->m_end_storage_page_num;
            }
            ASSERT_GT(end, first);
            for (std::uint64_t page = first; page < end; ++page) {
                ASSERT_TRUE(comparePages(src->getPage_IO(), src->getExtSpace(), dst->getPage_IO(), dst->getExtSpace(),
                                         page))
                    << page;
            }
            // The copy commits on.
            dst.reset();
            auto writer = test::openStorage(m_dst, AccessType::READ_WRITE);
            writeState(*writer, m_model, 13);
            ASSERT_TRUE(writer->flush(nullptr));
            writer->close();
            checkCopy(m_dst, m_model, 13, false);
        }

        // Which state a copy catches depends on timing, so the test takes the state from the copy
        // and cuts the model down to it. State 1 is committed before the thread starts, so that
        // even the earliest copy finds a data-page record.
        TEST_P(CopyPrefixTest, ACopyWhileTheWriterCommitsEqualsOneCommittedState)
        {
            test::startEmbeddedPython();
            std::mutex model_mutex;
            auto writer = test::openStorage(m_src, AccessType::READ_WRITE);
            writeState(*writer, m_model, 1);
            ASSERT_TRUE(writer->flush(nullptr));
            std::atomic<bool> done{false};
            std::thread committer([&] {
                for (std::uint32_t s = 2; s <= 40 && !done; ++s) {
                    // Read without the lock because only this thread changes m_model while it
                    // runs; the main thread just reads it, under the lock.
                    PageModel next = m_model;
                    writeState(*writer, next, s);
                    {
                        // The model is published before the flush. In the other order a copy could
                        // already hold state s while the model still ended at s - 1, and the check
                        // would fail for a correct copy.
                        std::lock_guard lock(model_mutex);
                        m_model = next;
                    }
                    writer->flush(nullptr);
                }
            });
            for (int copy = 0; copy < 3; ++copy) {
                // copyPrefixFile refuses an existing file, so the previous round's copy has to go
                // first.
                std::filesystem::remove(m_dst);
                copyPrefixFile(m_src, m_dst);
                std::uint32_t state = 0;
                {
                    auto result = test::openStorage(m_dst, AccessType::READ_ONLY);
                    state = result->getMaxStateNum();
                }
                PageModel model(P);
                {
                    std::lock_guard lock(model_mutex);
                    model = m_model;
                }
                // The committer may be several states ahead of the copy by now; their images must
                // not be expected in it.
                model.dropAbove(state);
                checkCopy(m_dst, model, state);
            }
            // Ends the committer before state 40 if the copies finish first. A failed ASSERT in
            // checkCopy returns only from checkCopy, so the join is still reached.
            done = true;
            committer.join();
        }

        INSTANTIATE_TEST_SUITE_P(Sources, CopyPrefixTest,
                                 ::testing::Values(std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2 * P)),
                                 [](const auto &info) { return std::string(info.param ? "TwoBlockStep" : "OneBlockStep"); });

        // The source is created but never committed to, and has no extension space.
        class CopyPrefixEdgeTest : public ::testing::Test
        {
        protected:
            test::TempDir m_dir{"tvx-copy"};
            std::string m_src = m_dir.file("src.tvx");
            std::string m_dst = m_dir.file("dst.tvx");

            void SetUp() override
            {
                test::startEmbeddedPython();
                BDevStorage::create(m_src, P, 0, std::nullopt);
            }
            // Creates the destination itself and calls copyTo directly, so a test can choose the
            // step, and a failed copy stays on disk because copyStorage's cleanup is not involved.
            void copyInto(std::optional<std::uint64_t> dst_step)
            {
                BDevStorage::create(m_dst, P, 0, dst_step);
                auto src = test::openStorage(m_src, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
                auto dst = test::openStorage(m_dst, AccessType::READ_WRITE);
                src->copyTo(*dst);
                dst->close();
            }
        };

        // The destination is created without a step and therefore has no extension space. The
        // bytes are compared after both storages are closed, so a write made while closing would
        // show up too.
        TEST_F(CopyPrefixEdgeTest, ADestinationWithoutExtensionSpaceIsRefusedBeforeAnyWrite)
        {
            BDevStorage::create(m_dst, P, 0, std::nullopt);
            const auto before = test::fileBytes(m_dst);
            {
                auto src = test::openStorage(m_src, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
                auto dst = test::openStorage(m_dst, AccessType::READ_WRITE);
                EXPECT_EQ(descOf([&] { src->copyTo(*dst); }),
                          "BDevStorage::copyTo: destination storage must have ext-space initialized");
            }
            EXPECT_EQ(test::fileBytes(m_dst), before);
        }

        // A new storage does have a DRAM record, so copyDRAM_IO returns a state and the copy only
        // fails at the empty data-page log. The same source is tried twice: through copyTo, which
        // leaves the file, and through copyPrefixFile, which removes it.
        TEST_F(CopyPrefixEdgeTest, ASourceNeverCommittedHasNoDataPageLog)
        {
            EXPECT_EQ(descOf([&] { copyInto(2 * P); }), "BDevStorage::copyTo: failed to copy DP changelog");
            // The module's copy removes what it made.
            std::filesystem::remove(m_dst);
            EXPECT_THROW(copyPrefixFile(m_src, m_dst), IOException);
            EXPECT_FALSE(CFile::exists(m_dst));
        }

        // Damages the start of the DRAM change log so that no record can be read from it. copyTo
        // then returns early without an exception, and the destination stays at state 0.
        TEST_F(CopyPrefixEdgeTest, ASourceWithoutDRAMRecordCopiesNothing)
        {
            std::uint64_t log_offset = 0;
            {
                auto src = test::openStorage(m_src, AccessType::READ_ONLY);
                log_offset = src->getConfig().m_dram_changelog_io_offset;
            }
            auto bytes = test::fileBytes(m_src);
            // XOR with 0xFF flips every bit, so the byte changes whatever it held.
            bytes[log_offset + 8] ^= 0xFF;
            test::writeFileBytes(m_src, bytes);
            copyInto(2 * P);
            auto dst = test::openStorage(m_dst, AccessType::READ_WRITE);
            EXPECT_EQ(dst->getMaxStateNum(), 0u);
        }

        // Pages of 4096 against 8192 bytes. Both functions compare the sizes before they touch a
        // page, so the page numbers passed do not matter, and a storage opened read-only can stand
        // as the destination.
        TEST_F(CopyPrefixEdgeTest, PageSizeMismatches)
        {
            test::TempDir other;
            const std::string small = other.file("small.tvx");
            BDevStorage::create(small, 8192, 0, std::nullopt);
            auto a = test::openStorage(m_src, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
            auto b = test::openStorage(small, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
            EXPECT_EQ(descOf([&] { comparePages(a->getPage_IO(), a->getExtSpace(), b->getPage_IO(), b->getExtSpace(), 1); }),
                      "comparePages: page size mismatch between input streams");
            EXPECT_EQ(descOf([&] { copyPageIO(a->getPage_IO(), a->getExtSpace(), b->getPage_IO(), 4, b->getExtSpace()); }),
                      "copyPageIO: page size mismatch between input and output streams");
        }

        // A source of four committed states with an extension space and a small meta step, so that
        // the copy passes through each kind of stream. The destination lies in a directory that
        // SetUp does not make.
        class CopyStorageFaultTest : public ::testing::Test
        {
        protected:
            using Kind = test::FaultFileLayer::EventKind;

            test::TempDir m_dir{"tvx-copy"};
            std::string m_src = m_dir.file("src.tvx");
            std::string m_dst = m_dir.file("out/dst.tvx");
            PageModel m_model{P};
            static constexpr std::uint32_t STATES = 4;

            void SetUp() override
            {
                test::startEmbeddedPython();
                BDevStorage::create(m_src, P, 0, 2 * P);
                auto writer = test::openStorage(m_src, AccessType::READ_WRITE, 64);
                for (std::uint32_t s = 1; s <= STATES; ++s) {
                    writeState(*writer, m_model, s);
                    ASSERT_TRUE(writer->flush(nullptr));
                }
                writer->close();
            }

            // The source is opened beside the layer: only the copy's own calls go through it.
            bool copyThrough(test::FaultFileLayer &layer)
            {
                auto src = test::openStorage(m_src, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
                // Declared after src and so destroyed before it: closing the source also happens
                // outside the layer and adds no events.
                test::ScopedFileLayer scope(layer);
                return copyStorage(*src, m_dst, 2 * P);
            }

            // The lock file counts as well, since the read/write open inside copyStorage makes
            // one.
            bool leftAnything() const
            {
                return std::filesystem::exists(m_dst) || std::filesystem::exists(m_dst + ".lock");
            }
        };

        // Creation included: the config block's write, the new file's first fsync.
        TEST_F(CopyStorageFaultTest, EveryFailedWriteOrFsyncLeavesNoFile)
        {
            // A first run without faults counts the writes and fsyncs of a whole copy. Each of
            // them is then made to fail in a run of its own, so ten writes would mean ten runs.
            std::size_t writes = 0, fsyncs = 0;
            {
                test::FaultFileLayer layer;
                ASSERT_TRUE(copyThrough(layer));
                for (const auto &event : layer.events()) {
                    writes += event.m_kind == Kind::write;
                    fsyncs += event.m_kind == Kind::fsync;
                }
            }
            checkCopy(m_dst, m_model, STATES);
            // Lower bounds that keep the loops below from passing with hardly any fault tried.
            ASSERT_GT(writes, 2u);
            ASSERT_GE(fsyncs, 4u);
            const auto source = test::fileBytes(m_src);
            // Removes the directory as well, so each run starts from the same place as the counted
            // one and its k-th call is the same call.
            std::filesystem::remove_all(m_dir.file("out"));
            for (const Kind kind : {Kind::write, Kind::fsync}) {
                const std::size_t count = kind == Kind::write ? writes : fsyncs;
                // k counts from 1 and includes the last call, so a failure at the very end of the
                // copy is tried too.
                for (std::size_t k = 1; k <= count; ++k) {
                    SCOPED_TRACE(::testing::Message() << (kind == Kind::write ? "write " : "fsync ") << k);
                    test::FaultFileLayer layer;
                    if (kind == Kind::write) {
                        layer.failWrite(k);
                    } else {
                        layer.failFsync(k);
                    }
                    EXPECT_THROW(copyThrough(layer), AbstractException);
                    EXPECT_FALSE(leftAnything());
                    std::filesystem::remove_all(m_dir.file("out"));
                }
            }
            // No failed run may have changed the source.
            EXPECT_EQ(test::fileBytes(m_src), source);
        }

        // The link points to a target that does not exist, so following it would create the
        // target. The copy has to report false, leave the link as it is, and do so before the
        // layer records a single event.
        TEST_F(CopyStorageFaultTest, ALinkAtTheOutputIsNeitherFollowedNorReplaced)
        {
            // Made by hand here, as the link has to be in place before the copy starts.
            std::filesystem::create_directories(m_dir.file("out"));
            const std::string target = m_dir.file("out/target");
            std::filesystem::create_symlink(target, m_dst);
            test::FaultFileLayer layer;
            EXPECT_FALSE(copyThrough(layer));
            EXPECT_TRUE(std::filesystem::is_symlink(m_dst));
            EXPECT_FALSE(std::filesystem::exists(target));
            EXPECT_TRUE(layer.events().empty());
        }

        // Follows three chunks through both helpers. The one at 300 is refused by the filter, so
        // its map entry is not used; the one at 100 moves to 1000; the one at 200 is not in the
        // map and ends up among the chunks to append.
        TEST(DRAMChunkTranslation, MappedChunksAreOverwrittenOthersAppended)
        {
            DRAM_ChunkMap chunks;
            chunks[100] = std::vector<std::byte>(30, std::byte{1});
            chunks[200] = std::vector<std::byte>(30, std::byte{2});
            chunks[300] = std::vector<std::byte>(30, std::byte{3});
            const ChunkAddressMap map{{100, 1000}, {300, 3000}};
            // end points one past the image, so end[-1] is its last byte, the fill value of the
            // chunk.
            const auto kept = filterDRAM_Chunks(chunks, [](const o_dram_chunk_header &, const std::byte *end) {
                return end[-1] != std::byte{3};
            });
            // The filter thins out the map it is given and also returns the rest, so both must
            // hold two chunks.
            EXPECT_EQ(chunks.size(), 2u);
            EXPECT_EQ(kept.size(), 2u);
            const auto [in_place, appended] = translateDRAM_Chunks(kept, map);
            ASSERT_EQ(in_place.size(), 1u);
            EXPECT_EQ(in_place.count(1000), 1u);
            ASSERT_EQ(appended.size(), 1u);
            EXPECT_EQ(appended[0][0], std::byte{2});
        }

    }
}
