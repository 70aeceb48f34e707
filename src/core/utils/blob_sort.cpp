#include "core/utils/blob_sort.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwInvalidBlobSequence()
    {
        ThrowIt<InternalException>().fillBasicData(__FILE__, "BlobSequence", __LINE__)
            << "Invalid size of the byte sequence";
        std::abort();
    }

}
