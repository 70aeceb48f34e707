#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/threading/LightSharedMutex.hpp"

namespace tvx
{
    namespace
    {

        using namespace std::chrono_literals;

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
        // done under a shared hold, and no increment is lost.
        TEST(LightSharedMutexTest, ExclusiveHoldsExcludeReadersAndEachOther)
        {
            LightSharedMutex latch;
            std::uint64_t first = 0;
            std::uint64_t second = 0;
            constexpr int WRITERS = 3;
            constexpr int ROUNDS = 3000;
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
                    while (writers_done < WRITERS) {
                        std::shared_lock<LightSharedMutex> guard(latch);
                        const std::uint64_t a = first;
                        std::this_thread::yield();
                        const std::uint64_t b = second;
                        if (a != b || first != a) {
                            ++torn;
                        }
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

    }
}
