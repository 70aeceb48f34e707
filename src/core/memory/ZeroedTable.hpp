#pragma once

#include <cstddef>

namespace tvx
{

    // Zeroed memory for a table that grows by doubling. From `own_pages_from`
    // bytes on it is pages of its own, which the system zeroes when first
    // touched: the allocator would hand a freed table out again, which then
    // needs clearing. std::bad_alloc when there is none.
    void *allocateZeroedTable(std::size_t bytes, std::size_t own_pages_from);
    void releaseZeroedTable(void *p, std::size_t bytes, std::size_t own_pages_from);

}
