/*
 * Checks change-log records against hand-written bytes. A table of worked records supplies change
 * lists, builders, readers and expected bytes; the tests build from it, read it back, and then cut
 * or damage its bytes to see them refused. Reads of chunks go through readChunk, which copies the
 * input to a heap block of its own size so that an overrun is visible to the sanitizer. Two tests
 * pick table rows by index, so the order of the rows matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/storage/o_change_log.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx
{
    namespace
    {

        using dram_log_t = o_change_log<o_dram_changelog_header>;
        using dp_log_t = o_change_log<o_dp_changelog_header>;
        using null_log_t = o_change_log<o_fixed_null>;

        // Compared as a whole with the exception's description, the final newline included.
        const std::string decode_error = "Data decoding error: corrupt data detected\n";
        // The sixteen zero bytes that follow the named fields in both headers; the trailing space
        // lets the next piece of hex text be appended directly.
        const std::string reserved = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";

        // A chunk of exactly the given bytes on the heap: the sanitizer sees any read past it.
        struct Chunk
        {
            std::size_t size;
            std::unique_ptr<std::byte[]> bytes;

            // Empty input still gets a one-byte block while size stays 0, so a zero-length chunk
            // can be passed on like the others.
            explicit Chunk(const std::vector<std::byte> &from)
                : size(from.size())
                , bytes(std::make_unique<std::byte[]>(from.size() ? from.size() : 1))
            {
                // An empty vector's data() may be null, which memcpy does not accept even for a
                // length of zero.
                if (size) {
                    std::memcpy(bytes.get(), from.data(), size);
                }
            }
        };

        // Walks the record with the same three iterator operations a range-for uses, so one helper
        // serves both plain and run-length records.
        template <typename R> std::vector<std::uint64_t> valuesOf(const R &record)
        {
            std::vector<std::uint64_t> result;
            for (auto it = record.begin(); it != record.end(); ++it) {
                result.push_back(*it);
            }
            return result;
        }

        // Reads the chunk as a record of R and returns its values; throws as fromChunk does.
        template <typename R> std::vector<std::uint64_t> readChunk(const std::vector<std::byte> &bytes)
        {
            // The record is a view into this copy, so the copy has to live until valuesOf has
            // collected the values.
            const Chunk chunk(bytes);
            const auto &record = R::fromChunk(chunk.bytes.get(), chunk.size);
            EXPECT_EQ(record.data(), chunk.bytes.get());
            // A chunk may be longer than its record. Random damage can cause this too: a plain
            // list's total going from 24 to 16 together with its count going from 2 to 1 gives a
            // valid record 8 bytes shorter.
            EXPECT_LE(record.sizeOf(), chunk.size);
            return valuesOf(record);
        }

        // Consecutive values from first upwards: range(1000, 200) gives 1000 to 1199, and a count
        // of 0 gives an empty vector.
        std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t count)
        {
            std::vector<std::uint64_t> result;
            for (std::uint64_t i = 0; i < count; ++i) {
                result.push_back(first + i);
            }
            return result;
        }

        // One worked record: how it is built, its bytes and what iterating it gives.
        struct Worked
        {
            // Printed with a failed expectation to tell which row it came from.
            const char *what;
            // A factory and not a stored list, because building a record changes the change list
            // it is given.
            std::function<ChangeLogData()> data;
            // Builds the record with its header arguments in a buffer, via buildIn or
            // (measure first = false) by the constructor alone in a buffer of the golden size.
            std::function<std::vector<std::byte>(ChangeLogData &, bool measure_first)> build;
            std::function<std::vector<std::uint64_t>(const std::vector<std::byte> &)> read;
            std::string bytes;
            bool rle;
            // Expected in stored order: ascending for the sorted rows, but 2, 1 for the unsorted
            // row without a header.
            std::vector<std::uint64_t> values;
        };

        // The header arguments are captured by value because the returned lambda outlives this
        // call.
        template <typename R, typename... Args> auto builder(Args... header_args)
        {
            return [=](ChangeLogData &data, bool measure_first) {
                std::vector<std::byte> buffer;
                if (measure_first) {
                    // The buffer starts empty, so it ends up exactly as long as the record and can
                    // be compared whole with the expected bytes.
                    R::buildIn(buffer, data, header_args...);
                } else {
                    // Measuring stores the pending run. Doing that on a copy leaves the run
                    // pending in the original, so the constructor has to store it by itself.
                    ChangeLogData copy = data;
                    buffer.resize(R::measure(copy, header_args...));
                    new (buffer.data()) R(data, header_args...);
                }
                return buffer;
            };
        }

        // Rows 0 and 2 are used by index in the damage and callback tests, which rely on their
        // exact layouts; add new rows at the end. In the row with a run of 200, the length is
        // packed in groups of seven bits, high group first: 200 = 1 x 128 + 72, giving 81
        // (continuation bit plus 1) and 48 (72). Its list total is 8 + 8 + 2 = 18, or 12 in hex.
        std::vector<Worked> workedRecords()
        {
            // List total 26 (1A), then 2 runs, each a little-endian first value of 8 bytes and a
            // packed length: 3 for three values (3, 4, 5) and 9 for one. 8 + 9 + 9 = 26.
            const std::string runs_3_3_9_1 = "1A 00 00 00 02 00 00 00 | 03 00 00 00 00 00 00 00 03 | 09 00 00 00 00 00 00 00 01";
            return {
                {"5, 3, 4, 3, 9 sorted into runs, repeats skipped: 28 + 1 + 26 bytes",
                 [] { return ChangeLogData(std::vector<std::uint64_t>{5, 3, 4, 3, 9}, true, false, false); },
                 builder<dp_log_t>(3u, std::uint64_t{12}), readChunk<dp_log_t>,
                 "03 00 00 00 | 0C 00 00 00 00 00 00 00 | " + reserved + "| 01 | " + runs_3_3_9_1, true,
                 {3, 4, 5, 9}},
                {"the same keeping repeats: runs (3, 1), (3, 3), (9, 1)",
                 [] { return ChangeLogData(std::vector<std::uint64_t>{5, 3, 4, 3, 9}, true, true, false); },
                 builder<dp_log_t>(3u, std::uint64_t{12}), readChunk<dp_log_t>,
                 "03 00 00 00 | 0C 00 00 00 00 00 00 00 | " + reserved +
                     "| 01 | 23 00 00 00 03 00 00 00 | 03 00 00 00 00 00 00 00 01 | 03 00 00 00 00 00 00 00 03 | "
                     "09 00 00 00 00 00 00 00 01",
                 true, {3, 3, 4, 5, 9}},
                {"plain DRAM record of 16384 and 32768 at state 7: 45 bytes",
                 [] { return ChangeLogData(std::vector<std::uint64_t>{16384, 32768}, false, false, false); },
                 builder<dram_log_t>(7u), readChunk<dram_log_t>,
                 "07 00 00 00 | " + reserved + "| 00 | 18 00 00 00 02 00 00 00 | 00 40 00 00 00 00 00 00 | "
                                               "00 80 00 00 00 00 00 00",
                 false, {16384, 32768}},
                {"data-page record of an empty change list: 37 bytes, plain",
                 [] { return ChangeLogData(std::vector<std::uint64_t>{}, true, false, true); },
                 builder<dp_log_t>(2u, std::uint64_t{0x0102030405060708}), readChunk<dp_log_t>,
                 "02 00 00 00 | 08 07 06 05 04 03 02 01 | " + reserved + "| 00 | 08 00 00 00 00 00 00 00", false, {}},
                {"empty DRAM record: 29 bytes",
                 [] { return ChangeLogData(std::vector<std::uint64_t>{}, false, false, false); },
                 builder<dram_log_t>(9u), readChunk<dram_log_t>,
                 "09 00 00 00 | " + reserved + "| 00 | 08 00 00 00 00 00 00 00", false, {}},
                {"a run of 200: its length in two packed bytes, a 10-byte item",
                 [] { return ChangeLogData(range(1000, 200), true, false, true); },
                 builder<dp_log_t>(4u, std::uint64_t{1200}), readChunk<dp_log_t>,
                 "04 00 00 00 | B0 04 00 00 00 00 00 00 | " + reserved +
                     "| 01 | 12 00 00 00 01 00 00 00 | E8 03 00 00 00 00 00 00 81 48",
                 true, range(1000, 200)},
                {"no header: flag and list only",
                 [] { return ChangeLogData(std::vector<std::uint64_t>{2, 1}, false, false, false); },
                 builder<null_log_t>(), readChunk<null_log_t>,
                 "00 | 18 00 00 00 02 00 00 00 | 02 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00", false, {2, 1}},
            };
        }

        TEST(ChangeLogRecordTest, WorkedRecordsGoldenBytes)
        {
            for (const auto &row : workedRecords()) {
                const auto golden = test::hexBytes(row.bytes);
                for (const bool measure_first : {true, false}) {
                    // Made anew for each way of building, so that the second does not start from a
                    // list whose pending run the first has already stored.
                    ChangeLogData data = row.data();
                    const auto bytes = row.build(data, measure_first);
                    EXPECT_EQ(bytes, golden) << row.what << (measure_first ? "" : ", constructor alone");
                }
                // Reads the hand-written bytes, not the built ones, so an error shared by writer
                // and reader cannot hide.
                EXPECT_EQ(row.read(golden), row.values) << row.what;
            }
        }

        TEST(ChangeLogRecordTest, ReadBackHeaderFlagAndLists)
        {
            ChangeLogData runs(std::vector<std::uint64_t>{5, 3, 4, 3, 9}, true, false, false);
            // Larger than the 55-byte record and filled with a non-zero pattern, so the buffer is
            // reused as it is and the bytes after the record are visibly stale.
            std::vector<std::byte> buffer(100, std::byte{0xEE});
            const auto &dp = dp_log_t::buildIn(buffer, runs, 3u, std::uint64_t{12});
            EXPECT_EQ(buffer.size(), 100u);  // grown only, never shrunk
            // 28 for the header, 1 for the flag and 26 for the run list.
            EXPECT_EQ(dp.sizeOf(), 55u);
            // The header is packed, so its members may be misaligned; the braces make a copy for
            // EXPECT_EQ to bind its reference to.
            EXPECT_EQ(std::uint32_t{dp.m_state_num}, 3u);
            EXPECT_EQ(std::uint64_t{dp.m_end_storage_page_num}, 12u);
            // the header alone can be kept apart from its record
            const o_dp_changelog_header header = dp.base();
            EXPECT_EQ(std::uint64_t{header.m_end_storage_page_num}, 12u);
            EXPECT_EQ(std::uint32_t{header.m_state_num}, 3u);
            EXPECT_TRUE(dp.isRLECompressed());
            EXPECT_TRUE(dp.rleCompressed().value());
            // Counts runs, not values: two runs hold the four values 3, 4, 5 and 9.
            EXPECT_EQ(dp.rle_sequence().size(), 2u);
            // The list starts right behind the 28-byte header and the flag.
            EXPECT_EQ(reinterpret_cast<const std::byte *>(&dp.rle_sequence()), dp.data() + 29);
            // the stale bytes behind the record are not part of it
            EXPECT_EQ(dp_log_t::fromChunk(buffer.data(), buffer.size()).sizeOf(), 55u);

            ChangeLogData plain(std::vector<std::uint64_t>{16384, 32768}, false, false, false);
            std::vector<std::byte> small;
            const auto &dram = dram_log_t::buildIn(small, plain, 7u);
            // An empty buffer grows to the exact size: 20 for the header, 1 for the flag, 8 for
            // the list's total and count, and 2 x 8 for the values.
            EXPECT_EQ(small.size(), 45u);
            EXPECT_FALSE(dram.isRLECompressed());
            EXPECT_EQ(dram.changle_log().size(), 2u);
            EXPECT_EQ(std::uint32_t{dram.m_state_num}, 7u);
        }

        TEST(ChangeLogRecordTest, EmptyListsOfBothKinds)
        {
            // no record is built with an empty run-length list, but one reads as no values
            const auto empty_rle = test::hexBytes("01 | 08 00 00 00 00 00 00 00");
            // A total of 8 covers just the list's own total and count, the smallest list there can
            // be.
            const auto empty_plain = test::hexBytes("00 | 08 00 00 00 00 00 00 00");
            EXPECT_TRUE(readChunk<null_log_t>(empty_rle).empty());
            EXPECT_TRUE(readChunk<null_log_t>(empty_plain).empty());
            // Overlays the bytes without any bounds check, which is fine here because readChunk
            // has just accepted the same bytes.
            const auto &rle = null_log_t::__const_ref(empty_rle.data());
            const auto &plain = null_log_t::__const_ref(empty_plain.data());
            // With no items, both iterators stand right behind the list's 8-byte header.
            EXPECT_FALSE(rle.begin() != rle.end());
            EXPECT_FALSE(plain.begin() != plain.end());
            // iterators of the two kinds never compare equal
            EXPECT_TRUE(rle.end() != plain.end());
        }

        // Applies a change to the bytes of a worked record.
        struct Damage
        {
            const char *what;
            // May also lengthen the vector, so each damage is applied to a copy of its own.
            std::function<void(std::vector<std::byte> &)> apply;
        };

        // Overwrites four bytes in place and does not grow the vector, so at + 4 must not exceed
        // its size. memcpy is used because the list fields sit at odd offsets such as 21.
        void setU32(std::vector<std::byte> &bytes, std::size_t at, std::uint32_t value)
        {
            std::memcpy(bytes.data() + at, &value, sizeof(value));
        }

        TEST(ChangeLogRecordTest, RecordsNotHoldingExactlyTheirItemsAreADecodeError)
        {
            // plain DRAM record: list at 21, items at 29; run-length DP record: list at 29
            const auto plain = test::hexBytes(workedRecords()[2].bytes);
            const auto runs = test::hexBytes(workedRecords()[0].bytes);
            // The flag is byte 20, the list's total (24) is at 21 and its count (2) at 25. A count
            // of 3 would need a total of 32, and a count of 1 a total of 16. A total of 32 alone
            // would end at 21 + 32 = 53 in a 45-byte chunk, and 0xFFFFFFF0 added to 21 would wrap
            // to 5 in 32-bit arithmetic.
            const Damage plain_damage[] = {
                {"flag 2", [](auto &b) { b[20] = std::byte{2}; }},
                {"flag 0xFF", [](auto &b) { b[20] = std::byte{0xFF}; }},
                {"count above the total", [](auto &b) { setU32(b, 25, 3); }},
                {"count below the total", [](auto &b) { setU32(b, 25, 1); }},
                {"total short of the items", [](auto &b) { setU32(b, 21, 16); }},
                {"total past the chunk", [](auto &b) { setU32(b, 21, 32); }},
                {"total of 0xFFFFFFF0", [](auto &b) { setU32(b, 21, 0xFFFFFFF0u); }},
                {"total below the list's header", [](auto &b) { setU32(b, 21, 7); }},
                {"a third item inside the chunk but not the count",
                 [](auto &b) {
                     // The chunk becomes 53 bytes, so a total of 32 fits and the bounds alone
                     // would pass; the count, still 2, calls for a total of 24 and gives the
                     // damage away.
                     b.resize(b.size() + 8);
                     setU32(b, 21, 32);
                 }},
            };
            for (const auto &damage : plain_damage) {
                auto bytes = plain;
                damage.apply(bytes);
                EXPECT_EQ(test::descOf<IOException>([&] { readChunk<dram_log_t>(bytes); }), decode_error) << damage.what;
            }
            // The flag is byte 28, the total (26) is at 29 and the count (2) at 33. The first
            // run's value takes bytes 37 to 44 and its length byte 45; the second run ends with
            // byte 54, the last of the chunk.
            const Damage rle_damage[] = {
                {"flag 2 over valid runs", [](auto &b) { b[28] = std::byte{2}; }},
                {"a run of 0", [](auto &b) { b[45] = std::byte{0}; }},
                {"count above the runs", [](auto &b) { setU32(b, 33, 3); }},
                {"count below the runs", [](auto &b) { setU32(b, 33, 1); }},
                {"runs end before the total",
                 [](auto &b) {
                     // With the extra byte the chunk is 56 long and a total of 27 fits, so the
                     // refusal must come from the two runs ending one byte before the total. The
                     // last row sets the same total without the byte and so runs past the chunk.
                     b.push_back(std::byte{0});
                     setU32(b, 29, 27);
                 }},
                {"last run length continues past the total", [](auto &b) { b.back() = std::byte{0x81}; }},
                {"total past the chunk", [](auto &b) { setU32(b, 29, 27); }},
            };
            for (const auto &damage : rle_damage) {
                auto bytes = runs;
                damage.apply(bytes);
                EXPECT_EQ(test::descOf<IOException>([&] { readChunk<dp_log_t>(bytes); }), decode_error) << damage.what;
            }
        }

        TEST(ChangeLogRecordTest, EveryTruncatedChunkIsADecodeError)
        {
            for (const auto &row : workedRecords()) {
                const auto golden = test::hexBytes(row.bytes);
                // Starts at a chunk of no bytes and stops one short of the full record, which
                // would be valid. The cuts fall inside the header, before the flag, inside the
                // list's header and inside the items.
                for (std::size_t len = 0; len < golden.size(); ++len) {
                    const std::vector<std::byte> cut(golden.begin(), golden.begin() + len);
                    EXPECT_EQ(test::descOf<IOException>([&] { row.read(cut); }), decode_error) << row.what << ": " << len;
                }
            }
        }

        TEST(ChangeLogRecordTest, RandomDamageIsRefusedOrReadInsideTheChunk)
        {
            // A fixed seed gives the same damage on each run, so a failure can be repeated.
            std::mt19937 rng(7);
            for (const auto &row : workedRecords()) {
                const auto golden = test::hexBytes(row.bytes);
                for (int round = 0; round < 500; ++round) {
                    auto bytes = golden;
                    // At most two bytes change: both draws may hit the same position or write the
                    // value already there, and damage to the header's fields leaves the list
                    // readable. Acceptance is therefore a valid outcome as well.
                    for (int k = 0; k < 2; ++k) {
                        bytes[rng() % bytes.size()] = static_cast<std::byte>(rng());
                    }
                    try {
                        // iterating an accepted record must stay inside the chunk (the sanitizer checks)
                        row.read(bytes);
                    } catch (const IOException &e) {
                        // A refusal has to be the decode error; an exception of another type is
                        // not caught here and fails the test.
                        EXPECT_EQ(e.getDesc(), decode_error);
                    }
                }
            }
        }

        TEST(ChangeLogRecordTest, BoundedReadingUsesTheBuffersCallback)
        {
            const auto golden = test::hexBytes(workedRecords()[0].bytes);
            const Chunk chunk(golden);
            int calls = 0;
            // Throws a type that the decode error does not use, so the test can tell that the
            // buffer's own callback was called. Throwing also ends the reading at the first
            // overrun.
            const std::function<void()> callback = [&] {
                ++calls;
                throw std::out_of_range("overrun");
            };
            EXPECT_EQ(dp_log_t::safeSizeOf(const_bounded_buf_t(callback, chunk.bytes.get(), chunk.bytes.get() + chunk.size)),
                      55u);
            // One byte short of the record: the flag and the list's header still fit, but the
            // list's total of 26 from offset 29 needs 55 bytes.
            EXPECT_THROW(dp_log_t::safeSizeOf(const_bounded_buf_t(callback, chunk.bytes.get(), chunk.bytes.get() + 54)),
                         std::out_of_range);
            // The successful read made no call, and the failed one made exactly one.
            EXPECT_EQ(calls, 1);
        }

    }
}
