#pragma once

#include <cstddef>
#include <vector>

namespace tvx::object_model::detail
{

    // Reads the byte that closes a serialised enum value or representation.
    void readEnumSentinel(std::vector<std::byte>::const_iterator &at, std::vector<std::byte>::const_iterator end);

}
