/*
 * Prints a form code as its name, looked up in a table indexed by the code, so the table's order
 * must follow the enum's values.
 */
#include "core/collections/b_index/bindex_type.hpp"

#include <ostream>

namespace tvx::bindex
{

    std::ostream &operator<<(std::ostream &out, type code)
    {
        static const char *const names[] = {"empty",         "itty",   "array_2", "array_3", "array_4",
                                            "sorted_vector", "bindex", "memory",  "unknown"};
        if (code < sizeof(names) / sizeof(names[0])) {
            out << names[code];
        }
        return out;
    }

}
