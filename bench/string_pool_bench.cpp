// The reference-counted string pool over two DRAM spaces (items, and the map with
// the root) beside std::unordered_map.

#include <memory>
#include <string>
#include <unordered_map>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/dram/DRAMSpace.hpp"

namespace tvx::bench
{

    namespace
    {

        using pools::RC_LimitedStringPool;

        // The pool is built from the two spaces, so they must be declared before it. Destruction
        // runs the other way and takes the pool down while its spaces still exist.
        struct PoolSpace
        {
            Memspace m_items = DRAMSpace::create(PAGE_SIZE);
            Memspace m_map = DRAMSpace::create(PAGE_SIZE);
            RC_LimitedStringPool m_pool {m_items, m_map};
        };

        using Map = std::unordered_map<std::string, std::uint32_t>;

        // add_ref is a variable made anew for each string, so each add starts from true whatever
        // the call does with it.
        void addAll(RC_LimitedStringPool &pool)
        {
            for (const std::string &s : randomStrings()) {
                bool add_ref = true;
                benchmark::DoNotOptimize(pool.add(add_ref, s));
            }
        }

        // emplace keeps the entry already there when a string repeats, yet next still moves on: a,
        // b, a leaves a = 1, b = 2 and next at 4.
        void addAll(Map &map)
        {
            std::uint32_t next = 1;
            for (const std::string &s : randomStrings()) {
                benchmark::DoNotOptimize(map.emplace(s, next++));
            }
        }

        // Each round fills a new, empty container, with its making and its end off the clock. The
        // count assumes randomStrings holds KEY_COUNT strings. The if constexpr is needed because
        // a Map has no m_pool to compile against.
        template <typename Container> void addStrings(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto container = std::make_unique<Container>();
                state.ResumeTiming();
                if constexpr (std::is_same_v<Container, Map>) {
                    addAll(*container);
                } else {
                    addAll(container->m_pool);
                }
                state.PauseTiming();
                // Without this the container would be destroyed at the end of the loop body, after
                // timing has resumed.
                container.reset();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * KEY_COUNT);
        }

        // The library may call this function several times with growing iteration counts; the
        // static pool is filled once, before the loop, and serves them all.
        void poolGet(benchmark::State &state)
        {
            static const std::unique_ptr<PoolSpace> pool = [] {
                auto made = std::make_unique<PoolSpace>();
                addAll(made->m_pool);
                return made;
            }();
            const auto &strings = lookupStrings();
            std::size_t i = 0;
            for (auto _ : state) {
                benchmark::DoNotOptimize(pool->m_pool.get(strings[i]));
                // Wraps without a division: three strings give 0, 1, 2, 0. The list must not be
                // empty, since strings[0] is read first.
                i = i + 1 == strings.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        // Walks the strings in the same order as poolGet. The iterator is never dereferenced, so a
        // string that is not found would count as a lookup too.
        void mapGet(benchmark::State &state)
        {
            static const std::unique_ptr<Map> map = [] {
                auto made = std::make_unique<Map>();
                addAll(*made);
                return made;
            }();
            const auto &strings = lookupStrings();
            std::size_t i = 0;
            for (auto _ : state) {
                auto it = map->find(strings[i]);
                benchmark::DoNotOptimize(it);
                i = i + 1 == strings.size() ? 0 : i + 1;
            }
            countOps(state, state.iterations());
        }

        const bool registered =
            addPair("string_pool.add", "pool", addStrings<PoolSpace>, "unordered_map", addStrings<Map>) &&
            addPair("string_pool.get", "pool", poolGet, "unordered_map", mapGet);

    }

}
