/*
 * Runs MetaIOStream against a StreamFile and checks the bytes of a record, when one falls due,
 * searching by state, damaged chunks, positioning the tracked streams, moving and settling. The
 * fixture supplies the file and the tail function, and makeMeta places the meta stream one block
 * behind the log. Tests that write usually name their live streams with track and empty that list
 * before the streams go away; many then reopen the file and compare what a fresh stream reads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "support/StreamFile.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::byte>;
        using Position = std::pair<std::uint64_t, std::uint64_t>;
        using test::descOf;
        using dp_log_t = o_change_log<o_dp_changelog_header>;
        using DP_Log = ChangeLogIOStream<dp_log_t>;

        // The expected text ends in a newline because descOf returns it that way.
        const std::string DECODE_ERROR = "Data decoding error: corrupt data detected\n";
        constexpr std::uint32_t B = 256;
        // First blocks lie side by side: the log at 4096, the meta stream at 4352, and a third
        // stream in one test at 4608. The fixture's 4096 + 3 * B is the first address behind them.
        constexpr std::uint64_t LOG_AT = 4096;
        constexpr std::uint64_t META_AT = 4096 + B;

        std::vector<o_meta_item> itemsOf(std::vector<Position> positions)
        {
            std::vector<o_meta_item> items;
            for (const auto &position : positions) {
                items.emplace_back(position);
            }
            return items;
        }

        // Turns the items back into plain pairs, so that a whole record can be compared with one
        // vector.
        std::vector<Position> positionsOf(const o_meta_log &record)
        {
            std::vector<Position> result;
            for (const auto &item : record.getMetaItems()) {
                result.push_back(item.value());
            }
            return result;
        }

        // Returns the record as raw bytes that do not depend on `data` any more; callers turn them
        // back into a record with dp_log_t::fromChunk.
        Bytes dpRecord(std::uint32_t state, std::vector<std::uint64_t> pages)
        {
            ChangeLogData data(std::move(pages), false, false, true);
            Bytes bytes;
            dp_log_t::buildIn(bytes, data, state, 0);
            return bytes;
        }

        // Makes the same two calls as appendMetaLog but builds no record, so a test can store a
        // chunk that is not one.
        void appendRaw(BlockIOStream &stream, const Bytes &chunk)
        {
            stream.addChunk(static_cast<std::uint32_t>(chunk.size()));
            stream.appendToChunk(chunk.data(), chunk.size());
        }

        // Where a stream stands: full position and end-of-stream flag.
        std::pair<Position, bool> placeOf(const BlockIOStream &stream) { return {stream.getStreamPos(), stream.eos()}; }

        class MetaIOStreamTest : public ::testing::Test
        {
        protected:
            test::StreamFile m_file{4096, 4096 + 3 * B, "tvx-meta"};

            // Checksums are off and the step is 100 bytes unless a test gives another. The stream
            // copies the vector of tracked pointers, so the parameter may end with the call, but
            // the streams pointed to must live on.
            MetaIOStream makeMeta(CFile &file, std::vector<BlockIOStream *> tracked, AccessType access,
                                  std::uint64_t step = 100)
            {
                return MetaIOStream(file, tracked, META_AT, B, m_file.tailFunction(file), access, false, step);
            }

            // Meta records at states 10, 20 and 30 of one item each.
            void writeThreeRecords()
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                auto meta = makeMeta(*file, {}, AccessType::READ_WRITE);
                m_file.track({&meta});
                for (std::uint32_t state : {10u, 20u, 30u}) {
                    // The position is derived from the state, 20 giving {20, 2000}, so a record
                    // found later can be checked from its state alone.
                    meta.appendMetaLog(state, itemsOf({{state, state * 100ull}}));
                }
                meta.close();
                m_file.track({});
            }
        };

        TEST_F(MetaIOStreamTest, ARecordIsOneChunkOfItsThirtyBytes)
        {
            auto file = m_file.open(AccessType::READ_WRITE);
            auto meta = makeMeta(*file, {}, AccessType::READ_WRITE);
            m_file.track({&meta});
            meta.appendMetaLog(42, itemsOf({{36864, 1000}}));
            meta.flush(true);
            m_file.track({});
            // The 34 bytes are the chunk's 4-byte size, 0x1E for 30, and the record: 2 bytes, the
            // state 42, the total 24, the count 1, and the pair 36864 (0x9000) and 1000 (0x3E8).
            // The total covers itself, the count and the items: 4 + 4 + 16.
            EXPECT_EQ(m_file.bytes(META_AT, 34),
                      test::hexBytes("1E 00 00 00 | 00 00 | 2A 00 00 00 | 18 00 00 00 | 01 00 00 00 | "
                                     "00 90 00 00 00 00 00 00 | E8 03 00 00 00 00 00 00"));
        }

        TEST_F(MetaIOStreamTest, ARecordFallsDueOnceTheTrackedStreamGrewByMoreThanTheStep)
        {
            auto file = m_file.open(AccessType::READ_WRITE);
            BlockIOStream tracked(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE, true);
            auto meta = makeMeta(*file, {&tracked}, AccessType::READ_WRITE);
            m_file.track({&tracked, &meta});
            struct Step
            {
                std::uint64_t tell;
                bool appends;
            };
            // Growth is measured from the last record. 60 is below the step and 130 above it, so
            // 130 becomes the new base; 230 is exactly 100 further and not enough, 231 is 101
            // further and due.
            const Step steps[] = {{60, false}, {130, true}, {230, false}, {231, true}};
            std::uint32_t state = 1;
            for (const auto &step : steps) {
                SCOPED_TRACE(step.tell);
                // Only the difference is written, 60, 70, 100 and 1 bytes in turn, to bring the
                // stream to the wanted position.
                const Bytes bytes(step.tell - tracked.tell(), std::byte(7));
                tracked.write(bytes.data(), bytes.size());
                ASSERT_EQ(tracked.tell(), step.tell);
                EXPECT_EQ(meta.checkAppend(), step.appends);
                // A changed position of the meta stream shows that a record was appended,
                // independently of what checkAppend answered.
                const std::uint64_t before = meta.tell();
                meta.checkAndAppend(state);
                EXPECT_EQ(meta.tell() != before, step.appends);
                if (step.appends) {
                    const o_meta_log *last = meta.tailMetaLog();
                    ASSERT_NE(last, nullptr);
                    EXPECT_EQ(std::uint32_t{last->m_state_num}, state);
                    EXPECT_EQ(positionsOf(*last), std::vector<Position>{tracked.getStreamPos()});
                }
                // Counts on for steps without a record too, so the two records carry states 2 and
                // 4.
                ++state;
            }
            m_file.track({});
        }

        TEST_F(MetaIOStreamTest, TheGrowthOfAllTrackedStreamsCountsTogether)
        {
            auto file = m_file.open(AccessType::READ_WRITE);
            BlockIOStream first(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE, true);
            BlockIOStream second(*file, 4096 + 2 * B, B, m_file.tailFunction(*file), AccessType::READ_WRITE, false);
            auto meta = makeMeta(*file, {&first, &second}, AccessType::READ_WRITE);
            m_file.track({&first, &second, &meta});
            const Bytes bytes(60, std::byte(1));
            first.write(bytes.data(), 60);
            // 60 and 40 bytes make exactly the step, which is not yet more than it. Neither stream
            // passes the step alone, so the single byte below can tip it only if the growths are
            // added up.
            second.write(bytes.data(), 40);
            EXPECT_FALSE(meta.checkAppend());
            second.write(bytes.data(), 1);
            EXPECT_TRUE(meta.checkAppend());
            meta.checkAndAppend(9);
            EXPECT_EQ(positionsOf(*meta.tailMetaLog()),
                      (std::vector<Position>{first.getStreamPos(), second.getStreamPos()}));
            // Appending noted the positions of both streams, so their growth starts again from 0.
            EXPECT_FALSE(meta.checkAppend());
            m_file.track({});
        }

        TEST_F(MetaIOStreamTest, LowerBoundFindsTheLastRecordNotAboveTheStateAndLeavesTheStreamAsItWas)
        {
            writeThreeRecords();
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                auto file = m_file.open(access);
                auto meta = makeMeta(*file, {}, access);
                m_file.track({&meta});
                // Brings the stream to its end, with 30 as the last record; each search below has
                // to leave both as they are.
                const o_meta_log *last = meta.tailMetaLog();
                ASSERT_NE(last, nullptr);
                const auto before = placeOf(meta);
                struct Query
                {
                    std::uint32_t state;
                    std::uint32_t found; // 0: none
                };
                // Covers a state below the first record, exact matches, states in a gap such as 15
                // and 29, and one far above the last record.
                for (const auto &query : {Query{5, 0}, Query{10, 10}, Query{15, 10}, Query{20, 20}, Query{29, 20},
                                          Query{30, 30}, Query{1000, 30}}) {
                    SCOPED_TRACE(query.state);
                    // Starts empty for each query, so lowerBound has to make the room itself.
                    Bytes out;
                    const o_meta_log *found = meta.lowerBound(query.state, out);
                    if (query.found == 0) {
                        EXPECT_EQ(found, nullptr);
                    } else {
                        ASSERT_NE(found, nullptr);
                        EXPECT_EQ(static_cast<const void *>(found), out.data());
                        EXPECT_EQ(std::uint32_t{found->m_state_num}, query.found);
                        EXPECT_EQ(positionsOf(*found), (std::vector<Position>{{query.found, query.found * 100ull}}));
                    }
                    EXPECT_EQ(placeOf(meta), before);
                    // At the end tailMetaLog reads nothing new, so the same pointer proves that
                    // the search did not replace the last record.
                    EXPECT_EQ(meta.tailMetaLog(), last);
                    EXPECT_EQ(std::uint32_t{last->m_state_num}, 30u);
                }
                if (access == AccessType::READ_WRITE) {
                    // Still at its end: a record can be appended.
                    meta.appendMetaLog(40, {});
                    // lowerBound saves the stream's state first, and that refuses a stream with
                    // unwritten changes.
                    meta.flush(true);
                    Bytes out;
                    EXPECT_EQ(std::uint32_t{meta.lowerBound(45, out)->m_state_num}, 40u);
                }
                meta.close();
                m_file.track({});
            }
        }

        TEST_F(MetaIOStreamTest, LowerBoundInTheMiddleOfAStreamComesBackThere)
        {
            writeThreeRecords();
            auto file = m_file.open(AccessType::READ_ONLY);
            auto meta = makeMeta(*file, {}, AccessType::READ_ONLY);
            // One record read leaves the stream between 10 and 20, with neither its first block's
            // start nor its end to fall back on.
            ASSERT_EQ(std::uint32_t{meta.readMetaLog()->m_state_num}, 10u);
            const auto before = placeOf(meta);
            Bytes out;
            EXPECT_EQ(std::uint32_t{meta.lowerBound(30, out)->m_state_num}, 30u);
            EXPECT_EQ(placeOf(meta), before);
            // The search went on to 30, yet the next record is 20: the place was restored, not
            // merely the reported position.
            EXPECT_EQ(std::uint32_t{meta.readMetaLog()->m_state_num}, 20u);
        }

        TEST_F(MetaIOStreamTest, LowerBoundNeedsAFlushedStream)
        {
            auto file = m_file.open(AccessType::READ_WRITE);
            auto meta = makeMeta(*file, {}, AccessType::READ_WRITE);
            m_file.track({&meta});
            // The record is appended but not flushed, so the stream counts as modified and the
            // search must fail before it moves anything.
            meta.appendMetaLog(3, {});
            Bytes out;
            EXPECT_EQ(descOf<InternalException>([&] { meta.lowerBound(3, out); }),
                      "BlockIOStream::saveState: stream is modified, must be flushed first\n");
            m_file.track({});
        }

        TEST_F(MetaIOStreamTest, LowerBoundRestoresTheStreamWhenARecordIsDamaged)
        {
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                auto meta = makeMeta(*file, {}, AccessType::READ_WRITE);
                m_file.track({&meta});
                meta.appendMetaLog(10, itemsOf({{1, 2}}));
                meta.appendMetaLog(20, itemsOf({{3, 4}}));
                // Seven bytes cannot hold a record, whose part before the items alone takes 14.
                // The chunk itself is well formed, so only decoding it fails.
                appendRaw(meta, Bytes(7, std::byte(0)));
                meta.appendMetaLog(40, {});
                meta.close();
                m_file.track({});
            }
            auto file = m_file.open(AccessType::READ_ONLY);
            auto meta = makeMeta(*file, {}, AccessType::READ_ONLY);
            ASSERT_EQ(std::uint32_t{meta.readMetaLog()->m_state_num}, 10u);
            const auto before = placeOf(meta);
            Bytes out;
            // Found before the damage.
            EXPECT_EQ(std::uint32_t{meta.lowerBound(20, out)->m_state_num}, 20u);
            // 20 is no exact match for 30, so the search has to read on and meets the damaged
            // chunk.
            EXPECT_EQ(descOf<IOException>([&] { meta.lowerBound(30, out); }), DECODE_ERROR);
            EXPECT_EQ(placeOf(meta), before);
            // After the failed search the stream continues behind record 10, where it stood.
            EXPECT_EQ(std::uint32_t{meta.readMetaLog()->m_state_num}, 20u);
        }

        TEST_F(MetaIOStreamTest, DamagedRecordsRaiseTheDecodeErrorAndKeepTheLastRecord)
        {
            const auto two = itemsOf({{1, 2}, {3, 4}});
            Bytes two_items;
            o_meta_log::buildIn(two_items, 5, two);
            // 14 bytes before the items and two items of 16 bytes each.
            ASSERT_EQ(two_items.size(), 46u);
            struct Case
            {
                const char *name;
                Bytes chunk;
            };
            // The first two chunks carry 16 bytes of items, room for one, while the count says 2:
            // in the first the total of 40 fits that count but runs past the chunk, in the second
            // the total of 24 fits one item only. The third is shorter than the 14 fixed bytes.
            // The last has the head of a valid 46-byte record but ends after 30 bytes.
            const std::vector<Case> cases = {
                {"count beyond the chunk",
                 test::hexBytes("00 00 | 07 00 00 00 | 28 00 00 00 | 02 00 00 00 | " + test::hexOf<std::uint64_t>(1) +
                                test::hexOf<std::uint64_t>(2))},
                {"total unlike the count",
                 test::hexBytes("00 00 | 07 00 00 00 | 18 00 00 00 | 02 00 00 00 | " + test::hexOf<std::uint64_t>(1) +
                                test::hexOf<std::uint64_t>(2))},
                {"shorter than the fixed part", Bytes(5, std::byte(0))},
                // A two-item record's first item alone: the second is only in the buffer's stale bytes.
                {"items only in stale bytes", Bytes(two_items.begin(), two_items.begin() + 30)},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                test::StreamFile stream_file(4096, 4096 + 2 * B, "tvx-meta-damage");
                {
                    auto file = stream_file.open(AccessType::READ_WRITE);
                    MetaIOStream meta(*file, {}, META_AT, B, stream_file.tailFunction(*file), AccessType::READ_WRITE,
                                      false, 100);
                    stream_file.track({&meta});
                    // Two full records come first because the reader alternates between two
                    // buffers. When the damaged chunk is read, its buffer still holds record 5,
                    // whose bytes from 30 on are the item {3, 4}. Put behind the cut-off record
                    // they would complete it, so only a check against the chunk's size can reject
                    // it.
                    meta.appendMetaLog(5, two);
                    meta.appendMetaLog(6, two);
                    appendRaw(meta, c.chunk);
                    meta.appendMetaLog(8, {});
                    meta.close();
                    stream_file.track({});
                }
                auto file = stream_file.open(AccessType::READ_ONLY);
                MetaIOStream meta(*file, {}, META_AT, B, {}, AccessType::READ_ONLY, false, 100);
                EXPECT_EQ(std::uint32_t{meta.readMetaLog()->m_state_num}, 5u);
                // Kept across the failing read on purpose: the checks below look through this
                // pointer to see that the bytes of record 6 were not overwritten.
                const o_meta_log *last = meta.readMetaLog();
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(descOf<IOException>([&] { meta.readMetaLog(); }), DECODE_ERROR);
                EXPECT_EQ(std::uint32_t{last->m_state_num}, 6u);
                EXPECT_EQ(positionsOf(*last), (std::vector<Position>{{1, 2}, {3, 4}}));
                // The damaged chunk has been consumed, so the next read goes on with the record
                // behind it.
                EXPECT_EQ(std::uint32_t{meta.readMetaLog()->m_state_num}, 8u);
                EXPECT_EQ(std::uint32_t{meta.tailMetaLog()->m_state_num}, 8u);
            }
        }

        class SetTailAllTest : public MetaIOStreamTest
        {
        protected:
            // Three log records with states 1 to 3; the tests recognise the end of the log by
            // state 3.
            const Bytes m_first = dpRecord(1, {1});
            const Bytes m_second = dpRecord(2, {2, 3});
            const Bytes m_third = dpRecord(3, {});

            // A damaged chunk first, so that only a jump past it reads the log; the
            // meta record (when asked) holds the position after it.
            void writeLogAndMeta(bool with_record, std::vector<Position> items = {})
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                DP_Log log(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE);
                auto meta = makeMeta(*file, {&log}, AccessType::READ_WRITE);
                m_file.track({&log, &meta});
                appendRaw(log, Bytes(9, std::byte(0xFF)));
                // Taken between the damaged chunk and the first good record, so a jump here skips
                // just the damage.
                const Position after_damage = log.getStreamPos();
                for (const auto *record : {&m_first, &m_second, &m_third}) {
                    log.appendChangeLog(dp_log_t::fromChunk(record->data(), record->size()));
                }
                if (with_record) {
                    // Without items from the caller the record holds the position behind the
                    // damage; a test passes its own to store a position that leads nowhere.
                    meta.appendMetaLog(3, itemsOf(items.empty() ? std::vector<Position>{after_damage} : items));
                }
                log.close();
                meta.close();
                m_file.track({});
            }
        };

        TEST_F(SetTailAllTest, EveryTrackedStreamEndsAtItsEndFromTheRecordedPosition)
        {
            writeLogAndMeta(true);
            for (const auto access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                auto file = m_file.open(access);
                DP_Log log(*file, LOG_AT, B, m_file.tailFunction(*file), access);
                auto meta = makeMeta(*file, {&log}, access);
                m_file.track({&log, &meta});
                // The meta stream is read to its end first, then the log jumps to the recorded
                // position and reads its three records. Starting at its first block instead would
                // raise the decode error.
                meta.setTailAll();
                EXPECT_TRUE(log.eos());
                EXPECT_TRUE(meta.eos());
                ASSERT_NE(log.getLastChangeLogChunk(), nullptr);
                // setTailAll reads through a BlockIOStream pointer, so this also shows that the
                // log keeps track of its last record when read that way.
                EXPECT_EQ(std::uint32_t{log.getLastChangeLogChunk()->m_state_num}, 3u);
                if (access == AccessType::READ_WRITE) {
                    // Both at their ends: ready to append.
                    log.appendChangeLog(dp_log_t::fromChunk(m_first.data(), m_first.size()));
                    meta.appendMetaLog(4, itemsOf({log.getStreamPos()}));
                }
                m_file.track({});
            }
            // Read from its first block, the log meets the damage.
            auto file = m_file.open(AccessType::READ_ONLY);
            DP_Log log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            // The counterpart to the jump: it proves that the damage is really there, without
            // which the checks above would say little.
            EXPECT_EQ(descOf<IOException>([&] { log.readChangeLogChunk(); }), DECODE_ERROR);
        }

        TEST_F(SetTailAllTest, WithoutARecordEachStreamIsReadFromWhereItStands)
        {
            writeLogAndMeta(false);
            auto file = m_file.open(AccessType::READ_ONLY);
            DP_Log log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            // The failing read consumes the damaged chunk and leaves the log behind it. From there
            // setTailAll can read to the end although no record tells it where to go.
            ASSERT_EQ(descOf<IOException>([&] { log.readChangeLogChunk(); }), DECODE_ERROR);
            auto meta = makeMeta(*file, {&log}, AccessType::READ_ONLY);
            meta.setTailAll();
            EXPECT_EQ(meta.tailMetaLog(), nullptr);
            EXPECT_TRUE(log.eos());
            EXPECT_EQ(std::uint32_t{log.getLastChangeLogChunk()->m_state_num}, 3u);
        }

        TEST_F(SetTailAllTest, ARecordWithFewerItemsThanStreamsFails)
        {
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                auto meta = makeMeta(*file, {}, AccessType::READ_WRITE);
                m_file.track({&meta});
                // The writer tracks no stream and stores a record without items, while the reader
                // below tracks one log, so the first stream already lacks its item.
                meta.appendMetaLog(3, {});
                meta.close();
                m_file.track({});
            }
            auto file = m_file.open(AccessType::READ_ONLY);
            DP_Log log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            auto meta = makeMeta(*file, {&log}, AccessType::READ_ONLY);
            EXPECT_EQ(descOf<IOException>([&] { meta.setTailAll(); }),
                      "MetaIOStream::setTailAll error: not enough meta items\n");
        }

        TEST_F(SetTailAllTest, ARecordedPositionOutsideTheFileFails)
        {
            // 1u << 30 is 1073741824, far behind the end of this small file. setTailAll lets the
            // error of the block stream through unchanged.
            writeLogAndMeta(true, {{1u << 30, 0}});
            auto file = m_file.open(AccessType::READ_ONLY);
            DP_Log log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            auto meta = makeMeta(*file, {&log}, AccessType::READ_ONLY);
            EXPECT_EQ(descOf<InternalException>([&] { meta.setTailAll(); }),
                      "BlockIOStream unable to set position in stream\n");
        }

        TEST_F(MetaIOStreamTest, AMovedStreamKeepsItsLastRecordAndTrackedStreams)
        {
            auto file = m_file.open(AccessType::READ_WRITE);
            BlockIOStream tracked(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE, true);
            auto meta = makeMeta(*file, {&tracked}, AccessType::READ_WRITE);
            const Bytes bytes(150, std::byte(1));
            // 150 bytes exceed the step of 100, so the next call appends a record and notes 150 as
            // the base for growth.
            tracked.write(bytes.data(), bytes.size());
            meta.checkAndAppend(5);
            const o_meta_log *last = meta.tailMetaLog();
            MetaIOStream moved(std::move(meta));
            m_file.track({&tracked, &moved});
            // The same address is expected, not just an equal record: moving the buffer must keep
            // its bytes in place.
            EXPECT_EQ(moved.tailMetaLog(), last);
            // The noted position moved along too. Had it fallen back to 0, the 150 bytes written
            // so far would make a record due here.
            EXPECT_FALSE(moved.checkAppend());
            tracked.write(bytes.data(), bytes.size());
            EXPECT_TRUE(moved.checkAppend());
            m_file.track({});
        }


        TEST_F(MetaIOStreamTest, SettleStandsBeforeTheFirstRecordAboveTheState)
        {
            // States 10, 20 and 30: as if 30 came from a commit never committed.
            writeThreeRecords();
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                auto meta = makeMeta(*file, {}, AccessType::READ_WRITE);
                m_file.track({&meta});
                // Record 30 has to be read before it can be rejected, after which the stream goes
                // back to the place behind 20.
                const o_meta_log *last = meta.settle(25);
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(std::uint32_t(last->m_state_num), 20u);
                EXPECT_EQ(positionsOf(*meta.getLastMetaLog()), (std::vector<Position>{{20, 2000}}));
                // The chunk of record 30 is still in the file, but the stream must report its end
                // here so that a writer can append.
                EXPECT_TRUE(meta.eos());
                // One item again, so the new chunk has the same size as that of record 30 and
                // takes its place exactly.
                meta.appendMetaLog(21, itemsOf({{21, 2100}}));
                meta.close();
                m_file.track({});
            }
            auto file = m_file.open(AccessType::READ_ONLY);
            auto meta = makeMeta(*file, {}, AccessType::READ_ONLY);
            std::vector<std::uint32_t> states;
            while (const o_meta_log *record = meta.readMetaLog()) {
                states.push_back(std::uint32_t(record->m_state_num));
            }
            // Read by a fresh stream: 30 is gone and 21 follows 20 directly.
            EXPECT_EQ(states, (std::vector<std::uint32_t>{10, 20, 21}));
            // Nothing at or below the state: no record.
            auto again = m_file.open(AccessType::READ_ONLY);
            auto reader = makeMeta(*again, {}, AccessType::READ_ONLY);
            // Already the first record, 10, lies above 5, so none is kept and the last record is
            // null.
            EXPECT_EQ(reader.settle(5), nullptr);
        }
    }
}
