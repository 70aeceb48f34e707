#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/memory/PageLatch.hpp"

namespace tvx
{
    namespace
    {

        using namespace std::chrono_literals;

        // A thread holding the latch shared takes it shared again while a writer
        // waits (as a page map lookup inside a walk does): the second hold must
        // come at once, and the writer must get in once both are let go. Bounded:
        // a latch that held readers back behind the waiting writer fails here
        // rather than hanging, since letting the first hold go frees them all.
        TEST(PageLatchTest, ASharedHoldTakenAgainBesideAWaitingWriterComesAtOnce)
        {
            PageLatch latch;
            latch.lock_shared();
            std::atomic<bool> writer_in = false;
            std::atomic<bool> writer_started = false;
            std::thread writer([&] {
                writer_started = true;
                std::unique_lock<PageLatch> guard(latch);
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
        TEST(PageLatchTest, ExclusiveHoldsExcludeReadersAndEachOther)
        {
            PageLatch latch;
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
                        std::unique_lock<PageLatch> guard(latch);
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
                        std::shared_lock<PageLatch> guard(latch);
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
