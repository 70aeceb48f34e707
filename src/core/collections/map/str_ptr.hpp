#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

namespace tvx
{

    // A view of a string's bytes, owning nothing. A view with a null begin or end, or
    // with begin not before end, is empty. Traits give the character order.
    template <typename Iterator, typename Traits> class str_ptr
    {
    public:
        using iterator = Iterator;
        using traits_type = Traits;

        str_ptr() = default;
        str_ptr(Iterator begin, Iterator end) : m_begin(begin), m_end(end) {}

        // Up to the terminating zero byte; a null pointer is the empty string.
        explicit str_ptr(const char *str) : m_begin(str), m_end(str ? str + std::strlen(str) : str) {}

        // All the string's bytes, zero bytes included; valid while the string is.
        explicit str_ptr(const std::string &str) : m_begin(str.data()), m_end(str.data() + str.size()) {}

        bool empty() const { return !m_begin || !m_end || !(m_begin < m_end); }
        std::size_t size() const { return empty() ? 0 : static_cast<std::size_t>(m_end - m_begin); }
        Iterator begin() const { return m_begin; }
        Iterator end() const { return empty() ? m_begin : m_end; }

        std::string toString() const { return empty() ? std::string() : std::string(m_begin, m_end); }

        // Negative, 0 or positive as this sorts before, with or after `other`.
        int compare(const str_ptr &other) const
        {
            return Traits::compare(m_begin, size(), other.m_begin, other.size());
        }

        friend bool operator==(const str_ptr &a, const str_ptr &b) { return a.compare(b) == 0; }
        friend bool operator<(const str_ptr &a, const str_ptr &b) { return a.compare(b) < 0; }

    private:
        Iterator m_begin = nullptr;
        Iterator m_end = nullptr;
    };

    // Writes the bytes one at a time with the stream's own character output, so a
    // field width pads the first byte only.
    template <typename Iterator, typename Traits>
    std::ostream &operator<<(std::ostream &os, const str_ptr<Iterator, Traits> &str)
    {
        for (Iterator it = str.begin(); it != str.end(); ++it) {
            os << *it;
        }
        return os;
    }

}
