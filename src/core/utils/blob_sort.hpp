#pragma once

#include <compare>
#include <cstddef>
#include <cstring>

namespace tvx
{

    [[noreturn]] void throwInvalidBlobSequence();

    // A byte range viewed as N-byte blobs, ordered byte by byte (unsigned): how the
    // signatures of a query's members are sorted so that their order doesn't matter.
    template <std::size_t N> class BlobSequence
    {
    public:
        struct Blob
        {
            std::byte m_bytes[N];

            bool operator<(const Blob &other) const { return std::memcmp(m_bytes, other.m_bytes, N) < 0; }
            bool operator==(const Blob &other) const { return std::memcmp(m_bytes, other.m_bytes, N) == 0; }
        };
        static_assert(sizeof(Blob) == N);

        // "Invalid size of the byte sequence" unless the length is a multiple of N.
        BlobSequence(std::byte *begin, std::byte *end) : m_begin(begin), m_end(end)
        {
            if ((end - begin) % N != 0) {
                throwInvalidBlobSequence();
            }
        }

        Blob *begin() const { return reinterpret_cast<Blob *>(m_begin); }
        Blob *end() const { return reinterpret_cast<Blob *>(m_end); }
        std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin) / N; }

    private:
        std::byte *m_begin;
        std::byte *m_end;
    };

}
