#include "core/memory/config.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {
        struct DecodeError
        {
            void operator()() const { THROWF(IOException) << "Data decoding error: corrupt data detected"; }
        };
    }

    std::function<void()> Settings::m_decode_error = DecodeError();
    std::atomic<bool> Settings::m_restricted_access_used{false};

    void Settings::decodeError()
    {
        if (m_decode_error) {
            m_decode_error();
        }
        DecodeError()();
        // Reached only while another exception unwinds (ThrowIt then stays silent).
        std::abort();
    }

}
