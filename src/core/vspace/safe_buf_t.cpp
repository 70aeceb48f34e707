#include "core/vspace/safe_buf_t.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // Never destroyed: a background pass still reading at process exit may need it.
    const std::function<void()> &safe_buf_t::m_bad_address = *new std::function<void()>([] {
        THROWF(BadAddressException) << "Invalid address access";
    });

}
