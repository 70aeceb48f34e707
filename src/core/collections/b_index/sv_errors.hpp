#pragma once

#include <cstdint>

namespace tvx
{

    // InternalException "Sorted vector capacity exceeded: " needed " > " capacity: an
    // add that would write past a block's slots; raised before anything is written.
    [[noreturn]] void throwSortedVectorFull(std::uint64_t needed, std::uint64_t capacity);

    // InternalException "Sorted vector capacity out of range: " n: a capacity request
    // that a block's u32 capacity cannot hold.
    [[noreturn]] void throwSortedVectorCapacity(std::uint64_t n);

    // InternalException "Block index node capacity below 3: " + n.
    [[noreturn]] void throwBlockIndexCapacity(std::uint64_t n);

}
