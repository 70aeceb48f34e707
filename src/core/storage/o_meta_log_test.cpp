/*
 * Checks the byte layout of a meta record both ways: built from a state number and positions, and
 * read back from raw bytes. The worked rows are the shared source: the first test builds and reads
 * each of them, and the failure tests start from the first row's bytes and spoil a field or cut
 * the end off. Reads go through readChunk, which also checks that the record lies in the chunk
 * itself and is no longer than it. Malformed sizes must end in the decode error, while a newer
 * version must end in a different exception type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/o_meta_log.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx
{
    namespace
    {

        using positions_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

        // Compared for equality with the whole description, so the trailing newline counts.
        const std::string decode_error = "Data decoding error: corrupt data detected\n";

        std::vector<o_meta_item> itemsOf(const positions_t &positions)
        {
            std::vector<o_meta_item> items;
            for (const auto &position : positions) {
                items.emplace_back(position);
            }
            return items;
        }

        // Reads the bytes as a meta record from a chunk of exactly their size; returns
        // its state number and positions.
        std::pair<std::uint32_t, positions_t> readChunk(const std::vector<std::byte> &bytes)
        {
            // The heap block ends where the input ends, so a read past the record leaves the
            // allocation, where a memory checker can notice it. Empty input still gets one byte,
            // but is passed on with size 0.
            auto chunk = std::make_unique<std::byte[]>(bytes.size() ? bytes.size() : 1);
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for a length of zero.
            if (!bytes.empty()) {
                std::memcpy(chunk.get(), bytes.data(), bytes.size());
            }
            const auto &record = o_meta_log::fromChunk(chunk.get(), bytes.size());
            EXPECT_EQ(record.data(), chunk.get());
            EXPECT_LE(record.sizeOf(), bytes.size());
            positions_t positions;
            for (const auto &item : record.getMetaItems()) {
                positions.push_back(item.value());
            }
            // Copied out by value: the record lies in the chunk, which is freed on return.
            return {std::uint32_t{record.m_state_num}, positions};
        }

        // One record in both forms: the values to build it from and its expected bytes as hex
        // text, with bars between the fields.
        struct Worked
        {
            std::uint32_t state_num;
            positions_t positions;
            std::string bytes;
        };

        // Fields in order, low byte first: a 2-byte version, the 4-byte state number, a 4-byte
        // list size, a 4-byte item count, then 16 bytes per item. The list size counts its own
        // 8-byte header: one item gives 8 + 16 = 24 (18 hex), none gives 8, two give 40 (28 hex).
        // In the first row 36864 is 9000 hex, stored as 00 90.
        const Worked worked[] = {
            // the default layout's data-page change log, stream position 1000
            {42, {{36864, 1000}},
             "00 00 | 2A 00 00 00 | 18 00 00 00 | 01 00 00 00 | 00 90 00 00 00 00 00 00 | E8 03 00 00 00 00 00 00"},
            {7, {}, "00 00 | 07 00 00 00 | 08 00 00 00 | 00 00 00 00"},
            {0xFFFFFFFFu, {{1, 2}, {0x0102030405060708ull, ~0ull}},
             "00 00 | FF FF FF FF | 28 00 00 00 | 02 00 00 00 | 01 00 00 00 00 00 00 00 | 02 00 00 00 00 00 00 00 | "
             "08 07 06 05 04 03 02 01 | FF FF FF FF FF FF FF FF"},
        };

        TEST(MetaLogRecordTest, WorkedRecordsGoldenBytes)
        {
            for (const auto &row : worked) {
                const auto golden = test::hexBytes(row.bytes);
                const auto items = itemsOf(row.positions);
                // 6 bytes for version and state number, 8 for the list's size and count: 14, 30
                // and 46 bytes for none, one and two items.
                EXPECT_EQ(o_meta_log::measure(row.state_num, items), 6 + 8 + 16 * items.size());
                std::vector<std::byte> buffer;
                const auto &record = o_meta_log::buildIn(buffer, row.state_num, items);
                EXPECT_EQ(buffer, golden) << row.bytes;
                EXPECT_EQ(record.sizeOf(), golden.size());
                EXPECT_EQ(record.getObjVer(), 0);
                // Reads the golden bytes, not the built buffer, so a mistake shared by writer and
                // reader can't cancel itself out.
                EXPECT_EQ(readChunk(golden), std::make_pair(row.state_num, row.positions));
            }
        }

        TEST(MetaLogRecordTest, BuildInGrowsButNeverShrinks)
        {
            // The filler differs from zero so that a write past the record's 30 bytes would show
            // at index 30, the first byte after it.
            std::vector<std::byte> buffer(64, std::byte{0xEE});
            const auto &record = o_meta_log::buildIn(buffer, 42, itemsOf({{36864, 1000}}));
            EXPECT_EQ(buffer.size(), 64u);
            EXPECT_EQ(record.sizeOf(), 30u);
            EXPECT_EQ(buffer[30], std::byte{0xEE});
            // a chunk may carry more than its record; the record is its own size
            EXPECT_EQ(o_meta_log::fromChunk(buffer.data(), buffer.size()).sizeOf(), 30u);
        }

        // Overwrites four bytes in host order, which matches the golden bytes on a little-endian
        // machine. The copy avoids an unaligned store at offsets 6 and 10. REQUIRES: at + 4 is
        // within bytes.
        void setU32(std::vector<std::byte> &bytes, std::size_t at, std::uint32_t value)
        {
            std::memcpy(bytes.data() + at, &value, sizeof(value));
        }

        TEST(MetaLogRecordTest, CountThatDoesNotFitItsChunkIsADecodeError)
        {
            const auto golden = test::hexBytes(worked[0].bytes);
            struct Row
            {
                const char *what;
                std::uint32_t total;
                std::uint32_t count;
            };
            // A valid total equals 8 + 16 * count and fits the chunk, which has 24 bytes left
            // after the first 6. The wrapping row needs 64-bit arithmetic to be caught: 16 *
            // 0x10000001 is 0x100000010, which cut to 32 bits is 16, and 8 more gives exactly 24.
            // The row with 40 and 2 agrees with itself and fails only against the chunk.
            const Row rows[] = {
                {"two items claimed, one held", 24, 2},
                {"a count whose items wrap a 32-bit sum to the total", 24, 0x10000001u},
                {"no items claimed but one held", 24, 0},
                {"a total past the chunk", 40, 2},
                {"a total of 0xFFFFFFF0", 0xFFFFFFF0u, 1},
                {"a total below the list's header", 4, 0},
            };
            for (const auto &row : rows) {
                auto bytes = golden;
                setU32(bytes, 6, row.total);
                setU32(bytes, 10, row.count);
                EXPECT_EQ(test::descOf<IOException>([&] { readChunk(bytes); }), decode_error) << row.what;
            }
            // Every proper prefix, from 0 to 29 bytes, so cuts inside the version, the state
            // number, the list header and the item are all covered.
            for (std::size_t len = 0; len < golden.size(); ++len) {
                const std::vector<std::byte> cut(golden.begin(), golden.begin() + len);
                EXPECT_EQ(test::descOf<IOException>([&] { readChunk(cut); }), decode_error) << len;
            }
        }

        TEST(MetaLogRecordTest, NewerStoredVersionIsRefused)
        {
            auto bytes = test::hexBytes(worked[0].bytes);
            // The low byte of the version, making it 1; the rest of the record stays valid, so
            // only the version can cause the refusal.
            bytes[0] = std::byte{1};
            EXPECT_EQ(test::descOf<InternalException>([&] { readChunk(bytes); }),
                      "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj "
                      "version: 1\n");
        }

    }
}
