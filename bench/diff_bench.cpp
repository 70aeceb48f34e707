// Page diffs of a 4096-byte page beside one memcmp of two equal pages (a full scan), the
// diff of a fresh page of small records against zeros beside a plain byte loop, and the
// stored form of that diff applied to a zeroed page (as a cold read builds the page)
// beside one copy of a whole page (as a page stored whole is read), and the stored record
// of both made in one pass beside the run list encoded after it.

#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "core/memory/diff_utils.hpp"
#include "core/storage/diff_buffer.hpp"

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

        // A fresh page of 70-byte records of three small fields each, as a commit of
        // new objects writes them: zeros between short non-zero runs, about 900 runs.
        std::vector<std::uint8_t> makeRecordPage()
        {
            static const std::uint8_t record[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 4, 0, 0, 4, 2, 6,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0xa8, 3, 0, 0, 0, 0, 0, 0, 0xb6, 0x88,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x7d, 0x40, 1, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
            std::vector<std::uint8_t> page(PAGE_SIZE);
            for (std::size_t i = 0; i < page.size(); ++i) {
                // The counters of each record differ, as the ids of new objects do.
                page[i] = record[i % sizeof(record)] == 0 ? 0 : static_cast<std::uint8_t>(record[i % sizeof(record)] + i / sizeof(record));
            }
            return page;
        }

        void diffRecordPage(benchmark::State &state)
        {
            const std::vector<std::uint8_t> page = makeRecordPage();
            std::vector<std::uint16_t> out;
            for (auto _ : state) {
                const bool ok = getDiffs(page.data(), PAGE_SIZE, out, 0);
                benchmark::DoNotOptimize(ok);
                benchmark::DoNotOptimize(out.data());
            }
            countOps(state, state.iterations());
        }

        // The same runs found byte by byte into a vector, without the limits.
        void byteRunsOfRecordPage(benchmark::State &state)
        {
            const std::vector<std::uint8_t> page = makeRecordPage();
            std::vector<std::uint16_t> out;
            for (auto _ : state) {
                out.assign({0, 0});
                bool changed = true;
                std::uint16_t run = 0;
                for (const std::uint8_t b : page) {
                    if ((b != 0) != changed) {
                        out.push_back(run);
                        run = 0;
                        changed = !changed;
                    }
                    ++run;
                }
                out.push_back(run);
                benchmark::DoNotOptimize(out.data());
            }
            countOps(state, state.iterations());
        }

        void applyRecordPage(benchmark::State &state)
        {
            const std::vector<std::uint8_t> page = makeRecordPage();
            DiffRecord record;
            encodeZeroDiff(page.data(), PAGE_SIZE, record, 0, std::nullopt, DiffRangeView());
            const auto &diff = *reinterpret_cast<const o_diff_buffer *>(record.data());
            std::vector<std::byte> target(PAGE_SIZE);
            for (auto _ : state) {
                std::memset(target.data(), 0, PAGE_SIZE);
                diff.apply(target.data(), target.data() + PAGE_SIZE, true);
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
            }
            countOps(state, state.iterations());
        }

        void copyPage(benchmark::State &state)
        {
            const std::vector<std::uint8_t> page = makeRecordPage();
            std::vector<std::uint8_t> target(PAGE_SIZE);
            for (auto _ : state) {
                std::memcpy(target.data(), page.data(), PAGE_SIZE);
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
            }
            countOps(state, state.iterations());
        }

        // The stored record made as the runs are found.
        void encodePage(benchmark::State &state, const std::uint8_t *base, const std::vector<std::uint8_t> &page)
        {
            DiffRecord record;
            for (auto _ : state) {
                const EncodedDiff encoded = base ? encodeDiff(base, page.data(), PAGE_SIZE, record, 0, std::nullopt, {})
                                                 : encodeZeroDiff(page.data(), PAGE_SIZE, record, 0, std::nullopt, {});
                benchmark::DoNotOptimize(encoded);
                benchmark::DoNotOptimize(record.data());
            }
            countOps(state, state.iterations());
        }

        // The same record from the run list, measured and encoded after it.
        void encodeRunList(benchmark::State &state, const std::uint8_t *base, const std::vector<std::uint8_t> &page)
        {
            std::vector<std::uint16_t> out;
            std::vector<std::byte> record(2 * PAGE_SIZE);
            for (auto _ : state) {
                const bool ok = base ? getDiffs(base, page.data(), PAGE_SIZE, out, 0)
                                     : getDiffs(page.data(), PAGE_SIZE, out, 0);
                if (ok) {
                    new (record.data()) o_diff_buffer(page.data(), out);
                }
                benchmark::DoNotOptimize(ok);
                benchmark::DoNotOptimize(record.data());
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
            addPair("getDiffs.zero_base_record_page", "getDiffs", diffRecordPage, "byte loop", byteRunsOfRecordPage);
            addPair("o_diff_buffer.apply.zero_base_record_page", "apply", applyRecordPage, "memcpy", copyPage);
            static const std::vector<std::uint8_t> record_page = makeRecordPage();
            addPair(
                "encodeZeroDiff.record_page", "encodeZeroDiff",
                [](benchmark::State &state) { encodePage(state, nullptr, record_page); }, "run list",
                [](benchmark::State &state) { encodeRunList(state, nullptr, record_page); });
            static const Pages changed = makePages(100);
            addPair(
                "encodeDiff.100_runs", "encodeDiff",
                [](benchmark::State &state) { encodePage(state, changed.m_base.data(), changed.m_changed); },
                "run list", [](benchmark::State &state) { encodeRunList(state, changed.m_base.data(), changed.m_changed); });
            return true;
        }

        const bool registered = registerRuns();

    }

}
