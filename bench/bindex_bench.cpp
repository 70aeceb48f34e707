// The b-index over a DRAM space (4 KiB pages, u64 keys) beside std::set and a sorted
// std::vector: bulk inserts of 1M sorted and 1M random keys, 1M random lookups.

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        using U64Index = v_bindex<std::uint64_t>;

        // Ten times KEY_COUNT; the raw keys alone take 8 MB.
        constexpr std::size_t BULK_COUNT = 1'000'000;

        // BULK_COUNT distinct random keys, fixed seed.
        const std::vector<std::uint64_t> &randomBulk()
        {
            static const std::vector<std::uint64_t> keys = distinctRandomKeys(BULK_COUNT, 1515);
            return keys;
        }

        // Sorts a copy, so randomBulk keeps its draw order. Both vectors hold the same keys, which
        // means the sorted and random bulk cases differ in input order alone.
        const std::vector<std::uint64_t> &sortedBulk()
        {
            static const std::vector<std::uint64_t> keys = [] {
                auto out = randomBulk();
                std::sort(out.begin(), out.end());
                return out;
            }();
            return keys;
        }

        // The same keys in another order: the lookups.
        const std::vector<std::uint64_t> &lookups()
        {
            // Shuffled from a copy of the inserted keys, so each lookup in the find cases hits.
            static const std::vector<std::uint64_t> keys = [] {
                auto out = randomBulk();
                std::mt19937_64 rng(99);
                std::shuffle(out.begin(), out.end(), rng);
                return out;
            }();
            return keys;
        }

        // The member order matters: m_index is constructed from m_space, so the space has to be
        // declared first. Destruction runs in reverse, and the index goes before the space it was
        // built on.
        struct IndexSpace
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            U64Index m_index {m_space};
        };

        // Adds a fixed 26 bytes to the three sizes that the index reports and spreads the sum over
        // its items: a sum of 8,400,000 bytes for 1,000,000 items gives 8.4. The index must hold
        // at least one item, or this divides by zero.
        double bytesPerItem(const U64Index &index)
        {
            const auto s = index.calculateStorageSize();
            return double(s.head_bytes + s.node_bytes + s.block_bytes + 26) / double(index.size());
        }

        // Each iteration fills a fresh, empty index. Creating the space, measuring its size and
        // freeing it all happen with the clock stopped, so the time is that of bulkInsert.
        void indexBulk(benchmark::State &state, const std::vector<std::uint64_t> &keys)
        {
            double bytes = 0;
            for (auto _ : state) {
                state.PauseTiming();
                auto index = std::make_unique<IndexSpace>();
                state.ResumeTiming();
                index->m_index.bulkInsert(keys.begin(), keys.end(), true, false, nullptr);
                state.PauseTiming();
                // Has to be read before the reset below destroys the index. Each iteration inserts
                // the same keys, so keeping the value of the last one is enough.
                bytes = bytesPerItem(index->m_index);
                index.reset();
                state.ResumeTiming();
            }
            state.counters["bytes/item"] = bytes;
            // One operation is one key: 3 iterations over 1,000,000 keys count as 3,000,000, and
            // the reported time is per inserted key.
            countOps(state, state.iterations() * std::int64_t(keys.size()));
        }

        // Follows the same steps as indexBulk, so the two times compare: a new container per
        // iteration, with its creation and destruction outside the clock.
        void setBulk(benchmark::State &state, const std::vector<std::uint64_t> &keys)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto set = std::make_unique<std::set<std::uint64_t>>();
                state.ResumeTiming();
                set->insert(keys.begin(), keys.end());
                state.PauseTiming();
                set.reset();
                state.ResumeTiming();
            }
            // Node of a red-black tree: three links, a colour and the key.
            state.counters["bytes/item"] = 40;
            countOps(state, state.iterations() * std::int64_t(keys.size()));
        }

        void vectorBulk(benchmark::State &state, const std::vector<std::uint64_t> &keys)
        {
            for (auto _ : state) {
                // The input is const and shared by other cases, so the sort needs its own copy.
                // Copying, and freeing the copy at the end of the iteration, are part of the
                // measured time.
                std::vector<std::uint64_t> sorted(keys);
                std::sort(sorted.begin(), sorted.end());
                // The bulk keys are distinct, so nothing is erased, but the scan for duplicates is
                // still paid for, as the result is meant to be a set of unique keys.
                sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
                benchmark::DoNotOptimize(sorted.data());
            }
            // The size of one u64 key; a sorted vector needs no links or headers per item.
            state.counters["bytes/item"] = 8;
            countOps(state, state.iterations() * std::int64_t(keys.size()));
        }

        void indexFind(benchmark::State &state)
        {
            // Filled on the first call and kept, because the library may call this function again
            // with a larger iteration count. The build comes before the timed loop.
            static const std::unique_ptr<IndexSpace> index = [] {
                auto made = std::make_unique<IndexSpace>();
                made->m_index.bulkInsert(randomBulk().begin(), randomBulk().end(), true, false, nullptr);
                return made;
            }();
            const auto &keys = lookups();
            std::size_t i = 0;
            for (auto _ : state) {
                auto it = index->m_index.find(keys[i]);
                benchmark::DoNotOptimize(it);
                // Goes back to the first key after index 999,999, so the iteration count may
                // exceed the number of keys.
                i = i + 1 == keys.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        void setFind(benchmark::State &state)
        {
            static const std::set<std::uint64_t> set(randomBulk().begin(), randomBulk().end());
            const auto &keys = lookups();
            std::size_t i = 0;
            for (auto _ : state) {
                auto it = set.find(keys[i]);
                benchmark::DoNotOptimize(it);
                i = i + 1 == keys.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        void vectorFind(benchmark::State &state)
        {
            const auto &sorted = sortedBulk();
            const auto &keys = lookups();
            std::size_t i = 0;
            for (auto _ : state) {
                // lower_bound gives the first element not less than the key and does not test for
                // equality. Since each key is present, that element is the key itself, found in
                // about 20 halvings for a million items (2^20 is 1,048,576).
                auto it = std::lower_bound(sorted.begin(), sorted.end(), keys[i]);
                benchmark::DoNotOptimize(it);
                i = i + 1 == keys.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        // addPair returns true, so the && chain evaluates each call, from left to right. The index
        // is registered again under a second group name for the vector baseline, because a summary
        // row has one baseline and results are keyed by group and case. The lambdas fetch the keys
        // when a case runs, so start-up does not generate them.
        const bool registered =
            addPair(
                "bindex.bulk_sorted", "v_bindex", [](benchmark::State &s) { indexBulk(s, sortedBulk()); }, "std::set",
                [](benchmark::State &s) { setBulk(s, sortedBulk()); }) &&
            addPair(
                "bindex.bulk_sorted_vector", "v_bindex", [](benchmark::State &s) { indexBulk(s, sortedBulk()); },
                "std::vector sort+unique", [](benchmark::State &s) { vectorBulk(s, sortedBulk()); }) &&
            addPair(
                "bindex.bulk_random", "v_bindex", [](benchmark::State &s) { indexBulk(s, randomBulk()); }, "std::set",
                [](benchmark::State &s) { setBulk(s, randomBulk()); }) &&
            addPair(
                "bindex.bulk_random_vector", "v_bindex", [](benchmark::State &s) { indexBulk(s, randomBulk()); },
                "std::vector sort+unique", [](benchmark::State &s) { vectorBulk(s, randomBulk()); }) &&
            addPair("bindex.find", "v_bindex", indexFind, "std::set", setFind) &&
            addPair("bindex.find_vector", "v_bindex", indexFind, "std::lower_bound", vectorFind);

    }

}
