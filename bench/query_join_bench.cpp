// A unique AND (direction -1) of two index leaves over sorted unique addresses drawn
// from 4,000,000, drained with next, beside std::set_intersection of the same keys:
// 1,000,000 with 10,000 and 1,000,000 with 1,000,000.

#include <algorithm>
#include <random>
#include <vector>

#include "bench_pair.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"

namespace tvx::bench
{

    namespace
    {

        using Leaf = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;

        // Returns n distinct addresses in ascending order. It shuffles the whole population and
        // keeps the first n, so no key repeats, and a given seed repeats its draw within a build.
        // n must not exceed 4,000,000, or resize would pad with zeros.
        std::vector<UniqueAddress> draw(std::size_t n, std::uint64_t seed)
        {
            std::mt19937_64 rng(seed);
            std::vector<std::uint64_t> all(4000000);
            for (std::uint64_t i = 0; i < all.size(); ++i) {
                // Gives 16384, 32768 and so on up to 65,536,000,000: never 0, and with the low 14
                // bits clear.
                all[i] = (i + 1) << 14;
            }
            std::shuffle(all.begin(), all.end(), rng);
            all.resize(n);
            // The shuffle left the kept keys in random order, and std::set_intersection requires
            // sorted ranges.
            std::sort(all.begin(), all.end());
            std::vector<UniqueAddress> out;
            out.reserve(n);
            for (auto v : all) {
                out.emplace_back(v);
            }
            return out;
        }

        // The same keys in two forms: addresses for the join, and plain integers for the standard
        // algorithm.
        struct Lists
        {
            std::vector<UniqueAddress> a;
            std::vector<UniqueAddress> b;
            std::vector<std::uint64_t> a64;
            std::vector<std::uint64_t> b64;
        };

        const Lists &lists(std::size_t second)
        {
            static Lists small, large;
            // Only 10000 selects `small`; any other size shares `large`, which keeps the size it
            // was first filled with.
            Lists &l = second == 10000 ? small : large;
            if (l.a.empty()) {
                // Different seeds make the lists overlap by chance: about a quarter of `b` is also
                // in `a`, so roughly 2,500 common keys for 10,000 and 250,000 for 1,000,000.
                l.a = draw(1000000, 1);
                l.b = draw(second, 2);
                for (auto k : l.a) {
                    l.a64.push_back(k.getValue());
                }
                for (auto k : l.b) {
                    l.b64.push_back(k.getValue());
                }
            }
            return l;
        }

        void andOf(benchmark::State &state, std::size_t second)
        {
            const Lists &l = lists(second);
            std::int64_t ops = 0;
            for (auto _ : state) {
                // Built anew in each iteration because draining uses it up, so construction is
                // part of the time. The leaves are given pointers into the static lists, which
                // outlive the join.
                FT_JoinANDIterator<UniqueAddress, true> join(
                    std::make_unique<Leaf>(FT_MemoryIndex<UniqueAddress>(l.a.data(), l.a.data() + l.a.size()), -1,
                                           std::nullopt, std::vector<std::uint64_t>{}),
                    std::make_unique<Leaf>(FT_MemoryIndex<UniqueAddress>(l.b.data(), l.b.data() + l.b.size()), -1,
                                           std::nullopt, std::vector<std::uint64_t>{}),
                    -1);
                UniqueAddress key;
                std::int64_t n = 0;
                while (!join.isEnd()) {
                    join.next(&key);
                    ++n;
                }
                benchmark::DoNotOptimize(key);
                // Counts the keys found, not those scanned; intersect counts the same way, which
                // keeps the two rates comparable.
                ops += n;
            }
            countOps(state, ops);
        }

        void intersect(benchmark::State &state, std::size_t second)
        {
            const Lists &l = lists(second);
            std::int64_t ops = 0;
            std::vector<std::uint64_t> out;
            for (auto _ : state) {
                // Keeps the capacity, so the vector grows only during the first iteration.
                out.clear();
                std::set_intersection(l.a64.begin(), l.a64.end(), l.b64.begin(), l.b64.end(), std::back_inserter(out));
                benchmark::DoNotOptimize(out.data());
                ops += static_cast<std::int64_t>(out.size());
            }
            countOps(state, ops);
        }

        const bool registered =
            addPair(
                "query.and_1M_10k", "FT_JoinANDIterator", [](benchmark::State &s) { andOf(s, 10000); },
                "std::set_intersection", [](benchmark::State &s) { intersect(s, 10000); }) &&
            addPair(
                "query.and_1M_1M", "FT_JoinANDIterator", [](benchmark::State &s) { andOf(s, 1000000); },
                "std::set_intersection", [](benchmark::State &s) { intersect(s, 1000000); });

    }

}
