/*
 * Makes the key and string inputs that several benchmarks share, and times std::set on the keys as
 * a baseline. Each input accessor keeps its data in a function-local static: the first call
 * generates it, later calls return the same vector by reference. The lookup variants shuffle a
 * copy of the base data, so they hold the same elements and a lookup of one in a container built
 * from the base data finds it. Both set baselines take their keys from these accessors and report
 * through countOps.
 */
#include "bench_data.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <set>

#include "bench_pair.hpp"

#include <algorithm>
#include <random>
#include <unordered_set>

namespace tvx::bench
{

    std::vector<std::uint64_t> distinctRandomKeys(std::size_t count, std::uint64_t seed)
    {
        std::mt19937_64 random(seed);
        std::unordered_set<std::uint64_t> seen;
        std::vector<std::uint64_t> result;
        // Runs until enough keys are kept, not for a fixed number of draws: a repeated draw is
        // dropped and replaced by a later one. The set finds repeats while the vector keeps the
        // draw order.
        while (result.size() < count) {
            const std::uint64_t key = random();
            if (seen.insert(key).second) {
                result.push_back(key);
            }
        }
        return result;
    }

    const std::vector<std::uint64_t> &randomKeys()
    {
        static const std::vector<std::uint64_t> keys = distinctRandomKeys(KEY_COUNT, 21);
        return keys;
    }

    const std::vector<std::uint64_t> &lookupOrder()
    {
        static const std::vector<std::uint64_t> keys = [] {
            std::vector<std::uint64_t> result = randomKeys();
            std::shuffle(result.begin(), result.end(), std::mt19937_64(22));
            return result;
        }();
        return keys;
    }

    const std::vector<std::string> &randomStrings()
    {
        static const std::vector<std::string> strings = [] {
            std::mt19937_64 random(23);
            std::uniform_int_distribution<std::size_t> length(8, 32);
            std::uniform_int_distribution<int> letter('a', 'z');
            std::unordered_set<std::string> seen;
            std::vector<std::string> result;
            while (result.size() < KEY_COUNT) {
                std::string s(length(random), ' ');
                for (char &c : s) {
                    c = static_cast<char>(letter(random));
                }
                // insert copies s, so s is still whole when it is moved into the result.
                if (seen.insert(s).second) {
                    result.push_back(std::move(s));
                }
            }
            return result;
        }();
        return strings;
    }

    const std::vector<std::string> &lookupStrings()
    {
        static const std::vector<std::string> strings = [] {
            std::vector<std::string> result = randomStrings();
            std::shuffle(result.begin(), result.end(), std::mt19937_64(24));
            return result;
        }();
        return strings;
    }

    void setInsertBaseline(benchmark::State &state)
    {
        for (auto _ : state) {
            state.PauseTiming();
            auto set = std::make_unique<std::set<std::uint64_t>>();
            state.ResumeTiming();
            for (std::uint64_t key : randomKeys()) {
                set->insert(key);
            }
            state.PauseTiming();
            // Freed with the clock stopped, so destroying 100,000 tree nodes does not count as
            // insert time.
            set.reset();
            state.ResumeTiming();
        }
        countOps(state, state.iterations() * KEY_COUNT);
    }

    void setFindBaseline(benchmark::State &state)
    {
        // Static because the library may call this function several times while it settles the
        // iteration count; the tree is built on the first call.
        static const std::set<std::uint64_t> set(randomKeys().begin(), randomKeys().end());
        const auto &keys = lookupOrder();
        std::size_t i = 0;
        for (auto _ : state) {
            auto it = set.find(keys[i]);
            benchmark::DoNotOptimize(it);
            // Wraps by comparison, without a division in the timed loop: after index 99,999 comes
            // 0.
            i = i + 1 == keys.size() ? 0 : i + 1;
        }
        countOps(state, state.iterations());
    }

}
