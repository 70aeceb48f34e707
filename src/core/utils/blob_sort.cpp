/*
 * Throws the InternalException that BlobSequence raises when the length doesn't divide by N.
 */
#include "core/utils/blob_sort.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwInvalidBlobSequence()
    {
        throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, "BlobSequence", __LINE__)
                 << "Invalid size of the byte sequence");
    }

}
