#include "core/vspace/safe_buf_t.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    const std::function<void()> safe_buf_t::m_bad_address = [] {
        THROWF(BadAddressException) << "Invalid address access";
    };

}
