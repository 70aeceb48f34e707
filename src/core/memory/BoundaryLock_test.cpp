/*
 * Exercises BoundaryLock over two real page locks backed by a test storage. A fixed 100-byte range
 * straddles the boundary between pages 1 and 2, so each test can predict which page and offset a
 * buffer byte belongs to. The tests follow the bytes from storage into the buffer, back into the
 * page locks and on to storage, and check the dirty marks at each stage.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/memory/BoundaryLock.hpp"
#include "support/VersionedBench.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedBench;

        constexpr std::uint64_t PAGE = 4096;
        // 100 bytes from 40 before the end of page 1.
        constexpr std::uint64_t ADDRESS = 2 * PAGE - 40;
        // ADDRESS + 40 is 8192, exactly where page 2 starts, as the constructor requires. Buffer
        // bytes 0 to 39 belong to page 1 and bytes 40 to 99 to page 2.
        constexpr std::uint64_t LHS_SIZE = 40;
        constexpr std::uint64_t RHS_SIZE = 60;

        std::vector<std::byte> bytesOf(const std::byte *p, std::uint64_t size)
        {
            return std::vector<std::byte>(p, p + size);
        }

        // The bench is declared first, so it is destroyed last and outlives the page locks that
        // use its context.
        struct BoundaryLockTest : ::testing::Test
        {
            VersionedBench m_bench {PAGE};
            const std::vector<std::byte> m_stored = VersionedBench::pattern(2 * PAGE, 3);
            std::shared_ptr<DP_Lock> m_lhs;
            std::shared_ptr<DP_Lock> m_rhs;

            BoundaryLockTest()
            {
                // Stored from the start of page 1, so index 0 of m_stored is address PAGE, not
                // address 0.
                m_bench.store(PAGE, m_stored, 1);
                m_lhs = page(1);
                m_rhs = page(2);
            }

            std::shared_ptr<DP_Lock> page(std::uint64_t page_num)
            {
                // The flushed pages appear in storage under the number 2 given here, while the
                // fixture stored its data under 1.
                return std::make_shared<DP_Lock>(m_bench.context(), page_num * PAGE, PAGE,
                                                 AccessOptions::read | AccessOptions::write, 1, 2, nullptr);
            }

            // Each call makes a separate buffer over the same two page locks, so a test can have
            // several boundary locks at once.
            std::shared_ptr<BoundaryLock> boundary(FlagSet<AccessOptions> access)
            {
                return std::make_shared<BoundaryLock>(m_bench.context(), ADDRESS, m_lhs, LHS_SIZE, m_rhs, RHS_SIZE,
                                                      access);
            }
        };

        TEST_F(BoundaryLockTest, ReadJoinsThePagePartsAndIsNeverCached)
        {
            auto read = boundary(AccessOptions::read);
            EXPECT_EQ(bytesOf(read->getBuffer(), 100), bytesOf(m_stored.data() + PAGE - 40, 100));
            EXPECT_TRUE(read->getAccessOptions()[AccessOptions::no_cow]);
            auto unread = boundary(AccessOptions::write);
            // Without `read` the buffer holds zeros, although the pages beneath contain the
            // pattern.
            EXPECT_EQ(bytesOf(unread->getBuffer(), 100), std::vector<std::byte>(100));
            unread->setDirty();
            // Marking the boundary lock dirty does not enter it in the dirty queue; its page locks
            // are what gets queued.
            EXPECT_TRUE(m_bench.queued().empty());
        }

        TEST_F(BoundaryLockTest, FlushBoundaryCopiesBytesAndRangesIntoBothPages)
        {
            auto lock = boundary(AccessOptions::read | AccessOptions::write);
            lock->getBuffer()[30] = std::byte {1};
            lock->getBuffer()[45] = std::byte {2};
            // The range crosses the split at 40: its first 10 bytes become the end of page 1, the
            // other 10 the start of page 2.
            lock->setDirty(ADDRESS + 30, ADDRESS + 50);
            lock->flushBoundary();
            EXPECT_FALSE(lock->isDirty());
            // Buffer byte 30 is 10 bytes before the boundary, and byte 45 is 5 bytes after it.
            EXPECT_EQ(m_lhs->getBuffer()[PAGE - 10], std::byte {1});
            EXPECT_EQ(m_rhs->getBuffer()[5], std::byte {2});
            EXPECT_EQ(m_lhs->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{PAGE - 10, PAGE}}));
            EXPECT_EQ(m_rhs->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{0, 10}}));
            EXPECT_EQ(m_bench.queued(), std::vector<const ResourceLock *>({m_lhs.get(), m_rhs.get()}));

            auto overflowed = boundary(AccessOptions::read | AccessOptions::write);
            // Clears the ranges left by the first half of the test, so that the checks below see
            // just the new ones.
            m_lhs->discard();
            m_rhs->discard();
            // An end offset of 0x10000 does not fit in 16 bits and overflows the record. The marks
            // then cover the lock's own 40 and 60 bytes and nothing beyond.
            overflowed->setDirty(ADDRESS, ADDRESS + 0x10000);
            overflowed->flushBoundary();
            EXPECT_EQ(m_lhs->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{PAGE - 40, PAGE}}));
            EXPECT_EQ(m_rhs->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{0, 60}}));
        }

        TEST_F(BoundaryLockTest, DiffFlushRefusesFullFlushWritesBothPages)
        {
            auto lock = boundary(AccessOptions::read | AccessOptions::write);
            lock->getBuffer()[0] = std::byte {9};
            lock->setDirty();
            // The refusal must leave everything in place: the lock still dirty, the page lock not
            // yet told.
            EXPECT_FALSE(lock->tryFlush(FlushMethod::diff));
            EXPECT_TRUE(lock->isDirty());
            EXPECT_FALSE(m_lhs->isDirty());
            EXPECT_TRUE(lock->tryFlush(FlushMethod::full));
            // One changed byte in page 1 still leads to two page writes, because a flush marks
            // both pages dirty.
            EXPECT_EQ(m_bench.m_storage.calls("write"), std::vector<std::string>({"write 1+1@2", "write 2+1@2"}));
            EXPECT_EQ(m_bench.m_storage.contents(PAGE, PAGE, 2)[PAGE - 40], std::byte {9});
        }

        TEST_F(BoundaryLockTest, DestructionHandsOverOnlyDirtyBytes)
        {
            // A temporary that was read but not marked dirty is destroyed at once and leaves the
            // pages clean.
            boundary(AccessOptions::read | AccessOptions::write).reset();
            EXPECT_FALSE(m_lhs->isDirty());
            EXPECT_FALSE(m_rhs->isDirty());
            {
                auto lock = boundary(AccessOptions::read | AccessOptions::write);
                lock->getBuffer()[99] = std::byte {7};
                lock->setDirty();
            }
            EXPECT_TRUE(m_lhs->isDirty());
            EXPECT_TRUE(m_rhs->isDirty());
            // Buffer byte 99 is the last one, at offset 99 - 40 = 59 of page 2.
            EXPECT_EQ(m_rhs->getBuffer()[59], std::byte {7});
        }

        TEST_F(BoundaryLockTest, CopyTakesTheBytesOverNewerPagesClean)
        {
            auto source = boundary(AccessOptions::read);
            auto lhs = page(1);
            auto rhs = page(2);
            // Opened without `read`, yet filled, because the bytes come from the source lock.
            BoundaryLock copy(m_bench.context(), ADDRESS, source, lhs, LHS_SIZE, rhs, RHS_SIZE, AccessOptions::write);
            EXPECT_EQ(bytesOf(copy.getBuffer(), 100), bytesOf(source->getBuffer(), 100));
            EXPECT_FALSE(copy.isDirty());
            EXPECT_EQ(copy.getLhs(), lhs);
        }

        TEST_F(BoundaryLockTest, RebaseReplacesNamedPageLocksOnly)
        {
            auto lock = boundary(AccessOptions::read);
            // Covers the same page as m_lhs but is another object. The map is keyed by lock
            // identity, so the entry must have no effect.
            auto unrelated = page(1);
            lock->rebase(RebaseMap {{unrelated.get(), page(1)}});
            EXPECT_EQ(lock->getLhs(), m_lhs);
            EXPECT_EQ(lock->getRhs(), m_rhs);
            auto replacement = page(2);
            lock->rebase(RebaseMap {{m_rhs.get(), replacement}});
            EXPECT_EQ(lock->getLhs(), m_lhs);
            EXPECT_EQ(lock->getRhs(), replacement);
        }

    }
}
