/*
 * Drives the latch over a bare atomic 16-bit word and checks both what a guard returns and which
 * bits the word ends with. The latch types differ only in their masks and in how they release, so
 * the helpers take the latch as a template parameter and one table can run them all.
 * Single-threaded cases come first: commits, repeated calls, work that throws and the plain lock.
 * The threaded cases then hold a waiter back on a busy word and let eight threads race for the
 * same work, once for each way of releasing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/threading/ROWO_Mutex.hpp"

namespace tvx
{
    namespace
    {

        using Flags = std::atomic<std::uint16_t>;
        // The latches of a persistent pointer and of a page lock's dirty bit.
        using ReadMapLatch = ROWO_Mutex<std::uint16_t, 0x0001, 0x0001, 0x0010>;
        using WriteMapLatch = ROWO_Mutex<std::uint16_t, 0x0002, 0x0003, 0x0010>;
        using DetachLatch = ROWO_Mutex<std::uint16_t, 0x0003, 0x0003, 0x0010>;
        using FlushLatch = ROWO_Mutex<std::uint16_t, 0x0100, 0x0100, 0x0010>;
        // The same over a word that only the latches write: releases are stores.
        using SoleReadMapLatch = ROWO_Mutex<std::uint16_t, 0x0001, 0x0001, 0x0010, true>;
        using SoleWriteMapLatch = ROWO_Mutex<std::uint16_t, 0x0002, 0x0003, 0x0010, true>;
        using SoleDetachLatch = ROWO_Mutex<std::uint16_t, 0x0003, 0x0003, 0x0010, true>;

        // Runs the set form once; returns whether this call did the work.
        template <typename Latch> bool runSet(Flags &flags)
        {
            typename Latch::WriteOnlyLock lock(flags);
            if (!lock.lockSet()) {
                return false;
            }
            // 0x0010 is the BUSY mask of all the latches above, so this check fits whichever one
            // is passed in.
            EXPECT_NE(flags.load() & 0x0010, 0);
            // Without the commit the destructor would clear BUSY alone, and the next call would do
            // the work again.
            lock.commit_set();
            EXPECT_FALSE(lock.isLocked());
            return true;
        }

        // Runs the reset form once. False means that no TEST bit was set, and the word is then
        // left as it was.
        template <typename Latch> bool runReset(Flags &flags)
        {
            typename Latch::WriteOnlyLock lock(flags);
            if (!lock.lockReset()) {
                return false;
            }
            EXPECT_NE(flags.load() & 0x0010, 0);
            lock.commit_reset();
            return true;
        }

        // Bits 0x0200 and 0x0400 stand for the owner's other flags, which must survive.
        TEST(ROWO_MutexTest, CommitsChangeOnlyTheirBits)
        {
            // One helper call on a fresh word. A plain function pointer is enough because runSet
            // and runReset have the same signature for every latch.
            struct Row
            {
                bool (*run)(Flags &);
                std::uint16_t before;
                bool worked;
                std::uint16_t after;
            };
            // In the row that takes WriteMapLatch from 0x0601, bit 0x0002 is clear, so the work is
            // taken and the word becomes 0x0611; the commit drops 0x0010 and adds 0x0003, giving
            // 0x0603. For DetachLatch either of its two bits is enough to call for work, as the
            // row with 0x0201 shows.
            const Row rows[] = {
                {runSet<ReadMapLatch>, 0x0000, true, 0x0001},    {runSet<ReadMapLatch>, 0x0600, true, 0x0601},
                {runSet<ReadMapLatch>, 0x0601, false, 0x0601},   {runSet<ReadMapLatch>, 0x0603, false, 0x0603},
                {runSet<WriteMapLatch>, 0x0601, true, 0x0603},   {runSet<WriteMapLatch>, 0x0000, true, 0x0003},
                {runSet<WriteMapLatch>, 0x0203, false, 0x0203},  {runReset<DetachLatch>, 0x0603, true, 0x0600},
                {runReset<DetachLatch>, 0x0201, true, 0x0200},   {runReset<DetachLatch>, 0x0600, false, 0x0600},
                {runReset<FlushLatch>, 0x0703, true, 0x0603},    {runReset<FlushLatch>, 0x0603, false, 0x0603},
                {runSet<SoleReadMapLatch>, 0x0600, true, 0x0601}, {runSet<SoleReadMapLatch>, 0x0601, false, 0x0601},
                {runSet<SoleWriteMapLatch>, 0x0601, true, 0x0603}, {runReset<SoleDetachLatch>, 0x0603, true, 0x0600},
                {runReset<SoleDetachLatch>, 0x0600, false, 0x0600},
            };
            for (const auto &row : rows) {
                Flags flags(row.before);
                EXPECT_EQ(row.run(flags), row.worked) << std::hex << row.before;
                EXPECT_EQ(flags.load(), row.after) << std::hex << row.before;
            }
        }

        TEST(ROWO_MutexTest, LaterCallersReturnAtTheFirstTestAfterCommit)
        {
            Flags flags(0);
            int work = 0;
            for (int i = 0; i < 3; ++i) {
                // Each pass has a guard of its own. The first finds 0 and works; the next two find
                // bit 0x0001 and return without writing the word.
                ReadMapLatch::WriteOnlyLock lock(flags);
                if (lock.lockSet()) {
                    ++work;
                    lock.commit_set();
                }
                EXPECT_FALSE(lock.isLocked());
            }
            EXPECT_EQ(work, 1);
            EXPECT_EQ(flags.load(), 0x0001);
        }

        // The exception leaves the guard's scope between lockSet and the commit, so its destructor
        // unlocks: 0x0600 becomes 0x0610 and then 0x0600 again.
        TEST(ROWO_MutexTest, ThrowingSetWorkClearsBusyAndIsDoneAgain)
        {
            Flags flags(0x0600);
            try {
                ReadMapLatch::WriteOnlyLock lock(flags);
                ASSERT_TRUE(lock.lockSet());
                throw std::runtime_error("map failed");
            } catch (const std::runtime_error &) {
            }
            // A busy bit left behind would make the runSet below spin forever, as no other thread
            // exists to clear it.
            EXPECT_EQ(flags.load(), 0x0600);
            EXPECT_TRUE(runSet<ReadMapLatch>(flags));
            EXPECT_EQ(flags.load(), 0x0601);
        }

        // The reset form's failure keeps 0x0100 set, so the work is still owed: 0x0103, 0x0113,
        // then 0x0103 again. Only the second run's commit clears it.
        TEST(ROWO_MutexTest, ThrowingResetWorkLeavesItsBitsForTheNextAttempt)
        {
            Flags flags(0x0103);
            try {
                FlushLatch::WriteOnlyLock lock(flags);
                ASSERT_TRUE(lock.lockReset());
                throw std::runtime_error("flush failed");
            } catch (const std::runtime_error &) {
            }
            EXPECT_EQ(flags.load(), 0x0103);
            EXPECT_TRUE(runReset<FlushLatch>(flags));
            EXPECT_EQ(flags.load(), 0x0003);
        }

        // The word starts with its TEST bit set, where lockSet would return false. lock() waits
        // only for BUSY to be clear, so it still turns 0x0003 into 0x0013.
        TEST(ROWO_MutexTest, PlainLockIgnoresTheTestAndUnlockClearsBusyAlone)
        {
            Flags flags(0x0003);
            ReadMapLatch::WriteOnlyLock lock(flags);
            lock.lock();
            EXPECT_TRUE(lock.isLocked());
            EXPECT_EQ(flags.load(), 0x0013);
            lock.unlock();
            EXPECT_FALSE(lock.isLocked());
            EXPECT_EQ(flags.load(), 0x0003);
        }

        TEST(ROWO_MutexTest, WaiterSpinsUntilTheWorkerCommits)
        {
            Flags flags(0);
            ReadMapLatch::WriteOnlyLock worker(flags);
            ASSERT_TRUE(worker.lockSet());
            std::atomic<bool> returned = false;
            // Starts as true, so the check at the end passes only if the waiter has stored false.
            // The join orders that plain write before the read.
            bool waiter_worked = true;
            std::thread waiter([&] {
                ReadMapLatch::WriteOnlyLock lock(flags);
                waiter_worked = lock.lockSet();
                returned = true;
            });
            // Gives the waiter time to return too early. If it starts late, the flag is still
            // false and the check holds just the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(returned);
            // Must come before the join: the waiter can't leave lockSet while BUSY is set.
            worker.commit_set();
            waiter.join();
            EXPECT_FALSE(waiter_worked);
            EXPECT_EQ(flags.load(), 0x0001);
        }

        // Threads race for one piece of work per round: it is done once, never by
        // two at once, and its result is visible to every thread that
        // finds the work done.
        template <typename Latch> void raceForWork()
        {
            constexpr int thread_count = 8;
            constexpr int rounds = 300;
            Flags flags(0x0400);
            std::atomic<int> inside = 0, overlaps = 0, stale = 0;
            std::atomic<int> work_done = 0;
            // Not atomic: only the latch orders the worker's write before the other threads'
            // reads, by its release at the commit and their acquire load. The initial -1 equals no
            // round.
            int payload = -1;
            // The completion step runs once per round, after all the threads have arrived and
            // before any goes on. The word is therefore reset while no latch is at work, which the
            // SOLE_WRITER form requires.
            std::barrier sync(thread_count, [&]() noexcept { flags.store(0x0400); });
            auto caller = [&] {
                for (int round = 0; round < rounds; ++round) {
                    {
                        typename Latch::WriteOnlyLock lock(flags);
                        if (lock.lockSet()) {
                            // A count that was not 0 means another thread is inside the work at
                            // the same time.
                            if (inside.fetch_add(1) != 0) {
                                ++overlaps;
                            }
                            payload = round;
                            ++work_done;
                            --inside;
                            lock.commit_set();
                        }
                    }
                    // Reached by the worker and by those who found the work done; both must see
                    // this round's value.
                    if (payload != round) {
                        ++stale;
                    }
                    // The exact value can be tested because, once the work is committed, nobody
                    // takes BUSY again before the barrier: 0x0400 plus SET gives 0x0401.
                    if (flags.load() != 0x0401) {
                        ++stale;
                    }
                    // Keeps the next round's write to payload from overlapping this round's reads.
                    sync.arrive_and_wait();
                }
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < thread_count; ++t) {
                threads.emplace_back(caller);
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(overlaps, 0);
            EXPECT_EQ(stale, 0);
            // One piece of work per round makes 300 in all, however many threads raced for it.
            EXPECT_EQ(work_done, rounds);
        }

        TEST(ROWO_MutexTest, ConcurrentCallersNeverOverlap)
        {
            raceForWork<ReadMapLatch>();
        }

        // The same race with the holder's release done by a plain store, which must not lose a bit
        // or let a second worker in.
        TEST(ROWO_MutexTest, ConcurrentCallersNeverOverlapWhenReleasesAreStores)
        {
            raceForWork<SoleReadMapLatch>();
        }

    }
}
