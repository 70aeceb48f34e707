#include "core/serialization/ref_counter.hpp"

#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"

namespace tvx
{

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
            std::memmove(m_data + new_size, m_data + old_size, second_size);
        }
        std::byte *at = m_data;
        o_packed_int<T>::write(at, value, m_data + N);
    }

    template class o_ref_counter<unsigned int, 6>;

}
