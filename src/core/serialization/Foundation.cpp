/*
 * Keeps the non-template version checks for stored records: measuring refuses a record newer than
 * the implementation, and reaching a part refuses a record older than that part needs.
 */
#include "core/serialization/Foundation.hpp"

#include "core/serialization/Base.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::Foundation
{

    SafeSizeBase::SafeSizeBase(std::uint64_t fixed_size, std::uint16_t part_version, std::uint16_t obj_version,
                               std::uint16_t impl_version)
        : m_size(fixed_size)
        , m_part_version(part_version)
        , m_obj_version(obj_version)
    {
        // Runs after the initialisers because it compares against m_obj_version.
        assertPrecondition(impl_version);
    }

    void SafeSizeBase::assertPrecondition(std::uint16_t impl_version) const
    {
        // Equal or older records pass: implementation 2 accepts versions 0 to 2 and raises on 3.
        if (impl_version >= m_obj_version) {
            return;
        }
        THROWF(InternalException) << "critical internal error - object version invalid!!! "
                                  << "Precondition mode, impl version: " << impl_version
                                  << "; obj version: " << m_obj_version;
    }

}

namespace tvx::Foundation
{

    void throwVersionTooLow(const char *function, std::uint16_t current, std::uint16_t minimum)
    {
        // The caller passes its own name, so the exception reports getDynFirst or getDynAfter.
        throwNow(ThrowIt<InputException>().fillBasicData(__FILE__, function, __LINE__)
                 << "Version too low to support operation. Current is: " << current
                 << ", for minimum support you need " << minimum);
    }

}
