#pragma once

#include <cstdint>
#include <memory>

#include "core/dram/DRAMSpace.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"

namespace tvx::test
{

    // A new, empty DRAM prefix and allocator of the page size.
    inline DRAM_Pair newDRAMPair(std::uint64_t page_size)
    {
        return DRAM_Pair(std::make_shared<DRAM_Prefix>(page_size), std::make_shared<DRAM_Allocator>(page_size));
    }

    // What a reader in another process would load: its own prefix holding a copy
    // of the writer's pages, and a fresh allocator. Copy again with reload.
    inline DRAM_Pair readerCopy(const DRAM_Pair &writer)
    {
        DRAM_Pair reader = newDRAMPair(writer.first->getPageSize());
        *reader.first = *writer.first;
        return reader;
    }

    inline void reload(const DRAM_Pair &reader, const DRAM_Pair &writer)
    {
        *reader.first = *writer.first;
    }

    // The bytes [address, address + size) of the prefix, read without mapping a
    // range (a page missing reads as zeros and is created).
    inline const std::uint8_t *bytesAt(const DRAM_Pair &pair, std::uint64_t address)
    {
        const std::uint64_t page_size = pair.first->getPageSize();
        return static_cast<const std::uint8_t *>(pair.first->update(address / page_size, false)) +
               address % page_size;
    }

}
