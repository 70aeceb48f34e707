/*
 * Registers pairs of benchmarks, runs them and prints a table that sets each subject against its
 * baseline. addPair records the names of a pair and registers both cases, which happens in static
 * initialisers before main runs them. Each case calls countOps, which stores its time per
 * operation as a counter. SummaryReporter collects those counters as runs are reported and, at the
 * end, joins them to the recorded pairs by the name "group/case".
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_pair.hpp"
#include "bindings/python/module/PyModule.hpp"

namespace tvx::bench
{

    namespace
    {

        // Seconds per operation; the console shows it with an SI prefix ("1.2us").
        constexpr const char *TIME_PER_OP = "time/op";

        // The parts of the two benchmark names: group "bindex.find" with subject "v_bindex" gives
        // "bindex.find/v_bindex", the key under which the result is looked up.
        struct PairNames
        {
            std::string m_group;
            std::string m_subject;
            std::string m_baseline;
        };

        // A function-local static, because addPair is called from static initialisers of other
        // source files, whose order is not fixed. A namespace-scope vector might not be
        // constructed yet at that point.
        std::vector<PairNames> &pairs()
        {
            static std::vector<PairNames> registered;
            return registered;
        }

        // The console lines as usual, then one summary line per pair that ran whole.
        class SummaryReporter : public benchmark::ConsoleReporter
        {
        public:
            explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

            void ReportRuns(const std::vector<Run> &reports) override
            {
                for (const Run &run : reports) {
                    const auto it = run.counters.find(TIME_PER_OP);
                    // Leaves out failed runs, aggregates such as mean and median over repetitions,
                    // and cases that did not call countOps.
                    if (run.error_occurred || run.run_type != Run::RT_Iteration || it == run.counters.end()) {
                        continue;
                    }
                    // The counter is in seconds, so 1.2e-6 is stored as 1200. With repetitions the
                    // last one reported replaces the earlier ones.
                    m_ns_per_op[run.run_name.function_name] = it->second.value * 1e9;
                }
                ConsoleReporter::ReportRuns(reports);
            }

            void Finalize() override
            {
                ConsoleReporter::Finalize();
                std::printf("\n%-28s %-12s %12s   %-18s %12s %9s\n", "case", "subject", "ns/op", "baseline", "ns/op",
                            "ratio");
                for (const PairNames &pair : pairs()) {
                    const auto subject = m_ns_per_op.find(pair.m_group + "/" + pair.m_subject);
                    const auto baseline = m_ns_per_op.find(pair.m_group + "/" + pair.m_baseline);
                    // A pair with one side filtered out on the command line or failed gets no row,
                    // as there is no ratio to show.
                    if (subject == m_ns_per_op.end() || baseline == m_ns_per_op.end()) {
                        continue;
                    }
                    // The ratio is subject over baseline, so a value below 1 means the subject is
                    // faster: 300 ns against 200 ns prints 1.5x. A baseline of zero prints 0.0x
                    // instead of dividing by it.
                    std::printf("%-28s %-12s %12.1f   %-18s %12.1f %8.1fx\n", pair.m_group.c_str(),
                                pair.m_subject.c_str(), subject->second, pair.m_baseline.c_str(), baseline->second,
                                baseline->second > 0 ? subject->second / baseline->second : 0.0);
                }
                std::fflush(stdout);
            }

        private:
            std::map<std::string, double> m_ns_per_op;
        };

    }

    bool addPair(const std::string &group, const std::string &subject_name, CaseFn subject,
                 const std::string &baseline_name, CaseFn baseline, const ConfigureFn &configure)
    {
        pairs().push_back({group, subject_name, baseline_name});
        auto *first = benchmark::RegisterBenchmark((group + "/" + subject_name).c_str(), std::move(subject));
        auto *second = benchmark::RegisterBenchmark((group + "/" + baseline_name).c_str(), std::move(baseline));
        // The default argument is an empty function, and calling that would throw
        // std::bad_function_call.
        if (configure) {
            configure(*first);
            configure(*second);
        }
        return true;
    }

    void countOps(benchmark::State &state, std::int64_t ops)
    {
        // kIsRate divides the count by the elapsed seconds and kInvert takes the reciprocal, which
        // leaves seconds per operation: 1,000,000 operations in 0.02 s give 2e-8, shown as 20 ns.
        state.counters[TIME_PER_OP] =
            benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

}

int main(int argc, char **argv)
{
    // The module built in, before any case starts the interpreter.
    if (PyImport_AppendInittab("tarvex", PyInit_tarvex) < 0) {
        return 1;
    }
    // Takes the flags it knows out of argv, so whatever is left for the next check is unrecognized
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Colour only on a terminal, so that a saved run reads as plain text.
    const auto options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                               : benchmark::ConsoleReporter::OO_Tabular;
    tvx::bench::SummaryReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
