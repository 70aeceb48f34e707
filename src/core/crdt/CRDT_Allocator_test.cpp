#include "core/crdt/CRDT_Allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Alloc = CRDT_Allocator::Alloc;
        using Blank = CRDT_Allocator::Blank;
        using Stripe = CRDT_Allocator::Stripe;

        constexpr std::uint32_t PAGE = 4096;

        // The four trees in a DRAM space and an allocator over them, with a bound
        // whose three values the test sets.
        class CRDT_AllocatorTest : public ::testing::Test
        {
        protected:
            Memspace m_space = DRAMSpace::create(PAGE);
            CRDT_Allocator::AllocSetT m_allocs{m_space, PAGE};
            CRDT_Allocator::BlankSetT m_blanks{m_space, PAGE};
            CRDT_Allocator::AlignedBlankSetT m_aligned{m_space, PAGE, Blank::AlignedCompT(PAGE - 1, PAGE)};
            CRDT_Allocator::StripeSetT m_stripes{m_space, PAGE};
            std::unique_ptr<CRDT_Allocator> m_crdt;
            std::tuple<unsigned, unsigned, unsigned> m_bound{~0u, ~0u, ~0u};

            // A data area of `size` bytes, all free from `first` on.
            void make(std::uint32_t size, std::uint32_t first = 0)
            {
                CRDT_Allocator::insertBlank(m_blanks, m_aligned, Blank(size - first, first), PAGE, std::nullopt);
                m_crdt = std::make_unique<CRDT_Allocator>(m_allocs, m_blanks, m_aligned, m_stripes, size, PAGE);
            }

            void useBound()
            {
                m_crdt->setDynamicBound([this] { return m_bound; });
            }

            template <typename TreeT> static std::vector<typename TreeT::ItemT> items(const TreeT &tree)
            {
                std::vector<typename TreeT::ItemT> result;
                for (auto it = tree.cbegin(); !it.is_end(); ++it) {
                    result.push_back(*it);
                }
                return result;
            }

            std::vector<Alloc> groups() const { return items(m_allocs); }
            std::vector<Stripe> stripes() const { return items(m_stripes); }
            // Blanks by address.
            std::vector<Blank> blanks() const
            {
                auto result = items(m_blanks);
                std::sort(result.begin(), result.end(),
                          [](const Blank &a, const Blank &b) { return a.m_address < b.m_address; });
                return result;
            }

            // Every lookup of `address` answers as `live` (unit start -> size) says.
            void checkLookups(const std::map<std::uint32_t, std::uint32_t> &live, std::uint32_t address) const
            {
                std::optional<std::pair<std::uint32_t, std::uint32_t>> unit;
                if (auto it = live.upper_bound(address); it != live.begin()) {
                    --it;
                    if (address < it->first + it->second) {
                        unit = *it;
                    }
                }
                const bool start = unit && unit->first == address;
                std::uint64_t size = 0;
                ASSERT_EQ(m_crdt->isAllocated(address, &size), start) << address;
                if (start) {
                    ASSERT_EQ(size, unit->second);
                    ASSERT_EQ(m_crdt->getAllocSize(address), unit->second);
                } else {
                    ASSERT_EQ(test::descOf<BadAddressException>([&] { m_crdt->getAllocSize(address); }),
                              "Invalid address: " + std::to_string(address) + "\n");
                }
                if (unit) {
                    ASSERT_EQ(m_crdt->findAllocation(address), *unit) << address;
                } else {
                    ASSERT_EQ(test::descOf<BadAddressException>([&] { m_crdt->findAllocation(address); }),
                              "Invalid address: " + std::to_string(address) + "\n");
                }
            }

            // Groups and blanks tile [first, size) with no two blanks adjacent; the
            // aligned tree holds exactly the alignable blanks; the stripe tree exactly
            // the groups with has-stripe; top is the end of the last group.
            void checkInvariants(std::uint32_t first = 0) const
            {
                std::map<std::uint64_t, std::pair<std::uint64_t, bool>> ranges;
                for (const auto &g : groups()) {
                    ranges[g.m_address] = {g.capacity(), false};
                    EXPECT_FALSE(g.m_fill_map.hasStripe() && g.m_fill_map.hasLostStripe());
                }
                for (const auto &b : blanks()) {
                    ASSERT_TRUE(ranges.emplace(b.m_address, std::make_pair(std::uint64_t(b.m_size), true)).second);
                    EXPECT_NE(b.m_size, 0u);
                }
                std::uint64_t at = first;
                bool last_blank = false;
                for (const auto &[address, range] : ranges) {
                    ASSERT_EQ(address, at) << "gap or overlap";
                    EXPECT_FALSE(last_blank && range.second) << "unmerged blanks at " << address;
                    at += range.first;
                    last_blank = range.second;
                }
                EXPECT_EQ(at, m_crdt->getSize());

                std::set<std::pair<std::uint32_t, std::uint32_t>> aligned_expected;
                for (const auto &b : blanks()) {
                    const auto aligned = b.getAlignedSize(PAGE - 1, PAGE);
                    if (aligned > PAGE && aligned < 4 * PAGE) {
                        aligned_expected.emplace(b.m_address, b.m_size);
                    }
                }
                std::set<std::pair<std::uint32_t, std::uint32_t>> aligned_found;
                for (const auto &b : items(m_aligned)) {
                    aligned_found.emplace(b.m_address, b.m_size);
                }
                EXPECT_EQ(aligned_found, aligned_expected);

                std::set<std::pair<std::uint32_t, std::uint32_t>> stripes_expected;
                std::uint64_t top = 0;
                for (const auto &g : groups()) {
                    if (g.m_fill_map.hasStripe()) {
                        stripes_expected.emplace(g.m_stride, g.m_address);
                    }
                    top = std::max(top, g.endAddr());
                }
                std::set<std::pair<std::uint32_t, std::uint32_t>> stripes_found;
                for (const auto &s : stripes()) {
                    EXPECT_TRUE(stripes_found.emplace(s.m_stride, s.m_address).second);
                }
                EXPECT_EQ(stripes_found, stripes_expected);
                EXPECT_EQ(m_crdt->getTop(), top);
            }
        };

        TEST_F(CRDT_AllocatorTest, FirstAllocationIsAOneUnitGroupAtZero)
        {
            make(1 << 20);
            EXPECT_EQ(m_crdt->alloc(40), 0u);
            ASSERT_EQ(groups().size(), 1u);
            EXPECT_EQ(groups()[0].capacity(), 40u);
            EXPECT_EQ(stripes(), (std::vector<Stripe>{{40, 0}}));
            EXPECT_EQ(blanks(), (std::vector<Blank>{{(1 << 20) - 40, 40}}));
            EXPECT_EQ(m_crdt->getTop(), 40u);
            EXPECT_EQ(m_crdt->getAllocatedBytes(), 40u);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, GroupsOfOneSizeGrowOneEightTwentyFourFiftySix)
        {
            make(1 << 20);
            // Allocation number (from 1), its address, and the groups then.
            struct Step
            {
                int n;
                std::uint32_t address;
                std::vector<std::uint32_t> group_units;
            };
            const std::vector<Step> steps = {
                {1, 0, {1}},
                {2, 40, {1, 8}},
                {9, 320, {1, 8}},
                {10, 360, {1, 8, 24}},
                {33, 360 + 23 * 40, {1, 8, 24}},
                {34, 1320, {1, 8, 24, 56}},
                {89, 1320 + 55 * 40, {1, 8, 24, 56}},
                {90, 1320 + 56 * 40, {1, 8, 24, 56, 56}},
            };
            int n = 0;
            for (const auto &step : steps) {
                std::uint32_t address = 0;
                while (n < step.n) {
                    address = m_crdt->alloc(40);
                    ++n;
                }
                EXPECT_EQ(address, step.address) << "allocation " << n;
                std::vector<std::uint32_t> units;
                for (const auto &g : groups()) {
                    units.push_back(g.m_fill_map.getHint());
                }
                EXPECT_EQ(units, step.group_units) << "allocation " << n;
                checkInvariants();
            }
            EXPECT_EQ(m_crdt->getAllocatedBytes(), 90u * 40);
        }

        TEST_F(CRDT_AllocatorTest, CacheServesRepeatedSizesAndIsClearedOnCommitAndDetach)
        {
            make(1 << 20);
            m_crdt->alloc(16);
            m_crdt->alloc(16);
            EXPECT_EQ(m_crdt->getCache().size(), 1);
            m_crdt->commit();
            EXPECT_EQ(m_crdt->getCache().size(), 0);
            // From the stripe tree again: the 8-unit group goes on.
            EXPECT_EQ(m_crdt->alloc(16), 32u);
            EXPECT_EQ(m_crdt->getCache().size(), 1);
            m_crdt->detach();
            EXPECT_EQ(m_crdt->getCache().size(), 0);
            EXPECT_EQ(m_crdt->alloc(16), 48u);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, CacheKeepsTheFourLatestGroups)
        {
            make(1 << 20);
            const std::vector<std::uint32_t> sizes = {16, 24, 32, 48, 56};
            // Two of each size: an 8-unit group each. Making a group clears the cache.
            for (auto size : sizes) {
                m_crdt->alloc(size);
                m_crdt->alloc(size);
            }
            const auto &cache = m_crdt->getCache();
            EXPECT_EQ(cache.size(), 1);
            m_crdt->commit();
            // Found through their stripes, each enters slot 0; the oldest drops out.
            for (auto size : sizes) {
                m_crdt->alloc(size);
            }
            EXPECT_EQ(cache.size(), 4);
            EXPECT_EQ(cache.find(56), 0);
            EXPECT_EQ(cache.find(24), 3);
            EXPECT_EQ(cache.find(16), -1);
            EXPECT_EQ(m_crdt->alloc(16), 48u);
            EXPECT_EQ(cache.find(16), 0);
            EXPECT_EQ(cache.find(32), 3);
            EXPECT_EQ(cache.find(24), -1);
            checkInvariants();
        }

        // The lookups' group copies: what each change leaves them, and that every
        // answer is the tree's. Units of 40 bytes: 0 alone, then 40-359 a group of 8.
        TEST_F(CRDT_AllocatorTest, GroupCopiesFollowFreesNewUnitsAndNewGroups)
        {
            make(1 << 20);
            const auto &cache = m_crdt->getGroupCache();
            m_crdt->alloc(40);
            EXPECT_EQ(m_crdt->alloc(40), 40u);
            EXPECT_EQ(m_crdt->getAllocSize(40), 40u);
            EXPECT_EQ(m_crdt->getAllocSize(0), 40u);
            EXPECT_EQ(cache.size(), 2);
            // Taken after the copy: the copy shows it free, the tree answers.
            EXPECT_EQ(m_crdt->alloc(40), 80u);
            EXPECT_EQ(cache.size(), 2);
            EXPECT_EQ(m_crdt->getAllocSize(80), 40u);
            EXPECT_EQ(m_crdt->findAllocation(119), std::make_pair(80u, 40u));
            std::uint64_t size = 0;
            EXPECT_TRUE(m_crdt->isAllocated(80, &size));
            EXPECT_EQ(size, 40u);
            // The newer copy took the older one's place.
            EXPECT_EQ(cache.size(), 2);

            // A free leaves no copy that shows the unit taken.
            m_crdt->free(80);
            EXPECT_EQ(cache.size(), 0);
            EXPECT_EQ(m_crdt->getAllocSize(40), 40u);
            EXPECT_FALSE(m_crdt->isAllocated(80));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->getAllocSize(80); }), "Invalid address: 80\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->findAllocation(100); }), "Invalid address: 100\n");

            // The group at 0 emptied and gone, a group of another size in its place.
            EXPECT_EQ(m_crdt->getAllocSize(0), 40u);
            m_crdt->free(0);
            EXPECT_EQ(cache.size(), 0);
            EXPECT_EQ(m_crdt->alloc(24), 0u);
            EXPECT_EQ(m_crdt->getAllocSize(0), 24u);
            EXPECT_EQ(m_crdt->findAllocation(23), std::make_pair(0u, 24u));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->findAllocation(30); }), "Invalid address: 30\n");
            checkInvariants();
        }

        // Every change of the groups' layout, and every commit and detach (where a
        // refresh or a rollback may put other pages under the trees), clears them.
        TEST_F(CRDT_AllocatorTest, GroupCopiesAreDroppedByEveryLayoutChangeCommitAndDetach)
        {
            const std::vector<std::pair<const char *, std::function<void(CRDT_Allocator &)>>> changes = {
                {"commit", [](CRDT_Allocator &crdt) { crdt.commit(); }},
                {"detach", [](CRDT_Allocator &crdt) { crdt.detach(); }},
                {"new group", [](CRDT_Allocator &crdt) { crdt.alloc(72); }},
                {"aligned group", [](CRDT_Allocator &crdt) { crdt.alloc(2 * PAGE, true); }},
                {"reclaim", [](CRDT_Allocator &crdt) { ASSERT_TRUE(crdt.tryReclaimSpaceFromStripes(100)); }},
                {"free", [](CRDT_Allocator &crdt) { crdt.free(40); }},
            };
            for (const auto &[name, change] : changes) {
                SCOPED_TRACE(name);
                Memspace space = DRAMSpace::create(PAGE);
                CRDT_Allocator::AllocSetT allocs{space, PAGE};
                CRDT_Allocator::BlankSetT blanks{space, PAGE};
                CRDT_Allocator::AlignedBlankSetT aligned{space, PAGE, Blank::AlignedCompT(PAGE - 1, PAGE)};
                CRDT_Allocator::StripeSetT stripes{space, PAGE};
                CRDT_Allocator::insertBlank(blanks, aligned, Blank(1 << 20, 0), PAGE, std::nullopt);
                CRDT_Allocator crdt(allocs, blanks, aligned, stripes, 1 << 20, PAGE);
                // 0 alone, 40-359 a group of 8, 360-1319 one of 24 holding one unit.
                for (int i = 0; i < 10; ++i) {
                    crdt.alloc(40);
                }
                EXPECT_EQ(crdt.getAllocSize(40), 40u);
                EXPECT_EQ(crdt.getAllocSize(360), 40u);
                EXPECT_EQ(crdt.getGroupCache().size(), 2);
                // Free units, asked of the tree: the fourth lookup in a row in the
                // one node copies its groups too.
                EXPECT_FALSE(crdt.isAllocated(400));
                EXPECT_EQ(crdt.getGroupCache().copiedNodes(), 0);
                EXPECT_FALSE(crdt.isAllocated(440));
                EXPECT_EQ(crdt.getGroupCache().size(), 2);
                EXPECT_EQ(crdt.getGroupCache().copiedNodes(), 1);
                change(crdt);
                EXPECT_EQ(crdt.getGroupCache().size(), 0);
                EXPECT_EQ(crdt.getGroupCache().copiedNodes(), 0);
                EXPECT_EQ(crdt.getAllocSize(360), 40u);
            }
        }

        // A group tree of several nodes: 8 to 4096 bytes (plus `odd`) twice each, a
        // group of one unit and one of eight per size. Returns the units by address.
        std::map<std::uint32_t, std::uint32_t> manyGroups(CRDT_Allocator &crdt, std::uint32_t odd = 0)
        {
            std::map<std::uint32_t, std::uint32_t> live;
            for (std::uint32_t size = 8 + odd; size <= PAGE; size += 8) {
                for (int i = 0; i < 2; ++i) {
                    live.emplace(crdt.alloc(size), size);
                }
            }
            return live;
        }

        // A walk in address order copies whole nodes; each answer stays the tree's
        // through a unit taken after the copy (shown free there) and a free of a
        // unit that only a node copy holds (shown taken there until dropped).
        TEST_F(CRDT_AllocatorTest, NodeCopiesAnswerAsTheTreeThroughNewUnitsAndFrees)
        {
            make(16 << 20);
            auto live = manyGroups(*m_crdt);
            ASSERT_GT(m_allocs.getNodeCount(), 2u);
            const auto &cache = m_crdt->getGroupCache();
            for (const auto &[address, size] : live) {
                std::uint64_t found = 0;
                ASSERT_TRUE(m_crdt->isAllocated(address, &found)) << address;
                ASSERT_EQ(found, size);
            }
            EXPECT_GE(cache.copiedNodes(), 2);

            // The second unit of the eight-unit group of 8 bytes at 8; its copy shows it free.
            ASSERT_EQ(std::next(live.begin(), 1)->first, 8u);
            const std::uint32_t taken = m_crdt->alloc(8);
            ASSERT_EQ(taken, 16u);
            ASSERT_GE(cache.copiedNodes(), 2);
            EXPECT_TRUE(m_crdt->isAllocated(taken));
            EXPECT_EQ(m_crdt->getAllocSize(taken), 8u);
            EXPECT_EQ(m_crdt->findAllocation(taken + 3), std::make_pair(taken, 8u));

            // Far from the groups the last lookups kept: only a node copy has it.
            const auto [victim, victim_size] = *std::next(live.begin(), live.size() / 3);
            EXPECT_EQ(m_crdt->getAllocSize(live.rbegin()->first), live.rbegin()->second);
            m_crdt->free(victim);
            live.erase(victim);
            EXPECT_EQ(cache.copiedNodes(), 0);
            EXPECT_FALSE(m_crdt->isAllocated(victim));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->getAllocSize(victim); }),
                      "Invalid address: " + std::to_string(victim) + "\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->findAllocation(victim); }),
                      "Invalid address: " + std::to_string(victim) + "\n");
            (void)victim_size;
            checkInvariants();
        }

        // More nodes than are copied at once, walked in address order and in a
        // shuffled order: every answer is the tree's, and the copies stay bounded.
        TEST_F(CRDT_AllocatorTest, NodeCopiesOfMoreNodesThanKeptAnswerInAnyOrder)
        {
            make(64 << 20);
            std::map<std::uint32_t, std::uint32_t> live;
            for (std::uint32_t odd = 0; odd < 8; odd += 2) {
                for (auto &unit : manyGroups(*m_crdt, odd)) {
                    live.insert(unit);
                }
            }
            const int kept = GroupCache<CRDT_Allocator::GROUP_CACHE_SIZE>::NODES;
            ASSERT_GT(m_allocs.getNodeCount(), std::uint64_t(kept));
            std::vector<std::pair<std::uint32_t, std::uint32_t>> order(live.begin(), live.end());
            for (int pass = 0; pass < 2; ++pass) {
                if (pass == 1) {
                    std::shuffle(order.begin(), order.end(), std::mt19937(99));
                }
                for (const auto &[address, size] : order) {
                    ASSERT_EQ(m_crdt->getAllocSize(address), size) << address;
                    ASSERT_EQ(m_crdt->findAllocation(address + size - 1), std::make_pair(address, size));
                    ASSERT_FALSE(m_crdt->isAllocated(address + 1));
                    ASSERT_LE(m_crdt->getGroupCache().copiedNodes(), kept);
                }
            }
        }

        // Seeded: allocations, frees, commits and detaches over a tree of several
        // nodes, each step followed by runs of lookups in address order (which copy
        // nodes) and random ones, all answered as a map of the live units says.
        TEST_F(CRDT_AllocatorTest, ModelOfLookupRunsOverManyNodes)
        {
            constexpr std::uint32_t SIZE = 16 << 20;
            make(SIZE);
            std::map<std::uint32_t, std::uint32_t> live = manyGroups(*m_crdt);
            std::mt19937 rng(2468);
            const auto check = [&](std::uint32_t address) { checkLookups(live, address); };
            for (int step = 0; step < 1500; ++step) {
                const unsigned kind = rng() % 100;
                if (kind < 35 && !live.empty()) {
                    auto it = std::next(live.begin(), rng() % live.size());
                    m_crdt->free(it->first);
                    live.erase(it);
                } else if (kind < 37) {
                    m_crdt->commit();
                } else if (kind < 39) {
                    m_crdt->detach();
                } else {
                    const std::uint32_t size = 8 * (1 + rng() % 512);
                    if (const auto address = m_crdt->tryAlloc(size)) {
                        live.emplace(*address, size);
                    }
                }
                if (!live.empty()) {
                    auto it = std::next(live.begin(), rng() % live.size());
                    for (int i = 0; i < 12 && it != live.end(); ++i, ++it) {
                        check(it->first);
                        check(it->first + static_cast<std::uint32_t>(rng() % it->second));
                    }
                }
                check(static_cast<std::uint32_t>(rng() % SIZE));
                if (::testing::Test::HasFatalFailure()) {
                    FAIL() << "at step " << step;
                }
            }
            checkInvariants();
        }

        // Random allocations, frees and reclaims of more sizes than there are
        // copies, each followed by lookups of live units, freed units and inner
        // addresses, all answered as a map of the live units says.
        TEST_F(CRDT_AllocatorTest, ModelOfLookupsBetweenEveryChange)
        {
            constexpr std::uint32_t SIZE = 512 * 1024;
            make(SIZE);
            std::mt19937 rng(4321);
            std::vector<std::uint32_t> sizes;
            for (std::uint32_t size = 8; size <= 8 * 40; size += 8) {
                sizes.push_back(size);
            }
            sizes.push_back(PAGE + 1);
            std::map<std::uint32_t, std::uint32_t> live;
            std::vector<std::uint32_t> freed;
            const auto check = [&](std::uint32_t address) { checkLookups(live, address); };
            for (int step = 0; step < 4000; ++step) {
                const unsigned kind = rng() % 100;
                if (kind < 40 && !live.empty()) {
                    auto it = live.begin();
                    std::advance(it, rng() % live.size());
                    m_crdt->free(it->first);
                    freed.push_back(it->first);
                    live.erase(it);
                } else if (kind < 42) {
                    m_crdt->tryReclaimSpaceFromStripes(sizes[rng() % sizes.size()]);
                } else {
                    const std::uint32_t size = sizes[rng() % sizes.size()];
                    if (const auto address = m_crdt->tryAlloc(size)) {
                        live.emplace(*address, size);
                    }
                }
                for (int probe = 0; probe < 6 && !live.empty(); ++probe) {
                    auto it = live.begin();
                    std::advance(it, rng() % live.size());
                    check(it->first);
                    check(it->first + static_cast<std::uint32_t>(rng() % it->second));
                }
                if (!freed.empty()) {
                    check(freed[rng() % freed.size()]);
                }
                check(static_cast<std::uint32_t>(rng() % SIZE));
                if (::testing::Test::HasFatalFailure()) {
                    FAIL() << "at step " << step;
                }
            }
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, FreeingAUnitOfAFullGroupRestoresItsStripe)
        {
            make(1 << 20);
            for (int i = 0; i < 9; ++i) {
                m_crdt->alloc(40);
            }
            // The tenth finds the 8-unit group full and drops its stripe.
            EXPECT_EQ(m_crdt->alloc(40), 360u);
            EXPECT_EQ(stripes(), (std::vector<Stripe>{{40, 360}}));
            m_crdt->free(80);
            EXPECT_EQ(stripes(), (std::vector<Stripe>{{40, 40}, {40, 360}}));
            EXPECT_FALSE(m_crdt->isAllocated(80));
            EXPECT_EQ(m_crdt->getLostBytes(), 0u);
            checkInvariants();
        }

        // The allocation that fills a group through the cache leaves its stripe for
        // the next request of its size; a free in between opens the group again,
        // and that request takes the freed unit instead of dropping the stripe.
        TEST_F(CRDT_AllocatorTest, AGroupFilledThroughTheCacheAndFreedServesTheFreedUnit)
        {
            make(1 << 20);
            for (int i = 0; i < 9; ++i) {
                m_crdt->alloc(40);
            }
            ASSERT_EQ(stripes(), (std::vector<Stripe>{{40, 40}}));
            m_crdt->free(80);
            EXPECT_EQ(m_crdt->alloc(40), 80u);
            EXPECT_EQ(stripes(), (std::vector<Stripe>{{40, 40}}));
            // Full again: this one drops the stripe and starts the next group.
            EXPECT_EQ(m_crdt->alloc(40), 360u);
            EXPECT_EQ(stripes(), (std::vector<Stripe>{{40, 360}}));
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, RedZoneLosesTheStripeAndAnEmptiedLostGroupGivesItsLossBack)
        {
            make(1 << 20);
            useBound();
            m_crdt->alloc(40);
            const std::uint64_t before_allocated = m_crdt->getAllocatedBytes();
            for (int i = 0; i < 8; ++i) {
                m_crdt->alloc(40);
            }
            // This one finds the 8-unit group full: its stripe goes, a 24-unit group follows.
            EXPECT_EQ(m_crdt->alloc(40), 360u);
            // Red, not critical: the bound sits below top, t2 far above.
            m_bound = {0, 0, ~0u};
            ASSERT_TRUE(m_crdt->redZone());
            ASSERT_FALSE(m_crdt->criticalZone());
            const std::uint64_t full_allocated = m_crdt->getAllocatedBytes();
            m_crdt->free(40);
            EXPECT_EQ(m_crdt->getAllocatedBytes(), full_allocated - 40 + 320);
            EXPECT_EQ(m_crdt->getLostBytes(), 320u);
            EXPECT_TRUE(groups()[1].m_fill_map.hasLostStripe());
            EXPECT_EQ(stripes(), (std::vector<Stripe>{{40, 360}}));
            for (std::uint32_t a = 80; a < 360; a += 40) {
                m_crdt->free(a);
            }
            EXPECT_EQ(m_crdt->getAllocatedBytes(), before_allocated + 40);
            EXPECT_EQ(m_crdt->getLostBytes(), 0u);
            EXPECT_EQ(groups().size(), 2u);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, LostGroupRegainsItsStripeOutsideTheRedZone)
        {
            make(1 << 20);
            useBound();
            for (int i = 0; i < 10; ++i) {
                m_crdt->alloc(40);
            }
            const std::uint64_t allocated = m_crdt->getAllocatedBytes();
            m_bound = {0, 0, ~0u};
            m_crdt->free(40);
            m_crdt->free(80);
            EXPECT_EQ(m_crdt->getLostBytes(), 320u);
            EXPECT_EQ(m_crdt->getAllocatedBytes(), allocated - 80 + 320);
            m_bound = {~0u, ~0u, ~0u};
            m_crdt->free(120);
            EXPECT_EQ(m_crdt->getLostBytes(), 0u);
            EXPECT_EQ(m_crdt->getAllocatedBytes(), allocated - 120);
            EXPECT_TRUE(groups()[1].m_fill_map.hasStripe());
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, CriticalZoneKeepsAnEmptiedGroup)
        {
            make(1 << 20);
            useBound();
            m_crdt->alloc(40);
            m_crdt->alloc(16);
            // top = 56; t2 - 2 pages below it.
            m_bound = {0, 0, 2 * PAGE + 10};
            ASSERT_TRUE(m_crdt->criticalZone());
            m_crdt->free(40);
            EXPECT_EQ(groups().size(), 2u);
            EXPECT_TRUE(groups()[1].empty());
            EXPECT_FALSE(m_crdt->isAllocated(40));
            EXPECT_EQ(m_crdt->getAllocatedBytes(), 40u);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{(1 << 20) - 56, 56}}));
        }

        TEST_F(CRDT_AllocatorTest, OutsideTheGreenZoneOnlyGroupsWithRoomServe)
        {
            make(1 << 20);
            useBound();
            m_crdt->alloc(40);
            m_crdt->alloc(40);
            // top = 360: not green, but units of the 8-unit group end below t0.
            m_bound = {360, ~0u, ~0u};
            ASSERT_FALSE(m_crdt->greenZone());
            EXPECT_EQ(m_crdt->tryAlloc(40), 80u);
            EXPECT_EQ(m_crdt->tryAlloc(16), std::nullopt);
            EXPECT_EQ(m_crdt->tryAlloc(8193, true), std::nullopt);
            // A unit that would end above t0 is refused too.
            m_bound = {119, ~0u, ~0u};
            EXPECT_EQ(m_crdt->tryAlloc(40), std::nullopt);
            checkInvariants();
        }

        // A slab's bound is read from its admin span in place at every request:
        // as the span moves, the zones and the room for units follow it, with no
        // new bound set.
        TEST_F(CRDT_AllocatorTest, AdminBoundFollowsTheSpanInPlace)
        {
            make(1 << 20);
            std::uint64_t span = 0;
            CRDT_Allocator::AdminBound bound;
            bound.m_span = &span;
            bound.m_base = 100 * PAGE + 100;
            bound.m_margin = 10 * PAGE;
            bound.m_page_size = PAGE;
            m_crdt->setAdminBound(bound);
            m_crdt->alloc(40);
            m_crdt->alloc(40);
            ASSERT_EQ(m_crdt->getTop(), 360u);
            struct Case
            {
                std::uint64_t span;
                bool green;
                bool red;
                bool critical;
            };
            // b = base - span pages; (t0, t1, t2) = (b - 20 pages, b - 10 pages, b), below 0 as 0.
            const Case cases[] = {
                {0, true, false, false},   // t0 = 80 pages + 100
                {79, true, false, false},  // t0 = 1 page + 100, above the top
                {81, false, false, false}, // t0 = 0, t1 = 9 pages + 100
                {91, false, true, false},  // t1 = 0, t2 = 9 pages + 100
                {98, false, true, true},   // t2 = 2 pages + 100: within two pages of the top
            };
            for (const Case &c : cases) {
                span = c.span;
                EXPECT_EQ(m_crdt->greenZone(), c.green) << "span " << c.span;
                EXPECT_EQ(m_crdt->redZone(), c.red) << "span " << c.span;
                EXPECT_EQ(m_crdt->criticalZone(), c.critical) << "span " << c.span;
            }
            // The next unit, 80 to 120, ends above t0 = 0, then fits again.
            span = 81;
            EXPECT_EQ(m_crdt->tryAlloc(40), std::nullopt);
            span = 0;
            EXPECT_EQ(m_crdt->tryAlloc(40), 80u);
            // A dynamic bound set afterwards replaces it.
            useBound();
            m_bound = {0, 0, ~0u};
            EXPECT_FALSE(m_crdt->greenZone());
            span = 0;
            EXPECT_EQ(m_crdt->tryAlloc(40), std::nullopt);
            checkInvariants();
        }

        // A full group's stripe goes when a request finds the group full, whether
        // a next group takes its place, no blank is left, or the bound refuses a
        // new group; the stripes stay those of the groups that have one.
        TEST_F(CRDT_AllocatorTest, AFullGroupsStripeLeavesWhateverTheNextRequestFinds)
        {
            struct Case
            {
                const char *name;
                std::uint32_t size;
                bool bounded;
                bool served;
            };
            const Case cases[] = {
                {"a next group", 1 << 20, false, true},
                {"no blank left", 360, false, false},
                {"outside the green zone", 1 << 20, true, false},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Memspace space = DRAMSpace::create(PAGE);
                CRDT_Allocator::AllocSetT allocs{space, PAGE};
                CRDT_Allocator::BlankSetT blanks{space, PAGE};
                CRDT_Allocator::AlignedBlankSetT aligned{space, PAGE, Blank::AlignedCompT(PAGE - 1, PAGE)};
                CRDT_Allocator::StripeSetT stripe_set{space, PAGE};
                CRDT_Allocator::insertBlank(blanks, aligned, Blank(c.size, 0), PAGE, std::nullopt);
                CRDT_Allocator crdt(allocs, blanks, aligned, stripe_set, c.size, PAGE);
                std::tuple<unsigned, unsigned, unsigned> bound{~0u, ~0u, ~0u};
                crdt.setDynamicBound([&bound] { return bound; });
                // A one-unit group at 0, then an eight-unit group from 40 to 360, filled.
                for (int i = 0; i < 9; ++i) {
                    crdt.alloc(40);
                }
                ASSERT_EQ(items(stripe_set), (std::vector<Stripe>{{40, 40}}));
                if (c.bounded) {
                    bound = {360, ~0u, ~0u};
                }
                const auto unit = crdt.tryAlloc(40);
                EXPECT_EQ(unit.has_value(), c.served);
                if (c.served) {
                    EXPECT_EQ(*unit, 360u);
                    EXPECT_EQ(items(stripe_set), (std::vector<Stripe>{{40, 360}}));
                } else {
                    EXPECT_TRUE(items(stripe_set).empty());
                }
                for (const Alloc &group : items(allocs)) {
                    EXPECT_EQ(group.m_fill_map.hasStripe(), group.m_address == 360u);
                }
                EXPECT_EQ(crdt.getAllocatedBytes(), (c.served ? 10u : 9u) * 40u);
            }
        }

        TEST_F(CRDT_AllocatorTest, NewGroupsEndAtOrBelowTheBound)
        {
            make(1 << 20);
            useBound();
            m_bound = {1000, ~0u, ~0u};
            EXPECT_EQ(m_crdt->tryAlloc(1001), std::nullopt);
            EXPECT_EQ(m_crdt->tryAlloc(1000), 0u);
            m_bound = {1200, ~0u, ~0u};
            // An 8-unit group of 100 would end at 1800: the 1-unit class is tried next.
            m_crdt->tryAlloc(100);
            EXPECT_EQ(m_crdt->tryAlloc(100), 1100u);
            EXPECT_EQ(groups().back().m_fill_map.getHint(), 1u);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, FreeMergesWithBlanksOnBothSides)
        {
            make(1 << 20);
            m_crdt->alloc(40);
            EXPECT_EQ(m_crdt->alloc(5000, true), PAGE);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{PAGE - 40, 40}, {(1 << 20) - PAGE - 5000, PAGE + 5000}}));
            checkInvariants();
            m_crdt->free(PAGE);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{(1 << 20) - 40, 40}}));
            EXPECT_EQ(m_crdt->getTop(), 40u);
            checkInvariants();
            m_crdt->free(0);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{1 << 20, 0}}));
            EXPECT_EQ(m_crdt->getTop(), 0u);
            EXPECT_TRUE(groups().empty());
            EXPECT_TRUE(stripes().empty());
            EXPECT_EQ(m_crdt->getAllocatedBytes(), 0u);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, FreeBetweenTwoGroupsLeavesABlankOfItsCapacity)
        {
            make(1 << 20);
            m_crdt->alloc(40);
            m_crdt->alloc(16);
            m_crdt->alloc(24);
            m_crdt->free(40);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{16, 40}, {(1 << 20) - 80, 80}}));
            EXPECT_EQ(m_crdt->getTop(), 80u);
            checkInvariants();
            // The highest group goes: top falls to the next highest.
            m_crdt->free(56);
            EXPECT_EQ(m_crdt->getTop(), 40u);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{(1 << 20) - 40, 40}}));
            checkInvariants();
        }

        // Groups emptied one by one into the slab's one blank, which the merged
        // blank replaces in place (from the top down), then one in the middle
        // that joins two blanks, then the rest: after every free the groups and
        // blanks tile the slab, and the emptied slab serves from 0 again.
        TEST_F(CRDT_AllocatorTest, EmptiedGroupsJoinTheBlanksAroundThem)
        {
            constexpr std::uint32_t SIZE = 1 << 20;
            make(SIZE);
            // 1 + 8 + 24 + 56 + 56 + 56 units of 40 bytes: six groups.
            for (int i = 0; i < 201; ++i) {
                m_crdt->alloc(40);
            }
            const std::vector<Alloc> all = groups();
            ASSERT_EQ(all.size(), 6u);
            const auto blank = [&](std::size_t from, std::size_t to) {
                const std::uint32_t begin = from == 0 ? 0 : all[from].m_address;
                const std::uint32_t end = to == all.size() ? SIZE : all[to].m_address;
                return Blank(end - begin, begin);
            };
            struct Step
            {
                std::size_t group;
                std::vector<Blank> blanks;
            };
            const std::vector<Step> steps = {
                {5, {blank(5, 6)}},
                {4, {blank(4, 6)}},
                {0, {blank(0, 1), blank(4, 6)}},
                {2, {blank(0, 1), blank(2, 3), blank(4, 6)}},
                {3, {blank(0, 1), blank(2, 6)}},
                {1, {blank(0, 6)}},
            };
            for (const Step &step : steps) {
                const Alloc group = all[step.group];
                for (std::uint32_t u = 0; u < group.capacity() / 40; ++u) {
                    m_crdt->free(group.m_address + u * 40);
                }
                EXPECT_EQ(blanks(), step.blanks) << "group " << step.group;
                checkInvariants();
            }
            EXPECT_TRUE(groups().empty());
            EXPECT_EQ(m_crdt->getTop(), 0u);
            EXPECT_EQ(m_crdt->alloc(40), 0u);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, TheOneBlankServesARequestUpToItsSizeExactly)
        {
            // A one-unit group of n bytes from the only blank {S, 0}, within t0 or
            // not; nothing changes when it cannot be served.
            struct Case
            {
                std::uint32_t size;
                std::uint32_t n;
                unsigned t0;
                std::optional<std::uint32_t> unit;
                std::vector<Blank> after;
            };
            const Case cases[] = {
                {100, 101, ~0u, std::nullopt, {{100, 0}}},
                {100, 100, ~0u, 0u, {}},
                {100, 99, ~0u, 0u, {{1, 99}}},
                {100, 1, ~0u, 0u, {{99, 1}}},
                {100, 60, 59, std::nullopt, {{100, 0}}},
                {100, 60, 60, 0u, {{40, 60}}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "size " << c.size << " n " << c.n << " t0 " << c.t0);
                Memspace space = DRAMSpace::create(PAGE);
                CRDT_Allocator::AllocSetT allocs(space, PAGE);
                CRDT_Allocator::BlankSetT blanks(space, PAGE);
                CRDT_Allocator::AlignedBlankSetT aligned(space, PAGE, Blank::AlignedCompT(PAGE - 1, PAGE));
                CRDT_Allocator::StripeSetT stripes(space, PAGE);
                CRDT_Allocator::insertBlank(blanks, aligned, Blank(c.size, 0), PAGE, std::nullopt);
                CRDT_Allocator crdt(allocs, blanks, aligned, stripes, c.size, PAGE);
                crdt.setDynamicBound([&c] { return std::make_tuple(c.t0, ~0u, ~0u); });
                EXPECT_EQ(crdt.tryAlloc(c.n), c.unit);
                EXPECT_EQ(items(blanks), c.after);
                EXPECT_EQ(items(allocs).size(), c.unit ? 1u : 0u);
            }
        }

        TEST_F(CRDT_AllocatorTest, AlignedThreePagesFromAnUnalignedBlank)
        {
            // Only the blank {5 pages, 100}: its aligned size is 4 pages + 100.
            make(100 + 5 * PAGE, 100);
            EXPECT_TRUE(items(m_aligned).empty());
            EXPECT_EQ(m_crdt->alloc(3 * PAGE, true), PAGE);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{3996, 100}, {4196, 4 * PAGE}}));
            EXPECT_EQ(items(m_aligned), (std::vector<Blank>{{4196, 4 * PAGE}}));
            EXPECT_EQ(m_crdt->getAllocSize(PAGE), 3u * PAGE);
            EXPECT_EQ(m_crdt->getTop(), 4 * PAGE);
            checkInvariants(100);
        }

        TEST_F(CRDT_AllocatorTest, AlignedRequestPrefersTheAlignedBlankTree)
        {
            make(1 << 20);
            m_crdt->alloc(100);
            m_crdt->alloc(2 * PAGE, true);
            // {PAGE - 100, 100} is not alignable; the blank after the aligned unit is large.
            const std::uint32_t hole = m_crdt->alloc(PAGE + 10, true);
            EXPECT_EQ(hole % PAGE, 0u);
            m_crdt->free(PAGE);
            checkInvariants();
            // The freed two pages (merged with the hole before) now fit one page and a byte.
            EXPECT_EQ(m_crdt->alloc(PAGE + 1, true), PAGE);
            checkInvariants();
        }

        TEST_F(CRDT_AllocatorTest, FailureTexts)
        {
            make(100);
            EXPECT_EQ(test::descOf<InternalException>([&] { m_crdt->alloc(200); }),
                      "CRDT_Allocator: out of memory\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->free(5); }), "Invalid address: 5\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->getAllocSize(5); }), "Invalid address: 5\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->findAllocation(0x100000000ull); }),
                      "Invalid address: 4294967296\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { m_crdt->eraseBlank(Blank(7, 5)); }),
                      "CRDT_Allocator internal error: blank not found (address = 5, size = 7)\n");
            EXPECT_EQ(m_crdt->tryAlloc(0), std::nullopt);
            EXPECT_EQ(m_crdt->tryAlloc(0x100000000ull), std::nullopt);
        }

        TEST_F(CRDT_AllocatorTest, StripeWithoutItsGroupFails)
        {
            make(1 << 20);
            m_stripes.emplace(Stripe(24, 500));
            EXPECT_EQ(test::descOf<InternalException>([&] { m_crdt->tryAlloc(24); }),
                      "CRDT_Allocator internal error: alloc not found\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->tryReclaimSpaceFromStripes(10); }),
                      "Invalid address: 500\n");
        }

        TEST_F(CRDT_AllocatorTest, FreeOfAnythingButATakenUnitStartChangesNothing)
        {
            make(1 << 20);
            m_crdt->alloc(40);
            m_crdt->alloc(40);
            m_crdt->alloc(40);
            const auto groups_before = groups();
            const auto stripes_before = stripes();
            const auto blanks_before = blanks();
            const std::uint64_t allocated = m_crdt->getAllocatedBytes();
            // Inside a unit, a free unit, past the group's end.
            for (std::uint64_t address : {41ull, 120ull, 400ull, 10ull}) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->free(address); }),
                          "Invalid address: " + std::to_string(address) + "\n");
            }
            EXPECT_EQ(m_crdt->getAllocatedBytes(), allocated);
            ASSERT_EQ(groups().size(), groups_before.size());
            for (std::size_t i = 0; i < groups_before.size(); ++i) {
                EXPECT_EQ(groups()[i].m_fill_map.value(), groups_before[i].m_fill_map.value());
            }
            EXPECT_EQ(stripes(), stripes_before);
            EXPECT_EQ(blanks(), blanks_before);
        }

        TEST_F(CRDT_AllocatorTest, QueriesAnswerForUnitStartsAndInnerAddresses)
        {
            make(1 << 20);
            m_crdt->alloc(40);
            m_crdt->alloc(40);
            std::uint64_t size = 0;
            EXPECT_TRUE(m_crdt->isAllocated(40, &size));
            EXPECT_EQ(size, 40u);
            EXPECT_FALSE(m_crdt->isAllocated(41));
            EXPECT_FALSE(m_crdt->isAllocated(80));
            EXPECT_FALSE(m_crdt->isAllocated(5000));
            EXPECT_EQ(m_crdt->findAllocation(79), std::make_pair(40u, 40u));
            EXPECT_EQ(m_crdt->getAllocSize(0), 40u);
            EXPECT_EQ(test::descOf<BadAddressException>([&] { m_crdt->findAllocation(85); }), "Invalid address: 85\n");
        }

        TEST_F(CRDT_AllocatorTest, ReclaimGivesBackTheFreeTopOfAGroup)
        {
            constexpr std::uint32_t SIZE = 1 << 20;
            make(SIZE);
            for (int i = 0; i < 10; ++i) {
                m_crdt->alloc(40);
            }
            ASSERT_EQ(stripes(), (std::vector<Stripe>{{40, 360}}));
            EXPECT_FALSE(m_crdt->tryReclaimSpaceFromStripes(40 * 55 + 1));
            // 100 bytes are 3 units: the 24-unit group becomes 8 units, 16 released.
            EXPECT_TRUE(m_crdt->tryReclaimSpaceFromStripes(100));
            EXPECT_EQ(groups()[2].m_fill_map.getHint(), 8u);
            EXPECT_EQ(blanks(), (std::vector<Blank>{{SIZE - 680, 680}}));
            EXPECT_EQ(m_crdt->getTop(), 680u);
            checkInvariants();

            useBound();
            m_bound = {0, ~0u, ~0u};
            EXPECT_FALSE(m_crdt->tryReclaimSpaceFromStripes(1));
        }

        TEST_F(CRDT_AllocatorTest, ReclaimThatFillsAGroupDropsItsStripe)
        {
            constexpr std::uint32_t SIZE = 1 << 20;
            make(SIZE);
            m_crdt->alloc(40);
            m_crdt->alloc(40);
            m_crdt->alloc(16);
            // The 8-unit group holds one unit: to class 1 it releases 7, and is full.
            EXPECT_TRUE(m_crdt->tryReclaimSpaceFromStripes(7 * 40));
            EXPECT_EQ(groups()[1].capacity(), 40u);
            EXPECT_FALSE(groups()[1].m_fill_map.hasStripe());
            EXPECT_EQ(blanks(), (std::vector<Blank>{{280, 80}, {SIZE - 376, 376}}));
            checkInvariants();
        }

        // Random allocations and frees against a map of live units.
        TEST_F(CRDT_AllocatorTest, ModelOfRandomAllocationsAndFrees)
        {
            constexpr std::uint32_t SIZE = 256 * 1024;
            make(SIZE);
            std::mt19937 rng(1234);
            const std::vector<std::uint32_t> sizes = {8, 16, 24, 40, 40, 40, 100, 700, 4096, 4097, 3 * PAGE, 9000};
            std::map<std::uint32_t, std::uint32_t> live;
            std::uint64_t live_bytes = 0;
            for (int step = 0; step < 3000; ++step) {
                const bool do_free = !live.empty() && (rng() % 100 < 45);
                if (do_free) {
                    auto it = live.begin();
                    std::advance(it, rng() % live.size());
                    m_crdt->free(it->first);
                    live_bytes -= it->second;
                    live.erase(it);
                } else {
                    const std::uint32_t size = sizes[rng() % sizes.size()];
                    const auto address = m_crdt->tryAlloc(size, size > PAGE);
                    if (address) {
                        ASSERT_LE(*address + std::uint64_t(size), SIZE);
                        if (size > PAGE) {
                            EXPECT_EQ(*address % PAGE, 0u);
                        }
                        auto next = live.lower_bound(*address);
                        if (next != live.end()) {
                            ASSERT_LE(*address + size, next->first) << "overlap at step " << step;
                        }
                        if (next != live.begin()) {
                            auto prev = std::prev(next);
                            ASSERT_LE(prev->first + prev->second, *address) << "overlap at step " << step;
                        }
                        live.emplace(*address, size);
                        live_bytes += size;
                    }
                }
                if (step % 7 == 0) {
                    m_crdt->commit();
                }
                ASSERT_EQ(m_crdt->getAllocatedBytes(), live_bytes);
                if (step % 50 == 0) {
                    checkInvariants();
                    for (const auto &[address, size] : live) {
                        std::uint64_t found = 0;
                        ASSERT_TRUE(m_crdt->isAllocated(address, &found));
                        EXPECT_EQ(found, size);
                        EXPECT_EQ(m_crdt->getAllocSize(address), size);
                        EXPECT_EQ(m_crdt->findAllocation(address + size - 1), std::make_pair(address, size));
                        if (size > 1) {
                            EXPECT_FALSE(m_crdt->isAllocated(address + 1));
                        }
                    }
                }
            }
            for (const auto &[address, size] : live) {
                m_crdt->free(address);
            }
            EXPECT_EQ(blanks(), (std::vector<Blank>{{SIZE, 0}}));
            EXPECT_TRUE(groups().empty());
            EXPECT_TRUE(stripes().empty());
            EXPECT_EQ(m_crdt->getAllocatedBytes(), 0u);
        }

        // The same under a moving bound (b - 20 pages, b - 10 pages, b): every unit
        // ends at or below t0, and allocated bytes less lost bytes are the live bytes.
        TEST_F(CRDT_AllocatorTest, ModelUnderAMovingBound)
        {
            constexpr std::uint32_t SIZE = 256 * 1024;
            make(SIZE);
            useBound();
            std::mt19937 rng(99);
            const std::vector<std::uint32_t> sizes = {8, 40, 40, 100, 700, 4097, 9000};
            std::map<std::uint32_t, std::uint32_t> live;
            std::uint64_t live_bytes = 0;
            for (int step = 0; step < 3000; ++step) {
                if (step % 100 == 0) {
                    const std::uint32_t b = 20 * PAGE + rng() % SIZE;
                    m_bound = {b - 20 * PAGE, b - 10 * PAGE, b};
                }
                if (!live.empty() && rng() % 100 < 45) {
                    auto it = live.begin();
                    std::advance(it, rng() % live.size());
                    m_crdt->free(it->first);
                    live_bytes -= it->second;
                    live.erase(it);
                } else {
                    const std::uint32_t size = sizes[rng() % sizes.size()];
                    const auto address = m_crdt->tryAlloc(size, size > PAGE);
                    if (address) {
                        ASSERT_LE(*address + std::uint64_t(size), std::get<0>(m_bound)) << "step " << step;
                        auto next = live.lower_bound(*address);
                        if (next != live.end()) {
                            ASSERT_LE(*address + size, next->first) << "overlap at step " << step;
                        }
                        if (next != live.begin()) {
                            auto prev = std::prev(next);
                            ASSERT_LE(prev->first + prev->second, *address) << "overlap at step " << step;
                        }
                        live.emplace(*address, size);
                        live_bytes += size;
                    }
                }
                ASSERT_EQ(m_crdt->getAllocatedBytes() - m_crdt->getLostBytes(), live_bytes) << "step " << step;
                if (step % 50 == 0) {
                    for (const auto &[address, size] : live) {
                        ASSERT_EQ(m_crdt->getAllocSize(address), size);
                    }
                }
            }
            m_bound = {~0u, ~0u, ~0u};
            for (const auto &[address, size] : live) {
                m_crdt->free(address);
            }
            EXPECT_EQ(m_crdt->getAllocatedBytes() - m_crdt->getLostBytes(), 0u);
        }

        TEST_F(CRDT_AllocatorTest, ReopeningRebuildsTopFromTheGroupTree)
        {
            make(1 << 20);
            m_crdt->alloc(40);
            m_crdt->alloc(100);
            CRDT_Allocator reopened(m_allocs, m_blanks, m_aligned, m_stripes, 1 << 20, PAGE);
            EXPECT_EQ(reopened.getTop(), 140u);
            EXPECT_EQ(reopened.getAllocatedBytes(), 0u);
            // The one-unit group at 0 is full: an 8-unit group follows the last one.
            EXPECT_EQ(reopened.alloc(40), 140u);
        }

    }
}
