#pragma once

#include <atomic>
#include <functional>

namespace tvx
{

    // Process-wide values that low layers need without knowing the workspace.
    class Settings
    {
    public:
        Settings() = delete;

        // Reports corrupt stored data: always raises IOException
        // "Data decoding error: corrupt data detected". Set at load, never replaced.
        static std::function<void()> &m_decode_error;

        // Raises the decode error through m_decode_error; if a replaced handler
        // returns, throws the IOException itself. Never returns.
        [[noreturn]] static void decodeError();
        static std::atomic<bool> m_restricted_access_used;

        static void markRestrictedAccessUsed() { m_restricted_access_used.store(true, std::memory_order_relaxed); }
        static bool hasRestrictedAccessEverBeenUsed() { return m_restricted_access_used.load(std::memory_order_relaxed); }
        // The flag is sticky for the life of the process: reset clears nothing.
        static void reset() {}
    };

}
