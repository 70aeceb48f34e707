/*
 * Checks how DRAM pages go to blocks of a file and come back, by comparing the file's bytes and
 * the page map with images that the helpers build by hand. A writer sets pages, flushes them at a
 * state number together with a change-log record, then syncs; a reader on its own file handle
 * either loads from the start or follows new records in two steps, fetch and apply. Many
 * expectations are exact block addresses, because the choice between reusing a block and appending
 * one is what keeps the last durable state readable after a crash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/utils/murmurhash.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/StreamFile.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::byte>;
        using test::descOf;
        using Log = DRAM_IOStream::ChangeLogStreamT;
        using LogRecord = DRAM_IOStream::ChangeLogT;

        constexpr std::uint32_t B = 16384;
        // A chunk is a 4-byte size field, a 20-byte header and these 16352 bytes: 16376 in all, 8
        // short of the block. Any other page size makes load refuse the file as unaligned.
        constexpr std::uint32_t P = B - 32;
        constexpr std::uint64_t DRAM_AT = 4096;
        // The change log's first block sits between the DRAM stream's first and second, so the
        // DRAM blocks are not contiguous: blockAt(0) = 4096, blockAt(1) = 36864, blockAt(2) =
        // 53248. This numbering holds while the log stays within its first block; a test that made
        // the log append a block would shift the later ones.
        constexpr std::uint64_t LOG_AT = 4096 + B;
        // Blocks placed behind the two first blocks, in order.
        constexpr std::uint64_t blockAt(unsigned n) { return n == 0 ? DRAM_AT : 4096 + (n + 1) * std::uint64_t(B); }

        // The texts that descOf returns end in a newline, so the expected ones carry it as well.
        const std::string DECODE_ERROR = "Data decoding error: corrupt data detected\n";

        // 41 is odd, so two seeds below 256 differ in every byte of the page; a page from the
        // wrong state cannot match by chance. Seed 1 starts 44, 51, 58.
        Bytes pageBytes(unsigned seed)
        {
            Bytes bytes(P);
            for (std::size_t i = 0; i < P; ++i) {
                bytes[i] = std::byte(static_cast<unsigned char>(seed * 41 + i * 7 + 3));
            }
            return bytes;
        }

        // A whole chunk image: size field, header, page bytes.
        Bytes chunkImage(std::uint64_t page_num, std::uint32_t state_num, const Bytes &page)
        {
            // Built by hand rather than through the stream, so that a change of the on-disk layout
            // shows up as a failing comparison. The size field counts what follows it, header and
            // page, hence P + 20 inside an image of P + 24. The offsets are 4 for the hash, 12 for
            // the state, 16 for the page number and 24 for the page. The hash seed is the sum of
            // page and state, 13 for page 9 at state 4.
            Bytes image(P + 24);
            const std::uint32_t size = P + 20;
            std::memcpy(image.data(), &size, 4);
            const std::uint64_t hash = murmurhash64A(page.data(), P, page_num + state_num);
            std::memcpy(image.data() + 4, &hash, 8);
            std::memcpy(image.data() + 12, &state_num, 4);
            std::memcpy(image.data() + 16, &page_num, 8);
            std::memcpy(image.data() + 24, page.data(), P);
            return image;
        }

        Bytes logRecord(std::uint32_t state_num, std::vector<std::uint64_t> addresses)
        {
            ChangeLogData data(std::move(addresses), false, false, false);
            Bytes bytes;
            LogRecord::buildIn(bytes, data, state_num);
            return bytes;
        }

        // Use the reference only while `bytes` lives. Passing a temporary is fine within one call,
        // since it lasts to the end of the full expression.
        const LogRecord &recordOf(const Bytes &bytes) { return LogRecord::fromChunk(bytes.data(), bytes.size()); }

        // A null record and a record without addresses both give an empty vector; a test that must
        // tell them apart looks at the record itself too.
        std::vector<std::uint64_t> valuesOf(const LogRecord *record)
        {
            return record ? std::vector<std::uint64_t>(record->begin(), record->end()) : std::vector<std::uint64_t>{};
        }

        std::string pageMap(const DRAM_IOStream &dram)
        {
            std::ostringstream out;
            dram.dumpPageMap(out);
            return out.str();
        }

        Bytes pageOf(DRAM_IOStream &dram, std::uint64_t page_num)
        {
            const auto *bytes = static_cast<const std::byte *>(dram.getDRAMPrefix()->update(page_num, false));
            return Bytes(bytes, bytes + P);
        }

        // The `true` marks the page dirty, which is what makes the next flushUpdates write it;
        // pageOf passes `false`, so looking at a page adds nothing to a commit.
        void setPage(DRAM_IOStream &dram, std::uint64_t page_num, const Bytes &bytes)
        {
            std::memcpy(dram.getDRAMPrefix()->update(page_num, true), bytes.data(), P);
        }

        // A file with its DRAM I/O stream and DRAM change log.
        struct Opened
        {
            // The order of the members matters: destruction runs backwards, so both streams go
            // before the file they were built on.
            std::unique_ptr<CFile> file;
            std::unique_ptr<Log> log;
            std::unique_ptr<DRAM_IOStream> dram;

            // The storage's order: chunks and record, fsync, the log's last block, fsync.
            void commit(std::uint32_t state_num, const std::vector<std::pair<std::uint64_t, unsigned>> &pages = {})
            {
                for (const auto &[page_num, seed] : pages) {
                    setPage(*dram, page_num, pageBytes(seed));
                }
                // The chunks must be durable before the record that lists them. With a single
                // fsync after both, a power loss could leave the record in place and its chunks
                // missing.
                dram->flushUpdates(state_num, *log);
                file->fsync();
                // The new record reaches the file here. A test that stops after the first fsync
                // therefore leaves a file whose last record is still the previous commit's.
                log->flush(true);
                file->fsync();
            }

            void close()
            {
                dram->close();
                log->close();
            }
        };

        class DRAM_IOStreamTest : public ::testing::Test
        {
        protected:
            std::unique_ptr<test::StreamFile> m_file = makeFile();

            // The initial size leaves room for the first block of the DRAM stream and of the log,
            // so the first appended block starts at 4096 + 2 * B, which is blockAt(1).
            static std::unique_ptr<test::StreamFile> makeFile()
            {
                return std::make_unique<test::StreamFile>(4096, 4096 + 2 * B, "tvx-dram");
            }

            // Opens a file handle of its own at each call, so a writer and a reader can work on
            // the same file side by side. With `load` false the log stays at its start and no page
            // is mapped, for tests that read the log themselves or need no pages.
            Opened open(AccessType access, std::optional<std::uint32_t> limit = std::nullopt, bool load = true)
            {
                Opened opened;
                opened.file = m_file->open(access);
                const bool writes = access == AccessType::READ_WRITE;
                auto tail = writes ? m_file->tailFunction(*opened.file) : BlockIOStream::TailFunction();
                opened.log = std::make_unique<Log>(*opened.file, LOG_AT, B, tail, access);
                opened.dram = std::make_unique<DRAM_IOStream>(*opened.file, DRAM_AT, B, tail, access, P);
                if (writes) {
                    // These are raw pointers to streams that `opened` owns; track({}) lets go of
                    // them before the streams die.
                    m_file->track({opened.log.get(), opened.dram.get()});
                }
                if (load) {
                    opened.dram->load(*opened.log, limit);
                }
                return opened;
            }

            // Chunks appended as given, and one change-log record per (state, chunk indexes).
            void writeChunks(const std::vector<Bytes> &images,
                             const std::vector<std::pair<std::uint32_t, std::vector<unsigned>>> &records)
            {
                // On a new file this loads nothing, so the images land in order: images[0] in
                // blockAt(0), images[1] in blockAt(1), and so on. The indexes in `records` count
                // on that. Records are appended directly, without flushUpdates, so a test can list
                // whatever it wants, or write chunks that no record names.
                auto opened = open(AccessType::READ_WRITE);
                appendDRAM_IOChunks(*opened.dram, images);
                for (const auto &[state_num, indexes] : records) {
                    std::vector<std::uint64_t> addresses;
                    for (unsigned index : indexes) {
                        addresses.push_back(blockAt(index));
                    }
                    opened.log->appendChangeLog(recordOf(logRecord(state_num, addresses)));
                }
                // Nothing above flushes the log explicitly; closing is what leaves the records in
                // the file for the next open.
                opened.close();
                m_file->track({});
            }

            // Page 1 at states 3, 5 and 7, each in a chunk of its own, each listed in its record.
            void writeThreeVersions()
            {
                // State and block index convert both ways: index = (state - 3) / 2 and state = 3 +
                // 2 * index, so state 5 is in blockAt(1). The seed equals the state, which lets a
                // test tell from the page bytes which version was loaded.
                writeChunks({chunkImage(1, 3, pageBytes(3)), chunkImage(1, 5, pageBytes(5)),
                             chunkImage(1, 7, pageBytes(7))},
                            {{3, {0}}, {5, {1}}, {7, {2}}});
            }

            // The size field stays at its full value, so the block still reads as a chunk that
            // fills it; the zero header is what makes the chunk count as trash.
            Bytes trashImage() const
            {
                Bytes image(P + 24, std::byte(0));
                const std::uint32_t size = P + 20;
                std::memcpy(image.data(), &size, 4);
                return image;
            }
        };

        TEST_F(DRAM_IOStreamTest, AChunkFillsOneBlockWithItsHashedPage)
        {
            auto opened = open(AccessType::READ_WRITE);
            // The stream's first block exists from the start and is used before one is appended,
            // so the chunk lands at DRAM_AT itself.
            opened.commit(4, {{9, 1}});
            EXPECT_EQ(m_file->bytes(DRAM_AT, P + 24), chunkImage(9, 4, pageBytes(1)));
            EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()), std::vector<std::uint64_t>{DRAM_AT});
            EXPECT_EQ(std::uint32_t{opened.log->getLastChangeLogChunk()->m_state_num}, 4u);
            EXPECT_EQ(getDRAM_ChunkStateNum(chunkImage(9, 4, pageBytes(1))), 4u);
            m_file->track({});
        }

        // Trashing follows from the state alone: chunks above the limit would verify and could
        // come back on a later load, so a writer must destroy them. Older versions, such as state
        // 3 under limit 5, are left whole. A read-only stream trashes nothing.
        TEST_F(DRAM_IOStreamTest, LoadKeepsTheNewestVersionUpToTheLimitAndTheNextCommitTrashesTheRest)
        {
            struct Case
            {
                // None means the state of the log's last record, 7 here, so it must behave like
                // the explicit 7.
                std::optional<std::uint32_t> limit;
                AccessType access;
                std::optional<unsigned> state; // of page 1; none: absent
                std::vector<unsigned> trashed; // chunk indexes, by the next commit
            };
            const std::vector<Case> cases = {
                {std::nullopt, AccessType::READ_WRITE, 7, {}},
                {7, AccessType::READ_WRITE, 7, {}},
                {5, AccessType::READ_WRITE, 5, {2}},
                {5, AccessType::READ_ONLY, 5, {}},
                {3, AccessType::READ_WRITE, 3, {1, 2}},
                {2, AccessType::READ_WRITE, std::nullopt, {0, 1, 2}},
                {2, AccessType::READ_ONLY, std::nullopt, {}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.limit ? int(*c.limit) : -1);
                SCOPED_TRACE(c.access == AccessType::READ_WRITE ? "read/write" : "read-only");
                m_file = makeFile();
                writeThreeVersions();
                auto opened = open(c.access, c.limit);
                if (c.state) {
                    // For state 5 this is (5 - 3) / 2 = 1, so the map must name address 36864.
                    const unsigned index = (*c.state - 3) / 2;
                    EXPECT_EQ(pageMap(*opened.dram), "(1: state_num=" + std::to_string(*c.state) +
                                                          ", address=" + std::to_string(blockAt(index)) + "),");
                    EXPECT_EQ(pageOf(*opened.dram, 1), pageBytes(*c.state));
                } else {
                    EXPECT_EQ(pageMap(*opened.dram), "");
                    EXPECT_TRUE(opened.dram->empty());
                }
                // Opening writes nothing.
                EXPECT_EQ(opened.dram->getRandOpsCount(), 0u);
                for (unsigned index = 0; index < 3; ++index) {
                    EXPECT_EQ(m_file->bytes(blockAt(index), P + 24),
                              chunkImage(1, 3 + 2 * index, pageBytes(3 + 2 * index)));
                }
                if (c.access == AccessType::READ_WRITE) {
                    // Mapped and reusable blocks together: all three.
                    EXPECT_EQ(opened.dram->getAllocatedSize(), 3u * B);
                    // No page is dirty, so whatever this commit overwrites in place is a trash
                    // write, and the counter equals the number of trashed chunks: 1 for limit 5, 2
                    // for limit 3, 3 for limit 2.
                    opened.commit(8);
                    EXPECT_EQ(opened.dram->getRandOpsCount(), c.trashed.size());
                    opened.close();
                }
                for (unsigned index = 0; index < 3; ++index) {
                    const bool trashed = std::find(c.trashed.begin(), c.trashed.end(), index) != c.trashed.end();
                    EXPECT_EQ(m_file->bytes(blockAt(index), P + 24),
                              trashed ? trashImage() : chunkImage(1, 3 + 2 * index, pageBytes(3 + 2 * index)))
                        << index;
                }
                m_file->track({});
            }
        }

        TEST_F(DRAM_IOStreamTest, WhatTheLoadedStateSupersededWaitsForTheSecondCommit)
        {
            writeThreeVersions();
            auto opened = open(AccessType::READ_WRITE, 5);
            // Taken after the load, this is 69632, the address of blockAt(3): one more block of
            // growth means that the page was appended and no old block taken.
            const std::uint64_t size = m_file->size();
            // The state-3 chunk is what a power loss falls back to should record 5
            // not be durable: held. The state-7 one is trashed, and protected from
            // reuse as the log's last record lists it. So the page goes to a new block.
            opened.commit(8, {{2, 8}});
            EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()), std::vector<std::uint64_t>{blockAt(3)});
            EXPECT_EQ(m_file->size(), size + B);
            EXPECT_EQ(opened.dram->getRandOpsCount(), 1u);
            EXPECT_EQ(m_file->bytes(blockAt(0), P + 24), chunkImage(1, 3, pageBytes(3)));
            EXPECT_EQ(m_file->bytes(blockAt(2), P + 24), trashImage());
            // Commit 8 synced record 5: the state-3 block is reused now.
            opened.commit(9, {{2, 9}});
            EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()), std::vector<std::uint64_t>{blockAt(0)});
            EXPECT_EQ(m_file->size(), size + B);
            EXPECT_EQ(opened.dram->getRandOpsCount(), 2u);
            m_file->track({});
        }

        // Loading to state 5 leaves the log standing before record 7. If the next record went
        // behind it, a later load would still meet state 7, which the writer had given up.
        TEST_F(DRAM_IOStreamTest, ARecordAboveTheLimitIsWrittenOverByTheNextOne)
        {
            writeThreeVersions();
            {
                auto opened = open(AccessType::READ_WRITE, 5);
                opened.commit(6, {{2, 6}});
                opened.close();
                m_file->track({});
            }
            // Not loaded, because load would read the log to its end and leave no record for the
            // loop below.
            auto opened = open(AccessType::READ_ONLY, std::nullopt, false);
            std::vector<std::uint32_t> states;
            while (const LogRecord *record = opened.log->readChangeLogChunk()) {
                states.push_back(std::uint32_t(record->m_state_num));
            }
            EXPECT_EQ(states, (std::vector<std::uint32_t>{3, 5, 6}));
        }

        // Valid chunks alone do not count: without a record there is no committed state to load up
        // to. This is what a crash during the very first commit can leave behind.
        TEST_F(DRAM_IOStreamTest, ALogWithoutRecordsLoadsNothing)
        {
            writeChunks({chunkImage(1, 3, pageBytes(3)), chunkImage(2, 3, pageBytes(4))}, {});
            for (const auto access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
                auto opened = open(access);
                EXPECT_TRUE(opened.dram->empty());
                EXPECT_EQ(pageMap(*opened.dram), "");
                EXPECT_EQ(opened.dram->getRandOpsCount(), 0u);
                // Address P is page 1, for which a valid chunk lies in the file. That the
                // allocator hands it out shows that the chunk was not taken into the DRAM space.
                EXPECT_EQ(opened.dram->getDRAMAllocator()->tryAlloc(P, 0, false, 0, 0), Allocator::Address(P));
            }
            EXPECT_EQ(m_file->bytes(blockAt(1), P + 24), chunkImage(2, 3, pageBytes(4)));
        }

        // A page's DRAM address is its number times P. With pages 1 and 3 loaded, allocation must
        // fill the gap at 2 * P first, then skip 3 * P and go on at 4 * P; handing out a loaded
        // page would let new data overwrite it.
        TEST_F(DRAM_IOStreamTest, LoadMarksTheLoadedPagesAllocatedAndTheGapsFree)
        {
            writeChunks({chunkImage(1, 1, pageBytes(1)), chunkImage(3, 1, pageBytes(3))}, {{1, {0, 1}}});
            auto opened = open(AccessType::READ_ONLY);
            auto &allocator = *opened.dram->getDRAMAllocator();
            EXPECT_TRUE(allocator.isAllocated(P, nullptr));
            EXPECT_TRUE(allocator.isAllocated(3 * P, nullptr));
            EXPECT_EQ(allocator.tryAlloc(P, 0, false, 0, 0), Allocator::Address(2 * P));
            EXPECT_EQ(allocator.tryAlloc(P, 0, false, 0, 0), Allocator::Address(4 * P));
        }

        // A chunk is turned down when the page already holds a newer state, not an equal one. Both
        // chunks are at state 2 and blocks are read in order, so the second replaces the first.
        TEST_F(DRAM_IOStreamTest, AmongEqualStatesTheChunkReadLastWins)
        {
            writeChunks({chunkImage(1, 2, pageBytes(1)), chunkImage(1, 2, pageBytes(2))}, {{2, {0, 1}}});
            auto opened = open(AccessType::READ_WRITE);
            EXPECT_EQ(pageOf(*opened.dram, 1), pageBytes(2));
            EXPECT_EQ(pageMap(*opened.dram), "(1: state_num=2, address=" + std::to_string(blockAt(1)) + "),");
            m_file->track({});
        }

        TEST_F(DRAM_IOStreamTest, AChunkWithDamagedPageBytesIsNotLoaded)
        {
            writeThreeVersions();
            // Byte 100 of the page with seed 7 is (287 + 700 + 3) mod 256 = 222, so writing 0x5A,
            // 90, really changes it and the hash fails. The load then falls back to the version of
            // state 5, although the last record is at state 7.
            m_file->poke(blockAt(2) + 24 + 100, {std::byte(0x5A)});
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                auto opened = open(access);
                EXPECT_EQ(pageOf(*opened.dram, 1), pageBytes(5));
                if (access == AccessType::READ_WRITE) {
                    // Never valid again: reusable, but not worth a write.
                    opened.commit(8);
                    EXPECT_EQ(opened.dram->getRandOpsCount(), 0u);
                    opened.close();
                    EXPECT_EQ(m_file->bytes(blockAt(2) + 24 + 100, 1), Bytes{std::byte(0x5A)});
                }
                m_file->track({});
            }
        }

        // Null takes all three header fields at zero, whatever page bytes follow: the first image
        // keeps its page and is still refused. A zero page number or a zero state by itself is
        // legal, as the two valid images show.
        TEST_F(DRAM_IOStreamTest, ANullHeaderIsNeverValid)
        {
            Bytes image = chunkImage(0, 0, pageBytes(1));
            std::memset(image.data() + 4, 0, 20);
            EXPECT_FALSE(isDRAM_ChunkValid(P, image));
            EXPECT_FALSE(isDRAM_ChunkValid(P, trashImage()));
            EXPECT_TRUE(isDRAM_ChunkValid(P, chunkImage(0, 1, pageBytes(1))));
            EXPECT_TRUE(isDRAM_ChunkValid(P, chunkImage(1, 0, pageBytes(1))));
            auto opened = open(AccessType::READ_WRITE, std::nullopt, false);
            EXPECT_EQ(opened.dram->getTrashDRAMPage(), trashImage());
            m_file->track({});
        }

        // Too few bytes is an error, unlike a wrong hash, which gives false. One image lacks its
        // last page byte; the other, of 10 bytes, ends inside the header and must raise the same
        // text.
        TEST_F(DRAM_IOStreamTest, TooFewPageBytesAreRefused)
        {
            const Bytes image = chunkImage(1, 1, pageBytes(1));
            const Bytes short_image(image.begin(), image.end() - 1);
            const Bytes tiny(10, std::byte(1));
            for (const Bytes *bytes : {&short_image, &tiny}) {
                EXPECT_EQ(descOf<IOException>([&] { isDRAM_ChunkValid(P, *bytes); }),
                          "isDRAM_ChunkValid: invalid chunk size\n");
            }
            // The hash 1 is arbitrary: the length must be checked before the bytes are hashed,
            // since hashing first would read past `end`.
            o_dram_chunk_header header(1, 1, 1);
            EXPECT_EQ(descOf<IOException>(
                          [&] { isDRAM_ChunkValid(P, header, image.data() + 24, image.data() + image.size() - 1); }),
                      "isDRAM_ChunkValid: invalid chunk size\n");
            // The state number takes bytes 12 to 15 of an image, so 15 bytes stop one short of it.
            EXPECT_EQ(descOf<IOException>([&] { getDRAM_ChunkStateNum(Bytes(15)); }), DECODE_ERROR);
        }

        // The log must get a record for each state even when no page changed, or a reader would
        // not learn that the state was reached. Nothing else may move: the record fits the log's
        // block, so the file keeps its size, and no data block is touched.
        TEST_F(DRAM_IOStreamTest, ACommitWithoutDirtyPagesAppendsAnEmptyRecord)
        {
            auto opened = open(AccessType::READ_WRITE);
            opened.commit(1, {{1, 1}});
            const std::uint64_t size = m_file->size();
            const Bytes block = m_file->bytes(DRAM_AT, B);
            opened.commit(2);
            const LogRecord *last = opened.log->getLastChangeLogChunk();
            EXPECT_EQ(std::uint32_t{last->m_state_num}, 2u);
            EXPECT_TRUE(valuesOf(last).empty());
            EXPECT_EQ(m_file->size(), size);
            EXPECT_EQ(m_file->bytes(DRAM_AT, B), block);
            EXPECT_EQ(opened.dram->getRandOpsCount(), 0u);
            m_file->track({});
        }

        TEST_F(DRAM_IOStreamTest, ABlockOfTheLastCommitIsReusedOnlyByTheOneAfterTheNext)
        {
            auto opened = open(AccessType::READ_WRITE);
            const std::uint64_t page = 1;
            struct Step
            {
                std::uint32_t state;
                std::uint64_t address;
            };
            // Rewritten at every commit, the page alternates between two blocks.
            for (const auto &step : {Step{1, blockAt(0)}, Step{2, blockAt(1)}, Step{3, blockAt(0)},
                                     Step{4, blockAt(1)}, Step{5, blockAt(0)}}) {
                SCOPED_TRACE(step.state);
                opened.commit(step.state, {{page, step.state}});
                EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()), std::vector<std::uint64_t>{step.address});
                EXPECT_EQ(opened.dram->getAllocatedSize(), (step.state == 1 ? 1u : 2u) * B);
            }
            EXPECT_EQ(opened.dram->getRandOpsCount(), 3u);
            opened.close();
            m_file->track({});
            auto reader = open(AccessType::READ_ONLY);
            EXPECT_EQ(pageOf(*reader.dram, page), pageBytes(5));
        }

        // A at 1, C at 2, then A and B at 3: A's state-1 chunk stays untouched during commit 3.
        TEST_F(DRAM_IOStreamTest, AChunkSupersededByACommitWaitsForTheNextState)
        {
            const std::uint64_t A = 1, B_PAGE = 2, C = 3;
            auto opened = open(AccessType::READ_WRITE);
            opened.commit(1, {{A, 1}});
            opened.commit(2, {{C, 2}});
            // Record 2 lists only blockAt(1), so protecting the last record's chunks would not
            // save blockAt(0). It is saved by the rule that a block superseded by state 3 is not
            // free within commit 3. Without that rule the second page could land on A's state-1
            // chunk, and a crash before record 3 would lose A altogether.
            opened.commit(3, {{A, 3}, {B_PAGE, 3}});
            EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()),
                      (std::vector<std::uint64_t>{blockAt(2), blockAt(3)}));
            EXPECT_EQ(m_file->bytes(blockAt(0), P + 24), chunkImage(A, 1, pageBytes(1)));
            // Three mapped pages plus the block that waits for reuse.
            EXPECT_EQ(opened.dram->getAllocatedSize(), 4u * B);
            // Record 3 is durable now: the next state may take the block.
            opened.commit(4, {{C, 4}});
            EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()), std::vector<std::uint64_t>{blockAt(0)});
            m_file->track({});
        }

        // The chunks of commit 3 are synced but its record is not yet flushed. Both survival modes
        // must give the same result: the load stops at the last record, state 2, so chunks of
        // state 3 are passed over even when they lie whole in the file.
        TEST_F(DRAM_IOStreamTest, ACrashBeforeTheRecordOfACommitKeepsThePagesOfTheLastOne)
        {
            using Fault = test::FaultFileLayer;
            const std::uint64_t A = 1, B_PAGE = 2, C = 3;
            for (const auto survival : {Fault::Survival::none, Fault::Survival::flushed}) {
                m_file = makeFile();
                {
                    Fault fault;
                    test::ScopedFileLayer scope(fault);
                    // Opened after the fault layer is in place, so that its file goes through the
                    // layer, and destroyed before it. The streams' destruction must write nothing,
                    // or it would complete the commit that the crash interrupts.
                    auto opened = open(AccessType::READ_WRITE);
                    opened.commit(1, {{A, 1}});
                    opened.commit(2, {{C, 2}});
                    setPage(*opened.dram, A, pageBytes(3));
                    setPage(*opened.dram, B_PAGE, pageBytes(3));
                    opened.dram->flushUpdates(3, *opened.log);
                    opened.file->fsync();
                    fault.die(survival);
                }
                m_file->track({});
                auto reader = open(AccessType::READ_ONLY);
                EXPECT_EQ(pageMap(*reader.dram), "(1: state_num=1, address=" + std::to_string(blockAt(0)) +
                                                     "),(3: state_num=2, address=" + std::to_string(blockAt(1)) +
                                                     "),");
                EXPECT_EQ(pageOf(*reader.dram, A), pageBytes(1));
                EXPECT_EQ(pageOf(*reader.dram, C), pageBytes(2));
            }
        }

        // The steps of a follower, in order: refresh makes the log see what the writer added,
        // beginApplyChanges reads records and chunk images, completeApplyChanges puts them into
        // the pages. Pages keep their old contents until the last step.
        TEST_F(DRAM_IOStreamTest, AFollowerAppliesTheChunksOfNewRecords)
        {
            auto writer = open(AccessType::READ_WRITE);
            writer.commit(1, {{1, 1}, {2, 1}});
            auto reader = open(AccessType::READ_ONLY);
            EXPECT_EQ(pageOf(*reader.dram, 1), pageBytes(1));

            writer.commit(2, {{1, 2}});
            // Page 2 goes into blockAt(0), where page 1 lay at state 1. The reader still maps page
            // 1 there, but it works on its copy in memory, so the old contents stay readable until
            // the apply.
            writer.commit(3, {{2, 3}});
            EXPECT_TRUE(reader.log->refresh());
            EXPECT_EQ(reader.dram->beginApplyChanges(*reader.log), std::optional<std::uint32_t>(3));
            // Fetching changes nothing yet.
            EXPECT_EQ(pageOf(*reader.dram, 1), pageBytes(1));
            EXPECT_TRUE(reader.dram->completeApplyChanges(3));
            EXPECT_EQ(pageOf(*reader.dram, 1), pageBytes(2));
            EXPECT_EQ(pageOf(*reader.dram, 2), pageBytes(3));
            EXPECT_EQ(pageMap(*reader.dram), pageMap(*writer.dram));
            // With no further record there is no state to report, and completing an empty fetch
            // succeeds and changes nothing.
            EXPECT_EQ(reader.dram->beginApplyChanges(*reader.log), std::nullopt);
            EXPECT_TRUE(reader.dram->completeApplyChanges(3));
            m_file->track({});
        }

        TEST_F(DRAM_IOStreamTest, ApplyingAChunkAboveTheTargetState)
        {
            struct Case
            {
                std::uint32_t target;
                bool result;
                bool applied;
            };
            // The fetched chunk is at state 3.
            for (const auto &c : {Case{3, true, true}, Case{2, true, false}, Case{1, false, false}}) {
                SCOPED_TRACE(c.target);
                m_file = makeFile();
                auto writer = open(AccessType::READ_WRITE);
                writer.commit(1, {{2, 1}});
                auto reader = open(AccessType::READ_ONLY);
                writer.commit(3, {{2, 3}});
                ASSERT_TRUE(reader.log->refresh());
                ASSERT_EQ(reader.dram->beginApplyChanges(*reader.log), std::optional<std::uint32_t>(3));
                EXPECT_EQ(reader.dram->completeApplyChanges(c.target), c.result);
                EXPECT_EQ(pageOf(*reader.dram, 2), pageBytes(c.applied ? 3 : 1));
                m_file->track({});
            }
        }

        TEST_F(DRAM_IOStreamTest, ATornFetchedChunkFailsTheApply)
        {
            auto writer = open(AccessType::READ_WRITE);
            writer.commit(1, {{2, 1}});
            auto reader = open(AccessType::READ_ONLY);
            writer.commit(2, {{2, 2}, {4, 2}});
            // This must come before beginApplyChanges, which copies the images into memory; a
            // later change to the file would go unnoticed. Byte 7 of the page with seed 2 is 134,
            // so 0xA5, 165, breaks the hash.
            m_file->poke(blockAt(1) + 24 + 7, {std::byte(0xA5)});
            ASSERT_TRUE(reader.log->refresh());
            ASSERT_EQ(reader.dram->beginApplyChanges(*reader.log), std::optional<std::uint32_t>(2));
            // False does not mean that nothing happened: page 4 is already at state 2 while page 2
            // is still at state 1. The pages are a mix of states until a retry succeeds.
            EXPECT_FALSE(reader.dram->completeApplyChanges(2));
            EXPECT_EQ(pageOf(*reader.dram, 2), pageBytes(1));
            EXPECT_EQ(pageOf(*reader.dram, 4), pageBytes(2));
            m_file->track({});
        }

        // A fetch either succeeds as a whole or leaves no trace. The log position has to go back
        // because the caller retries from there; left behind the record, the next fetch would skip
        // it and lose its pages.
        TEST_F(DRAM_IOStreamTest, AFailedFetchSetsTheLogBackAndKeepsNoChunk)
        {
            struct Case
            {
                const char *name;
                Bytes record;
                std::string desc; // empty: any text
            };
            const Bytes damaged(7, std::byte(0));
            const std::vector<Case> cases = {
                {"a chunk beyond the file", logRecord(2, {DRAM_AT, 1ull << 40}), ""},
                {"a damaged record", damaged, DECODE_ERROR},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                m_file = makeFile();
                auto writer = open(AccessType::READ_WRITE);
                writer.commit(1, {{2, 1}});
                auto reader = open(AccessType::READ_ONLY);
                // A record of state 2 as given, in place of the one a commit would append.
                writer.log->addChunk(static_cast<std::uint32_t>(c.record.size()));
                writer.log->appendToChunk(c.record.data(), c.record.size());
                writer.log->flush(true);
                ASSERT_TRUE(reader.log->refresh());
                const auto before = reader.log->getStreamPos();
                DRAM_IOStream::ChunkMap chunks;
                const std::string desc =
                    descOf<IOException>([&] { fetchDRAM_IOChanges(*reader.dram, *reader.log, chunks, {}); });
                if (!c.desc.empty()) {
                    EXPECT_EQ(desc, c.desc);
                }
                EXPECT_EQ(reader.log->getStreamPos(), before);
                EXPECT_TRUE(chunks.empty());
                // The log was set back, so the member function meets the same record and fails
                // again. The true that follows means that no fetched chunk was refused, not that
                // state 2 was reached.
                EXPECT_THROW(reader.dram->beginApplyChanges(*reader.log), IOException);
                EXPECT_TRUE(reader.dram->completeApplyChanges(2));
                EXPECT_EQ(pageOf(*reader.dram, 2), pageBytes(1));
                m_file->track({});
            }
        }

        // Record 2 lists two chunks, record 3 none, and record 4 one, in the reused blockAt(0):
        // three addresses in all. The callback must see record 3 too, although it brings no chunk.
        TEST_F(DRAM_IOStreamTest, FetchHandsEachRecordToTheCallbackAndReadsEveryListedChunk)
        {
            auto writer = open(AccessType::READ_WRITE);
            writer.commit(1, {{2, 1}});
            auto reader = open(AccessType::READ_ONLY);
            writer.commit(2, {{2, 2}, {5, 2}});
            writer.commit(3);
            writer.commit(4, {{5, 4}});
            ASSERT_TRUE(reader.log->refresh());
            std::vector<std::uint32_t> seen;
            DRAM_IOStream::ChunkMap chunks;
            const auto state = fetchDRAM_IOChanges(
                *reader.dram, *reader.log, chunks, [&](const LogRecord &record) { seen.push_back(record.m_state_num); });
            EXPECT_EQ(state, std::optional<std::uint32_t>(4));
            EXPECT_EQ(seen, (std::vector<std::uint32_t>{2, 3, 4}));
            ASSERT_EQ(chunks.size(), 3u);
            for (const auto &[address, image] : chunks) {
                EXPECT_EQ(image, m_file->bytes(address, P + 24));
            }
            m_file->track({});
        }

        // Calls made on the wrong kind of stream. flush is refused even on the writer, since pages
        // written without a state and a record could not be found by a load.
        TEST_F(DRAM_IOStreamTest, TheFailureTable)
        {
            auto writer = open(AccessType::READ_WRITE);
            writer.commit(1, {{1, 1}});
            auto reader = open(AccessType::READ_ONLY);
            EXPECT_EQ(descOf<IOException>([&] { reader.dram->flushUpdates(2, *reader.log); }),
                      "DRAM_IOStream::flushUpdates error: read-only stream\n");
            EXPECT_EQ(descOf<InternalException>([&] { writer.dram->beginApplyChanges(*writer.log); }),
                      "DRAM_IOStream::applyChanges require read-only stream\n");
            EXPECT_EQ(descOf<IOException>([&] { writer.dram->flush(); }), "DRAM_IOStream::flush not allowed\n");
            EXPECT_EQ(descOf<IOException>([&] { reader.dram->getAllocatedSize(); }),
                      "DRAM_IOStream::getAllocatedSize require read/write stream\n");
            m_file->track({});
        }

        TEST_F(DRAM_IOStreamTest, AChunkThatDoesNotFillItsBlockFailsTheLoad)
        {
            {
                auto file = m_file->open(AccessType::READ_WRITE);
                Log log(*file, LOG_AT, B, m_file->tailFunction(*file), AccessType::READ_WRITE);
                // The smaller page gives a chunk of P - 32 + 24 = 16344 bytes, which leaves 32
                // bytes of the block's data area unused. Writing it works; the load is where it is
                // refused.
                DRAM_IOStream dram(*file, DRAM_AT, B, m_file->tailFunction(*file), AccessType::READ_WRITE, P - 32);
                m_file->track({&log, &dram});
                std::memset(dram.getDRAMPrefix()->update(1, true), 1, P - 32);
                // This also appends the record; without one, load would stop at the empty log and
                // never look at the chunk.
                dram.flushUpdates(1, log);
                log.close();
                dram.close();
                m_file->track({});
            }
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                auto file = m_file->open(access);
                // No tail function even for the writing stream: the load fails and nothing is
                // appended.
                Log log(*file, LOG_AT, B, {}, access);
                DRAM_IOStream dram(*file, DRAM_AT, B, {}, access, P - 32);
                EXPECT_EQ(descOf<IOException>([&] { dram.load(log); }), "DRAM_IOStream::load error: unaligned block\n");
                // Read with the file's page size, the chunk has the wrong size.
                auto other = m_file->open(AccessType::READ_ONLY);
                // Here the page size would fill a block, but the stored chunk is 32 bytes smaller
                // than the one expected, so reading it fails before the alignment matters.
                Log other_log(*other, LOG_AT, B, {}, AccessType::READ_ONLY);
                DRAM_IOStream full(*other, DRAM_AT, B, {}, AccessType::READ_ONLY, P);
                EXPECT_EQ(descOf<InternalException>([&] { full.load(other_log); }),
                          "BlockIOStream::readChunk: chunk size mismatch\n");
            }
        }

        // A damaged record is not taken for the end of the log: the load fails although record 1
        // before it is good. The record is cut by one byte, and its chunk size is cut with it, so
        // the chunk itself is well formed and the fault shows only when the record is decoded.
        TEST_F(DRAM_IOStreamTest, ADamagedChangeLogRecordFailsTheLoad)
        {
            {
                auto opened = open(AccessType::READ_WRITE);
                opened.commit(1, {{1, 1}});
                const Bytes damaged = logRecord(2, {DRAM_AT});
                opened.log->addChunk(static_cast<std::uint32_t>(damaged.size() - 1));
                opened.log->appendToChunk(damaged.data(), damaged.size() - 1);
                opened.close();
                m_file->track({});
            }
            auto file = m_file->open(AccessType::READ_ONLY);
            Log log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            DRAM_IOStream dram(*file, DRAM_AT, B, {}, AccessType::READ_ONLY, P);
            EXPECT_EQ(descOf<IOException>([&] { dram.load(log); }), DECODE_ERROR);
        }

        TEST_F(DRAM_IOStreamTest, AllocatedSizeCountsMappedAndReusableBlocks)
        {
            {
                auto opened = open(AccessType::READ_WRITE);
                std::vector<std::pair<std::uint64_t, unsigned>> ten, three;
                for (std::uint64_t page = 1; page <= 10; ++page) {
                    ten.emplace_back(page, 1);
                }
                for (std::uint64_t page = 1; page <= 3; ++page) {
                    three.emplace_back(page, 2);
                }
                opened.commit(1, ten);
                opened.commit(2, three);
                // 13 blocks of 16384 bytes. The three rewritten pages take new blocks, as the old
                // ones are held back within commit 2: ten mapped blocks and three waiting.
                EXPECT_EQ(opened.dram->getAllocatedSize(), 212992u);
                opened.close();
                m_file->track({});
            }
            // Loaded up to state 1: ten pages mapped, the three chunks of state 2
            // reusable, and trashed by the next commit.
            auto opened = open(AccessType::READ_WRITE, 1);
            EXPECT_EQ(opened.dram->getRandOpsCount(), 0u);
            EXPECT_EQ(opened.dram->getAllocatedSize(), 212992u);
            opened.commit(2);
            EXPECT_EQ(opened.dram->getRandOpsCount(), 3u);
            m_file->track({});
        }

        TEST_F(DRAM_IOStreamTest, ThePageMapIsDumpedByPageNumber)
        {
            auto opened = open(AccessType::READ_WRITE);
            // Page 2 is set first and written first, into blockAt(0); page 1 follows in
            // blockAt(1). Neither the order in the file nor that of the unordered map matches the
            // page numbers, so the dump has to sort.
            opened.commit(1, {{2, 1}, {1, 1}});
            opened.commit(6, {{2, 6}});
            EXPECT_EQ(pageMap(*opened.dram), "(1: state_num=1, address=" + std::to_string(blockAt(1)) +
                                                 "),(2: state_num=6, address=" + std::to_string(blockAt(2)) + "),");
            m_file->track({});
        }

        TEST_F(DRAM_IOStreamTest, ChunkImagesAreWrittenAndAppendedOnlyWhenValid)
        {
            writeChunks({chunkImage(1, 1, pageBytes(1)), chunkImage(2, 1, pageBytes(2))}, {{1, {0, 1}}});
            {
                auto opened = open(AccessType::READ_WRITE);
                Bytes broken = chunkImage(4, 2, pageBytes(4));
                // Offset 30 is byte 6 of the page. One flipped bit is enough for the hash to fail.
                broken[30] ^= std::byte(1);
                flushDRAM_IOChanges(*opened.dram, {{blockAt(0), chunkImage(3, 2, pageBytes(3))}, {blockAt(1), broken}});
                // The broken image is skipped without using up a block, so page 5 gets blockAt(2)
                // and the file ends right behind it. In the call before, the broken image leaves
                // page 2's chunk in blockAt(1) as it was.
                appendDRAM_IOChunks(*opened.dram, {broken, chunkImage(5, 2, pageBytes(5))});
                opened.log->appendChangeLog(recordOf(logRecord(2, {blockAt(0), blockAt(2)})));
                opened.close();
                m_file->track({});
            }
            EXPECT_EQ(m_file->bytes(blockAt(0), P + 24), chunkImage(3, 2, pageBytes(3)));
            EXPECT_EQ(m_file->bytes(blockAt(1), P + 24), chunkImage(2, 1, pageBytes(2)));
            EXPECT_EQ(m_file->bytes(blockAt(2), P + 24), chunkImage(5, 2, pageBytes(5)));
            EXPECT_EQ(m_file->size(), blockAt(2) + B);
        }

        // A move hands over the page map and shares the DRAM space, so pages obtained through the
        // old prefix stay the same objects. The stream moved from still answers for its allocator.
        TEST_F(DRAM_IOStreamTest, AMovedStreamSharesItsSpaceAndGoesOnCommitting)
        {
            auto opened = open(AccessType::READ_WRITE);
            opened.commit(1, {{1, 1}});
            const auto prefix = opened.dram->getDRAMPrefix();
            const std::string map = pageMap(*opened.dram);
            DRAM_IOStream moved(std::move(*opened.dram));
            // The tracked pointer has to follow the move, because it is the new object that
            // appends from now on.
            m_file->track({opened.log.get(), &moved});
            EXPECT_EQ(moved.getDRAMPrefix(), prefix);
            EXPECT_EQ(moved.getDRAMPair().second, opened.dram->getDRAMAllocator());
            EXPECT_EQ(pageMap(moved), map);
            setPage(moved, 1, pageBytes(2));
            moved.flushUpdates(2, *opened.log);
            // The moved stream knows that blockAt(0) holds the page's last committed version; had
            // it lost the page map, it could not keep that block from being overwritten.
            EXPECT_EQ(valuesOf(opened.log->getLastChangeLogChunk()), std::vector<std::uint64_t>{blockAt(1)});
            // Closed one by one, since opened.close() would close the stream that was moved from.
            moved.close();
            opened.log->close();
            m_file->track({});
            auto reader = open(AccessType::READ_ONLY);
            EXPECT_EQ(pageOf(*reader.dram, 1), pageBytes(2));
        }

    }
}
