#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/threading/LightSharedMutex.hpp"
#include "support/EndsOrAborts.hpp"

namespace tvx
{
    namespace
    {

        using namespace std::chrono_literals;
        using test::endsOrAborts;

        // Whether another thread can take the lock now, without waiting.
        bool otherCanLock(LightSharedMutex &mutex)
        {
            bool took = false;
            std::thread([&] {
                took = mutex.try_lock();
                if (took) {
                    mutex.unlock();
                }
            }).join();
            return took;
        }

        TEST(LightSharedMutexTest, TryLockTakesOnlyAFreeMutex)
        {
            LightSharedMutex mutex;
            EXPECT_TRUE(otherCanLock(mutex));
            mutex.lock();
            EXPECT_FALSE(mutex.try_lock()) << "not recursive";
            EXPECT_FALSE(otherCanLock(mutex));
            mutex.unlock();
            {
                std::shared_lock first(mutex);
                std::shared_lock second(mutex);
                EXPECT_FALSE(otherCanLock(mutex)) << "held by readers";
            }
            EXPECT_TRUE(otherCanLock(mutex));
            std::unique_lock lock(mutex);
            EXPECT_TRUE(lock.owns_lock());
        }

        // Readers share the mutex; a writer waits until the last of them left, and
        // readers and writers that come while a writer holds it wait for it.
        TEST(LightSharedMutexTest, AWriterWaitsForEveryReaderAndTheyForIt)
        {
            LightSharedMutex mutex;
            mutex.lock_shared();
            std::atomic<bool> reader_in = false;
            std::thread reader([&] {
                std::shared_lock lock(mutex);
                reader_in = true;
                while (reader_in) {
                    std::this_thread::yield();
                }
            });
            while (!reader_in) {
                std::this_thread::yield();
            }
            std::atomic<bool> writer_in = false;
            std::thread writer([&] {
                std::unique_lock lock(mutex);
                writer_in = true;
                std::this_thread::sleep_for(20ms);
                writer_in = false;
            });
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(writer_in) << "two readers hold it";
            mutex.unlock_shared();
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(writer_in) << "one reader still holds it";
            reader_in = false;
            reader.join();
            while (!writer_in) {
                std::this_thread::yield();
            }
            // Held by the writer now: a reader and a writer wait for it to let go.
            std::atomic<int> after = 0;
            std::thread late_reader([&] {
                std::shared_lock lock(mutex);
                EXPECT_FALSE(writer_in);
                ++after;
            });
            std::thread late_writer([&] {
                std::unique_lock lock(mutex);
                EXPECT_FALSE(writer_in);
                ++after;
            });
            writer.join();
            late_reader.join();
            late_writer.join();
            EXPECT_EQ(after, 2);
            EXPECT_TRUE(otherCanLock(mutex));
        }

