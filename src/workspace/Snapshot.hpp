#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{

    class Fixture;

    // The fixtures of prefixes, reached by UUID: what serialised queries are read
    // against.
    class Snapshot : public std::enable_shared_from_this<Snapshot>
    {
    public:
        virtual ~Snapshot();

        // Empty when the snapshot has no such prefix.
        virtual swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access_type = {}) = 0;

        // InputException "Prefix: " + UUID + " not found" when there is none.
        swine_ptr<Fixture> getFixture(std::uint64_t uuid, std::optional<AccessType> access_type = {});
    };

}
