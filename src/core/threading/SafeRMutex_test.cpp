/*
 * Locks one mutex from its owner and from other threads, and checks who gets it and what ownership
 * it reports. The blocking cases start a second thread, give it time to get through wrongly, and
 * look at a flag that it sets only after its lock returns. The contended cases add to a plain
 * counter that nothing but the mutex protects, so a lost update shows up as a wrong total.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/threading/SafeRMutex.hpp"

namespace tvx
{
    namespace
    {

        using namespace std::chrono_literals;

        // Three locks bring the count to 3. The two unlocks in the loop leave it at 1, so the word
        // still names this thread and the other one can't take it.
        TEST(SafeRMutexTest, OwnerRelocksAndOnlyTheLastUnlockFrees)
        {
            SafeRMutex mutex;
            for (int i = 0; i < 3; ++i) {
                mutex.lock();
            }
            std::atomic<bool> acquired = false;
            std::thread other([&] {
                mutex.lock();
                acquired = true;
                mutex.unlock();
            });
            for (int i = 0; i < 2; ++i) {
                mutex.unlock();
                // A thread that got through here is caught by the flag.
                std::this_thread::sleep_for(50ms);
                EXPECT_FALSE(acquired) << "after unlock " << i + 1;
            }
            // Brings the count to 0 and frees the word; if the other thread has marked itself as
            // waiting, this also wakes it. The join would hang if that wake-up were lost.
            mutex.unlock();
            other.join();
            EXPECT_TRUE(acquired);
            // Free again, for this thread too.
            mutex.lock();
            mutex.unlock();
        }

        TEST(SafeRMutexTest, TryLockTakesOnlyWhatNeedsNoWait)
        {
            SafeRMutex mutex;
            ASSERT_TRUE(mutex.try_lock());
            EXPECT_TRUE(mutex.isOwnedByCurrentThread());
            // The owner's try is one more level.
            ASSERT_TRUE(mutex.try_lock());
            // Starts opposite to the expected result, so the check proves that the thread has
            // written it.
            bool other_got_it = true;
            std::thread([&] { other_got_it = mutex.try_lock(); }).join();
            EXPECT_FALSE(other_got_it);
            mutex.unlock();
            EXPECT_TRUE(mutex.isOwnedByCurrentThread());
            mutex.unlock();
            EXPECT_FALSE(mutex.isOwnedByCurrentThread());
            std::thread([&] {
                other_got_it = mutex.try_lock();
                if (other_got_it) {
                    // Has to be done by the thread that locked, since unlock requires the owner to
                    // call it.
                    mutex.unlock();
                }
            }).join();
            EXPECT_TRUE(other_got_it);
        }

        TEST(SafeRMutexTest, NestedGuardsOfOneThread)
        {
            SafeRMutex mutex;
            std::lock_guard<SafeRMutex> outer(mutex);
            {
                std::lock_guard<SafeRMutex> inner(mutex);
                std::lock_guard<SafeRMutex> innermost(mutex);
            }
            std::atomic<bool> acquired = false;
            std::thread other([&] {
                std::lock_guard<SafeRMutex> guard(mutex);
                acquired = true;
            });
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(acquired);
            // Gives back the level that outer took, the only one left once the inner guards have
            // ended, so that the other thread can finish.
            mutex.unlock();
            other.join();
            EXPECT_TRUE(acquired);
            // Takes the level again because outer's destructor will still unlock once; without
            // this the count would fall from 0 to -1.
            mutex.lock();
        }

        // thread_count threads, each making `iterations` steps step(thread), joined.
        template <typename Step> void runThreads(int thread_count, int iterations, Step step)
        {
            std::vector<std::thread> threads;
            for (int t = 0; t < thread_count; ++t) {
                // The index is captured by value because it changes while the threads run. The
                // step can be captured by reference, as the threads are joined before this
                // function returns.
                threads.emplace_back([&, t] {
                    for (int i = 0; i < iterations; ++i) {
                        step(t);
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
        }

        TEST(SafeRMutexTest, ExcludesOtherThreadsUnderContention)
        {
            SafeRMutex mutex;
            long long counter = 0;
            constexpr int thread_count = 6;
            constexpr int iterations = 5000;
            runThreads(thread_count, iterations, [&](int) {
                mutex.lock();
                mutex.lock();
                // The read and the write lie on either side of the inner unlock. If that unlock
                // freed the mutex, another thread could add in between and its update would be
                // lost, leaving less than 6 * 5000 = 30000.
                const auto seen = counter;
                mutex.unlock();
                counter = seen + 1;
                mutex.unlock();
            });
            EXPECT_EQ(counter, thread_count * iterations);
        }

        // Threads taking it by try_lock alone between threads that sleep for it: no
        // sleeper is left behind (each finishes) and the count is exact.
        TEST(SafeRMutexTest, TryLockersBetweenSleepers)
        {
            SafeRMutex mutex;
            long long counter = 0;
            constexpr int thread_count = 6;
            constexpr int iterations = 3000;
            runThreads(thread_count, iterations, [&](int t) {
                // Threads 0, 2 and 4 retry without ever marking themselves as waiters; 1, 3 and 5
                // may sleep in lock(). Whoever holds the mutex with the waiters bit set must wake
                // a sleeper, even if it came by try_lock.
                if (t % 2 == 0) {
                    while (!mutex.try_lock()) {
                        std::this_thread::yield();
                    }
                } else {
                    mutex.lock();
                }
                ++counter;
                mutex.unlock();
            });
            EXPECT_EQ(counter, thread_count * iterations);
            // With the threads joined and no level held here, success means that the mutex was
            // left free.
            EXPECT_TRUE(mutex.try_lock());
            mutex.unlock();
        }

        TEST(SafeRMutexTest, OwnershipIsSeenOnlyByTheHolderAndEndsWithTheLastUnlock)
        {
            SafeRMutex mutex;
            EXPECT_FALSE(mutex.isOwnedByCurrentThread());
            mutex.lock();
            mutex.lock();
            EXPECT_TRUE(mutex.isOwnedByCurrentThread());
            bool seen_by_other = true;
            // Joined at once, so the question is asked while this thread still holds both levels.
            std::thread([&] { seen_by_other = mutex.isOwnedByCurrentThread(); }).join();
            EXPECT_FALSE(seen_by_other);
            mutex.unlock();
            EXPECT_TRUE(mutex.isOwnedByCurrentThread());
            mutex.unlock();
            EXPECT_FALSE(mutex.isOwnedByCurrentThread());
        }

    }
}
