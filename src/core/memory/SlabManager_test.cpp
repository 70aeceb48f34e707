/*
 * Exercises SlabManager, its two catalogue trees and its slab cache with GoogleTest, from single
 * calls up to a random run checked against a model. The fixture lays a page space with the trees
 * and a manager over one prefix; tests then allocate and free through the manager and read the
 * trees directly to see what it recorded. Manager, catalogue and prefix hold state that must move
 * together, so commits, reopens and sections go through fixture helpers that step the three in a
 * fixed order. Results are mostly judged by slab id, which advances by two within a realm.
 */
#include "core/memory/SlabManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/BitSpace.hpp"
#include "core/memory/MemLock.hpp"
#include "support/PrefixBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::descOf;
        using test::PrefixBench;

        constexpr std::uint64_t P = 4096;
        // Room for the searches: a new slab has 93 pages free, above half a slab.
        constexpr std::uint32_t S = 128 * P;
        // Slab 0 starts here, at 67108864, and the others follow by id. With slabs of 128 pages,
        // slab 2 starts 2 * 524288 bytes further on, at 68157440.
        constexpr std::uint64_t SLABS = std::uint64_t(1) << 26;
        // Where the catalogue's pages lie: a bitset at P, pages from 2P upward.
        constexpr std::uint64_t META = P;

        // Gives the fixture access to the tree's head, which it has to commit and detach by hand
        // together with the page space. The base depends on a template parameter, so m_head can be
        // named only through this->.
        template <typename TreeT> struct HeldTree : TreeT
        {
            using TreeT::TreeT;
            void commitHead() { this->m_head.commit(); }
            void detachHead() { this->m_head.detach(); }
        };

        // The ids of both realms share one row of addresses: realm 0 takes the even places and
        // realm 1 the odd ones, so their slabs interleave without overlapping.
        std::uint64_t slabAddress(std::uint32_t id, std::uint32_t s = S) { return SLABS + std::uint64_t(id) * s; }

        // The two trees of one realm in a page space of their own.
        struct Catalogue
        {
            // Must stay declared before the trees. Members are constructed in this order and
            // destroyed in reverse, and both trees are built on m_space.
            BitSpace<16384u> m_space;
            HeldTree<SlabDefSetT> m_defs;
            HeldTree<CapacitySetT> m_caps;

            // Creates both trees new in the space; make() notes the addresses they got. The
            // constructor below opens trees that already exist at such addresses.
            explicit Catalogue(std::shared_ptr<Prefix> prefix)
                : m_space(prefix, META, P, 1)
                , m_defs(m_space, P)
                , m_caps(m_space, P)
            {
            }
            Catalogue(std::shared_ptr<Prefix> prefix, std::uint64_t defs, std::uint64_t caps)
                : m_space(prefix, META, P, 1)
                , m_defs(m_space, defs, P)
                , m_caps(m_space, caps, P)
            {
            }

            // Runs before the prefix commits or opens a section. The list of modified pages is
            // emptied at the end so that the next round starts counting from nothing.
            void commit()
            {
                m_defs.commitHead();
                m_caps.commitHead();
                m_space.getBitsetAllocator().commit();
                m_space.getModified().clear();
            }

            // After a rollback: the heads map the pages again.
            void detach()
            {
                m_defs.detachHead();
                m_caps.detachHead();
                m_space.getBitsetAllocator().detach();
            }

            // Copies the records out in tree order, which is ascending slab id, so the first is
            // the realm's lowest slab. Being a copy, the result stays as it was when the tree
            // changes later.
            std::vector<SlabDef> defs() const
            {
                std::vector<SlabDef> result;
                for (auto it = m_defs.cbegin(); !it.is_end(); ++it) {
                    result.push_back(*it);
                }
                return result;
            }
            // Tree order here is largest capacity first and, among equals, lower slab id first.
            // The first entry is therefore the roomiest slab, and reserved slabs, recorded with
            // capacity 0, come last.
            std::vector<CapacityItem> caps() const
            {
                std::vector<CapacityItem> result;
                for (auto it = m_caps.cbegin(); !it.is_end(); ++it) {
                    result.push_back(*it);
                }
                return result;
            }
        };

        // A realm's manager over a prefix on the versioned storage double, with
        // commit and reopen.
        struct SlabManagerTest : ::testing::Test
        {
            PrefixBench m_bench;
            std::uint32_t m_slab_size = S;
            std::uint8_t m_realm = 0;
            std::uint32_t m_cache_capacity = 256;
            // The manager is given a raw pointer to this cache and works on the catalogue's trees,
            // so both must outlive it. Declared after them, m_mgr is destroyed first; code that
            // tears down by hand keeps to the same rule.
            std::unique_ptr<Recycler<SlabItem>> m_cache;
            std::unique_ptr<Catalogue> m_cat;
            std::unique_ptr<SlabManager> m_mgr;
            std::uint64_t m_defs_address = 0;
            std::uint64_t m_caps_address = 0;

            std::shared_ptr<Prefix> prefix() { return m_bench.m_prefix; }

            // Starts a new realm. With deferred set, a free outside a section waits for the next
            // flush; without it the slab releases the unit at once, which tests of emptied slabs
            // rely on.
            void make(std::uint32_t slab_size = S, std::uint8_t realm = 0, bool deferred = true)
            {
                m_slab_size = slab_size;
                m_realm = realm;
                m_deferred = deferred;
                {
                    // The bitset has to exist in the prefix before the Catalogue's space is opened
                    // over it. The scope ends this temporary memspace before that happens.
                    Memspace plain(prefix(), nullptr);
                    VFixedBitset<16384u>::create(plain, META);
                }
                m_cat = std::make_unique<Catalogue>(prefix());
                // Kept outside the catalogue because reopen() destroys it and needs both addresses
                // to find the trees again.
                m_defs_address = m_cat->m_defs.getAddress();
                m_caps_address = m_cat->m_caps.getAddress();
                build();
            }

            bool m_deferred = true;

            void build()
            {
                // Also used by reopen(), so it relies only on m_cat and on the settings make()
                // stored. Slab size, realm and deferral thus stay the same across a reopen.
                m_cache = std::make_unique<Recycler<SlabItem>>(m_cache_capacity);
                const std::uint32_t s = m_slab_size;
                // The two lambdas are each other's inverse for slab starts. The second divides as
                // integers, so an address anywhere inside a slab yields its id: slab 2's start
                // plus 40 gives (1048576 + 40) / 524288 = 2. They capture the size by value and do
                // not depend on the fixture's later state.
                m_mgr = std::make_unique<SlabManager>(
                    prefix(), m_cat->m_defs, m_cat->m_caps, m_cache.get(), s, static_cast<std::uint32_t>(P),
                    [s](std::uint32_t id) { return slabAddress(id, s); },
                    [s](std::uint64_t address) { return static_cast<std::uint32_t>((address - SLABS) / s); }, m_realm,
                    m_deferred);
            }

            // The order goes from the inside out. The flush carries out deferred frees, which
            // change slabs; the manager settles its slabs and their recorded capacities; only then
            // can the catalogue's trees be committed, and last the prefix that holds the pages of
            // them all. Reversed, later changes would miss the commit.
            void commit()
            {
                m_mgr->flush();
                m_mgr->commit();
                m_cat->commit();
                m_bench.commit();
            }

            // Commits, then drops everything and opens the prefix and the catalogue again.
            void reopen()
            {
                commit();
                // Teardown runs from user to used: the manager closes and goes before the cache
                // and the trees it works on, and all of them before the prefix is opened again.
                m_mgr->close();
                m_mgr.reset();
                m_cache.reset();
                m_cat.reset();
                m_bench.open();
                m_cat = std::make_unique<Catalogue>(prefix(), m_defs_address, m_caps_address);
                build();
            }

            // As the fixture and its memory space do: the allocator opens its section
            // first and commits its handles before the prefix opens; it ends its
            // section and detaches before the prefix merges; it detaches before the
            // prefix drops the pages and cancels its part after.
            void begin()
            {
                m_mgr->beginAtomic();
                m_mgr->commit();
                m_cat->commit();
                prefix()->beginAtomic();
            }
            void end()
            {
                m_mgr->endAtomic();
                m_mgr->detach();
                m_cat->detach();
                prefix()->endAtomic();
            }
            void cancel()
            {
                m_mgr->detach();
                m_cat->detach();
                prefix()->cancelAtomic();
                m_mgr->cancelAtomic();
            }

            // Plain allocation without an instance id, so the id it receives is dropped. The third
            // argument, set for sizes above one page, asks for a page-aligned unit; this matters
            // for the numbers in the tests, since aligning can cost up to 4095 bytes.
            std::uint64_t alloc(std::uint64_t size, std::uint8_t locality = 0)
            {
                std::uint16_t id = 0;
                const auto result = m_mgr->tryAlloc(size, 0, size > P, false, id, locality);
                EXPECT_TRUE(result);
                return *result;
            }

            // Uses the slab size given to make(), so it also holds for tests with slabs of another
            // size.
            std::uint32_t slabOf(std::uint64_t address) const
            {
                return static_cast<std::uint32_t>((address - SLABS) / m_slab_size);
            }
        };

        // Pins the orders the search and the lookups depend on. A slab definition is identified by
        // its id alone, so SlabDef(2, 0, 0) is enough to find or erase slab 2. A capacity item is
        // identified by capacity and slab together.
        TEST(SlabRecords, OrdersAndPrinters)
        {
            std::ostringstream out;
            out << SlabDef(3, 100, 7) << " " << CapacityItem(100, 7, 3);
            EXPECT_EQ(out.str(), "SlabDef(slab=3, capacity=100) CapacityItem(capacity=100, slab=3)");
            const CapacityItem::CompT less;
            // More capacity sorts first: 200 comes before 100 although its slab id 9 is higher
            // than 1. This is what puts the roomiest slab at the front.
            EXPECT_TRUE(less(CapacityItem(200, 0, 9), CapacityItem(100, 0, 1)));
            // With equal capacities the slab id decides, 1 before 3. The second argument, the lost
            // capacity, takes no part in the order or in equality, as the next two checks show
            // with 5 against 0.
            EXPECT_TRUE(less(CapacityItem(100, 5, 1), CapacityItem(100, 0, 3)));
            EXPECT_FALSE(less(CapacityItem(100, 5, 3), CapacityItem(100, 0, 3)));
            EXPECT_TRUE(CapacityItem::EqualT()(CapacityItem(100, 5, 3), CapacityItem(100, 0, 3)));
            EXPECT_FALSE(CapacityItem::EqualT()(CapacityItem(101, 5, 3), CapacityItem(100, 5, 3)));
            EXPECT_TRUE(SlabDef::EqualT()(SlabDef(4, 1, 1), SlabDef(4, 9, 9)));
            EXPECT_TRUE(SlabDef::CompT()(SlabDef(2, 9, 9), SlabDef(4, 1, 1)));
        }

        // The recycler keeps shares of its newest entries up to its capacity and walks them oldest
        // first. Appending an item it already holds adds a second entry rather than moving the
        // first.
        TEST(SlabRecycler, KeepsTheLatestAndClosesByPredicate)
        {
            Recycler<int> cache(3);
            std::vector<std::shared_ptr<int>> items;
            for (int i = 0; i < 5; ++i) {
                items.push_back(std::make_shared<int>(i));
                cache.append(items.back());
            }
            std::vector<int> seen;
            cache.forEach([&](const int &v) { seen.push_back(v); });
            EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
            // Only the vector's share is left: an entry pushed out gives up its share at once.
            EXPECT_EQ(items[0].use_count(), 1);
            // Appended again, 2 is the newest; the oldest (its first entry) goes.
            cache.append(items[2]);
            // The entries are now 3, 4, 2. closeOne drops a single match, counted from the oldest,
            // so 4 goes and 2 stays although it is even as well.
            cache.closeOne([](const int &v) { return v % 2 == 0; });
            seen.clear();
            cache.forEach([&](const int &v) { seen.push_back(v); });
            EXPECT_EQ(seen, (std::vector<int>{3, 2}));
            cache.close([](const int &v) { return v % 2 == 0; });
            seen.clear();
            cache.forEach([&](const int &v) { seen.push_back(v); });
            EXPECT_EQ(seen, (std::vector<int>{3}));
            EXPECT_EQ(items[2].use_count(), 1);
        }

        // An active slab entry is kept per locality, at the index of that locality, and unset
        // places are null. Slot 0 stays null here, so lookups have to step over an empty place
        // before they reach slot 1.
        TEST(SlabActiveSlab, FindsByIdAndIdentity)
        {
            SlabManager::ActiveSlab active;
            auto a = std::make_shared<SlabItem>(nullptr, CapacityItem(0, 0, 4));
            auto b = std::make_shared<SlabItem>(nullptr, CapacityItem(0, 0, 6));
            active.m_slabs[1] = a;
            EXPECT_TRUE(active.contains(4u));
            EXPECT_FALSE(active.contains(6u));
            EXPECT_TRUE(active.contains(a));
            EXPECT_FALSE(active.contains(b));
            EXPECT_EQ(active.find(4), a);
            EXPECT_EQ(active.find(6), nullptr);
            // Erasing goes by identity, not by id, and a slab that is not active is an error
            // rather than a no-op. A successful erase only nulls the place.
            EXPECT_EQ(descOf<InternalException>([&] { active.erase(b); }), "Slab not found in active slabs.\n");
            active.erase(a);
            EXPECT_EQ(active.m_slabs[1], nullptr);
        }

        // Nothing is committed in either round, and the second opens the bench again and makes a
        // realm of its own.
        TEST_F(SlabManagerTest, NewRealmsStartAtTheirIdAndStepByTwo)
        {
            for (std::uint8_t realm : {0, 1}) {
                SCOPED_TRACE(int(realm));
                m_bench.open();
                make(S, realm);
                EXPECT_TRUE(m_mgr->empty());
                EXPECT_EQ(m_mgr->nextSlabId(), realm);
                EXPECT_EQ(m_mgr->getFirstAddress(), slabAddress(realm));
                // The first unit lies at the very start of its slab, so a slab's address and its
                // first allocation are the same number.
                EXPECT_EQ(alloc(40), slabAddress(realm));
                EXPECT_EQ(m_mgr->nextSlabId(), realm + 2u);
                // Beyond what is left in the first slab: the second slab of the realm.
                EXPECT_EQ(alloc(92 * P), slabAddress(realm + 2));
                EXPECT_EQ(m_mgr->nextSlabId(), realm + 4u);
                const auto defs = m_cat->defs();
                ASSERT_EQ(defs.size(), 2u);
                EXPECT_EQ(defs[0].m_slab, realm);
                EXPECT_EQ(defs[1].m_slab, realm + 2u);
                m_mgr->close();
                m_mgr.reset();
                m_cache.reset();
                m_cat.reset();
            }
        }

        // Slab 0 still has room for the 40 bytes asked for locality 1, yet a second slab is added:
        // the search does not take a slab that is active for another locality. Later small
        // requests return to the slab of their own locality.
        TEST_F(SlabManagerTest, LocalitiesHaveTheirOwnActiveSlabs)
        {
            make();
            const auto a = alloc(40, 0);
            const auto b = alloc(40, 1);
            EXPECT_EQ(slabOf(a), 0u);
            EXPECT_EQ(slabOf(b), 2u);
            EXPECT_EQ(slabOf(alloc(40, 0)), 0u);
            EXPECT_EQ(slabOf(alloc(40, 1)), 2u);
            // Locality 0's slab cannot serve this; the search passes slab 2, active for locality 1.
            EXPECT_EQ(slabOf(alloc(92 * P, 0)), 4u);
            // The slab that served the request becomes the active one for that locality and
            // replaces slab 0; locality 1 is untouched.
            EXPECT_EQ(m_mgr->tryGetActiveSlab(0)->m_cap_item.m_slab, 4u);
            EXPECT_EQ(m_mgr->tryGetActiveSlab(1)->m_cap_item.m_slab, 2u);
        }

        // Half a slab is 64 pages here. The order tried is the active slab, then recorded slabs
        // with at least that capacity, then a new slab.
        TEST_F(SlabManagerTest, SearchTakesTheLargestRecordedCapacityOfAtLeastHalfASlab)
        {
            make();
            EXPECT_EQ(slabOf(alloc(40)), 0u);
            // Slab 0 has 93 * 4096 - 40 = 380888 bytes left, more than the 376832 asked, but it
            // cannot serve them: with up to 4095 bytes for alignment the request needs 380927. An
            // empty slab has 380928 and just fits it.
            EXPECT_EQ(slabOf(alloc(92 * P)), 2u);
            // The active slab (2) fails; slab 0 has the most recorded room.
            EXPECT_EQ(slabOf(alloc(50 * P)), 0u);
            // Slab 0 fails now and nothing else holds half a slab: a new one.
            EXPECT_EQ(slabOf(alloc(60 * P)), 4u);
            // Writes the changed slabs' capacities into the tree, which is what makes the records
            // below exact.
            m_mgr->saveDirtySlabs();
            const auto caps = m_cat->caps();
            ASSERT_EQ(caps.size(), 3u);
            EXPECT_EQ(caps[0].m_slab, 0u);
            // 43 pages less 40 bytes, 176088. The gap between the 40-byte unit and the next page
            // boundary still counts as capacity, since it can serve small units.
            EXPECT_EQ(caps[0].m_capacity, 93 * P - 40 - 50 * P);
        }

        // Capacity is a sum over free pieces, so the slab with the most of it may still fail. The
        // search then has to go on to the next candidate instead of adding a slab.
        TEST_F(SlabManagerTest, NextCandidateServesWhatTheRoomiestCannot)
        {
            make(S, 0, false);
            const auto a = alloc(30 * P);
            alloc(10 * P);
            const auto c = alloc(50 * P);
            ASSERT_EQ(slabOf(c), 0u);
            // Slab 0 is full for this: slab 2 starts with it and keeps 80 pages in one piece.
            EXPECT_EQ(alloc(13 * P), slabAddress(2));
            // Slab 0 frees 83 pages, in two pieces: the most room, yet no 60 pages in one.
            m_mgr->free(a);
            m_mgr->free(c);
            // Without an active slab the next request goes straight to the search. Slab 0 comes
            // first there with 83 pages, in pieces of 30 and 53, then slab 2 with 80, both above
            // the 64 that qualify.
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_EQ(alloc(60 * P), slabAddress(2) + 13 * P);
            EXPECT_EQ(m_mgr->tryGetActiveSlab(0)->m_cap_item.m_slab, 2u);
            // Still 4: the request was served without a third slab.
            EXPECT_EQ(m_mgr->nextSlabId(), 4u);
        }

        // A request that no slab could ever hold must be refused before the catalogue changes, or
        // each such call would leave an empty slab behind.
        TEST_F(SlabManagerTest, TooLargeRequestsFailBeforeASlabIsAdded)
        {
            make(64u << 20);
            alloc(40);
            const std::uint32_t next = m_mgr->nextSlabId();
            struct Case
            {
                std::uint64_t m_size;
                std::string m_error;
            };
            // The lower limit fits an empty blank of 16349 pages: 66965504 - 4095 = 66961409 bytes
            // remain once alignment is allowed for. So 66965000 is refused although it is smaller
            // than the blank, and 66961410 is too large by one. The last size does not fit in 32
            // bits; cut down to them it would be 0 and slip past the limit.
            const std::vector<Case> cases = {
                // Above what a new slab's one blank serves once aligned.
                {66965000, "Requested allocation size 66965000 is larger than the slab size 66961409"},
                {66961410, "Requested allocation size 66961410 is larger than the slab size 66961409"},
                // Above the slab's maximum allocation size: the first failing slab says so.
                {67006465, "Requested allocation size 67006465 is larger than the slab size 67006464"},
                {std::uint64_t(1) << 33, "Requested allocation size 8589934592 is larger than the slab size 67006464"},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_size);
                std::uint16_t id = 0;
                EXPECT_EQ(descOf<InternalException>([&] { m_mgr->tryAlloc(c.m_size, 0, true, false, id, 0); }),
                          c.m_error + "\n");
                EXPECT_EQ(m_mgr->nextSlabId(), next);
                EXPECT_EQ(m_cat->defs().size(), 1u);
            }
            // The largest that fits takes a new slab whole.
            EXPECT_EQ(alloc(66961409), slabAddress(2, 64u << 20));
        }

        // With no slab to ask, the limit has to come from the slab size alone. The realm must be
        // left as empty as it was, in both trees.
        TEST_F(SlabManagerTest, TooLargeForAnEmptyRealmAddsNoSlab)
        {
            make(64u << 20);
            std::uint16_t id = 0;
            EXPECT_EQ(descOf<InternalException>([&] { m_mgr->tryAlloc(66965000, 0, true, false, id, 0); }),
                      "Requested allocation size 66965000 is larger than the slab size 66961409\n");
            EXPECT_TRUE(m_mgr->empty());
            EXPECT_TRUE(m_cat->defs().empty());
            EXPECT_TRUE(m_cat->caps().empty());
        }

        // Size 0 is not too large, so it passes the limit check and runs through all three stages,
        // adding slab 2 on the way.
        TEST_F(SlabManagerTest, RequestNoSlabServesFailsOnTheNewSlabWhichStays)
        {
            make();
            alloc(40);
            std::uint16_t id = 0;
            // No unit is ever 0 bytes: the active slab, the search and a new slab all fail.
            EXPECT_EQ(descOf<InternalException>([&] { m_mgr->tryAlloc(0, 0, false, false, id, 0); }),
                      "Slab is new but cannot allocate 0\n");
            EXPECT_EQ(m_mgr->nextSlabId(), 4u);
            EXPECT_EQ(m_cat->defs().size(), 2u);
            // The failed request leaves no active slab for the locality, so the next one searches.
            // It finds slab 2 with 93 full pages ahead of slab 0, which lacks 40 bytes.
            EXPECT_EQ(m_mgr->tryGetActiveSlab(0), nullptr);
            // The slab added stays and, the roomiest, serves next.
            EXPECT_EQ(slabOf(alloc(40)), 2u);
        }

        // Instance ids are counted per page: two units in page 0 get 1 and 2. When a page has no
        // id left, a unit starting there cannot be given out with a unique address, so the manager
        // has to set it aside and try further on.
        TEST_F(SlabManagerTest, ExhaustedInstanceCounterSkipsTheAddressUntilTheFlush)
        {
            make();
            std::uint16_t id = 0;
            const auto first = *m_mgr->tryAlloc(40, 0, false, true, id, 0);
            EXPECT_EQ(first, slabAddress(0));
            EXPECT_EQ(id, 1u);
            EXPECT_EQ(*m_mgr->tryAlloc(40, 0, false, true, id, 0), first + 40);
            EXPECT_EQ(id, 2u);
            // Use up page 0's ids.
            auto slab = m_mgr->tryGetActiveSlab(0)->m_slab;
            std::uint16_t spent = 0;
            // The call itself uses up an id each time, so the empty loop runs until it reports
            // that page 0 has none left.
            while (slab->tryMakeAddressUnique(first, spent)) {
            }
            // A page-sized unit at 360 starts in page 0: it goes to the next flush,
            // and the next unit, in page 1, is handed out.
            const auto next = *m_mgr->tryAlloc(P, 0, false, true, id, 0);
            // 360 + 4096 = 4456 lies in page 1, whose counter is still unused, hence id 1.
            EXPECT_EQ(next, first + 360 + P);
            EXPECT_EQ(id, 1u);
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 1u);
            // The manager and the slab disagree on purpose: the manager already hides the unit
            // that awaits release, while the slab keeps it taken until the flush so that nobody is
            // handed the same place.
            EXPECT_FALSE(m_mgr->isAllocated(first + 360, nullptr));
            EXPECT_TRUE(slab->isAllocated(first + 360, nullptr));
            m_mgr->flush();
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 0u);
            EXPECT_FALSE(slab->isAllocated(first + 360, nullptr));
        }

        // Each 80-page unit fills a slab of its own, as the 13 pages left cannot take another. The
        // next id follows from the last slab in the catalogue, so removing a middle one would
        // leave a hole; empty slabs are removed only from the end.
        TEST_F(SlabManagerTest, EmptiedLastSlabsLeaveTheCatalogueMiddleOnesStay)
        {
            make(S, 0, false);
            const auto a0 = alloc(80 * P);
            const auto a2 = alloc(80 * P);
            const auto a4 = alloc(80 * P);
            const auto a6 = alloc(80 * P);
            ASSERT_EQ(slabOf(a6), 6u);
            // A middle slab that empties stays.
            m_mgr->free(a2);
            EXPECT_EQ(m_mgr->nextSlabId(), 8u);
            EXPECT_EQ(m_cat->defs().size(), 4u);
            m_mgr->free(a4);
            EXPECT_EQ(m_mgr->nextSlabId(), 8u);
            // The last one empties: it goes, with 4 and 2 before it, up to 0 that holds data.
            m_mgr->free(a6);
            EXPECT_EQ(m_mgr->nextSlabId(), 2u);
            const auto defs = m_cat->defs();
            ASSERT_EQ(defs.size(), 1u);
            EXPECT_EQ(defs[0].m_slab, 0u);
            ASSERT_EQ(m_cat->caps().size(), 1u);
            EXPECT_EQ(m_cat->caps()[0].m_slab, 0u);
            EXPECT_TRUE(m_mgr->isAllocated(a0, nullptr));
            // A new slab gets id 2 again, formatted anew.
            EXPECT_EQ(slabOf(alloc(80 * P)), 2u);
            // Slab 0 empties now, but slab 2 behind it holds data, so slab 0 stays and the next id
            // remains 4.
            m_mgr->free(a0);
            EXPECT_EQ(m_mgr->nextSlabId(), 4u);
        }

        // Queries of slabs that are not active, beside those of the active one: each
        // is answered by its own slab, also after the slab goes and comes back under
        // its id, or is read again after a cancelled section.
        TEST_F(SlabManagerTest, QueriesOfAnInactiveSlabFollowItsDropAndRecreation)
        {
            make(S, 0, false);
            const auto zero = alloc(70 * P);
            const auto first = alloc(80 * P);
            ASSERT_EQ(slabOf(first), 2u);
            // Makes the following queries go by the address's slab instead of finding it among the
            // active ones.
            m_mgr->resetActiveSlab(std::uint8_t(0));
            // Each query is answered by its own slab, whichever was asked last.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(m_mgr->getAllocSize(first), 80 * P);
                EXPECT_EQ(m_mgr->getAllocSize(zero), 70 * P);
                // The first byte after the unit, in the same slab, belongs to no allocation.
                EXPECT_FALSE(m_mgr->isAllocated(first + 80 * P, nullptr));
                EXPECT_TRUE(m_mgr->isAllocated(zero, nullptr));
            }
            // Emptied, the last slab goes; a new one takes its id and address.
            m_mgr->free(first);
            EXPECT_EQ(m_mgr->nextSlabId(), 2u);
            // The address now lies in no slab of the realm; isAllocated answers false for that and
            // does not throw.
            EXPECT_FALSE(m_mgr->isAllocated(first, nullptr));
            // Slab 0 has only 23 pages left, so this needs a new slab. Size 60 pages instead of 80
            // then tells the new slab's answer from a stale one.
            const auto second = alloc(60 * P);
            ASSERT_EQ(second, first);
            m_mgr->resetActiveSlab(std::uint8_t(0));
            std::uint64_t size = 0;
            EXPECT_TRUE(m_mgr->isAllocated(second, &size));
            EXPECT_EQ(size, 60 * P);
            EXPECT_EQ(m_mgr->getAllocSize(second), 60 * P);
            EXPECT_EQ(m_mgr->getAllocSize(zero), 70 * P);
        }

        TEST_F(SlabManagerTest, QueriesOfAnInactiveSlabSeeACancelledSectionsRollback)
        {
            make();
            const auto a = alloc(40);
            commit();
            // Sends the queries, and later the allocation, past the active entry, so they depend
            // on what the manager remembers of slab 0.
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_TRUE(m_mgr->isAllocated(a, nullptr));
            begin();
            // With nothing active, the search picks slab 0 again. The unit is written inside the
            // section and has to vanish with it.
            const auto b = alloc(3 * P);
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_TRUE(m_mgr->isAllocated(b, nullptr));
            EXPECT_EQ(m_mgr->getAllocSize(b), 3 * P);
            cancel();
            EXPECT_FALSE(m_mgr->isAllocated(b, nullptr));
            EXPECT_TRUE(m_mgr->isAllocated(a, nullptr));
            // The slab read again is the one allocations go to.
            EXPECT_EQ(alloc(40), a + 40);
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_TRUE(m_mgr->isAllocated(a + 40, nullptr));
        }

        // Queries answer from the slab asked last without a share of their own: a
        // share held elsewhere (a caller, the dirty list) keeps that instance alive
        // after the map lets it go, and the next query must not reach it.
        TEST_F(SlabManagerTest, QueriesLeaveASlabHeldElsewhereOnceTheMapDropsIt)
        {
            make(S, 0, false);
            const auto zero = alloc(70 * P);
            const auto first = alloc(80 * P);
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_EQ(m_mgr->getAllocSize(first), 80 * P);
            // This share keeps the old instance alive to the end of the test. It also keeps its
            // memory from being reused, so the comparison of pointers in the last check is
            // meaningful.
            const auto emptied = m_mgr->find(slabOf(first));
            m_mgr->free(first);
            // A new slab at the same id and address; after the commit it writes to
            // pages of the next state, which the dropped instance (no longer
            // committed nor detached) never maps.
            const auto second = alloc(30 * P);
            ASSERT_EQ(second, first);
            commit();
            const auto third = alloc(5 * P);
            ASSERT_EQ(slabOf(third), slabOf(second));
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_EQ(m_mgr->getAllocSize(second), 30 * P);
            EXPECT_TRUE(m_mgr->isAllocated(third, nullptr));
            EXPECT_EQ(m_mgr->getAllocSize(third), 5 * P);
            EXPECT_EQ(m_mgr->getAllocSize(zero), 70 * P);
            EXPECT_NE(m_mgr->find(slabOf(second)).get(), emptied.get());
        }

        // Nor do they keep it open: closed by the cache, it is opened again.
        TEST_F(SlabManagerTest, QueriesOpenAgainASlabTheCacheClosed)
        {
            make();
            const auto a = alloc(40);
            commit();
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_EQ(m_mgr->getAllocSize(a), 40u);
            // A weak pointer, so the test does not itself keep the slab open. The slab is neither
            // active nor awaiting a save after the commit, and clearing the cache therefore
            // releases the last share; expiry shows that the earlier query holds none.
            std::weak_ptr<SlabItem> queried = m_mgr->find(slabOf(a));
            m_cache->clear();
            EXPECT_TRUE(queried.expired());
            EXPECT_EQ(m_mgr->getAllocSize(a), 40u);
            EXPECT_TRUE(m_mgr->isAllocated(a, nullptr));
            EXPECT_FALSE(m_mgr->isAllocated(a + 40, nullptr));
        }

        TEST_F(SlabManagerTest, QueriesLeaveASlabHeldElsewhereOnceACancelReadsItAgain)
        {
            make();
            const auto a = alloc(40);
            commit();
            begin();
            const auto inside = alloc(3 * P);
            ASSERT_EQ(slabOf(inside), slabOf(a));
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_TRUE(m_mgr->isAllocated(inside, nullptr));
            // Held across the cancel for the same reason as the emptied slab above: a new instance
            // cannot then appear at the old one's memory address.
            const auto cancelled = m_mgr->find(slabOf(inside));
            cancel();
            EXPECT_FALSE(m_mgr->isAllocated(inside, nullptr));
            EXPECT_EQ(m_mgr->getAllocSize(a), 40u);
            EXPECT_NE(m_mgr->find(slabOf(inside)).get(), cancelled.get());
        }

        // Slabs 0 and 2 exist and the next id is 4. The kind of exception depends on the entry
        // point: opening by definition or as a slot reports bad input, looking up an address
        // reports a bad address, and a missing capacity record is an internal error. isAllocated
        // answers false instead.
        TEST_F(SlabManagerTest, FailureTexts)
        {
            make();
            const auto a = alloc(40);
            alloc(92 * P);
            EXPECT_EQ(descOf<InputException>([&] { m_mgr->openExistingSlab(SlabDef(4, 0, 0)); }),
                      "Slab 4 does not exist\n");
            EXPECT_EQ(descOf<InputException>([&] { m_mgr->openReservedSlab(slabAddress(6)); }),
                      "Slab 6 does not exist\n");
            EXPECT_EQ(descOf<BadAddressException>([&] { m_mgr->find(8); }), "Slab 8 not found\n");
            EXPECT_EQ(descOf<BadAddressException>([&] { m_mgr->getAllocSize(slabAddress(8)); }), "Slab 8 not found\n");
            EXPECT_EQ(descOf<BadAddressException>([&] { m_mgr->openSlab(SlabManager::Address(slabAddress(8))); }),
                      "Invalid address accessed\n");
            EXPECT_EQ(descOf<BadAddressException>([&] { m_mgr->findAllocation(slabAddress(8) + 8); }),
                      "Invalid address: " + std::to_string(slabAddress(8) + 8) + "\n");
            EXPECT_EQ(descOf<InternalException>([&] { m_mgr->getRemainingCapacity(8); }),
                      "Slab definition not found.\n");
            EXPECT_FALSE(m_mgr->isAllocated(slabAddress(8), nullptr));
            // Any address inside a unit leads back to its start; getAllocSize is asked with the
            // start itself.
            EXPECT_EQ(m_mgr->findAllocation(a + 20), a);
            EXPECT_EQ(m_mgr->getAllocSize(a), 40u);

            // A definition missing below the next id (only damage does that).
            m_cat->m_defs.erase_equal(SlabDef(2, 0, 0));
            // The cached instance, the cache's shares and the active entry all have to go,
            // otherwise slab 2 would be served from memory and the missing definition would not be
            // noticed.
            m_mgr->invalidateCachedSlab(slabAddress(2));
            m_cache->clear();
            m_mgr->resetActiveSlab(std::uint8_t(0));
            EXPECT_EQ(descOf<InternalException>([&] { m_mgr->openReservedSlab(slabAddress(2)); }),
                      "Slab definition not found: 2\n");
        }

        // Freeing the only unit empties the realm's last slab, which then has to leave both trees.
        // Each round removes one of the two records beforehand, and the free must report it rather
        // than carry on with half a catalogue.
        TEST_F(SlabManagerTest, EraseRefusesAMissingCatalogueRecord)
        {
            for (const bool definition : {true, false}) {
                SCOPED_TRACE(definition);
                m_bench.open();
                make(S, 0, false);
                const auto a = alloc(40);
                // Brings the records up to date first, so that the one erased below is the one the
                // manager will look for.
                m_mgr->saveDirtySlabs();
                if (definition) {
                    m_cat->m_defs.erase_equal(m_cat->defs()[0]);
                } else {
                    m_cat->m_caps.erase_equal(m_cat->caps()[0]);
                }
                EXPECT_EQ(descOf<InternalException>([&] { m_mgr->free(a); }),
                          definition ? "Slab definition not found.\n" : "Capacity item not found.\n");
                m_mgr.reset();
                m_cache.reset();
                m_cat.reset();
            }
        }

        // Between the free and the flush the manager treats the unit as gone while the slab still
        // holds it. That keeps its place from being handed out before the change can be committed.
        TEST_F(SlabManagerTest, DeferredFreesWaitForTheFlush)
        {
            make();
            const auto a = alloc(40);
            const auto b = alloc(40);
            const auto slab = m_mgr->find(0)->m_slab;
            m_mgr->free(a);
            m_mgr->free(a);
            // Freeing the same address twice before a flush counts once.
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 1u);
            EXPECT_FALSE(m_mgr->isAllocated(a, nullptr));
            EXPECT_EQ(descOf<BadAddressException>([&] { m_mgr->findAllocation(a + 4); }),
                      "Invalid address: " + std::to_string(a + 4) + "\n");
            EXPECT_TRUE(slab->isAllocated(a, nullptr));
            // Not handed out again before the flush.
            const auto c = alloc(40);
            EXPECT_NE(c, a);
            m_mgr->flush();
            EXPECT_FALSE(slab->isAllocated(a, nullptr));
            EXPECT_TRUE(m_mgr->isAllocated(b, nullptr));
            // An address freed twice around a flush is skipped the second time.
            m_mgr->free(b);
            m_mgr->flush();
            m_mgr->free(b);
            m_mgr->flush();
            EXPECT_FALSE(slab->isAllocated(b, nullptr));
            EXPECT_TRUE(m_mgr->isAllocated(c, nullptr));
        }

        // 10 pages and 40 bytes are taken from 93 pages, which leaves 339928 bytes. Slab,
        // definition and capacity record must all show the same number after a commit.
        TEST_F(SlabManagerTest, SavedCapacitiesFollowTheSlabAndSurviveAReopen)
        {
            make();
            const auto a = alloc(10 * P);
            alloc(40);
            commit();
            const auto slab = m_mgr->find(0)->m_slab;
            const auto remaining = slab->getRemainingCapacity();
            auto defs = m_cat->defs();
            ASSERT_EQ(defs.size(), 1u);
            EXPECT_EQ(defs[0].m_capacity, remaining);
            EXPECT_EQ(m_cat->caps()[0].m_capacity, remaining);
            EXPECT_EQ(m_mgr->getRemainingCapacity(0), remaining);
            // Still only deferred at this point; the commit inside reopen() flushes it. The
            // reopened realm therefore reports the 10 pages as free again, and takes its next id
            // from the stored catalogue.
            m_mgr->free(a);
            reopen();
            EXPECT_EQ(m_mgr->getRemainingCapacity(0), remaining + 10 * P);
            EXPECT_EQ(m_cat->defs()[0].m_capacity, remaining + 10 * P);
            EXPECT_FALSE(m_mgr->isAllocated(a, nullptr));
            EXPECT_EQ(m_mgr->nextSlabId(), 2u);
        }

        // Inside a section a free is noted in that section's frame and has no effect on queries,
        // since a cancel must be able to forget it. An inner end passes its frees to the outer
        // frame; the outermost end moves them to the deferred frees.
        TEST_F(SlabManagerTest, FreesInsideSectionsWaitForTheOutermostEnd)
        {
            make();
            const auto a = alloc(40);
            const auto b = alloc(40);
            commit();
            begin();
            m_mgr->free(a);
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 0u);
            EXPECT_TRUE(m_mgr->isAllocated(a, nullptr));
            begin();
            m_mgr->free(b);
            end();
            ASSERT_EQ(m_mgr->getAtomicFrames().size(), 1u);
            EXPECT_EQ(m_mgr->getAtomicFrames()[0].m_deferred_frees.size(), 2u);
            EXPECT_TRUE(m_mgr->isAllocated(b, nullptr));
            end();
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 2u);
            EXPECT_FALSE(m_mgr->isAllocated(a, nullptr));
            // Cancelled, a free never happens.
            const auto c = alloc(40);
            begin();
            m_mgr->free(c);
            cancel();
            // Still the two from before: the cancelled section's free of c was dropped with its
            // frame.
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 2u);
            commit();
            EXPECT_FALSE(m_mgr->isAllocated(a, nullptr));
            EXPECT_FALSE(m_mgr->isAllocated(b, nullptr));
            EXPECT_TRUE(m_mgr->isAllocated(c, nullptr));
        }

        // isFreedInSection looks through all open frames, so a free of the outer section is seen
        // from the inner one. After the inner cancel only its own free is forgotten, and an inner
        // end hands it on instead.
        TEST_F(SlabManagerTest, FreesInsideSectionsAreKnownUntilTheOutermostEndOrTheirCancel)
        {
            make();
            const auto a = alloc(40);
            const auto b = alloc(40);
            commit();
            EXPECT_FALSE(m_mgr->isFreedInSection(a));
            begin();
            m_mgr->free(a);
            begin();
            m_mgr->free(b);
            EXPECT_TRUE(m_mgr->isFreedInSection(a));
            EXPECT_TRUE(m_mgr->isFreedInSection(b));
            cancel();
            EXPECT_TRUE(m_mgr->isFreedInSection(a));
            EXPECT_FALSE(m_mgr->isFreedInSection(b));
            begin();
            m_mgr->free(b);
            end();
            EXPECT_TRUE(m_mgr->isFreedInSection(b));
            end();
            // Deferred to the flush now, as a free outside a section is.
            EXPECT_FALSE(m_mgr->isFreedInSection(a));
            EXPECT_FALSE(m_mgr->isFreedInSection(b));
            EXPECT_EQ(m_mgr->getDeferredFreeCount(), 2u);
            const auto c = alloc(40);
            begin();
            m_mgr->free(c);
            EXPECT_TRUE(m_mgr->isFreedInSection(c));
            cancel();
            EXPECT_FALSE(m_mgr->isFreedInSection(c));
            EXPECT_TRUE(m_mgr->isAllocated(c, nullptr));
        }

        // The slab is added by an inner section that ends normally, yet the outer cancel has to
        // remove it. That works because the inner frame's list of new slabs passes to the outer
        // frame at its end.
        TEST_F(SlabManagerTest, CancelledSectionDropsItsSlabsAndTheirIdsComeBack)
        {
            make();
            const auto a = alloc(40);
            commit();
            begin();
            alloc(40);
            begin();
            const auto inner = alloc(92 * P);
            EXPECT_EQ(slabOf(inner), 2u);
            end();
            EXPECT_EQ(m_mgr->getAtomicFrames().back().m_new_slabs, std::vector<std::uint64_t>{slabAddress(2)});
            cancel();
            // The dirty list and the active entries must not keep instances whose pages were
            // rolled back; a later save would write their capacities into the restored catalogue.
            EXPECT_TRUE(m_mgr->getDirtyList().empty());
            EXPECT_EQ(m_mgr->tryGetActiveSlab(0), nullptr);
            EXPECT_EQ(m_mgr->nextSlabId(), 2u);
            EXPECT_EQ(m_cat->defs().size(), 1u);
            // Slab 0 is read again from its rolled-back pages.
            const auto slab = m_mgr->find(0)->m_slab;
            EXPECT_TRUE(slab->isAllocated(a, nullptr));
            EXPECT_FALSE(slab->isAllocated(a + 40, nullptr));
            // The place used inside the section is free again, and id 2 is given out a second
            // time.
            EXPECT_EQ(alloc(40), a + 40);
            EXPECT_EQ(slabOf(alloc(92 * P)), 2u);
        }

        // The inner cancel drops slab 0's instance, and the query reopens it inside the outer
        // section. The new instance has not been changed and so is not dirty, but it shows pages
        // of the outer section and must go when that is cancelled too.
        TEST_F(SlabManagerTest, SlabReopenedAfterAnInnerCancelIsDroppedWithTheOuterSection)
        {
            make();
            const auto a = alloc(40);
            commit();
            const auto committed = m_cat->caps().at(0);
            begin();
            const auto b = alloc(3 * P);
            begin();
            alloc(40);
            cancel();
            // Opened again from the outer section's pages and record, and not changed.
            EXPECT_TRUE(m_mgr->isAllocated(b, nullptr));
            cancel();
            EXPECT_FALSE(m_mgr->isAllocated(b, nullptr));
            EXPECT_TRUE(m_mgr->isAllocated(a, nullptr));
            // The capacity is part of a capacity item's identity. An instance that kept the outer
            // section's value would no longer match the record in the tree.
            EXPECT_EQ(m_mgr->find(0)->m_cap_item.m_capacity, committed.m_capacity);
            // Its record matches the rolled-back catalogue, so it can be saved again.
            alloc(40);
            commit();
            EXPECT_EQ(m_cat->caps().at(0).m_capacity, m_mgr->find(0)->m_slab->getRemainingCapacity());
            EXPECT_EQ(m_cat->defs().at(0).m_capacity, m_cat->caps().at(0).m_capacity);
        }

        // Outside sections a save empties the list. Inside, the list also tells a cancel which
        // slabs to drop, so entries stay until the outermost section ends, and m_is_dirty alone
        // says whether a save is still due.
        TEST_F(SlabManagerTest, DirtyListKeepsSectionSlabsUntilTheOutermostEnds)
        {
            make();
            alloc(40);
            EXPECT_EQ(m_mgr->getDirtyList().size(), 1u);
            m_mgr->saveDirtySlabs();
            EXPECT_TRUE(m_mgr->getDirtyList().empty());
            begin();
            alloc(40);
            const auto item = m_mgr->getDirtyList().at(0);
            EXPECT_EQ(item->m_atomic_depth, 1u);
            m_mgr->saveDirtySlabs();
            // Saved, yet kept: a cancel must still find it.
            ASSERT_EQ(m_mgr->getDirtyList().size(), 1u);
            EXPECT_FALSE(item->m_is_dirty);
            alloc(40);
            // Changed again after the save, the slab is marked dirty but not entered a second
            // time.
            EXPECT_EQ(m_mgr->getDirtyList().size(), 1u);
            end();
            EXPECT_EQ(item->m_atomic_depth, 0u);
            m_mgr->saveDirtySlabs();
            EXPECT_TRUE(m_mgr->getDirtyList().empty());
        }

        // A reserved slab is used through the allocator that reserveNewSlab returns. Its record
        // shows capacity 0 whatever room it has, which keeps it below the half slab the search
        // asks for.
        TEST_F(SlabManagerTest, ReservedSlabsAreNeverSearchedNorDropped)
        {
            m_cache_capacity = 2;
            make(S, 0, true);
            auto slot1 = m_mgr->reserveNewSlab();
            auto slot2 = m_mgr->reserveNewSlab();
            EXPECT_EQ(slot1->getAddress(), slabAddress(0));
            EXPECT_EQ(slot2->getAddress(), slabAddress(2));
            auto caps = m_cat->caps();
            ASSERT_EQ(caps.size(), 2u);
            EXPECT_EQ(caps[0].m_capacity, 0u);
            EXPECT_EQ(caps[1].m_capacity, 0u);
            EXPECT_EQ(slabOf(alloc(40)), 4u);
            // Fill slot 1 through its allocator, free much of it through the manager.
            std::vector<std::uint64_t> in_slot;
            for (int i = 0; i < 80; ++i) {
                // Bypasses the manager, as the slot's user does. Freeing still goes through the
                // manager, which finds the slab from the address.
                in_slot.push_back(*slot1->tryAlloc(P, 1, false, 0, 0));
            }
            commit();
            // Leaves the last of the 80 units in place, so the slab has much free room but is not
            // empty yet.
            for (std::size_t i = 0; i + 1 < in_slot.size(); ++i) {
                m_mgr->free(in_slot[i]);
            }
            commit();
            caps = m_cat->caps();
            for (const auto &cap : caps) {
                if (cap.m_slab < 4) {
                    EXPECT_EQ(cap.m_capacity, 0u) << cap;
                    EXPECT_EQ(cap.m_lost_capacity, 0u) << cap;
                }
            }
            // Much general allocation: none of it lands in the reserved slabs.
            for (int i = 0; i < 40; ++i) {
                const auto a = alloc(20 * P, static_cast<std::uint8_t>(i % 2));
                EXPECT_GE(slabOf(a), 4u);
                // An empty item pushes older entries out of the cache, which holds two. The slots
                // must not depend on the cache to keep their single instance.
                m_cache->append(std::make_shared<SlabItem>(nullptr, CapacityItem()));
            }
            // One instance per slab, though the small cache dropped everything.
            EXPECT_EQ(m_mgr->openReservedSlab(slabAddress(0)), slot1);
            EXPECT_EQ(m_mgr->find(0)->m_slab, slot1);
            EXPECT_EQ(m_mgr->find(2)->m_slab, slot2);
            // An emptied reserved slab stays.
            m_mgr->free(in_slot.back());
            commit();
            EXPECT_TRUE(slot1->empty());
            EXPECT_EQ(m_cat->defs().front().m_slab, 0u);
        }

        // Freeing a4 removes slab 4 from the end. The walk back then meets slab 2, empty but
        // reserved, and stops there, so the next id is 4 and both definitions remain.
        TEST_F(SlabManagerTest, EmptyReservedSlabStopsTheCascade)
        {
            make(S, 0, false);
            const auto a0 = alloc(40);
            auto slot = m_mgr->reserveNewSlab();
            EXPECT_EQ(slot->getAddress(), slabAddress(2));
            const auto a4 = alloc(92 * P);
            ASSERT_EQ(slabOf(a4), 4u);
            m_mgr->free(a4);
            EXPECT_EQ(m_mgr->nextSlabId(), 4u);
            EXPECT_EQ(m_cat->defs().size(), 2u);
            EXPECT_TRUE(m_mgr->isAllocated(a0, nullptr));
            // Emptied while it is the realm's last slab, it still stays.
            const auto in_slot = *slot->tryAlloc(40, 1, false, 0, 0);
            m_mgr->free(in_slot);
            EXPECT_TRUE(slot->empty());
            EXPECT_EQ(m_mgr->nextSlabId(), 4u);
            EXPECT_EQ(m_cat->defs().size(), 2u);
            EXPECT_EQ(m_cat->caps().back().m_capacity, 0u);
        }

        // After a reopen the slot has to be claimed again with openReservedSlab. The cache holds a
        // single entry and is overrun on purpose, yet find() must return the instance the caller
        // holds; a second one would not see units allocated through the first.
        TEST_F(SlabManagerTest, ReopenedReservedSlabKeepsOneInstance)
        {
            m_cache_capacity = 1;
            make();
            m_mgr->reserveNewSlab();
            const auto a = alloc(40);
            reopen();
            auto slot = m_mgr->openReservedSlab(slabAddress(0));
            EXPECT_TRUE(m_mgr->isReserved(0));
            const auto in_slot = *slot->tryAlloc(100, 1, false, 0, 0);
            // No slab is active after the reopen, and slab 0 records no capacity, so the search
            // passes it and takes slab 2.
            EXPECT_EQ(slabOf(alloc(40)), 2u);
            m_cache->append(std::make_shared<SlabItem>(nullptr, CapacityItem()));
            EXPECT_EQ(m_mgr->find(0)->m_slab, slot);
            EXPECT_TRUE(m_mgr->isAllocated(in_slot, nullptr));
            EXPECT_TRUE(m_mgr->isAllocated(a, nullptr));
        }

        // The caller keeps its pointer to the slot across the cancel, so the same instance has to
        // reread its pages. An ordinary slab may be replaced by a new instance instead.
        TEST_F(SlabManagerTest, ReservedSlabRereadsItsStateAfterACancelledSection)
        {
            make();
            auto slot = m_mgr->reserveNewSlab();
            const auto kept = *slot->tryAlloc(40, 1, false, 0, 0);
            commit();
            slot->commit();
            // Top and administrative span are compared later because they reflect the slab's inner
            // layout, which the many allocations below enlarge.
            const auto top = slot->getTop();
            const auto span = slot->getAdminSpan();
            begin();
            // Enough groups of distinct sizes to split the group tree's node.
            std::vector<std::uint64_t> gone;
            // 280 sizes from 8 to 2240 bytes, 314720 bytes in all, which is less than the slab's
            // 93 pages.
            for (std::uint32_t size = 8; size <= 8 * 280; size += 8) {
                const auto at = slot->tryAlloc(size, 1, false, 0, 0);
                ASSERT_TRUE(at);
                gone.push_back(*at);
            }
            ASSERT_GT(slot->getTop(), top);
            EXPECT_GT(slot->getAdminSpan(), span);
            cancel();
            EXPECT_EQ(slot->getTop(), top);
            EXPECT_EQ(slot->getAdminSpan(), span);
            EXPECT_TRUE(slot->isAllocated(kept, nullptr));
            for (const auto a : gone) {
                EXPECT_FALSE(slot->isAllocated(a, nullptr));
            }
            // The first place used inside the section comes out first again, so allocation goes on
            // from the rolled-back state.
            EXPECT_EQ(*slot->tryAlloc(8, 1, false, 0, 0), gone.front());
        }

        // Each 92-page unit takes a slab of its own. The second walk must meet the same instances
        // as the first, as two for one slab could drift apart.
        TEST_F(SlabManagerTest, ForAllSlabsVisitsEachIdInOrderWithOneInstance)
        {
            make();
            alloc(92 * P);
            alloc(92 * P);
            alloc(92 * P);
            reopen();
            std::vector<std::uint32_t> ids;
            std::set<const SlabAllocator *> seen;
            m_mgr->forAllSlabs([&](const SlabAllocator &slab, std::uint32_t id) {
                ids.push_back(id);
                seen.insert(&slab);
                EXPECT_EQ(slab.getAddress(), slabAddress(id));
            });
            EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 2, 4}));
            EXPECT_EQ(seen.size(), 3u);
            m_mgr->forAllSlabs([&](const SlabAllocator &slab, std::uint32_t) { EXPECT_TRUE(seen.count(&slab)); });
        }

        // The first id was given before the section, so a cancel must not take it back. Starting
        // again at 1 would hand out the same id twice in that page.
        TEST_F(SlabManagerTest, InstanceIdsGoOnAcrossAnEmptyCancelledSection)
        {
            make();
            std::uint16_t id = 0;
            const auto a = *m_mgr->tryAlloc(40, 0, false, true, id, 0);
            EXPECT_EQ(id, 1u);
            begin();
            cancel();
            const auto b = *m_mgr->tryAlloc(40, 0, false, true, id, 0);
            EXPECT_EQ(b / P, a / P);
            EXPECT_EQ(id, 2u);
        }

        // The new slab gives out the same address as the removed one. Only a counter that goes on,
        // from 1 to 2, tells the two allocations apart, so it must outlive the slab that left the
        // catalogue.
        TEST_F(SlabManagerTest, RecreatedSlabGoesOnWithItsInstanceIds)
        {
            make(S, 0, false);
            std::uint16_t id = 0;
            const auto a = *m_mgr->tryAlloc(40, 0, false, true, id, 0);
            EXPECT_EQ(id, 1u);
            m_mgr->free(a);
            // The realm's only slab emptied and left the catalogue.
            EXPECT_TRUE(m_mgr->empty());
            commit();
            EXPECT_EQ(*m_mgr->tryAlloc(40, 0, false, true, id, 0), a);
            EXPECT_EQ(id, 2u);
        }

        // Random work against a map of live allocations, through sections, commits and
        // reopens, in either realm; a slab reserved as a slot takes some of the records
        // through its own allocator, as a slot's user does, and frees go through the manager.
        class SlabManagerModel : public SlabManagerTest, public ::testing::WithParamInterface<std::uint8_t>
        {
        };

        TEST_P(SlabManagerModel, AllocationsFreesSectionsAndReopens)
        {
            const std::uint8_t realm = GetParam();
            make(S, realm);
            // The first slab of a realm has the realm's number as its id, so reserving before any
            // allocation makes slot_id equal to realm.
            auto slot = m_mgr->reserveNewSlab();
            const std::uint32_t slot_id = realm;
            // A fixed seed per realm gives the same sequence of steps in each run, so a failing
            // step can be repeated.
            std::mt19937 rng(2024 + realm);
            struct Live
            {
                std::uint64_t m_size;
                unsigned m_seed;
            };
            std::map<std::uint64_t, Live> live;
            // Freed and not yet released by a commit: must not be handed out.
            std::set<std::uint64_t> pending;
            std::set<std::uint64_t> unique_seen;
            std::map<std::uint64_t, std::uint16_t> page_ids;
            // What a section changed, to undo on cancel.
            struct Section
            {
                // A full copy of the live map taken at the section's begin, while m_page_ids holds
                // just the counters changed since, with their values from before the first change.
                std::map<std::uint64_t, Live> m_live;
                std::set<std::uint64_t> m_pending;
                std::map<std::uint64_t, std::uint16_t> m_page_ids;
            };
            std::vector<Section> sections;
            unsigned seed = 1;

            const auto check = [&] {
                std::uint64_t end = 0;
                for (const auto &[at, entry] : live) {
                    // The map is sorted by address, so it is enough that each unit starts at or
                    // after the end of the one before.
                    ASSERT_GE(at, end) << "overlap at " << at;
                    end = at + entry.m_size;
                    std::uint64_t size = 0;
                    ASSERT_TRUE(m_mgr->isAllocated(at, &size)) << at;
                    ASSERT_EQ(size, entry.m_size);
                    ASSERT_EQ(m_mgr->getAllocSize(at), entry.m_size);
                    // Asking for the last byte shows that the whole length of the unit leads back
                    // to its start.
                    ASSERT_EQ(m_mgr->findAllocation(at + entry.m_size - 1), at);
                    ASSERT_EQ(test::readByPage(*prefix(), at, entry.m_size, P),
                              PrefixBench::pattern(entry.m_size, entry.m_seed));
                }
                for (const auto at : pending) {
                    if (sections.empty()) {
                        ASSERT_FALSE(m_mgr->isAllocated(at, nullptr)) << at;
                    }
                }
            };

            for (int step = 0; step < 1500; ++step) {
                // A branch whose condition fails passes the number on to later ones, so the shares
                // depend on the state. With no section open, 94 to 99 all reopen; with one open,
                // 85 to 93 begin a second; with two open, 85 to 96 end one. 99 does nothing while
                // a section is open.
                const unsigned op = rng() % 100;
                if (op < 55) {
                    // One in four is up to 12295 bytes and may span pages; the rest are 8 to 207
                    // bytes.
                    const std::uint64_t size = rng() % 4 == 0 ? 8 + rng() % (3 * P) : 8 + rng() % 200;
                    const bool unique = rng() % 4 == 0;
                    const auto locality = static_cast<std::uint8_t>(rng() % 2);
                    std::uint16_t id = 0;
                    const bool in_slot = rng() % 5 == 0;
                    std::uint64_t at = 0;
                    if (in_slot) {
                        const auto result = slot->tryAlloc(size, 1, size > P, 0, 0);
                        // The slot is a single slab and may be full, which is no failure. General
                        // requests always yield a result here, since the manager can add a slab.
                        if (!result) {
                            continue;
                        }
                        at = *result;
                        ASSERT_EQ(slabOf(at), slot_id);
                    } else {
                        at = *m_mgr->tryAlloc(size, 0, size > P, unique, id, locality);
                        ASSERT_NE(slabOf(at), slot_id) << "a general record in the reserved slab";
                        ASSERT_EQ(slabOf(at) % 2, realm);
                    }
                    ASSERT_FALSE(pending.count(at)) << "freed address handed out before its commit: " << at;
                    // It is enough to test the two neighbours: the next unit must start at or
                    // after this one's end, and the one before must end by this one's start. The
                    // map holds no overlaps, so no other unit can collide.
                    auto next = live.lower_bound(at);
                    ASSERT_TRUE(next == live.end() || at + size <= next->first);
                    if (next != live.begin()) {
                        auto prev = std::prev(next);
                        ASSERT_LE(prev->first + prev->second.m_size, at);
                    }
                    if (unique && !in_slot) {
                        const UniqueAddress ua(at, id);
                        ASSERT_TRUE(unique_seen.insert(ua.getValue()).second);
                        const std::uint64_t page = at / P;
                        // A page not seen before reads as 0, so its first id must be 1. Units
                        // taken without an id, and those of the slot, do not move the counter.
                        const auto expected = static_cast<std::uint16_t>(page_ids[page] + 1);
                        ASSERT_EQ(id, expected) << "page " << page << " step " << step;
                        // Only the first change of a page in a section is noted, and before the
                        // counter is updated below, so a cancel returns to the value at the
                        // section's begin.
                        if (!sections.empty() && !sections.back().m_page_ids.count(page)) {
                            sections.back().m_page_ids[page] = page_ids[page];
                        }
                        page_ids[page] = id;
                    }
                    // Each unit gets its own seed, so data that strays into another unit shows up
                    // in check().
                    live[at] = Live{size, ++seed};
                    test::writeByPage(*prefix(), at, PrefixBench::pattern(size, seed), P);
                } else if (op < 85 && !live.empty()) {
                    auto victim = live.begin();
                    std::advance(victim, rng() % live.size());
                    m_mgr->free(victim->first);
                    // Outside a section the address is barred until the next commit. Inside, it
                    // belongs to the section, because a cancel makes the unit live again.
                    if (sections.empty()) {
                        pending.insert(victim->first);
                    } else {
                        sections.back().m_pending.insert(victim->first);
                    }
                    live.erase(victim);
                } else if (op < 90 && sections.empty()) {
                    commit();
                    pending.clear();
                } else if (op < 94 && sections.size() < 2) {
                    sections.push_back(Section{live, {}, {}});
                    begin();
                } else if (op < 97 && !sections.empty()) {
                    end();
                    Section done = std::move(sections.back());
                    sections.pop_back();
                    if (sections.empty()) {
                        pending.insert(done.m_pending.begin(), done.m_pending.end());
                    } else {
                        sections.back().m_pending.insert(done.m_pending.begin(), done.m_pending.end());
                        // emplace keeps an entry the outer section already has, and that one is
                        // older. If the outer noted 3 and the inner 5 for the same page, 3 must
                        // stay, as it is what cancelling the outer section restores.
                        for (const auto &[page, before] : done.m_page_ids) {
                            sections.back().m_page_ids.emplace(page, before);
                        }
                    }
                } else if (op < 99 && !sections.empty()) {
                    cancel();
                    Section done = std::move(sections.back());
                    sections.pop_back();
                    // The copy brings back units freed inside and drops those allocated there. The
                    // section's pending frees are discarded with it, since they never took effect.
                    live = std::move(done.m_live);
                    // Ids given inside rolled back with the counters; the unique
                    // values stay seen, so a repeat would still show.
                    for (const auto &[page, before] : done.m_page_ids) {
                        page_ids[page] = before;
                    }
                    // Values given out inside the section are removed from the seen set, because
                    // their ids will be given again. If a page stood at 3 before the section, ids
                    // 4 and 5 go and 3 stays. erase returns the following position, so the
                    // iterator moves on only when nothing was removed.
                    for (auto it = unique_seen.begin(); it != unique_seen.end();) {
                        const UniqueAddress ua(*it);
                        const auto page = ua.getAddress() / P;
                        if (done.m_page_ids.count(page) && ua.getInstanceId() > done.m_page_ids.at(page)) {
                            it = unique_seen.erase(it);
                        } else {
                            ++it;
                        }
                    }
                } else if (sections.empty()) {
                    reopen();
                    // The old pointer belongs to the manager that was closed, so the slot has to
                    // be opened anew before the next step uses it.
                    slot = m_mgr->openReservedSlab(slabAddress(slot_id));
                    pending.clear();
                }
                if (step % 50 == 0) {
                    check();
                }
            }
            // Open sections are ended, not cancelled, so the live map needs no undoing and the
            // last check covers what they wrote, read back after a reopen.
            while (!sections.empty()) {
                end();
                pending.insert(sections.back().m_pending.begin(), sections.back().m_pending.end());
                sections.pop_back();
            }
            reopen();
            slot = m_mgr->openReservedSlab(slabAddress(slot_id));
            pending.clear();
            check();
            const auto caps = m_cat->caps();
            ASSERT_FALSE(caps.empty());
            // After all the frees inside the slot, its record must still show no capacity, or
            // general allocations could enter it.
            for (const auto &cap : caps) {
                if (cap.m_slab == slot_id) {
                    EXPECT_EQ(cap.m_capacity, 0u);
                    EXPECT_EQ(cap.m_lost_capacity, 0u);
                }
            }
        }

        INSTANTIATE_TEST_SUITE_P(Realms, SlabManagerModel, ::testing::Values(std::uint8_t(0), std::uint8_t(1)));

    }
}
