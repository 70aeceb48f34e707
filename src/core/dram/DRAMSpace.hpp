#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/memory/Memspace.hpp"

namespace tvx
{

    class DRAM_Prefix;
    class DRAM_Allocator;

    using DRAM_Pair = std::pair<std::shared_ptr<DRAM_Prefix>, std::shared_ptr<DRAM_Allocator>>;

    // Memory spaces that live wholly in memory.
    class DRAMSpace
    {
    public:
        // The memory space over the pair, without a UUID. Throws InternalException
        // when either pointer is missing.
        static Memspace create(const DRAM_Pair &pair);
        // As create; an empty (closed) memory space when either pointer is missing.
        static Memspace tryCreate(const DRAM_Pair &pair);
        // A new allocator and prefix of the page size, handed to the callback (when
        // given) so that the caller can keep them.
        static Memspace create(std::uint64_t page_size, std::function<void(DRAM_Pair)> callback = {});
    };

}
