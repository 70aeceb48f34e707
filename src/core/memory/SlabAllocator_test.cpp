/*
 * Checks a slab allocator against a real prefix: the layout it writes when formatting, the
 * addresses it hands out, its capacity figures, the per-page instance ids, reopening, rollback and
 * the refusal of bad addresses and damaged headers. A fixture formats slabs and reopens them,
 * while two header helpers let a test read or damage the stored bytes behind the allocator's back.
 * The capacities are handed to the allocator by its caller, so a reopen has to take them from the
 * old instance first. The last test reduces a long seeded run to two checksums, which shift when
 * the choice of addresses or the stored admin bytes change.
 */
#include "core/memory/SlabAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/MemLock.hpp"
#include "support/PrefixBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::descOf;
        using test::PrefixBench;

        // Page size passed to each format and open below. The expected offsets and capacities are
        // worked out in this unit, so they hold for this value alone.
        constexpr std::uint64_t P = 4096;
        constexpr std::uint32_t MIB64 = 64u << 20;
        // A slab start away from 0, as slabs lie in a prefix.
        constexpr std::uint64_t A = (std::uint64_t(1) << 26) + 5 * P;
        // Compared as a whole string, so the closing newline counts; the other expected messages
        // end in one too.
        const char *const DECODE_ERROR = "Data decoding error: corrupt data detected\n";

        // Copies the header out of the mapped range, so the result stays usable after the lock has
        // gone. The header takes the last 36 bytes of the slab, hence both the slab's start and
        // its size are needed to find it.
        o_slab_header readHeader(Prefix &prefix, std::uint64_t a, std::uint32_t s)
        {
            auto lock = prefix.mapRange(SlabAllocator::headerAddr(a, s), 36, AccessOptions::read);
            o_slab_header header;
            std::memcpy(&header, lock.getBuffer(), 36);
            return header;
        }

        // Replaces all 36 header bytes in place, without going through the allocator. Tests read a
        // good header first, alter one field and write it back, so that the field under test is
        // the only difference.
        void writeHeader(Prefix &prefix, std::uint64_t a, std::uint32_t s, const o_slab_header &header)
        {
            auto lock =
                prefix.mapRange(SlabAllocator::headerAddr(a, s), 36, AccessOptions::read | AccessOptions::write);
            std::memcpy(lock.getBuffer(), &header, 36);
            lock.modify();
        }

        // Each test gets its own bench and thus its own prefix. Slabs are made through format()
        // and, where persistence matters, passed through reopen().
        struct SlabAllocatorTest : ::testing::Test
        {
            PrefixBench m_bench;

            // Asks the bench on each call, since a reopen gives the bench another prefix; a
            // pointer kept from before would be the old one.
            std::shared_ptr<Prefix> prefix() { return m_bench.m_prefix; }

            // Formats and then opens the slab. The capacity returned by formatSlab is the starting
            // figure for the allocator, with nothing lost yet, just as the manager does for a new
            // slab.
            std::unique_ptr<SlabAllocator> format(std::uint32_t s = MIB64, std::uint64_t a = A)
            {
                const auto capacity = SlabAllocator::formatSlab(prefix(), a, s, P);
                return std::make_unique<SlabAllocator>(prefix(), a, s, P, capacity, 0);
            }

            // Commits the slab and the prefix, drops the prefix and opens the slab again.
            std::unique_ptr<SlabAllocator> reopen(std::unique_ptr<SlabAllocator> slab, std::uint32_t s = MIB64,
                                                  std::uint64_t a = A)
            {
                // Both figures are taken while the old instance still exists, because the new one
                // is told its capacities and cannot answer for them otherwise.
                const auto remaining = slab->getRemainingCapacity();
                const auto lost = slab->getLostCapacity();
                // The slab goes first, so that what it still has to write reaches the prefix
                // before the prefix is committed.
                slab->commit();
                m_bench.commit();
                // Let go before the bench opens again, so no allocator built on the former prefix
                // remains in use.
                slab.reset();
                m_bench.open();
                return std::make_unique<SlabAllocator>(prefix(), a, s, P, remaining, lost);
            }
        };

        // Pins the admin estimate for three page sizes. For 4096 it is 61440, or 15 pages; smaller
        // pages need more of them (41 at 1024), larger ones fewer (9 at 16384). The last check
        // places the 36-byte header at the very end of the slab.
        TEST(SlabAllocatorFormat, AdminEstimate)
        {
            EXPECT_EQ(SlabAllocator::calculateAdminSpaceSize(4096), 61440u);
            EXPECT_EQ(SlabAllocator::calculateAdminSpaceSize(1024), 1024u * (3 + 31 + 7));
            EXPECT_EQ(SlabAllocator::calculateAdminSpaceSize(16384), 16384u * (1 + 1 + 7));
            EXPECT_EQ(SlabAllocator::headerAddr(A, MIB64), A + MIB64 - 36);
        }

        // Formatting returns the capacity of a new slab, which is its size less 35 pages at this
        // page size: 20 pages held back and 15 estimated for admin use. With 35 pages nothing
        // would be left, so 36 pages is the smallest size accepted, with one page of capacity.
        TEST_F(SlabAllocatorTest, FormatNumbersAndRefusals)
        {
            struct Case
            {
                std::uint32_t m_size;
                // Zero can mark a refusal because no accepted size yields a capacity of zero.
                std::uint64_t m_capacity; // 0: refused with m_error
                std::string m_error;
            };
            const std::vector<Case> cases = {
                {35 * P, 0, "Slab size too small: 143360"},
                {36 * P, 4096, ""},
                {MIB64, MIB64 - 140 * 1024, ""},
                {MIB64 + 100, 0, "Slab size not multiple of page size: 67108964 % 4096"},
                {0, 0, "Slab size too small: 0"},
            };
            std::uint64_t a = A;
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_size);
                if (c.m_capacity == 0) {
                    EXPECT_EQ(descOf<InternalException>([&] { SlabAllocator::formatSlab(prefix(), a, c.m_size, P); }),
                              c.m_error + "\n");
                } else {
                    EXPECT_EQ(SlabAllocator::formatSlab(prefix(), a, c.m_size, P), c.m_capacity);
                    // The number returned must also be the one stored in the header, since opening
                    // a slab checks the stored value.
                    EXPECT_EQ(readHeader(*prefix(), a, c.m_size).m_capacity, c.m_capacity);
                }
                // Each case gets fresh ground: the step of 128 MiB is wider than the largest size
                // tried, so a slab never overlaps the one before it.
                a += MIB64 * std::uint64_t(2);
            }
        }

        // Pins where a new slab keeps its structures, counted back from its end. Offsets in the
        // header are relative to the slab's start, so the expected values do not contain A.
        TEST_F(SlabAllocatorTest, FreshSlabLayout)
        {
            auto slab = format();
            const o_slab_header h = readHeader(*prefix(), A, MIB64);
            EXPECT_EQ(+h.m_version, 1u);
            EXPECT_EQ(+h.m_capacity, MIB64 - 20 * P - 61440);
            // Admin page i is [S - (i + 2) P, S - (i + 1) P): the heads, then the counter root.
            EXPECT_EQ(+h.m_alloc_set_ptr, MIB64 - 2 * P);
            EXPECT_EQ(+h.m_blank_set_ptr, MIB64 - 3 * P);
            EXPECT_EQ(+h.m_aligned_blank_set_ptr, MIB64 - 4 * P);
            EXPECT_EQ(+h.m_stripe_set_ptr, MIB64 - 5 * P);
            EXPECT_EQ(+h.m_instance_vector_ptr, MIB64 - 6 * P);
            EXPECT_EQ(+h.m_reserved, 0u);
            // Heads, root and counter blocks 0 to 8.
            EXPECT_EQ(slab->getAdminSpan(), 14u);
            // The header's page comes on top of the span: 14 + 1 = 15 pages. With the argument
            // true, the 20 pages held back are counted as well, which gives 35.
            EXPECT_EQ(slab->getAdminSpaceSize(false), 15 * P);
            EXPECT_EQ(slab->getAdminSpaceSize(true), 35 * P);
            // 100 KiB is 25 pages, ten fewer than are taken off for the capacity. The largest size
            // accepted in principle is therefore above what a new slab can really serve.
            EXPECT_EQ(slab->getMaxAllocSize(), MIB64 - 100 * 1024);
            EXPECT_EQ(slab->getRemainingCapacity(), h.m_capacity);
            EXPECT_EQ(slab->getLostCapacity(), 0u);
            EXPECT_TRUE(slab->empty());
            // Ranges are absolute and half open: the start belongs to the slab, the address just
            // past its last byte does not.
            EXPECT_EQ(slab->getRange(7).first, A);
            EXPECT_EQ(*slab->getRange(7).second, A + MIB64);
            EXPECT_TRUE(slab->inRange(A));
            EXPECT_TRUE(slab->inRange(A + MIB64 - 1));
            EXPECT_FALSE(slab->inRange(A + MIB64));
            EXPECT_FALSE(slab->inRange(A - 1));
        }

        // Small units are packed one after the other, while a unit larger than a page, or one
        // asked for as aligned, starts on a page boundary.
        TEST_F(SlabAllocatorTest, AllocationsAreAbsoluteAndAboveAPageAligned)
        {
            auto slab = format();
            const auto first = slab->tryAlloc(40, 5, false, 1, 1);
            ASSERT_TRUE(first);
            EXPECT_EQ(*first, A);
            EXPECT_EQ(slab->getAllocSize(*first), 40u);
            EXPECT_FALSE(slab->empty());
            // A page exactly is not forced onto a boundary.
            const auto page = slab->tryAlloc(P, 0, false, 0, 0);
            ASSERT_TRUE(page);
            // The page-sized unit follows the 40-byte one directly, at A + 40, and so straddles a
            // page boundary.
            EXPECT_EQ(*page, A + 40);
            // An address in the middle of a unit is traced back to the unit's start and full size.
            const auto inner = slab->findAllocation(*page + 100);
            EXPECT_EQ(inner.m_address, *page);
            EXPECT_EQ(inner.m_size, P);
            struct Case
            {
                std::uint64_t m_size;
                bool m_aligned;
            };
            // Covers one byte over a page, several pages, and a small unit aligned only on
            // request. The first size comes again at the end, when the slab already has gaps left
            // by the alignment.
            for (const Case &c : {Case{P + 1, false}, Case{3 * P, false}, Case{100, true}, Case{P + 1, false}}) {
                SCOPED_TRACE(c.m_size);
                const auto at = slab->tryAlloc(c.m_size, 0, c.m_aligned, 0, 0);
                ASSERT_TRUE(at);
                EXPECT_EQ(*at % P, 0u);
                EXPECT_TRUE(slab->inRange(*at));
                std::uint64_t size = 0;
                EXPECT_TRUE(slab->isAllocated(*at, &size));
                EXPECT_EQ(size, c.m_size);
            }
        }

        // A hundred equal units are taken and given back. The capacity must return to exactly its
        // first value, so what the allocator sets aside for groups of equal units may not stay
        // charged once they are empty.
        TEST_F(SlabAllocatorTest, RemainingCapacityFollowsAllocationsAndFrees)
        {
            auto slab = format();
            const auto capacity = slab->getRemainingCapacity();
            std::vector<std::uint64_t> addresses;
            for (int i = 0; i < 100; ++i) {
                addresses.push_back(*slab->tryAlloc(64, 0, false, 0, 0));
            }
            EXPECT_LT(slab->getRemainingCapacity(), capacity);
            for (auto a : addresses) {
                slab->free(a);
            }
            EXPECT_EQ(slab->getRemainingCapacity(), capacity);
            EXPECT_TRUE(slab->empty());
        }

        // Instance ids belong to a page and not to a unit. They start at 1, end at 0x3FFF (16383),
        // and once used up they stay so, even after the unit is freed and the slab reopened.
        TEST_F(SlabAllocatorTest, InstanceIdsPerPageRiseFromOneAndRunOut)
        {
            auto slab = format();
            const auto a = *slab->tryAlloc(40, 0, false, 0, 0);
            // A unit of three pages starts on a page boundary, so it cannot share the first page,
            // and its counter, with the 40-byte unit.
            const auto b = *slab->tryAlloc(3 * P, 0, false, 0, 0);
            std::uint16_t id = 0;
            EXPECT_TRUE(slab->tryMakeAddressUnique(a, id));
            EXPECT_EQ(id, 1u);
            EXPECT_EQ(slab->tryMakeAddressUnique(a), UniqueAddress(a, 2));
            // Another page has its own counter.
            EXPECT_EQ(slab->tryMakeAddressUnique(b), UniqueAddress(b, 1));
            // Two ids of this page are already drawn, so the loop takes 3 up to the last one,
            // 16383, and the next request has to fail.
            for (std::uint16_t i = 3; i <= 0x3FFF; ++i) {
                ASSERT_TRUE(slab->tryMakeAddressUnique(a, id));
                ASSERT_EQ(id, i);
            }
            EXPECT_FALSE(slab->tryMakeAddressUnique(a, id));
            // The overload without an id parameter reports exhaustion with a null address instead
            // of false.
            EXPECT_TRUE(slab->tryMakeAddressUnique(a).isNull());
            // Freeing lowers nothing; the counters outlive a reopen.
            slab->free(a);
            slab = reopen(std::move(slab));
            EXPECT_FALSE(slab->tryMakeAddressUnique(a, id));
            // The second page gave out id 1 before the reopen and goes on with 2, which shows that
            // the counters were stored.
            EXPECT_EQ(slab->tryMakeAddressUnique(b), UniqueAddress(b, 2));
        }

        // Formatting empties a slab but takes over the instance counters found in its old bytes.
        // An address handed out again after that gets a higher id, so it differs from the unique
        // addresses given out earlier.
        TEST_F(SlabAllocatorTest, FormattingAgainKeepsThePagesInstanceCounters)
        {
            auto slab = format();
            const auto a = *slab->tryAlloc(40, 0, false, 0, 0);
            // Page 5000 is counted in another block than page 0, as a block covers 2048 pages:
            // 5000 / 2048 = 2. No unit is allocated there; the counters do not ask for one.
            const auto far = A + 5000 * P;
            for (int i = 0; i < 3; ++i) {
                slab->tryMakeAddressUnique(a);
            }
            slab->tryMakeAddressUnique(far);
            slab->free(a);
            slab->commit();
            m_bench.commit();
            slab.reset();
            // The slab was dropped and is formatted anew over its old bytes.
            slab = format();
            EXPECT_TRUE(slab->empty());
            EXPECT_EQ(slab->getAdminSpan(), 14u);
            // Three ids were drawn from the first page and one from page 5000, so they continue at
            // 4 and 2. The page next to the first was never asked and starts at 1.
            EXPECT_EQ(slab->tryMakeAddressUnique(a), UniqueAddress(a, 4));
            EXPECT_EQ(slab->tryMakeAddressUnique(far), UniqueAddress(far, 2));
            EXPECT_EQ(slab->tryMakeAddressUnique(a + P), UniqueAddress(a + P, 1));
        }

        // The old counters are kept only if the root and its block addresses are plausible.
        // Otherwise formatting succeeds all the same and counting starts again at 1.
        TEST_F(SlabAllocatorTest, FormattingOverDamagedCountersStartsThemAfresh)
        {
            auto slab = format();
            const auto a = *slab->tryAlloc(40, 0, false, 0, 0);
            // Draws one id in advance: a counter that was carried over would answer 2 below, so a
            // result of 1 tells the two outcomes apart.
            slab->tryMakeAddressUnique(a);
            slab.reset();
            struct Case
            {
                const char *m_what;
                std::uint32_t m_root;
            };
            const std::vector<Case> cases = {
                {"root in the data area", 0u},
                {"root past the slab", MIB64 + 8 * P},
                {"root unaligned", MIB64 - 6 * P + 8},
                {"root on the header page", MIB64 - P},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_what);
                // The format at the end of the previous round has written a good header again, so
                // each case damages just the root offset.
                auto h = readHeader(*prefix(), A, MIB64);
                h.m_instance_vector_ptr = c.m_root;
                writeHeader(*prefix(), A, MIB64, h);
                slab = format();
                EXPECT_EQ(slab->tryMakeAddressUnique(a), UniqueAddress(a, 1));
                slab.reset();
            }
            // A root whose block addresses lie outside the admin pages.
            const auto h = readHeader(*prefix(), A, MIB64);
            {
                const auto rw = AccessOptions::read | AccessOptions::write;
                auto lock = prefix()->mapRange(A + h.m_instance_vector_ptr + 8, 8, rw);
                // An absolute address 100 pages past the slab's end. The root itself stays in its
                // proper place, so only a check of the block addresses can notice this.
                const std::uint64_t wild = A + MIB64 + 100 * P;
                std::memcpy(lock.getBuffer(), &wild, 8);
                lock.modify();
            }
            slab = format();
            EXPECT_EQ(slab->tryMakeAddressUnique(a), UniqueAddress(a, 1));
        }

        // A lookup works with 32-bit offsets from the slab's start, so an address must be range
        // checked before it is shortened. Otherwise an address belonging to another slab could
        // free or describe a unit in this one.
        TEST_F(SlabAllocatorTest, AddressesOutsideTheSlabAreRefusedBeforeTranslation)
        {
            // At 8 GiB an address 4 GiB lower translates to the same slab-relative offset.
            constexpr std::uint64_t HIGH = std::uint64_t(1) << 33;
            auto slab = format(MIB64, HIGH);
            ASSERT_EQ(*slab->tryAlloc(40, 0, false, 0, 0), HIGH);
            ASSERT_EQ(*slab->tryAlloc(40, 0, false, 0, 0), HIGH + 40);
            // This is 4 GiB + 40. Its distance from the slab's start differs from the live unit's
            // by exactly 2^32, so in 32 bits both become 40.
            const std::uint64_t alias = HIGH + 40 - (std::uint64_t(1) << 32);
            const auto remaining = slab->getRemainingCapacity();
            for (std::uint64_t address : {alias, HIGH + MIB64, HIGH + MIB64 + 40, HIGH - 1}) {
                SCOPED_TRACE(address);
                const std::string expected = "Invalid address: " + std::to_string(address);
                EXPECT_EQ(descOf<BadAddressException>([&] { slab->free(address); }), expected + "\n");
                EXPECT_EQ(descOf<BadAddressException>([&] { slab->getAllocSize(address); }), expected + "\n");
                EXPECT_EQ(descOf<BadAddressException>([&] { slab->findAllocation(address); }), expected + "\n");
                EXPECT_EQ(descOf<BadAddressException>([&] { slab->findAllocation(address, 1); }), expected + "\n");
                // The 7 is a marker: a refused query must leave the caller's variable untouched.
                std::uint64_t size = 7;
                EXPECT_FALSE(slab->isAllocated(address, &size));
                EXPECT_EQ(size, 7u);
            }
            // The real unit behind the alias is still there and the capacity has not moved, so
            // none of the refused frees had an effect.
            EXPECT_TRUE(slab->isAllocated(HIGH + 40, nullptr));
            EXPECT_EQ(slab->getRemainingCapacity(), remaining);
        }

        // Inside the slab, a refusal names the address the caller gave, not its
        // offset from the slab's start.
        TEST_F(SlabAllocatorTest, RefusalsInsideTheSlabNameTheCallersAddress)
        {
            constexpr std::uint64_t AT = std::uint64_t(16) << 20;
            auto slab = format(MIB64, AT);
            const auto a = *slab->tryAlloc(40, 0, false, 0, 0);
            ASSERT_EQ(a, AT);
            // One address inside the live unit but not at its start, one directly behind it, and
            // one well beyond it in free space. Freeing and asking for a size need the exact start
            // of a unit.
            for (std::uint64_t address : {a + 4, a + 40, a + 4000}) {
                SCOPED_TRACE(address);
                const std::string expected = "Invalid address: " + std::to_string(address) + "\n";
                EXPECT_EQ(descOf<BadAddressException>([&] { slab->free(address); }), expected);
                EXPECT_EQ(descOf<BadAddressException>([&] { slab->getAllocSize(address); }), expected);
                std::uint64_t size = 7;
                EXPECT_FALSE(slab->isAllocated(address, &size));
                EXPECT_EQ(size, 7u);
                // The form that does not throw reports the same refusal as false; the manager's
                // flush depends on that.
                EXPECT_FALSE(slab->tryFree(address));
            }
            EXPECT_EQ(descOf<BadAddressException>([&] { slab->findAllocation(a + 4000); }),
                      "Invalid address: " + std::to_string(a + 4000) + "\n");
            // Searching by an inner address is allowed, so a + 4 leads back to the unit although
            // it was refused as an address to free.
            EXPECT_EQ(slab->findAllocation(a + 4).m_address, a);
            EXPECT_EQ(slab->getAllocSize(a), 40u);
        }

        // Without the two capacity arguments a slab can be opened, but it has no figures to
        // report. Asking then raises an error rather than returning a number that would look
        // valid.
        TEST_F(SlabAllocatorTest, CapacityQueriesNeedTheirInitialValues)
        {
            SlabAllocator::formatSlab(prefix(), A, MIB64, P);
            SlabAllocator slab(prefix(), A, MIB64, P);
            EXPECT_EQ(descOf<InternalException>([&] { slab.getRemainingCapacity(); }),
                      "SlabAllocator::getRemainingCapacity() called on a slab without initial capacity\n");
            EXPECT_EQ(descOf<InternalException>([&] { slab.getLostCapacity(); }),
                      "SlabAllocator::getLostCapacity() called on a slab without initial lost capacity\n");
        }

        // Opening validates the header before any tree is followed. Each case changes one thing in
        // a good header, and the constructor itself must throw, without waiting for the first
        // allocation.
        TEST_F(SlabAllocatorTest, DamagedHeadersRaiseTheDecodeError)
        {
            const std::uint64_t capacity = SlabAllocator::formatSlab(prefix(), A, MIB64, P);
            const o_slab_header good = readHeader(*prefix(), A, MIB64);
            struct Case
            {
                const char *m_what;
                o_slab_header m_header;
            };
            std::vector<Case> cases;
            cases.push_back({"zeroed", o_slab_header()});
            auto h = good;
            // One byte above what a new slab of this size can hold is already refused, so the
            // limit is tested at its edge.
            h.m_capacity = static_cast<std::uint32_t>(capacity + 1);
            cases.push_back({"capacity above a new slab's", h});
            h = good;
            h.m_capacity = 0xFFFFFFFFu;
            cases.push_back({"capacity near 4 GiB", h});
            h = good;
            h.m_blank_set_ptr = 0;
            cases.push_back({"tree in the data area", h});
            h = good;
            h.m_stripe_set_ptr += 8;
            cases.push_back({"unaligned tree", h});
            h = good;
            h.m_alloc_set_ptr = MIB64 - P;
            cases.push_back({"tree on the header's page", h});
            h = good;
            // The 14 admin pages reach down to MIB64 - 15 P, so this offset is aligned and inside
            // the slab, yet one page too low.
            h.m_instance_vector_ptr = MIB64 - 16 * P;
            cases.push_back({"root below the admin pages in use", h});
            h = good;
            h.m_aligned_blank_set_ptr = MIB64 + 4 * P;
            cases.push_back({"tree past the slab", h});
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_what);
                writeHeader(*prefix(), A, MIB64, c.m_header);
                EXPECT_EQ(descOf<IOException>([&] { SlabAllocator slab(prefix(), A, MIB64, P, capacity, 0); }),
                          DECODE_ERROR);
            }
            // With the good header back the slab opens and allocates, which shows that the failed
            // attempts changed nothing else.
            writeHeader(*prefix(), A, MIB64, good);
            SlabAllocator slab(prefix(), A, MIB64, P, capacity, 0);
            EXPECT_TRUE(slab.tryAlloc(40, 0, false, 0, 0));
        }

        // At 36 pages the whole data area is a single page, which lets the exact limits be seen: a
        // page fits, one byte more does not, and after that not even 8 bytes do.
        TEST_F(SlabAllocatorTest, SmallestSlabFillsItsOnePageAndRefusesMore)
        {
            auto slab = format(36 * P);
            EXPECT_EQ(slab->getRemainingCapacity(), P);
            EXPECT_FALSE(slab->tryAlloc(P + 1, 0, false, 0, 0));
            // Aligned, a page would need a page more of room.
            EXPECT_FALSE(slab->tryAlloc(P, 0, true, 0, 0));
            const auto whole = slab->tryAlloc(P, 0, false, 0, 0);
            ASSERT_TRUE(whole);
            EXPECT_EQ(*whole, A);
            EXPECT_FALSE(slab->tryAlloc(8, 0, false, 0, 0));
            EXPECT_EQ(slab->getRemainingCapacity(), 0u);
            slab->free(*whole);
            EXPECT_EQ(slab->getRemainingCapacity(), P);
        }

        // Units of equal size share a group that is paid for as a whole. When admin pages come
        // close to the data, freeing one unit of a full group leaves its unused space counted as
        // lost; that amount must return when the group is empty.
        TEST_F(SlabAllocatorTest, EmptiedLostGroupInTheRedZoneGivesBackItsCapacity)
        {
            // 256 MiB: pages past 16384 take counter blocks made on demand, so the
            // admin pages grow down towards data that reaches the end of the data area
            // (blocks 0 to 8 exist from the start).
            constexpr std::uint32_t BIG = 256u << 20;
            auto slab = format(BIG);
            const std::uint64_t capacity = slab->getRemainingCapacity();
            // Room below top, so that the remaining capacity stays above 0.
            const auto low = *slab->tryAlloc(20 * P, 0, false, 0, 0);
            // Together with the first 20 pages this leaves 2 pages of the capacity, and puts the
            // top of the data close to its limit.
            ASSERT_TRUE(slab->tryAlloc(capacity - 22 * P, 0, false, 0, 0));
            const auto first = *slab->tryAlloc(40, 0, false, 0, 0);
            // Returns 20 pages far from the top, so the counter blocks made below have capacity to
            // be charged against.
            slab->free(low);
            const std::uint64_t remaining = slab->getRemainingCapacity();
            const std::uint64_t lost = slab->getLostCapacity();
            std::vector<std::uint64_t> group;
            for (int i = 0; i < 8; ++i) {
                group.push_back(*slab->tryAlloc(40, 0, false, 0, 0));
            }
            ASSERT_EQ(group.front(), first + 40);
            // Finds the 8-unit group full and starts a 24-unit one.
            ASSERT_TRUE(slab->tryAlloc(40, 0, false, 0, 0));
            // Touches one page in each of blocks 9 to 20, since a block counts P / 2 pages. Each
            // request makes a new block, so twelve admin pages join the first 14.
            for (std::uint64_t block = 9; block < 21; ++block) {
                ASSERT_FALSE(slab->tryMakeAddressUnique(A + block * (P / 2) * P).isNull());
            }
            ASSERT_EQ(slab->getAdminSpan(), 26u);
            // Red zone now: a freed unit of the full group does not give its stripe back.
            slab->free(group[3]);
            // The group holds 8 units of 40 bytes, and its whole 320 bytes are booked as lost.
            EXPECT_EQ(slab->getLostCapacity(), lost + 320);
            // The group counts as taken whole (320) and lost, less the unit freed.
            EXPECT_EQ(slab->getRemainingCapacity(), remaining - 12 * P - 9 * 40 + 40 - 320);
            for (std::size_t i = 0; i < group.size(); ++i) {
                if (i != 3) {
                    slab->free(group[i]);
                }
            }
            EXPECT_EQ(slab->getLostCapacity(), lost);
            // All eight units are back. What remains charged is the twelve counter blocks and the
            // one 40-byte unit that opened the larger group.
            EXPECT_EQ(slab->getRemainingCapacity(), remaining - 12 * P - 40);
        }

        // Random units are allocated, filled and partly freed, then checked after a reopen for
        // exact sizes, contents and overlap. The map is ordered by address, so comparing each unit
        // with its neighbour is enough to find an overlap.
        TEST_F(SlabAllocatorTest, ReopenedSlabKeepsItsAllocationsAndData)
        {
            auto slab = format();
            std::mt19937 rng(7);
            std::map<std::uint64_t, std::uint64_t> live;
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t size = 8 + rng() % (3 * P);
                const auto at = slab->tryAlloc(size, 0, false, 0, 0);
                ASSERT_TRUE(at);
                live[*at] = size;
                // The contents depend on the unit's address, so bytes written to the wrong unit
                // would show up when read back.
                test::writeByPage(*prefix(), *at, PrefixBench::pattern(size, static_cast<unsigned>(*at)), P);
                if (rng() % 3 == 0) {
                    auto victim = live.begin();
                    std::advance(victim, rng() % live.size());
                    slab->free(victim->first);
                    live.erase(victim);
                }
            }
            const auto remaining = slab->getRemainingCapacity();
            slab = reopen(std::move(slab));
            EXPECT_EQ(slab->getRemainingCapacity(), remaining);
            std::uint64_t end = 0;
            for (const auto &[at, size] : live) {
                SCOPED_TRACE(at);
                ASSERT_GE(at, end) << "overlap";
                end = at + size;
                std::uint64_t found = 0;
                EXPECT_TRUE(slab->isAllocated(at, &found));
                EXPECT_EQ(found, size);
                EXPECT_EQ(test::readByPage(*prefix(), at, size, P),
                          PrefixBench::pattern(size, static_cast<unsigned>(at)));
            }
            // The reopened slab goes on allocating around what is there.
            for (int i = 0; i < 50; ++i) {
                const std::uint64_t size = 8 + rng() % P;
                const auto at = *slab->tryAlloc(size, 0, false, 0, 0);
                // The nearest live units on both sides are compared with the new one; it must end
                // before the next and start after the previous has ended.
                auto next = live.lower_bound(at);
                if (next != live.end()) {
                    EXPECT_LE(at + size, next->first);
                }
                if (next != live.begin()) {
                    auto prev = std::prev(next);
                    EXPECT_LE(prev->first + prev->second, at);
                }
                live[at] = size;
            }
        }

        // The allocator keeps its top and admin span in memory, and these do not follow when the
        // prefix rolls its pages back. reload() reads them again, after which the slab behaves as
        // if the cancelled allocation had never been made.
        TEST_F(SlabAllocatorTest, ReloadDropsWhatTheRolledBackPagesNoLongerHold)
        {
            auto slab = format();
            const auto kept = *slab->tryAlloc(40, 0, false, 0, 0);
            slab->commit();
            m_bench.commit();
            prefix()->beginAtomic();
            // Larger than a page, so it starts at the next page boundary and lifts the top well
            // above the 40 bytes in use before.
            const auto big = *slab->tryAlloc(8 * P, 0, false, 0, 0);
            ASSERT_GT(slab->getTop(), 8 * P);
            prefix()->cancelAtomic();
            slab->reload();
            EXPECT_EQ(slab->getTop(), 40u);
            EXPECT_FALSE(slab->isAllocated(big, nullptr));
            EXPECT_TRUE(slab->isAllocated(kept, nullptr));
            EXPECT_EQ(slab->getAdminSpan(), 14u);
            // The same request gets the same address again, so neither the trees nor the top
            // remember the cancelled unit.
            EXPECT_EQ(*slab->tryAlloc(8 * P, 0, false, 0, 0), big);
        }


        // FNV-1a over 64-bit words, in order.
        struct Fnv
        {
            std::uint64_t m_value = 14695981039346656037ull;
            // Takes the word's bytes from lowest to highest by shifting, which gives the same sum
            // whatever the machine's byte order.
            void add(std::uint64_t word)
            {
                for (int i = 0; i < 8; ++i) {
                    m_value = (m_value ^ ((word >> (8 * i)) & 0xFF)) * 1099511628211ull;
                }
            }
        };

        // A seeded program of allocations (record-like sizes and a few above a
        // page) and frees, committed and reopened now and then: the addresses it
        // is handed, the slab's admin pages after each commit (its trees, counters
        // and header) and its capacities are what this allocator always gave it.
        TEST_F(SlabAllocatorTest, ASeededProgramGetsTheAddressesAndAdminBytesItAlwaysGot)
        {
            auto slab = format();
            std::mt19937 rng(20261218);
            const std::uint32_t sizes[] = {24, 32, 40, 48, 56, 72, 96, 120, 200, 480, P, P + 1, 3 * P};
            std::vector<std::uint64_t> live;
            Fnv addresses;
            Fnv admin;
            for (int step = 1; step <= 6000; ++step) {
                // About three steps in ten free a random live unit; a step that finds nothing live
                // allocates instead.
                if (rng() % 100 < 30 && !live.empty()) {
                    const std::size_t i = rng() % live.size();
                    slab->free(live[i]);
                    // Fills the gap with the last entry. This changes the order of the list, and
                    // with it which units later steps will free, so it is part of the program
                    // being pinned.
                    live[i] = live.back();
                    live.pop_back();
                } else {
                    // Seven draws in eight choose among the first nine sizes, 24 to 200 bytes. The
                    // others use the full list, where the sizes above a page come in.
                    const std::uint32_t size = sizes[rng() % (rng() % 8 == 0 ? 13 : 9)];
                    const auto address = slab->tryAlloc(size, 0, false, 0, 0);
                    ASSERT_TRUE(address.has_value());
                    addresses.add(*address);
                    live.push_back(*address);
                }
                // Happens four times, at steps 1500, 3000, 4500 and 6000, so later allocations
                // also run on a slab that was read back.
                if (step % 1500 == 0) {
                    slab = reopen(std::move(slab));
                    const std::uint64_t span = slab->getAdminSpan();
                    // The admin pages lie directly below the header's page, so span + 1 pages
                    // counted from the slab's end cover both.
                    const std::uint64_t from = A + MIB64 - (span + 1) * P;
                    auto lock = prefix()->mapRange(from, (span + 1) * P, AccessOptions::read);
                    const auto *bytes = static_cast<const unsigned char *>(lock.getBuffer());
                    for (std::uint64_t i = 0; i < (span + 1) * P; i += 8) {
                        std::uint64_t word;
                        std::memcpy(&word, bytes + i, 8);
                        admin.add(word);
                    }
                    admin.add(slab->getRemainingCapacity());
                    admin.add(slab->getTop());
                }
            }
            // A different first sum means other addresses were handed out. If only the second
            // differs, the addresses are the same but the stored admin bytes, a capacity or the
            // top are not.
            EXPECT_EQ(addresses.m_value, 7512851648155321882ull);
            EXPECT_EQ(admin.m_value, 12206950668439577479ull);
        }
    }
}
