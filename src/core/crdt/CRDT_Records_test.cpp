/*
 * Tests for the small records an allocator keeps: the one-word fill map of a unit group, the group
 * built on it, and the free-range and lookup entries with their orders. The fill map is tested
 * alone first, since groups turn addresses into unit indexes and leave the bookkeeping to it. Most
 * tests use a group of 8 units of 40 bytes at address 1000, so unit i starts at 1000 + 40 * i and
 * the group ends at 1320. Calls that may refuse or throw are paired with a look at the state
 * afterwards, because a refused request must leave the record as it was. Later tests cover
 * ordering, the stored byte layout and the printed text.
 */
#include "core/crdt/CRDT_Records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/expect_throw.hpp"

namespace tvx::crdt
{
    namespace
    {

        // Builds a fill map with the listed units taken. Each hinted scan starts at the wanted
        // unit and so takes that one if it is free; a repeated or out-of-class index would make
        // the scan pick another unit or throw.
        FillMap withUnits(std::uint32_t count, const std::vector<std::uint32_t> &taken)
        {
            FillMap map(count, false);
            for (auto i : taken) {
                // A copy is passed because the scan moves its position past the unit taken.
                std::uint32_t pos = i;
                EXPECT_EQ(map.allocUnit(count, pos), i);
            }
            return map;
        }

        // A fresh map's word holds nothing but the class and the has-stripe flag: 24 units with a
        // stripe give (1 << 56) | (1 << 58). The unit count is therefore recovered from the class
        // alone.
        TEST(FillMapTest, UnitCountSetsTheClassAndAllUnitsAreFree)
        {
            struct Case
            {
                std::uint32_t count;
                unsigned size_class;
            };
            for (const Case c : {Case{56, 0}, Case{24, 1}, Case{8, 2}, Case{1, 3}}) {
                for (bool stripe : {false, true}) {
                    const FillMap map(c.count, stripe);
                    EXPECT_EQ(map.sizeClass(), c.size_class);
                    EXPECT_EQ(map.getHint(), c.count);
                    EXPECT_EQ(map.value(), (std::uint64_t(c.size_class) << 56) | (stripe ? 1ull << 58 : 0));
                    EXPECT_TRUE(map.empty());
                    EXPECT_FALSE(map.full());
                    EXPECT_EQ(map.unused(), c.count);
                    EXPECT_EQ(map.span(), 0u);
                }
            }
        }

