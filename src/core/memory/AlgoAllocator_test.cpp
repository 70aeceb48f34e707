/*
 * Checks two allocators through their results, their counts and the exact text of their
 * exceptions. The AlgoAllocator tests use records of 4096 bytes that start at 40960, and follow
 * the count through allocating, freeing, restoring and deferred restoring. The OneShotAllocator
 * tests follow a single block through being refused, taken, looked up and freed. Each test builds
 * its own allocator, so none depends on another, but the steps inside a test build on the state
 * left by the steps before.
 */
#include "core/memory/AlgoAllocator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/memory/OneShotAllocator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t RECORD = 4096;
        // A multiple of RECORD, because the allocator finds the offset inside a record with
        // address % record_size; with another base, record starts would not pass as starts.
        constexpr std::uint64_t BASE = 10 * RECORD;

        // The allocator holds an atomic and a mutex, so it can be neither copied nor moved.
        // Returning the unnamed object builds it directly in the caller's variable; a named local
        // returned from here would not compile.
        AlgoAllocator makeAlgo()
        {
            return AlgoAllocator([](unsigned int i) { return Allocator::Address(BASE + i * RECORD); },
                                 [](Allocator::Address a) { return static_cast<unsigned int>((a - BASE) / RECORD); },
                                 RECORD);
        }

        std::string algoInvalid(std::uint64_t address)
        {
            // The line break at the end is part of the text that descOf is expected to give.
            return "AlgoAllocator: invalid address " + std::to_string(address) + "\n";
        }

        TEST(AlgoAllocatorTest, RecordsInOrderAndOnlyTheLastIsReleased)
        {
            AlgoAllocator algo = makeAlgo();
            EXPECT_EQ(algo.alloc(1), BASE);
            // Size, slot, alignment, realm and locality have no influence: a request for 99999
            // bytes still gets the next 4096-byte record, at 45056.
            EXPECT_EQ(algo.alloc(99999, 5, true, 1, 1), BASE + RECORD);
            EXPECT_EQ(algo.tryAlloc(0, 0, false, 0, 0), BASE + 2 * RECORD);
            EXPECT_EQ(algo.getCount(), 3u);
            // Record 1 of 0 to 2 is not the last, so the count stays at 3. It is not remembered as
            // free either: releasing record 2 next brings the count to 2, not 1.
            algo.free(BASE + RECORD);
            EXPECT_EQ(algo.getCount(), 3u);
            algo.free(BASE + 2 * RECORD);
            EXPECT_EQ(algo.getCount(), 2u);
            // Record 2 was just released, so its number equals the count and a second release
            // throws.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { algo.free(BASE + 2 * RECORD); }),
                      algoInvalid(BASE + 2 * RECORD));
            EXPECT_EQ(algo.getCount(), 2u);
            EXPECT_EQ(algo.getRootAddress(), BASE);
        }

        // Each row is one operation that must settle the deferred address before it answers. A new
        // public operation that reads the count needs a row here.
        TEST(AlgoAllocatorTest, AMaxAddressLeftForLaterIsFoundAtTheFirstQuestion)
        {
            struct Row
            {
                const char *m_what;
                std::function<void(AlgoAllocator &)> m_ask;
            };
            const Row rows[] = {
                {"alloc", [](AlgoAllocator &a) { EXPECT_EQ(a.alloc(1), BASE + 3 * RECORD); }},
                {"isAllocated", [](AlgoAllocator &a) { EXPECT_FALSE(a.isAllocated(BASE + 3 * RECORD, nullptr)); }},
                {"getAllocSize", [](AlgoAllocator &a) { EXPECT_EQ(a.getAllocSize(BASE + 2 * RECORD), RECORD); }},
                {"findAllocation",
                 [](AlgoAllocator &a) { EXPECT_EQ(a.findAllocation(BASE + 2 * RECORD + 1).m_address, BASE + 2 * RECORD); }},
                {"free", [](AlgoAllocator &a) { a.free(BASE + 2 * RECORD); }},
                {"getCount", [](AlgoAllocator &a) { EXPECT_EQ(a.getCount(), 3u); }},
            };
            for (const Row &row : rows) {
                SCOPED_TRACE(row.m_what);
                AlgoAllocator algo = makeAlgo();
                // Gives a count of 10 that the deferred address must replace with 3. Working from
                // the old count, alloc would give record 10 and isAllocated would accept record 3.
                algo.setMaxAddress(BASE + 9 * RECORD);
                int calls = 0;
                algo.setMaxAddressLater([&] {
                    ++calls;
                    // Lies 100 bytes inside record 2, so the deferred path has to round down as
                    // well.
                    return Allocator::Address(BASE + 2 * RECORD + 100);
                });
                EXPECT_EQ(calls, 0);
                row.m_ask(algo);
                EXPECT_EQ(calls, 1);
                // A second question must not run the function again.
                algo.getCount();
                EXPECT_EQ(calls, 1);
            }
        }

        TEST(AlgoAllocatorTest, ALaterMaxAddressOfZeroOrOverriddenChangesNothing)
        {
            AlgoAllocator algo = makeAlgo();
            algo.setMaxAddress(BASE + 4 * RECORD);
            // The count is 5 from record 4 above; a deferred 0 leaves it so, and is not taken as
            // an address to look up.
            algo.setMaxAddressLater([] { return Allocator::Address(0); });
            EXPECT_EQ(algo.getCount(), 5u);
            bool called = false;
            algo.setMaxAddressLater([&] {
                called = true;
                return Allocator::Address(BASE);
            });
            // Setting the count directly drops the waiting function, so getCount gives 2 without
            // running it. The reset further down must do the same.
            algo.setMaxAddress(BASE + RECORD);
            EXPECT_EQ(algo.getCount(), 2u);
            algo.setMaxAddressLater([&] {
                called = true;
                return Allocator::Address(BASE);
            });
            algo.reset();
            EXPECT_EQ(algo.getCount(), 0u);
            EXPECT_FALSE(called);
        }

        TEST(AlgoAllocatorTest, InnerAddresses)
        {
            AlgoAllocator algo = makeAlgo();
            algo.alloc(1);
            algo.alloc(1);
            // An inner address is ignored without an exception, even in the last record, so both
            // records stay counted.
            algo.free(BASE + RECORD + 8);
            EXPECT_EQ(algo.getCount(), 2u);
            // What remains from the address to the end of the record: 4096 - 8 = 4088. isAllocated
            // reports its size in the same way, while findAllocation gives the start and the full
            // 4096.
            EXPECT_EQ(algo.getAllocSize(BASE + RECORD + 8), RECORD - 8);
            std::uint64_t size = 0;
            EXPECT_TRUE(algo.isAllocated(BASE + 8, &size));
            EXPECT_EQ(size, RECORD - 8);
            const auto found = algo.findAllocation(BASE + RECORD + 8);
            EXPECT_EQ(found.m_address, BASE + RECORD);
            EXPECT_EQ(found.m_size, RECORD);
        }

        TEST(AlgoAllocatorTest, RecordsNotHandedOutAreRefused)
        {
            AlgoAllocator algo = makeAlgo();
            algo.alloc(1);
            // Record 1 while only record 0 is handed out. The messages must carry this address,
            // 45072, and not the start of its record, 45056.
            const std::uint64_t beyond = BASE + RECORD + 16;
            EXPECT_FALSE(algo.isAllocated(beyond, nullptr));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { algo.getAllocSize(beyond); }), algoInvalid(beyond));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { algo.findAllocation(beyond); }),
                      "Invalid address: " + std::to_string(beyond) + "\n");
            // Below the first record the index wraps: not handed out either.
            EXPECT_FALSE(algo.isAllocated(BASE - RECORD, nullptr));
        }

        TEST(AlgoAllocatorTest, SetMaxAddressAndReset)
        {
            AlgoAllocator algo = makeAlgo();
            // Rounds down to record 5, which counts records 0 to 5 as handed out, so the next one
            // given is record 6.
            algo.setMaxAddress(BASE + 5 * RECORD + 100);
            EXPECT_EQ(algo.getCount(), 6u);
            EXPECT_TRUE(algo.isAllocated(BASE + 5 * RECORD, nullptr));
            EXPECT_EQ(algo.alloc(1), BASE + 6 * RECORD);
            algo.reset();
            EXPECT_EQ(algo.getCount(), 0u);
            EXPECT_FALSE(algo.isAllocated(BASE, nullptr));
            EXPECT_EQ(algo.alloc(1), BASE);
        }

        TEST(OneShotAllocatorTest, OneAllocationOfExactlyItsSize)
        {
            OneShotAllocator one(0, 46);
            // One byte less than the block is refused, and the refusal does not use up the single
            // allocation.
            EXPECT_EQ(one.tryAlloc(45, 0, false, 0, 0), std::nullopt);
            EXPECT_FALSE(one.isAllocated(0, nullptr));
            // Address 0 is a valid result here, so success shows in the optional having a value,
            // not in the address being non-zero.
            EXPECT_EQ(one.tryAlloc(46, 0, false, 0, 0), 0u);
            EXPECT_EQ(one.tryAlloc(46, 0, false, 0, 0), std::nullopt);
            // The block covers addresses 0 to 45: the last byte is found, and 46 is already
            // outside.
            const auto found = one.findAllocation(45);
            EXPECT_EQ(found.m_address, 0u);
            EXPECT_EQ(found.m_size, 46u);
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.findAllocation(46); }), "Invalid address: 46\n");
            std::uint64_t size = 0;
            EXPECT_TRUE(one.isAllocated(0, &size));
            EXPECT_EQ(size, 46u);
            // Only the start of the block counts as allocated here, unlike AlgoAllocator, which
            // accepts inner addresses.
            EXPECT_FALSE(one.isAllocated(1, nullptr));
            EXPECT_EQ(one.getAllocSize(0), 46u);
        }

        TEST(OneShotAllocatorTest, FreeAllowsOneMoreAndRefusesOtherAddresses)
        {
            OneShotAllocator one(1000, 36);
            // Before the first allocation even the right address is refused. free and getAllocSize
            // share one message, and findAllocation has its own.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.free(1000); }),
                      "OneShotAllocator invalid address: 1000\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.getAllocSize(1000); }),
                      "OneShotAllocator invalid address: 1000\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.findAllocation(1000); }),
                      "Invalid address: 1000\n");
            EXPECT_EQ(one.alloc(36), 1000u);
            // With the block taken, free and getAllocSize accept its start only, so 1001 is
            // refused although it lies inside. findAllocation takes inner addresses and is tried
            // with 999, just below the block.
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.free(1001); }),
                      "OneShotAllocator invalid address: 1001\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.getAllocSize(1001); }),
                      "OneShotAllocator invalid address: 1001\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { one.findAllocation(999); }), "Invalid address: 999\n");
            one.free(1000);
            EXPECT_FALSE(one.isAllocated(1000, nullptr));
            EXPECT_EQ(one.alloc(36), 1000u);
        }

    }
}
