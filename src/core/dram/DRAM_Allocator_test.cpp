/*
 * Tests the page allocator through the addresses it hands out, since its next page and free set
 * are private. Most tests bring it into a small known state, then allocate again and compare the
 * pages in order, which shows whether a free, a refusal or an update left the expected state
 * behind. The last test replaces the fixed expectations with a model set of live pages and random
 * steps.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t PAGE = 4096;
        using Address = Allocator::Address;

        // Each request of one byte takes a whole page. The addresses keep their order, so the
        // comparisons also check which page comes first.
        std::vector<std::uint64_t> allocN(DRAM_Allocator &allocator, int n)
        {
            std::vector<std::uint64_t> addresses;
            for (int i = 0; i < n; ++i) {
                addresses.push_back(allocator.alloc(1));
            }
            return addresses;
        }

        TEST(DRAM_AllocatorTest, HandsOutConsecutivePagesNeverZero)
        {
            DRAM_Allocator allocator(PAGE);
            EXPECT_EQ(allocator.firstAlloc(), Address(PAGE));
            EXPECT_EQ(allocN(allocator, 3), std::vector<std::uint64_t>({PAGE, 2 * PAGE, 3 * PAGE}));
            // A size of 0 takes a page too, and the slot, alignment and realm arguments do not
            // change which one.
            EXPECT_EQ(allocator.tryAlloc(0, 7, true, 1, 1), Address(4 * PAGE));
            EXPECT_EQ(allocator.tryAlloc(PAGE, 0, false, 0, 0), Address(5 * PAGE));
        }

        TEST(DRAM_AllocatorTest, MoreThanOnePageIsNotServed)
        {
            DRAM_Allocator allocator(PAGE);
            EXPECT_FALSE(allocator.tryAlloc(PAGE + 1, 0, true, 0, 0).has_value());
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.alloc(2 * PAGE); }), "Allocator: out of memory\n");
            // The two refusals used up no page: the first one is still next.
            EXPECT_EQ(allocator.alloc(1), Address(PAGE));
        }

        TEST(DRAM_AllocatorTest, FreeingTheTopPageLowersTheNextPage)
        {
            DRAM_Allocator allocator(PAGE);
            allocN(allocator, 3);
            // Page 3 is the top page, so the next page drops from 4 to 3 and the following
            // allocation takes it from there, not from the free set.
            allocator.free(3 * PAGE);
            EXPECT_EQ(allocator.alloc(1), Address(3 * PAGE));

            // Page 2 lies below the top and goes into the free set. Freeing page 3 then takes both
            // away and leaves 2 as the next page, which makes the order of the three allocations
            // below certain.
            allocator.free(2 * PAGE);
            EXPECT_FALSE(allocator.isAllocated(2 * PAGE, nullptr));
            allocator.free(3 * PAGE);
            EXPECT_EQ(allocN(allocator, 3), std::vector<std::uint64_t>({2 * PAGE, 3 * PAGE, 4 * PAGE}));
        }

        TEST(DRAM_AllocatorTest, FreeRefusals)
        {
            DRAM_Allocator allocator(PAGE);
            allocN(allocator, 2);
            // An address inside the page is ignored, so page 1 stays allocated.
            allocator.free(PAGE + 5);
            EXPECT_TRUE(allocator.isAllocated(PAGE, nullptr));
            struct Row
            {
                std::uint64_t address;
                const char *desc;
            };
            // Page 2 is still above it, so page 1 stays in range as a free page; freeing it again
            // is therefore a double free and not an invalid address.
            allocator.free(PAGE);
            // With two pages handed out the next page is 3, which makes 3 * 4096 = 12288 the
            // lowest address refused as too high.
            const Row rows[] = {
                {0, "DRAM_Allocator: invalid free address (0)\n"},
                {3 * PAGE, "DRAM_Allocator: invalid free address (12288)\n"},
                {PAGE, "DRAM_Allocator: double free (4096)\n"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(test::descOf<InternalException>([&] { allocator.free(row.address); }), row.desc);
            }
            // The refused calls changed nothing: page 1 comes from the free set, then page 3 is
            // new.
            EXPECT_EQ(allocN(allocator, 2), std::vector<std::uint64_t>({PAGE, 3 * PAGE}));
        }

        TEST(DRAM_AllocatorTest, LooksUpPages)
        {
            DRAM_Allocator allocator(PAGE);
            allocN(allocator, 3);
            // With page 3 still allocated, page 2 remains below the next page, so only the free
            // set tells the lookups that it is free.
            allocator.free(2 * PAGE);
            std::uint64_t size = 0;
            EXPECT_FALSE(allocator.isAllocated(0, &size));
            EXPECT_FALSE(allocator.isAllocated(PAGE + 1, &size));
            EXPECT_FALSE(allocator.isAllocated(2 * PAGE, &size));
            EXPECT_FALSE(allocator.isAllocated(4 * PAGE, &size));
            // A negative answer leaves the caller's size untouched.
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(allocator.isAllocated(3 * PAGE, &size));
            EXPECT_EQ(size, PAGE);
            EXPECT_TRUE(allocator.isAllocated(3 * PAGE, 1, nullptr));

            EXPECT_EQ(allocator.getAllocSize(PAGE), PAGE);
            EXPECT_EQ(allocator.getAllocSize(PAGE + 96), PAGE - 96);
            EXPECT_EQ(allocator.getAllocSize(PAGE + 96, 1), PAGE - 96);

            // 12305 / 4096 is 3, so the page found starts at 12288.
            const auto found = allocator.findAllocation(3 * PAGE + 17);
            EXPECT_EQ(found.m_address, Address(3 * PAGE));
            EXPECT_EQ(found.m_size, PAGE);
            EXPECT_EQ(allocator.findAllocation(PAGE, 1).m_address, Address(PAGE));
            // In turn: the null address, an address inside page 0, one inside the free page 2, and
            // the first page not yet handed out.
            for (std::uint64_t address : {std::uint64_t(0), std::uint64_t(17), 2 * PAGE + 1, 4 * PAGE}) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] { allocator.findAllocation(address); }),
                          "Invalid address: " + std::to_string(address) + "\n");
            }
        }

        TEST(DRAM_AllocatorTest, UpdateRebuildsFromAllocatedPages)
        {
            DRAM_Allocator allocator(PAGE);
            // The highest address decides the next page, in whatever order the set yields them.
            allocator.update({3 * PAGE, PAGE});
            EXPECT_TRUE(allocator.isAllocated(PAGE, nullptr));
            EXPECT_FALSE(allocator.isAllocated(2 * PAGE, nullptr));
            EXPECT_TRUE(allocator.isAllocated(3 * PAGE, nullptr));
            // Page 2 is the one free page; then the next page is 4.
            EXPECT_EQ(allocN(allocator, 2), std::vector<std::uint64_t>({2 * PAGE, 4 * PAGE}));

            // The constructor takes the same path: page 1 lies below the given page and is free,
            // and the next page is 3.
            DRAM_Allocator built({2 * PAGE}, PAGE);
            EXPECT_EQ(allocN(built, 2), std::vector<std::uint64_t>({PAGE, 3 * PAGE}));
        }

        TEST(DRAM_AllocatorTest, UpdateRefusals)
        {
            DRAM_Allocator fresh(PAGE);
            fresh.update({});
            // 8193 is one byte past the start of page 2. The set may yield valid addresses before
            // it, so the check below matters: they must leave no trace.
            EXPECT_EQ(test::descOf<InternalException>([&] { fresh.update({PAGE, 5 * PAGE, 2 * PAGE + 1}); }),
                      "DRAM_Allocator: invalid alloc address (8193)\n");
            // Nothing of the failed update stayed.
            EXPECT_EQ(fresh.alloc(1), Address(PAGE));

            DRAM_Allocator with_free(PAGE);
            allocN(with_free, 2);
            with_free.free(PAGE);
            // An empty set is accepted even by an allocator in use, because that test comes before
            // the one for emptiness.
            with_free.update({});
            DRAM_Allocator in_use(PAGE);
            allocN(in_use, 2);
            // One allocator has a free page; the other has none, but its next page has moved to 3.
            // Both must be refused.
            for (DRAM_Allocator *allocator : {&with_free, &in_use}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { allocator->update({PAGE}); }),
                          "DRAM_Allocator: update called on non-empty allocator\n");
            }
            EXPECT_EQ(in_use.alloc(1), Address(3 * PAGE));
        }

        TEST(DRAM_AllocatorTest, KeepsTheInterfaceDefaults)
        {
            DRAM_Allocator allocator(PAGE);
            EXPECT_FALSE(allocator.getRange(0).second.has_value());
            // The type name in the message differs between compilers, so the expected text is
            // built from typeid.
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.allocUnique(1); }),
                      "Allocator: unique allocation not supported by: " + std::string(typeid(DRAM_Allocator).name()) +
                          "\n");
            EXPECT_EQ(test::descOf<InternalException>([] { DRAM_Allocator bad(0); }),
                      "DRAM_Allocator: invalid page size (0)\n");
        }

        // Random allocations and frees against a model of the live pages: no page is
        // handed out twice, 0 never, and the lookups agree with the model.
        TEST(DRAM_AllocatorTest, SeededAllocFreeAgreesWithModel)
        {
            // Fixed seeds make a failing run repeatable, and the trace names the seed that failed.
            for (unsigned seed : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE(seed);
                std::mt19937 random(seed);
                DRAM_Allocator allocator(PAGE);
                std::set<std::uint64_t> live;
                for (int step = 0; step < 2000; ++step) {
                    // About two steps in three allocate, so the live set grows while frees keep
                    // opening gaps below the top.
                    if (live.empty() || random() % 3 != 0) {
                        const std::uint64_t address = allocator.alloc(1 + random() % PAGE);
                        ASSERT_NE(address, 0u);
                        ASSERT_EQ(address % PAGE, 0u);
                        // The insertion fails when the page is already live, which is how a page
                        // handed out twice shows.
                        ASSERT_TRUE(live.insert(address).second) << "handed out twice: " << address;
                    } else {
                        auto it = live.begin();
                        std::advance(it, random() % live.size());
                        allocator.free(*it);
                        live.erase(it);
                    }
                }
                // The set is ordered, so its last element is the highest live page. The loop
                // starts at the null address and runs one page beyond the top, where nothing may
                // be allocated.
                const std::uint64_t top = live.empty() ? 0 : *live.rbegin();
                for (std::uint64_t address = 0; address <= top + PAGE; address += PAGE) {
                    ASSERT_EQ(allocator.isAllocated(address, nullptr), live.count(address) == 1) << address;
                }
                // Rebuilt from the live set, a fresh allocator agrees too.
                std::unordered_set<std::uint64_t> addresses(live.begin(), live.end());
                DRAM_Allocator rebuilt(addresses, PAGE);
                for (std::uint64_t address = 0; address <= top + PAGE; address += PAGE) {
                    ASSERT_EQ(rebuilt.isAllocated(address, nullptr), live.count(address) == 1) << address;
                }
            }
        }

    }
}
