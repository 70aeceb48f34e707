/*
 * Runs the overrun callback and throws InternalException itself if the callback returns.
 */
#include "core/serialization/bounded_buf.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void const_bounded_buf_t::onOverrun() const
    {
        m_on_overrun();
        throwNow(THROWF(InternalException) << "Bounded buffer overrun: callback returned");
    }

}
