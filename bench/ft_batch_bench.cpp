// One flush of 100,000 random (tag, object) pairs over 100 tags into an empty short-tag
// index (DRAM space, 4 KiB pages), beside a std::map<u64, std::vector<u64>> built from
// the same pairs, each vector sorted and deduplicated.

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace tvx::bench
{

    namespace
    {

        using Index = FT_BaseIndex<TagAddress, UniqueAddress>;

        // Used for the generated input, its reservation and the reported operation count alike, so
        // one edit keeps the three in step.
        constexpr std::size_t PAIRS = 100000;
        constexpr std::uint64_t TAGS = 100;

        // Generated on the first call from a fixed seed and kept for the rest of the process, so
        // both benchmarks and their repeated rounds work on identical pairs.
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> &pairs()
        {
            static const auto result = [] {
                std::mt19937_64 rng(18);
                std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
                out.reserve(PAIRS);
                for (std::size_t i = 0; i < PAIRS; ++i) {
                    // Tags fall in 1..100. The shift leaves 56 random bits, so values fall in
                    // 1..2^56, and neither number is ever zero.
                    out.emplace_back(1 + rng() % TAGS, 1 + (rng() >> 8));
                }
                return out;
            }();
            return result;
        }

        // Declaration order matters: the cache is built from the space and the object list, and
        // the index from the space and the cache. Destruction runs the other way, index first.
        struct IndexSpace
        {
            Memspace m_space = DRAMSpace::create(PAGE_SIZE);
            FixedObjectList m_objects {1024};
            VObjectCache m_cache {m_space, m_objects};
            Index m_index {m_space, m_cache};
        };

        void indexFlush(benchmark::State &state)
        {
            for (auto _ : state) {
                // Making the space and queueing the pairs happens with the clock stopped, so the
                // time reported is that of flush alone.
                state.PauseTiming();
                auto made = std::make_unique<IndexSpace>();
                auto batch = made->m_index.getBatchOperation();
                for (const auto &[tag, value] : pairs()) {
                    batch->addTag({UniqueAddress(value), nullptr}, tag);
                }
                state.ResumeTiming();
                benchmark::DoNotOptimize(batch->flush(nullptr, nullptr, nullptr, nullptr));
                state.PauseTiming();
                // The batch was obtained from the index, so it goes before the structure that
                // holds the index.
                batch.reset();
                made.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(PAIRS));
        }

        void mapBuild(benchmark::State &state)
        {
            for (auto _ : state) {
                std::map<std::uint64_t, std::vector<std::uint64_t>> map;
                for (const auto &[tag, value] : pairs()) {
                    map[tag].push_back(value);
                }
                for (auto &[tag, values] : map) {
                    // std::unique drops only neighbouring duplicates, hence the sort first: 5, 3,
                    // 5 becomes 3, 5, 5 and then 3, 5.
                    std::sort(values.begin(), values.end());
                    values.erase(std::unique(values.begin(), values.end()), values.end());
                }
                benchmark::DoNotOptimize(map);
                state.PauseTiming();
                // Emptied while the clock is stopped; the map's destructor runs after timing
                // resumes and then finds no entries to free.
                map.clear();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * std::int64_t(PAIRS));
        }

        const bool registered =
            addPair("ft_batch.flush_100k_over_100_tags", "BatchOperation::flush", indexFlush,
                    "std::map<u64, std::vector<u64>>", mapBuild);

    }

}
