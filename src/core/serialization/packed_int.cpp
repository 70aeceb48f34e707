/*
 * Measures encoded integers whose bytes may be damaged, and decodes the nullable form. Both
 * measures walk the continuation bits to find the length, then test the first byte, so that a
 * later read() stays within maxBytes and loses no high bits. One works on a bare pointer; the
 * other asks the buffer before it touches a byte.
 */
#include "core/serialization/packed_int.hpp"

#include <cstdlib>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {
        // A form of the full width must not carry more bits than T has in its first group.
        template <typename T> constexpr unsigned maxFirstGroup()
        {
            // For 32 bits, 5 groups hold 35 bits, so spare is 3 and the limit is 0x7F >> 3 = 15;
            // for 64 bits, 70 - 64 = 6 leaves a limit of 1.
            constexpr unsigned spare = 7 * o_packed_int<T>::maxBytes - 8 * sizeof(T);
            return 0x7Fu >> spare;
        }
    }

    template <typename T, bool NULLABLE> void o_packed_int<T, NULLABLE>::throwOverflow(const char *function)
    {
        ThrowIt<InternalException>().fillBasicData(__FILE__, function, __LINE__) << "packed_int overflow";
        // Reached only while another exception unwinds (ThrowIt then stays silent).
        std::abort();
    }

    template <typename T, bool NULLABLE> std::size_t o_packed_int<T, NULLABLE>::safeSizeOf(const std::byte *at)
    {
        std::size_t n = 1;
        while (static_cast<unsigned>(at[n - 1]) & 0x80) {
            // The limit is tested before the next byte is read, so no more than maxBytes bytes are
            // touched.
            if (++n > maxBytes) {
                THROWF(InternalException) << "bad data";
            }
        }
        if (n == maxBytes && (static_cast<unsigned>(at[0]) & 0x7F) > maxFirstGroup<T>()) {
            THROWF(InternalException) << "bad data";
        }
        return n;
    }

    template <typename T, bool NULLABLE> std::size_t o_packed_int<T, NULLABLE>::safeSizeOf(const_bounded_buf_t buf)
    {
        std::size_t n = 1;
        buf.assertBound(n);
        const std::byte *at = buf.get();
        while (static_cast<unsigned>(at[n - 1]) & 0x80) {
            if (++n > maxBytes) {
                THROWF(InternalException) << "bad data";
            }
            // The bound must be asserted before the loop condition reads at[n - 1].
            buf.assertBound(n);
        }
        if (n == maxBytes && (static_cast<unsigned>(at[0]) & 0x7F) > maxFirstGroup<T>()) {
            THROWF(InternalException) << "bad data";
        }
        return n;
    }

    template <typename T, bool NULLABLE>
    T o_packed_int<T, NULLABLE>::decodeNullable(const std::byte *&at)
        requires NULLABLE
    {
        // 127 can't be taken for null here: its nullable form starts with 0x80.
        if (*at == nullByte) {
            THROWF(InternalException) << "packed_int unable to decode null";
        }
        return read(at);
    }

    template class o_packed_int<unsigned int, false>;
    template class o_packed_int<unsigned int, true>;
    template class o_packed_int<unsigned long, false>;

}
