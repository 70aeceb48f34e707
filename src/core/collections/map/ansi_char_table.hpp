#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

    // A plain pointer to the bytes of a string.
    using ansi_iterator = const char *;

    // Case and order tables over the 256 byte values, filled from the C library's
    // tolower / toupper when the library is loaded; they never change afterwards.
    // Byte order here is the identity: strings compare as unsigned bytes.
    struct ansi_char_table
    {
        std::uint8_t m_lower[256];
        std::uint8_t m_upper[256];
        std::uint8_t m_order[256];

        ansi_char_table();
    };

    // The same tables, ordering each byte as its lower-case form.
    struct ansi_ci_char_table : ansi_char_table
    {
        ansi_ci_char_table();
    };

    // Character traits over the one process-wide instance of a table.
    // REQUIRES: not used by static initialisers of other translation units (the
    // tables are filled by a static initialiser of their own).
    template <typename Table> struct ansi_char_traits
    {
        static const Table c_tables;

        static std::uint8_t order(char c) { return c_tables.m_order[static_cast<unsigned char>(c)]; }
        static char toLower(char c) { return static_cast<char>(c_tables.m_lower[static_cast<unsigned char>(c)]); }
        static char toUpper(char c) { return static_cast<char>(c_tables.m_upper[static_cast<unsigned char>(c)]); }
        static bool eq(char a, char b) { return order(a) == order(b); }
        static bool lt(char a, char b) { return order(a) < order(b); }

        // Negative, 0 or positive as a sorts before, with or after b: the first
        // differing byte (through the order table) decides, a proper prefix sorts first.
        static int compare(const char *a, std::size_t a_size, const char *b, std::size_t b_size)
        {
            const std::size_t common = a_size < b_size ? a_size : b_size;
            for (std::size_t i = 0; i < common; ++i) {
                const int diff = int(order(a[i])) - int(order(b[i]));
                if (diff != 0) {
                    return diff;
                }
            }
            return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
        }
    };

    template <> const ansi_char_table ansi_char_traits<ansi_char_table>::c_tables;
    template <> const ansi_ci_char_table ansi_char_traits<ansi_ci_char_table>::c_tables;

}
