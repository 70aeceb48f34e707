#pragma once

// Inputs shared by the cases: made once from fixed seeds, so runs compare.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace benchmark
{
    class State;
}

namespace tvx::bench
{

    // The number of keys or strings of the tree and pool cases.
    inline constexpr std::size_t KEY_COUNT = 100'000;
    // Every memory space of the cases has pages of this size.
    inline constexpr std::uint64_t PAGE_SIZE = 4096;

    // KEY_COUNT distinct random u64 keys in random order.
    // `count` distinct random keys drawn with the given seed.
    std::vector<std::uint64_t> distinctRandomKeys(std::size_t count, std::uint64_t seed);

    const std::vector<std::uint64_t> &randomKeys();
    // The same keys in another random order: the order of the lookups.
    const std::vector<std::uint64_t> &lookupOrder();
    // KEY_COUNT distinct random strings of 8 to 32 letters.
    const std::vector<std::string> &randomStrings();
    // The same strings in another random order.
    const std::vector<std::string> &lookupStrings();

    // The std::set baselines of the tree cases: insert every key of randomKeys() into a
    // fresh set, and find the keys in lookupOrder() in a set of them.
    void setInsertBaseline(benchmark::State &state);
    void setFindBaseline(benchmark::State &state);

}
