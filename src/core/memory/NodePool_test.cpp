#include "core/memory/NodePool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

namespace tvx
{
    namespace
    {

        using PooledSet = std::unordered_set<std::uint64_t, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                                             NodePoolAllocator<std::uint64_t>>;

        PooledSet makeSet(NodePool &pool)
        {
            return PooledSet(0, std::hash<std::uint64_t>(), std::equal_to<std::uint64_t>(),
                             NodePoolAllocator<std::uint64_t>(pool));
        }

        // Addresses as the deferred frees of one commit come: runs of records in
        // a few slabs, some freed twice.
        std::vector<std::uint64_t> frees()
        {
            std::vector<std::uint64_t> result;
            for (std::uint64_t i = 0; i < 3000; ++i) {
                result.push_back(0x5000 + (i % 3) * (std::uint64_t{64} << 20) + 40 * (i / 3));
                if (i % 7 == 0) {
                    result.push_back(result.back());
                }
            }
            return result;
        }

        // The order a flush performs the frees in is the set's order: the pool
        // must not change it, over repeated fill, swap and clear.
        TEST(NodePoolTest, APooledSetKeepsTheOrderOfAPlainOne)
        {
            NodePool pool;
            PooledSet pooled = makeSet(pool);
            PooledSet other = makeSet(pool);
            std::unordered_set<std::uint64_t> plain;
            std::unordered_set<std::uint64_t> plain_other;
            for (int round = 0; round < 3; ++round) {
                for (std::uint64_t address : frees()) {
                    pooled.insert(address + 8 * round);
                    plain.insert(address + 8 * round);
                }
                other.clear();
                other.swap(pooled);
                plain_other.clear();
                plain_other.swap(plain);
                ASSERT_EQ(std::vector<std::uint64_t>(other.begin(), other.end()),
                          std::vector<std::uint64_t>(plain_other.begin(), plain_other.end()))
                    << "round " << round;
                ASSERT_TRUE(pooled.empty());
            }
        }

        // Cleared nodes serve the next fill: the pool does not grow past the
        // largest set it held.
        TEST(NodePoolTest, ClearedNodesServeTheNextFill)
        {
            NodePool pool;
            PooledSet set = makeSet(pool);
            const auto addresses = frees();
            for (std::uint64_t address : addresses) {
                set.insert(address);
            }
            const std::size_t held = set.size();
            const std::size_t capacity = pool.capacity();
            EXPECT_GE(capacity, held);
            EXPECT_LT(capacity, held + NodePool::BLOCKS_PER_CHUNK);
            for (int round = 0; round < 5; ++round) {
                set.clear();
                for (std::uint64_t address : addresses) {
                    set.insert(address + round);
                }
                ASSERT_EQ(set.size(), held);
                ASSERT_EQ(pool.capacity(), capacity);
            }
        }

        // Only single objects that fit a block come from the pool; arrays (a
        // set's buckets) do not, and each goes back where it came from.
        TEST(NodePoolTest, ArraysAndLargeObjectsBypassThePool)
        {
            struct Large
            {
                std::uint64_t m_words[8];
            };
            NodePool pool;
            NodePoolAllocator<std::uint64_t> words(pool);
            NodePoolAllocator<Large> large(words);
            EXPECT_TRUE(words == large);

            std::uint64_t *array = words.allocate(64);
            Large *one = large.allocate(1);
            EXPECT_EQ(pool.capacity(), 0u);
            std::uint64_t *a = words.allocate(1);
            std::uint64_t *b = words.allocate(1);
            EXPECT_EQ(pool.capacity(), NodePool::BLOCKS_PER_CHUNK);
            EXPECT_NE(a, b);
            *a = 1;
            *b = 2;
            array[63] = 3;
            words.deallocate(a, 1);
            // The last block given back is the next one taken.
            EXPECT_EQ(words.allocate(1), a);
            words.deallocate(a, 1);
            words.deallocate(b, 1);
            words.deallocate(array, 64);
            large.deallocate(one, 1);

            NodePool another;
            EXPECT_FALSE(words == NodePoolAllocator<std::uint64_t>(another));
        }

    }
}