        // Seeded mixes of readers and writers: a writer is alone whenever it holds
        // the mutex, readers see what the last writer wrote whole, no change is lost.
        TEST(LightSharedMutexTest, MixedHoldersNeverOverlapAWriter)
        {
            constexpr int THREADS = 4;
            constexpr int ROUNDS = 5000;
            for (const unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed);
                LightSharedMutex mutex;
                std::uint64_t first = 0;
                std::uint64_t second = 0;
                std::atomic<int> readers = 0;
                std::atomic<int> writers = 0;
                std::atomic<int> faults = 0;
                std::atomic<std::uint64_t> writes = 0;
                std::vector<std::thread> threads;
                for (int t = 0; t < THREADS; ++t) {
                    threads.emplace_back([&, t] {
                        std::mt19937 random(seed * 31 + t);
                        for (int i = 0; i < ROUNDS; ++i) {
                            if (random() % 4 == 0) {
                                std::unique_lock lock(mutex);
                                if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                                    ++faults;
                                }
                                ++first;
                                ++second;
                                ++writes;
                                writers.fetch_sub(1);
                            } else {
                                std::shared_lock lock(mutex);
                                readers.fetch_add(1);
                                if (writers.load() != 0 || first != second) {
                                    ++faults;
                                }
                                readers.fetch_sub(1);
                            }
                        }
                    });
                }
                for (auto &thread : threads) {
                    thread.join();
                }
                EXPECT_EQ(faults, 0);
                EXPECT_EQ(first, writes.load());
                EXPECT_EQ(second, writes.load());
                EXPECT_TRUE(otherCanLock(mutex));
            }
        }

        // A thread holding the mutex shared takes it shared again while a writer
        // waits (as a page map lookup inside a walk does): the second hold must
        // come at once, and the writer must get in once both are let go. Bounded:
        // a mutex that held readers back behind the waiting writer fails here
        // rather than hanging, since letting the first hold go frees them all.
        TEST(LightSharedMutexTest, ASharedHoldTakenAgainBesideAWaitingWriterComesAtOnce)
        {
            LightSharedMutex latch;
            latch.lock_shared();
            std::atomic<bool> writer_in = false;
            std::atomic<bool> writer_started = false;
            std::thread writer([&] {
                writer_started = true;
                std::unique_lock<LightSharedMutex> guard(latch);
                writer_in = true;
            });
            while (!writer_started) {
                std::this_thread::yield();
            }
            // Give the writer time to start waiting.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(writer_in.load());
            auto second = std::async(std::launch::async, [&] {
                latch.lock_shared();
                latch.unlock_shared();
            });
            const bool came = second.wait_for(5s) == std::future_status::ready;
            EXPECT_TRUE(came) << "a second shared hold waited for the writer";
            EXPECT_FALSE(writer_in.load());
            latch.unlock_shared();
            second.wait();
            writer.join();
            EXPECT_TRUE(writer_in.load());
        }

        // Writers exclude each other and every reader: counts changed under the
        // exclusive hold (two plain words, written apart) are never seen half
        // done under a shared hold, and no increment is lost. Readers are not held
        // back by a waiting writer, so two that always overlap could keep the
        // writers out for good on two cores: each reads a bounded number of times
        // and lets go between reads.
        TEST(LightSharedMutexTest, ExclusiveHoldsExcludeReadersAndEachOther)
        {
            LightSharedMutex latch;
            std::uint64_t first = 0;
            std::uint64_t second = 0;
            constexpr int WRITERS = 3;
            constexpr int ROUNDS = 3000;
            constexpr int READS = 3000;
            std::atomic<int> writers_done = 0;
            std::atomic<int> torn = 0;
            std::vector<std::thread> threads;
            for (int w = 0; w < WRITERS; ++w) {
                threads.emplace_back([&] {
                    for (int i = 0; i < ROUNDS; ++i) {
                        std::unique_lock<LightSharedMutex> guard(latch);
                        ++first;
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                        ++second;
                    }
                    ++writers_done;
                });
            }
            for (int r = 0; r < 2; ++r) {
                threads.emplace_back([&] {
                    for (int i = 0; i < READS && writers_done < WRITERS; ++i) {
                        {
                            std::shared_lock<LightSharedMutex> guard(latch);
                            const std::uint64_t a = first;
                            std::this_thread::yield();
                            const std::uint64_t b = second;
                            if (a != b || first != a) {
                                ++torn;
                            }
                        }
                        std::this_thread::yield();
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(torn.load(), 0);
            EXPECT_EQ(first, std::uint64_t(WRITERS) * ROUNDS);
            EXPECT_EQ(second, std::uint64_t(WRITERS) * ROUNDS);
        }

        // A page map's lookup may run inside another of the same thread: a reader
        // takes the mutex again, or a second reader comes, while a writer waits
        // asleep for the first. Held back behind the writer, either would wait for
        // itself.
        TEST(LightSharedMutexTest, ReadersPassAWriterThatWaitsForThem)
        {
            for (const bool same_thread : {true, false}) {
                SCOPED_TRACE(same_thread ? "the same thread again" : "another thread");
                endsOrAborts("a reader behind a waiting writer", [same_thread] {
                    LightSharedMutex mutex;
                    mutex.lock_shared();
                    std::atomic<bool> writer_in = false;
                    std::thread writer([&] {
                        std::unique_lock lock(mutex);
                        writer_in = true;
                    });
                    // Long enough for the writer to be waiting.
                    std::this_thread::sleep_for(20ms);
                    EXPECT_FALSE(writer_in);
                    if (same_thread) {
                        mutex.lock_shared();
                        EXPECT_FALSE(writer_in);
                        mutex.unlock_shared();
                    } else {
                        std::thread([&] {
                            std::shared_lock lock(mutex);
                            EXPECT_FALSE(writer_in);
                        }).join();
                    }
                    EXPECT_FALSE(writer_in) << "the first hold is still there";
                    mutex.unlock_shared();
                    writer.join();
                    EXPECT_TRUE(writer_in);
                    EXPECT_TRUE(otherCanLock(mutex));
                });
            }
        }

        // More threads than cores, and holders that sleep while they hold: those
        // that wait fall asleep on the word instead of spinning, and every kind of
        // release races a thread marking it (the last reader leaving while a new
        // one comes and a writer marks, a writer's release clearing the mark that
        // a sleeper set again). A lost wake-up hangs the run; a broken exclusion
        // shows in the counts.
        TEST(LightSharedMutexTest, SleepersAreWokenUnderChurn)
        {
            constexpr int THREADS = 24;
            constexpr int ROUNDS = 300;
            for (const unsigned seed : {11u, 12u}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed);
                endsOrAborts("readers and writers asleep on the word", [seed] {
                    LightSharedMutex mutex;
                    std::uint64_t value = 0;
                    std::uint64_t mirror = 0;
                    std::atomic<int> readers = 0;
                    std::atomic<int> writers = 0;
                    std::atomic<int> faults = 0;
                    std::atomic<std::uint64_t> writes = 0;
                    auto write = [&](bool nap) {
                        if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                            ++faults;
                        }
                        ++value;
                        if (nap) {
                            std::this_thread::sleep_for(50us);
                        }
                        mirror = value;
                        ++writes;
                        writers.fetch_sub(1);
                    };
                    auto read = [&] {
                        readers.fetch_add(1);
                        if (writers.load() != 0 || value != mirror) {
                            ++faults;
                        }
                    };
                    std::vector<std::thread> threads;
                    for (int t = 0; t < THREADS; ++t) {
                        threads.emplace_back([&, t] {
                            std::mt19937 random(seed * 101 + t);
                            for (int i = 0; i < ROUNDS; ++i) {
                                switch (random() % 8) {
                                case 0:
                                case 1: {
                                    std::unique_lock lock(mutex);
                                    write(random() % 2 == 0);
                                    break;
                                }
                                case 2:
                                    if (mutex.try_lock()) {
                                        write(false);
                                        mutex.unlock();
                                    }
                                    break;
                                case 3: {
                                    // Taken twice, as a lookup inside a walk does.
                                    std::shared_lock outer(mutex);
                                    read();
                                    std::shared_lock inner(mutex);
                                    std::this_thread::sleep_for(20us);
                                    readers.fetch_sub(1);
                                    break;
                                }
                                case 4:
                                case 5: {
                                    std::shared_lock lock(mutex);
                                    read();
                                    if (random() % 2 == 0) {
                                        std::this_thread::sleep_for(20us);
                                    }
                                    readers.fetch_sub(1);
                                    break;
                                }
                                case 6:
                                    std::this_thread::yield();
                                    break;
                                default:
                                    std::this_thread::sleep_for(10us);
                                }
                            }
                        });
                    }
                    for (auto &thread : threads) {
                        thread.join();
                    }
                    EXPECT_EQ(faults, 0);
                    EXPECT_EQ(value, writes.load());
                    EXPECT_EQ(mirror, value);
                    EXPECT_TRUE(otherCanLock(mutex)) << "free, with no mark left that blocks";
                });
            }
        }

        // Writers only, many of them asleep at once: a writer's release clears
        // the mark and wakes them all; those that lose the race mark it again.
        TEST(LightSharedMutexTest, WritersAsleepBehindAWriterAllGetIn)
        {
            constexpr int THREADS = 16;
            endsOrAborts("writers asleep behind a writer", [] {
                LightSharedMutex mutex;
                std::atomic<int> started = 0;
                std::uint64_t counter = 0;
                mutex.lock();
                std::vector<std::thread> threads;
                for (int t = 0; t < THREADS; ++t) {
                    threads.emplace_back([&] {
                        ++started;
                        for (int i = 0; i < 50; ++i) {
                            std::unique_lock lock(mutex);
                            ++counter;
                        }
                    });
                }
                while (started < THREADS) {
                    std::this_thread::yield();
                }
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(counter, 0u);
                mutex.unlock();
                for (auto &thread : threads) {
                    thread.join();
                }
                EXPECT_EQ(counter, std::uint64_t(THREADS) * 50);
                EXPECT_TRUE(otherCanLock(mutex));
            });
        }

    }
}
