/*
 * Throws the length refusal out of line, so the header needs no ThrowIt.hpp.
 */
#include "core/serialization/binary.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void o_binary::throwPayloadTooLarge(std::size_t size)
    {
        throwNow(THROWF(InternalException) << "o_binary: payload too large: " << size);
    }

}
