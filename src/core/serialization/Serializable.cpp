#include "core/serialization/Serializable.hpp"

#include <cstdlib>

namespace tvx::serial
{

    namespace
    {
        struct BufferUnderflow
        {
            void operator()() const { THROWF(InputException) << "Buffer underflow"; }
        };
    }

    void throwNotEnoughBytes()
    {
        ThrowIt<InternalException>().fillBasicData(__FILE__, "read", __LINE__) << "Not enough bytes to read";
        std::abort();
    }

    void throwBadEnumValue(long long value)
    {
        ThrowIt<InputException>().fillBasicData(__FILE__, "read", __LINE__) << "Invalid enum value: " << value;
        std::abort();
    }

    const std::function<void()> &bufferUnderflowCallback()
    {
        static const std::function<void()> callback = BufferUnderflow();
        return callback;
    }

}
