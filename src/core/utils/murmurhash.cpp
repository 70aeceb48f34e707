/*
 * Mixes whole eight-byte words into the state, then a tail of one to seven bytes, then finishes
 * with shifts that spread the high bits downwards.
 */
#include "core/utils/murmurhash.hpp"

#include <cstdint>

namespace tvx
{

    namespace
    {

        // Built byte by byte, so neither the machine's byte order nor the alignment of p matters:
        // 01 02 gives 0x0201. The count must not exceed 8.
        std::uint64_t loadLittleEndian(const unsigned char *p, std::size_t count)
        {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < count; ++i) {
                value |= std::uint64_t(p[i]) << (8 * i);
            }
            return value;
        }

    }

    unsigned long murmurhash64A(const void *key, std::size_t len, unsigned long seed)
    {
        static_assert(sizeof(unsigned long) == 8, "the hash is 64 bits wide");
        constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
        constexpr int r = 47;

        const auto *data = static_cast<const unsigned char *>(key);
        std::uint64_t h = seed ^ (std::uint64_t(len) * m);

        const std::size_t words = len / 8;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t k = loadLittleEndian(data + 8 * i, 8);
            k *= m;
            k ^= k >> r;
            k *= m;
            h ^= k;
            h *= m;
        }
        // Must be skipped without a tail, since the multiplication alone would change the hash.
        if (const std::size_t tail = len % 8; tail != 0) {
            h ^= loadLittleEndian(data + 8 * words, tail);
            h *= m;
        }
        h ^= h >> r;
        h *= m;
        h ^= h >> r;
        return h;
    }

}