        // Direct neighbours of the valid counts are included (7 and 9, 25, 55 and 57), so rounding
        // to the nearest class would be noticed.
        TEST(FillMapTest, OtherUnitCountsAreRefused)
        {
            for (std::uint32_t count : {0u, 2u, 7u, 9u, 25u, 55u, 57u, 64u}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { FillMap(count, false); }),
                          "invalid size (FillMap): " + std::to_string(count) + "\n");
            }
        }

        TEST(FillMapTest, OneUnitGroupIsFullOnceTakenAndEmptyOnceFreed)
        {
            FillMap map(1, true);
            EXPECT_EQ(map.allocUnit(), 0u);
            EXPECT_TRUE(map.full());
            // Class 3 and has-stripe sit in bits 56 to 58 of the word; UNIT_BITS strips them so
            // that only unit bit 0 is compared.
            EXPECT_EQ(map.value() & FillMap::UNIT_BITS, MASKS[3]);
            // With its single unit taken the map has no fallback left, so the allocation throws
            // instead of returning an index.
            EXPECT_EQ(test::descOf<InternalException>([&] { map.allocUnit(); }), "FillMap: allocUnit failed\n");
            map.reset(0);
            EXPECT_TRUE(map.empty());
        }

        TEST(FillMapTest, EveryClassFillsLowestFirstUpToItsMask)
        {
            for (unsigned c = 0; c < 4; ++c) {
                FillMap map(SIZE_MAP[c], false);
                // Raises bit 59 before filling, so both outcomes of the full test below are
                // checked with a flag in the word.
                map.setLostStripe();
                for (std::uint32_t i = 0; i < SIZE_MAP[c]; ++i) {
                    EXPECT_FALSE(map.full());
                    EXPECT_EQ(map.allocUnit(), i);
                    EXPECT_TRUE(map[i]);
                }
                // The flag bits do not count in the full test.
                EXPECT_TRUE(map.full());
                EXPECT_EQ(map.unused(), 0u);
                EXPECT_EQ(map.span(), SIZE_MAP[c]);
            }
        }

        TEST(FillMapTest, HintedScanGoesOnFromItsPositionThenFallsBackToTheLowest)
        {
            FillMap map = withUnits(8, {0, 2, 3});
            std::uint32_t pos = 2;
            // Units 2 and 3 are taken, so the scan from 2 stops at 4. Unit 1 is free but lies
            // below the position and is passed over.
            EXPECT_EQ(map.allocUnit(8, pos), 4u);
            EXPECT_EQ(pos, 5u);
            // Nothing free from 5 below a count of 5: the lowest free unit.
            EXPECT_EQ(map.allocUnit(5, pos), 1u);
            EXPECT_EQ(pos, 2u);
            // A position equal to the count leaves the scan nothing to look at. Units 0 to 4 are
            // taken by now, so the fallback gives 5, and the position drops back from 8 to 6.
            pos = 8;
            EXPECT_EQ(map.allocUnit(8, pos), 5u);
            EXPECT_EQ(pos, 6u);
        }

        // The hinted scan as a plain walk: the first free unit from pos below
        // min(count, class), else the lowest free one of the class.
        std::uint32_t plainHintedScan(std::uint64_t &bits, unsigned cls, std::uint32_t count, std::uint32_t &pos)
        {
            // A count larger than the class must not let the walk reach bits that are no units of
            // this group.
            const std::uint32_t end = std::min(count, SIZE_MAP[cls]);
            for (std::uint32_t i = pos; i < end; ++i) {
                if (!((bits >> i) & 1u)) {
                    bits |= 1ull << i;
                    pos = i + 1;
                    return i;
                }
            }
            for (std::uint32_t i = 0; i < SIZE_MAP[cls]; ++i) {
                if (!((bits >> i) & 1u)) {
                    bits |= 1ull << i;
                    pos = i + 1;
                    return i;
                }
            }
            // Reached only when the class has no free unit left; the callers below ask only while
            // one is free.
            ADD_FAILURE() << "no free unit";
            return 0;
        }

        TEST(FillMapTest, HintedScanMatchesAPlainWalkOnRandomMaps)
        {
            // The fixed seed makes every run draw the same sequence, so a failing round can be
            // reproduced.
            std::mt19937_64 rng(20261217);
            for (int round = 0; round < 4000; ++round) {
                const unsigned cls = rng() % 4;
                const std::uint32_t units = SIZE_MAP[cls];
                FillMap map(units, rng() % 2 == 0);
                std::uint64_t plain = 0;
                // A random fill, then scans with random counts and positions
                // (both also past the class) until the group is full.
                std::uint32_t pos = 0;
                for (std::uint32_t i = 0; i < units; ++i) {
                    if (rng() % 3 == 0) {
                        // With position i and count i + 1 the scan looks at unit i alone. That
                        // unit is still free, since earlier steps took only lower ones, so exactly
                        // unit i is taken in both models and the fallback is not used.
                        std::uint32_t lowest_pos = i;
                        plainHintedScan(plain, cls, i + 1, lowest_pos);
                        std::uint32_t p = i;
                        map.allocUnit(i + 1, p);
                    }
                }
                ASSERT_EQ(map.value() & MASKS[cls], plain);
                // At least one unit is free on each pass, which both scans need: the map would
                // throw on a full group and the plain walk would report a failure. A group filled
                // by the random step skips the loop.
                while ((plain & MASKS[cls]) != MASKS[cls]) {
                    const auto count = static_cast<std::uint32_t>(rng() % 64);
                    pos = static_cast<std::uint32_t>(rng() % 64);
                    std::uint32_t plain_pos = pos;
                    const std::uint32_t expected = plainHintedScan(plain, cls, count, plain_pos);
                    ASSERT_EQ(map.allocUnit(count, pos), expected) << "class " << cls << " count " << count;
                    ASSERT_EQ(pos, plain_pos);
                    // Compares under UNIT_BITS rather than the class mask, so a bit set above the
                    // units of a small class would show as a difference.
                    ASSERT_EQ(map.value() & FillMap::UNIT_BITS, plain);
                }
                ASSERT_TRUE(map.full());
            }
        }

        TEST(FillMapTest, UnusedCountsFreeUnitsAboveTheHighestTaken)
        {
            EXPECT_EQ(withUnits(56, {0}).unused(), 55u);
            EXPECT_EQ(withUnits(56, {55}).unused(), 0u);
            EXPECT_EQ(withUnits(24, {0, 1, 2, 3, 4, 5, 6, 7}).unused(), 16u);
            // The highest taken unit is 10, so 24 - 11 = 13 units are free above it. The free
            // units below it do not count, and the span is 11 although only two units are taken.
            EXPECT_EQ(withUnits(24, {3, 10}).unused(), 13u);
            EXPECT_EQ(withUnits(24, {3, 10}).span(), 11u);
        }

        // A smaller class fits when it releases at least n units and cuts off no taken one. With
        // unit 0 of 56 taken and n = 40, class 24 releases only 32, so class 8 with 48 is chosen.
        // With unit 30 taken, only 25 top units are free and even class 24 would cut into the
        // taken range. An n of 0 still downsizes where a smaller class fits.
        TEST(FillMapTest, DownsizingTakesTheFirstSmallerClassThatFits)
        {
            struct Case
            {
                std::uint32_t count;
                std::vector<std::uint32_t> taken;
                std::uint32_t n;
                std::uint32_t released;
                std::uint32_t new_count;
            };
            const std::vector<Case> cases = {
                {56, {0}, 1, 32, 24},
                {56, {0}, 40, 48, 8},
                {56, {0}, 50, 55, 1},
                {56, {0}, 56, 0, 56},
                {56, {0}, 0, 32, 24},
                {56, {30}, 1, 0, 56},
                {56, {7}, 33, 48, 8},
                {24, {0, 1, 2, 3, 4, 5, 6, 7}, 16, 16, 8},
                {24, {0, 1, 2, 3, 4, 5, 6, 7}, 17, 0, 24},
                {24, {0}, 17, 23, 1},
                {8, {0}, 7, 7, 1},
                {8, {1}, 1, 0, 8},
                {1, {}, 0, 0, 1},
            };
            for (const auto &c : cases) {
                FillMap map = withUnits(c.count, c.taken);
                // Kept to show that asking changes nothing, and that a refused downsize leaves the
                // whole word, flags included, as it was.
                const FillMap before = map;
                EXPECT_EQ(map.canDownsize(c.n), c.released != 0);
                EXPECT_EQ(map.value(), before.value());
                EXPECT_EQ(map.tryDownsize(c.n), c.released) << c.count << " units, n = " << c.n;
                EXPECT_EQ(map.getHint(), c.new_count);
                for (auto i : c.taken) {
                    EXPECT_TRUE(map[i]);
                }
                if (c.released == 0) {
                    EXPECT_EQ(map.value(), before.value());
                }
            }
        }

        TEST(FillMapTest, HasStripeClearsLostStripe)
        {
            FillMap map(8, false);
            map.setLostStripe();
            EXPECT_TRUE(map.hasLostStripe());
            map.setHasStripe(true);
            EXPECT_TRUE(map.hasStripe());
            EXPECT_FALSE(map.hasLostStripe());
            map.setHasStripe(false);
            EXPECT_FALSE(map.hasStripe());
            map.setLostStripe();
            // Only setting has-stripe clears lost-stripe; clearing has-stripe leaves the lost mark
            // in place.
            map.setHasStripe(false);
            EXPECT_TRUE(map.hasLostStripe());
        }

        TEST(AllocTest, DerivedValuesAndUnits)
        {
            Alloc a(1000, 40, 8, true);
            EXPECT_EQ(a.capacity(), 320u);
            EXPECT_EQ(a.endAddr(), 1320u);
            EXPECT_EQ(a.allocUnit(), 1000u);
            EXPECT_EQ(a.allocUnit(), 1040u);
            // Two units of 40 bytes are in use from the start, so the span is 80 while the
            // capacity stays 320.
            EXPECT_EQ(a.span(), 80u);
            EXPECT_EQ(a.toStripe(), Stripe(40, 1000));
        }

        TEST(AllocTest, InnerAddressIsNotAllocatedButIsFound)
        {
            Alloc a(1000, 40, 8, true);
            a.allocUnit();
            a.allocUnit();
            std::uint64_t size = 0;
            EXPECT_TRUE(a.isAllocated(1040, &size));
            EXPECT_EQ(size, 40u);
            // 1050 is 50 bytes in: unit 1 with 10 bytes over. It is no unit start, so it is not
            // allocated, yet findAllocation below rounds it down to 1040. 1080 starts unit 2,
            // which is free.
            EXPECT_FALSE(a.isAllocated(1050, nullptr));
            EXPECT_FALSE(a.isAllocated(1080, nullptr));
            EXPECT_FALSE(a.isAllocated(999, nullptr));
            EXPECT_EQ(a.findAllocation(1050), std::make_pair(1040u, 40u));
            EXPECT_EQ(a.getAllocSize(1000), 40u);
        }

        TEST(AllocTest, QueriesOfAnythingButATakenUnitFail)
        {
            Alloc a(1000, 40, 8, true);
            a.allocUnit();
            // One address for each way to fail: below the group, inside the taken unit, the start
            // of a free unit, and the end address, which is already outside.
            for (std::uint32_t addr : {999u, 1010u, 1040u, 1320u}) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] { a.getAllocSize(addr); }),
                          "Invalid address: " + std::to_string(addr) + "\n");
            }
            // 1010 is left out here because findAllocation accepts addresses inside a taken unit;
            // 1045 fails because unit 1, which contains it, is free.
            for (std::uint32_t addr : {999u, 1045u, 1320u}) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] { a.findAllocation(addr); }),
                          "Invalid address: " + std::to_string(addr) + "\n");
            }
            // Freeing a free unit throws, unlike freeing an address outside the group or inside a
            // unit, which is ignored.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { a.deallocUnit(1080); }), "Invalid address: 1080\n");
            EXPECT_TRUE(a.isAllocated(1000, nullptr));
        }

        // The free path's check: only the start of a taken unit has an index,
        // and freeing by it is freeing by the address.
        TEST(AllocTest, OnlyATakenUnitStartHasAnIndex)
        {
            Alloc a(1000, 40, 8, true);
            a.allocUnit();
            a.allocUnit();
            a.allocUnit();
            struct Case
            {
                std::uint32_t addr;
                std::uint32_t index;
            };
            for (const Case c : {Case{1000, 0}, Case{1040, 1}, Case{1080, 2}, Case{1120, Alloc::NO_INDEX},
                                 Case{1050, Alloc::NO_INDEX}, Case{999, Alloc::NO_INDEX},
                                 Case{1320, Alloc::NO_INDEX}, Case{1280, Alloc::NO_INDEX}}) {
                EXPECT_EQ(a.takenUnitAt(c.addr), c.index) << c.addr;
                EXPECT_EQ(a.isAllocated(c.addr, nullptr), c.index != Alloc::NO_INDEX) << c.addr;
            }
            // The copy starts from the same state, so freeing by index in one and by address in
            // the other must give equal words and results after each step. The last free empties
            // both groups and returns false.
            Alloc b = a;
            for (std::uint32_t addr : {1040u, 1000u, 1080u}) {
                EXPECT_EQ(a.deallocIndex(a.takenUnitAt(addr)), b.deallocUnit(addr)) << addr;
                EXPECT_EQ(a.m_fill_map.value(), b.m_fill_map.value()) << addr;
            }
            EXPECT_TRUE(a.empty());
        }

        TEST(AllocTest, BoundRefusalLeavesTheMapUnchanged)
        {
            Alloc a(1000, 40, 8, true);
            a.allocUnit();
            const std::uint64_t before = a.m_fill_map.value();
            // The bound applies to the end of the unit, inclusive. The lowest free unit is 1040 to
            // 1080, so 1079 refuses it and 1080 admits it.
            EXPECT_EQ(a.tryAllocUnit(1079u), std::nullopt);
            EXPECT_EQ(a.m_fill_map.value(), before);
            EXPECT_EQ(a.tryAllocUnit(1080u), 1040u);

            std::uint32_t pos = 3;
            const std::uint64_t taken = a.m_fill_map.value();
            // From position 3 the candidate is unit 3, 1120 to 1160, one byte over the bound. The
            // scan had already moved the position and set the bit, so both must be put back.
            EXPECT_EQ(a.tryAllocUnit(1159u, 8, pos), std::nullopt);
            EXPECT_EQ(pos, 3u);
            EXPECT_EQ(a.m_fill_map.value(), taken);
            EXPECT_EQ(a.tryAllocUnit(1160u, 8, pos), 1120u);
            EXPECT_EQ(pos, 4u);
            // Without a hint the lowest free unit is taken, here unit 2, which the scan from 3 had
            // left behind.
            EXPECT_EQ(a.tryAllocUnit(std::nullopt), 1080u);
        }

        TEST(AllocTest, FullGroupGivesNothing)
        {
            Alloc a(0, 16, 1, true);
            // Address 0 is a valid result, so callers must test whether the optional holds a
            // value, not whether the address is nonzero.
            EXPECT_EQ(a.tryAllocUnit(std::nullopt), 0u);
            EXPECT_EQ(a.tryAllocUnit(std::nullopt), std::nullopt);
            std::uint32_t pos = 0;
            EXPECT_EQ(a.tryAllocUnit(std::nullopt, 1, pos), std::nullopt);
        }

        TEST(AllocTest, DeallocOutsideOrInsideAUnitChangesNothing)
        {
            Alloc a(1000, 40, 8, true);
            a.allocUnit();
            a.allocUnit();
            const std::uint64_t before = a.m_fill_map.value();
            // True means that a unit is still taken, not that something was freed: 1400 is past
            // the end and 1001 is inside unit 0, and both leave the word alone.
            EXPECT_TRUE(a.deallocUnit(1400));
            EXPECT_TRUE(a.deallocUnit(1001));
            EXPECT_EQ(a.m_fill_map.value(), before);
            EXPECT_TRUE(a.deallocUnit(1000));
            EXPECT_FALSE(a.deallocUnit(1040));
            EXPECT_TRUE(a.empty());
        }

        TEST(AllocTest, ReclaimSpaceReleasesTheTail)
        {
            Alloc a(1000, 10, 56, true);
            a.allocUnit();
            EXPECT_TRUE(a.canReclaimSpace(1));
            EXPECT_TRUE(a.canReclaimSpace(550));
            // With unit 0 taken, 55 units or 550 bytes are free at the top; 551 bytes round up to
            // 56 units, which would include the taken one.
            EXPECT_FALSE(a.canReclaimSpace(551));
            // One byte more than the 320 that class 24 would release, which forces the next
            // smaller class.
            const Blank released = a.reclaimSpace(321);
            // 321 bytes are 33 units: class 8, 48 units released.
            EXPECT_EQ(released, Blank(480, 1080));
            EXPECT_EQ(a.capacity(), 80u);
            // 80 bytes need all 8 remaining units, but only 7 are free, so the result is an empty
            // range at the end address.
            EXPECT_EQ(a.reclaimSpace(80), Blank(0, 1080));
        }

        // A stride of 0 makes the capacity 0, so a range check made first would put every address
        // outside the group. The stride is tested before that, and the damage surfaces as an error
        // instead of a plain "not allocated".
        TEST(AllocTest, DamagedStrideRaisesTheDecodeError)
        {
            Alloc a(1000, 40, 8, true);
            a.m_stride = 0;
            EXPECT_THROW(a.isAllocated(1000, nullptr), IOException);
            EXPECT_THROW(a.findAllocation(1000), IOException);
            EXPECT_THROW(a.deallocUnit(1000), IOException);
        }

        TEST(BlankTest, AlignedAddressAndSize)
        {
            struct Case
            {
                Blank blank;
                std::uint32_t address;
                std::uint32_t size;
            };
            // The range from 100 of 3996 bytes ends exactly at 4096 and has no aligned part; one
            // byte more gives 1. A start already on a boundary, 8192, stays there. For the last
            // case the next boundary is 2^32, which is 0 in 32 bits, and the aligned size must
            // still be 0.
            for (const auto &c : {Case{{5000, 100}, 4096, 1004}, Case{{3000, 100}, 4096, 0},
                                  Case{{3996, 100}, 4096, 0}, Case{{3997, 100}, 4096, 1},
                                  Case{{20, 8192}, 8192, 20}, Case{{100, 0xFFFFFF00u}, 0, 0}}) {
                EXPECT_EQ(c.blank.getAlignedAddress(4095, 4096), c.address) << c.blank;
                EXPECT_EQ(c.blank.getAlignedSize(4095, 4096), c.size) << c.blank;
            }
        }

        TEST(RecordOrderTest, BlanksStripesAndGroups)
        {
            const Blank::CompT by_size;
            EXPECT_TRUE(by_size(Blank(10, 900), Blank(11, 0)));
            EXPECT_TRUE(by_size(Blank(10, 0), Blank(10, 900)));
            EXPECT_FALSE(by_size(Blank(10, 900), Blank(10, 900)));

            const Blank::AlignedCompT by_aligned(4095, 4096);
            // {5000, 100} aligns to 1004 bytes, {2000, 4096} to 2000.
            EXPECT_TRUE(by_aligned(Blank(5000, 100), Blank(2000, 4096)));
            EXPECT_FALSE(by_size(Blank(5000, 100), Blank(2000, 4096)));
            // Equal aligned sizes: by address.
            EXPECT_TRUE(by_aligned(Blank(5000, 100), Blank(1004, 4096)));
            EXPECT_FALSE(by_aligned(Blank(1004, 4096), Blank(5000, 100)));

            const Blank::EqualT blank_equal;
            EXPECT_TRUE(blank_equal(Blank(10, 20), Blank(10, 20)));
            EXPECT_FALSE(blank_equal(Blank(10, 20), Blank(11, 20)));
            EXPECT_FALSE(blank_equal(Blank(10, 20), Blank(10, 21)));

            const Stripe::CompT by_stride;
            EXPECT_TRUE(by_stride(Stripe(8, 900), Stripe(9, 0)));
            EXPECT_TRUE(by_stride(Stripe(8, 0), Stripe(8, 900)));
            EXPECT_TRUE(by_stride(Stripe(8, 900), 9u));
            EXPECT_FALSE(by_stride(Stripe(8, 900), 8u));
            // Neither 8 < stride 8 nor the reverse holds, so a bare stride is equivalent to every
            // entry of that stride, whatever its address.
            EXPECT_FALSE(by_stride(8u, Stripe(8, 0)));
            const Stripe::EqualT stripe_equal;
            EXPECT_FALSE(stripe_equal(Stripe(8, 900), Stripe(8, 0)));
            EXPECT_TRUE(stripe_equal(Stripe(8, 900), Stripe(8, 900)));

            const Alloc::CompT by_address;
            const Alloc::EqualT alloc_equal;
            EXPECT_TRUE(by_address(Alloc(10, 1, 1, false), Alloc(11, 99, 56, true)));
            EXPECT_TRUE(by_address(Alloc(10, 1, 1, false), 11u));
            // Only the low 32 bits of a 64-bit key count: 0x100000009 compares as 9, below 10,
            // though the full number is far larger.
            EXPECT_TRUE(by_address(std::uint64_t(0x100000009ull), Alloc(10, 1, 1, false)));
            EXPECT_TRUE(alloc_equal(Alloc(10, 1, 1, false), 10u));
            // Groups are equal by address alone; stride, unit count and flags play no part.
            EXPECT_TRUE(alloc_equal(Alloc(10, 1, 1, false), Alloc(10, 5, 8, true)));
            EXPECT_TRUE(alloc_equal(Alloc(10, 1, 1, false), std::uint64_t(0x10000000Aull)));
        }

        TEST(AllocTest, StoredBytes)
        {
            Alloc a(40, 40, 8, true);
            a.allocUnit();
            a.allocUnit();
            unsigned char bytes[16];
            std::memcpy(bytes, &a, 16);
            // Address and stride are both 40, or 0x28, low byte first. In the fill map, 0x03 is
            // units 0 and 1 taken, and the top byte 0x06 is class 2 plus has-stripe, which is bit
            // 2 of that byte. A change to the field order, packing or bit positions would alter
            // these bytes.
            const unsigned char expected[16] = {0x28, 0, 0, 0, 0x28, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0x06};
            EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
        }

        TEST(RecordPrinterTest, Texts)
        {
            std::ostringstream out;
            out << Blank(5000, 100) << "|" << Alloc(40, 16, 24, true) << "|" << Stripe(16, 40);
            // The printed size of a group is its capacity, 16 * 24 = 384, even though no unit is
            // taken.
            EXPECT_EQ(out.str(), "size=5000, address=100|address=40, stride=16, size=384|stride=16, address=40");
        }

        TEST(MinAlignedAllocSizeTest, GivenOrOnePageAndAByte)
        {
            EXPECT_EQ(getMinAlignedAllocSize(std::nullopt, 4096), 4097u);
            // A given minimum is returned as it is, even when smaller than a page.
            EXPECT_EQ(getMinAlignedAllocSize(100u, 4096), 100u);
        }

    }
}
