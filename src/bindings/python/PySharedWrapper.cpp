/*
 * Throws the InternalException for an empty wrapper; the file text is fixed, and the caller passes
 * its own function name.
 */
#include "bindings/python/PySharedWrapper.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::python::detail
{

    void throwNoLongerAccessible(const std::string &type_name, const char *function)
    {
        throwNow(ThrowIt<InternalException>().fillBasicData("bindings/python/PyWrapper", function, __LINE__)
                 << "Instance of type: " << type_name << " is no longer accessible");
    }

}
