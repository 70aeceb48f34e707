/*
 * Builds the byte tables behind the string traits: the base constructor fills the case mappings
 * and an identity order, and the derived one then rewrites only the order.
 */
#include "core/collections/map/ansi_char_table.hpp"

#include <cctype>

namespace tvx
{

    ansi_char_table::ansi_char_table()
    {
        for (int c = 0; c < 256; ++c) {
            m_lower[c] = static_cast<std::uint8_t>(std::tolower(c));
            m_upper[c] = static_cast<std::uint8_t>(std::toupper(c));
            m_order[c] = static_cast<std::uint8_t>(c);
        }
    }

    ansi_ci_char_table::ansi_ci_char_table()
    {
        for (int c = 0; c < 256; ++c) {
            // In the C locale 'A' (65) takes the entry of 'a' (97), still 97, so both letters get
            // one rank.
            m_order[c] = m_order[m_lower[c]];
        }
    }

    // Defined in this order, so the case-insensitive table is filled first.
    template <> const ansi_ci_char_table ansi_char_traits<ansi_ci_char_table>::c_tables{};
    template <> const ansi_char_table ansi_char_traits<ansi_char_table>::c_tables{};

}
