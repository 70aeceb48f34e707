/*
 * Checks how MetaAllocator lays out a prefix: a header, then blocks that each hold four meta pages
 * followed by a run of slabs. The first tests are pure arithmetic on page and slab sizes and
 * compare the address functions with numbers worked out by hand or with plain division. The
 * FormattedPrefix tests write a real header through a PrefixBench and read it back, or check that
 * a refused format leaves nothing dirty. The last tests probe the limits of checkLayout and
 * isHeaderValid, the first for sizes and the second for headers already stored.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/memory/MetaAllocator.hpp"
#include "support/MetaBench.hpp"
#include "support/PrefixBench.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t KiB = 1024;
        constexpr std::uint64_t MiB = 1024 * KiB;
        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t S = 64 * MiB;
        // The header takes 46 bytes, and the layout starts at the next page boundary, so with 4
        // KiB pages meta page 0 lies at 4096.
        constexpr std::uint64_t OFFSET = MetaAllocator::META_HEADER_SIZE;

        TEST(MetaLayoutTest, SlabCountTable)
        {
            struct Case
            {
                std::uint64_t m_page_size;
                std::uint64_t m_slab_size;
                std::uint64_t m_count;
            };
            // Both sizes matter. 62 slabs of 64 MiB are 3968 MiB and 254 of 16 MiB are 4064 MiB,
            // each two slabs short of 4 GiB. At 16 MiB with 4 KiB pages the count is only 77, or
            // 1232 MiB, so there the page size sets the limit.
            const Case cases[] = {
                {4096, 64 * MiB, 62}, {4096, 1 * MiB, 77},  {4096, 16 * MiB, 77},
                {8192, 64 * MiB, 62}, {16384, 16 * MiB, 254}, {256, 1 * MiB, 5},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(MetaAllocator::getSlabCount(c.m_page_size, c.m_slab_size), c.m_count)
                    << c.m_page_size << " " << c.m_slab_size;
            }
        }

        TEST(MetaLayoutTest, Align)
        {
            // Rounds up to a multiple of the second argument; a value that is already a multiple,
            // zero included, stays as it is.
            EXPECT_EQ(align(46, 4096), 4096u);
            EXPECT_EQ(align(4096, 4096), 4096u);
            EXPECT_EQ(align(0, 4096), 0u);
            EXPECT_EQ(align(46, 32), 64u);
        }

        // The worked layout of 4 KiB pages and 64 MiB slabs.
        TEST(MetaLayoutTest, AddressesOf4KiBPagesAnd64MiBSlabs)
        {
            const std::uint64_t first = 0x1000;
            // One block: 62 slabs plus four meta pages of 4 KiB, 0xF8004000 bytes in all. Equal
            // places in neighbouring blocks are this far apart.
            const std::uint64_t stride = 62 * 64 * MiB + 16 * KiB;
            const auto page = MetaAllocator::getAddressPool(OFFSET, P, S);
            const auto slab = getSlabAddressFunction(OFFSET, P, S);
            struct Case
            {
                unsigned int m_index;
                std::uint64_t m_address;
            };
            // Index i lies in block i / 4 at page i % 4, so 7 is the last meta page of block 1 and
            // 8 the first of block 2.
            const Case pages[] = {{0, 4 * KiB}, {1, 8 * KiB}, {2, 12 * KiB}, {3, 16 * KiB}, {4, first + stride},
                                  {7, first + stride + 3 * P}, {8, first + 2 * stride}};
            for (const Case &c : pages) {
                EXPECT_EQ(page(c.m_index), c.m_address) << c.m_index;
            }
            // Slab 0 follows the four meta pages: 4 KiB + 16 KiB = 20 KiB. Slab 61 is the last of
            // block 0, and slab 62 has to skip the meta pages of block 1.
            const Case slabs[] = {{0, 20 * KiB},
                                  {1, 64 * MiB + 20 * KiB},
                                  {61, 61 * 64 * MiB + 20 * KiB},
                                  {62, first + stride + 16 * KiB},
                                  {63, first + stride + 16 * KiB + 64 * MiB}};
            for (const Case &c : slabs) {
                EXPECT_EQ(slab(c.m_index), c.m_address) << c.m_index;
            }
            // The first block ends below 4 GiB.
            EXPECT_LT(first + stride, std::uint64_t{1} << 32);
        }

        TEST(MetaLayoutTest, SlabIdsAndAddressesAreInverse)
        {
            struct Sizes
            {
                std::uint64_t m_page_size;
                std::uint64_t m_slab_size;
            };
            for (const Sizes sizes : {Sizes{4096, 64 * MiB}, Sizes{4096, 36 * 4096}, Sizes{8192, 1 * MiB}}) {
                const auto address = getSlabAddressFunction(OFFSET, sizes.m_page_size, sizes.m_slab_size);
                const auto id = MetaAllocator::getSlabIdFunction(OFFSET, sizes.m_page_size, sizes.m_slab_size);
                const std::uint64_t n = MetaAllocator::getSlabCount(sizes.m_page_size, sizes.m_slab_size);
                // Runs through three whole blocks and five slabs into the fourth; with n = 62 that
                // is slabs 0 to 190.
                for (unsigned int slab = 0; slab < 3 * n + 5; ++slab) {
                    const std::uint64_t start = address(slab);
                    ASSERT_EQ(id(start), slab);
                    // Any byte of a slab must give its id, so an unaligned address in the middle
                    // and the last byte are tried besides the start.
                    ASSERT_EQ(id(start + sizes.m_slab_size / 2 + 3), slab);
                    ASSERT_EQ(id(start + sizes.m_slab_size - 1), slab);
                    if (slab > 0) {
                        // Slabs of one block touch each other. Only where slab is a multiple of n
                        // do four meta pages lie between it and the slab before.
                        ASSERT_EQ(address(slab - 1) + (slab % n == 0 ? 4 * sizes.m_page_size : 0) +
                                      sizes.m_slab_size,
                                  start);
                    }
                }
            }
        }

        // The slab id is the layout's plain arithmetic for every address, those of
        // the meta pages (whose offset wraps) and those far out included.
        TEST(MetaLayoutTest, SlabIdIsThePlainDivisionEverywhere)
        {
            struct Sizes
            {
                std::uint64_t m_page_size;
                std::uint64_t m_slab_size;
            };
            // Three of the four slab sizes are no powers of two, so an id function that merely
            // shifted by the slab size would fail here. 35 pages is a size formatPrefix refuses,
            // yet the arithmetic must hold for it too.
            for (const Sizes sizes : {Sizes{4096, 64 * MiB}, Sizes{4096, 35 * 4096}, Sizes{2048, 36 * 2048},
                                      Sizes{65536, 3 * MiB}}) {
                const std::uint64_t p = sizes.m_page_size;
                const std::uint64_t n = MetaAllocator::getSlabCount(p, sizes.m_slab_size);
                // Rounds the header size up to a page without calling align, which keeps the
                // expected value independent of it.
                const std::uint64_t first = (OFFSET + p - 1) / p * p;
                const std::uint64_t stride = n * sizes.m_slab_size + 4 * p;
                const auto id = MetaAllocator::getSlabIdFunction(OFFSET, p, sizes.m_slab_size);
                const auto plain = [&](std::uint64_t address) {
                    const std::uint64_t d = address - first;
                    // Unsigned wrap is part of the expected result. For address == first and 64
                    // MiB slabs, 0 - 16384 wraps to 2^64 - 16384, the division gives 2^38 - 1, and
                    // the cast keeps the low 32 bits, 0xFFFFFFFF. An id function changed to clamp
                    // or to test for meta pages would no longer match.
                    return static_cast<unsigned int>((d / stride) * n + ((d % stride) - 4 * p) / sizes.m_slab_size);
                };
                std::vector<std::uint64_t> addresses;
                // The last entry is the highest block whose start still fits in 64 bits; offsets
                // added to it may wrap, which gives further valid inputs.
                for (std::uint64_t block : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{1000},
                                            (~std::uint64_t{0} - first) / stride}) {
                    const std::uint64_t base = first + block * stride;
                    // Both sides of each border in a block: the meta pages' first and last bytes,
                    // the first slab's first and last bytes, the start of the second slab and the
                    // block's last byte.
                    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, 4 * p - 1, 4 * p, 4 * p + 1,
                                                 4 * p + sizes.m_slab_size - 1, 4 * p + sizes.m_slab_size,
                                                 stride - 1}) {
                        addresses.push_back(base + offset);
                    }
                }
                // Ends when the set bit is shifted out and x becomes 0, after 64 rounds, so
                // distances around every power of two are covered.
                for (std::uint64_t x = 1; x != 0; x <<= 1) {
                    addresses.push_back(first + x);
                    addresses.push_back(first + x - 1);
                }
                addresses.push_back(~std::uint64_t{0});
                // One byte before the layout gives the largest distance of all, 2^64 - 1.
                addresses.push_back(first - 1);
                for (std::uint64_t address : addresses) {
                    ASSERT_EQ(id(address), plain(address)) << address << " at slab size " << sizes.m_slab_size;
                }
            }
        }

        TEST(MetaLayoutTest, ReversePoolMapsPagesBackAndRefusesUnaligned)
        {
            const auto page = MetaAllocator::getAddressPool(OFFSET, P, S);
            const auto index = MetaAllocator::getReverseAddressPool(OFFSET, P, S);
            for (unsigned int i = 0; i < 50; ++i) {
                ASSERT_EQ(index(page(i)), i);
            }
            // Index 0xFFFFFFFE is page 2 of block 0x3FFFFFFF, at an address near 2^62, so both
            // directions must compute in 64 bits.
            EXPECT_EQ(index(page(0xFFFFFFFE)), 0xFFFFFFFEu);
            // 0x1001 is one byte into meta page 0; the message gives the address in decimal.
            EXPECT_EQ(test::descOf<InternalException>([&] { index(0x1001); }),
                      "Invalid meta-address pool address: 4097\n");
        }

        // GoogleTest builds a new fixture for each test, so each one starts with its own
        // unformatted prefix.
        struct FormattedPrefix : public ::testing::Test
        {
            test::PrefixBench m_bench;

            std::vector<std::byte> headerBytes() { return m_bench.read(0, OFFSET); }
        };

        TEST_F(FormattedPrefix, HeaderAndTreesOfANewPrefix)
        {
            MetaAllocator::formatPrefix(m_bench.m_prefix, P, S);
            EXPECT_GT(m_bench.m_prefix->getDirtySize(), 0u);
            // Read before the commit, so the header must already be visible through the prefix
            // that wrote it.
            const o_meta_header header = MetaAllocator::getMetaHeader(m_bench.m_prefix);
            EXPECT_EQ(std::uint64_t{header.m_page_size}, P);
            EXPECT_EQ(std::uint64_t{header.m_slab_size}, S);
            // Realm 0 definitions and capacities, then realm 1's, on meta pages 0 to 3.
            EXPECT_EQ(headerBytes(), test::hexBytes("00 00 | 00 10 00 00 | 00 00 00 04 |"
                                                    "00 00 | 00 10 00 00 00 00 00 00 | 00 20 00 00 00 00 00 00 |"
                                                    "00 00 | 00 30 00 00 00 00 00 00 | 00 40 00 00 00 00 00 00"));
            EXPECT_TRUE(MetaAllocator::isHeaderValid(header, P));
            // The heads are empty trees: their leftmost and rightmost links are their own address.
            for (std::uint64_t head : {0x1000u, 0x2000u, 0x3000u, 0x4000u}) {
                const auto bytes = m_bench.read(head, 24);
                std::uint64_t links[3];
                // Copied out because a byte buffer must not be read through a pointer to 64-bit
                // integers.
                std::memcpy(links, bytes.data(), 24);
                EXPECT_EQ(links[0], 0u);
                EXPECT_EQ(links[1], head);
                EXPECT_EQ(links[2], head);
            }
            // After a commit and a new open the header must come back byte for byte, which shows
            // that it was stored and not just held in memory.
            m_bench.commit();
            m_bench.open();
            const o_meta_header reread = MetaAllocator::getMetaHeader(m_bench.m_prefix);
            EXPECT_EQ(std::memcmp(&reread, &header, sizeof(header)), 0);
        }

        TEST_F(FormattedPrefix, SizesThatMakeNoLayoutAreRefused)
        {
            struct Case
            {
                std::uint64_t m_page_size;
                std::uint64_t m_slab_size;
                std::string m_message;
            };
            // Slab sizes fail for being one page below the minimum of 36, too large, or no
            // multiple of the page size (64 MiB + 8). 2^32 would not even fit the four-byte header
            // field and must be refused before it is narrowed to 0. The sizes 8192 and 2048 are
            // page sizes that work elsewhere, but not on this prefix.
            const Case cases[] = {
                {P, 0, "Invalid slab size: 0\n"},
                {P, 35 * P, "Invalid slab size: 143360\n"},
                {P, (std::uint64_t{1} << 32) - P, "Invalid slab size: 4294963200\n"},
                {P, std::uint64_t{1} << 32, "Invalid slab size: 4294967296\n"},
                {P, std::uint64_t{1} << 31, "Invalid slab size: 2147483648\n"},
                {P, 64 * MiB + 8, "Invalid slab size: 67108872\n"},
                {8192, S, "Invalid page size: 8192\n"},
                {2048, S, "Invalid page size: 2048\n"},
                {0, S, "Invalid page size: 0\n"},
                {3000, S, "Invalid page size: 3000\n"},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(test::descOf<InputException>(
                              [&] { MetaAllocator::formatPrefix(m_bench.m_prefix, c.m_page_size, c.m_slab_size); }),
                          c.m_message)
                    << c.m_page_size << " " << c.m_slab_size;
                // Nothing was written.
                EXPECT_EQ(m_bench.m_prefix->getDirtySize(), 0u) << c.m_slab_size;
            }
        }

        TEST(MetaLayoutTest, SmallestAndLargestSlabsThatFit)
        {
            using E = MetaAllocator::LayoutError;
            // 36 pages is the smallest slab and 35 is one too few. The third argument is the page
            // size that the first has to match.
            EXPECT_EQ(MetaAllocator::checkLayout(P, 36 * P, P), E::none);
            EXPECT_EQ(MetaAllocator::checkLayout(P, 35 * P, P), E::slab_size);
            EXPECT_EQ(MetaAllocator::checkLayout(P, std::uint64_t{1} << 30, P), E::none);
            // Pages of 2048 bytes count at most 255 blocks of 1024 pages.
            EXPECT_EQ(MetaAllocator::checkLayout(2048, 255 * 1024 * 2048, 2048), E::none);
            // A single page over the limit is enough for a refusal.
            EXPECT_EQ(MetaAllocator::checkLayout(2048, 255 * 1024 * 2048 + 2048, 2048), E::slab_size);
        }

        TEST(MetaLayoutTest, PagesTooSmallForASlabAreRefusedUpFront)
        {
            // At 1024 bytes a slab's page bitset would span three pages unaligned; at
            // 512 its counters would need more blocks than the vector's root holds.
            for (const std::uint64_t page_size : {std::uint64_t{512}, std::uint64_t{1024}}) {
                // The bench gets the same page size as the format call, so the refusal comes from
                // the size itself and not from a mismatch.
                test::PrefixBench bench(page_size);
                EXPECT_EQ(test::descOf<InputException>(
                              [&] { MetaAllocator::formatPrefix(bench.m_prefix, page_size, 1024 * page_size); }),
                          "Invalid page size: " + std::to_string(page_size) + "\n");
                EXPECT_EQ(bench.m_prefix->getDirtySize(), 0u);
            }
            // The smallest that works: a slab is formatted and serves records.
            test::MetaBench bench(std::uint64_t{1} << 20, 256, 2048);
            EXPECT_TRUE(bench.m_meta->tryAlloc(100, 0, false, 0, 0));
            EXPECT_TRUE(bench.m_meta->tryAlloc(3 * 2048, 0, true, 0, 0));
            bench.commit();
            // No check follows; the test passes here if the reopen does not throw.
            bench.reopen();
        }

        TEST(MetaLayoutTest, StoredHeadersThatMakeNoLayout)
        {
            // The same addresses that formatPrefix writes for these sizes: meta pages 0 to 3.
            o_meta_header good(P, S);
            good.m_realms[0].m_slab_defs = 0x1000;
            good.m_realms[0].m_capacity_items = 0x2000;
            good.m_realms[1].m_slab_defs = 0x3000;
            good.m_realms[1].m_capacity_items = 0x4000;
            EXPECT_TRUE(MetaAllocator::isHeaderValid(good, P));
            // A tree grown onto meta pages of a later block is still valid.
            o_meta_header later = good;
            // Index 9 is page 1 of block 2, at 0x1F000A000, well beyond 32 bits.
            later.m_realms[1].m_capacity_items = MetaAllocator::getAddressPool(OFFSET, P, S)(9);
            EXPECT_TRUE(MetaAllocator::isHeaderValid(later, P));

            // Applies one change to a fresh copy of the valid header, so each refusal below has a
            // single cause.
            auto with = [&](auto change) {
                o_meta_header header = good;
                change(header);
                return MetaAllocator::isHeaderValid(header, P);
            };
            EXPECT_FALSE(with([](o_meta_header &h) { std::memset(static_cast<void *>(&h), 0, sizeof(h)); }));
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_page_size = 8192; }));
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_slab_size = 0; }));
            // This is 2^32 - 4096, a multiple of the page size that fits the field but is too
            // large for a slab.
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_slab_size = 0xFFFFF000; }));
            // Address 0 is the header's own place, below the first meta page.
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_realms[0].m_slab_defs = 0; }));
            // Lies inside meta page 1, but a tree head must be at the start of a page.
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_realms[0].m_capacity_items = 0x2008; }));
            // The first page of slab 0 is no meta page.
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_realms[1].m_slab_defs = 0x5000; }));
            // The start of slab 1, so the check has to hold for later slabs as well as the first.
            EXPECT_FALSE(with([](o_meta_header &h) { h.m_realms[1].m_capacity_items = 0x5000 + 64 * MiB; }));
        }

    }
}
