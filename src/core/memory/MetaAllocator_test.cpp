/*
 * Exercises MetaAllocator through its public calls on top of an in-memory bench that can commit,
 * reopen and run atomic sections. An address leads to its slab, the slab's id to its realm, and a
 * free passes from an open section to a deferred list and is performed by the next commit. The
 * early tests fix addresses, realms and refusals. The middle ones cover sections, a refreshing
 * reader, the shared slab cache and reopening. The fixtures at the end work on a slab with a
 * single data page, whose admin pages are made to grow, and on a damaged meta header. Several
 * expected numbers depend on the exact order of the allocations before them, so inserting a call
 * can shift later addresses and ids.
 */
#include "core/memory/MetaAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/BitSpace.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "support/AllocationAnswers.hpp"
#include "support/MetaBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::descOf;
        using test::MetaBench;

        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t MiB = 1024 * 1024;
        // Slab size used for the layout: slabs lie side by side, so the slab with id n begins n *
        // S after SLAB0.
        constexpr std::uint64_t S = 64 * MiB;
        // Slab 0 begins at page 5 (5 * 4096 = 0x5000), behind the header and the first meta pages.
        // With S as above, id 2 begins at SLAB0 + 2 * S.
        constexpr std::uint64_t SLAB0 = 0x5000;

        // The address appears in decimal and the newline is part of the text, because the tests
        // compare the whole description. For 0x5004 the result is "Invalid address: 20484"
        // followed by the newline.
        std::string invalidAddress(std::uint64_t address)
        {
            return "Invalid address: " + std::to_string(address) + "\n";
        }

        TEST(MetaAllocatorTest, EachRealmMakesItsFirstSlabOnFirstUse)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            // Opening makes no slab. The first address is known all the same, since it follows
            // from the layout and not from an existing slab.
            EXPECT_EQ(meta.getSlabCount(), 0u);
            EXPECT_EQ(meta.getFirstAddress(), SLAB0);
            const auto a0 = meta.alloc(40, 0, false, 0, 0);
            EXPECT_EQ(a0, SLAB0);
            EXPECT_EQ(meta.getSlabCount(), 1u);
            // The two realms share one row of slabs, even ids for realm 0 and odd ids for realm 1.
            // The first slab of realm 1 therefore has id 1 and lies in the second stretch of S
            // bytes.
            const auto a1 = meta.alloc(40, 0, false, 1, 0);
            EXPECT_GE(a1, SLAB0 + S);
            EXPECT_LT(a1, SLAB0 + 2 * S);
            EXPECT_EQ(meta.getSlabId(a0), 0u);
            EXPECT_EQ(meta.getSlabId(a1), 1u);
            EXPECT_EQ(meta.getSlabCount(), 2u);
            // A slab reserved in realm 0 takes the next id of that realm.
            const auto reserved = meta.reserveNewSlab(0);
            // The next id of realm 0 is 2, not 1, whatever realm 1 holds. Ids can have gaps, so
            // the slab count must not be used as the next id.
            EXPECT_EQ(reserved->getAddress(), SLAB0 + 2 * S);
            EXPECT_EQ(meta.getSlabCount(), 3u);
        }

        // A realm given by the caller is checked against the one the address belongs to. Lookups
        // answer a mismatch, or a realm that does not exist, with BadAddressException, while
        // allocating or reserving in realm 2 gives std::out_of_range.
        TEST(MetaAllocatorTest, FormsWithARealmRefuseTheOtherRealm)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const auto a0 = meta.alloc(40, 0, false, 0, 0);
            const auto a1 = meta.alloc(48, 0, false, 1, 0);
            const std::string refused = "Invalid address accessed\n";
            std::uint64_t size = 0;
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.findAllocation(a1 + 5, 0); }), refused);
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.getAllocSize(a1, 0); }), refused);
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.isAllocated(a1, 0, &size); }), refused);
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.findAllocation(a0, 1); }), refused);
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.getAllocSize(a0, 2); }), refused);

            // Without a realm the lookup works it out from the address. Offset 5 lies inside the
            // 48 bytes, and findAllocation goes back to the start of the unit.
            EXPECT_EQ(meta.findAllocation(a1 + 5).m_address, a1);
            EXPECT_EQ(meta.findAllocation(a1 + 5).m_size, 48u);
            EXPECT_EQ(meta.findAllocation(a1 + 5, 1).m_address, a1);
            EXPECT_EQ(meta.getAllocSize(a1, 1), 48u);
            EXPECT_TRUE(meta.isAllocated(a0, 0, &size));
            EXPECT_EQ(size, 40u);
            EXPECT_THROW(meta.tryAlloc(40, 0, false, 2, 0), std::out_of_range);
            EXPECT_THROW(meta.reserveNewSlab(2), std::out_of_range);
        }

        // An inner or unallocated address of a slab is refused by its own value,
        // whichever slab and realm hold it.
        TEST(MetaAllocatorTest, RefusalsNameTheCallersAddress)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const auto a0 = meta.alloc(40, 0, false, 0, 0);
            const auto a1 = meta.alloc(48, 0, false, 1, 0);
            ASSERT_GE(a1, SLAB0 + S);
            // Two addresses inside a unit, one in each realm, and one far behind the 48 bytes at
            // a1 where nothing was allocated. getAllocSize and isAllocated take the start of a
            // unit and nothing else, so they refuse an inner address just as they refuse an empty
            // one.
            for (const auto address : {a0 + 4, a1 + 4, a1 + 4000}) {
                SCOPED_TRACE(address);
                EXPECT_EQ(descOf<BadAddressException>([&] { meta.getAllocSize(address); }), invalidAddress(address));
                const std::uint8_t realm = address >= SLAB0 + S ? 1 : 0;
                EXPECT_EQ(descOf<BadAddressException>([&] { meta.getAllocSize(address, realm); }),
                          invalidAddress(address));
                EXPECT_FALSE(meta.isAllocated(address, nullptr));
            }
            // Only the empty address is tried here, because findAllocation accepts inner ones: a1
            // + 4 would resolve to a1.
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.findAllocation(a1 + 4000); }), invalidAddress(a1 + 4000));
        }

        // A unique address is the plain address shifted left by 14 bits, with a counter kept per
        // page in the low 14 bits. For the first unit at 0x5000 that is 0x14000000 | 1 =
        // 0x14000001; the second, at 0x5028 with id 2, gives 0x140A0002.
        TEST(MetaAllocatorTest, UniqueAddressesCarryThePagesNextId)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const std::uint64_t u1 = meta.allocUnique(40);
            const std::uint64_t u2 = meta.allocUnique(40);
            EXPECT_EQ(u1, (SLAB0 << 14) | 1);
            EXPECT_EQ(u2, ((SLAB0 + 40) << 14) | 2);
            // Another page counts from 1.
            const auto big = meta.alloc(3 * P);
            EXPECT_EQ(big % P, 0u);
            const std::uint64_t on_big = meta.allocUnique(3 * P);
            EXPECT_EQ(on_big & 0x3FFF, 1u);
            EXPECT_EQ((on_big >> 14) % P, 0u);
            // Back on the first page the count goes on with 3: the unique allocation on another
            // page in between did not touch it.
            EXPECT_EQ(meta.allocUnique(40), ((SLAB0 + 80) << 14) | 3);
            // Freeing takes the plain address; a page's ids never go back.
            meta.free(u1 >> 14);
            EXPECT_FALSE(meta.isAllocated(u1 >> 14, nullptr));
            m.commit();
            // Three ids were given out on this page, so the next is 4 even though a unit was freed
            // and the free committed. The page is compared rather than the exact address, since
            // the unit may land in the freed place or elsewhere on the page.
            const std::uint64_t u4 = meta.allocUnique(40);
            EXPECT_EQ((u4 >> 14) / P, SLAB0 / P);
            EXPECT_EQ(u4 & 0x3FFF, 4u);
        }

        // A free is visible to lookups at once, but its space stays taken until the commit. Both
        // halves matter: the address is refused straight away, yet it must not be handed out again
        // before the commit.
        TEST(MetaAllocatorTest, FreesWaitForTheNextCommit)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const auto a = meta.alloc(40);
            const auto b = meta.alloc(40);
            meta.free(a);
            EXPECT_FALSE(meta.isAllocated(a, nullptr));
            EXPECT_EQ(descOf<BadAddressException>([&] { meta.findAllocation(a + 3); }), invalidAddress(a + 3));
            EXPECT_EQ(meta.getDeferredFreeCount(), 1u);
            // Freed twice before the commit: performed once.
            meta.free(a);
            EXPECT_EQ(meta.getDeferredFreeCount(), 1u);
            // The 40 bytes at a are the smallest blank a new group of 24 fits in, once freed.
            EXPECT_NE(meta.alloc(24), a);
            m.commit();
            EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
            // 16 is a size not allocated before in this test, so it needs a new group, and the
            // freed bytes at a can now hold it. Another unit of 24 could have gone to a group for
            // that size and would prove nothing about a.
            EXPECT_EQ(meta.alloc(16), a);
            EXPECT_TRUE(meta.isAllocated(b, nullptr));
        }

        // While a section is open a free is held by the section: the address still counts as
        // allocated and the deferred count stays 0. The outermost end turns it into an ordinary
        // deferred free, which then needs a commit like the others.
        TEST(MetaAllocatorTest, FreesInsideASectionWaitForItsEnd)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const auto a = meta.alloc(40);
            const auto b = meta.alloc(40);
            m.commit();
            m.beginAtomic();
            meta.free(a);
            EXPECT_TRUE(meta.isAllocated(a, nullptr));
            EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
            // A commit inside the section performs nothing.
            meta.commit();
            EXPECT_TRUE(meta.isAllocated(a, nullptr));
            m.endAtomic();
            EXPECT_FALSE(meta.isAllocated(a, nullptr));
            EXPECT_EQ(meta.getDeferredFreeCount(), 1u);
            m.commit();
            EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
            EXPECT_FALSE(meta.isAllocated(a, nullptr));

            // A cancelled section forgets its frees and its allocations.
            m.beginAtomic();
            meta.free(b);
            const auto c = meta.alloc(64);
            EXPECT_TRUE(meta.isAllocated(c, nullptr));
            m.cancelAtomic();
            EXPECT_EQ(meta.getAtomicDepth(), 0u);
            EXPECT_TRUE(meta.isAllocated(b, nullptr));
            EXPECT_FALSE(meta.isAllocated(c, nullptr));
            // A commit after the cancel would perform the free of b if the cancelled section had
            // left it on the deferred list.
            m.commit();
            EXPECT_TRUE(meta.isAllocated(b, nullptr));
        }

        // Lookups inside a section keep copies of the groups as the section changed
        // them (units taken in a group, a new group): once it is cancelled, every
        // answer is the one given before it.
        TEST(MetaAllocatorTest, LookupsAfterACancelledSectionAnswerAsBeforeIt)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            std::vector<std::uint64_t> units;
            for (int i = 0; i < 3; ++i) {
                units.push_back(meta.alloc(40));
            }
            m.commit();
            std::vector<std::uint64_t> probes;
            // 256 probes, one every 8 bytes over 2048 bytes, so that starts of units, inner
            // addresses and empty space all take part in the comparison.
            for (std::uint64_t address = units.front(); address < units.front() + 2048; address += 8) {
                probes.push_back(address);
            }
            const auto before = test::allocationAnswers(meta, probes);
            m.beginAtomic();
            for (int i = 0; i < 4; ++i) {
                meta.alloc(40);
            }
            meta.alloc(24);
            meta.alloc(24);
            // Guards the test itself. If the probes did not see the section's allocations, the
            // equality after the cancel would hold without showing anything.
            ASSERT_NE(test::allocationAnswers(meta, probes), before);
            m.cancelAtomic();
            EXPECT_EQ(test::allocationAnswers(meta, probes), before);

            // The same around a nested section cancelled inside one that ends.
            m.beginAtomic();
            // Allocated in the outer section, so the state to return to after the inner cancel is
            // the one that includes this unit, not the last committed one.
            const auto kept = meta.alloc(40);
            const auto outer = test::allocationAnswers(meta, probes);
            m.beginAtomic();
            meta.alloc(40);
            meta.alloc(56);
            ASSERT_NE(test::allocationAnswers(meta, probes), outer);
            m.cancelAtomic();
            EXPECT_EQ(test::allocationAnswers(meta, probes), outer);
            m.endAtomic();
            EXPECT_EQ(meta.getAllocSize(kept), 40u);
            // Ending the outer section must not change the answers either; they are already those
            // of the state being kept.
            EXPECT_EQ(test::allocationAnswers(meta, probes), outer);
        }

        // A cancelled inner section drops the slab it touched; a lookup then opens
        // the slab again from the outer section's pages. Cancelling the outer
        // section too must not leave that instance, and an allocation of the outer
        // section with it.
        TEST(MetaAllocatorTest, ASlabOpenedInsideACancelledSectionIsForgotten)
        {
            MetaBench m(128 * P);
            MetaAllocator &meta = *m.m_meta;
            meta.alloc(40, 0, false, 0, 0);
            m.commit();
            m.beginAtomic();
            const auto outer = meta.alloc(40, 0, false, 0, 0);
            m.beginAtomic();
            const auto inner = meta.alloc(40, 0, false, 0, 0);
            m.cancelAtomic();
            EXPECT_FALSE(meta.isAllocated(inner, nullptr));
            // This lookup is the step that matters: it opens the slab again while the outer
            // section is still active, so the new instance sees the unit called outer.
            EXPECT_TRUE(meta.isAllocated(outer, nullptr));
            m.cancelAtomic();
            EXPECT_FALSE(meta.isAllocated(outer, nullptr));
            // Allocating and committing work on the slab as it was last committed. An instance
            // left over from the outer section would still count the cancelled unit, and its
            // records would not match the pages being written.
            meta.alloc(40, 0, false, 0, 0);
            EXPECT_NO_THROW(m.commit());
        }

        // The allocator alone around the prefix's section, with nobody committing or
        // detaching it: records changed just before the section and a slab added
        // inside it must be gone with the section's pages.
        TEST(MetaAllocatorTest, ACancelledSectionLeavesNoTraceWithoutOutsideCommitOrDetach)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const auto a = meta.alloc(40, 0, false, 0, 0);
            m.commit();
            // Changed in this transaction: its pages stay mapped for writing.
            const auto b = meta.alloc(40, 0, false, 0, 0);
            // The sections are opened on the allocator and the prefix directly, without the
            // bench's own beginAtomic. The allocator opens first, and on a cancel it closes last,
            // after the prefix has dropped the section's pages.
            meta.beginAtomic();
            m.prefix().beginAtomic();
            const auto c = meta.alloc(40, 0, false, 0, 0);
            const auto d = meta.alloc(40, 0, false, 1, 0);
            EXPECT_EQ(meta.getSlabCount(), 2u);
            m.prefix().cancelAtomic();
            meta.cancelAtomic();
            EXPECT_TRUE(meta.isAllocated(a, nullptr));
            EXPECT_TRUE(meta.isAllocated(b, nullptr));
            EXPECT_FALSE(meta.isAllocated(c, nullptr));
            EXPECT_FALSE(meta.isAllocated(d, nullptr));
            EXPECT_EQ(meta.getSlabCount(), 1u);
            std::vector<std::uint32_t> ids;
            // The id list is checked besides the count: the slab that realm 1 gained inside the
            // section must be gone from the catalogue as well.
            meta.forAllSlabs([&](const SlabAllocator &, std::uint32_t id) { ids.push_back(id); });
            EXPECT_EQ(ids, std::vector<std::uint32_t>{0});
            // The same requests give the same addresses as inside the section, so the cancel
            // restored the free space and not just the lookups. For d the slab of realm 1 is made
            // anew and takes id 1 again.
            EXPECT_EQ(meta.alloc(40, 0, false, 0, 0), c);
            EXPECT_EQ(meta.alloc(40, 0, false, 1, 0), d);
            m.commit();
            m.reopen();
            EXPECT_TRUE(m.m_meta->isAllocated(c, nullptr));
            EXPECT_TRUE(m.m_meta->isAllocated(d, nullptr));
            EXPECT_EQ(m.m_meta->getSlabCount(), 2u);
        }

        // A record deleted inside a section keeps its allocation until the
        // outermost end, and the allocator tells which: a cancel gives the
        // address back, an end leaves its free to the flush.
        TEST(MetaAllocatorTest, FreesInsideOpenSectionsAreToldUntilTheyEndOrAreCancelled)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            const auto a = meta.alloc(40, 0, false, 1, 0);
            const auto b = meta.alloc(40, 0, false, 1, 0);
            m.commit();
            // The cancelling round runs first because it leaves a allocated for the second round.
            // The ending round then frees it for good, so the order of the two values cannot be
            // swapped.
            for (const bool cancel : {true, false}) {
                EXPECT_FALSE(meta.isFreedInSection(a));
                meta.beginAtomic();
                m.prefix().beginAtomic();
                meta.free(a);
                EXPECT_TRUE(meta.isFreedInSection(a));
                // The two answers differ on purpose: isAllocated still says yes because a cancel
                // could bring the record back, and isFreedInSection is what tells that it was
                // freed meanwhile.
                EXPECT_TRUE(meta.isAllocated(a, 1, nullptr));
                meta.beginAtomic();
                m.prefix().beginAtomic();
                meta.free(b);
                EXPECT_TRUE(meta.isFreedInSection(b));
                // The inner cancel gives back only its own free.
                m.prefix().cancelAtomic();
                meta.cancelAtomic();
                EXPECT_FALSE(meta.isFreedInSection(b));
                EXPECT_TRUE(meta.isFreedInSection(a));
                // Not handed out again while the section may still be cancelled.
                EXPECT_NE(meta.alloc(40, 0, false, 1, 0), a);
                if (cancel) {
                    m.prefix().cancelAtomic();
                    meta.cancelAtomic();
                    EXPECT_TRUE(meta.isAllocated(a, 1, nullptr));
                } else {
                    // On an end the allocator goes first, while the prefix's section is still
                    // open; on a cancel the prefix goes first. The tests that drive both directly
                    // keep to this order.
                    meta.endAtomic();
                    m.prefix().endAtomic();
                    EXPECT_FALSE(meta.isAllocated(a, 1, nullptr));
                }
                // False after both endings, for different reasons: after the cancel the free is
                // forgotten, after the end it has moved to the deferred list and isAllocated
                // already denies the address.
                EXPECT_FALSE(meta.isFreedInSection(a));
                EXPECT_TRUE(meta.isAllocated(b, 1, nullptr));
            }
            m.commit();
            m.reopen();
            EXPECT_FALSE(m.m_meta->isAllocated(a, 1, nullptr));
            EXPECT_TRUE(m.m_meta->isAllocated(b, 1, nullptr));
        }

        // Nested sections ended around the prefix's own, with nobody detaching the
        // allocator: what they allocated is merged and committed whole.
        TEST(MetaAllocatorTest, EndedSectionsKeepTheirRecordsWithoutOutsideCommitOrDetach)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            std::vector<std::uint64_t> kept;
            kept.push_back(meta.alloc(40, 0, false, 0, 0));
            m.commit();
            kept.push_back(meta.alloc(40, 0, false, 0, 0));
            meta.beginAtomic();
            m.prefix().beginAtomic();
            kept.push_back(meta.alloc(40, 0, false, 0, 0));
            meta.beginAtomic();
            m.prefix().beginAtomic();
            // The first record of realm 1, so its slab comes into being inside the inner section
            // and has to pass through two ends before the commit stores it.
            kept.push_back(meta.alloc(40, 0, false, 1, 0));
            kept.push_back(meta.alloc(40, 0, false, 0, 0));
            meta.endAtomic();
            m.prefix().endAtomic();
            kept.push_back(meta.alloc(40, 0, false, 1, 0));
            meta.endAtomic();
            m.prefix().endAtomic();
            kept.push_back(meta.alloc(40, 0, false, 0, 0));
            m.commit();
            m.reopen();
            for (const auto address : kept) {
                EXPECT_TRUE(m.m_meta->isAllocated(address, nullptr)) << address;
            }
            EXPECT_EQ(m.m_meta->getSlabCount(), 2u);
            // A fresh allocation must avoid the kept units. This catches a merge that kept the
            // records readable but lost the note that their space is taken.
            const auto next = m.m_meta->alloc(40, 0, false, 0, 0);
            EXPECT_EQ(std::count(kept.begin(), kept.end(), next), 0);
        }

        // A reader walks many records of many sizes in address order (its lookups
        // copy whole group nodes), the writer frees some and takes new units, some
        // in the freed space, and commits; after the refresh every answer of the
        // reader is the writer's, the freed units refused.
        TEST(MetaAllocatorTest, AReaderAnswersAsTheWriterAfterEachRefresh)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            // A fixed seed makes the run repeatable. Values are reduced with % and not with a
            // standard distribution, whose results may differ between library implementations.
            std::mt19937 rng(4242);
            std::map<std::uint64_t, std::uint32_t> live;
            // Sizes are multiples of 8 from 8 to 512: a remainder of 0 gives 8 * 1 = 8 and 63
            // gives 8 * 64 = 512. The map keeps the records in address order for the walk and
            // remembers the size expected for each.
            const auto take = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    const std::uint32_t size = 8 * (1 + rng() % 64);
                    live.emplace(meta.alloc(size, 0, false, 0, 0), size);
                }
            };
            take(600);
            m.commit();
            auto reader_prefix = m.m_bench.openReader();
            // A cache of its own keeps the reader's slabs (and what they hold) open.
            Recycler<SlabItem> reader_cache(256);
            MetaAllocator reader(reader_prefix, &reader_cache, true);
            const auto check = [&](const char *when) {
                SCOPED_TRACE(when);
                for (const auto &[address, size] : live) {
                    std::uint64_t found = 0;
                    ASSERT_TRUE(reader.isAllocated(address, &found)) << address;
                    ASSERT_EQ(found, size) << address;
                    ASSERT_EQ(reader.getAllocSize(address), size) << address;
                    // The last byte of the unit must still resolve to its start. For a unit of 24
                    // at address x, x + 23 is asked, one byte before whatever follows.
                    ASSERT_EQ(reader.findAllocation(address + size - 1).m_address, address) << address;
                }
            };
            // An ASSERT in the lambda ends just the lambda. The wrapper passes the failure on, so
            // the rounds do not continue after a wrong first walk.
            ASSERT_NO_FATAL_FAILURE(check("first walk"));
            for (int round = 0; round < 4; ++round) {
                std::vector<std::uint64_t> freed;
                for (auto it = live.begin(); it != live.end();) {
                    if (rng() % 3 == 0) {
                        // Frees about a third of the records. The address is used for the free and
                        // the list before erase, which invalidates this iterator and returns the
                        // next one.
                        meta.free(it->first);
                        freed.push_back(it->first);
                        it = live.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Frees wait for the commit; the new units may open the freed space
                // only after it.
                m.commit();
                take(150);
                m.commit();
                // The reader's copies still show the old state: walked again first.
                reader.detach();
                ASSERT_TRUE(reader_prefix->beginRefresh());
                ASSERT_NE(reader_prefix->completeRefresh(), 0u);
                ASSERT_NO_FATAL_FAILURE(check("after refresh"));
                for (const std::uint64_t address : freed) {
                    // The writer may have given the freed address to a new unit in this round.
                    // Such an address is live again and was compared in the check above.
                    if (live.count(address) != 0) {
                        continue;
                    }
                    // Holds too when a new, larger unit now covers the freed address somewhere in
                    // its middle: inner addresses are refused with the same text as empty ones.
                    ASSERT_FALSE(reader.isAllocated(address, nullptr)) << address;
                    ASSERT_EQ(descOf<BadAddressException>([&] { reader.getAllocSize(address); }),
                              invalidAddress(address));
                }
            }
            reader.close();
        }

        // The visit goes realm by realm, not by address or by time of creation. Realm 1 gets its
        // slab first here, yet the expected order is 0, 2, 1, 3.
        TEST(MetaAllocatorTest, ForAllSlabsGivesEachSlabWithItsId)
        {
            MetaBench m;
            MetaAllocator &meta = *m.m_meta;
            meta.alloc(40, 0, false, 1, 0);
            meta.alloc(40, 0, false, 0, 0);
            meta.reserveNewSlab(0);
            meta.reserveNewSlab(1);
            std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
            meta.forAllSlabs(
                [&](const SlabAllocator &slab, std::uint32_t id) { seen.emplace_back(id, slab.getAddress()); });
            // Gives the address for a slab id from the layout alone, so the addresses reported by
            // the slabs are compared with a separate calculation.
            const auto address = getSlabAddressFunction(MetaAllocator::META_HEADER_SIZE, P, S);
            const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {
                {0, address(0)}, {2, address(2)}, {1, address(1)}, {3, address(3)}};
            EXPECT_EQ(seen, expected);
        }

        // Two allocators over different prefixes put their slabs into one cache. Their layouts are
        // alike, so slabs of both lie at the same addresses and the address alone cannot tell
        // whose slab an item holds.
        TEST(MetaAllocatorTest, CloseDropsOnlyItsOwnSlabsFromTheSharedCache)
        {
            MetaBench m;
            test::PrefixBench other_bench;
            MetaAllocator::formatPrefix(other_bench.m_prefix, P, S);
            auto other = std::make_shared<MetaAllocator>(other_bench.m_prefix, &m.m_cache, true);
            m.m_meta->alloc(40, 0, false, 0, 0);
            other->alloc(40, 0, false, 0, 0);
            other->alloc(40, 0, false, 1, 0);
            m.m_meta->alloc(40, 0, false, 1, 0);
            EXPECT_EQ(m.m_cache.size(), 4u);
            EXPECT_EQ(other->getSlabRecyclerPtr(), &m.m_cache);
            other->close();
            // Two slabs of each allocator were cached, and closing one takes away its two. The
            // loop after this checks that the remaining ones belong to the other prefix, which the
            // count by itself would not show.
            EXPECT_EQ(m.m_cache.size(), 2u);
            m.m_cache.forEach([&](const SlabItem &item) { EXPECT_EQ(item.m_slab->getPrefix(), m.m_bench.m_prefix); });
        }

        TEST(MetaAllocatorTest, AllocationsAndReservedSlabsSurviveReopening)
        {
            MetaBench m;
            const auto a = m.m_meta->alloc(5000, 0, true, 0, 0);
            m.write(a, 5000, 7);
            const auto reserved = m.m_meta->reserveNewSlab(0)->getAddress();
            m.commit();
            m.reopen();
            std::uint64_t size = 0;
            EXPECT_TRUE(m.m_meta->isAllocated(a, &size));
            EXPECT_EQ(size, 5000u);
            // firstWrongByte gives the length when every byte matches, so 5000 here means that no
            // byte differs.
            EXPECT_EQ(m.firstWrongByte(a, 5000, 7), 5000u);
            EXPECT_EQ(m.m_meta->getSlabCount(), 2u);
            const auto slab = m.m_meta->openReservedSlab(reserved, S);
            EXPECT_EQ(slab->getAddress(), reserved);
            // The reserved slab belongs to realm 0 as well but does not add its room: counted in,
            // it would lift the value well above the size of one slab less 5000 bytes.
            EXPECT_LT(m.m_meta->getRemainingCapacity(0), S - 5000);
        }

        // Enough slabs that both catalogue trees of both realms grow nodes on later
        // meta pages; a reopened allocator must place new nodes after them.
        TEST(MetaAllocatorTest, ReopeningContinuesAfterTheHighestMetaPageInUse)
        {
            constexpr std::uint64_t SMALL_P = 2048;
            // Small pages of 2048 bytes and slabs of 64 pages, so that the catalogue trees need
            // further nodes after a moderate number of slabs.
            MetaBench m(64 * SMALL_P, 8, SMALL_P);
            std::vector<std::uint32_t> expected[2];
            auto reserve = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    for (std::uint8_t realm : {0, 1}) {
                        const auto slab = m.m_meta->reserveNewSlab(realm);
                        expected[realm].push_back(m.m_meta->getSlabId(slab->getAddress()));
                    }
                }
            };
            auto check = [&] {
                std::vector<std::uint32_t> seen[2];
                // Splitting by id % 2 gives the realm, as even ids belong to realm 0. Each realm's
                // slabs must come back in the order they were reserved.
                m.m_meta->forAllSlabs([&](const SlabAllocator &, std::uint32_t id) { seen[id % 2].push_back(id); });
                EXPECT_EQ(seen[0], expected[0]);
                EXPECT_EQ(seen[1], expected[1]);
            };
            reserve(100);
            m.commit();
            m.reopen();
            check();
            // The second batch is reserved by a reopened allocator. Nodes placed over pages
            // already in use would damage the entries of the first batch, which the next check
            // reads again.
            reserve(100);
            m.commit();
            m.reopen();
            check();
            EXPECT_EQ(m.m_meta->getSlabCount(), 400u);
            for (std::uint32_t i = 0; i < 200; ++i) {
                // 100 slabs for each realm in two batches make 200 a realm. The ids must run on
                // without a gap across the reopening: entry 100 of realm 0 is 200, that of realm 1
                // is 201.
                ASSERT_EQ(expected[0][i], 2 * i);
                ASSERT_EQ(expected[1][i], 2 * i + 1);
            }
        }

        // The smallest slab: 36 pages, one of them data. Its admin pages are made to
        // reach down towards the data (as grown trees would) through a bitset space
        // of its own over the slab's bitset, before the prefix is opened again.
        struct SmallestSlab : public ::testing::Test
        {
            static constexpr std::uint64_t SMALL = 36 * P;
            MetaBench m_meta{SMALL};
            // The 89 units of 40 bytes the one data page takes: groups of 1, 8, 24 and 56.
            std::vector<std::uint64_t> m_units;

            void SetUp() override
            {
                // The order of allocation fixes which group a unit is in: index 0 is the group of
                // 1, 1 to 8 the group of 8, 9 to 32 the group of 24 and 33 to 88 the group of 56.
                // Together they take 89 * 40 = 3560 bytes of the page. The tests below choose
                // their ranges by these indices.
                for (int i = 0; i < 1 + 8 + 24 + 56; ++i) {
                    m_units.push_back(m_meta.m_meta->alloc(40));
                    ASSERT_EQ(m_meta.m_meta->getSlabId(m_units.back()), 0u);
                }
                EXPECT_EQ(m_units[1], SLAB0 + 40);
                m_meta.commit();
            }

            // Admin pages in use from 14 (as formatted) to `span`, then reopened.
            void growAdminTo(std::uint64_t span)
            {
                {
                    // The space lives in a block of its own, so it is gone before the commit and
                    // the reopening, and the allocator then finds the larger admin area in the
                    // stored bitset. Growing to 25 takes 25 - 14 = 11 pages, to 33 it takes 19.
                    BitSpace<16384u> space(m_meta.m_bench.m_prefix, SlabAllocator::headerAddr(SLAB0, SMALL), P, -1);
                    for (std::uint64_t i = 14; i < span; ++i) {
                        ASSERT_TRUE(space.getBitsetAllocator().tryAlloc(P, 0, false, 0, 0));
                    }
                }
                m_meta.commit();
                m_meta.reopen();
            }

            std::uint64_t lost()
            {
                // Stays 0 as well when slab 0 does not exist, so a result of 0 does not by itself
                // show that the slab is there.
                std::uint64_t result = 0;
                m_meta.m_meta->forAllSlabs([&](const SlabAllocator &slab, std::uint32_t id) {
                    if (id == 0) {
                        result = slab.getLostCapacity();
                    }
                });
                return result;
            }

            // Frees the units from first up to but not including last. The commit belongs to the
            // step, because capacities and slabs change when the frees are performed and not when
            // they are requested.
            void freeAndCommit(std::size_t first, std::size_t last)
            {
                for (std::size_t i = first; i < last; ++i) {
                    m_meta.m_meta->free(m_units[i]);
                }
                m_meta.commit();
            }
        };

        // Frees that alternate between slabs and realms, with one at a meta page
        // (which no slab takes) among them, each reach their own slab: once every
        // record is freed, every slab is dropped.
        TEST(MetaAllocatorTest, FreesAlternatingBetweenSlabsEachReachTheirOwnSlab)
        {
            MetaBench m{SmallestSlab::SMALL};
            MetaAllocator &meta = *m.m_meta;
            std::map<std::uint32_t, std::vector<std::uint64_t>> by_slab;
            std::size_t count = 0;
            for (std::uint8_t realm : {0, 1}) {
                // Fills slabs of one realm until a record lands in the third: ids 0, 2, 4 for
                // realm 0 and 1, 3, 5 for realm 1. The last slab of each realm thus holds a single
                // record.
                for (std::uint32_t last = realm; last < 4u + realm;) {
                    const auto address = meta.alloc(40, 0, false, realm, 0);
                    last = meta.getSlabId(address);
                    by_slab[last].push_back(address);
                    ++count;
                }
            }
            ASSERT_EQ(by_slab.size(), 6u);
            ASSERT_EQ(meta.getSlabCount(), 6u);
            m.commit();

            // 0x5000 - 4 * 4096 = 0x1000, a page in front of the first slab.
            const std::uint64_t meta_page = SLAB0 - 4 * P;
            // SMALL / 40 is an upper bound for the records in one slab, so the loop reaches them
            // all. Each pass frees one record in every slab that still has some, in id order,
            // which changes slab and realm from one free to the next.
            for (std::size_t i = 0; i < SmallestSlab::SMALL / 40; ++i) {
                for (const auto &[id, addresses] : by_slab) {
                    if (i < addresses.size()) {
                        meta.free(addresses[i]);
                    }
                    if (i == 0 && id == 2) {
                        meta.free(meta_page);
                    }
                }
            }
            // The free at the meta page is accepted and counted like the others, hence the + 1. It
            // lies between frees that belong to slabs, so the commit must pass over it without
            // losing its place.
            EXPECT_EQ(meta.getDeferredFreeCount(), count + 1);
            for (const auto &[id, addresses] : by_slab) {
                for (std::uint64_t address : addresses) {
                    ASSERT_FALSE(meta.isAllocated(address, nullptr)) << id;
                }
            }
            m.commit();
            EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
            EXPECT_EQ(meta.getSlabCount(), 0u);
            // With every slab dropped the ids start again from the beginning: realm 1 takes id 1,
            // one slab size behind SLAB0, and realm 0 takes id 0.
            EXPECT_EQ(meta.alloc(40, 0, false, 1, 0), SLAB0 + SmallestSlab::SMALL);
            EXPECT_EQ(meta.alloc(40), SLAB0);
        }

        // The admin pages are left as formatted here. Emptied groups give their space back, and
        // when the last record is gone the slab itself goes.
        TEST_F(SmallestSlab, InTheGreenZoneTheEmptiedLastSlabIsDropped)
        {
            freeAndCommit(0, m_units.size());
            EXPECT_EQ(m_meta.m_meta->getSlabCount(), 0u);
        }

        // With admin pages up to 25, a full group that loses a unit is counted as lost in its
        // whole size, 8 * 40 = 320 bytes, while the freed unit itself adds 40 to the remaining
        // capacity. Emptying the group must take back exactly those 320, or the count would drift
        // with every such cycle.
        TEST_F(SmallestSlab, InTheRedZoneAnEmptiedLostGroupGivesBackWhatItCounted)
        {
            growAdminTo(25);
            const std::uint64_t remaining = m_meta.m_meta->getRemainingCapacity(0);
            ASSERT_EQ(lost(), 0u);
            // A unit of the full 8-unit group: no stripe comes back, the group counts as lost.
            freeAndCommit(4, 5);
            EXPECT_EQ(lost(), 320u);
            EXPECT_EQ(m_meta.m_meta->getRemainingCapacity(0), remaining + 40 - 320);
            // The rest of the group: units 1 to 3 and 5 to 8, as 4 is already free. The group's 8
            // units then add 320 to the capacity measured at the start.
            freeAndCommit(1, 4);
            freeAndCommit(5, 9);
            EXPECT_EQ(lost(), 0u);
            EXPECT_EQ(m_meta.m_meta->getRemainingCapacity(0), remaining + 320);
            EXPECT_FALSE(m_meta.m_meta->isAllocated(m_units[4], nullptr));
            // Unit 9 is the first of the group of 24 and must not be touched by the removal of the
            // group before it.
            EXPECT_TRUE(m_meta.m_meta->isAllocated(m_units[9], nullptr));
        }

        // With admin pages up to 33 the emptied groups are left in place, so the slab is not
        // dropped although no record in it is live. The units must be refused all the same.
        TEST_F(SmallestSlab, InTheCriticalZoneEmptiedGroupsStayAndSoDoesTheSlab)
        {
            growAdminTo(33);
            freeAndCommit(0, m_units.size());
            EXPECT_EQ(m_meta.m_meta->getSlabCount(), 1u);
            for (std::uint64_t unit : m_units) {
                EXPECT_FALSE(m_meta.m_meta->isAllocated(unit, nullptr)) << unit;
            }
            // Nothing new fits below the admin pages: the next record takes a new slab.
            EXPECT_EQ(m_meta.m_meta->getSlabId(m_meta.m_meta->alloc(40)), 2u);
            m_meta.commit();
            m_meta.reopen();
            EXPECT_EQ(m_meta.m_meta->getSlabCount(), 2u);
        }

        // Bare prefix with a formatted and committed header, without an allocator on it, so that a
        // test can replace the header before anything reads it.
        struct DamagedHeader : public ::testing::Test
        {
            test::PrefixBench m_bench;

            void SetUp() override
            {
                MetaAllocator::formatPrefix(m_bench.m_prefix, P, S);
                m_bench.commit();
            }

            o_meta_header stored() { return MetaAllocator::getMetaHeader(m_bench.m_prefix); }

            // Overwrites the header at address 0, commits, and opens the prefix again, so that the
            // next allocator reads the stored bytes.
            void store(const o_meta_header &header)
            {
                std::vector<std::byte> bytes(sizeof(header));
                std::memcpy(bytes.data(), &header, sizeof(header));
                m_bench.write(0, bytes);
                m_bench.commit();
                m_bench.open();
            }
        };

        // The constructor has to check the header before it calculates with it, and it answers
        // every kind of damage with the same text. The case name in the failure output is what
        // tells them apart.
        TEST_F(DamagedHeader, OpeningRefusesAHeaderThatMakesNoLayout)
        {
            const o_meta_header good = stored();
            struct Case
            {
                const char *m_name;
                void (*m_damage)(o_meta_header &);
            };
            // The values sit close to the limits: 35 pages is one less than the smallest slab,
            // 0xFFFFF000 is a multiple of 4096 just one page below 4 GiB, 0x5000 is where slab 0
            // begins, and 0x2010 is 16 bytes past a page start.
            const Case cases[] = {
                {"zeroed", [](o_meta_header &h) { std::memset(static_cast<void *>(&h), 0, sizeof(h)); }},
                {"foreign page size", [](o_meta_header &h) { h.m_page_size = 8192; }},
                {"page size not a power of two", [](o_meta_header &h) { h.m_page_size = 4095; }},
                {"slab size 0", [](o_meta_header &h) { h.m_slab_size = 0; }},
                {"35 pages", [](o_meta_header &h) { h.m_slab_size = 35 * 4096; }},
                {"slab size near 4 GiB", [](o_meta_header &h) { h.m_slab_size = 0xFFFFF000; }},
                {"tree head in a slab", [](o_meta_header &h) { h.m_realms[1].m_slab_defs = 0x5000; }},
                {"tree head unaligned", [](o_meta_header &h) { h.m_realms[0].m_capacity_items = 0x2010; }},
                {"tree head 0", [](o_meta_header &h) { h.m_realms[0].m_slab_defs = 0; }},
            };
            for (const Case &c : cases) {
                // Each case starts from the good header, so exactly one damage is in place at a
                // time and cannot be hidden by an earlier one.
                o_meta_header header = good;
                c.m_damage(header);
                store(header);
                EXPECT_EQ(descOf<InputException>([&] { MetaAllocator meta(m_bench.m_prefix, nullptr, true); }),
                          "Invalid meta header\n")
                    << c.m_name;
            }
            // Counter-check: with the good header back on the same prefix, opening works and the
            // first record lands at SLAB0, so the refusals came from the header and left nothing
            // behind.
            store(good);
            MetaAllocator meta(m_bench.m_prefix, nullptr, true);
            EXPECT_EQ(meta.alloc(40), SLAB0);
        }

    }
}
