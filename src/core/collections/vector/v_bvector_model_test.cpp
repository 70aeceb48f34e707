/*
 * Runs the same operations on a v_bvector and on a plain std::vector and compares the two. The
 * first test is single-threaded: it picks random operations, applies each to both containers, and
 * lets matches() read everything back through locked reads, lock-free reads and the iterator. The
 * second fills a vector once, then lets several threads read it through one shared handle and
 * counts differences. Both finish by asking the test space whether any mapping fell outside a live
 * allocation.
 */
#include "core/collections/vector/v_bvector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "support/ExactAllocator.hpp"

namespace tvx
{
    namespace
    {

#pragma pack(push, 1)
        struct Item9
        {
            // Packed to nine bytes, so m_value sits at offset 1 and has no alignment. Seven such
            // items would fit in 64 bytes, but blocks hold a power of two, which gives four.
            std::uint8_t m_tag;
            std::uint64_t m_value;

            bool operator==(const Item9 &other) const { return m_tag == other.m_tag && m_value == other.m_value; }
        };
#pragma pack(pop)

        // 64-byte pages: 4 items per data block and 8 addresses per pointer block,
        // so a few hundred items make a tree three levels deep.
        constexpr std::uint64_t SMALL_PAGE = 64;

        using Vec = v_bvector<Item9>;

        ::testing::AssertionResult matches(const Vec &vector, const std::vector<Item9> &model)
        {
            // The size is compared first because the loops below take their bounds from the model;
            // with equal sizes each index they use exists in both containers.
            if (vector.size() != model.size()) {
                return ::testing::AssertionFailure() << "size " << vector.size() << " != " << model.size();
            }
            for (std::size_t i = 0; i < model.size(); ++i) {
                if (!(vector.getItem(i) == model[i])) {
                    return ::testing::AssertionFailure() << "getItem(" << i << ") differs";
                }
            }
            // The read without the lock, backwards, so that the slot goes back
            // through every block after the forward reads left it at the last.
            for (std::size_t i = model.size(); i-- > 0;) {
                // The bytes are copied out before the lookup of another position can move the slot
                // to a different block. Taking no lock is fine here because one thread alone uses
                // the vector.
                Item9 item;
                std::memcpy(&item, vector.itemBytesExclusive(i), sizeof(item));
                if (!(item == model[i])) {
                    return ::testing::AssertionFailure() << "itemBytesExclusive(" << i << ") differs";
                }
            }
            std::size_t i = 0;
            for (auto it = vector.begin(); it != vector.end(); ++it, ++i) {
                // The bound is tested before model[i] is read, so an iterator that runs past the
                // end is reported as a failure and does not index beyond the model.
                if (i >= model.size() || !(*it == model[i])) {
                    return ::testing::AssertionFailure() << "iterator differs at " << i;
                }
            }
            // Catches the opposite case, an iterator that reaches end() too early with equal items
            // up to there.
            if (i != model.size()) {
                return ::testing::AssertionFailure() << "iterator stopped at " << i;
            }
            return ::testing::AssertionSuccess();
        }

