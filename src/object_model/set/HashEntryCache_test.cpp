#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "object_model/set/HashEntryCache.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Seeded puts, erases and gets against std::map, with keys that collide in
        // their low bits (as hashes of small ints and of one forced hash do), so
        // that probing and the backward shift of erases are both exercised.
        TEST(HashEntryCacheTest, FollowsAMapThroughPutsAndErases)
        {
            HashEntryCache<std::uint32_t> cache;
            std::map<std::uint64_t, std::uint32_t> model;
            std::uint64_t stored = 0;
            const auto fill = [&](auto put) {
                for (const auto &[key, value] : model) {
                    put(key, value);
                }
            };
            std::mt19937 rng(7);
            for (int step = 0; step < 20000; ++step) {
                const std::uint64_t key = (rng() % 300) << (step % 3 == 0 ? 40 : 0);
                const unsigned op = rng() % 10;
                if (op < 5) {
                    model[key] = step;
                    cache.put(key, static_cast<std::uint32_t>(step));
                } else if (op < 8) {
                    model.erase(key);
                    cache.erase(key);
                } else if (step % 5000 == 0) {
                    cache.drop();
                }
                stored = model.size();
                if (cache.ready([&] { return stored; }, fill)) {
                    const auto got = cache.get(key);
                    const auto it = model.find(key);
                    ASSERT_EQ(got.has_value(), it != model.end()) << "step " << step;
                    if (got) {
                        ASSERT_EQ(*got, it->second) << "step " << step;
                    }
                }
            }
            ASSERT_TRUE(cache.ready([&] { return stored; }, fill));
            for (const auto &[key, value] : model) {
                ASSERT_EQ(cache.get(key), value);
            }
        }

    }
}
