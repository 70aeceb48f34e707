#include "core/vspace/tvx_ptr.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwUninitializedVObject()
    {
        ThrowIt<InternalException>().fillBasicData(__FILE__, "operator()", __LINE__)
            << "Use of the uninitialized v_object";
        std::abort();
    }

}
