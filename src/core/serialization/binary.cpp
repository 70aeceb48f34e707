#include "core/serialization/binary.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void o_binary::throwPayloadTooLarge(std::size_t size)
    {
        THROWF(InternalException) << "o_binary: payload too large: " << size;
        // Reached only while another exception unwinds (ThrowIt then stays silent).
        std::abort();
    }

}
