#pragma once

#include <cstdint>
#include <iosfwd>

#include "core/utils/FlagSet.hpp"

namespace tvx
{

    // The flags of a class record, stored as a FlagSet<ClassOptions> in a u32.
    enum class ClassOptions : std::uint32_t
    {
        // At most one instance, whose unique address the record keeps.
        SINGLETON = 0x0001,
        // New instances get no default type tags.
        NO_DEFAULT_TAGS = 0x0002,
        // Reported by isImmutable(); the system never sets it.
        IMMUTABLE = 0x0004,
        RESERVED_0008 = 0x0008,
        RESERVED_0010 = 0x0010,
        // Access control of its own; at run time also set on the base classes.
        ACCESS_CONTROL = 0x0020
    };

    // Prints the name of the lowest set bit (0 prints nothing). A lowest bit of 64
    // or more throws InternalException "Invalid value for tvx::ClassOptions: " + the
    // value as a signed decimal.
    std::ostream &operator<<(std::ostream &out, ClassOptions value);

    // Reads one whole line and matches it, ignoring ASCII case but not blanks,
    // against the flag names. No match throws InputException "Unrecognized flag: "
    // + the line and leaves `value` as it was.
    std::istream &operator>>(std::istream &in, ClassOptions &value);

}
