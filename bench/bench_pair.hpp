#pragma once

// Every case of tarvex_bench runs beside a baseline that does the same work with
// the standard library (or plain memory operations), one right after the other in
// the same run. After the run a summary gives ns per operation of both and their
// ratio. A subsystem adds its cases in one file of bench/, registered at start-up:
//
//     const bool registered = tvx::bench::addPair("sgtree.find", "v_sgtree", findInTree, "std::set", findInSet);

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tvx::bench
{

    using CaseFn = std::function<void(benchmark::State &)>;
    // Applied to both cases of a pair after registering them (UseRealTime, say).
    using ConfigureFn = std::function<void(benchmark::internal::Benchmark &)>;

    // Registers `group`/`subject` and then `group`/`baseline_name`; both must call
    // countOps. Returns true, so that a file can register from a static initialiser.
    bool addPair(const std::string &group, const std::string &subject_name, CaseFn subject,
                 const std::string &baseline_name, CaseFn baseline, const ConfigureFn &configure = {});

    // Records that the state's iterations did `ops` operations in all: the case's
    // line then shows ns per operation, and the summary uses it.
    void countOps(benchmark::State &state, std::int64_t ops);

}
