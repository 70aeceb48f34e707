/*
 * Exercises LightMutex from plain ownership checks up to 24 threads that lock, try and sleep at
 * random. Exclusion is observed in two ways: an atomic flag raised inside the lock catches two
 * holders at once, and plain counters must match the number of holds. Wake-ups are observed by the
 * joins, as a waiter that is never woken keeps its thread from ending; the heaviest test therefore
 * runs inside endsOrAborts. Checks within a test don't stop it on failure, so the unlocks and
 * joins after them still run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/threading/LightMutex.hpp"
#include "support/EndsOrAborts.hpp"

namespace tvx
{
    namespace
    {

        using namespace std::chrono_literals;
        using test::endsOrAborts;

        TEST(LightMutexTest, TryLockTakesOnlyAFreeMutex)
        {
            LightMutex mutex;
            EXPECT_TRUE(mutex.try_lock());
            EXPECT_FALSE(mutex.try_lock()) << "not recursive";
            // Starts as true, so the false expected below can only come from the other thread's
            // attempt.
            bool other_took = true;
            std::thread([&] { other_took = mutex.try_lock(); }).join();
            EXPECT_FALSE(other_took);
            mutex.unlock();
            // The helper thread releases what it took, since unlock belongs to the holding thread;
            // the join makes its result readable here.
            std::thread([&] {
                other_took = mutex.try_lock();
                mutex.unlock();
            }).join();
            EXPECT_TRUE(other_took);
            std::unique_lock lock(mutex);
            EXPECT_TRUE(lock.owns_lock());
            // Released by hand, so the unique_lock no longer owns the mutex and its destructor
            // leaves it alone; the try_lock below depends on that.
            lock.unlock();
            EXPECT_TRUE(mutex.try_lock());
            mutex.unlock();
        }

        // Waiters that fell asleep on a held mutex are each woken by a release,
        // one after another, however many queued up.
        TEST(LightMutexTest, EveryWaiterGetsInOnceTheHolderLetsGo)
        {
            // One waiter needs a single wake. With more, each release wakes one, and the woken
            // thread takes the word as CONTENDED, so its own release wakes the next: with five,
            // the chain has to run through all of them.
            for (const int waiters : {1, 2, 5}) {
                SCOPED_TRACE(testing::Message() << waiters << " waiters");
                LightMutex mutex;
                // Taken before any thread starts, so each waiter finds the mutex held.
                mutex.lock();
                std::atomic<int> started = 0;
                std::atomic<int> inside = 0;
                std::vector<std::thread> threads;
                for (int i = 0; i < waiters; ++i) {
                    threads.emplace_back([&] {
                        // Counted before locking, so it says that the thread is about to wait, not
                        // that it is asleep; the pause after the loop below gives it time to get
                        // there.
                        ++started;
                        std::lock_guard lock(mutex);
                        ++inside;
                    });
                }
                while (started < waiters) {
                    std::this_thread::yield();
                }
                // A thread that got past the held mutex is caught by the count.
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(inside, 0);
                mutex.unlock();
                for (auto &thread : threads) {
                    thread.join();
                }
                EXPECT_EQ(inside, waiters);
                EXPECT_TRUE(mutex.try_lock()) << "free once the last waiter left";
                mutex.unlock();
            }
        }

        // Threads changing plain memory under the mutex lose no change: the holder
        // alone runs, and what it wrote is seen by the next one.
        TEST(LightMutexTest, ContendedHoldersSerialiseTheirChanges)
        {
            constexpr int THREADS = 4;
            constexpr int ROUNDS = 20000;
            LightMutex mutex;
            // Deliberately not atomic: two holders at once could both read the same value and lose
            // an increment, leaving the sum below 4 * 20000 = 80000.
            std::uint64_t counter = 0;
            std::uint64_t mirror = 0;
            std::atomic<int> overlaps = 0;
            std::atomic<bool> held = false;
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < ROUNDS; ++i) {
                        std::lock_guard lock(mutex);
                        // The exchange returns the previous value, so true means another thread is
                        // still between here and the reset below.
                        if (held.exchange(true)) {
                            ++overlaps;
                        }
                        ++counter;
                        mirror = counter;
                        // Must come before the guard releases at the end of the round; cleared
                        // later, it would make the next holder look like an overlap.
                        held = false;
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(overlaps, 0);
            EXPECT_EQ(counter, std::uint64_t(THREADS) * ROUNDS);
            EXPECT_EQ(mirror, counter);
        }

        // More threads than cores and holders that sleep while they hold, so that
        // waiters sleep on the word: a woken waiter races a newcomer that takes
        // the free word in one step (and so leaves no mark), and try_lock takes
        // it between the two. Each release of a marked word must still wake one.
        TEST(LightMutexTest, SleepersAreWokenWhenNewcomersCutIn)
        {
            constexpr int THREADS = 24;
            constexpr int ROUNDS = 300;
            for (const unsigned seed : {5u, 6u}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed);
                endsOrAborts("waiters asleep on the word", [seed] {
                    LightMutex mutex;
                    std::uint64_t counter = 0;
                    // How many holds happen isn't known beforehand, as try_lock may fail, so they
                    // are counted atomically and the plain counter is compared with that.
                    std::atomic<std::uint64_t> taken = 0;
                    std::atomic<int> overlaps = 0;
                    std::atomic<bool> held = false;
                    // Runs one hold's checks and changes. REQUIRES: the caller holds the mutex,
                    // and releases it only after this returns.
                    auto inside = [&](bool nap) {
                        if (held.exchange(true)) {
                            ++overlaps;
                        }
                        ++counter;
                        // Sleeping while holding keeps the word taken long enough for others to
                        // queue up and fall asleep on it.
                        if (nap) {
                            std::this_thread::sleep_for(30us);
                        }
                        ++taken;
                        held = false;
                    };
                    std::vector<std::thread> threads;
                    for (int t = 0; t < THREADS; ++t) {
                        // The thread number is captured by value, because the loop goes on
                        // changing it while the threads run.
                        threads.emplace_back([&, t] {
                            // Each thread has its own generator, as sharing one would be a data
                            // race. Seed 5 gives 485 to 508 and seed 6 gives 582 to 605, so no two
                            // threads draw from the same seed. The draws repeat from run to run,
                            // the interleaving doesn't.
                            std::mt19937 random(seed * 97 + t);
                            for (int i = 0; i < ROUNDS; ++i) {
                                // On average half the rounds lock and wait, a quarter only try,
                                // and a quarter stay away for a moment.
                                switch (random() % 4) {
                                case 0:
                                case 1: {
                                    std::lock_guard lock(mutex);
                                    inside(random() % 2 == 0);
                                    break;
                                }
                                case 2:
                                    // Unlocks only after a successful try. A waiter may have
                                    // marked the word as CONTENDED during this hold, so this
                                    // release too may have to wake one.
                                    if (mutex.try_lock()) {
                                        inside(false);
                                        mutex.unlock();
                                    }
                                    break;
                                default:
                                    std::this_thread::sleep_for(10us);
                                }
                            }
                        });
                    }
                    // A lost wake-up shows here: the sleeping thread never finishes and its join
                    // doesn't return. Once all have joined, the plain counter can be read without
                    // the mutex.
                    for (auto &thread : threads) {
                        thread.join();
                    }
                    EXPECT_EQ(overlaps, 0);
                    EXPECT_EQ(counter, taken.load());
                    EXPECT_TRUE(mutex.try_lock()) << "free once every thread left";
                    mutex.unlock();
                });
            }
        }

    }
}
