#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <unordered_map>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // Gives each new key the next free value; the all-ones value is never handed
    // out. The map is a member, so every entry comes through addUnique.
    template <typename K, typename V> class auto_map
    {
    public:
        explicit auto_map(V next) : m_next(next) {}

        V addUnique(const K &key)
        {
            if (auto it = m_map.find(key); it != m_map.end()) {
                return it->second;
            }
            if (m_next == static_cast<V>(~V(0))) {
                THROWF(InternalException) << "auto_map: capacity exceeded";
            }
            m_map.emplace(key, m_next);
            return m_next++;
        }

        std::size_t size() const { return m_map.size(); }

    private:
        std::unordered_map<K, V> m_map;
        V m_next;
    };

    // The text without the suffix when it ends with it, otherwise the text itself.
    std::string removeSuffix(const std::string &text, const std::string &suffix);

    // Skips leading '/' and '\\'; a null text gives "".
    const char *ltrim(const char *text);

    std::optional<std::string> getOptionalString(const char *text);

    // Diagnostic dumps: hexadecimal to a stream, decimal to the standard output.
    std::ostream &showBytes(std::ostream &out, const std::byte *bytes, std::size_t count);
    std::ostream &printBuffer(const std::byte *bytes, std::size_t count);

    namespace utils
    {
        // Accepts every character and stores none.
        class NullBuffer : public std::streambuf
        {
        public:
            int overflow(int c) override { return c; }
        };

        extern NullBuffer nullBuffer;
        extern std::ostream nullStream;
    }

}
