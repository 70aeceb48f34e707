#pragma once

#include <cstdint>
#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{
    class BaseStorage;
}

namespace tvx::object_model
{

    // The greatest unique address whose address lies in the page (its last byte,
    // every instance-id bit set).
    std::uint64_t getDPBound(std::uint64_t page, std::uint32_t shift);

    // The items of `query` whose storage address lies in a data page written by
    // one of the transactions from `from` to `to` (both included): candidates,
    // not proof, of a change. Reads change logs only. Descending unique addresses.
    // The result has no byte form (its span leaf refuses: "Not implemented").
    std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
    selectModCandidates(std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>> &&query, const BaseStorage &storage,
                        std::uint32_t from, std::uint32_t to);

}
