#pragma once

#include <cstdint>

namespace tvx::object_model
{

    // The 64-bit value word of a stored member; its storage class says how to read it.
    using Value = std::uint64_t;

}
