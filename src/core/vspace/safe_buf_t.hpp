#pragma once

#include <cstddef>
#include <functional>

#include "core/serialization/bounded_buf.hpp"

namespace tvx
{

    // A bounded view of mapped bytes whose overrun raises BadAddressException
    // "Invalid address access": stored sizes are measured through it, so damaged
    // lengths never lead a read past the mapping.
    class safe_buf_t : public bounded_buf_t
    {
    public:
        // The callback of every safe buffer; it always throws.
        static const std::function<void()> &m_bad_address;

        safe_buf_t() : bounded_buf_t(m_bad_address) {}
        safe_buf_t(std::byte *begin, std::byte *end) : bounded_buf_t(m_bad_address, begin, end) {}
        safe_buf_t(const safe_buf_t &) = default;
    };

}
