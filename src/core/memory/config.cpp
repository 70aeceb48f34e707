#include "core/memory/config.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {
        struct DecodeError
        {
            [[noreturn]] void operator()() const
            {
                throwNow(THROWF(IOException) << "Data decoding error: corrupt data detected");
            }
        };
    }

    // Never destroyed: a background pass still reading at process exit may need it.
    std::function<void()> &Settings::m_decode_error = *new std::function<void()>(DecodeError());
    std::atomic<bool> Settings::m_restricted_access_used{false};

    void Settings::decodeError()
    {
        if (m_decode_error) {
            m_decode_error();
        }
        DecodeError()();
    }

}
