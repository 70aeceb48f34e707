#pragma once

#include <cstdint>

namespace tvx
{

    // Flags of one relative-page mapping, kept as a FlagSet in one byte. No flag is
    // defined yet: every mapping is written with none, and readers test none.
    enum class REL_Options : std::uint8_t
    {
    };

}
