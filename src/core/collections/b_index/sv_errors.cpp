/*
 * Raises the capacity errors out of line, so the templates that call these functions need only
 * their declarations.
 */
#include "core/collections/b_index/sv_errors.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwSortedVectorFull(std::uint64_t needed, std::uint64_t capacity)
    {
        THROWF(InternalException) << "Sorted vector capacity exceeded: " << needed << " > " << capacity;
        // THROWF must leave by throwing, as the functions are [[noreturn]]; reaching this point
        // would be undefined behaviour.
        __builtin_unreachable();
    }

    void throwSortedVectorCapacity(std::uint64_t n)
    {
        THROWF(InternalException) << "Sorted vector capacity out of range: " << n;
        __builtin_unreachable();
    }

    void throwBlockIndexCapacity(std::uint64_t n)
    {
        THROWF(InternalException) << "Block index node capacity below 3: " << n;
        __builtin_unreachable();
    }

}
