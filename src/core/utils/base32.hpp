#pragma once

#include <cstddef>

namespace tvx
{

    // Base32 of RFC 4648 (alphabet A-Z then 2-7), never padded with '='.

    // Writes the text of the len bytes and a NUL to out; returns the number of
    // characters, ceil(8 * len / 5). A null data or len 0 gives the empty text.
    // REQUIRES: out holds that many characters plus one.
    std::size_t base32_encode(const unsigned char *data, std::size_t len, char *out);

    // Decodes text up to its first character outside the alphabet; returns the
    // number of bytes begun. A last byte begun but not completed keeps zero low
    // bits, so callers allow for one byte more than the whole groups give.
    // REQUIRES: out holds strlen(text) * 5 / 8 + 1 bytes.
    std::size_t base32_decode(const char *text, unsigned char *out);

}
