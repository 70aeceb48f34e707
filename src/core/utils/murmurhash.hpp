#pragma once

#include <cstddef>

namespace tvx
{

    // MurmurHash64A over len bytes, read as little-endian 64-bit words and a tail.
    // Hashes are stored, so the result must never change for the same bytes and seed.
    unsigned long murmurhash64A(const void *key, std::size_t len, unsigned long seed);

}
