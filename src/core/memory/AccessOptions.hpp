#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/utils/FlagSet.hpp"

namespace tvx
{

    // How a prefix, a storage or a fixture is open.
    enum class AccessType : std::uint32_t
    {
        READ_ONLY = 1,
        READ_WRITE = 2
    };

    // Per-request flags for mapping ranges, reading pages and opening objects,
    // carried as FlagSet<AccessOptions>. Flag i is 1 << i; bits above 6 name none.
    enum class AccessOptions : std::uint16_t
    {
        read = 0x01,
        write = 0x02,
        // The range belongs to a record being created: diff against zeros.
        create = 0x04,
        no_cache = 0x08,
        // Dirty, but not registered for flushing until the flag is cleared.
        no_flush = 0x10,
        // First allocation of the range: no copy of what was read is kept.
        unique = 0x20,
        no_cow = 0x40
    };

    inline FlagSet<AccessOptions> operator|(AccessOptions a, AccessOptions b)
    {
        return FlagSet<AccessOptions>(a) | FlagSet<AccessOptions>(b);
    }

    // An open mode text: each 'w' makes it READ_WRITE, 'r' changes nothing, the
    // empty text is READ_ONLY. Any other character throws InternalException.
    AccessType parseAccessType(const std::string &mode);

    // Prints the name of the lowest set bit (0 prints nothing). A lowest bit at
    // position 7 or higher throws InternalException.
    std::ostream &operator<<(std::ostream &out, AccessOptions value);

    // Reads one whole line and matches it, ignoring case but not blanks, against
    // the option names. No match throws InputException and leaves `value` as it was.
    std::istream &operator>>(std::istream &in, AccessOptions &value);

}
