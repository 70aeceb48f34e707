#include "core/memory/swine_ptr.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwObjectNoLongerAvailable()
    {
        ThrowIt<InputException>().fillBasicData(__FILE__, "safe_lock_weak", __LINE__) << "Object no longer available";
        std::abort();
    }

}
