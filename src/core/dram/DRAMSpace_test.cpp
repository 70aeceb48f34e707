/*
 * Checks memory spaces built over DRAM pairs. It covers the refusal of a missing pointer, the way
 * of a write from the mapped range to flushDirty, and the error for atomic sections. The prefix
 * and allocator are also reached directly, to compare what the memory space returns with what they
 * hold.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/dram/DRAMSpace.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t PAGE = 4096;

        TEST(DRAMSpaceTest, CreateNeedsBothPointers)
        {
            auto prefix = std::make_shared<DRAM_Prefix>(PAGE);
            auto allocator = std::make_shared<DRAM_Allocator>(PAGE);
            // Each half is missing once, then both, so neither pointer check can be dropped
            // unnoticed.
            for (const DRAM_Pair &pair : {DRAM_Pair(nullptr, allocator), DRAM_Pair(prefix, nullptr), DRAM_Pair()}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { DRAMSpace::create(pair); }),
                          "Invalid DRAM_Pair provided to DRAMSpace::create\n");
                Memspace empty = DRAMSpace::tryCreate(pair);
                EXPECT_TRUE(empty.isClosed());
            }
            Memspace memspace = DRAMSpace::tryCreate({prefix, allocator});
            EXPECT_FALSE(memspace.isClosed());
            EXPECT_EQ(&memspace.getPrefix(), prefix.get());
            EXPECT_EQ(&memspace.getAllocator(), allocator.get());
        }

        TEST(DRAMSpaceTest, WritesLandInPagesHandedOutByFlushDirty)
        {
            DRAM_Pair pair;
            // Keeping the pair gives the test access to flushDirty and firstAlloc on the concrete
            // types.
            Memspace memspace = DRAMSpace::create(PAGE, [&](DRAM_Pair made) { pair = std::move(made); });
            ASSERT_TRUE(pair.first && pair.second);
            EXPECT_EQ(memspace.getPageSize(), PAGE);
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.getUUID(); }), "Memspace.UUID is not set\n");
            EXPECT_EQ(memspace.getPrefix().getSnapshot(std::nullopt).get(), pair.first.get());

            const auto a = memspace.alloc(100);
            // The second page, at 8192; the lookup of 8202 below must lead back to its start.
            const auto b = memspace.alloc(PAGE);
            EXPECT_EQ(a, pair.second->firstAlloc());
            EXPECT_TRUE(memspace.isAddressValid(b));
            EXPECT_EQ(memspace.findAllocation(b + 10), b);
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.alloc(PAGE + 1); }), "Allocator: out of memory\n");

            // The range starts 8 bytes into the page, while flushDirty hands out the page from its
            // start, hence the offset of 8 in the comparison.
            auto lock = memspace.getPrefix().mapRange(b + 8, 5, AccessOptions::write);
            std::memcpy(lock.getBuffer(), "hello", 5);
            EXPECT_FALSE(memspace.commit());

            std::vector<std::uint64_t> pages;
            pair.first->flushDirty([&](std::uint64_t page_num, const void *data) {
                pages.push_back(page_num);
                EXPECT_EQ(std::memcmp(static_cast<const char *>(data) + 8, "hello", 5), 0);
            });
            // Only page 8192 / 4096 = 2 is reported: the page of a was allocated but not written.
            EXPECT_EQ(pages, std::vector<std::uint64_t>({b / PAGE}));
        }

        TEST(DRAMSpaceTest, AtomicSectionsAreNotSupported)
        {
            Memspace memspace = DRAMSpace::create(PAGE);
            EXPECT_EQ(test::descOf<InternalException>([&] { memspace.beginAtomic(); }),
                      "Atomic operations not supported by this prefix implementation\n");
        }

    }
}
