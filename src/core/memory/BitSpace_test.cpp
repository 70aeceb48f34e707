/*
 * Checks how BitSpace places a bitset next to a header and hands out whole pages from it, plus the
 * refusals of its BitsetAllocator. The fixture first writes an empty bitset into an in-memory
 * prefix, then opens a Space over the same address, so the two calls must agree on start, page
 * size and direction. Expected addresses are worked out from a base: downward, page i starts at
 * base - (i + 1) P; upward, at base + i P. The last test runs several containers over one Space to
 * show that they share its pages in order of construction.
 */
#include "core/memory/BitSpace.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/LimitedVector.hpp"
#include "core/memory/MemLock.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t P = 4096;
        // A slab end: page-aligned, room for every admin page below it.
        constexpr std::uint64_t END = 128ull << 20;
        // 36 bytes below the slab end, so not page-aligned. Downward placement has to cope with
        // such a start.
        constexpr std::uint64_t HEADER = END - 36;

        using Space = BitSpace<16384u>;

        // Order and equality both look at m_key alone, so the two functors below agree on which
        // keys are the same.
        struct Key
        {
            std::uint32_t m_key;
        } __attribute__((packed));
        struct KeyComp
        {
            bool operator()(const Key &a, const Key &b) const { return a.m_key < b.m_key; }
        };
        struct KeyEqual
        {
            bool operator()(const Key &a, const Key &b) const { return a.m_key == b.m_key; }
        };

        // m_prefix is declared before m_plain because m_plain is built from it. Each test gets its
        // own prefix, so no bits carry over from one test to another.
        class BitSpaceTest : public ::testing::Test
        {
        protected:
            std::shared_ptr<DRAM_Prefix> m_prefix = std::make_shared<DRAM_Prefix>(P);
            Memspace m_plain{m_prefix, nullptr};

            std::unique_ptr<Space> make(std::uint64_t start = HEADER, int direction = -1)
            {
                // The Space constructor opens an existing bitset and reads its span, so the record
                // has to be created first, at the very address the Space will compute.
                VFixedBitset<16384u>::create(m_plain, Space::bitsetAddress(start, P, direction));
                return std::make_unique<Space>(m_prefix, start, P, direction);
            }

            // Reads word k of the stored bitset straight from the prefix, past the allocator, so a
            // test can check the byte layout itself. Each word covers 32 pages.
            std::uint32_t word(std::uint64_t bitset, unsigned k)
            {
                MemLock lock = m_prefix->mapRange(bitset + 4 * k, 4, AccessOptions::read);
                std::uint32_t w;
                std::memcpy(&w, lock.getBuffer(), 4);
                return w;
            }
        };

        TEST_F(BitSpaceTest, PlacementBelowTheHeader)
        {
            // 16384 bits take 2048 bytes, and 2048 + 36 = 2084. The record fits in the last page,
            // so the base is the start of that page.
            EXPECT_EQ(Space::bitsetAddress(HEADER, P, -1), END - 2084);
            EXPECT_EQ(Space::baseAddress(HEADER, P, -1), END - P);
            // Upward from a page start: the bitset at the start, pages from the next page.
            EXPECT_EQ(Space::bitsetAddress(8 * P, P, 1), 8 * P);
            EXPECT_EQ(Space::baseAddress(8 * P, P, 1), 9 * P);
            // Pages of 512 bytes: the record spans pages, so its edge is page-aligned first.
            EXPECT_EQ(Space::bitsetAddress(HEADER, 512, -1), END - 512 - 2048);
            EXPECT_EQ(Space::baseAddress(HEADER, 512, -1), END - 512 - 2048);
        }

        TEST_F(BitSpaceTest, FreshBitsetHandsOutPagesDownwardLowestFirst)
        {
            auto space = make();
            auto &bits = space->getBitsetAllocator();
            const std::uint64_t base = END - P;
            EXPECT_EQ(bits.getSpan(), 0u);
            EXPECT_EQ(space->alloc(100), base - P);
            EXPECT_EQ(bits.getSpan(), 1u);
            EXPECT_EQ(space->alloc(P), base - 2 * P);
            EXPECT_EQ(bits.getSpan(), 2u);
            // Page 0 becomes free but page 1 is still in use, so the span stays 2. The next
            // allocation fills the gap instead of taking page 2.
            space->free(base - P);
            EXPECT_EQ(bits.getSpan(), 2u);
            EXPECT_EQ(space->alloc(1), base - P);
            EXPECT_EQ(bits.getSpan(), 2u);
            // Freeing the highest page does lower the span, to 1, and leaves just bit 0 set in the
            // first word.
            space->free(base - 2 * P);
            EXPECT_EQ(bits.getSpan(), 1u);
            EXPECT_EQ(word(END - 2084, 0), 1u);
        }

        TEST_F(BitSpaceTest, BitsAreLittleEndianWordsAndSurviveReopening)
        {
            auto space = make();
            // 34 pages need more than one 32-bit word: bits 0 to 31 fill the first, bits 32 and 33
            // give the second the value 3.
            for (int i = 0; i < 34; ++i) {
                space->alloc(1);
            }
            // This address is base - 3 P, which is page 2. Clearing bit 2 turns 0xFFFFFFFF into
            // 0xFFFFFFFB.
            space->free(END - P - 3 * P);
            EXPECT_EQ(word(END - 2084, 0), 0xFFFFFFFBu);
            EXPECT_EQ(word(END - 2084, 1), 3u);
            space.reset();
            Space reopened(m_prefix, HEADER, P, -1);
            EXPECT_EQ(reopened.getBitsetAllocator().getSpan(), 34u);
            // The reopened space finds the hole at page 2 first and then continues at page 34,
            // whose start is base - 35 P.
            EXPECT_EQ(reopened.alloc(1), END - P - 3 * P);
            EXPECT_EQ(reopened.alloc(1), END - P - 35 * P);
        }

        TEST_F(BitSpaceTest, BoundRefusesPagesBelowIt)
        {
            auto space = make();
            const std::uint64_t base = END - P;
            // Page 0 starts exactly at the bound and is allowed; page 1 would start one page below
            // it. tryAlloc reports this with nullopt, alloc with an exception.
            space->getBitsetAllocator().setBound([&] { return static_cast<unsigned long>(base - P); });
            EXPECT_EQ(space->getBitsetAllocator().tryAlloc(1, 0, false, 0, 0), base - P);
            EXPECT_EQ(space->getBitsetAllocator().tryAlloc(1, 0, false, 0, 0), std::nullopt);
            EXPECT_EQ(test::descOf<InternalException>([&] { space->alloc(1); }), "Allocator: out of memory\n");
        }

        TEST_F(BitSpaceTest, UpwardBoundRefusesPagesEndingAboveIt)
        {
            auto space = make(8 * P, 1);
            auto &bits = space->getBitsetAllocator();
            // With the bitset in page 8 the base is 9 P. Pages 0 and 1 end at 10 P and 11 P, the
            // latter just on the bound, while page 2 would end at 12 P.
            bits.setBound([] { return static_cast<unsigned long>(11 * P); });
            EXPECT_EQ(space->alloc(1), 9 * P);
            EXPECT_EQ(space->alloc(1), 10 * P);
            EXPECT_EQ(bits.tryAlloc(1, 0, false, 0, 0), std::nullopt);
            EXPECT_EQ(bits.findAllocation(10 * P + 5).m_address, 10 * P);
            // 8 P is the bitset's own page, below the base, so it is no allocation even though it
            // lies next to one.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { bits.findAllocation(8 * P); }),
                      "Invalid address: " + std::to_string(8 * P) + "\n");
        }

        TEST_F(BitSpaceTest, InnerAddressesAndRefusals)
        {
            auto space = make();
            auto &bits = space->getBitsetAllocator();
            const std::uint64_t base = END - P;
            space->alloc(1);
            const std::uint64_t inner = base - P + 8;
            // Not a page start: refused, nothing changes.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { space->free(inner); }),
                      "Invalid address: " + std::to_string(inner) + "\n");
            EXPECT_TRUE(bits.isAllocated(base - P, nullptr));
            EXPECT_EQ(bits.getSpan(), 1u);
            // Size queries accept an address inside a page and count from there to the page end:
            // 4096 - 8 = 4088. findAllocation reports the whole page instead.
            EXPECT_EQ(bits.getAllocSize(inner), P - 8);
            std::uint64_t size = 0;
            EXPECT_TRUE(bits.isAllocated(inner, &size));
            EXPECT_EQ(size, P - 8);
            EXPECT_EQ(bits.findAllocation(inner).m_address, base - P);
            EXPECT_EQ(bits.findAllocation(inner).m_size, P);

            // The base belongs to the bitset's own page.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { bits.findAllocation(base); }),
                      "Invalid address: " + std::to_string(base) + "\n");
            EXPECT_FALSE(bits.isAllocated(base, nullptr));
            // A page not in use.
            const std::uint64_t free_page = base - 2 * P;
            EXPECT_EQ(test::descOf<BadAddressException>([&] { space->free(free_page); }),
                      "Invalid address: " + std::to_string(free_page) + "\n");
            std::ostringstream expected;
            // The message contains the allocator's own address, so the expected text has to be
            // built at run time.
            expected << "BitsetAllocator " << static_cast<const void *>(&bits) << " invalid address: " << free_page
                     << "\n";
            EXPECT_EQ(test::descOf<BadAddressException>([&] { bits.getAllocSize(free_page); }), expected.str());
            // Beyond the last of the 16384 pages.
            const std::uint64_t beyond = base - 16385 * P;
            EXPECT_FALSE(bits.isAllocated(beyond, nullptr));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { bits.findAllocation(beyond); }),
                      "Invalid address: " + std::to_string(beyond) + "\n");
        }

        TEST_F(BitSpaceTest, AllPagesTakenGivesNothing)
        {
            auto space = make();
            auto &bits = space->getBitsetAllocator();
            for (int i = 0; i < 16384; ++i) {
                ASSERT_TRUE(bits.tryAlloc(1, 0, false, 0, 0));
            }
            EXPECT_EQ(bits.getSpan(), 16384u);
            EXPECT_EQ(bits.tryAlloc(1, 0, false, 0, 0), std::nullopt);
            // The page with index 16383 starts 16384 pages below the base.
            EXPECT_TRUE(bits.isAllocated(END - P - 16384 * P, nullptr));
        }

        TEST_F(BitSpaceTest, NoPageAtOrBelowAddressZero)
        {
            // The bitset lies in page 2, so the base is 2 P. Page 0 starts at P and is usable;
            // page 1 would start at address 0 and is refused although its bit is clear.
            auto space = make(3 * P - 36);
            auto &bits = space->getBitsetAllocator();
            EXPECT_EQ(bits.getBase(), 2 * P);
            EXPECT_EQ(bits.tryAlloc(1, 0, false, 0, 0), P);
            EXPECT_EQ(bits.tryAlloc(1, 0, false, 0, 0), std::nullopt);
        }

        TEST_F(BitSpaceTest, TreesAndAVectorTakeAdminPagesInOrder)
        {
            auto space = make();
            using Tree = SGB_Tree<Key, KeyComp, KeyEqual>;
            const std::uint64_t base = END - P;
            Tree a(*space, P);
            Tree b(*space, P);
            Tree c(*space, P);
            Tree d(*space, P);
            // Each of the four trees took one page when constructed, so the vector's own page is
            // the fifth.
            LimitedVector<unsigned short> counters(*space, P, 0x3FFF);
            counters.reserve(0x4000);
            EXPECT_EQ(a.getAddress(), base - P);
            EXPECT_EQ(d.getAddress(), base - 4 * P);
            EXPECT_EQ(counters.getAddress(), base - 5 * P);
            // 16384 two-byte values are 32768 bytes, exactly eight pages, yet nine blocks are
            // expected, so a block holds less than a full page of values. The pages add up to 4 +
            // 1 + 9 = 14.
            EXPECT_EQ(counters.getBlockCount(), 9u);
            EXPECT_EQ(counters.getBlock(8).getAddress(), base - 14 * P);
            EXPECT_EQ(space->getBitsetAllocator().getSpan(), 14u);
            for (std::uint32_t k = 0; k < 3000; ++k) {
                a.emplace(Key{k});
            }
            // Nodes beyond the head's own take the next pages.
            EXPECT_EQ(space->getBitsetAllocator().getSpan(), 14u + a.getNodeCount() - 1);
        }

    }
}
