/*
 * Instantiates the bound iterator for long and std::uint64_t keys and defines its throwing helper.
 */
#include "core/collections/full_text/FT_BoundIterator.hpp"

#include <stdexcept>

namespace tvx
{

    void throwBoundPeekNotImplemented() { throw std::runtime_error("Not implemented"); }

    template class FT_BoundIterator<long>;
    template class FT_BoundIterator<std::uint64_t>;

}
