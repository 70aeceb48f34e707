#pragma once

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tvx::test
{

    // Bytes from hex pairs separated by blanks or '|' ("2A 00 | 18 00"), for golden layouts.
    inline std::vector<std::byte> hexBytes(const std::string &text)
    {
        std::vector<std::byte> result;
        std::istringstream in(text);
        std::string token;
        while (in >> token) {
            if (token != "|") {
                result.push_back(static_cast<std::byte>(std::strtoul(token.c_str(), nullptr, 16)));
            }
        }
        return result;
    }

    // The little-endian bytes of an integer value, as a hex text for hexBytes.
    template <typename T> std::string hexOf(T value)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string result;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const auto byte = static_cast<unsigned>((value >> (8 * i)) & 0xFF);
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
            result += ' ';
        }
        return result;
    }

}
