/*
 * Compares strings byte by byte after lower-casing, so embedded NUL bytes count like other
 * characters.
 */
#include "core/utils/string_utils.hpp"

#include <cctype>

namespace tvx
{

    bool iequals(const std::string &a, const std::string &b)
    {
        // Equal sizes let the loop below index both strings with one bound.
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            // tolower is defined only for unsigned char values (and EOF).
            const int x = std::tolower(static_cast<unsigned char>(a[i]));
            const int y = std::tolower(static_cast<unsigned char>(b[i]));
            if (x != y) {
                return false;
            }
        }
        return true;
    }

}
