#pragma once

#include <cstddef>
#include <vector>

namespace tvx
{

    // Sorts the 32-byte signatures held back to back in the bytes, ascending, bytes
    // compared unsigned from the first on: how a join's signature stops depending on the
    // order of its members. A length that is not a multiple of 32 raises
    // "Invalid size of the byte sequence" with the bytes untouched.
    void sortSignatures(std::vector<std::byte> &bytes);
    void sortSignatures(std::byte *first, std::byte *last);

}
