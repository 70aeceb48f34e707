/*
 * Tests that encodeDiff and encodeZeroDiff, which go from page to record in one call, agree with
 * slower ways to the same answer. One is the run list of getDiffs, encoded afterwards by
 * o_diff_buffer; the other is byteWalk, which decides byte by byte and shares no code with the
 * encoder. Seeded pages, dirty ranges and limits go through both sides, and kind, span and record
 * bytes must match. Limits are also set at a page's own cost and run count, one below and one
 * above, where acceptance turns into refusal. A last test applies the records and expects the page
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/memory/diff_utils.hpp"
#include "core/storage/diff_buffer.hpp"

namespace tvx
{
    namespace
    {

        using Diffs = std::vector<std::uint16_t>;
        using Bytes = std::vector<std::uint8_t>;

        // What the run list of getDiffs encodes to: the old two-pass road.
        struct Expected
        {
            // Refused means a limit was passed and unchanged means there is nothing to store. Both
            // come with an empty record and a span of 0.
            EncodedDiff::Kind m_kind;
            std::vector<std::byte> m_record;
            std::uint64_t m_span = 0;
        };

        // Chooses among three ways to compare: with a base, with a null base, and with zeros. The
        // last two find the same changed bytes, but only zero puts the zero pair at the head of
        // the list, so their records differ.
        Expected byRunList(const Bytes *base, const Bytes &page, bool zero, std::uint64_t max_diff,
                           std::optional<std::uint64_t> max_len, const DiffRange &ranges)
        {
            Diffs diffs;
            const DiffRangeView view(ranges);
            const bool made = zero ? getDiffs(page.data(), page.size(), diffs, max_diff, max_len, view)
                                   : getDiffs(base ? base->data() : nullptr, page.data(), page.size(), diffs,
                                              max_diff, max_len, view);
            // Has to come first: an empty list means no change only if getDiffs succeeded.
            if (!made) {
                return {EncodedDiff::Kind::refused, {}, 0};
            }
            if (diffs.empty()) {
                return {EncodedDiff::Kind::unchanged, {}, 0};
            }
            // The list is complete by now, so the record can be measured and then built in place
            // in a vector of that size. The span is the sum of all runs and may be shorter than
            // the page, as a trailing unchanged run is not listed.
            std::vector<std::byte> record(o_diff_buffer::measure(page.data(), diffs));
            new (record.data()) o_diff_buffer(page.data(), diffs);
            return {EncodedDiff::Kind::encoded, record, o_diff_buffer::span(diffs)};
        }

        // Runs the same input through both roads and compares the outcome. Its ASSERTs return from
        // this helper and not from the test, so the loops that call it go on with their next case.
        void expectSame(const Bytes *base, const Bytes &page, bool zero, std::uint64_t max_diff,
                        std::optional<std::uint64_t> max_len, const DiffRange &ranges, const std::string &what)
        {
            const Expected expected = byRunList(base, page, zero, max_diff, max_len, ranges);
            DiffRecord record;
            const DiffRangeView view(ranges);
            const EncodedDiff got = zero ? encodeZeroDiff(page.data(), page.size(), record, max_diff, max_len, view)
                                         : encodeDiff(base ? base->data() : nullptr, page.data(), page.size(),
                                                      record, max_diff, max_len, view);
            // The kinds are cast to int so that a failure prints numbers. They are compared first,
            // as span and bytes are worth comparing only for an encoded record.
            ASSERT_EQ(int(got.m_kind), int(expected.m_kind)) << what;
            if (got.m_kind != EncodedDiff::Kind::encoded) {
                // After a refusal part way the encoder must not leave the runs it had already
                // written.
                ASSERT_EQ(record.size(), 0u) << what;
                return;
            }
            ASSERT_EQ(got.m_span, expected.m_span) << what;
            ASSERT_EQ(std::vector<std::byte>(record.data(), record.data() + record.size()), expected.m_record) << what;
        }

        // Pages of small records over zeros, sparse edits, long runs (lengths that
        // take 2 and 3 packed bytes) and noise.
        Bytes makePage(std::mt19937_64 &rng, std::size_t size, int shape)
        {
            Bytes page(size, 0);
            switch (shape) {
            case 0: // records of a few bytes with zero gaps
                // A third of the bytes are set to zero and random ones may be zero too, which
                // gives many runs of a few bytes. Such pages cost much for their size, so limits
                // refuse them part way.
                for (std::size_t i = 0; i < size; ++i) {
                    page[i] = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
                }
                break;
            case 1: // a few bytes set
                for (int k = 0; k < 6; ++k) {
                    page[rng() % size] = static_cast<std::uint8_t>(1 + rng() % 255);
                }
                break;
            case 2: // long stretches alternating
            {
                std::size_t at = 0;
                bool on = rng() % 2;
                while (at < size) {
                    // Stretches reach 20000 bytes, so on large pages some pass 16383 and need
                    // three packed length bytes. The minimum cuts the last one at the page's end.
                    const std::size_t n = std::min<std::size_t>(size - at, 1 + rng() % 20000);
                    if (on) {
                        std::fill(page.begin() + at, page.begin() + at + n, std::uint8_t(0x5A));
                    }
                    on = !on;
                    at += n;
                }
                break;
            }
            case 3: // all zero
                break;
            default: // noise
                for (auto &b : page) {
                    b = static_cast<std::uint8_t>(rng());
                }
            }
            return page;
        }

        // The page changed from its base in a few places, or not at all.
        Bytes edit(std::mt19937_64 &rng, const Bytes &base)
        {
            Bytes page = base;
            const int edits = static_cast<int>(rng() % 40);
            for (int k = 0; k < edits; ++k) {
                // The page must not be empty, as the offset is taken modulo its size. A drawn byte
                // may equal the old one, so an edit can fall apart into several runs or change
                // nothing.
                const std::size_t at = rng() % page.size();
                const std::size_t n = std::min<std::size_t>(page.size() - at, 1 + rng() % 24);
                for (std::size_t i = 0; i < n; ++i) {
                    page[at + i] = static_cast<std::uint8_t>(rng());
                }
            }
            return page;
        }

        DiffRange makeRanges(std::mt19937_64 &rng, std::size_t size)
        {
            DiffRange ranges;
            // Three calls in four give no ranges. The others insert up to 69, which can overflow
            // the list, so the caller asks isOverflow before using it.
            const int n = static_cast<int>(rng() % 4 == 0 ? rng() % 70 : 0);
            for (int k = 0; k < n; ++k) {
                const auto begin = static_cast<std::uint16_t>(rng() % size);
                // The end is exclusive and cut at the page's size. It may equal the beginning,
                // which makes an empty range that marks nothing.
                const auto end = static_cast<std::uint16_t>(std::min<std::size_t>(size, begin + rng() % 40));
                ranges.insert(begin, end, 64);
            }
            return ranges;
        }

        TEST(DiffEncodeTest, SameRecordsAndRefusalsAsTheRunListOnSeededPages)
        {
            // 64 and 65 lie at the edge of one block, and 0xFFFF is the largest page whose offsets
            // and run lengths fit 16 bits.
            const std::size_t sizes[] = {1, 15, 64, 65, 200, 4096, 40000, 0xFFFF};
            for (std::uint64_t seed = 1; seed <= 300; ++seed) {
                std::mt19937_64 rng(seed);
                const std::size_t size = sizes[rng() % std::size(sizes)];
                const Bytes base = makePage(rng, size, static_cast<int>(rng() % 5));
                // One page in three has nothing to do with its base, which makes for costly diffs
                // and refusals. The others are edited copies, where long equal stretches are
                // skipped.
                const Bytes page = rng() % 3 == 0 ? makePage(rng, size, static_cast<int>(rng() % 5)) : edit(rng, base);
                DiffRange ranges = makeRanges(rng, size);
                if (ranges.isOverflow()) {
                    // An overflowed list no longer stands for the ranges inserted, so the seed
                    // goes on without ranges.
                    ranges.clear();
                }
                // The default limits, then tight ones that refuse part way.
                const std::uint64_t max_diffs[] = {0, 1 + rng() % 64, 1 + rng() % size, ~std::uint64_t(0)};
                // No value stands for the default. The small limits stop the walk after a few
                // runs, the wider ones anywhere in the page.
                const std::optional<std::uint64_t> max_lens[] = {std::nullopt, 1 + rng() % 8, 3 + rng() % 600};
                for (const std::uint64_t max_diff : max_diffs) {
                    for (const auto &max_len : max_lens) {
                        const std::string what = "seed " + std::to_string(seed) + " size " + std::to_string(size) +
                                                 " max_diff " + std::to_string(max_diff) + " max_len " +
                                                 std::to_string(max_len.value_or(0));
                        expectSame(&base, page, false, max_diff, max_len, ranges, what + " base");
                        expectSame(nullptr, page, false, max_diff, max_len, ranges, what + " null base");
                        expectSame(nullptr, page, true, max_diff, max_len, ranges, what + " zeros");
                    }
                }
            }
        }

        TEST(DiffEncodeTest, EdgeCasesOfTheRunList)
        {
            struct Case
            {
                const char *name;
                Bytes base;
                Bytes page;
                std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
            };
            // The bytes are 0x00, 0x11 up to 0xFF, all different. The first one is zero, so
            // against zeros the page starts with an unchanged byte and the list with an empty
            // changed run.
            const Bytes counting = [] {
                Bytes b(16);
                for (std::size_t i = 0; i < b.size(); ++i) {
                    b[i] = static_cast<std::uint8_t>(0x11 * i);
                }
                return b;
            }();
            Bytes two = counting;
            two[2] = two[3] = 0xFF;
            // Offset 11 was 0xBB and becomes 0, so it is a change against the base but not against
            // zeros.
            two[11] = 0;
            Bytes last = counting;
            last[15] ^= 1;
            const Case cases[] = {
                {"two runs", counting, two, {}},
                {"two runs and a range", counting, two, {{5, 6}}},
                {"equal", counting, counting, {}},
                {"equal with a range", counting, counting, {{5, 6}}},
                {"last byte", counting, last, {}},
                {"all zero", counting, Bytes(16, 0), {}},
                {"one byte", {1}, {2}, {}},
                {"range at the end", counting, counting, {{14, 16}}},
            };
            for (const Case &c : cases) {
                DiffRange ranges;
                for (const auto &[b, e] : c.ranges) {
                    ranges.insert(b, e, 64);
                }
                // The limits lie about the costs of the rows. For "two runs" over the base the
                // empty first run costs 2, the run of two 4 and the run of one 3: 9 in all. The
                // range adds 3 and makes 12, which the limit of 12 just admits, as does the
                // default, three quarters of 16. Under 6 both are refused.
                for (const std::uint64_t max_diff : {std::uint64_t(0), std::uint64_t(6), std::uint64_t(12),
                                                     std::uint64_t(13), std::uint64_t(100)}) {
                    const std::string what = std::string(c.name) + " max_diff " + std::to_string(max_diff);
                    expectSame(&c.base, c.page, false, max_diff, std::nullopt, ranges, what);
                    expectSame(nullptr, c.page, false, max_diff, std::nullopt, ranges, what + " null base");
                    expectSame(nullptr, c.page, false, max_diff, 0, ranges, what + " null base, max_len 0");
                    expectSame(nullptr, c.page, true, max_diff, std::nullopt, ranges, what + " zeros");
                    // Over zeros the marker pair already uses up two list entries, so a limit of 2
                    // leaves nothing for the page's own runs.
                    expectSame(nullptr, c.page, true, max_diff, 2, ranges, what + " zeros, max_len 2");
                }
            }
        }

        // An empty page has an empty list over a base or none: unchanged, as the
        // list says, under every limit that lets its empty changed run pass.
        TEST(DiffEncodeTest, EmptyPageIsUnchangedOverNoBaseAsOverOne)
        {
            // The two bytes differ and the size passed is 0, so an encoder that looked at them
            // would report a change.
            const std::uint8_t base[1] = {7};
            const std::uint8_t page[1] = {9};
            for (const bool with_base : {true, false}) {
                for (const std::uint64_t max_diff : {0, 1, 2, 3, 100}) {
                    for (const std::optional<std::uint64_t> max_len :
                         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                          std::optional<std::uint64_t>(1)}) {
                        const std::string what = std::string(with_base ? "base" : "null base") + " max_diff " +
                                                 std::to_string(max_diff) + " max_len " +
                                                 (max_len ? std::to_string(*max_len) : "none");
                        Diffs diffs;
                        const bool made =
                            getDiffs(with_base ? base : nullptr, page, 0, diffs, max_diff, max_len, {});
                        const auto expected = !made            ? EncodedDiff::Kind::refused
                                              : diffs.empty() ? EncodedDiff::Kind::unchanged
                                                              : EncodedDiff::Kind::encoded;
                        // Guards the expectation itself. The empty changed run of an empty page
                        // costs 2, so limits of 0 and 1 refuse it; 0 asks for the default, three
                        // quarters of a size of 0. The count limit plays no part, even at 0,
                        // because an empty list is unchanged before its length matters.
                        ASSERT_EQ(int(expected), int(max_diff >= 2 ? EncodedDiff::Kind::unchanged
                                                                   : EncodedDiff::Kind::refused))
                            << what;
                        DiffRecord record;
                        const EncodedDiff got =
                            encodeDiff(with_base ? base : nullptr, page, 0, record, max_diff, max_len, {});
                        EXPECT_EQ(int(got.m_kind), int(expected)) << what;
                        EXPECT_EQ(got.m_span, 0u) << what;
                        EXPECT_EQ(record.size(), 0u) << what;
                    }
                }
            }
            // Over zeros the marker is there: a record of the marker alone.
            DiffRecord record;
            // The limit of 2 is just what the empty changed run costs; the marker itself is not
            // charged. The record is the size 4 and the two zero lengths.
            const EncodedDiff got = encodeZeroDiff(page, 0, record, 2, std::nullopt, {});
            ASSERT_EQ(int(got.m_kind), int(EncodedDiff::Kind::encoded));
            EXPECT_EQ(got.m_span, 0u);
            EXPECT_EQ(std::vector<std::byte>(record.data(), record.data() + record.size()),
                      (std::vector<std::byte>{std::byte{4}, std::byte{0}, std::byte{0}, std::byte{0}}));
        }

        // A page of made objects: little-endian words of small values, addresses
        // and short strings packed back to back, so that runs of a few bytes cross
        // the 64-byte blocks at every offset; dense address arrays (the drop list,
        // index nodes) cost near the default limit and are refused late or not at all.
        Bytes makeRecordPage(std::mt19937_64 &rng, std::size_t size, bool dense)
        {
            Bytes page(size, 0);
            // A start off the 8-byte grid, with gaps of 0 to 2 bytes between the items below,
            // shifts the runs against the blocks.
            std::size_t at = rng() % 7;
            while (at < size) {
                const std::uint64_t kind = dense ? 1 : rng() % 4;
                std::uint64_t word = 0;
                std::size_t width = 8;
                if (kind == 0) {
                    word = rng() % 300;
                } else if (kind == 1) {
                    // In little-endian order this gives four varying bytes, a zero, 0x7F and two
                    // zeros. Each word thus splits into two changed runs with short gaps, and
                    // dense pages repeat that pattern throughout.
                    word = 0x7F0000000000ull | (rng() & 0xFFFFFFF0ull);
                } else if (kind == 2) {
                    width = 1 + rng() % 16;
                    word = ~std::uint64_t(0);
                } else {
                    width = 2 + rng() % 6;
                }
                for (std::size_t i = 0; i < width && at + i < size; ++i) {
                    // Only the letters can be wider than 8 bytes, and they do not use the word.
                    // The remainder keeps the shift below 64 bits in any case.
                    page[at + i] = kind == 2 ? static_cast<std::uint8_t>('a' + rng() % 26)
                                             : static_cast<std::uint8_t>(word >> (8 * (i % 8)));
                }
                at += width + (dense ? 0 : rng() % 3);
            }
            return page;
        }

        // Changed and unchanged runs of the lengths where the encoding changes its
        // way: changed runs of 16 and 17 bytes (the short move), unchanged ones of
        // 127 and 128 (a length byte or two), both crossing block ends.
        Bytes makeEdgeRunPage(std::mt19937_64 &rng, std::size_t size)
        {
            const std::size_t changed[] = {1, 2, 15, 16, 17, 30, 127, 128};
            const std::size_t unchanged[] = {1, 2, 63, 64, 65, 126, 127, 128, 129, 16383, 16384};
            Bytes page(size, 0);
            std::size_t at = rng() % 3;
            while (at < size) {
                const std::size_t n = std::min(size - at, changed[rng() % std::size(changed)]);
                for (std::size_t i = 0; i < n; ++i) {
                    page[at + i] = static_cast<std::uint8_t>(1 + rng() % 255);
                }
                // Three times in four the draw stays within the first nine lengths, up to 129. The
                // two longest, 16383 and 16384, would otherwise jump past the end of these pages
                // too often and leave them almost empty.
                at += n + unchanged[rng() % (rng() % 4 == 0 ? std::size(unchanged) : 9)];
            }
            return page;
        }

        // The smallest limit in [1, high] the run list accepts the page under, or
        // none: the list's limits are monotone, so a binary search finds it.
        template <typename Accepts> std::optional<std::uint64_t> leastAccepted(std::uint64_t high, Accepts accepts)
        {
            // The upper bound must be accepted for the search to make sense, as the loop keeps
            // high at an accepted limit and everything below low refused. If 3 is the least and
            // high is 8, it tries 4, 2 and 3, and both ends meet at 3.
            if (!accepts(high)) {
                return std::nullopt;
            }
            std::uint64_t low = 1;
            while (low < high) {
                // Written as a distance from low so that the sum cannot overflow.
                const std::uint64_t mid = low + (high - low) / 2;
                if (accepts(mid)) {
                    high = mid;
                } else {
                    low = mid + 1;
                }
            }
            return low;
        }

        TEST(DiffEncodeTest, SameRecordsAsTheRunListOnPagesOfRecordsAndAtTheirLimits)
        {
            const std::size_t sizes[] = {64, 100, 4096, 8192};
            for (std::uint64_t seed = 1; seed <= 120; ++seed) {
                std::mt19937_64 rng(seed * 104729);
                const std::size_t size = sizes[rng() % std::size(sizes)];
                const int shape = static_cast<int>(rng() % 3);
                const Bytes page = shape == 2 ? makeEdgeRunPage(rng, size) : makeRecordPage(rng, size, shape == 1);
                Bytes base = page;
                // The base is altered instead of the page, which leaves the runs against zeros as
                // they were made. A byte drawn twice may return to its old value, so fewer than 12
                // can differ.
                for (std::size_t k = 0; k < 12; ++k) {
                    base[rng() % size] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                }
                const std::string what = "seed " + std::to_string(seed) + " size " + std::to_string(size) +
                                         " shape " + std::to_string(shape);
                // The default limits.
                expectSame(nullptr, page, true, 0, std::nullopt, {}, what + " zeros");
                expectSame(&base, page, false, 0, std::nullopt, {}, what + " base");
                expectSame(nullptr, page, false, 0, std::nullopt, {}, what + " null base");
                // Each limit at the page's own threshold and one below it: the last
                // run the walk writes is the one that passes it.
                for (const bool zero : {true, false}) {
                    const Bytes *with = zero ? nullptr : &base;
                    // Answers whether the run list accepts the page under the two limits; the list
                    // itself is dropped. The binary searches below vary one limit and leave the
                    // other wide open, so that each threshold belongs to a single limit.
                    const auto listOf = [&](std::uint64_t max_diff, std::optional<std::uint64_t> max_len) {
                        Diffs diffs;
                        return zero ? getDiffs(page.data(), page.size(), diffs, max_diff, max_len)
                                    : getDiffs(base.data(), page.data(), page.size(), diffs, max_diff, max_len);
                    };
                    // About 9.2 * 10^18, far above a cost or count that a page of 8192 bytes can
                    // reach. Zero would not do for "no limit", because as max_diff it asks for the
                    // default.
                    const std::uint64_t unbounded = ~std::uint64_t(0) >> 1;
                    // The upper ends of the searches lie above the worst page. Alternating bytes
                    // cost about one and a half times the size, and there can be no more runs than
                    // bytes, plus an empty first run and the marker's two.
                    const auto least_diff =
                        leastAccepted(8 * size, [&](std::uint64_t limit) { return listOf(limit, unbounded); });
                    const auto least_len =
                        leastAccepted(2 * size + 8, [&](std::uint64_t limit) { return listOf(unbounded, limit); });
                    ASSERT_TRUE(least_diff && least_len) << what;
                    // The least cost is at least 2, since even an empty first run is charged that
                    // much, so one below is still a real limit and not the 0 that selects the
                    // default.
                    for (const std::uint64_t d : {*least_diff, *least_diff - 1, *least_diff + 1}) {
                        expectSame(with, page, zero, d, unbounded, {}, what + " max_diff " + std::to_string(d));
                    }
                    for (const std::uint64_t l : {*least_len, *least_len - 1, *least_len + 1}) {
                        expectSame(with, page, zero, unbounded, l, {}, what + " max_len " + std::to_string(l));
                    }
                }
            }
        }

        // The record of a page worked out a byte at a time, without the 64-byte
        // walk: each byte changed or not, the runs where that flips, each limit
        // tested where the run list tests it. `cost` and `count` are what the walk
        // reached (all of it with no limits), for limits set at the page's own.
        struct ByteWalk
        {
            // Starts as refused, so that each early return in byteWalk reports a refusal without
            // setting anything.
            EncodedDiff::Kind m_kind = EncodedDiff::Kind::refused;
            std::vector<std::byte> m_record;
            std::uint64_t m_span = 0;
            // Sum of length plus two over the changed runs; skips and the marker cost nothing.
            // After a refusal it includes the run that passed the limit.
            std::uint64_t m_cost = 0;
            // Number of lengths in the list, with the marker counted as two.
            std::uint64_t m_count = 0;
        };

        // Takes lengths up to 0xFFFF, highest seven bits first. 300 gives 0x82 0x2C, as 2 * 128 +
        // 44 is 300.
        void putLength(std::vector<std::byte> &out, std::uint64_t length)
        {
            if (length >= 0x4000) {
                out.push_back(std::byte(0x80 | (length >> 14)));
            }
            if (length >= 0x80) {
                out.push_back(std::byte(0x80 | ((length >> 7) & 0x7F)));
            }
            out.push_back(std::byte(length & 0x7F));
        }

        using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

        // First marks each byte as changed or not, then lays the ranges over the marks, then walks
        // the marks and closes a run where they flip. The limits are tested at particular points
        // of that walk, so moving a test changes which pages are refused and what cost and count
        // are reported.
        ByteWalk byteWalk(const Bytes *base, const Bytes &page, bool zero, std::uint64_t max_diff,
                          std::optional<std::uint64_t> max_len, const Ranges &ranges)
        {
            ByteWalk walk;
            const std::size_t size = page.size();
            const std::uint64_t len_limit = max_len.value_or(0xFFFF);
            // With zeros the marker fills two entries before the walk starts, so a limit of 2 or
            // less is refused outright, even for an empty page.
            if (size > 0xFFFF || (zero && len_limit <= 2)) {
                return walk;
            }
            // Multiplied before it is divided, so that small sizes keep their fraction: 15 gives
            // 45 / 4 = 11.
            const std::uint64_t cost_limit = max_diff ? max_diff : size * 3 / 4;
            std::vector<bool> changed(size);
            bool any = false;
            for (std::size_t i = 0; i < size; ++i) {
                changed[i] = page[i] != (base ? (*base)[i] : 0);
                any = any || changed[i];
            }
            for (const auto &[begin, end] : ranges) {
                // Bytes in a range count as changed even if they equal the base, and they then
                // appear in the record. The end is cut at the page, so a range that is empty,
                // inverted or wholly beyond it marks nothing.
                for (std::size_t i = begin; i < std::min(end, size); ++i) {
                    changed[i] = true;
                    any = true;
                }
            }
            std::vector<std::byte> runs;
            std::uint64_t span = 0;
            if (zero) {
                runs = {std::byte{0}, std::byte{0}};
                walk.m_count = 2;
            }
            const auto putBytes = [&](std::size_t from, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    runs.push_back(std::byte(page[from + i]));
                }
            };
            // The byte before the page counts as changed.
            bool in_changed = true;
            std::size_t start = 0;
            for (std::size_t i = 0; i < size; ++i) {
                if (changed[i] == in_changed) {
                    continue;
                }
                const std::size_t length = i - start;
                if (in_changed) {
                    // The cost is tested before the run is written, so the run that passes the
                    // limit does not get into the list.
                    walk.m_cost += length + 2;
                    if (walk.m_cost > cost_limit) {
                        return walk;
                    }
                    putLength(runs, length);
                    putBytes(start, length);
                } else {
                    putLength(runs, length);
                }
                ++walk.m_count;
                // An unchanged run is closed here only because a changed byte follows, so at least
                // one more length is certain. Reaching the limit is therefore already too many:
                // with a limit of 2 the list {0, 5, ...} stops here. Changed runs are not tested
                // here, as they may be the last.
                if (!in_changed && walk.m_count >= len_limit) {
                    return walk;
                }
                span += length;
                start = i;
                in_changed = !in_changed;
            }
            // A changed run reaching the end is written when not empty; an
            // unchanged one is not written.
            if (in_changed) {
                // The charge falls due even for an empty run, which occurs on a page of size 0,
                // where start never moves. That is why such a page needs a limit of at least 2.
                walk.m_cost += size - start + 2;
                if (walk.m_cost > cost_limit) {
                    return walk;
                }
                if (size > start) {
                    putLength(runs, size - start);
                    putBytes(start, size - start);
                    ++walk.m_count;
                }
                // When the page ends in an unchanged run this is skipped, and the span stays at
                // the end of the last changed run: three changed bytes at the start of a page of
                // ten give 3.
                span = size;
            }
            // Comes before the count test, so an equal page is unchanged even under a limit of 0.
            // Without a base an all-zero page still counts its empty first run and is encoded, as
            // the record {3, 0, 0}, unless the limit refuses it.
            if ((base && !any) || walk.m_count == 0) {
                walk.m_kind = EncodedDiff::Kind::unchanged;
                return walk;
            }
            // The last changed run is covered by this test. It allows a count equal to the limit:
            // {0, 5, 1} passes under 3.
            if (walk.m_count > len_limit) {
                return walk;
            }
            walk.m_kind = EncodedDiff::Kind::encoded;
            walk.m_span = span;
            const std::size_t total = runs.size() + 2;
            walk.m_record = {std::byte(total & 0xFF), std::byte((total >> 8) & 0xFF)};
            walk.m_record.insert(walk.m_record.end(), runs.begin(), runs.end());
            return walk;
        }

        // Pairs of a changed run of up to 18 bytes and an unchanged one of 1 to 70
        // (the pairs the encoder writes a block at a time, and the first ones it
        // does not), now and then a long run, from any offset.
        Bytes editShortPairs(std::mt19937_64 &rng, const Bytes *base, std::size_t size)
        {
            Bytes page = base ? *base : Bytes(size, 0);
            std::size_t at = rng() % 3 == 0 ? 0 : rng() % 70;
            // Fixed for the whole page: gaps of 1 to 8 crowd several pairs into one block, gaps of
            // 1 to 70 spread them over two.
            const std::size_t gap = rng() % 2 ? 8 : 70;
            while (at < size) {
                // May be 0, in which case the gaps before and after join into one longer skip.
                std::size_t changed = rng() % 10 == 0 ? 16 + rng() % 3 : rng() % 17;
                if (rng() % 40 == 0) {
                    changed = 100 + rng() % 300;
                }
                for (std::size_t i = 0; i < changed && at < size; ++i, ++at) {
                    // Adds 1 to 255 modulo 256, so the byte always differs from the base: 0xF0
                    // plus 0x20 wraps to 0x10. A plain random byte could equal the old one and
                    // split the run.
                    page[at] = static_cast<std::uint8_t>((base ? (*base)[at] : 0) + 1 + rng() % 255);
                }
                at += rng() % 40 == 0 ? 130 + rng() % 2000 : 1 + rng() % gap;
            }
            return page;
        }

        TEST(DiffEncodeTest, SameRecordsAsAPlainByteWalkOnSeededPagesAndAtTheirLimits)
        {
            // Sizes about the block ends and the 16 bytes past them the block road
            // needs; one record reused throughout, as after a refusal or no change
            // it must be left empty.
            DiffRecord record;
            for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
                std::mt19937_64 rng(seed * 6151);
                // Gives 4094 to 4096 bytes, or 0 to 39 with the empty page among them, or up to 16
                // bytes either side of a multiple of 64, from 48 to 400.
                const std::size_t size = seed % 5 == 0   ? 4096 - rng() % 3
                                         : seed % 5 == 1 ? rng() % 40
                                                         : 64 * (1 + rng() % 6) + rng() % 33 - 16;
                const bool zero = rng() % 4 == 0;
                // With the line before it this gives three modes: over zeros, over a base, and
                // over a null base without the marker.
                const bool with_base = !zero && rng() % 5 != 0;
                Bytes base(size);
                for (auto &byte : base) {
                    byte = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
                }
                const Bytes *const base_of = with_base ? &base : nullptr;
                // One page in eight has no change at all, to reach the unchanged result and the
                // zero record that holds hardly more than its marker.
                const Bytes page = rng() % 8 == 0 ? (base_of ? base : Bytes(size, 0))
                                                  : editShortPairs(rng, base_of, size);
                Ranges pairs;
                DiffRange ranges;
                if (rng() % 5 == 0) {
                    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
                        // May lie up to 7 bytes past the page, and the end further still. The same
                        // pair goes to byteWalk and to the encoder's list, and both have to cut it
                        // at the page.
                        const std::size_t begin = rng() % (size + 8);
                        const std::size_t end = begin + rng() % 30;
                        pairs.emplace_back(begin, end);
                        ranges.insert(static_cast<std::uint16_t>(begin), static_cast<std::uint16_t>(end), 64);
                    }
                }
                const DiffRangeView view = pairs.empty() ? DiffRangeView() : DiffRangeView(ranges);
                const std::uint64_t unbounded = ~std::uint64_t(0) >> 1;
                // The walk runs to its end here, so cost and count are the page's full ones and
                // the limits below can be set right at them.
                const ByteWalk all = byteWalk(base_of, page, zero, unbounded, unbounded, pairs);
                // The default limits, and each at the page's own cost or count,
                // one below and one above.
                const std::uint64_t max_diffs[] = {0, all.m_cost - 1, all.m_cost, all.m_cost + 1, unbounded};
                // An empty page without the marker has a count of 0, and subtracting 1 from that
                // would wrap to a huge limit. The cost needs no such care, as it is at least 2.
                const std::optional<std::uint64_t> max_lens[] = {
                    std::nullopt, all.m_count ? all.m_count - 1 : 0, all.m_count, all.m_count + 1, rng() % 4};
                for (const std::uint64_t max_diff : max_diffs) {
                    for (const auto &max_len : max_lens) {
                        const auto what = ::testing::Message()
                                          << "seed " << seed << " size " << size << " zero " << zero << " base "
                                          << with_base << " ranges " << pairs.size() << " max_diff " << max_diff
                                          << " max_len " << (max_len ? std::to_string(*max_len) : "none");
                        const ByteWalk expected = byteWalk(base_of, page, zero, max_diff, max_len, pairs);
                        const EncodedDiff got =
                            zero ? encodeZeroDiff(page.data(), size, record, max_diff, max_len, view)
                                 : encodeDiff(base_of ? base.data() : nullptr, page.data(), size, record, max_diff,
                                              max_len, view);
                        ASSERT_EQ(int(got.m_kind), int(expected.m_kind)) << what;
                        ASSERT_EQ(got.m_span, expected.m_span) << what;
                        // Compared for all kinds: byteWalk leaves its record empty unless it
                        // encodes, so this also checks that the reused record was emptied.
                        ASSERT_EQ(std::vector<std::byte>(record.data(), record.data() + record.size()),
                                  expected.m_record)
                            << what;
                    }
                }
            }
        }

        TEST(DiffEncodeTest, RangesAfterLongEqualStretchesAsAPlainByteWalk)
        {
            // A page changed in a few places, its dirty ranges lying apart, some
            // over equal bytes: the blocks skipped between them must end where a
            // range begins, wherever in a block that is.
            const std::size_t starts[] = {0, 1, 63, 64, 65, 127, 128, 640, 641, 703, 1000, 4031, 4032, 4094, 4095};
            DiffRecord record;
            for (std::uint64_t seed = 1; seed <= 60; ++seed) {
                std::mt19937_64 rng(seed * 7919);
                const std::size_t size = seed % 3 == 0 ? 4096 : 4096 - rng() % 70;
                Bytes base(size);
                for (auto &byte : base) {
                    byte = static_cast<std::uint8_t>(rng());
                }
                Bytes page = base;
                const bool zero = seed % 5 == 0;
                if (zero) {
                    std::fill(page.begin(), page.end(), 0);
                }
                Ranges pairs;
                DiffRange ranges;
                for (int k = static_cast<int>(1 + rng() % 4); k > 0; --k) {
                    // Cut to size - 1, because sizes go down to 4027 and the last starts would lie
                    // outside. The range then holds at least one byte, which the modulo below
                    // needs.
                    const std::size_t begin = std::min(starts[rng() % std::size(starts)], size - 1);
                    const std::size_t end = std::min(size, begin + 1 + rng() % 90);
                    pairs.emplace_back(begin, end);
                    ranges.insert(static_cast<std::uint16_t>(begin), static_cast<std::uint16_t>(end), 64);
                    // Some ranges over bytes that changed, some over equal ones.
                    if (rng() % 2 == 0) {
                        page[begin + rng() % (end - begin)] ^= 0x5A;
                    }
                }
                // A change outside the ranges must be found as well: they add bytes to the diff
                // and do not limit where it looks.
                if (rng() % 3 == 0) {
                    page[rng() % size] ^= 0x21;
                }
                const DiffRangeView view(ranges);
                const Bytes *const base_of = zero ? nullptr : &base;
                const std::uint64_t unbounded = ~std::uint64_t(0) >> 1;
                // No cost limit is set, since ranges over equal bytes add to the cost and should
                // not lead to a refusal here.
                const ByteWalk expected = byteWalk(base_of, page, zero, unbounded, std::nullopt, pairs);
                const EncodedDiff got = zero ? encodeZeroDiff(page.data(), size, record, unbounded, std::nullopt, view)
                                             : encodeDiff(base.data(), page.data(), size, record, unbounded,
                                                          std::nullopt, view);
                const auto what = ::testing::Message() << "seed " << seed << " size " << size;
                ASSERT_EQ(int(got.m_kind), int(expected.m_kind)) << what;
                ASSERT_EQ(got.m_span, expected.m_span) << what;
                ASSERT_EQ(std::vector<std::byte>(record.data(), record.data() + record.size()), expected.m_record)
                    << what;
            }
        }

        // A page equal to its base but for its first and last bytes, so that the
        // walk skips between ranges; the ranges as callers may record them:
        // overlapping, touching, out of order, empty, inverted, running past the
        // page or lying wholly beyond it, seen through a window that starts
        // inside one of them.
        TEST(DiffEncodeTest, RangesOfEveryShapeOverAPageChangedOnlyAtItsEndsAsAPlainByteWalk)
        {
            using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
            struct Case
            {
                const char *m_name;
                Pairs m_pairs;
            };
            const std::vector<Case> cases = {
                {"none", {}},
                {"overlapping", {{100, 300}, {200, 250}, {290, 420}}},
                {"touching", {{500, 600}, {600, 700}, {700, 701}}},
                {"out of order", {{3000, 3100}, {64, 128}, {1500, 1501}, {127, 129}}},
                {"empty and inverted", {{800, 800}, {900, 850}, {2000, 2010}}},
                {"past the end", {{4090, 5000}, {4200, 4300}}},
                {"beyond the end only", {{5000, 5100}}},
                {"whole page", {{0, 0xFFFF}}},
                {"first and last bytes", {{0, 1}, {4095, 4096}}},
                {"one per block edge", {{63, 65}, {191, 193}, {1023, 1025}, {4031, 4033}}},
            };
            DiffRecord record;
            const std::uint64_t unbounded = ~std::uint64_t(0) >> 1;
            // The cases are written for 4096 bytes, so on the smaller pages many ranges end up cut
            // or wholly outside. On the page of one byte the first and last are the same, and both
            // flips together still change it, by 0x33.
            for (const std::size_t size : {std::size_t(4096), std::size_t(4095), std::size_t(4033), std::size_t(130),
                                           std::size_t(64), std::size_t(1)}) {
                for (const std::size_t window : {std::size_t(0), std::size_t(150)}) {
                    for (const Case &c : cases) {
                        for (const bool zero : {false, true}) {
                            const auto what = ::testing::Message()
                                              << c.m_name << " size " << size << " window " << window
                                              << (zero ? " zero" : " base");
                            // Seeded from size and window alone, so all cases with a base use the
                            // same bytes for a given pair and differ in their ranges only.
                            std::mt19937_64 rng(size * 31 + window);
                            Bytes base(size);
                            for (auto &byte : base) {
                                // The lowest bit is set so that no byte of the base is zero, and
                                // base and zeros cannot be taken for each other.
                                byte = zero ? 0 : static_cast<std::uint8_t>(rng() | 1);
                            }
                            Bytes page = base;
                            page.front() ^= 0x11;
                            page.back() ^= 0x22;
                            // The list holds offsets of the window's space; the
                            // walk sees them from the window's start on.
                            DiffRange ranges;
                            Pairs seen;
                            for (const auto &[begin, end] : c.m_pairs) {
                                // List offsets are 16 bits wide, so shifted ends are held at
                                // 0xFFFF. The whole-page range with a window of 150 becomes 150 to
                                // 65535 and still covers the page.
                                const std::size_t b = std::min<std::size_t>(begin + window, 0xFFFF);
                                const std::size_t e = std::min<std::size_t>(end + window, 0xFFFF);
                                ranges.insert(static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(e), 64);
                                // Empty and inverted ranges go into the encoder's list as they are
                                // but not into the walk's, so the encoder has to ignore them by
                                // itself.
                                if (b < e) {
                                    seen.emplace_back(std::max(b, window) - window, e - window);
                                }
                            }
                            // A range starting before the window reaches into it.
                            if (window > 0) {
                                // Covers 130 to 153 in the list's space. Of that the window at 150
                                // sees the first three bytes, which is the pair 0 to 3 on the
                                // walk's side.
                                ranges.insert(static_cast<std::uint16_t>(window - 20),
                                              static_cast<std::uint16_t>(window + 3), 64);
                                seen.emplace_back(0, 3);
                            }
                            const DiffRangeView view(ranges, static_cast<std::uint16_t>(window),
                                                     static_cast<std::uint16_t>(window + size));
                            // The limit of 5 list entries refuses the cases with many ranges and
                            // lets those with few pass, so both outcomes are reached with ranges
                            // in play.
                            for (const std::optional<std::uint64_t> max_len :
                                 {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
                                const Bytes *const base_of = zero ? nullptr : &base;
                                const ByteWalk expected = byteWalk(base_of, page, zero, unbounded, max_len, seen);
                                const EncodedDiff got =
                                    zero ? encodeZeroDiff(page.data(), size, record, unbounded, max_len, view)
                                         : encodeDiff(base.data(), page.data(), size, record, unbounded, max_len,
                                                      view);
                                ASSERT_EQ(int(got.m_kind), int(expected.m_kind)) << what;
                                if (got.m_kind != EncodedDiff::Kind::encoded) {
                                    continue;
                                }
                                ASSERT_EQ(got.m_span, expected.m_span) << what;
                                ASSERT_EQ(std::vector<std::byte>(record.data(), record.data() + record.size()),
                                          expected.m_record)
                                    << what;
                            }
                        }
                    }
                }
            }
        }

        TEST(DiffEncodeTest, RecordAppliedOverTheBaseGivesThePage)
        {
            for (std::uint64_t seed = 1; seed <= 50; ++seed) {
                std::mt19937_64 rng(seed * 7919);
                // The shape may be noise or a dense page, so a result may be refused under the
                // default limits. A refused page is not compared, since there is no record to
                // apply.
                const Bytes base = makePage(rng, 4096, static_cast<int>(rng() % 5));
                const Bytes page = edit(rng, base);
                DiffRecord record;
                const EncodedDiff got = encodeDiff(base.data(), page.data(), page.size(), record, 0, std::nullopt, {});
                Bytes target = base;
                auto *dst = reinterpret_cast<std::byte *>(target.data());
                if (got.m_kind == EncodedDiff::Kind::encoded) {
                    reinterpret_cast<const o_diff_buffer *>(record.data())->apply(dst, dst + target.size());
                }
                // Covers the unchanged result too: nothing was applied then, so the base itself
                // has to equal the page.
                if (got.m_kind != EncodedDiff::Kind::refused) {
                    EXPECT_EQ(target, page) << "seed " << seed;
                }
                // Filled with 0xEE because a record made over zeros must rebuild the page whatever
                // the target held, by way of its leading fill.
                Bytes over(4096, 0xEE);
                auto *zero_dst = reinterpret_cast<std::byte *>(over.data());
                // Uses the record of the first encoding again, which is over by now: the new
                // contents replace it, so a pointer taken from it earlier must not be used after
                // this call.
                if (encodeZeroDiff(page.data(), page.size(), record, 0, std::nullopt, {}).m_kind ==
                    EncodedDiff::Kind::encoded) {
                    reinterpret_cast<const o_diff_buffer *>(record.data())->apply(zero_dst, zero_dst + over.size());
                    EXPECT_EQ(over, page) << "seed " << seed;
                }
            }
        }

    }
}
