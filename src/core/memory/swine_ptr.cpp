/*
 * Raises the InputException for a lost object, outside the templates that call it.
 */
#include "core/memory/swine_ptr.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwObjectNoLongerAvailable()
    {
        throwNow(ThrowIt<InputException>().fillBasicData(__FILE__, "safe_lock_weak", __LINE__)
                 << "Object no longer available");
    }

}
