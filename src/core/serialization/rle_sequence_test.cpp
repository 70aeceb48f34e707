/*
 * Checks run-length sequences in both directions: runs are built into bytes and compared with
 * fixed hex, then those bytes are measured under a bound and walked value by value. Hand-written
 * and truncated bytes go through the same bounded measuring, where a throwing callback becomes -1,
 * so one expected number covers both accepted and refused input. The last test pins down when two
 * value iterators are equal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/serialization/rle_sequence.hpp"
#include "support/hex_bytes.hpp"

namespace tvx
{
    namespace
    {

        using seq_t = o_rle_sequence<std::uint64_t>;
        using runs_t = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

        // The sequence is constructed in place inside the vector, which must first have the
        // measured size because the constructor writes into bytes already reserved behind the
        // object.
        std::vector<std::byte> build(const runs_t &runs)
        {
            std::vector<std::byte> bytes(seq_t::measure(runs));
            new (bytes.data()) seq_t(runs);
            return bytes;
        }

        std::vector<std::uint64_t> valuesOf(const std::vector<std::byte> &bytes)
        {
            const auto &seq = seq_t::__const_ref(bytes.data());
            // The iterator is tagged as forward, so the vector may walk the range once to count
            // and again to copy; that works only if copies of an iterator advance independently.
            return std::vector<std::uint64_t>(seq.valuesBegin(), seq.valuesEnd());
        }

        const std::function<void()> &throwingCallback()
        {
            // Static, so the returned reference stays valid after the call.
            static const std::function<void()> callback = [] { throw std::out_of_range("overrun"); };
            return callback;
        }

        // The bounded size of exactly these bytes, or -1 when the callback ran.
        long boundedSize(const std::vector<std::byte> &bytes)
        {
            // A block of exactly the bytes: the sanitizer sees any read past it.
            auto copy = std::make_unique<std::byte[]>(bytes.size() ? bytes.size() : 1);
            // An empty vector's data() may be null, which memcpy must not be given even for zero
            // bytes.
            if (!bytes.empty()) {
                std::memcpy(copy.get(), bytes.data(), bytes.size());
            }
            try {
                return static_cast<long>(
                    seq_t::safeSizeOf(const_bounded_buf_t(throwingCallback(), copy.get(), copy.get() + bytes.size())));
            } catch (const std::out_of_range &) {
                // No size is negative, so -1 can't be mistaken for one. Any other exception type
                // passes through and fails the test.
                return -1;
            }
        }

        TEST(RleSequenceTest, GoldenBytesAndValues)
        {
            struct Row
            {
                runs_t runs;
                std::string bytes;
                std::vector<std::uint64_t> values;
            };
            // The expected values of the run {1000, 200}: 1000 up to 1199.
            std::vector<std::uint64_t> run200(200);
            for (std::uint64_t i = 0; i < 200; ++i) {
                run200[i] = 1000 + i;
            }
            // Each row starts with the total size and the run count, both little-endian. For the
            // run of 200 the total is 8 + 8 + 2 = 18 = 0x12, and its length 81 48 reads as 1 * 128
            // + 72.
            const Row rows[] = {
                {{}, "08 00 00 00 | 00 00 00 00", {}},
                {{{3, 3}, {9, 1}},
                 "1A 00 00 00 | 02 00 00 00 | 03 00 00 00 00 00 00 00 03 | 09 00 00 00 00 00 00 00 01",
                 {3, 4, 5, 9}},
                // a run of 200 takes two packed bytes: the item is 10 bytes
                {{{1000, 200}}, "12 00 00 00 | 01 00 00 00 | E8 03 00 00 00 00 00 00 81 48", run200},
                // the same value twice: two runs, both kept
                {{{3, 1}, {3, 3}}, "1A 00 00 00 | 02 00 00 00 | 03 00 00 00 00 00 00 00 01 | 03 00 00 00 00 00 00 00 03",
                 {3, 3, 4, 5}},
            };
            for (const auto &row : rows) {
                const auto bytes = build(row.runs);
                EXPECT_EQ(bytes, test::hexBytes(row.bytes)) << row.bytes;
                EXPECT_EQ(seq_t::__const_ref(bytes.data()).sizeOf(), bytes.size());
                // The bounded size must agree with the unbounded one when the buffer ends exactly
                // at the sequence's last byte.
                EXPECT_EQ(boundedSize(bytes), static_cast<long>(bytes.size()));
                EXPECT_EQ(valuesOf(bytes), row.values) << row.bytes;
            }
        }

        TEST(RleSequenceTest, StoredBytesMustHoldExactlyTheirRuns)
        {
            // Only the 8 value bytes: each row appends its own run length, and the trailing space
            // keeps the hex pairs apart.
            const std::string item3 = "03 00 00 00 00 00 00 00 ";
            const std::string item9 = "09 00 00 00 00 00 00 00 ";
            struct Row
            {
                const char *what;
                std::string bytes;
                long size;
            };
            // Two one-byte runs need 8 + 9 + 9 = 26 = 0x1A bytes. Some rows keep spare bytes
            // behind the total, so a check against the buffer's end alone would miss them: with
            // total 0x11 = 17, the length 81 48 has its second byte in the buffer but outside the
            // list. In the row above 32 bits, the first group 0x10 shifted by 28 gives 2^32, one
            // more than the largest run.
            const Row rows[] = {
                {"two runs", "1A 00 00 00 02 00 00 00 " + item3 + "03 " + item9 + "01", 26},
                {"a byte past the runs inside the total", "1B 00 00 00 02 00 00 00 " + item3 + "03 " + item9 + "01 00", -1},
                {"fewer runs than the total holds", "1A 00 00 00 01 00 00 00 " + item3 + "03 " + item9 + "01", -1},
                {"more runs than the total holds", "1A 00 00 00 03 00 00 00 " + item3 + "03 " + item9 + "01 00 00", -1},
                {"a run of 0", "1A 00 00 00 02 00 00 00 " + item3 + "00 " + item9 + "01", -1},
                {"a run length running past the total", "11 00 00 00 01 00 00 00 " + item3 + "81 48", -1},
                {"largest run", "15 00 00 00 01 00 00 00 " + item3 + "8F FF FF FF 7F", 21},
                {"run above 32 bits", "15 00 00 00 01 00 00 00 " + item3 + "90 80 80 80 00", -1},
                {"run length of six bytes", "16 00 00 00 01 00 00 00 " + item3 + "80 80 80 80 80 01", -1},
                {"total below the header", "04 00 00 00 00 00 00 00", -1},
                {"total past the buffer", "F0 FF FF FF 00 00 00 00", -1},
                {"no runs", "08 00 00 00 00 00 00 00", 8},
                {"no runs but a count", "08 00 00 00 01 00 00 00", -1},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(boundedSize(test::hexBytes(row.bytes)), row.size) << row.what;
            }
        }

        TEST(RleSequenceTest, EveryTruncationIsRefused)
        {
            // 300 needs two length bytes, so the whole is 8 + 9 + 10 + 9 = 36 bytes and the cuts
            // also fall inside a packed length. A cut at 17 leaves the first run complete, yet
            // must be refused too, as the header still tells 36.
            const auto bytes = build({{3, 3}, {1u << 20, 300}, {9, 1}});
            for (std::size_t len = 0; len < bytes.size(); ++len) {
                EXPECT_EQ(boundedSize(std::vector<std::byte>(bytes.begin(), bytes.begin() + len)), -1) << len;
            }
        }

        TEST(RleSequenceTest, ValueIteratorsCompareByPlaceAndValuesLeft)
        {
            const auto bytes = build({{7, 2}});
            const auto &seq = seq_t::__const_ref(bytes.data());
            auto it = seq.valuesBegin();
            EXPECT_EQ(*it, 7u);
            auto second = it;
            ++second;
            // Both iterators stand on the same stored run and differ only in the values left, 2
            // against 1.
            EXPECT_FALSE(it == second);
            EXPECT_EQ(*second, 8u);
            EXPECT_EQ(*it++, 7u);
            EXPECT_TRUE(it == second);
            // This step uses up the run: the place moves to the end of the items with 0 values
            // left, which is just what valuesEnd() holds.
            ++it;
            EXPECT_TRUE(it == seq.valuesEnd());
        }

    }
}
