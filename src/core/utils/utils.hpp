#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <unordered_map>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // Gives each new key a value: a released one first (oldest first), else the
    // next unused one. Values at or above `limit` are never handed out; the
    // all-ones value is the default limit. The map is a member, so every entry
    // comes through addUnique.
    template <typename K, typename V> class auto_map
    {
    public:
        explicit auto_map(V next, V limit = static_cast<V>(~V(0))) : m_next(next), m_limit(limit) {}

        // Throws InternalException "auto_map: capacity exceeded" when a new key
        // finds no released value and the counter has reached the limit.
        V addUnique(const K &key)
        {
            if (auto it = m_map.find(key); it != m_map.end()) {
                return it->second;
            }
            if (!m_free.empty()) {
                const V value = m_free.front();
                m_map.emplace(key, value);
                m_free.pop_front();
                return value;
            }
            if (m_next >= m_limit) {
                throwNow(THROWF(InternalException) << "auto_map: capacity exceeded");
            }
            m_map.emplace(key, m_next);
            return m_next++;
        }

        // Forgets the key and queues its value for reuse; false for an unknown key.
        bool release(const K &key)
        {
            auto it = m_map.find(key);
            if (it == m_map.end()) {
                return false;
            }
            m_free.push_back(it->second);
            m_map.erase(it);
            return true;
        }

        // Forgets the key but keeps its value out of reuse until reuse(); empty for
        // an unknown key.
        std::optional<V> forget(const K &key)
        {
            auto it = m_map.find(key);
            if (it == m_map.end()) {
                return std::nullopt;
            }
            const V value = it->second;
            m_map.erase(it);
            return value;
        }

        // Queues a value forget() kept for reuse.
        void reuse(V value) { m_free.push_back(value); }

        std::optional<V> find(const K &key) const
        {
            auto it = m_map.find(key);
            if (it == m_map.end()) {
                return std::nullopt;
            }
            return it->second;
        }

        std::size_t size() const { return m_map.size(); }

    private:
        std::unordered_map<K, V> m_map;
        std::deque<V> m_free;
        V m_next;
        V m_limit;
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
