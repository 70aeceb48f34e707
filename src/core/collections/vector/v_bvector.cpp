/*
 * Raises the block vector template's errors out of line, separating refused arguments
 * (InternalException) from unusable stored addresses, sizes or geometry (BadAddressException).
 */
#include "core/collections/vector/v_bvector.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::bvector_detail
{

    void throwUnsupportedPageSize(std::uint64_t page_size)
    {
        throwNow(THROWF(InternalException) << "Block vector: unsupported page size " << page_size);
    }

    // On an empty vector, setItem at 4294967295 ends here, because the needed count of 2^32 would
    // wrap to 0 in growBy's 32-bit parameter.
    void throwPositionOutOfRange()
    {
        throwNow(THROWF(InternalException) << "Block vector: position out of range");
    }

    void throwBadAddress()
    {
        throwNow(THROWF(BadAddressException) << "Invalid address access");
    }

}
