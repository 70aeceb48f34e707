/*
 * Builds memory spaces from a prefix and an allocator: the page-size overload makes both with the
 * same page size, and it and tryCreate end in the pair overload, which checks both pointers.
 */
#include "core/dram/DRAMSpace.hpp"

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    Memspace DRAMSpace::create(const DRAM_Pair &pair)
    {
        if (!pair.first || !pair.second) {
            throwNow(THROWF(InternalException) << "Invalid DRAM_Pair provided to DRAMSpace::create");
        }
        return Memspace(pair.first, pair.second);
    }

    Memspace DRAMSpace::tryCreate(const DRAM_Pair &pair)
    {
        if (!pair.first || !pair.second) {
            return Memspace();
        }
        return create(pair);
    }

    Memspace DRAMSpace::create(std::uint64_t page_size, std::function<void(DRAM_Pair)> callback)
    {
        auto allocator = std::make_shared<DRAM_Allocator>(page_size);
        auto prefix = std::make_shared<DRAM_Prefix>(page_size);
        DRAM_Pair pair(std::move(prefix), std::move(allocator));
        // The callback receives a copy, so both pointers in pair are still set for the call below.
        if (callback) {
            callback(pair);
        }
        return create(pair);
    }

}
