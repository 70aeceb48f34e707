/*
 * Checks the byte layout of packed offset indexes by building them in heap blocks of a chosen size
 * and comparing them with images written out by hand. In those images a total that counts its own
 * bytes comes first, then groups of a width, a member count and the members, with 7 bits of a
 * number in each byte, highest first, and the high bit set while more follow. The usual path is to
 * measure the offsets, allocate a Region, construct the index in it and read it back. Other tests
 * lay the types over hand-made bytes, to reach forms that the writer does not produce. An index
 * reference points into its Region, which has to outlive it.
 */
#include "object_model/object/o_packed_offset_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Compared whole. Which of the two appears tells apart data that breaks a rule of the
        // format and a read that would leave the buffer.
        constexpr const char *CORRUPT = "Data decoding error: corrupt data detected";
        constexpr const char *BAD_ADDRESS = "Invalid address access";

        // Takes unsigned values because std::byte has no implicit conversion from an integer;
        // literals such as 0x81 can then be listed without a cast on each.
        std::vector<std::byte> bytes(std::initializer_list<unsigned> values)
        {
            std::vector<std::byte> result;
            for (unsigned v : values) {
                result.push_back(static_cast<std::byte>(v));
            }
            return result;
        }

        // Exactly `size` heap bytes holding 0xAA, so the sanitizer sees any overrun
        // and unwritten bytes show.
        struct Region
        {
            std::size_t size;
            std::unique_ptr<std::byte[]> data;

            explicit Region(std::size_t n) : size(n), data(std::make_unique<std::byte[]>(n))
            {
                // make_unique has zeroed the array. Without this fill, a byte that was never
                // written would look the same as a written 0x00, such as the member for offset 0.
                std::memset(data.get(), 0xAA, n);
            }

            // Delegating first makes the block exactly as long as the image, so no spare bytes lie
            // between a damaged image and the end of its allocation.
            explicit Region(const std::vector<std::byte> &image) : Region(image.size())
            {
                std::copy(image.begin(), image.end(), data.get());
            }

            std::vector<std::byte> contents() const { return {data.get(), data.get() + size}; }
            // Bounded by the allocation, not by the total that the image declares, so the two can
            // disagree in the tests for damaged data.
            safe_buf_t buf() const { return safe_buf_t(data.get(), data.get() + size); }
        };

        // Constructs the index in the region's own memory and returns a reference into it. The
        // region keeps ownership and frees the storage as plain bytes, without running a
        // destructor on the index. region.size is passed as the room that the write may use.
        const o_packed_offset_index &build(Region &region, const std::vector<std::uint64_t> &offsets)
        {
            return *new (region.data.get()) o_packed_offset_index(offsets, region.size);
        }

        // Keeps stored order and repeated values, so the result can be compared directly with the
        // vector the index was built from.
        std::vector<std::uint64_t> walk(const o_packed_offset_index &index)
        {
            std::vector<std::uint64_t> result;
            for (auto it = index.begin(); it != index.end(); ++it) {
                result.push_back(*it);
            }
            return result;
        }

        struct ImageRow
        {
            const char *name;
            std::vector<std::uint64_t> offsets;
            std::vector<std::byte> image;
        };

        TEST(PackedOffsetIndexTest, GoldenImages)
        {
            // In "three widths" 70000 is 4 * 16384 + 34 * 128 + 112, hence 0x84 0xA2 0x70. The
            // groups take 4, 6 and 5 bytes, and the total's own byte makes 16, or 0x10. A value
            // that needs more bytes than the current width opens a new group; a smaller one stays
            // and is padded in front with 0x80, as 5 is after 200.
            const std::vector<ImageRow> rows = {
                {"empty", {}, bytes({0x01})},
                {"three widths",
                 {5, 100, 200, 300, 70000},
                 bytes({0x10, 0x01, 0x02, 0x05, 0x64, 0x02, 0x02, 0x81, 0x48, 0x82, 0x2C, 0x03, 0x01, 0x84, 0xA2, 0x70})},
                {"zero", {0}, bytes({0x04, 0x01, 0x01, 0x00})},
                {"width boundary", {127, 128}, bytes({0x08, 0x01, 0x01, 0x7F, 0x02, 0x01, 0x81, 0x00})},
                {"all 64 bits",
                 {~0ull},
                 bytes({0x0D, 0x0A, 0x01, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
                {"narrow member led by 0x80", {200, 5}, bytes({0x07, 0x02, 0x02, 0x81, 0x48, 0x80, 0x05})},
                {"offset 40", {40}, bytes({0x04, 0x01, 0x01, 0x28})},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                // The region is sized from the image, so with another measured size the checks
                // below would mean nothing; the assertion ends the test there.
                ASSERT_EQ(o_packed_offset_index::measure(row.offsets), row.image.size());
                Region region(row.image.size());
                const auto &index = build(region, row.offsets);
                EXPECT_EQ(region.contents(), row.image);
                EXPECT_EQ(index.sizeOf(), row.image.size());
                EXPECT_EQ(o_packed_offset_index::safeSizeOf(region.buf()), row.image.size());
                EXPECT_EQ(index.size(), row.offsets.size());
                EXPECT_EQ(walk(index), row.offsets);
                // An empty index must start at its end, or walk would read past the single byte of
                // the total.
                EXPECT_EQ(index.begin() == index.end(), row.offsets.empty());
            }
        }

        TEST(PackedOffsetIndexTest, ContainsFindsAscendingOffsetsOnly)
        {
            // Holds both sides of the width steps: 127 is the last one-byte value and 128 the
            // first of two bytes, as 16383 and 16384 are for two and three.
            const std::vector<std::uint64_t> offsets = {0, 5, 100, 127, 128, 200, 300, 16383, 16384, 70000, ~0ull};
            Region region(o_packed_offset_index::measure(offsets));
            const auto &index = build(region, offsets);
            for (std::uint64_t offset : offsets) {
                EXPECT_TRUE(index.contains(offset)) << offset;
            }
            // Mostly near misses of stored values. 1 << 40 needs six bytes, a width no group here
            // has, while ~0 - 1 needs ten like the stored ~0 and differs from it only in the last
            // bit.
            for (std::uint64_t offset : {1ull, 4ull, 6ull, 126ull, 129ull, 199ull, 201ull, 16385ull, 69999ull,
                                         1ull << 40, ~0ull - 1}) {
                EXPECT_FALSE(index.contains(offset)) << offset;
            }

            // One byte is enough for an index without offsets: a total of 1 and no groups, so a
            // search has nothing further to read.
            Region empty(1);
            const auto &none = build(empty, {});
            EXPECT_FALSE(none.contains(0));
            EXPECT_FALSE(none.contains(~0ull));
        }

        TEST(PackedOffsetIndexTest, UnsortedOffsetsIterateButAreMissed)
        {
            // 6 lands in the width-2 group opened by 200, where no width-1 search looks.
            const std::vector<std::uint64_t> offsets = {5, 200, 6};
            Region region(o_packed_offset_index::measure(offsets));
            const auto &index = build(region, offsets);
            // 5 gives a group of 3 bytes. 200 opens the width-2 group, where 6 is padded to 0x80
            // 0x06, for 6 bytes more. With the total's byte that is 10, or 0x0A.
            EXPECT_EQ(region.contents(), bytes({0x0A, 0x01, 0x01, 0x05, 0x02, 0x02, 0x81, 0x48, 0x80, 0x06}));
            EXPECT_EQ(walk(index), offsets);
            EXPECT_TRUE(index.contains(5));
            EXPECT_FALSE(index.contains(6));
        }

        TEST(PackedOffsetIndexTest, SizeIsTheSmallestFixedPoint)
        {
            // One width-1 group of c members costs 1 + p(c) + c bytes.
            struct Case
            {
                std::size_t members;
                std::size_t groups;
                std::size_t total;
                std::vector<std::byte> header;
            };
            // Here p(c) is the number of bytes the count takes. 124 members cost 126, and one byte
            // for the total gives 127, which still fits in that byte. 125 cost 127; one byte more
            // would make 128, which needs two, so the total is 129. 16379 cost 1 + 2 + 16379 =
            // 16382; two bytes would make 16384, which needs three, so it is 16385.
            const std::vector<Case> cases = {
                {124, 126, 127, bytes({0x7F})},
                {125, 127, 129, bytes({0x81, 0x01})},
                {16379, 16382, 16385, bytes({0x81, 0x80, 0x01})},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.groups);
                std::vector<std::uint64_t> offsets(c.members);
                for (std::size_t i = 0; i < c.members; ++i) {
                    // The values never fall and stay at or below 126, so each fits in one byte and
                    // all share one group. With 16379 members many repeat, and size still counts
                    // every one.
                    offsets[i] = i * 127 / c.members;
                }
                ASSERT_EQ(o_packed_offset_index::measure(offsets), c.total);
                Region region(c.total);
                const auto &index = build(region, offsets);
                const auto written = region.contents();
                EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), written.begin()));
                EXPECT_EQ(written.size() - c.header.size(), c.groups);
                EXPECT_EQ(index.size(), c.members);
                EXPECT_EQ(o_packed_offset_index::safeSizeOf(region.buf()), c.total);
            }
        }

        TEST(PackedOffsetIndexTest, ReservedBytesBoundTheWrite)
        {
            // Reserved for the widest offset, written for the real one: the slack stays.
            Region wide(12);
            // The stored total describes the 4 bytes used, not the 12 reserved, and sizeOf reports
            // that total.
            const auto &index = build(wide, {40});
            auto expected = bytes({0x04, 0x01, 0x01, 0x28});
            expected.resize(12, std::byte{0xAA});
            EXPECT_EQ(wide.contents(), expected);
            EXPECT_EQ(index.sizeOf(), 4u);

            Region tight(4);
            // These offsets need 1 + 4 + 4 = 9 bytes. The intact fill checked next shows that the
            // refusal comes before the first write, not after four bytes have gone in.
            EXPECT_EQ(test::messageOf<InternalException>([&] { build(tight, {5, 100, 200}); }),
                      "Packed value written differs from its measured size");
            EXPECT_EQ(tight.contents(), std::vector<std::byte>(4, std::byte{0xAA}));
        }

        TEST(PackedOffsetIndexTest, GroupFailures)
        {
            // Width 1, count 2, then the members 5 and 100. The group is read in place, so the
            // vector must stay alive as long as the reference.
            const auto two = bytes({0x01, 0x02, 0x05, 0x64});
            const auto &group = *reinterpret_cast<const o_packed_offset_group *>(two.data());
            EXPECT_EQ(group.at(1), 100u);
            EXPECT_EQ(group.first(), 5u);
            EXPECT_EQ(group.last(), 100u);
            EXPECT_EQ(test::messageOf<InternalException>([&] { group.at(2); }),
                      "Offset index group element is out of range");

            const auto none = bytes({0x01, 0x00});
            const auto &empty = *reinterpret_cast<const o_packed_offset_group *>(none.data());
            EXPECT_TRUE(empty.empty());
            EXPECT_FALSE(empty.contains(0));
            // contains can answer false for an empty group, but first and last have no value to
            // return and must throw.
            EXPECT_EQ(test::messageOf<InternalException>([&] { empty.first(); }), "Offset index group is empty");
            EXPECT_EQ(test::messageOf<InternalException>([&] { empty.last(); }), "Offset index group is empty");

            // These lie just outside the usable widths of 1 to 10; a 64-bit value needs at most
            // ten bytes of 7 bits.
            for (unsigned width : {0u, 11u}) {
                const auto bad = bytes({width, 0x00});
                const auto &g = *reinterpret_cast<const o_packed_offset_group *>(bad.data());
                EXPECT_EQ(test::messageOf<InternalException>([&] { g.elementSize(); }), "Packed offset width is invalid");
            }

            const std::uint64_t mixed[] = {5, 200};
            const char *range = "Offset index group data range is invalid";
            // Null, empty and reversed ranges are refused alike, as none of them has a first
            // member to give the group its width.
            EXPECT_EQ(test::messageOf<InternalException>([&] { o_packed_offset_group::measure(nullptr, nullptr); }), range);
            EXPECT_EQ(test::messageOf<InternalException>([&] { o_packed_offset_group::measure(mixed, mixed); }), range);
            EXPECT_EQ(test::messageOf<InternalException>([&] { o_packed_offset_group::measure(mixed + 1, mixed); }),
                      range);
            // 200 cannot be written in the one byte that 5 takes.
            EXPECT_EQ(test::messageOf<InternalException>([&] { o_packed_offset_group::measure(mixed, mixed + 2); }),
                      range);
            Region region(8);
            EXPECT_EQ(test::messageOf<InternalException>(
                          [&] { new (region.data.get()) o_packed_offset_group(o_packed_offset_group_range{}); }),
                      range);
        }

        TEST(PackedOffsetIndexTest, IteratorSkipsEmptyGroups)
        {
            // Groups of count 0 are never written, but are read past.
            const auto image = bytes({0x0A, 0x01, 0x00, 0x01, 0x01, 0x05, 0x02, 0x00, 0x03, 0x00});
            // The total of 10 covers an empty group, the group holding 5 and two more empty ones.
            // The first makes begin look ahead for a member; the last two make ++ move on to the
            // end rather than stop where there is nothing to read.
            Region region(image);
            const auto &index = *reinterpret_cast<const o_packed_offset_index *>(region.data.get());
            EXPECT_EQ(walk(index), std::vector<std::uint64_t>({5}));
            EXPECT_EQ(index.size(), 1u);
            auto it = index.begin();
            EXPECT_EQ(*it++, 5u);
            EXPECT_TRUE(it == index.end());
            EXPECT_EQ(o_packed_offset_index::safeSizeOf(region.buf()), 10u);
        }

        struct DamageRow
        {
            const char *name;
            std::vector<std::byte> image;
            // True where the data runs out of the buffer itself, which is a BadAddressException;
            // false where it breaks a rule within the buffer, which is an IOException.
            bool pastAllocation;
        };

        TEST(PackedOffsetIndexTest, DamagedIndexesAreRefusedBeforeAnyReadPast)
        {
            // The first total claims 16 bytes where 5 exist. In the fifth row the group needs 4
            // bytes after a total of 3: the allocation would allow it, the total does not. In
            // "member stops early" the width is 2, yet 0x05 has no high bit and ends the number
            // after one byte. In the last row 0x82 sets bit 64, one past the range.
            const std::vector<DamageRow> rows = {
                {"total past the allocation", bytes({0x10, 0x01, 0x02, 0x05, 0x64}), true},
                {"total's bytes past the allocation", bytes({0x81}), true},
                {"total below its own bytes", bytes({0x00}), false},
                {"total of six bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false},
                {"group past the total, inside the allocation", bytes({0x03, 0x01, 0x02, 0x05, 0x64}), false},
                {"count past the total", bytes({0x04, 0x01, 0x05, 0x00}), false},
                {"count bytes past the total", bytes({0x03, 0x01, 0x81, 0x00}), false},
                {"width 0", bytes({0x03, 0x00, 0x00}), false},
                {"width 11", bytes({0x03, 0x0B, 0x00}), false},
                {"width of two bytes", bytes({0x04, 0x81, 0x00, 0x00}), false},
                {"member stops early", bytes({0x05, 0x02, 0x01, 0x05, 0x05}), false},
                {"member runs on", bytes({0x04, 0x01, 0x01, 0x85}), false},
                {"ten-byte member above 64 bits",
                 bytes({0x0D, 0x0A, 0x01, 0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), false},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                Region region(row.image);
                if (row.pastAllocation) {
                    EXPECT_EQ(test::messageOf<BadAddressException>(
                                  [&] { o_packed_offset_index::safeSizeOf(region.buf()); }),
                              BAD_ADDRESS);
                } else {
                    EXPECT_EQ(test::messageOf<IOException>([&] { o_packed_offset_index::safeSizeOf(region.buf()); }),
                              CORRUPT);
                }
            }
        }

        TEST(PackedOffsetIndexTest, ListedOffsetsStayInsideTheRecord)
        {
            const std::vector<std::uint64_t> offsets = {5, 100, 200};
            Region region(o_packed_offset_index::measure(offsets));
            build(region, offsets);
            // The second argument is an exclusive limit on the stored offsets: the largest is 200,
            // so 201 passes and 200 is refused.
            EXPECT_EQ(o_packed_offset_index::safeSizeOf(region.buf(), 201), region.size);
            EXPECT_EQ(test::messageOf<IOException>([&] { o_packed_offset_index::safeSizeOf(region.buf(), 200); }),
                      CORRUPT);
        }

        TEST(PackedOffsetIndexTest, GroupCheckedAloneReportsThroughItsBuffer)
        {
            // Checked directly over its allocation, a group past it is a bad address.
            Region region(bytes({0x01, 0x03, 0x05, 0x06}));
            // Width 1 and count 3 need 2 + 3 = 5 bytes, and 4 exist. Within an index, a group that
            // overruns the total is corrupt data instead, since there the total is the bound.
            EXPECT_EQ(test::messageOf<BadAddressException>([&] { o_packed_offset_group::safeSizeOf(region.buf()); }),
                      BAD_ADDRESS);
            Region whole(bytes({0x01, 0x03, 0x05, 0x06, 0x07}));
            EXPECT_EQ(o_packed_offset_group::safeSizeOf(whole.buf()), 5u);
        }

    }
}
