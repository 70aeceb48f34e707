/*
 * Builds the InternalException for a null Multimorph, reporting the caller's function name but
 * this source's file and line.
 */
#include "core/metaprog/Multimorph.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::detail
{

    void throwMultimorphNotInitialized(const char *function)
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, function, __LINE__)
            << "Multimorph instance has not been initialized, internal error";
        throwNow(error);
    }

}
