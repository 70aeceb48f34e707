/*
 * Tests the run-length page diff: getDiffs builds a list of 16-bit run lengths, applyDiffs replays
 * it onto a buffer, and DiffRange with DiffRangeView names byte ranges that must count as changed.
 * A list alternates changed and unchanged runs and starts with a changed one, so a buffer that
 * begins unchanged yields a leading 0. Tables with hand-computed lists pin the format, the cost
 * and count limits and the refusals. The property tests then compare getDiffs with expectedDiff, a
 * slow byte-by-byte model, and the seeded one also applies each accepted list and requires the new
 * buffer back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/diff_utils.hpp"

namespace tvx
{
    namespace
    {

        using Diff = std::vector<std::uint16_t>;
        using Bytes = std::vector<std::uint8_t>;
        using Ranges = std::vector<DiffRange::RangeT>;

        // Sixteen distinct bytes 0x00, 0x11 up to 0xFF. Byte 0 is already zero, which matters
        // where this base is compared with zeros: that byte counts as unchanged.
        Bytes sampleBase()
        {
            Bytes base(16);
            for (int i = 0; i < 16; ++i) {
                base[i] = static_cast<std::uint8_t>(i * 0x11);
            }
            return base;
        }

        // Takes the buffer by value, so the caller's base stays as it was and can serve as the
        // other side of the diff. Positions are not checked and must lie inside the buffer.
        Bytes changed(Bytes bytes, std::initializer_list<std::pair<int, std::uint8_t>> edits)
        {
            for (const auto &[at, value] : edits) {
                bytes[at] = value;
            }
            return bytes;
        }


        // src is the complete new buffer, not a packed list of changed bytes: a changed run copies
        // from the same offset in src that it writes in dst. Only the end of dst is passed, so src
        // must be at least as long as dst for the copies to stay inside it.
        void apply(const Diff &diff, const Bytes &src, Bytes &dst)
        {
            auto *begin = reinterpret_cast<std::byte *>(dst.data());
            applyDiffs(diff, src.data(), begin, begin + dst.size());
        }

        // Each row pins the exact list for one case, under the default cost limit or an explicit
        // one. A max_diff of 0 does not forbid changes; it selects three quarters of the buffer
        // size, which is 12 for 16 bytes and 6 for 8.
        TEST(DiffUtilsTest, WorkedExamples)
        {
            const Bytes base = sampleBase();
            const Bytes edited = changed(base, {{2, 0xFF}, {3, 0xFF}, {11, 0x00}});
            struct Row
            {
                const char *name;
                Bytes base; // empty: diff against zeros
                Bytes buf;
                Ranges ranges;
                std::uint64_t max_diff;
                bool result;
                Diff out;
            };
            // In "two edits", {0, 2, 2, 7, 1} reads: nothing changed at the start, bytes 0-1
            // equal, 2-3 changed, 4-10 equal, 11 changed; the equal tail 12-15 is not written.
            // "zeros over base" is refused because byte 0 is equal and the other 15 differ,
            // costing 2 + 17 = 19 against 12. Against zeros the list starts with the marker 0, 0,
            // and the runs follow it.
            const Row rows[] = {
                {"two edits", base, edited, {}, 0, true, {0, 2, 2, 7, 1}},
                {"edits and range at the limit", base, edited, {{5, 6}}, 0, true, {0, 2, 2, 1, 1, 5, 1}},
                {"equal", base, base, {}, 0, true, {}},
                {"equal with range", base, base, {{5, 6}}, 0, true, {0, 5, 1}},
                {"first byte", base, changed(base, {{0, 0xAB}}), {}, 0, true, {1}},
                {"last byte", base, changed(base, {{15, 0x00}}), {}, 0, true, {0, 15, 1}},
                {"zeros over base", base, Bytes(16, 0), {}, 0, false, {}},
                {"zero base", {}, Bytes{0, 0, 7, 0, 0, 0, 0, 0}, {}, 6, true, {0, 0, 0, 2, 1}},
                {"zero base, all zero", {}, Bytes(8, 0), {}, 0, true, {0, 0, 0}},
            };
            for (const auto &row : rows) {
                DiffRange range(row.ranges);
                Diff out;
                // An empty base in the row selects the overload without a base pointer, which
                // compares with zeros and puts the marker pair in front.
                const bool result = row.base.empty()
                                        ? getDiffs(row.buf.data(), row.buf.size(), out, row.max_diff, std::nullopt,
                                                   DiffRangeView(range))
                                        : getDiffs(row.base.data(), row.buf.data(), row.buf.size(), out, row.max_diff,
                                                   std::nullopt, DiffRangeView(range));
                EXPECT_EQ(result, row.result) << row.name;
                // The list is compared only after a success; what a refused call leaves in out is
                // not part of what this test pins.
                if (row.result) {
                    EXPECT_EQ(out, row.out) << row.name;
                }
            }
        }

        // Each changed run costs its length plus 2, and unchanged runs cost nothing. A diff whose
        // cost equals max_diff is accepted, so every limit here is tried at the exact cost and at
        // one step beyond it.
        TEST(DiffUtilsTest, CostLimitIsInclusive)
        {
            const Bytes base = sampleBase();
            const Bytes edited = changed(base, {{2, 0xFF}, {3, 0xFF}, {11, 0x00}});
            Diff out;
            // Cost 2 + 4 + 3 = 9.
            EXPECT_TRUE(getDiffs(base.data(), edited.data(), 16, out, 9));
            EXPECT_EQ(out, (Diff{0, 2, 2, 7, 1}));
            EXPECT_FALSE(getDiffs(base.data(), edited.data(), 16, out, 8));
            // The example with a range costs exactly the default limit of 12; one
            // more changed byte passes it.
            DiffRange range(Ranges{{5, 6}});
            EXPECT_TRUE(getDiffs(base.data(), edited.data(), 16, out, 0, std::nullopt, DiffRangeView(range)));
            // Byte 12 joins the changed byte 11, so the last run grows from 1 to 2 without adding
            // a run, and the cost goes from 12 to 13.
            const Bytes more = changed(edited, {{12, 0x00}});
            EXPECT_FALSE(getDiffs(base.data(), more.data(), 16, out, 0, std::nullopt, DiffRangeView(range)));
            // Zero base: the marker pair is free, the 0-run and the 7 cost 2 + 3.
            const Bytes sparse{0, 0, 7, 0, 0, 0, 0, 0};
            EXPECT_TRUE(getDiffs(sparse.data(), 8, out, 5));
            EXPECT_FALSE(getDiffs(sparse.data(), 8, out, 4));
        }

        // max_len bounds the number of elements in the list. It is tested in two ways: after a
        // written unchanged run the count must still be below the limit, since a changed run has
        // to follow, and at the end the finished list may equal the limit.
        TEST(DiffUtilsTest, LengthLimit)
        {
            const Bytes base = sampleBase();
            const Bytes edited = changed(base, {{2, 0xFF}, {3, 0xFF}, {11, 0x00}});
            Diff out;
            // Five elements, two of them unchanged runs: refused once the second
            // unchanged run brings the count to the limit.
            EXPECT_TRUE(getDiffs(base.data(), edited.data(), 16, out, 0, 5));
            EXPECT_EQ(out.size(), 5u);
            // After the second unchanged run the list holds 0, 2, 2, 7. Those 4 elements meet the
            // limit of 4 and leave no room for the final changed run. With a limit of 5 the same
            // point passes.
            EXPECT_FALSE(getDiffs(base.data(), edited.data(), 16, out, 0, 4));
            EXPECT_FALSE(getDiffs(base.data(), edited.data(), 16, out, 0, 0));
            // A single changed run never meets the length check.
            const Bytes first = changed(base, {{0, 0xAB}});
            // The 15 equal bytes behind the changed one reach the end of the buffer, so they are
            // neither written nor counted, and one element is enough.
            EXPECT_TRUE(getDiffs(base.data(), first.data(), 16, out, 0, 1));
            EXPECT_EQ(out, Diff{1});
            // ... except that no element at all fits a limit of 0; an empty diff does.
            EXPECT_FALSE(getDiffs(base.data(), first.data(), 16, out, 0, 0));
            // The leading changed run of 0 is dropped when nothing differs from the base, so the
            // count compared with the limit is 0.
            EXPECT_TRUE(getDiffs(base.data(), base.data(), 16, out, 0, 0));
            EXPECT_TRUE(out.empty());
            // Zero base: refused at once at 2 or less, whatever the bytes.
            const Bytes zeros(8, 0);
            for (std::uint64_t max_len : {0, 1, 2}) {
                EXPECT_FALSE(getDiffs(zeros.data(), 8, out, 0, max_len)) << max_len;
            }
            // Three is the smallest limit that fits here: the marker pair and the changed run of 0
            // that opens a buffer beginning with zeros.
            EXPECT_TRUE(getDiffs(zeros.data(), 8, out, 0, 3));
            EXPECT_EQ(out, (Diff{0, 0, 0}));
            const Bytes sparse{0, 0, 7, 0, 0, 0, 0, 0};
            // The list would be {0, 0, 0, 2, 1}. The marker counts towards the length although it
            // is free in cost, so after the unchanged run of 2 there are already 4 elements.
            EXPECT_FALSE(getDiffs(sparse.data(), 8, out, 6, 4));
            EXPECT_TRUE(getDiffs(sparse.data(), 8, out, 6, 5));
        }

        // Covers the two ends of the size range: zero bytes, and 0xFFFF, the largest size accepted
        // because a run length must fit 16 bits.
        TEST(DiffUtilsTest, BufferSizeBoundaries)
        {
            // Starts with stale elements, so the check for an empty list after the first success
            // also shows that getDiffs discards what out held before.
            Diff out{9, 9};
            const std::uint8_t byte = 0;
            // An empty buffer still charges one changed run of 0.
            EXPECT_FALSE(getDiffs(&byte, &byte, 0, out, 0));
            EXPECT_TRUE(getDiffs(&byte, &byte, 0, out, 2));
            EXPECT_TRUE(out.empty());
            // Without a base, an empty buffer is charged the same 2. On success only the marker
            // pair remains, with no run behind it, unlike the {0, 0, 0} of a non-empty buffer of
            // zeros.
            EXPECT_FALSE(getDiffs(&byte, 0, out, 1));
            EXPECT_TRUE(getDiffs(&byte, 0, out, 2));
            EXPECT_EQ(out, (Diff{0, 0}));

            // The largest buffer 16-bit runs describe, and one byte more.
            Bytes base(0xFFFF, 1), buf(0xFFFF, 1);
            // Changing only the last byte produces an unchanged run of 0xFFFE, the longest that
            // can still be followed by a changed byte. The cost is 2 + 3 = 5, far below the
            // default limit, so only the size is under test.
            buf[0xFFFE] = 2;
            EXPECT_TRUE(getDiffs(base.data(), buf.data(), buf.size(), out, 0));
            EXPECT_EQ(out, (Diff{0, 0xFFFE, 1}));
            Bytes sparse(0xFFFF, 0);
            sparse[0xFFFE] = 2;
            EXPECT_TRUE(getDiffs(sparse.data(), sparse.size(), out, 0));
            EXPECT_EQ(out, (Diff{0, 0, 0, 0xFFFE, 1}));
            // At 0x10000 bytes the added bytes are equal to the base, so the runs and the cost
            // stay what they were. The refusals below therefore come from the size alone.
            base.push_back(1);
            buf.push_back(1);
            sparse.push_back(0);
            EXPECT_FALSE(getDiffs(base.data(), buf.data(), buf.size(), out, 0));
            EXPECT_FALSE(getDiffs(sparse.data(), sparse.size(), out, 0));
        }

        // Base and buffer are the same in the table, so every changed run in the expected lists
        // comes from a range and none from a differing byte.
        TEST(DiffUtilsTest, RangesCountAsChangedWhateverTheBytes)
        {
            const Bytes base = sampleBase();
            Diff out;
            struct Row
            {
                Ranges ranges;
                Diff out;
            };
            // Touching ranges give one run: {2, 4} and {4, 6} become 4 changed bytes after 2 equal
            // ones. A gap of a single byte keeps two runs: {2, 4} and {5, 6} give 2, 1, 1. Ranges
            // that start at or past byte 16, and empty ones, leave the list empty.
            const Row rows[] = {
                {{{0, 3}}, {3}},
                {{{14, 16}}, {0, 14, 2}},
                {{{2, 4}, {4, 6}}, {0, 2, 4}},
                {{{2, 4}, {5, 6}}, {0, 2, 2, 1, 1}},
                // Clipped to the buffer: a range past its end reads nothing beyond it.
                {{{12, 40}}, {0, 12, 4}},
                {{{16, 20}, {30, 40}}, {}},
                {{{0, 0}, {8, 8}}, {}},
            };
            for (const auto &row : rows) {
                DiffRange range(row.ranges);
                // The explicit limit of 100 is above any cost these rows can reach, which keeps
                // the cost rule out of this table.
                EXPECT_TRUE(getDiffs(base.data(), base.data(), 16, out, 100, std::nullopt, DiffRangeView(range)));
                EXPECT_EQ(out, row.out);
            }
            // A range followed by changed bytes is one changed run.
            const Bytes edited = changed(base, {{6, 0}, {7, 0}});
            DiffRange range(Ranges{{4, 6}});
            EXPECT_TRUE(getDiffs(base.data(), edited.data(), 16, out, 0, std::nullopt, DiffRangeView(range)));
            // Bytes 4-5 come from the range and 6-7 from the edit. A run boundary between them
            // would add an unchanged run of 0, which the format does not produce in the middle of
            // a list.
            EXPECT_EQ(out, (Diff{0, 4, 4}));
            // An empty range marks nothing and does not split the unchanged run.
            const Bytes late = changed(base, {{11, 0}});
            DiffRange empty_range(Ranges{{5, 5}});
            EXPECT_TRUE(getDiffs(base.data(), late.data(), 16, out, 0, std::nullopt, DiffRangeView(empty_range)));
            EXPECT_EQ(out, (Diff{0, 11, 1}));
            // A zero-base diff with a range over zero bytes.
            const Bytes zeros(8, 0);
            DiffRange zero_range(Ranges{{3, 5}});
            // The bytes equal the zero base but still become a run of 2. The cost is 2 + 4 = 6,
            // exactly the default limit for 8 bytes.
            EXPECT_TRUE(getDiffs(zeros.data(), 8, out, 0, std::nullopt, DiffRangeView(zero_range)));
            EXPECT_EQ(out, (Diff{0, 0, 0, 3, 2}));
        }

        // dst is filled with 9, a value src does not contain, so a byte still holding 9 was left
        // alone and a 0 can only come from the zero marker.
        TEST(DiffUtilsTest, ApplyDiffs)
        {
            const Bytes src{1, 2, 3, 4, 5, 6, 7, 8};
            struct Row
            {
                const char *name;
                Diff diff;
                Bytes result;
            };
            // "runs" leaves 2 bytes, copies src bytes 2-3, leaves 3 and copies byte 7. A list
            // starting 0, 0 clears the whole of dst before its runs are applied. "trailing
            // unchanged to the end" is accepted by applyDiffs even though getDiffs does not write
            // such a final run.
            const Row rows[] = {
                {"empty", {}, {9, 9, 9, 9, 9, 9, 9, 9}},
                {"first", {1}, {1, 9, 9, 9, 9, 9, 9, 9}},
                {"runs", {0, 2, 2, 3, 1}, {9, 9, 3, 4, 9, 9, 9, 8}},
                {"whole", {8}, {1, 2, 3, 4, 5, 6, 7, 8}},
                {"zero marker", {0, 0, 0, 2, 1}, {0, 0, 3, 0, 0, 0, 0, 0}},
                {"zero marker alone", {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
                {"trailing unchanged to the end", {1, 7}, {1, 9, 9, 9, 9, 9, 9, 9}},
            };
            for (const auto &row : rows) {
                Bytes dst(8, 9);
                apply(row.diff, src, dst);
                EXPECT_EQ(dst, row.result) << row.name;
            }
        }

        // The bound is checked run by run as the list is replayed. A refusal does not roll back:
        // runs applied earlier stay in dst, while the refused run writes nothing.
        TEST(DiffUtilsTest, ApplyDiffsRefusesRunsPastTheEnd)
        {
            const Bytes src{1, 2, 3, 4, 5, 6, 7, 8};
            struct Row
            {
                const char *name;
                Diff diff;
                Bytes after; // what dst holds when the refusal comes
            };
            // In "second changed run too long" 2 bytes are copied and 2 left alone, so a run of 5
            // would end at 9 in an 8-byte buffer; the first 2 bytes stay copied. Unchanged runs
            // are bounded too, as 1 + 8 = 9 shows. After a zero marker the buffer is already
            // cleared when the refusal comes.
            const Row rows[] = {
                {"changed run too long", {9}, {9, 9, 9, 9, 9, 9, 9, 9}},
                {"second changed run too long", {2, 2, 5}, {1, 2, 9, 9, 9, 9, 9, 9}},
                {"unchanged run too long", {1, 8}, {1, 9, 9, 9, 9, 9, 9, 9}},
                {"changed run after the end", {0, 8, 1}, {9, 9, 9, 9, 9, 9, 9, 9}},
                {"huge run", {0xFFFF}, {9, 9, 9, 9, 9, 9, 9, 9}},
                {"zero marker then too long", {0, 0, 9}, {0, 0, 0, 0, 0, 0, 0, 0}},
            };
            for (const auto &row : rows) {
                Bytes dst(8, 9);
                try {
                    apply(row.diff, src, dst);
                    // Keeps a missing exception from passing unnoticed, since the checks on its
                    // text sit in the catch block.
                    ADD_FAILURE() << "nothing thrown: " << row.name;
                } catch (const IOException &e) {
                    EXPECT_EQ(e.getDesc(), "applyDiffs: diff application exceeds buffer size\n") << row.name;
                    EXPECT_EQ(e.getFunction(), "applyDiffs");
                }
                EXPECT_EQ(dst, row.after) << row.name;
            }
            // A run that ends exactly at dst_end is fine; an empty dst takes only zeros.
            Bytes exact(8, 9);
            EXPECT_NO_THROW(apply(Diff{0, 7, 1}, src, exact));
            Bytes none;
            // The marker clears zero bytes and the changed run of 0 ends at the end of the empty
            // buffer, so nothing goes past it. The next list wants one byte and is refused.
            EXPECT_NO_THROW(apply(Diff{0, 0, 0}, src, none));
            EXPECT_THROW(apply(Diff{1}, src, none), IOException);
        }

        // Spans are a start and a length, half open, so 0+4 and 4+4 only touch. A span of length 0
        // overlaps nothing, even inside another.
        TEST(DiffUtilsTest, Overlap)
        {
            struct Row
            {
                std::uint64_t a_start, a_len, b_start, b_len;
                bool result;
            };
            // The last two rows have a start plus length beyond 64 bits. The one starting at
            // UINT64_MAX - 1 must still overlap a span with the same start, and the one at
            // UINT64_MAX - 10 must not wrap round and meet the span at 0. Comparing plain sums for
            // the ends would get these wrong.
            const Row rows[] = {
                {0, 4, 4, 4, false}, {0, 5, 4, 4, true},   {4, 4, 0, 5, true},  {4, 4, 0, 4, false},
                {0, 0, 0, 10, false}, {0, 10, 5, 0, false}, {2, 1, 0, 10, true}, {0, 10, 2, 1, true},
                {7, 1, 7, 1, true},  {UINT64_MAX - 1, 5, UINT64_MAX - 1, 1, true},
                {UINT64_MAX - 10, 20, 0, 5, false},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(overlap({row.a_start, row.a_len}, {row.b_start, row.b_len}), row.result)
                    << row.a_start << "+" << row.a_len << " " << row.b_start << "+" << row.b_len;
            }
        }

        // Ranges may arrive in any order, through insert or the constructor; getData returns them
        // sorted, with overlapping and touching ones merged.
        TEST(DiffRangeTest, NormalizeSortsAndMergesTouching)
        {
            DiffRange range;
            for (auto [b, e] : Ranges{{8, 10}, {2, 4}, {4, 6}, {3, 5}}) {
                range.insert(b, e, 64);
            }
            // Sorted, the four are {2, 4}, {3, 5}, {4, 6}, {8, 10}. The first three chain into {2,
            // 6}, and the gap from 6 to 8 keeps the last one apart.
            EXPECT_EQ(range.getData(), (Ranges{{2, 6}, {8, 10}}));
            EXPECT_EQ(DiffRange(Ranges{{2, 4}, {4, 6}}).getData(), (Ranges{{2, 6}}));
            EXPECT_EQ(DiffRange(Ranges{{5, 7}, {1, 2}, {3, 4}}).getData(), (Ranges{{1, 2}, {3, 4}, {5, 7}}));
            EXPECT_EQ(DiffRange(Ranges{{1, 9}, {2, 3}, {4, 12}}).getData(), (Ranges{{1, 12}}));
            // Two equal empty ranges collapse into one, but that one is kept: normalising does not
            // drop empty ranges.
            EXPECT_EQ(DiffRange(Ranges{{3, 3}, {3, 3}}).getData(), (Ranges{{3, 3}}));
            EXPECT_TRUE(DiffRange().getData().empty());
        }

        // The third argument of insert caps the number of ranges. Going past it sets a sticky
        // overflow state in which the list can no longer be read, and only clear brings the object
        // back to use.
        TEST(DiffRangeTest, InsertOverflowAndClear)
        {
            DiffRange range;
            EXPECT_TRUE(range.empty());
            // Ranges {0, 1}, {2, 3} up to {126, 127} have a gap of one byte between them, so none
            // merge and the count really reaches the cap of 64.
            for (std::uint16_t i = 0; i < 64; ++i) {
                range.insert(i * 2, i * 2 + 1, 64);
            }
            EXPECT_FALSE(range.isOverflow());
            EXPECT_EQ(range.getData().size(), 64u);
            range.insert(200, 201, 64);
            EXPECT_TRUE(range.isOverflow());
            // The overflow state counts as not empty, so a caller must ask isOverflow before
            // taking a non-empty object as one whose ranges can be read.
            EXPECT_FALSE(range.empty());
            // Once overflowed, inserts are ignored and reading the list is refused.
            range.insert(1, 2, 1000);
            EXPECT_TRUE(range.isOverflow());
            try {
                range.getData();
                ADD_FAILURE() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "DiffRange overflow\n");
                EXPECT_EQ(e.getFunction(), "getData");
                EXPECT_TRUE(e.getFile().ends_with("core/memory/diff_utils.cpp")) << e.getFile();
            }
            // The braces matter: as a statement, DiffRangeView(range) would declare a new default
            // view named range and throw nothing.
            EXPECT_THROW(DiffRangeView{range}, InternalException);
            range.clear();
            EXPECT_TRUE(range.empty());
            EXPECT_FALSE(range.isOverflow());
            range.insert(1, 2, 1);
            EXPECT_EQ(range.getData(), (Ranges{{1, 2}}));
            range.insert(3, 4, 1);
            EXPECT_TRUE(range.isOverflow());

            DiffRange direct(Ranges{{1, 2}});
            // The flag can also be set directly, without filling the list. The later clear drops
            // both the flag and the original {1, 2}, and the ignored {5, 6} does not reappear.
            direct.setOverflow();
            EXPECT_TRUE(direct.isOverflow());
            direct.insert(5, 6, 64);
            direct.clear();
            EXPECT_TRUE(direct.getData().empty());
            DiffRange zero_cap;
            zero_cap.insert(1, 2, 0);
            EXPECT_TRUE(zero_cap.isOverflow());
        }

        // A view over a window keeps the ranges that meet it, clips them to it and shifts them so
        // that the window's begin becomes offset 0. That matches a getDiffs call on a buffer
        // starting at the window.
        TEST(DiffRangeViewTest, Windows)
        {
            const DiffRange range(Ranges{{8, 10}, {2, 4}, {12, 20}, {30, 31}});
            struct Row
            {
                std::uint16_t begin, end;
                Ranges elements;
            };
            // For the window 9..31, {8, 10} is clipped to {9, 10} and becomes {0, 1}, {12, 20}
            // becomes {3, 11} and {30, 31} becomes {21, 22}. Ranges that only touch either edge of
            // the window are left out.
            const Row rows[] = {
                {0, 0xFFFF, {{2, 4}, {8, 10}, {12, 20}, {30, 31}}},
                {3, 12, {{0, 1}, {5, 7}}},   // begins inside (2, 4); (12, 20) starts at the end
                {4, 8, {}},                  // ends exactly at the begin, starts exactly at the end
                {15, 18, {{0, 3}}},          // inside one range
                {9, 31, {{0, 1}, {3, 11}, {21, 22}}},
                {31, 100, {}},
                {0, 2, {}},
            };
            for (const auto &row : rows) {
                const DiffRangeView view(range, row.begin, row.end);
                Ranges elements;
                for (std::uint64_t i = 0; i < view.size(); ++i) {
                    elements.push_back(view[i]);
                    EXPECT_EQ(view.sizeOf(i), view[i].second - view[i].first);
                }
                EXPECT_EQ(elements, row.elements) << row.begin << ".." << row.end;
                EXPECT_EQ(view.empty(), row.elements.empty());
                EXPECT_EQ(static_cast<bool>(view), !row.elements.empty());
            }
            const DiffRangeView all(range);
            EXPECT_EQ(all.size(), 4u);
            EXPECT_EQ(all[2], (DiffRange::RangeT{12, 20}));
            EXPECT_EQ(all.sizeOf(2), 8);
        }

        // A default view and views over an empty DiffRange report empty, which lets getDiffs take
        // a view as an argument even when there are no ranges.
        TEST(DiffRangeViewTest, ViewsWithoutPairs)
        {
            const DiffRangeView none;
            EXPECT_TRUE(none.empty());
            EXPECT_FALSE(none);
            // On a view without pairs any index is answered with an empty range rather than being
            // an access past the end.
            EXPECT_EQ(none[0], (DiffRange::RangeT{0, 0}));
            EXPECT_EQ(none.sizeOf(3), 0);
            const DiffRange empty;
            EXPECT_TRUE(DiffRangeView(empty).empty());
            EXPECT_TRUE(DiffRangeView(empty, 0, 100).empty());
            // An unsorted list is normalised when a view is built over it.
            DiffRange unsorted;
            unsorted.insert(6, 8, 64);
            unsorted.insert(1, 3, 64);
            unsorted.insert(3, 4, 64);
            // The inserts normalise to {1, 4} and {6, 8}. Clipped to 2..7 they are {2, 4} and {6,
            // 7}, and shifted by 2 they become {0, 2} and {4, 5}.
            const DiffRangeView view(unsorted, 2, 7);
            ASSERT_EQ(view.size(), 2u);
            EXPECT_EQ(view[0], (DiffRange::RangeT{0, 2}));
            EXPECT_EQ(view[1], (DiffRange::RangeT{4, 5}));
        }

        // A range whose end lies before its begin must not turn into a huge length when the two
        // are subtracted. The view keeps it as an element of size 0, so the view is not empty and
        // the diff takes the path that looks at ranges, yet no byte is marked.
        TEST(DiffRangeViewTest, InvertedPairsBecomeEmptyRanges)
        {
            const DiffRange range(Ranges{{10, 3}});
            const DiffRangeView view(range, 5, 20);
            ASSERT_EQ(view.size(), 1u);
            EXPECT_EQ(view.sizeOf(0), 0);
            const Bytes base = sampleBase();
            Diff out;
            // 15 is the length of the window 5..20. With identical buffers, only a wrongly marked
            // range could put anything in the list.
            EXPECT_TRUE(getDiffs(base.data(), base.data(), 15, out, 0, std::nullopt, view));
            EXPECT_TRUE(out.empty());
        }

        // The expected diff, built independently: a byte is changed when it differs
        // from the base or lies in a range; the diff is the run-length form of that
        // mask, and it is refused when its cost or its count passes a limit.
        struct Expected
        {
            bool result;
            Diff out;
        };

        // in_range has one entry per byte of buf. With zero_base set, base is not read. The limits
        // are judged after the whole buffer is walked; cost and count only grow, so this gives the
        // same verdict as stopping at the first run that passes a limit.
        Expected expectedDiff(const Bytes &base, const Bytes &buf, const std::vector<bool> &in_range, bool zero_base,
                              std::uint64_t max_diff, std::optional<std::uint64_t> max_len)
        {
            const std::uint64_t size = buf.size();
            if (max_diff == 0) {
                max_diff = size * 3 / 4;
            }
            const std::uint64_t len_limit = max_len.value_or(0xFFFF);
            Diff runs;
            std::uint64_t cost = 0, changed_total = 0, unchanged_count = 0, pos = 0;
            const auto is_changed = [&](std::uint64_t i) {
                return in_range[i] || buf[i] != (zero_base ? 0 : base[i]);
            };
            for (;;) {
                std::uint64_t run = 0;
                while (pos < size && is_changed(pos)) {
                    ++pos, ++run;
                }
                // The 2 is charged for empty changed runs too: the leading 0 of a buffer that
                // begins unchanged, and the single run of an empty buffer.
                cost += run + 2;
                changed_total += run;
                // A changed run of 0 is written only when bytes follow it, so an empty buffer is
                // charged but adds no element.
                if (run > 0 || pos < size) {
                    runs.push_back(static_cast<std::uint16_t>(run));
                }
                if (pos == size) {
                    break;
                }
                run = 0;
                while (pos < size && !is_changed(pos)) {
                    ++pos, ++run;
                }
                // An unchanged run that reaches the end is left out, so a non-empty list ends with
                // a changed run.
                if (pos == size) {
                    break;
                }
                runs.push_back(static_cast<std::uint16_t>(run));
                ++unchanged_count;
            }
            const std::uint64_t fixed = zero_base ? 2 : 0;
            if (zero_base && len_limit <= 2) {
                return {false, {}};
            }
            // After the n-th unchanged run the list holds n changed and n unchanged runs plus the
            // marker, if there is one. For {0, 2, 2, 7, 1} that is 4 after the second, so a limit
            // of 4 refuses and 5 passes.
            if (cost > max_diff || (unchanged_count > 0 && fixed + 2 * unchanged_count >= len_limit)) {
                return {false, {}};
            }
            if (zero_base) {
                runs.insert(runs.begin(), {0, 0});
            } else if (changed_total == 0) {
                // With a base and no change, only the leading 0 is in the list; dropping it makes
                // "equal" an empty list. Against zeros it stays, because an empty list would leave
                // the target as it was instead of clearing it.
                runs.clear();
            }
            // Catches what the check after unchanged runs cannot see: a lone changed run against a
            // limit of 0.
            if (runs.size() > len_limit) {
                return {false, {}};
            }
            return {true, runs};
        }

        // Changed runs sit at the even positions, so stepping by 2 skips the unchanged ones, and
        // starting at 2 skips the free marker. For {0, 2, 2, 7, 1} this gives 2 + 4 + 3 = 9. An
        // empty list gives 0, although getDiffs charged 2 for it.
        std::uint64_t costOf(const Diff &diff, bool zero_base)
        {
            std::uint64_t cost = 0;
            for (std::size_t i = zero_base ? 2 : 0; i < diff.size(); i += 2) {
                cost += diff[i] + 2u;
            }
            return cost;
        }

        // Buffers are compared 64 bytes at a time and 16 within those: every run
        // start and length around those boundaries, buffers that start at every
        // offset of a word and end short of a block, and changed bytes differing by
        // one bit next to equal ones (the pattern that can fool a zero-byte test).
        TEST(DiffUtilsPropertyTest, RunsAtEveryPlaceOfAWord)
        {
            const std::size_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 127, 128, 129};
            const std::uint8_t flips[] = {0x01, 0x80, 0xFF};
            // The furthest byte used is at shift 7 plus size 129, that is 136, so the storage
            // covers each combination.
            Bytes storage(136 + 8);
            for (std::size_t i = 0; i < storage.size(); ++i) {
                storage[i] = static_cast<std::uint8_t>(i * 37 + 11);
            }
            for (std::size_t shift = 0; shift < 8; ++shift) {
                for (std::size_t size : sizes) {
                    const Bytes base(storage.begin() + shift, storage.begin() + shift + size);
                    for (std::size_t start = 0; start < size; ++start) {
                        for (std::size_t length = 1; length <= 10 && start + length <= size; ++length) {
                            for (std::uint8_t flip : flips) {
                                // The run, and the run with its second byte left equal.
                                for (bool gap : {false, true}) {
                                    // Both buffers are passed at the same shift into their
                                    // storage, so the offsets of a word are really exercised; base
                                    // and edited are plain copies for the model to read. XOR with
                                    // a non-zero flip changes the byte for certain, so each
                                    // intended edit is a real difference.
                                    Bytes work = storage;
                                    std::uint8_t *buf = work.data() + shift;
                                    for (std::size_t i = start; i < start + length; ++i) {
                                        if (!(gap && i == start + 1)) {
                                            buf[i] ^= flip;
                                        }
                                    }
                                    const Bytes edited(buf, buf + size);
                                    const std::vector<bool> no_range(size, false);
                                    const Expected expected =
                                        expectedDiff(base, edited, no_range, false, 3 * size + 10, std::nullopt);
                                    Diff out;
                                    EXPECT_EQ(getDiffs(storage.data() + shift, buf, size, out, 3 * size + 10),
                                              expected.result);
                                    EXPECT_EQ(out, expected.out) << "shift " << shift << " size " << size
                                                                 << " run " << start << "+" << length;
                                    const Expected zero_expected =
                                        expectedDiff(base, edited, no_range, true, 3 * size + 10, std::nullopt);
                                    Diff zero_out;
                                    EXPECT_EQ(getDiffs(buf, size, zero_out, 3 * size + 10), zero_expected.result);
                                    EXPECT_EQ(zero_out, zero_expected.out);
                                }
                            }
                        }
                    }
                }
            }
        }

        // Random pages, windows, ranges and limits are run with and without a base against
        // expectedDiff. Each accepted list is also applied, which checks getDiffs and applyDiffs
        // against each other.
        TEST(DiffUtilsPropertyTest, SeededRoundTrips)
        {
            // The fixed seed makes a reported iteration number reproducible with the same standard
            // library; how uniform_int_distribution maps the generator's values is left to the
            // implementation.
            std::mt19937_64 rng(20240611);
            const auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
                return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
            };
            std::uint64_t successes = 0, zero_successes = 0;
            for (int iteration = 0; iteration < 4000; ++iteration) {
                const std::uint64_t page = uniform(0, 3) == 0 ? 4096 : uniform(1, 300);
                // Sometimes a window of a larger page, as the wide locks diff.
                const std::uint64_t window_begin = uniform(0, 1) ? uniform(0, page / 2) : 0;
                const std::uint64_t window_end = uniform(0, 1) ? uniform(window_begin, page) : page;
                // Can be 0 when the window begins and ends at the same offset. The edit loop tests
                // for that, because size - 1 would wrap.
                const std::uint64_t size = window_end - window_begin;

                Bytes base(size), buf;
                for (auto &b : base) {
                    // About a quarter of the bytes are forced to zero, so that the diffs without a
                    // base also find unchanged runs.
                    b = static_cast<std::uint8_t>(uniform(0, 3) ? uniform(0, 255) : 0);
                }
                buf = base;
                const std::uint64_t edits = uniform(0, 12);
                for (std::uint64_t e = 0; e < edits && size > 0; ++e) {
                    const std::uint64_t at = uniform(0, size - 1);
                    // Most edits are at most 4 bytes long and about one in five up to 200, both
                    // cut at the end of the buffer. A random new byte can equal the old one, so an
                    // edit may also split into several runs.
                    const std::uint64_t len = std::min(size - at, uniform(1, uniform(0, 4) ? 4 : 200));
                    for (std::uint64_t i = at; i < at + len; ++i) {
                        buf[i] = static_cast<std::uint8_t>(uniform(0, 255));
                    }
                }

                DiffRange range;
                std::vector<bool> in_range(size, false);
                // Up to 70 inserts against a cap of 64, so the overflow state can occur as well.
                const std::uint64_t range_count = uniform(0, 3) ? 0 : uniform(1, 70);
                for (std::uint64_t r = 0; r < range_count; ++r) {
                    // Offsets of the page; some run past the window or the page.
                    const auto b = static_cast<std::uint16_t>(uniform(0, page + 8));
                    const auto e = static_cast<std::uint16_t>(b + uniform(0, 20));
                    range.insert(b, e, 64);
                }
                DiffRangeView view;
                // After an overflow, building a view or reading the list would throw. The view and
                // the mask then both stay without ranges, so getDiffs and the model still see the
                // same input.
                if (!range.isOverflow() && !range.empty()) {
                    view = DiffRangeView(range, static_cast<std::uint16_t>(window_begin),
                                         static_cast<std::uint16_t>(window_end));
                    for (const auto &[b, e] : range.getData()) {
                        for (std::uint64_t i = std::max<std::uint64_t>(b, window_begin);
                             i < std::min<std::uint64_t>(e, window_end); ++i) {
                            // Ranges are offsets in the page, while the mask and the buffers start
                            // at the window, so the same clip and shift as in the view is done by
                            // hand here.
                            in_range[i - window_begin] = true;
                        }
                    }
                }

                // Gives the default limit, one near the size that often refuses, and one wide
                // enough to accept. A drawn 0 also means the default, in getDiffs and in the model
                // alike.
                const std::uint64_t limits[] = {0, uniform(0, size + 10), uniform(0, 3 * size + 10)};
                const std::uint64_t max_diff = limits[uniform(0, 2)];
                std::optional<std::uint64_t> max_len;
                if (uniform(0, 2) == 0) {
                    max_len = uniform(0, 12);
                }

                Diff out;
                const bool result = getDiffs(base.data(), buf.data(), size, out, max_diff, max_len, view);
                const Expected expected = expectedDiff(base, buf, in_range, false, max_diff, max_len);
                ASSERT_EQ(result, expected.result) << "iteration " << iteration;
                if (result) {
                    ++successes;
                    ASSERT_EQ(out, expected.out) << "iteration " << iteration;
                    EXPECT_LE(costOf(out, false), max_diff ? max_diff : size * 3 / 4);
                    EXPECT_LE(out.size(), max_len.value_or(0xFFFF));
                    // A list starts and ends with a changed run and alternates in between, so its
                    // count is odd unless nothing changed.
                    EXPECT_TRUE(out.empty() || out.size() % 2 == 1);
                    Bytes copy = base;
                    apply(out, buf, copy);
                    ASSERT_EQ(copy, buf) << "iteration " << iteration;
                }

                Diff zero_out;
                const bool zero_result = getDiffs(buf.data(), size, zero_out, max_diff, max_len, view);
                const Expected zero_expected = expectedDiff(base, buf, in_range, true, max_diff, max_len);
                ASSERT_EQ(zero_result, zero_expected.result) << "iteration " << iteration;
                if (zero_result) {
                    ++zero_successes;
                    ASSERT_EQ(zero_out, zero_expected.out) << "iteration " << iteration;
                    // ASSERT rather than EXPECT, because the test must stop before reading the
                    // marker elements of a list that is too short.
                    ASSERT_GE(zero_out.size(), 2u);
                    EXPECT_EQ(zero_out[0], 0);
                    EXPECT_EQ(zero_out[1], 0);
                    EXPECT_LE(costOf(zero_out, true), max_diff ? max_diff : size * 3 / 4);
                    EXPECT_LE(zero_out.size(), max_len.value_or(0xFFFF));
                    // Applied to any buffer, a diff against zeros gives the new page.
                    Bytes garbage(size);
                    for (auto &b : garbage) {
                        b = static_cast<std::uint8_t>(uniform(0, 255));
                    }
                    apply(zero_out, buf, garbage);
                    ASSERT_EQ(garbage, buf) << "iteration " << iteration;
                }
            }
            // The generator must exercise both outcomes, not only refusals.
            EXPECT_GT(successes, 500u);
            EXPECT_GT(zero_successes, 500u);
        }

    }
}
