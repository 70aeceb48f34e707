/*
 * Drives progressive_mutex through its scoped_lock and checks two observables, the holder's
 * getState and the mutex's getReaderCount, after each step. Every test builds its own mutex, so no
 * state passes from one test to another. The early tests use one thread. The blocking tests start
 * a second thread that sets a flag once its lock call returns, let it run for a while, expect the
 * flag unset, then release the lock in its way and join. The upgrade race and the wake-up test
 * line their threads up with a barrier, and the last test mixes random operations on eight threads
 * around a shared map.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/threading/progressive_mutex.hpp"

namespace tvx
{
    namespace
    {

        using namespace std::chrono_literals;
        using Lock = progressive_mutex::scoped_lock;
        using SteadyClock = std::chrono::steady_clock;

        // These match the values getState returns. With a single holder they are also the expected
        // reader count, 1 for one reader and -1 for unique, so several tests compare both with the
        // same constant.
        constexpr std::int32_t none = 0;
        constexpr std::int32_t read = 1;
        constexpr std::int32_t unique = -1;

        // A budget that never runs out in a sound run; it only keeps a broken one from hanging.
        constexpr ProgressiveMutexDuration ample = std::chrono::duration_cast<ProgressiveMutexDuration>(60s);

        // Gives a thread that should now block the time to get there. A blocked thread
        // that wrongly got through is caught by the flag it sets; a slow one only makes
        // the check weaker, never wrong.
        void letOthersRun()
        {
            std::this_thread::sleep_for(50ms);
        }

        // Brings a fresh holder to the starting state of a table row. For none it does nothing, so
        // such a row tests a holder that has never locked.
        void enter(Lock &lock, std::int32_t state)
        {
            if (state == read) {
                lock.readLock();
            } else if (state == unique) {
                lock.uniqueLock();
            }
        }

        TEST(ProgressiveMutexTest, FreshMutexAndHolderHoldNothing)
        {
            progressive_mutex mutex;
            Lock lock(mutex);
            EXPECT_EQ(mutex.getReaderCount(), 0);
            EXPECT_EQ(lock.getState(), none);
            EXPECT_EQ(Lock::val_unique, -1);
            EXPECT_EQ(Lock::val_zero, 0);
        }

        TEST(ProgressiveMutexTest, LockClimbsFromReadToUnique)
        {
            progressive_mutex mutex;
            Lock lock(mutex);
            // One entry for each call of lock(): the first takes read, the second trades read for
            // unique, and the third finds unique held and leaves it so. As this is the sole
            // holder, state and count go through the same 1, -1, -1.
            const std::int32_t expected[] = {read, unique, unique};
            for (auto state : expected) {
                lock.lock();
                EXPECT_EQ(lock.getState(), state);
                EXPECT_EQ(mutex.getReaderCount(), state);
            }
            lock.release();
            EXPECT_EQ(lock.getState(), none);
            EXPECT_EQ(mutex.getReaderCount(), 0);
        }

        TEST(ProgressiveMutexTest, DowngradeAndReleaseFromEveryState)
        {
            struct Row
            {
                std::int32_t from;
                bool downgrade;
                std::int32_t to;
                std::int32_t count;
            };
            // The columns are starting state, downgrade or release, resulting state and resulting
            // count. The two rows that start from none pin down that both calls do nothing on an
            // empty holder. The row {unique, true, read, 1} is the one case where a lock is still
            // held afterwards.
            const Row rows[] = {
                {none, true, none, 0},    {read, true, none, 0},  {unique, true, read, 1},
                {none, false, none, 0},   {read, false, none, 0}, {unique, false, none, 0},
            };
            for (const auto &row : rows) {
                progressive_mutex mutex;
                Lock lock(mutex);
                enter(lock, row.from);
                if (row.downgrade) {
                    lock.downgradeLock();
                } else {
                    lock.release();
                }
                EXPECT_EQ(lock.getState(), row.to) << row.from << " " << row.downgrade;
                EXPECT_EQ(mutex.getReaderCount(), row.count) << row.from << " " << row.downgrade;
            }
        }

        TEST(ProgressiveMutexTest, ReadersShareAndRepeatedReadLockCountsOnce)
        {
            progressive_mutex mutex;
            Lock first(mutex), second(mutex);
            first.readLock();
            // The holder already has read, so this call must not add a share. With second the
            // count is 2 and not 3, and the single release of first below takes it down to 1,
            // leaving nothing behind.
            first.readLock();
            second.lock();
            EXPECT_EQ(mutex.getReaderCount(), 2);
            first.release();
            EXPECT_EQ(mutex.getReaderCount(), 1);
        }

        TEST(ProgressiveMutexTest, DestructorReleases)
        {
            progressive_mutex mutex;
            // Both rounds use the same mutex on purpose: a read share left over from the first
            // round would keep the second from getting unique. The inner block ends the holder's
            // life before the count is checked.
            for (auto state : {read, unique}) {
                {
                    Lock lock(mutex);
                    enter(lock, state);
                    EXPECT_EQ(mutex.getReaderCount(), state);
                }
                EXPECT_EQ(mutex.getReaderCount(), 0);
            }
        }

        TEST(ProgressiveMutexTest, UniqueHolderExcludesReadersUntilRelease)
        {
            progressive_mutex mutex;
            Lock writer(mutex);
            writer.uniqueLock();
            std::atomic<bool> entered = false;
            std::thread reader([&] {
                Lock lock(mutex);
                lock.readLock();
                // Set after readLock returns, so a true value means the reader got in. The
                // lambda's holder is destroyed before the thread ends, which is why the count is 0
                // again after join.
                entered = true;
            });
            letOthersRun();
            EXPECT_FALSE(entered);
            writer.release();
            reader.join();
            EXPECT_TRUE(entered);
            EXPECT_EQ(mutex.getReaderCount(), 0);
        }

        TEST(ProgressiveMutexTest, DowngradeLetsWaitingReadersIn)
        {
            progressive_mutex mutex;
            Lock writer(mutex);
            writer.uniqueLock();
            std::atomic<bool> entered = false;
            std::thread reader([&] {
                Lock lock(mutex);
                lock.readLock();
                entered = true;
                // The two shares are this reader's and the one the writer kept when it downgraded.
                // The writer holds its read lock until after the join, so the count cannot drop to
                // 1 while this check runs.
                EXPECT_EQ(mutex.getReaderCount(), 2);
            });
            letOthersRun();
            EXPECT_FALSE(entered);
            writer.downgradeLock();
            reader.join();
            EXPECT_TRUE(entered);
            EXPECT_EQ(writer.getState(), read);
            EXPECT_EQ(mutex.getReaderCount(), 1);
        }

        // The count goes 1, 2, 1, 0 here. The acquirer has to stay blocked at the second 1 as well
        // as the first, because it waits for 0 and not for the reader that was there when it
        // started.
        TEST(ProgressiveMutexTest, UniqueAcquirerWaitsWhileReadersKeepArriving)
        {
            progressive_mutex mutex;
            Lock first(mutex);
            first.readLock();
            std::atomic<bool> acquired = false;
            std::thread writer([&] {
                Lock lock(mutex);
                lock.uniqueLock();
                acquired = true;
                EXPECT_EQ(mutex.getReaderCount(), -1);
            });
            letOthersRun();
            // A reader still gets in while the acquirer waits.
            Lock second(mutex);
            second.readLock();
            // Just the two readers are counted: an acquirer that is still waiting does not show in
            // the count.
            EXPECT_EQ(mutex.getReaderCount(), 2);
            first.release();
            letOthersRun();
            EXPECT_FALSE(acquired);
            second.release();
            writer.join();
            EXPECT_TRUE(acquired);
            EXPECT_EQ(mutex.getReaderCount(), 0);
        }

        // The holder's own share would keep the count at 1, so uniqueLock has to drop it before
        // waiting for 0. If it did not, this call would wait on itself and never return.
        TEST(ProgressiveMutexTest, UniqueLockFromReadGivesUpTheReadLock)
        {
            progressive_mutex mutex;
            Lock lock(mutex);
            lock.readLock();
            lock.uniqueLock();
            EXPECT_EQ(lock.getState(), unique);
            EXPECT_EQ(mutex.getReaderCount(), -1);
        }

        TEST(ProgressiveMutexTest, UpgradeWithoutCompetitionSucceedsAtOnce)
        {
            // Covers all three starting states. From read, the holder's own share must not hold up
            // its upgrade. From unique, the call has nothing to do and still reports true.
            for (auto from : {none, read, unique}) {
                progressive_mutex mutex;
                Lock lock(mutex);
                enter(lock, from);
                EXPECT_TRUE(lock.upgradeToUniqueLock()) << from;
                EXPECT_EQ(lock.getState(), unique) << from;
                EXPECT_EQ(mutex.getReaderCount(), -1) << from;
            }
        }

        TEST(ProgressiveMutexTest, UpgradeFailsAtOnceWhileAnotherHoldsUnique)
        {
            progressive_mutex mutex;
            Lock writer(mutex), other(mutex);
            writer.uniqueLock();
            EXPECT_FALSE(other.upgradeToUniqueLock());
            EXPECT_EQ(other.getState(), none);
            EXPECT_EQ(mutex.getReaderCount(), -1);
        }

        TEST(ProgressiveMutexTest, UpgradeWaitsForTheOtherReaders)
        {
            progressive_mutex mutex;
            Lock other(mutex);
            other.readLock();
            std::atomic<bool> upgraded = false;
            std::thread upgrader([&] {
                Lock lock(mutex);
                lock.readLock();
                EXPECT_TRUE(lock.upgradeToUniqueLock());
                upgraded = true;
                EXPECT_EQ(mutex.getReaderCount(), -1);
            });
            letOthersRun();
            // The upgrader's own read lock does not stand in its way, but the share of other does.
            // Unlike the failure against a competing unique holder, this case waits and then
            // returns true.
            EXPECT_FALSE(upgraded);
            other.release();
            upgrader.join();
            EXPECT_TRUE(upgraded);
        }

        // Two readers upgrading at once: exactly one wins; the other fails at once,
        // still holding read, and must let go before the winner can proceed.
        TEST(ProgressiveMutexTest, UpgradeRaceHasExactlyOneWinner)
        {
            progressive_mutex mutex;
            constexpr int rounds = 200;
            std::barrier sync(2);
            std::atomic<int> wins = 0, losses = 0;
            // Each round has three meeting points. At the first both threads hold read, so neither
            // can finish an upgrade before the other competes. At the second both have added their
            // result and let go, so the totals are stable. The third keeps a fast thread from
            // starting the next round, and changing the totals, while the other still checks them.
            auto contender = [&] {
                for (int round = 0; round < rounds; ++round) {
                    Lock lock(mutex);
                    lock.readLock();
                    sync.arrive_and_wait();
                    if (lock.upgradeToUniqueLock()) {
                        ++wins;
                        EXPECT_EQ(mutex.getReaderCount(), -1);
                    } else {
                        ++losses;
                        EXPECT_EQ(lock.getState(), read);
                        // The loser's own share is still counted, so the winner cannot have
                        // reached -1 yet. The check asks for at least 1 because the other
                        // contender's share may or may not be in the count at this moment.
                        EXPECT_GE(mutex.getReaderCount(), 1);
                    }
                    // For the loser this is what lets the winner go on: the winner's upgrade waits
                    // until this read share is gone. Were it placed after the next meeting point,
                    // the loser would wait at the barrier for a winner that waits for the loser.
                    lock.release();
                    sync.arrive_and_wait();
                    // Both totals run over all rounds so far. After round 0 there are 2 results
                    // with 1 win, after round 1 there are 4 with 2 wins.
                    EXPECT_EQ(wins + losses, 2 * (round + 1));
                    EXPECT_EQ(wins, round + 1);
                    sync.arrive_and_wait();
                }
            };
            std::thread first(contender), second(contender);
            first.join();
            second.join();
            EXPECT_EQ(wins, rounds);
            EXPECT_EQ(losses, rounds);
            EXPECT_EQ(mutex.getReaderCount(), 0);
        }

        TEST(ProgressiveMutexTest, ReadLockWaitWithoutUniqueHolderSucceedsAtOnce)
        {
            // A zero and even a negative budget must succeed, since without a unique holder there
            // is nothing to wait for. Another reader is present to show that shared access does
            // not use up the budget either.
            for (auto budget : {ProgressiveMutexDuration(0), ProgressiveMutexDuration(-5), ample}) {
                progressive_mutex mutex;
                Lock other(mutex), lock(mutex);
                other.readLock();
                EXPECT_TRUE(lock.readLockWait(budget));
                EXPECT_EQ(lock.getState(), read);
                EXPECT_EQ(mutex.getReaderCount(), 2);
                // Already held: no second share.
                EXPECT_TRUE(lock.readLockWait(ProgressiveMutexDuration(0)));
                EXPECT_EQ(mutex.getReaderCount(), 2);
            }
        }

        TEST(ProgressiveMutexTest, ReadLockWaitExpiresWhileUniqueIsHeld)
        {
            for (auto budget : {ProgressiveMutexDuration(0), ProgressiveMutexDuration(20000)}) {
                progressive_mutex mutex;
                Lock writer(mutex), lock(mutex);
                writer.uniqueLock();
                const auto started = SteadyClock::now();
                EXPECT_FALSE(lock.readLockWait(budget));
                // Checks that the call does not give up early: 20000 microseconds means at least
                // 20 ms. There is no upper bound, as a busy machine may wake the thread late.
                EXPECT_GE(SteadyClock::now() - started, budget);
                EXPECT_EQ(lock.getState(), none);
                EXPECT_EQ(mutex.getReaderCount(), -1);
            }
        }

        TEST(ProgressiveMutexTest, ReadLockWaitSucceedsWhenUniqueIsReleasedInTime)
        {
            progressive_mutex mutex;
            Lock lock(mutex);
            std::atomic<bool> held = false;
            // The unique holder releases on the thread that acquired it.
            std::thread releaser([&] {
                Lock writer(mutex);
                writer.uniqueLock();
                held = true;
                letOthersRun();
            });
            // Waits until the other thread really has unique. If the main thread took read first,
            // it would keep it during the join below, and the releaser would wait for that reader
            // forever.
            while (!held) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(lock.readLockWait(ample));
            releaser.join();
            EXPECT_EQ(lock.getState(), read);
            EXPECT_EQ(mutex.getReaderCount(), 1);
        }

        TEST(ProgressiveMutexTest, UniqueLockWaitOnFreeMutexSucceedsEvenWithNoBudget)
        {
            // From read this succeeds with no budget because the holder's own share is given up
            // first, which leaves the count at 0. From unique the lock is simply kept.
            for (auto from : {none, read, unique}) {
                progressive_mutex mutex;
                Lock lock(mutex);
                enter(lock, from);
                EXPECT_TRUE(lock.uniqueLockWait(ProgressiveMutexDuration(0))) << from;
                EXPECT_EQ(lock.getState(), unique);
                EXPECT_EQ(mutex.getReaderCount(), -1);
            }
        }

        // On expiry the holder holds nothing, even a read lock it had on entry, and
        // the writer mutex is free again.
        TEST(ProgressiveMutexTest, UniqueLockWaitExpiresWhileAnotherReads)
        {
            struct Row
            {
                std::int32_t from;
                ProgressiveMutexDuration budget;
            };
            const Row rows[] = {
                {none, ProgressiveMutexDuration(0)},
                {read, ProgressiveMutexDuration(0)},
                {none, ProgressiveMutexDuration(20000)},
                {read, ProgressiveMutexDuration(20000)},
            };
            for (const auto &row : rows) {
                progressive_mutex mutex;
                Lock other(mutex), lock(mutex);
                other.readLock();
                enter(lock, row.from);
                const auto started = SteadyClock::now();
                EXPECT_FALSE(lock.uniqueLockWait(row.budget));
                EXPECT_GE(SteadyClock::now() - started, row.budget);
                EXPECT_EQ(lock.getState(), none);
                // The one share left belongs to other. In the rows that start from read the count
                // was 2 on entry, so this also shows that the waiting holder's share is gone and
                // was not put back on expiry.
                EXPECT_EQ(mutex.getReaderCount(), 1);
                // Fails at once if the writer mutex had been left locked.
                EXPECT_TRUE(other.upgradeToUniqueLock());
                EXPECT_EQ(mutex.getReaderCount(), -1);
            }
        }

        TEST(ProgressiveMutexTest, UniqueLockWaitSucceedsWhenReadersLeaveInTime)
        {
            progressive_mutex mutex;
            Lock lock(mutex);
            std::atomic<bool> held = false;
            std::thread releaser([&] {
                Lock first(mutex), second(mutex);
                first.readLock();
                second.readLock();
                held = true;
                letOthersRun();
                first.release();
                // The first release leaves the count at 1, which must not let the acquirer in. The
                // second holder is released by its destructor when the thread ends, and that
                // brings the count to 0, well within the budget.
                letOthersRun();
            });
            // Both reads must be held before the wait starts. If the main thread got unique first,
            // it would hold it through the join, and the releaser would block in readLock without
            // end.
            while (!held) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(lock.uniqueLockWait(ample));
            releaser.join();
            EXPECT_EQ(lock.getState(), unique);
            EXPECT_EQ(mutex.getReaderCount(), -1);
        }

        TEST(ProgressiveMutexTest, UniqueLockWaitQueuesBehindAnotherUniqueHolder)
        {
            progressive_mutex mutex;
            Lock writer(mutex);
            writer.uniqueLock();
            std::atomic<bool> acquired = false;
            std::thread waiter([&] {
                Lock lock(mutex);
                // The wait for the writer mutex is not bounded by the budget.
                EXPECT_TRUE(lock.uniqueLockWait(ProgressiveMutexDuration(0)));
                acquired = true;
            });
            letOthersRun();
            EXPECT_FALSE(acquired);
            writer.release();
            waiter.join();
            EXPECT_TRUE(acquired);
            EXPECT_EQ(mutex.getReaderCount(), 0);
        }

        // Many threads mixing every operation. Bookkeeping counters check exclusion:
        // a unique holder is alone, a reader sees no unique holder. The lookup
        // pattern of the users (lock, look up, upgrade or loop back) fills a map.
        // The reader that lets the count reach 0 wakes the acquirer waiting for it
        // however their steps interleave: the release lands before, while and after
        // the acquirer starts to wait, by each of the three ways of waiting. A lost
        // wake-up shows as a bounded wait that runs out (or a hang).
        TEST(ProgressiveMutexTest, TheLastReaderToLeaveAlwaysWakesTheWaitingAcquirer)
        {
            // The way of waiting repeats every 3 rounds and the delay every 40. These have no
            // common factor, so 120 rounds go through every pairing of the two, and 1500 rounds
            // meet each pairing at least 12 times.
            constexpr int rounds = 1500;
            const auto budget = std::chrono::duration_cast<ProgressiveMutexDuration>(20s);
            for (int round = 0; round < rounds; ++round) {
                progressive_mutex mutex;
                Lock reader(mutex);
                reader.readLock();
                std::barrier sync(2);
                // A plain bool is enough: the acquirer writes it, and the main thread reads it
                // after join, which orders the two.
                bool acquired = false;
                std::thread acquirer([&] {
                    Lock lock(mutex);
                    sync.arrive_and_wait();
                    switch (round % 3) {
                    case 0:
                        lock.uniqueLock();
                        acquired = true;
                        break;
                    case 1:
                        acquired = lock.uniqueLockWait(budget);
                        break;
                    default:
                        // Both threads may hold read here, so the upgrade has to wait for the main
                        // thread's share to go. No other holder asks for unique, so a false result
                        // would be an error and not a lost race.
                        lock.readLock();
                        acquired = lock.upgradeToUniqueLock();
                    }
                    EXPECT_EQ(lock.getState(), acquired ? unique : none);
                });
                sync.arrive_and_wait();
                std::atomic<int> spin = 0;
                // Delays the release by a number of steps that depends on the round, from 0 to 39
                // * 50 = 1950, to move it across the acquirer's start. The counter is atomic so
                // that the loop is not simply folded away as an ordinary one could be.
                while (spin.fetch_add(1, std::memory_order_relaxed) < (round % 40) * 50) {
                }
                reader.release();
                acquirer.join();
                ASSERT_TRUE(acquired) << round;
                EXPECT_EQ(mutex.getReaderCount(), 0) << round;
            }
        }

        TEST(ProgressiveMutexTest, StressKeepsExclusion)
        {
            progressive_mutex mutex;
            std::map<int, int> squares;
            // Not atomic, like the map: both are changed while unique is held, so the lock under
            // test is what keeps them consistent. The counters below are atomic because they must
            // stay reliable even when that lock fails.
            long long writes = 0;
            std::atomic<int> readers_in = 0, writers_in = 0;
            std::atomic<int> violations = 0;
            constexpr int thread_count = 8;
            constexpr int iterations = 20000;

            // Announces itself before it looks for a writer, while asWriter does the same the
            // other way round. With the sequentially consistent default order, if the two overlap
            // at least one of them sees the other. Call it while holding read, and let it return
            // before the lock changes.
            auto asReader = [&](auto &&body) {
                ++readers_in;
                if (writers_in != 0) {
                    ++violations;
                }
                body();
                --readers_in;
            };
            auto asWriter = [&](auto &&body) {
                // The incremented value must be 1, so a second writer inside at the same time is
                // noticed, as is any reader.
                if (++writers_in != 1 || readers_in != 0) {
                    ++violations;
                }
                body();
                --writers_in;
            };
            // The map holds key * key for each key, at most 63 * 63 = 3969, so a differing value
            // counts as a violation. Call it under a lock, since walking the map while another
            // thread inserts or erases would be a data race.
            auto checkMap = [&] {
                for (const auto &[key, value] : squares) {
                    if (value != key * key) {
                        ++violations;
                    }
                }
            };

            auto worker = [&](int seed) {
                // The seeds are 1 to 8, so each thread draws its own sequence of operations and
                // the same one in every run. How the threads interleave still varies.
                std::mt19937 random(seed);
                std::uniform_int_distribution<int> op_of(0, 5), key_of(0, 63), budget_of(0, 200);
                Lock lock(mutex);
                for (int i = 0; i < iterations; ++i) {
                    const int key = key_of(random);
                    const ProgressiveMutexDuration budget(budget_of(random));
                    switch (op_of(random)) {
                    case 0:
                        // Look up; on a miss upgrade, or loop back to take unique the slow way.
                        for (;;) {
                            // The first pass takes read. After a failed upgrade the holder still
                            // has read, so this same call now trades it for unique, and the state
                            // check below is then skipped.
                            lock.lock();
                            if (lock.getState() == read) {
                                bool found = false;
                                asReader([&] { found = squares.count(key) != 0; });
                                if (found) {
                                    break;
                                }
                                if (!lock.upgradeToUniqueLock()) {
                                    continue;
                                }
                            }
                            asWriter([&] {
                                // On the slow path read was given up, so another thread may have
                                // added the key meanwhile. The insertion tolerates that: if two
                                // threads miss key 5 and one stores 25, the other's emplace leaves
                                // the entry alone.
                                squares.emplace(key, key * key);
                                ++writes;
                            });
                            break;
                        }
                        break;
                    case 1:
                        if (lock.readLockWait(budget)) {
                            asReader(checkMap);
                        }
                        break;
                    case 2:
                        // On false the holder has nothing, not even read, so the map must not be
                        // touched in that case.
                        if (lock.uniqueLockWait(budget)) {
                            asWriter([&] {
                                squares.erase(key);
                                ++writes;
                            });
                            // Going straight from unique to read lets no other writer in between,
                            // so checkMap sees the map with this erase applied, while other
                            // readers may join.
                            lock.downgradeLock();
                            asReader(checkMap);
                        }
                        break;
                    case 3:
                        lock.uniqueLock();
                        asWriter([&] { ++writes; });
                        lock.downgradeLock();
                        asReader(checkMap);
                        lock.downgradeLock();
                        break;
                    case 4:
                        lock.readLock();
                        asReader(checkMap);
                        // On failure the read lock is still held and the write is skipped. The
                        // release at the end of the iteration gives it back, which the competing
                        // upgrade may be waiting for.
                        if (lock.upgradeToUniqueLock()) {
                            asWriter([&] { ++writes; });
                        }
                        break;
                    default:
                        break;
                    }
                    // The holder is reused for the next iteration, whose readLock and readLockWait
                    // require that unique is not held. The cases leave nothing, read or unique
                    // behind, and release copes with all three.
                    lock.release();
                }
            };

            std::vector<std::thread> threads;
            for (int t = 0; t < thread_count; ++t) {
                threads.emplace_back(worker, t + 1);
            }
            // The workers refer to locals of this test, so they must end before these go out of
            // scope. The joins also make the plain writes counter readable here without a lock.
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(violations, 0);
            EXPECT_EQ(readers_in, 0);
            EXPECT_EQ(writers_in, 0);
            EXPECT_EQ(mutex.getReaderCount(), 0);
            EXPECT_GT(writes, 0);
        }

    }
}
