// The morphing index (u64 items, limit 48, DRAM space, 4 KiB pages) beside std::set:
// findExisting in each form (0-4, 48 and 100k items), and bulkInsertUnique into an
// empty index up to 4 and 48 items, and in 1000-item batches up to 100k items.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        using Index = MorphingBIndex<std::uint64_t>;

        constexpr std::size_t BATCH = 1000;

        // The index is built from the space, so the space is declared first and outlives it.
        struct IndexSpace
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            Index m_index {m_space};
        };

        // A copy of the first n random keys, so the index and the set hold the same items for a
        // given n. n must not exceed the number of keys.
        std::vector<std::uint64_t> firstKeys(std::size_t n)
        {
            return std::vector<std::uint64_t>(randomKeys().begin(), randomKeys().begin() + std::ptrdiff_t(n));
        }

        // The keys looked up: the held ones in another order (any keys when none is held).
        std::vector<std::uint64_t> probes(std::size_t n)
        {
            // Walks lookupOrder and keeps a key only if a linear search finds it among the first n
            // random keys, so each lookup is a hit. With n = 0 the first key is accepted
            // unchecked, and looking it up in an empty container is a miss.
            std::vector<std::uint64_t> out;
            for (std::uint64_t key : lookupOrder()) {
                if (n == 0 || std::find(randomKeys().begin(), randomKeys().begin() + std::ptrdiff_t(n), key) !=
                                  randomKeys().begin() + std::ptrdiff_t(n)) {
                    out.push_back(key);
                }
                // Stops at n keys, at one key when n is 0, and at 4096 in any case. So n = 3 gives
                // three probes and n = 0 gives one; the max keeps the list from being empty, which
                // the callers' indexing relies on.
                if (out.size() == std::max<std::size_t>(n, 1) || out.size() == 4096) {
                    break;
                }
            }
            return out;
        }

        // The filter in probes searches up to n keys for each candidate, so it is kept for sizes
        // up to 48. Larger sizes take the whole lookup order, which fits the one such size
        // registered here, KEY_COUNT.
        std::vector<std::uint64_t> probesOfAll(std::size_t n)
        {
            if (n <= 48) {
                return probes(n);
            }
            return std::vector<std::uint64_t>(lookupOrder().begin(), lookupOrder().end());
        }

        // Filling the index and choosing the probes come before the loop, so only findExisting and
        // the step to the next probe are timed. With n = 0 the insert gets an empty range.
        void indexFind(benchmark::State &state, std::size_t n)
        {
            Memspace space = DRAMSpace::create(PAGE_SIZE);
            Index index(space);
            const auto keys = firstKeys(n);
            index.bulkInsertUnique(keys.begin(), keys.end(), nullptr);
            const auto lookups = probesOfAll(n);
            std::size_t i = 0;
            for (auto _ : state) {
                benchmark::DoNotOptimize(index.findExisting(lookups[i]));
                // Wraps with a comparison instead of a remainder, which avoids a division beside a
                // single short lookup. setFind steps in the same way, so the cost is equal on both
                // sides.
                i = i + 1 == lookups.size() ? 0 : i + 1;
            }
            // Reports which form the index has taken at this size, so a timing can be matched to
            // the form that produced it.
            state.counters["form"] = index.getIndexType();
            countOps(state, state.iterations());
        }

        void setFind(benchmark::State &state, std::size_t n)
        {
            const auto keys = firstKeys(n);
            const std::set<std::uint64_t> set(keys.begin(), keys.end());
            const auto lookups = probesOfAll(n);
            std::size_t i = 0;
            for (auto _ : state) {
                // Comparing with end() reduces the iterator to found or not found, and gives
                // DoNotOptimize a value that depends on the search.
                benchmark::DoNotOptimize(set.find(lookups[i]) != set.end());
                i = i + 1 == lookups.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        // A new index takes n items in one call, then is freed; the keys move on each time.
        void indexBulkSmall(benchmark::State &state, std::size_t n)
        {
            Memspace space = DRAMSpace::create(PAGE_SIZE);
            const auto &keys = randomKeys();
            std::size_t at = 0;
            int form = 0;
            for (auto _ : state) {
                Index index(space);
                index.bulkInsertUnique(keys.begin() + std::ptrdiff_t(at), keys.begin() + std::ptrdiff_t(at + n),
                                       nullptr);
                form = index.getIndexType();
                // The space is shared by the rounds, so the index's storage is given back through
                // its own function table before the next one is made. This is timed, like the
                // set's destructor in setBulkSmall.
                const auto &table = index.getInterface();
                table.Destroy(table.m_instance, space);
                // Moves on only if the slice after this one still fits. With n = 48 and 100,000
                // keys, at = 99,888 gives 99,984 and moves to 99,936; there the sum is 100,032, so
                // the next slice starts at 0.
                at = at + 2 * n > keys.size() ? 0 : at + n;
            }
            state.counters["form"] = form;
            countOps(state, state.iterations() * std::int64_t(n));
        }

        void setBulkSmall(benchmark::State &state, std::size_t n)
        {
            const auto &keys = randomKeys();
            std::size_t at = 0;
            for (auto _ : state) {
                // Construction and destruction both fall inside the timed loop, matching the make
                // and Destroy of the index side.
                std::set<std::uint64_t> set(keys.begin() + std::ptrdiff_t(at), keys.begin() + std::ptrdiff_t(at + n));
                benchmark::DoNotOptimize(set.size());
                at = at + 2 * n > keys.size() ? 0 : at + n;
            }
            countOps(state, state.iterations() * std::int64_t(n));
        }

        // Every key in 1000-item batches into one new index.
        void indexBulkBatches(benchmark::State &state)
        {
            const auto &keys = randomKeys();
            for (auto _ : state) {
                state.PauseTiming();
                // Held by pointer so that both creation and destruction can happen while the clock
                // is stopped; a local object would be destroyed after timing had resumed.
                auto made = std::make_unique<IndexSpace>();
                state.ResumeTiming();
                for (std::size_t at = 0; at < keys.size(); at += BATCH) {
                    // The min cuts the last batch at the end of the keys, so a key count that is
                    // not a multiple of 1000 would still be taken in full without running past the
                    // end.
                    made->m_index.bulkInsertUnique(keys.begin() + std::ptrdiff_t(at),
                                            keys.begin() + std::ptrdiff_t(std::min(at + BATCH, keys.size())), nullptr);
                }
                state.PauseTiming();
                made.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(keys.size()));
        }

        void setBulkBatches(benchmark::State &state)
        {
            const auto &keys = randomKeys();
            for (auto _ : state) {
                state.PauseTiming();
                auto set = std::make_unique<std::set<std::uint64_t>>();
                state.ResumeTiming();
                for (std::size_t at = 0; at < keys.size(); at += BATCH) {
                    // The same batches in the same order as the index gets, through the set's
                    // range insert, which skips keys already present.
                    set->insert(keys.begin() + std::ptrdiff_t(at),
                                keys.begin() + std::ptrdiff_t(std::min(at + BATCH, keys.size())));
                }
                state.PauseTiming();
                set.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(keys.size()));
        }

        // Adds one pair per size, with the size in its name, such as mb_index.find_48. It returns
        // true whatever addPair gave, so the chain below goes on to the bulk pairs.
        bool registerFinds()
        {
            for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4),
                                  std::size_t(48), KEY_COUNT}) {
                // n is captured by value because the benchmarks run after this loop has ended; a
                // reference to the loop variable would dangle by then.
                addPair(
                    "mb_index.find_" + std::to_string(n), "MorphingBIndex",
                    [n](benchmark::State &s) { indexFind(s, n); }, "std::set",
                    [n](benchmark::State &s) { setFind(s, n); });
            }
            return true;
        }

        // The small bulk benchmarks need an item count besides the state, so lambdas fix it at 4
        // or 48; the batch functions take only the state and are passed directly.
        const bool registered =
            registerFinds() &&
            addPair(
                "mb_index.bulk_to_4", "MorphingBIndex", [](benchmark::State &s) { indexBulkSmall(s, 4); }, "std::set",
                [](benchmark::State &s) { setBulkSmall(s, 4); }) &&
            addPair(
                "mb_index.bulk_to_48", "MorphingBIndex", [](benchmark::State &s) { indexBulkSmall(s, 48); },
                "std::set", [](benchmark::State &s) { setBulkSmall(s, 48); }) &&
            addPair("mb_index.bulk_batches_100k", "MorphingBIndex", indexBulkBatches, "std::set", setBulkBatches);

    }

}
