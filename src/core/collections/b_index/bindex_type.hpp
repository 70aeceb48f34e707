#pragma once

#include <cstdint>
#include <iosfwd>

namespace tvx::bindex
{

    // The form code of a morphing index, stored by its owner beside the address
    // value. 0-4 are the small forms (a small form holds exactly as many items as
    // its code), 5 and 6 the large ones; 7 and 8 are names only, never a form.
    enum type : std::uint8_t
    {
        empty = 0,
        itty = 1,
        array_2 = 2,
        array_3 = 3,
        array_4 = 4,
        sorted_vector = 5,
        bindex = 6,
        memory = 7,
        unknown = 8,
    };

    // Writes the printed name ("empty" ... "unknown"); nothing for a code above 8.
    std::ostream &operator<<(std::ostream &out, type code);

}
