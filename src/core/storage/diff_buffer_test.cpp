/*
 * Checks o_diff_buffer from both ends: the bytes its constructor writes for a page and a run list,
 * and what apply does to a page when it reads them back. A run list alternates changed and
 * unchanged lengths, a changed one first; a record holds its own size, the packed lengths and the
 * changed bytes. Small cases compare with bytes written out by hand, seeded ones with two plain
 * walks, referenceEncoding for writing and plainApply for reading. Buffers are sized to the byte,
 * so a memory sanitizer can report an access beyond them, and fixed seeds make a failing round
 * repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/memory/diff_utils.hpp"
#include "core/storage/diff_buffer.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Diffs = std::vector<std::uint16_t>;
        using Bytes = std::vector<std::uint8_t>;

        // Tests compare the whole text, trailing newline included. This one stands for a length
        // that decodes well but does not fit the bytes left in the record or the page;
        // decode_error stands for a length that cannot be decoded, or a size field below 2.
        const char *const corrupt_diff = "o_diff_buffer::apply: corrupt diff data\n";
        const char *const decode_error = "Data decoding error: corrupt data detected\n";

        // Encodes into a buffer of exactly the measured size.
        Bytes encode(const Bytes &page, const Diffs &diffs)
        {
            // The measured size includes the two-byte size field, so an empty list measures 2. The
            // constructor on the next line writes into this storage without being told its length,
            // so a measure that is too small shows as a write past the vector.
            Bytes out(o_diff_buffer::measure(page.data(), diffs));
            // Placement new builds the record inside the vector's own storage: the vector keeps
            // ownership and nothing is deleted through the object. The page must hold at least as
            // many bytes as the runs add up to, since changed bytes are copied from their offsets
            // in it.
            new (out.data()) o_diff_buffer(page.data(), diffs);
            return out;
        }

        // Reads the vector's bytes as a record without copying them, so the reference is valid
        // just as long as the vector is alive and not resized. The bytes need not come from
        // encode: the damaged records are written by hand and viewed the same way.
        const o_diff_buffer &view(const Bytes &record) { return *reinterpret_cast<const o_diff_buffer *>(record.data()); }

        // Gives apply both ends of the page, against which it checks the runs. The third argument
        // is left out, and a zero pair then fills the rest of the page; tests that want the fill
        // skipped call apply themselves with true.
        void applyTo(const Bytes &record, Bytes &page)
        {
            auto *dst = reinterpret_cast<std::byte *>(page.data());
            view(record).apply(dst, dst + page.size());
        }

        // Neighbouring bytes always differ, so a run copied from one byte too early or too late is
        // noticed. Values wrap after 255: 300 bytes from 0 end in 0x2B, as 299 is 256 + 43.
        Bytes counting(std::size_t size, std::uint8_t from)
        {
            Bytes page(size);
            for (std::size_t i = 0; i < size; ++i) {
                page[i] = static_cast<std::uint8_t>(from + i);
            }
            return page;
        }

        // The target is filled with 0xEE, a value the page (1 to 16) does not contain, so a stray
        // write would show. The record is the size field alone, 2 in little-endian order.
        TEST(DiffBufferTest, EmptyListIsTwoBytesAndChangesNothing)
        {
            const Bytes page = counting(16, 1);
            const Bytes record = encode(page, {});
            EXPECT_EQ(record, (Bytes{2, 0}));
            Bytes target(16, 0xEE);
            applyTo(record, target);
            EXPECT_EQ(target, Bytes(16, 0xEE));
        }

        TEST(DiffBufferTest, GoldenBytesAndExactlyTheChangedBytesApplied)
        {
            const Bytes page = counting(16, 0x10);
            const Bytes record = encode(page, {3, 5, 2});
            // The list {3, 5, 2} reads as three bytes from offset 0, a skip of five to offset 8,
            // then two bytes from there. The size is 2 for the size field, 1 + 3 for the first
            // run, 1 for the skip and 1 + 2 for the last run: 10.
            EXPECT_EQ(record, (Bytes{10, 0, 3, 0x10, 0x11, 0x12, 5, 2, 0x18, 0x19}));
            Bytes target(16, 0xEE);
            applyTo(record, target);
            Bytes expected(16, 0xEE);
            for (int i : {0, 1, 2, 8, 9}) {
                expected[i] = page[i];
            }
            EXPECT_EQ(target, expected);
        }

        TEST(DiffBufferTest, RunLengthSizes)
        {
            struct Row
            {
                std::uint16_t run;
                Bytes packed;
            };
            // Lengths are packed in groups of seven bits, highest group first, with 0x80 set on
            // all bytes but the last. 128 is 1 * 128 + 0, so 0x81 0x00; 16383 is 127 * 128 + 127,
            // so 0xFF 0x7F, the greatest two-byte length; 16384 needs a third byte.
            const Row rows[] = {
                {127, {0x7F}},
                {128, {0x81, 0x00}},
                {16383, {0xFF, 0x7F}},
                {16384, {0x81, 0x80, 0x00}},
            };
            const Bytes page = counting(16384, 0);
            for (const auto &row : rows) {
                // As a changed run: size field, packed length, the bytes.
                const Bytes changed = encode(page, {row.run});
                // This has to be an ASSERT: the slices below reach up to this size, and on a
                // shorter record they would run past its end.
                ASSERT_EQ(changed.size(), 2 + row.packed.size() + row.run) << row.run;
                EXPECT_EQ(Bytes(changed.begin() + 2, changed.begin() + 2 + row.packed.size()), row.packed) << row.run;
                EXPECT_EQ(std::memcmp(changed.data() + 2 + row.packed.size(), page.data(), row.run), 0) << row.run;
                // As an unchanged run after an empty changed one.
                const Bytes skipped = encode(page, {0, row.run});
                // Two bytes for the size, filled in below, and one for the empty changed run that
                // has to come before an unchanged one. With at most three packed bytes the record
                // is no longer than 6, so the high size byte stays 0.
                Bytes expected{0, 0, 0};
                expected.insert(expected.end(), row.packed.begin(), row.packed.end());
                expected[0] = static_cast<std::uint8_t>(expected.size());
                EXPECT_EQ(skipped, expected) << row.run;
                // Both decode back.
                Bytes target(16384, 0xEE);
                applyTo(changed, target);
                EXPECT_EQ(std::memcmp(target.data(), page.data(), row.run), 0) << row.run;
                // Nothing is compared here: the point is that a skip of up to the whole 16384-byte
                // page is accepted. An exception from apply would fail the test.
                applyTo(skipped, target);
            }
        }

        // Each short run length, three bytes in and two before the page's end: the
        // run's bytes land, its neighbours keep theirs, nothing reaches past the page.
        TEST(DiffBufferTest, ShortRunsTouchOnlyTheirOwnBytes)
        {
            for (std::uint16_t run = 1; run <= 20; ++run) {
                const std::size_t size = 3 + run + 2;
                const Bytes page = counting(size, 0x20);
                // The leading 0 is needed because a list starts with a changed run. For a run of 4
                // the page has 9 bytes and the list {0, 3, 4, 2} writes offsets 3 to 6, leaving
                // three bytes before and two after to show a copy that is too wide.
                const Bytes record = encode(page, {0, 3, run, 2});
                Bytes target(size, 0xEE);
                applyTo(record, target);
                Bytes expected(size, 0xEE);
                std::copy(page.begin() + 3, page.begin() + 3 + run, expected.begin() + 3);
                EXPECT_EQ(target, expected) << run;
                // A run that ends the page exactly.
                const Bytes last = encode(page, {0, static_cast<std::uint16_t>(size - run), run});
                Bytes at_end(size, 0xEE);
                applyTo(last, at_end);
                Bytes expected_end(size, 0xEE);
                std::copy(page.end() - run, page.end(), expected_end.end() - run);
                EXPECT_EQ(at_end, expected_end) << run;
            }
        }

        TEST(DiffBufferTest, ZeroPairFillsTheRestOfThePageInPlace)
        {
            const Bytes page = counting(16, 0x40);
            // Two bytes changed, three kept, then the fill from offset 5, then one
            // byte changed at offset 5 again: the fill does not move the position.
            const Bytes record = encode(page, {2, 3, 0, 0, 1});
            // The fill costs the two zero bytes in the middle, however long the tail it clears.
            // The size is 2 + (1 + 2) + 1 + (1 + 1) + (1 + 1) = 10.
            EXPECT_EQ(record, (Bytes{10, 0, 2, 0x40, 0x41, 3, 0, 0, 1, 0x45}));
            Bytes target(16, 0xEE);
            applyTo(record, target);
            // Starts from zeros because the fill covers offsets 5 to 15. Offsets 0 to 4 lie before
            // it and are set one by one: two changed bytes and three that keep the target's 0xEE.
            // Offset 5 gets 0x45 only if the run after the fill is applied later than the fill.
            Bytes expected(16, 0);
            expected[0] = 0x40;
            expected[1] = 0x41;
            expected[2] = expected[3] = expected[4] = 0xEE;
            expected[5] = 0x45;
            EXPECT_EQ(target, expected);
        }

        TEST(DiffBufferTest, RoundTripOfComputedDiffs)
        {
            std::mt19937 rng(11);
            constexpr std::size_t size = 4096;
            for (int round = 0; round < 200; ++round) {
                Bytes base(size);
                for (auto &byte : base) {
                    byte = static_cast<std::uint8_t>(rng());
                }
                Bytes edited = base;
                // May be 0, in which case the page equals its base and the round trip must still
                // hold. The largest case, 39 edits of 64 bytes, changes at most 2496 bytes, well
                // below the limit of 4096 passed to getDiffs, which leaves room for the two it
                // charges for each changed run.
                const int edits = static_cast<int>(rng() % 40);
                for (int e = 0; e < edits; ++e) {
                    const std::size_t at = rng() % size;
                    const std::size_t len = 1 + rng() % 64;
                    for (std::size_t i = at; i < std::min(size, at + len); ++i) {
                        edited[i] = static_cast<std::uint8_t>(rng());
                    }
                }
                Diffs diffs;
                // Each fifth round uses the overload without a base, which compares with zeros and
                // puts a zero pair at the head of the list. Applied over the random base, that
                // record must clear the bytes it does not list, and the zeroed second half of the
                // page tests just that.
                const bool against_zeros = round % 5 == 0;
                if (against_zeros) {
                    std::fill(edited.begin() + size / 2, edited.end(), 0);
                }
                const bool ok = against_zeros ? getDiffs(edited.data(), size, diffs, size)
                                              : getDiffs(base.data(), edited.data(), size, diffs, size);
                ASSERT_TRUE(ok) << round;
                const Bytes record = encode(edited, diffs);
                // The size stored in the record must be the measured one, since apply finds the
                // end of the runs from that field alone.
                EXPECT_EQ(view(record).size(), record.size());
                EXPECT_LE(o_diff_buffer::span(diffs), size);
                Bytes target = base;
                applyTo(record, target);
                ASSERT_EQ(target, edited) << round;
                if (against_zeros) {
                    // Onto a buffer known to be zero, the zero tail is left as it is.
                    Bytes zeros(size, 0);
                    auto *dst = reinterpret_cast<std::byte *>(zeros.data());
                    view(record).apply(dst, dst + size, true);
                    // With true as third argument apply may leave out the fill, because the caller
                    // vouches that the target is already zero. The result still has to be the
                    // edited page.
                    ASSERT_EQ(zeros, edited) << round;
                }
            }
        }

        // The record as the layout describes it, one field after the other.
        Bytes referenceEncoding(const Bytes &page, const Diffs &diffs)
        {
            // The size is not known until the runs are written, so its two bytes are reserved here
            // and set at the end.
            Bytes out(2);
            // Writes the highest group first. A value from 0x4000 up also passes the second test,
            // so its middle group is written even when it is zero. 20000 gives 0x81 0x9C 0x20: 1 *
            // 16384 + 28 * 128 + 32.
            const auto packed = [&](std::uint16_t v) {
                if (v >= 0x4000) {
                    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 14)));
                }
                if (v >= 0x80) {
                    out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 7) & 0x7F)));
                }
                out.push_back(static_cast<std::uint8_t>(v & 0x7F));
            };
            std::size_t pos = 0;
            for (std::size_t i = 0; i < diffs.size(); ++i) {
                packed(diffs[i]);
                // Even positions in the list are changed runs, and their bytes follow the length
                // directly. Odd ones have a length and no bytes. The position in the page moves on
                // for both, or later runs would copy from the wrong offset.
                if (i % 2 == 0) {
                    out.insert(out.end(), page.begin() + pos, page.begin() + pos + diffs[i]);
                }
                pos += diffs[i];
            }
            // The size counts its own two bytes and is stored low byte first: 300 gives 0x2C 0x01.
            // It has to fit 16 bits, which is why the caller leaves longer records aside.
            out[0] = static_cast<std::uint8_t>(out.size() & 0xFF);
            out[1] = static_cast<std::uint8_t>(out.size() >> 8);
            return out;
        }

        TEST(DiffBufferTest, EncodingMatchesTheLayoutForEveryRunLength)
        {
            // Lists of either parity whose runs take every length form, from empty
            // changed runs to 3-byte lengths, over a page of distinct bytes.
            const std::uint16_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 127, 128, 129, 16383, 16384, 20000};
            std::mt19937 rng(23);
            const Bytes page = counting(60000, 5);
            for (int round = 0; round < 400; ++round) {
                Diffs diffs;
                std::size_t span = 0;
                const std::size_t count = rng() % 12;
                for (std::size_t i = 0; i < count; ++i) {
                    // One round in three draws from the table, where the packed form changes its
                    // length; the others use runs below 20, for many short runs close together.
                    // Drawing stops before a run that would pass the end of the page, since
                    // referenceEncoding reads the page unchecked.
                    const std::uint16_t run = round % 3 == 0 ? lengths[rng() % std::size(lengths)]
                                                             : static_cast<std::uint16_t>(rng() % 20);
                    if (span + run > page.size()) {
                        break;
                    }
                    diffs.push_back(run);
                    span += run;
                }
                const Bytes expected = referenceEncoding(page, diffs);
                if (expected.size() > 0xFFFF) {
                    continue;
                }
                ASSERT_EQ(o_diff_buffer::measure(page.data(), diffs), expected.size()) << round;
                ASSERT_EQ(o_diff_buffer::span(diffs), span) << round;
                ASSERT_EQ(encode(page, diffs), expected) << round;
            }
        }

        // Damaged records, each in a buffer of exactly its bytes, applied to an
        // 8-byte page: the sanitizer sees any read past the record.
        TEST(DiffBufferTest, DamagedRecords)
        {
            struct Row
            {
                const char *name;
                Bytes record;
                const char *error;
            };
            // Each row breaks one check. In the third, one byte lands and a skip of 8 from offset
            // 1 would end at 9 in an 8-byte page. In the fourth the fill leaves the position at 0,
            // so the skip of 9 is still too long. 0x84 0x80 0x00 decodes to 4 * 16384 = 65536, one
            // more than 16 bits hold.
            const Row rows[] = {
                {"first run longer than the record", {4, 0, 5, 0xAA}, corrupt_diff},
                {"changed run past the page", {12, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, corrupt_diff},
                {"unchanged run past the page", {5, 0, 1, 0xAA, 8}, corrupt_diff},
                {"unchanged run past the page after the fill", {6, 0, 0, 0, 0, 9}, corrupt_diff},
                {"length runs past the record", {3, 0, 0x81}, decode_error},
                {"length of four bytes", {6, 0, 0x81, 0x81, 0x81, 0x00}, decode_error},
                {"length above 16 bits", {5, 0, 0x84, 0x80, 0x00}, decode_error},
                {"size below its own field", {1, 0}, decode_error},
            };
            for (const auto &row : rows) {
                // A new page for each row, as apply may have written the runs before the damaged
                // one when it throws.
                Bytes page(8, 0xEE);
                EXPECT_EQ(test::descOf<IOException>([&] { applyTo(row.record, page); }), row.error) << row.name;
            }
        }

        // The counterpart to the damaged records: runs that add up to exactly 8 must pass, so the
        // checks may refuse a run just when it is longer than what is left. The second record
        // skips the whole page and passes by not throwing.
        TEST(DiffBufferTest, RunsEndingExactlyAtThePageEndApply)
        {
            const Bytes page = counting(8, 1);
            Bytes target(8, 0xEE);
            applyTo(encode(page, {2, 4, 2}), target);
            EXPECT_EQ(target, (Bytes{1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 7, 8}));
            applyTo(encode(page, {0, 8}), target);
        }

        TEST(DiffBufferTest, BoundedPackedDecode)
        {
            struct Row
            {
                Bytes bytes;
                unsigned bits;
                bool ok;
                std::uint64_t value;
            };
            // The limit is on the value's width and on the number of bytes. 0x83 0xFF 0x7F is 3 *
            // 16384 + 16383 = 65535 and fits 16 bits, while four bytes are refused there even for
            // a small value. In the 64-bit rows nine groups give 63 bits, so the tenth, leading
            // one may add just 1. The last row ends while its top bit still announces another
            // byte.
            const Row rows[] = {
                {{0x00}, 16, true, 0},
                {{0x7F}, 64, true, 0x7F},
                {{}, 32, false, 0},
                {{0x83, 0xFF, 0x7F}, 16, true, 0xFFFF},
                {{0x84, 0x80, 0x00}, 16, false, 0},
                {{0x81, 0x80, 0x80, 0x00}, 16, false, 0},
                {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 32, true, 0xFFFFFFFFu},
                {{0x90, 0x80, 0x80, 0x80, 0x00}, 32, false, 0},
                {{0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 64, true, ~std::uint64_t(0)},
                {{0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, false, 0},
                {{0x81, 0x81}, 64, false, 0},
            };
            for (const auto &row : rows) {
                const auto *begin = reinterpret_cast<const std::byte *>(row.bytes.data());
                // readPackedBounded moves this pointer past the bytes it reads, so a second
                // pointer is kept. After a good decode it must stand at the end, which shows that
                // each byte of the row was used.
                const std::byte *at = begin;
                const auto *end = begin + row.bytes.size();
                if (row.ok) {
                    EXPECT_EQ(readPackedBounded(at, end, row.bits), row.value);
                    EXPECT_EQ(at, end);
                } else {
                    EXPECT_EQ(test::descOf<IOException>([&] { readPackedBounded(at, end, row.bits); }), decode_error)
                        << row.bytes.size() << " bytes, " << row.bits << " bits";
                }
            }
        }


        // A page of small records as a commit writes it: bytes set in short runs
        // between short gaps, now and then a long run or a long gap, sometimes
        // reaching the page's last byte.
        Bytes sparsePage(std::mt19937 &rng, std::size_t size)
        {
            Bytes page(size, 0);
            std::size_t at = rng() % 4;
            while (at < size) {
                // One run in eight has 10 to 49 bytes, the others 1 to 6. Bytes are drawn from 1
                // to 255, never 0, so that each counts as changed against zeros, and the gap below
                // is at least 1, so that two runs do not merge.
                const std::size_t changed = rng() % 8 == 0 ? 10 + rng() % 40 : 1 + rng() % 6;
                for (std::size_t i = 0; i < changed && at < size; ++i, ++at) {
                    page[at] = static_cast<std::uint8_t>(1 + rng() % 255);
                }
                at += rng() % 10 == 0 ? 100 + rng() % 300 : 1 + rng() % 12;
            }
            return page;
        }

        TEST(DiffBufferTest, SeededEncodingWithTheExtentMatchesThePlainOneByteForByte)
        {
            // The image is cut to the runs' span and the record has exactly its size,
            // so a move past either is a read or write out of bounds.
            std::mt19937 rng(1217);
            for (int round = 0; round < 300; ++round) {
                const std::size_t size = round % 3 == 0 ? 4096 : 16 + rng() % 600;
                const Bytes page = sparsePage(rng, size);
                Diffs diffs;
                if (round % 2 == 0) {
                    // The limit lies above what these pages can cost. A changed run is charged its
                    // length plus two, so the worst page, with each second byte changed, comes to
                    // about one and a half times its size.
                    ASSERT_TRUE(getDiffs(page.data(), page.size(), diffs, 4 * page.size()));
                } else {
                    Bytes base = page;
                    for (int k = 0; k < 40; ++k) {
                        base[rng() % size] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                    }
                    ASSERT_TRUE(getDiffs(base.data(), page.data(), page.size(), diffs, 4 * page.size()));
                }
                // extentOf gives in one call what measure and span give separately. The
                // constructor that takes the extent relies on both numbers for its bounds, so they
                // are checked before it runs.
                const DiffExtent extent = o_diff_buffer::extentOf(diffs);
                ASSERT_EQ(extent.m_size, o_diff_buffer::measure(page.data(), diffs));
                ASSERT_EQ(extent.m_span, o_diff_buffer::span(diffs));
                const Bytes image(page.begin(), page.begin() + std::ptrdiff_t(extent.m_span));
                // The 0xEE filling makes a byte the constructor forgot to write differ from the
                // plain encoding, which starts from zeros.
                Bytes record(extent.m_size, 0xEE);
                new (record.data()) o_diff_buffer(image.data(), diffs, extent);
                ASSERT_EQ(record, encode(page, diffs)) << "round " << round;
                ASSERT_EQ(view(record).size(), extent.m_size);
                // Only these rounds compared the page with zeros, so only their records lead with
                // the zero pair and rebuild the page over arbitrary bytes. In the other rounds a
                // record is good over its own base alone.
                if (round % 2 == 0) {
                    Bytes applied(size, 0xEE);
                    applyTo(record, applied);
                    ASSERT_EQ(applied, page) << "round " << round;
                }
            }
        }

        // The layout's walk, one pair at a time with nothing skipped: the page it
        // leaves and the error it raises ("" for none), for apply to match.
        std::string plainApply(const Bytes &record, Bytes &page, bool zeroed)
        {
            try {
                // The end is taken from the size field, not from the vector, because apply has no
                // other way to know it. Whoever builds a record must therefore keep the field
                // within the buffer.
                const std::size_t size = record[0] | std::size_t(record[1]) << 8;
                if (size < 2) {
                    return decode_error;
                }
                const auto *at = reinterpret_cast<const std::byte *>(record.data()) + 2;
                const auto *end = reinterpret_cast<const std::byte *>(record.data()) + size;
                std::size_t pos = 0;
                while (at < end) {
                    const std::uint64_t changed = readPackedBounded(at, end, 16);
                    // Both checks come before the copy, so a run that does not fit writes nothing,
                    // while the runs before it stay written. The position never passes the page
                    // size, so the subtraction cannot wrap.
                    if (changed > std::uint64_t(end - at) || changed > page.size() - pos) {
                        return corrupt_diff;
                    }
                    std::memcpy(page.data() + pos, at, changed);
                    at += changed;
                    pos += changed;
                    // A list may end in a changed run, and then no unchanged length follows.
                    // Decoding one here would turn a good record into an error.
                    if (at >= end) {
                        break;
                    }
                    const std::uint64_t unchanged = readPackedBounded(at, end, 16);
                    if (unchanged > page.size() - pos) {
                        return corrupt_diff;
                    }
                    pos += unchanged;
                    // The fill starts at the current position and does not advance it. Both
                    // lengths must be zero: a lone empty changed run before a skip is ordinary.
                    // With zeroed set the page is taken to be zero already.
                    if (changed == 0 && unchanged == 0 && !zeroed) {
                        std::fill(page.begin() + std::ptrdiff_t(pos), page.end(), 0);
                    }
                }
                return "";
            } catch (const IOException &e) {
                return e.getDesc();
            }
        }

        // Applies the record to `page` and the plain walk to a copy of it: both
        // raise the same error ("" for none) and leave the same bytes.
        void expectApplyAsThePlainWalk(const Bytes &record, Bytes page, bool zeroed, const std::string &where)
        {
            // The page came in by value, so both walks start from the same bytes and the caller's
            // page is untouched. The bytes are compared after an error too: apply must have
            // written the same runs before it gave up.
            Bytes expected = page;
            const std::string error = plainApply(record, expected, zeroed);
            std::string raised;
            try {
                auto *dst = reinterpret_cast<std::byte *>(page.data());
                view(record).apply(dst, dst + page.size(), zeroed);
            } catch (const IOException &e) {
                raised = e.getDesc();
            }
            ASSERT_EQ(raised, error) << where;
            ASSERT_EQ(page, expected) << where;
        }

        // A run list of the lengths at the edges of apply's steps: changed runs of
        // 0 to 17 bytes and now and then long ones, unchanged runs of 0, 1, 126 to
        // 128 bytes and longer, and zero-fill pairs anywhere.
        Diffs edgeList(std::mt19937 &rng, std::size_t span_limit)
        {
            static const std::uint16_t changed_lengths[] = {0, 1, 2, 7, 8, 15, 16, 16, 17, 40, 127, 128, 300};
            static const std::uint16_t unchanged_lengths[] = {0, 1, 1, 2, 5, 126, 127, 128, 129, 2000, 16384};
            Diffs diffs;
            std::size_t span = 0;
            const std::size_t pairs = rng() % 400;
            for (std::size_t i = 0; i < pairs; ++i) {
                // Half the draws are uniform below 17, half come from the table, where 16 stands
                // twice to come up more often. Mixing both puts edge lengths next to ordinary
                // ones.
                std::uint16_t changed = rng() % 2 ? static_cast<std::uint16_t>(rng() % 17)
                                                  : changed_lengths[rng() % std::size(changed_lengths)];
                std::uint16_t unchanged = rng() % 2 ? static_cast<std::uint16_t>(1 + rng() % 127)
                                                    : unchanged_lengths[rng() % std::size(unchanged_lengths)];
                if (rng() % 50 == 0) {
                    changed = unchanged = 0;
                }
                if (span + changed + unchanged > span_limit) {
                    break;
                }
                diffs.push_back(changed);
                diffs.push_back(unchanged);
                span += changed + unchanged;
            }
            // Half the lists lose their last unchanged run, so that the record ends with changed
            // bytes and a copy in wide steps meets the end of the buffer.
            if (rng() % 2 && !diffs.empty()) {
                diffs.pop_back();
            }
            return diffs;
        }

        TEST(DiffBufferTest, SeededApplyMatchesThePlainWalk)
        {
            // Valid records of edge lengths, the same damaged in a few bytes or cut
            // short, and random bytes, each in a buffer of exactly its size, applied
            // to pages of exactly their size (some shorter than the runs' span, some
            // of the sizes where apply's short-run steps begin): the same bytes land
            // and the same error is raised, after the same bytes.
            std::mt19937 rng(4099);
            const Bytes image = counting(60000, 3);
            for (int round = 0; round < 3000; ++round) {
                // One round in four uses 4096 bytes, one uses 142 to 145, and the rest 1 to 700.
                // The page size is chosen first because the run list is drawn to fit it.
                const std::size_t page_size =
                    round % 4 == 0 ? 4096 : round % 4 == 1 ? 142 + rng() % 4 : 1 + rng() % 700;
                Bytes record;
                if (round % 7 == 6) {
                    record.resize(2 + rng() % 300);
                    for (auto &byte : record) {
                        // A third of the bytes are below 20, so that random records hold short
                        // runs and zero pairs and get some way before an error.
                        byte = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 20 : rng());
                    }
                } else {
                    // One list in four may span up to 200 bytes more than the page, so that a
                    // well-formed record is refused for the page's sake. The image of 60000 bytes
                    // is longer than such a list, so encoding stays within it.
                    const Diffs diffs = edgeList(rng, page_size + (rng() % 4 == 0 ? 200 : 0));
                    record = encode(image, diffs);
                    if (record.size() > 0xFFFF) {
                        continue;
                    }
                    if (round % 7 >= 4 && record.size() > 2) {
                        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
                            record[2 + rng() % (record.size() - 2)] = static_cast<std::uint8_t>(rng());
                        }
                    }
                    if (round % 7 == 3 && record.size() > 2) {
                        record.resize(2 + rng() % (record.size() - 2));
                    }
                }
                const std::size_t size = std::min<std::size_t>(record.size(), 0xFFFF);
                // Written after the damage and the cut, so that the field matches the buffer
                // again. A cut record then ends in the middle of its runs but does not claim bytes
                // the vector lacks.
                record[0] = static_cast<std::uint8_t>(size & 0xFF);
                record[1] = static_cast<std::uint8_t>(size >> 8);
                for (const bool zeroed : {false, true}) {
                    Bytes page(page_size);
                    for (auto &byte : page) {
                        // With the zeroed flag the page has to be zero in fact, as both walks then
                        // skip the fill. Otherwise random bytes show whether it took place.
                        byte = zeroed ? 0 : static_cast<std::uint8_t>(rng());
                    }
                    ASSERT_NO_FATAL_FAILURE(expectApplyAsThePlainWalk(
                        record, page, zeroed,
                        (::testing::Message() << "round " << round << " zeroed " << zeroed).GetString()));
                }
            }
        }

        // Appends a run length: its shortest form, or with `padded` a two-byte form
        // of a length below 128 (0x80 first), which decodes to the same length.
        void appendLength(Bytes &out, std::uint16_t length, bool padded)
        {
            // A leading 0x80 carries seven zero bits and announces another byte, so 5 becomes 0x80
            // 0x05. Just one-byte lengths are padded.
            if (padded && length < 0x80) {
                out.push_back(0x80);
            }
            if (length >= 0x4000) {
                out.push_back(static_cast<std::uint8_t>(0x80 | (length >> 14)));
            }
            if (length >= 0x80) {
                out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 7) & 0x7F)));
            }
            out.push_back(static_cast<std::uint8_t>(length & 0x7F));
        }

        TEST(DiffBufferTest, ApplyAtTheEdgesOfItsShortRunSteps)
        {
            // A gap to a pair of changed c, unchanged u bytes that ends a byte before,
            // at, or a byte past the page's end, then a changed run of `tail` bytes
            // that ends the record: the pair meets the last bytes of the page and of
            // the record, and its unchanged length comes in its two-byte form too.
            for (const std::size_t page_size : {143u, 144u, 160u, 4096u}) {
                for (const std::uint16_t changed : {0, 1, 15, 16, 17}) {
                    for (const std::uint16_t unchanged : {0, 1, 126, 127, 128}) {
                        for (const int delta : {-1, 0, 1}) {
                            // Places the pair so that it ends delta bytes from the page's end.
                            // With a page of 143, 16 changed, 126 unchanged and delta 0 the gap is
                            // 1, as 1 + 16 + 126 = 143. The value is signed since long pairs do
                            // not fit the smallest page: 143 - 17 - 128 - 1 is -3, and such a case
                            // is skipped.
                            const auto start = static_cast<std::ptrdiff_t>(page_size) - changed - unchanged + delta;
                            if (start < 0) {
                                continue;
                            }
                            for (const bool padded : {false, true}) {
                                for (const std::uint16_t tail : {0, 1, 2, 16, 17}) {
                                    Bytes record(2);
                                    appendLength(record, 0, false);
                                    // A gap of 0, as for 143 - 16 - 127, makes this and the zero
                                    // before it a zero pair. The record then begins with a fill,
                                    // which both walks have to treat alike.
                                    appendLength(record, static_cast<std::uint16_t>(start), false);
                                    appendLength(record, changed, false);
                                    for (std::uint16_t i = 0; i < changed; ++i) {
                                        record.push_back(static_cast<std::uint8_t>(0xA0 + i));
                                    }
                                    appendLength(record, unchanged, padded);
                                    // With no tail the record ends right after the unchanged
                                    // length and no further length is written, so a wide read at
                                    // that point has nothing behind it.
                                    if (tail > 0) {
                                        appendLength(record, tail, false);
                                        for (std::uint16_t i = 0; i < tail; ++i) {
                                            record.push_back(static_cast<std::uint8_t>(0x10 + i));
                                        }
                                    }
                                    record[0] = static_cast<std::uint8_t>(record.size() & 0xFF);
                                    record[1] = static_cast<std::uint8_t>(record.size() >> 8);
                                    for (const bool zeroed : {false, true}) {
                                        const auto where = ::testing::Message()
                                                           << page_size << " " << changed << " " << unchanged << " "
                                                           << delta << " " << padded << " " << tail << " " << zeroed;
                                        ASSERT_NO_FATAL_FAILURE(expectApplyAsThePlainWalk(
                                            record, Bytes(page_size, zeroed ? 0 : 0xEE), zeroed, where.GetString()));
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        TEST(DiffBufferTest, ExtentOfLongListsOfLongRuns)
        {
            // Lists past 2^16 runs of the greatest lengths, odd and even in count.
            for (const std::size_t n : {std::size_t(65535), std::size_t(65536), std::size_t(65537),
                                        std::size_t(140001)}) {
                for (const std::uint16_t length : {std::uint16_t(0x7F), std::uint16_t(0x3FFF), std::uint16_t(0xFFFF)}) {
                    Diffs diffs(n, length);
                    // 0x7F, 0x3FFF and 0xFFFF are the greatest lengths of one, two and three
                    // packed bytes. One different length in the middle keeps a sum from being
                    // right by treating all runs alike.
                    diffs[n / 2] = 0x80;
                    const DiffExtent extent = o_diff_buffer::extentOf(diffs);
                    // The page pointer is null because sizes follow from the lengths alone. No
                    // real page could back these lists: 140001 runs of 0xFFFF span about 9.2
                    // billion bytes, more than 32 bits can count.
                    EXPECT_EQ(extent.m_size, o_diff_buffer::measure(nullptr, diffs)) << n << " " << length;
                    EXPECT_EQ(extent.m_span, o_diff_buffer::span(diffs)) << n << " " << length;
                }
            }
        }

        TEST(DiffBufferTest, EncodingWithTheExtentAtTheEdgesOfA16ByteMove)
        {
            // Changed runs of 15 to 17 bytes, ending 0 to 17 bytes before the span's
            // end and the record's end.
            for (std::uint16_t changed = 15; changed <= 17; ++changed) {
                for (std::uint16_t gap = 0; gap <= 17; ++gap) {
                    // The last run ends both image and record, or is followed by a few more bytes.
                    // For 16 changed bytes and a gap of 0 the second list spans 17 bytes and
                    // leaves one image byte behind the long run. In the third list a gap of 0
                    // forms a zero pair.
                    const Diffs lists[] = {
                        {changed},
                        {changed, gap, 1},
                        {0, gap, changed},
                        {changed, 2, changed, gap, std::uint16_t(gap + 1)},
                    };
                    for (const Diffs &diffs : lists) {
                        const DiffExtent extent = o_diff_buffer::extentOf(diffs);
                        const Bytes page = counting(extent.m_span, 1);
                        Bytes record(extent.m_size, 0xEE);
                        // The page has exactly the span's length here, so a 16-byte move that
                        // starts too near its end reads out of bounds. The plain encoding of the
                        // same list gives the bytes to match.
                        new (record.data()) o_diff_buffer(page.data(), diffs, extent);
                        EXPECT_EQ(record, encode(page, diffs)) << changed << " " << gap;
                    }
                }
            }
        }
    }
}
