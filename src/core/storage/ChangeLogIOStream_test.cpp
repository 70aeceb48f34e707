/*
 * Exercises the change-log stream against real files: records are built in memory, appended
 * through one stream, then read back through another and compared byte for byte. The fixture's
 * writeAll and readAll cover the plain round trip, while the tests on followers, readers, writers
 * and damage drive the streams by hand. Damage is made in two ways: by appending chunks that are
 * not records, and by poking altered block images into the file. Comparisons use byte copies,
 * because a record returned by the stream is overwritten by its next read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/utils/murmurhash.hpp"
#include "support/StreamFile.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::byte>;
        using Values = std::vector<std::uint64_t>;
        using test::descOf;
        using dram_log_t = o_change_log<o_dram_changelog_header>;
        using dp_log_t = o_change_log<o_dp_changelog_header>;
        using null_log_t = o_change_log<o_fixed_null>;

        // The trailing newline belongs to the description and is compared too.
        const std::string DECODE_ERROR = "Data decoding error: corrupt data detected\n";
        // Small blocks, so that records span them: 112 data bytes each with checksums.
        constexpr std::uint32_t B = 128;
        // The log starts inside the file, not at offset 0, so block offsets and file addresses
        // differ by 4096.
        constexpr std::uint64_t LOG_AT = 4096;

        // Builds records of R by state (the null header has none) and values.
        template <typename R> struct Records;

        template <> struct Records<dram_log_t>
        {
            static Bytes make(std::uint32_t state, const Values &values, bool compress)
            {
                // The last argument declares the values sorted, so they keep the order given here:
                // {5, 3, 4, 3, 9} is compressed as the runs 5, then 3 and 4, then 3, then 9.
                ChangeLogData data(values, compress, false, true);
                Bytes bytes;
                dram_log_t::buildIn(bytes, data, state);
                return bytes;
            }
        };

        template <> struct Records<dp_log_t>
        {
            static Bytes make(std::uint32_t state, const Values &values, bool compress)
            {
                ChangeLogData data(values, compress, false, true);
                Bytes bytes;
                // This header takes a second number, derived from the state: state 3 gives 30, so
                // the two fields differ in the records built here.
                dp_log_t::buildIn(bytes, data, state, std::uint64_t(state) * 10);
                return bytes;
            }
        };

        template <> struct Records<null_log_t>
        {
            // The state is accepted and ignored so that sampleRecords can call the three
            // specializations alike.
            static Bytes make(std::uint32_t, const Values &values, bool compress)
            {
                ChangeLogData data(values, compress, false, true);
                Bytes bytes;
                null_log_t::buildIn(bytes, data);
                return bytes;
            }
        };

        // Goes through the checked fromChunk, so a malformed sample throws here instead of
        // reaching the stream. The reference points into `bytes`, which must outlive it.
        template <typename R> const R &recordOf(const Bytes &bytes) { return R::fromChunk(bytes.data(), bytes.size()); }

        template <typename R> Bytes bytesOf(const R *record)
        {
            // A null record becomes an empty vector, so an unexpected end of the log shows up as a
            // failed comparison and not as a null dereference.
            if (record == nullptr) {
                return {};
            }
            return Bytes(record->data(), record->data() + record->sizeOf());
        }

        // Plain and run-length records, an empty one, and records that span several blocks.
        template <typename R> std::vector<Bytes> sampleRecords()
        {
            Values long_plain, long_runs;
            // The second series runs 0, 4, 6, 10, 12 and so on. Its steps alternate between 4 and
            // 2, so no two values are consecutive and each of the 40 forms a run of its own, which
            // keeps the compressed record long as well.
            for (std::uint64_t i = 0; i < 40; ++i) {
                long_plain.push_back(i * 1000);
                long_runs.push_back(i * 3 + (i % 2));
            }
            // The 40 plain values alone take 320 bytes against 112 data bytes in a block, so that
            // record has to cross several blocks. The fourth and fifth records are the long ones,
            // with short ones on both sides.
            return {Records<R>::make(1, {16384, 32768}, false), Records<R>::make(2, {5, 3, 4, 3, 9}, true),
                    Records<R>::make(3, {}, false),           Records<R>::make(4, long_plain, false),
                    Records<R>::make(5, long_runs, true),     Records<R>::make(6, {7}, false)};
        }

        class ChangeLogFile : public ::testing::Test
        {
        protected:
            test::StreamFile m_file{LOG_AT, LOG_AT + B, "tvx-changelog"};

            // Appends to whatever the log already holds, so calling it twice extends the same log.
            template <typename R> void writeAll(const std::vector<Bytes> &records)
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                ChangeLogIOStream<R> log(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE);
                m_file.track({&log});
                // Appending continues from where the stream stands, so an existing log is first
                // read to its end. On a new file the loop stops at once.
                while (log.readChangeLogChunk()) {
                }
                for (const auto &record : records) {
                    log.appendChangeLog(recordOf<R>(record));
                }
                log.close();
                // The tracked list holds the address of `log`, so it is emptied before `log` goes
                // out of scope.
                m_file.track({});
            }

            template <typename R> std::vector<Bytes> readAll(ChangeLogIOStream<R> &log)
            {
                std::vector<Bytes> result;
                while (const R *record = log.readChangeLogChunk()) {
                    // Copied at once, since the next read reuses the memory behind `record`.
                    result.push_back(bytesOf(record));
                }
                return result;
            }

            // Opens the file anew, so what it returns comes from the file and not from a writer's
            // memory.
            template <typename R> std::vector<Bytes> readAll()
            {
                auto file = m_file.open(AccessType::READ_ONLY);
                ChangeLogIOStream<R> log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
                return readAll(log);
            }
        };

        // Adds nothing to the fixture; it exists because typed tests need a class template to run
        // once for each record type.
        template <typename R> class ChangeLogIOStreamTyped : public ChangeLogFile
        {
        };

        using LogTypes = ::testing::Types<dram_log_t, dp_log_t, null_log_t>;
        TYPED_TEST_SUITE(ChangeLogIOStreamTyped, LogTypes);

        TYPED_TEST(ChangeLogIOStreamTyped, RecordsRoundTripAcrossBlocksAndTheEndKeepsTheLastRecord)
        {
            using R = TypeParam;
            const auto records = sampleRecords<R>();
            this->template writeAll<R>(records);
            // More than 4096 + 384 bytes, which confirms that the samples really went past three
            // blocks.
            EXPECT_GT(this->m_file.size(), LOG_AT + 3 * B);

            auto file = this->m_file.open(AccessType::READ_ONLY);
            ChangeLogIOStream<R> log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            EXPECT_EQ(log.getLastChangeLogChunk(), nullptr);
            EXPECT_EQ(this->readAll(log), records);
            // By now readAll has already hit the end once, so this pointer has survived one read
            // that found nothing.
            const R *last = log.getLastChangeLogChunk();
            EXPECT_EQ(bytesOf(last), records.back());
            EXPECT_EQ(log.readChangeLogChunk(), nullptr);
            // The same address is expected, not just equal bytes: a read at the end neither swaps
            // the buffers nor moves the last record.
            EXPECT_EQ(log.getLastChangeLogChunk(), last);
            EXPECT_EQ(bytesOf(log.getLastChangeLogChunk()), records.back());
        }

        // The split falls between the two long records, so the second writer has to find its place
        // in a block that the first one left partly filled, several blocks into the log.
        TYPED_TEST(ChangeLogIOStreamTyped, AReopenedWriterAppendsAfterTheLastRecord)
        {
            using R = TypeParam;
            auto records = sampleRecords<R>();
            const std::vector<Bytes> first(records.begin(), records.begin() + 4);
            const std::vector<Bytes> second(records.begin() + 4, records.end());
            this->template writeAll<R>(first);
            this->template writeAll<R>(second);
            EXPECT_EQ(this->template readAll<R>(), records);
        }

        TEST_F(ChangeLogFile, AppendReturnsTheStreamsCopyAsTheLastRecord)
        {
            auto file = m_file.open(AccessType::READ_WRITE);
            ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE);
            m_file.track({&log});
            Bytes record = Records<dram_log_t>::make(7, {16384, 32768}, false);
            const dram_log_t *copy = log.appendChangeLog(recordOf<dram_log_t>(record));
            ASSERT_NE(copy, nullptr);
            // Different addresses show that the returned record is not the caller's.
            EXPECT_NE(copy->data(), record.data());
            EXPECT_EQ(log.getLastChangeLogChunk(), copy);
            // The copy does not follow the caller's buffer.
            const Bytes expected = record;
            // Overwrites the source in place; had the stream kept a pointer to it, the next
            // comparison would see 0xEE bytes.
            record.assign(record.size(), std::byte(0xEE));
            EXPECT_EQ(bytesOf(copy), expected);
            // Appending the last record itself leaves it intact.
            log.appendChangeLog(*copy);
            EXPECT_EQ(bytesOf(log.getLastChangeLogChunk()), expected);
            log.close();
            m_file.track({});
            // The record was appended twice, the second time from the stream's own buffer, and
            // both must have reached the file intact.
            EXPECT_EQ(readAll<dram_log_t>(), (std::vector<Bytes>{expected, expected}));
        }

        // The checksum setting is the given stream's, whatever it is.
        TEST_F(ChangeLogFile, AStreamTakenOverKeepsItsChecksumSetting)
        {
            const auto records = sampleRecords<dp_log_t>();
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                // The final false turns checksums off. The adopting constructor takes no setting
                // of its own, so the log is written without them.
                ChangeLogIOStream<dp_log_t> log(
                    BlockIOStream(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE, false));
                m_file.track({&log});
                for (const auto &record : records) {
                    log.appendChangeLog(recordOf<dp_log_t>(record));
                }
                log.close();
                m_file.track({});
            }
            auto file = m_file.open(AccessType::READ_ONLY);
            ChangeLogIOStream<dp_log_t> plain(BlockIOStream(*file, LOG_AT, B, {}, AccessType::READ_ONLY, false));
            EXPECT_EQ(readAll(plain), records);
            ChangeLogIOStream<dp_log_t> checked(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            // A checksummed stream finds nothing it can verify in this file. That counts as an
            // empty log and not as a decode error, so no exception is expected.
            EXPECT_TRUE(readAll(checked).empty());
        }

        // Covers a reader that opens the log while a writer still holds part of a record in
        // memory.
        TEST_F(ChangeLogFile, AFollowerKeepsItsLastRecordWhileTheNextOneIsIncomplete)
        {
            const Bytes first = Records<dp_log_t>::make(1, {1, 2}, false);     // 53 bytes
            const Bytes second = Records<dp_log_t>::make(2, {3, 4, 5, 6}, false); // 69 bytes: into block 2
            auto writer_file = m_file.open(AccessType::READ_WRITE);
            ChangeLogIOStream<dp_log_t> writer(*writer_file, LOG_AT, B, m_file.tailFunction(*writer_file),
                                               AccessType::READ_WRITE);
            m_file.track({&writer});
            writer.appendChangeLog(recordOf<dp_log_t>(first));
            // With its 4-byte size and 8-byte seal the first record takes 65 of the 112 data
            // bytes, leaving 47. The second needs 4 + 69 + 8 = 81, so 34 bytes go into the next
            // block.
            writer.appendChangeLog(recordOf<dp_log_t>(second));
            // The first block went to the file when the writer left it; the second is still in memory.
            writer_file->flush();

            auto reader_file = m_file.open(AccessType::READ_ONLY);
            ChangeLogIOStream<dp_log_t> reader(*reader_file, LOG_AT, B, {}, AccessType::READ_ONLY);
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), first);
            // The start of the second record is in the file but its rest is not, so it is reported
            // as the end of the log, not as damage.
            EXPECT_EQ(reader.readChangeLogChunk(), nullptr);
            EXPECT_EQ(bytesOf(reader.getLastChangeLogChunk()), first);
            // Nothing has reached the file since the last read, so there is nothing new to pick
            // up.
            EXPECT_FALSE(reader.refresh());

            // Brings the second block to the file; the reader still has to call refresh before it
            // can see it.
            writer.flush(true);
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), second);
            EXPECT_EQ(reader.readChangeLogChunk(), nullptr);
            m_file.track({});
        }

        // Follows one reader through its two sources: kept copies while the cursor is behind them,
        // then the stream itself.
        TEST_F(ChangeLogFile, AReaderReplaysWhatItKeptAfterReset)
        {
            const auto records = sampleRecords<dram_log_t>();
            writeAll<dram_log_t>(records);
            auto file = m_file.open(AccessType::READ_ONLY);
            ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            auto reader = log.getStreamReader();

            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), records[0]);
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), records[1]);
            reader.reset();
            // After reset the cursor is 0 with two copies kept, so the first two calls replay and
            // the third reads on from the stream.
            const dram_log_t *kept0 = reader.readChangeLogChunk();
            const dram_log_t *kept1 = reader.readChangeLogChunk();
            const dram_log_t *fresh = reader.readChangeLogChunk();
            EXPECT_EQ(bytesOf(kept0), records[0]);
            EXPECT_EQ(bytesOf(kept1), records[1]);
            EXPECT_EQ(bytesOf(fresh), records[2]);
            // The first two came from the kept copies, the third from the stream.
            EXPECT_NE(kept1, log.getLastChangeLogChunk());
            // A fresh record is returned as the stream's own last record, so the addresses match;
            // its kept copy lies elsewhere.
            EXPECT_EQ(fresh, log.getLastChangeLogChunk());

            std::vector<Bytes> rest;
            // Further reads make the deque grow while kept0 is still held, which sets up the check
            // on it below.
            while (const dram_log_t *record = reader.readChangeLogChunk()) {
                rest.push_back(bytesOf(record));
            }
            EXPECT_EQ(rest, std::vector<Bytes>(records.begin() + 3, records.end()));
            // Kept copies stay valid while the reader lives.
            EXPECT_EQ(bytesOf(kept0), records[0]);

            // Now the whole log has been kept, so this pass is a full replay. It ends with one
            // more read of the stream, which returns null.
            reader.reset();
            std::vector<Bytes> replayed;
            while (const dram_log_t *record = reader.readChangeLogChunk()) {
                replayed.push_back(bytesOf(record));
            }
            EXPECT_EQ(replayed, records);
        }

        // Reaching the end must not leave a trace in the reader: the slot prepared for the missing
        // record is removed, or the replay below would return an empty chunk.
        TEST_F(ChangeLogFile, AReaderGoesOnWithRecordsAppendedLater)
        {
            const auto records = sampleRecords<dp_log_t>();
            auto writer_file = m_file.open(AccessType::READ_WRITE);
            ChangeLogIOStream<dp_log_t> writer(*writer_file, LOG_AT, B, m_file.tailFunction(*writer_file),
                                               AccessType::READ_WRITE);
            m_file.track({&writer});
            writer.appendChangeLog(recordOf<dp_log_t>(records[0]));
            writer.flush(true);

            auto reader_file = m_file.open(AccessType::READ_ONLY);
            ChangeLogIOStream<dp_log_t> log(*reader_file, LOG_AT, B, {}, AccessType::READ_ONLY);
            auto reader = log.getStreamReader();
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), records[0]);
            EXPECT_EQ(reader.readChangeLogChunk(), nullptr);

            writer.appendChangeLog(recordOf<dp_log_t>(records[1]));
            writer.flush(true);
            // The refresh is made on the stream, not on the reader, because the reader merely
            // calls through to it.
            EXPECT_TRUE(log.refresh());
            // Back at the start, the first call is served from the kept copy and the second goes
            // on to the record appended in the meantime.
            reader.reset();
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), records[0]);
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), records[1]);
            EXPECT_EQ(reader.readChangeLogChunk(), nullptr);
            m_file.track({});
        }

        // Queued records must land behind a record appended directly after they were queued: the
        // order in the file follows the flush, not the queueing.
        TEST_F(ChangeLogFile, AWriterAppendsItsRecordsTogetherAfterOtherWrites)
        {
            const auto records = sampleRecords<dp_log_t>();
            auto file = m_file.open(AccessType::READ_WRITE);
            ChangeLogIOStream<dp_log_t> log(*file, LOG_AT, B, m_file.tailFunction(*file), AccessType::READ_WRITE);
            m_file.track({&log});
            auto writer = log.getStreamWriter();
            Bytes source = records[1];
            writer.appendChangeLog(recordOf<dp_log_t>(source));
            writer.appendChangeLog(recordOf<dp_log_t>(records[2]));
            // Wipes the source after queueing; the writer has to hold the bytes themselves for the
            // record to come out right.
            source.assign(source.size(), std::byte(0));
            // Queueing alone neither moves the stream nor sets its last record.
            EXPECT_EQ(log.tell(), 0u);
            EXPECT_EQ(log.getLastChangeLogChunk(), nullptr);

            log.appendChangeLog(recordOf<dp_log_t>(records[0]));
            writer.flush();
            // The flush goes through the stream's appendChangeLog, so the last queued record
            // becomes the stream's last one.
            EXPECT_EQ(bytesOf(log.getLastChangeLogChunk()), records[2]);
            // Flushed records are forgotten.
            writer.flush();
            log.close();
            m_file.track({});
            // Three records in the order 0, 1, 2. A second flush that repeated its records would
            // make this list longer.
            EXPECT_EQ(readAll<dp_log_t>(), std::vector<Bytes>(records.begin(), records.begin() + 3));
        }

        // Chunks that are not exactly a data-page record; each is framed by good records.
        TEST_F(ChangeLogFile, DamagedRecordsRaiseTheDecodeErrorAndTheStreamGoesOn)
        {
            const Bytes good = Records<dp_log_t>::make(1, {5, 3, 4, 3, 9}, true); // 55 bytes
            const Bytes after = Records<dp_log_t>::make(2, {8}, false);
            // A 28-byte header, zero but for its first byte. The cases append the rest of the
            // layout by hand: a flag byte, a 4-byte total and a 4-byte count, then the items.
            auto headerBytes = [] {
                Bytes bytes(28, std::byte(0));
                bytes[0] = std::byte(1);
                return bytes;
            };
            auto concat = [](Bytes a, const Bytes &b) {
                a.insert(a.end(), b.begin(), b.end());
                return a;
            };
            struct Case
            {
                const char *name;
                Bytes chunk;
            };
            // The total covers itself, the count and the items. In the second case 0x18 is 24,
            // which leaves 16 bytes or two values, yet the count says 3. In the third 0x30 is 48,
            // but the chunk has just 16 bytes from the total on. In the run case the total of 17
            // fits its one item, an 8-byte value and a length byte, so the zero length alone is
            // wrong.
            const std::vector<Case> cases = {
                {"flag 2", concat(headerBytes(), test::hexBytes("02 | 08 00 00 00 00 00 00 00"))},
                {"plain count above its total",
                 concat(headerBytes(), test::hexBytes("00 | 18 00 00 00 03 00 00 00 | " +
                                                      test::hexOf<std::uint64_t>(1) + test::hexOf<std::uint64_t>(2)))},
                {"total past the chunk", concat(headerBytes(), test::hexBytes("00 | 30 00 00 00 01 00 00 00 | " +
                                                                              test::hexOf<std::uint64_t>(1)))},
                {"shorter than the header", Bytes(10, std::byte(1))},
                {"a run of 0", concat(headerBytes(), test::hexBytes("01 | 11 00 00 00 01 00 00 00 | " +
                                                                    test::hexOf<std::uint64_t>(1) + "00"))},
                // The good record's head alone: its items are only in the buffer's stale bytes.
                {"items only in stale bytes", Bytes(good.begin(), good.begin() + 37)},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A new file for each case, so the damage from one does not show up in the next.
                test::StreamFile stream_file(LOG_AT, LOG_AT + B, "tvx-changelog-damage");
                {
                    auto file = stream_file.open(AccessType::READ_WRITE);
                    ChangeLogIOStream<dp_log_t> log(*file, LOG_AT, B, stream_file.tailFunction(*file),
                                                    AccessType::READ_WRITE);
                    stream_file.track({&log});
                    log.appendChangeLog(recordOf<dp_log_t>(good));
                    // Two good records are needed. The first read swaps an empty vector into the
                    // read buffer, the second swaps in the first record's bytes, and the damaged
                    // chunk then lands on top of those. That is what gives the stale-bytes case
                    // its leftover items.
                    log.appendChangeLog(recordOf<dp_log_t>(good));
                    // The base chunk calls skip the record layer, so the damaged bytes get a
                    // matching seal and the error must come from decoding them.
                    log.addChunk(static_cast<std::uint32_t>(c.chunk.size()));
                    log.appendToChunk(c.chunk.data(), c.chunk.size());
                    log.appendChangeLog(recordOf<dp_log_t>(after));
                    log.close();
                    stream_file.track({});
                }
                auto file = stream_file.open(AccessType::READ_ONLY);
                ChangeLogIOStream<dp_log_t> log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
                EXPECT_EQ(bytesOf(log.readChangeLogChunk()), good);
                EXPECT_EQ(bytesOf(log.readChangeLogChunk()), good);
                EXPECT_EQ(descOf<IOException>([&] { log.readChangeLogChunk(); }), DECODE_ERROR);
                // The check fails before the buffers are swapped, so the last record is still the
                // good one.
                EXPECT_EQ(bytesOf(log.getLastChangeLogChunk()), good);
                // The damaged chunk was consumed before it was checked, so reading resumes with
                // the record behind it.
                EXPECT_EQ(bytesOf(log.readChangeLogChunk()), after);
            }
        }

        TEST_F(ChangeLogFile, AReaderDropsNothingItKeptWhenARecordIsDamaged)
        {
            const Bytes good = Records<dram_log_t>::make(1, {16384}, false);
            {
                auto file = m_file.open(AccessType::READ_WRITE);
                ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, B, m_file.tailFunction(*file),
                                                  AccessType::READ_WRITE);
                m_file.track({&log});
                log.appendChangeLog(recordOf<dram_log_t>(good));
                // Twelve bytes cannot hold a record of this type, as even one without values takes
                // 29.
                const Bytes damaged(12, std::byte(0xFF));
                log.addChunk(static_cast<std::uint32_t>(damaged.size()));
                log.appendToChunk(damaged.data(), damaged.size());
                log.close();
                m_file.track({});
            }
            auto file = m_file.open(AccessType::READ_ONLY);
            ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, B, {}, AccessType::READ_ONLY);
            auto reader = log.getStreamReader();
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), good);
            // The reader takes back the slot it had added and passes the exception on.
            EXPECT_EQ(descOf<IOException>([&] { reader.readChangeLogChunk(); }), DECODE_ERROR);
            reader.reset();
            // The replay gives the good record once. The next call asks the stream, which already
            // stands behind the damaged chunk, and gets the end instead of a second error.
            EXPECT_EQ(bytesOf(reader.readChangeLogChunk()), good);
            EXPECT_EQ(reader.readChangeLogChunk(), nullptr);
        }


        // Pins the layout in the file byte by byte: a 4-byte size, the record, its 8-byte seal,
        // and a zero size where the log ends.
        TEST_F(ChangeLogFile, EachRecordIsFollowedByItsSeal)
        {
            const Bytes first = Records<dram_log_t>::make(7, {16384, 32768}, false);
            const Bytes second = Records<dram_log_t>::make(8, {}, false);
            writeAll<dram_log_t>({first, second});
            // Two values make 29 + 16 = 45 bytes and no values make 29, so the total is 57 + 41 +
            // 4 = 102 bytes, which fits the first block.
            const Bytes bytes = m_file.bytes(LOG_AT, 4 + 45 + 8 + 4 + 29 + 8 + 4);
            const auto sealAt = [&](const Bytes &record, std::uint64_t address) {
                // Seeded with its address and the stream's first block: zeros never verify.
                const std::uint64_t seal =
                    murmurhash64A(record.data(), record.size(), address ^ LOG_AT ^ BLOCK_CHECKSUM_SEED);
                Bytes out(8);
                std::memcpy(out.data(), &seal, 8);
                return out;
            };
            // 0x2D is 45, the size of the record alone; neither the size field nor the seal is
            // counted.
            Bytes expected = test::hexBytes("2D 00 00 00");
            expected.insert(expected.end(), first.begin(), first.end());
            const Bytes seal1 = sealAt(first, LOG_AT);
            expected.insert(expected.end(), seal1.begin(), seal1.end());
            const Bytes size2 = test::hexBytes("1D 00 00 00");
            expected.insert(expected.end(), size2.begin(), size2.end());
            expected.insert(expected.end(), second.begin(), second.end());
            // The second chunk starts 57 bytes in, at 4153. Combined with the stream's start, 4153
            // ^ 4096 gives 57, whereas the first chunk gives 0, so equal records at different
            // places get different seals.
            const Bytes seal2 = sealAt(second, LOG_AT + 4 + 45 + 8);
            expected.insert(expected.end(), seal2.begin(), seal2.end());
            // Then the end mark.
            expected.insert(expected.end(), 4, std::byte{0});
            EXPECT_EQ(bytes, expected);
        }

        // Blocks of four sectors; the last block rewritten with a third record that
        // crosses from the first sector into the second, torn to every subset of them.
        TEST(ChangeLogTornBlock, TheCommittedRecordsOfATornBlockAreReadAndTheNextRecordOnlyWhole)
        {
            constexpr std::uint32_t BIG = 2048;
            // 25 values make a record of 29 + 200 = 229 bytes and a chunk of 241. Two chunks end
            // at byte 482, so the third has to cross the sector border at 512.
            Values values(25);
            for (std::size_t i = 0; i < values.size(); ++i) {
                values[i] = 16384 * (i + 1);
            }
            const std::vector<Bytes> records = {Records<dram_log_t>::make(1, values, false),
                                                Records<dram_log_t>::make(2, values, false),
                                                Records<dram_log_t>::make(3, values, false)};
            const Bytes later = Records<dram_log_t>::make(4, {7}, false);
            test::StreamFile stream_file(LOG_AT, LOG_AT + BIG, "tvx-changelog-torn");
            Bytes before, after;
            {
                auto file = stream_file.open(AccessType::READ_WRITE);
                ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, BIG, {}, AccessType::READ_WRITE);
                log.appendChangeLog(recordOf<dram_log_t>(records[0]));
                log.appendChangeLog(recordOf<dram_log_t>(records[1]));
                // Both images are taken from the file, so each flush has to come before its
                // snapshot.
                log.flush(true);
                before = stream_file.bytes(LOG_AT, BIG);
                log.appendChangeLog(recordOf<dram_log_t>(records[2]));
                log.flush(true);
                after = stream_file.bytes(LOG_AT, BIG);
            }
            // The third chunk: bytes 482 to 723, in sectors 0 and 1; sector 2 holds
            // zeros in both, sector 3 the checksum.
            ASSERT_EQ(std::memcmp(before.data() + 1024, after.data() + 1024, 512), 0);
            // Each bit picks one 512-byte sector from the newer image. Mask 1 brings the third
            // chunk's size and the first 26 bytes of its record without the rest; mask 2 brings
            // the rest, but the size field still reads zero, like an end mark.
            for (unsigned mask = 0; mask < 16; ++mask) {
                SCOPED_TRACE(mask);
                Bytes torn = before;
                for (unsigned sector = 0; sector < 4; ++sector) {
                    if (mask & (1u << sector)) {
                        std::memcpy(torn.data() + 512 * sector, after.data() + 512 * sector, 512);
                    }
                }
                stream_file.poke(LOG_AT, torn);
                // Sectors 0 and 1 decide alone. With mask 3 the checksum sector is still the old
                // one, yet the third record is expected, because its seal vouches for it.
                const bool third = (mask & 3u) == 3u;
                std::vector<Bytes> expected(records.begin(), records.begin() + (third ? 3 : 2));
                {
                    auto file = stream_file.open(AccessType::READ_ONLY);
                    ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, BIG, {}, AccessType::READ_ONLY);
                    const auto read = [&] {
                        std::vector<Bytes> result;
                        while (const dram_log_t *record = log.readChangeLogChunk()) {
                            result.push_back(bytesOf(record));
                        }
                        return result;
                    };
                    EXPECT_EQ(read(), expected);
                    // Once the block reaches the file whole, a follower takes the rest.
                    stream_file.poke(LOG_AT, after);
                    // There is something new only if the third record was missing before; if it
                    // was already read, the refresh reports nothing and the next read comes back
                    // empty.
                    EXPECT_EQ(log.refresh(), !third);
                    EXPECT_EQ(read(), third ? std::vector<Bytes>{} : std::vector<Bytes>{records[2]});
                }
                // A writer reopened on the torn block goes on after what it could read.
                stream_file.poke(LOG_AT, torn);
                {
                    auto file = stream_file.open(AccessType::READ_WRITE);
                    ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, BIG, {}, AccessType::READ_WRITE);
                    // Stops behind the last record that verifies, and the append then starts
                    // there. Where the third record was torn, the new one takes its place at byte
                    // 482.
                    while (log.readChangeLogChunk()) {
                    }
                    log.appendChangeLog(recordOf<dram_log_t>(later));
                    log.close();
                }
                auto file = stream_file.open(AccessType::READ_ONLY);
                ChangeLogIOStream<dram_log_t> log(*file, LOG_AT, BIG, {}, AccessType::READ_ONLY);
                // The later record must follow directly, with no remains of a torn third record in
                // between: three records in all, or four if the third was whole.
                expected.push_back(later);
                std::vector<Bytes> read;
                while (const dram_log_t *record = log.readChangeLogChunk()) {
                    read.push_back(bytesOf(record));
                }
                EXPECT_EQ(read, expected);
            }
        }

        // A bad seal is treated as the end of the log, unlike a sealed chunk with bad contents,
        // which raises the decode error.
        TEST_F(ChangeLogFile, ARecordWhoseSealFailsEndsTheLogThere)
        {
            const Bytes first = Records<dp_log_t>::make(1, {4}, false);
            const Bytes second = Records<dp_log_t>::make(2, {5}, false);
            writeAll<dp_log_t>({first, second});
            // One byte of the second record changed, and the block checksum made to
            // match again: only the seal tells.
            const std::uint64_t at = LOG_AT + 4 + first.size() + 8 + 4 + 30;
            Bytes block = m_file.bytes(LOG_AT, B);
            // Byte 30 of the second record belongs to its total, which starts at byte 29, after
            // the header and the flag. The flipped bit turns 16 into 272, far past the chunk, so
            // decoding would throw if the seal were not checked first.
            block[at - LOG_AT] ^= std::byte{1};
            // The block checksum sits in the last 8 bytes and covers those before it, so it has to
            // be computed after the change.
            const std::uint64_t sum = checksum(block.data(), block.data() + B - 8) ^ BLOCK_CHECKSUM_SEED;
            std::memcpy(block.data() + B - 8, &sum, 8);
            m_file.poke(LOG_AT, block);
            EXPECT_EQ(readAll<dp_log_t>(), std::vector<Bytes>{first});
        }
    }
}
