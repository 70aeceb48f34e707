/*
 * Raises InternalException when an empty persistent pointer is asked to open its record.
 */
#include "core/vspace/tvx_ptr.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwUninitializedVObject()
    {
        throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, "operator()", __LINE__)
                 << "Use of the uninitialized v_object");
    }

}
