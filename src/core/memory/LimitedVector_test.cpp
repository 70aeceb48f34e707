/*
 * Exercises the vector with 16-bit values on 4096-byte pages in a DRAM test space, so element i is
 * value i % 2048 of block i / 2048. What is written through the vector is then checked from
 * another side: through the block itself, the raw bytes of the root page, or a second vector
 * opened at the same root.
 */
#include "core/memory/LimitedVector.hpp"

#include <gtest/gtest.h>

#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Vector = LimitedVector<unsigned short>;

        TEST(LimitedVectorTest, SizesAndReserve)
        {
            test::TestDRAMSpace dram;
            Vector vector(dram.m_memspace, 4096, 0x3FFF);
            EXPECT_EQ(vector.getBlockSize(), 2048u);
            EXPECT_EQ(vector.getMaxBlockCount(), 512u);
            EXPECT_EQ(vector.getValueLimit(), 0x3FFF);
            EXPECT_EQ(vector.getBlockCount(), 0u);
            // Element 16384 is value 0 of block 8 (16384 / 2048), and the block holding it is
            // included, so blocks 0 to 8 make nine.
            vector.reserve(16384);
            EXPECT_EQ(vector.getBlockCount(), 9u);
            // Element 5000 is value 904 of block 2.
            vector.set(5000, 77);
            EXPECT_EQ(vector.getBlock(2).get(904), 77);
            EXPECT_EQ(vector.get(5000), 77);
            // Element 4999 lies in the same block but was not written, so it shows the zero fill.
            EXPECT_EQ(vector.get(4999), 0);
            EXPECT_EQ(vector.getBlockCount(), 9u);
        }

        TEST(LimitedVectorTest, RootRecordsBlockAddressesAndReopens)
        {
            test::TestDRAMSpace dram;
            Vector::Address root;
            Vector::Address block3;
            {
                Vector vector(dram.m_memspace, 4096, 0xFFFF);
                root = vector.getAddress();
                // Element 6145 is value 1 of block 3; blocks 0 to 2 stay missing.
                vector.set(3 * 2048 + 1, 0xBEEF);
                block3 = vector.getBlock(3).getAddress();
                vector.commit();
            }
            // 40 bytes cover the count and the slots of blocks 0 to 3, so recorded[i] belongs to
            // block i.
            const auto bytes = dram.bytesAt(root, 40);
            std::uint64_t count = 0;
            std::uint64_t recorded[4] = {};
            std::memcpy(&count, bytes.data(), 8);
            std::memcpy(recorded, bytes.data() + 8, 32);
            // Only block 3 was made: the root counts one and records it in slot 4.
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(recorded[0], 0u);
            EXPECT_EQ(recorded[2], 0u);
            EXPECT_EQ(recorded[3], block3);

            Vector reopened(dram.m_memspace, root, 4096, 0xFFFF);
            EXPECT_EQ(reopened.get(3 * 2048 + 1), 0xBEEF);
            EXPECT_EQ(reopened.getBlockCount(), 1u);
            // Empties the handle cache, so the next read has to find block 3 through the root
            // again.
            reopened.detach();
            EXPECT_EQ(reopened.get(3 * 2048 + 1), 0xBEEF);
            EXPECT_EQ(reopened.getBlock(3).getAddress(), block3);
        }

        TEST(LimitedVectorTest, BlockBeyondTheRootIsRefusedWritingNothing)
        {
            test::TestDRAMSpace dram;
            Vector vector(dram.m_memspace, 4096, 0x3FFF);
            const auto requests = dram.m_allocator->m_requests.size();
            const auto root_before = dram.bytesAt(vector.getAddress(), 4096);
            // Block 511 would need root value 512, one past the last of the values 0 to 511.
            for (std::uint64_t block : {511ull, 512ull, 100000ull}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { vector.getBlock(block); }),
                          "LimitedVector: block number out of range: " + std::to_string(block) + "\n");
            }
            EXPECT_EQ(dram.m_allocator->m_requests.size(), requests);
            EXPECT_EQ(dram.bytesAt(vector.getAddress(), 4096), root_before);
            // The last block the root can record.
            vector.getBlock(510);
            // The count is of blocks made, not the highest block number, so block 510 alone gives
            // one.
            EXPECT_EQ(vector.getBlockCount(), 1u);
        }

        TEST(LimitedVectorTest, PageSizesThatDoNotDivide)
        {
            test::TestDRAMSpace dram;
            const Vector odd8(dram.m_memspace, Vector::Address(4096), 4100, 0);
            EXPECT_EQ(test::descOf<InternalException>([&] { odd8.getMaxBlockCount(); }),
                      "LimitedVector: page size must be a multiple of address size: 4100\n");
            // Each getter tests only its own divisor: 4100 / 2 is exact, while 4100 / 8 leaves 4.
            EXPECT_EQ(odd8.getBlockSize(), 2050u);
            const Vector odd2(dram.m_memspace, Vector::Address(4096), 4097, 0);
            EXPECT_EQ(test::descOf<InternalException>([&] { odd2.getBlockSize(); }),
                      "LimitedVector: page size must be a multiple of value size: 4097\n");
        }

    }
}
