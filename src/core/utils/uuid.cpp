#include "core/utils/uuid.hpp"

#include <cstdint>
#include <random>

namespace tvx
{

    unsigned long make_UUID()
    {
        static_assert(sizeof(unsigned long) == 8, "a UUID is 64 bits wide");
        // A 32-bit seed would allow only 2^32 distinct UUIDs: take two full draws.
        std::random_device device;
        const std::uint64_t high = std::uint32_t(device());
        const std::uint64_t low = std::uint32_t(device());
        return (high << 32) | low;
    }

}
