// Page diffs of a 4096-byte page beside one memcmp of two equal pages (a full scan).

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/memory/diff_utils.hpp"

namespace tvx::bench
{

    namespace
    {

        struct Pages
        {
            std::vector<std::uint8_t> m_base;
            std::vector<std::uint8_t> m_changed;
        };

        // A random page and a copy of it with `runs` changed runs of 1 to 8 bytes,
        // one in each equal slice of the page, at a random place in the slice.
        Pages makePages(unsigned runs)
        {
            std::mt19937_64 random(26 + runs);
            Pages pages;
            pages.m_base.resize(PAGE_SIZE);
            for (auto &b : pages.m_base) {
                b = static_cast<std::uint8_t>(random());
            }
            pages.m_changed = pages.m_base;
            const std::uint64_t slice = PAGE_SIZE / runs;
            for (unsigned r = 0; r < runs; ++r) {
                const std::uint64_t length = 1 + random() % 8;
                const std::uint64_t start = r * slice + random() % (slice - length);
                for (std::uint64_t i = start; i < start + length; ++i) {
                    pages.m_changed[i] = static_cast<std::uint8_t>(~pages.m_base[i]);
                }
            }
            return pages;
        }

        void diffPage(benchmark::State &state, unsigned runs)
        {
            const Pages pages = makePages(runs);
            std::vector<std::uint16_t> out;
            out.reserve(2 * runs + 2);
            for (auto _ : state) {
                const bool ok = getDiffs(pages.m_base.data(), pages.m_changed.data(), PAGE_SIZE, out, 0);
                benchmark::DoNotOptimize(ok);
                benchmark::DoNotOptimize(out.data());
            }
            countOps(state, state.iterations());
        }

        void memcmpPage(benchmark::State &state)
        {
            const Pages pages = makePages(1);
            const std::vector<std::uint8_t> copy = pages.m_base;
            for (auto _ : state) {
                benchmark::DoNotOptimize(std::memcmp(pages.m_base.data(), copy.data(), PAGE_SIZE));
                benchmark::ClobberMemory();
            }
            countOps(state, state.iterations());
        }

        bool registerRuns()
        {
            for (unsigned runs : {1u, 10u, 100u}) {
                addPair("getDiffs." + std::to_string(runs) + "_runs", "getDiffs",
                        [runs](benchmark::State &state) { diffPage(state, runs); }, "memcmp", memcmpPage);
            }
            return true;
        }

        const bool registered = registerRuns();

    }

}
