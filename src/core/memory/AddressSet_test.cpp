#include "core/memory/AddressSet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

namespace tvx
{
    namespace
    {

        using PlainSet = std::unordered_set<std::uint64_t>;

        std::vector<std::uint64_t> items(const AddressSet &set) { return {set.begin(), set.end()}; }
        std::vector<std::uint64_t> items(const PlainSet &set) { return {set.begin(), set.end()}; }

        // Two address sets and their standard counterparts, driven alike.
        struct Twins
        {
            NodePool m_pool;
            AddressSet m_sets[2]{AddressSet(m_pool), AddressSet(m_pool)};
            PlainSet m_plain[2];

            void insert(int i, std::uint64_t address)
            {
                ASSERT_EQ(m_sets[i].insert(address), m_plain[i].insert(address).second) << address;
            }

            // What a flush does: clear the spare set, swap it with the filled one.
            void flip()
            {
                m_sets[1].clear();
                m_sets[1].swap(m_sets[0]);
                m_plain[1].clear();
                m_plain[1].swap(m_plain[0]);
            }

            void check(const char *when)
            {
                for (int i = 0; i < 2; ++i) {
                    ASSERT_EQ(m_sets[i].size(), m_plain[i].size()) << when << " set " << i;
                    ASSERT_EQ(m_sets[i].bucket_count(), m_plain[i].bucket_count()) << when << " set " << i;
                    ASSERT_EQ(items(m_sets[i]), items(m_plain[i])) << when << " set " << i;
                }
            }
        };

        // A flush frees in the set's order, which decides how space merges: the
        // order must be that of a std::unordered_set over the same history of
        // inserts (runs of records, repeats, far slabs), swaps and clears, through
        // every rehash.
        TEST(AddressSetTest, IteratesInTheOrderOfAStandardSet)
        {
            Twins twins;
            std::mt19937_64 random(7);
            const std::uint64_t slab = std::uint64_t{64} << 20;
            for (int round = 0; round < 12; ++round) {
                const std::size_t n = std::size_t{1} << (round % 6 * 3);
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint64_t address = 0x5000 + (i % 3) * slab + 40 * (i / 3);
                    if (random() % 5 == 0) {
                        address = random() % (slab * 50);
                    } else if (random() % 50 == 0) {
                        address = random();
                    }
                    twins.insert(0, address);
                    if (i % 7 == 0) {
                        twins.insert(0, address);
                    }
                }
                twins.check("filled");
                const std::uint64_t probe = 0x5000 + 40 * (random() % (n + 1));
                ASSERT_EQ(twins.m_sets[0].count(probe), twins.m_plain[0].count(probe));
                twins.flip();
                twins.check("flipped");
                ASSERT_TRUE(twins.m_sets[0].empty());
            }
        }

        // Inserting a range is inserting its items in turn, repeats included; a
        // set emptied by clear keeps its buckets and serves again.
        TEST(AddressSetTest, RangesAndClearedSetsFollowTheStandardSet)
        {
            Twins twins;
            std::vector<std::uint64_t> range;
            for (std::uint64_t i = 0; i < 5000; ++i) {
                range.push_back(i * 40 % 7919 * 8);
            }
            twins.m_sets[0].insert(range.begin(), range.end());
            twins.m_plain[0].insert(range.begin(), range.end());
            twins.check("range");
            const std::size_t buckets = twins.m_sets[0].bucket_count();
            twins.m_sets[0].clear();
            twins.m_plain[0].clear();
            twins.check("cleared");
            EXPECT_EQ(twins.m_sets[0].bucket_count(), buckets);
            EXPECT_EQ(twins.m_sets[0].count(range[3]), 0u);
            for (std::uint64_t i = range.size(); i-- > 0;) {
                twins.insert(0, range[i] + 1);
            }
            twins.check("refilled");
            EXPECT_EQ(twins.m_sets[0].count(range[3] + 1), 1u);
            EXPECT_EQ(twins.m_sets[0].count(range[3]), 0u);
        }

        // Cleared nodes go back to the pool and serve the next fill.
        TEST(AddressSetTest, ClearedNodesServeTheNextFill)
        {
            NodePool pool;
            AddressSet set(pool);
            for (std::uint64_t i = 0; i < 3000; ++i) {
                set.insert(i * 40);
            }
            const std::size_t capacity = pool.capacity();
            for (int round = 1; round < 4; ++round) {
                set.clear();
                for (std::uint64_t i = 0; i < 3000; ++i) {
                    set.insert(i * 40 + round);
                }
                ASSERT_EQ(pool.capacity(), capacity);
            }
        }

    }
}
