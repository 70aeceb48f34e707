/*
 * Decodes and rewrites two packed counters in one fixed field that stores no position for the
 * second: it is found by decoding or measuring the first. Reads pass one bounded cursor from the
 * first counter to the second, and a first counter that changes size shifts the second before it
 * is written.
 */
#include "core/serialization/ref_counter.hpp"

#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"

namespace tvx
{

    namespace
    {
        // One packed counter inside [at, end); damaged bytes are corrupt data.
        template <typename T> T readBounded(const std::byte *&at, const std::byte *end)
        {
            const std::byte *first = at;
            T value = 0;
            for (std::size_t n = 1;; ++n) {
                if (at == end || n > o_packed_int<T>::maxBytes) {
                    Settings::decodeError();
                }
                const auto byte = static_cast<unsigned>(*at++);
                value = static_cast<T>((value << 7) | (byte & 0x7F));
                if (!(byte & 0x80)) {
                    constexpr unsigned spare = 7 * o_packed_int<T>::maxBytes - 8 * sizeof(T);
                    // The first group holds the highest bits. For a 32-bit T, 5 groups carry 35
                    // bits, so spare is 3 and a first group above 0x7F >> 3 = 0x0F would lose bits
                    // in the shifts.
                    if (n == o_packed_int<T>::maxBytes && (static_cast<unsigned>(*first) & 0x7F) > (0x7Fu >> spare)) {
                        Settings::decodeError();
                    }
                    return value;
                }
            }
        }
    }

    template <typename T, std::size_t N> std::pair<T, T> o_ref_counter<T, N>::get() const
    {
        const std::byte *at = m_data;
        const T first = readBounded<T>(at, m_data + N);
        return {first, readBounded<T>(at, m_data + N)};
    }

    template <typename T, std::size_t N> std::byte *o_ref_counter<T, N>::secondAt()
    {
        const std::byte *at = m_data;
        readBounded<T>(at, m_data + N);
        return m_data + (at - m_data);
    }

    template <typename T, std::size_t N> void o_ref_counter<T, N>::setFirst(T value)
    {
        // Damaged counters must not carry the measure out of the field.
        const const_bounded_buf_t field(Settings::m_decode_error, m_data, m_data + N);
        const std::size_t new_size = o_packed_int<T>::plainSize(value);
        const std::size_t old_size = o_packed_int<T>::safeSizeOf(field);
        if (new_size != old_size) {
            const std::size_t second_size = o_packed_int<T>::safeSizeOf(field.after(old_size));
            if (new_size + second_size > N) {
                THROWF(InternalException) << "ref_counter overflow";
            }
            // Moved before the write, which would otherwise cover the second counter's start when
            // the first grows: 127 to 128 takes 2 bytes instead of 1. The ranges may overlap,
            // hence memmove.
            std::memmove(m_data + new_size, m_data + old_size, second_size);
        }
        std::byte *at = m_data;
        o_packed_int<T>::write(at, value, m_data + N);
    }

    template class o_ref_counter<unsigned int, 6>;

}