        // Random growth, writes, pops and swap-removals against std::vector; after
        // every step and after reopening, reads (with the lock and without) and
        // the iterator equal the model,
        // no range outside a live allocation is ever mapped, and destroy returns
        // the allocator to where it started.
        TEST(BVectorModelTest, RandomOperationsMatchStdVector)
        {
            for (std::uint64_t page : {SMALL_PAGE, std::uint64_t(4096)}) {
                test::ExactSpace space(page);
                // Counted before the vector exists, so the final comparison also requires destroy
                // to free the root record, not only the blocks.
                const std::size_t baseline = space.m_allocator->liveCount();
                // Seeded with the page size, so each page size has its own fixed sequence and a
                // failing step number can be reproduced.
                std::mt19937_64 random(page);
                std::vector<Item9> model;
                std::uint64_t next_value = 1;
                auto fresh = [&] {
                    ++next_value;
                    // The multiplier is odd, so distinct counters give distinct 64-bit values and
                    // an item found at the wrong position cannot pass for the right one.
                    return Item9 {static_cast<std::uint8_t>(next_value), next_value * 0x9E3779B97F4A7C15ull};
                };
                Vec vector(space.m_memspace);
                const std::uint64_t address = vector.getAddress();
                // At 64-byte pages one data block holds 4 items, and pointer levels multiply that
                // by 8: 32, 256, 2048. Sizes above 256 therefore need depth 3, which a limit of
                // 600 leaves room for.
                const int max_size = page == SMALL_PAGE ? 600 : 1200;
                std::int32_t max_depth = -1;
                for (int step = 0; step < 400; ++step) {
                    // Growth takes 0 to 2, writes at or past the end 3 and 4, overwrites 5 and 6,
                    // pops 7 and 8, swap-removal 9. A branch whose size condition fails falls
                    // through to a later one; on an empty model an operation from 5 up does
                    // nothing.
                    const auto op = random() % 10;
                    if (op < 3 && model.size() < std::size_t(max_size)) {
                        // May be 0, so growth by nothing is covered as well.
                        const auto n = static_cast<std::uint32_t>(random() % (page == SMALL_PAGE ? 80 : 300));
                        const std::size_t from = model.size();
                        vector.growBy(n);
                        // New positions may show what a popped item left: write them all.
                        for (std::size_t i = from; i < from + n; ++i) {
                            model.push_back(fresh());
                            vector.setItem(i, model.back());
                        }
                    } else if (op < 5) {
                        // The position lies 0 to 4 past the end. With 10 items and position 12,
                        // the loop writes 10, 11 and 12, each extending the vector by one, and the
                        // write after the loop overwrites 12.
                        const std::size_t position = model.size() + random() % 5;
                        if (position >= std::size_t(max_size)) {
                            continue;
                        }
                        while (model.size() <= position) {
                            model.push_back(fresh());
                            vector.setItem(model.size() - 1, model.back());
                        }
                        model[position] = fresh();
                        vector.setItem(position, model[position]);
                    } else if (op < 7 && !model.empty()) {
                        const std::size_t position = random() % model.size();
                        model[position] = fresh();
                        vector.setItem(position, model[position]);
                    } else if (op < 9 && !model.empty()) {
                        // Now and then everything, else up to a third.
                        const std::size_t n =
                            random() % 8 == 0 ? model.size() : std::min(model.size(), random() % (model.size() / 3 + 2));
                        vector.pop_back(n);
                        model.resize(model.size() - n);
                    } else if (!model.empty()) {
                        std::vector<std::uint64_t> positions;
                        const auto count = 1 + random() % 4;
                        for (unsigned i = 0; i < count; ++i) {
                            // The range goes up to size + 1 and repeats may occur, so swapAndPop
                            // also has to cope with positions past the end and with duplicates.
                            positions.push_back(random() % (model.size() + 2));
                        }
                        vector.swapAndPop(positions);
                        // The model removes distinct positions from the highest down. That way the
                        // item moved in from the back is never one still waiting for removal:
                        // taking 3 and 4 out of 0 to 5 leaves 0, 1, 2, 5.
                        std::sort(positions.begin(), positions.end());
                        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
                        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
                            if (*it < model.size()) {
                                model[*it] = model.back();
                                model.pop_back();
                            }
                        }
                    }
                    ASSERT_TRUE(matches(vector, model)) << "page " << page << " step " << step;
                    max_depth = std::max(max_depth, vector.getDepth());
                    if (step % 25 == 0) {
                        // A second handle starts from the stored bytes alone, so it shows
                        // differences that the caches of the first handle would hide. The detach
                        // after it makes the first handle start afresh too.
                        const Vec reopened(tag_verified(), mptr(space.m_memspace, address));
                        ASSERT_TRUE(matches(reopened, model)) << "reopened, step " << step;
                        vector.detach();
                        ASSERT_TRUE(matches(vector, model)) << "detached, step " << step;
                    }
                }
                // The walk reached trees of several levels.
                EXPECT_GE(max_depth, page == SMALL_PAGE ? 3 : 1);
                vector.destroy();
                EXPECT_EQ(space.m_allocator->liveCount(), baseline);
                EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0);
            }
        }

        // Four readers share one deep vector, each with random reads and its own
        // walks, while the shared block caches fill and the slot changes hands.
        TEST(BVectorModelTest, FourReadersAgreeWithTheModel)
        {
            // 2000 items make 500 data blocks, under 63, then 8, then 1 pointer blocks, so a
            // lookup passes through three pointer levels.
            test::ExactSpace space(SMALL_PAGE);
            std::vector<Item9> model;
            Vec writer(space.m_memspace);
            for (std::uint64_t i = 0; i < 2000; ++i) {
                model.push_back({static_cast<std::uint8_t>(i), i * 977});
                writer.setItem(i, model.back());
            }
            // The readers get a newly opened handle, since the writer's own caches are already in
            // use from the filling. Neither the model nor the vector changes once the threads run.
            const Vec vector(tag_verified(), mptr(space.m_memspace, writer.getAddress()));
            // The threads only count; the assertion waits until they have been joined.
            std::atomic<int> mismatches = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    // Seeded by thread number, so the four threads read different but repeatable
                    // positions. t is captured by value because the loop goes on changing it.
                    std::mt19937 random(t);
                    for (int round = 0; round < 3; ++round) {
                        for (int i = 0; i < 2000; ++i) {
                            const std::size_t position = random() % model.size();
                            if (!(vector.getItem(position) == model[position])) {
                                ++mismatches;
                            }
                        }
                        std::size_t i = 0;
                        for (auto it = vector.begin(); it != vector.end(); ++it, ++i) {
                            if (!(*it == model[i])) {
                                ++mismatches;
                            }
                        }
                        if (i != model.size()) {
                            ++mismatches;
                        }
                    }
                });
            }
            for (auto &thread : threads) {
                // The threads hold references to locals of this function, so they must end before
                // the counter is read and the locals go away.
                thread.join();
            }
            EXPECT_EQ(mismatches.load(), 0);
            EXPECT_EQ(space.m_prefix->m_stray_mappings.load(), 0);
        }

    }
}
