#pragma once

// One fuzz target per file under targets/: a body that decodes the bytes it is
// given, and the seeds it starts from (encodings the code itself makes).
//
//     TVX_FUZZ_TARGET(packed_int)
//     void fuzzOne(const std::uint8_t *data, std::size_t size) { ... }
//     std::vector<tvx::fuzz::Bytes> fuzzSeeds() { ... }
//
// Built with TVX_LIBFUZZER the file is a libFuzzer program; otherwise the target
// registers itself, for the corpus replay of the tests and the seed writer. Either
// way an input must decode or raise a tvx exception: anything else escapes.
//
// corpus/<target>/ holds what the tests replay: seed-<n> (tarvex_fuzz_seeds writes
// them), crash-, timeout- and oom-<hash> (scripts/fuzz.sh adds what it finds) and
// inputs named after the fault they once showed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/exception/Exceptions.hpp"

namespace tvx::fuzz
{
    using Bytes = std::vector<std::uint8_t>;

    struct Target
    {
        const char *name;
        void (*run)(const std::uint8_t *data, std::size_t size);
        std::vector<Bytes> (*seeds)();
    };

    // Starts the embedded interpreter once per process and gives its lock back, for
    // targets whose decoders build Python objects (they take the lock as any thread
    // would). The test binary starts it as its other tests do.
    void startInterpreter();

    // Every registered target, by name.
    const std::vector<Target> &targets();
    bool registerTarget(const Target &target);

    // Runs one input: a tvx exception is the refusal a damaged input may get.
    inline void runGuarded(void (*run)(const std::uint8_t *, std::size_t), const std::uint8_t *data,
                           std::size_t size)
    {
        try {
            run(data, size);
        } catch (const AbstractException &) {
        }
    }
}

#define TVX_FUZZ_DECLARE                                                                                          \
    namespace                                                                                                      \
    {                                                                                                              \
        void fuzzOne(const std::uint8_t *data, std::size_t size);                                                 \
        std::vector<tvx::fuzz::Bytes> fuzzSeeds();                                                                 \
    }

#ifdef TVX_LIBFUZZER
#define TVX_FUZZ_TARGET(NAME)                                                                                     \
    TVX_FUZZ_DECLARE                                                                                               \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)                            \
    {                                                                                                              \
        tvx::fuzz::runGuarded(&fuzzOne, data, size);                                                               \
        return 0;                                                                                                  \
    }
#else
#define TVX_FUZZ_TARGET(NAME)                                                                                     \
    TVX_FUZZ_DECLARE                                                                                               \
    namespace                                                                                                      \
    {                                                                                                              \
        [[maybe_unused]] const bool registered_##NAME = tvx::fuzz::registerTarget({#NAME, &fuzzOne, &fuzzSeeds}); \
    }
#endif
