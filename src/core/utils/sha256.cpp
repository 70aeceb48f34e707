/*
 * Hashes bytes with SHA-256, holding back input until a 64-byte block is complete. sha256_update
 * gathers bytes in ctx.data and passes each full block to sha256_transform, which folds it into
 * ctx.state. sha256_final pads what is left, compresses one or two last blocks and writes the
 * state as big-endian bytes. Both sha256 overloads run that sequence on a fresh context, because
 * state, bitlen and datalen carry over from call to call.
 */
#include "core/utils/sha256.hpp"

namespace tvx::serial
{

    namespace
    {

        constexpr std::uint32_t K[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };

        // REQUIRES: n from 1 to 31, since with n = 0 the left shift by 32 would be undefined.
        constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

        std::uint32_t loadBigEndian(const std::byte *p)
        {
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                   std::uint32_t(p[3]);
        }

        // Fills from the last byte backwards, so the lowest byte of the value lands at p[width -
        // 1]. A width of 4 stores the low 32 bits only.
        void storeBigEndian(std::uint64_t value, std::byte *p, int width)
        {
            for (int i = width - 1; i >= 0; --i) {
                p[i] = std::byte(value & 0xff);
                value >>= 8;
            }
        }

    }

    void sha256_transform(SHA256_CTX &ctx, const std::byte *block)
    {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = loadBigEndian(block + 4 * i);
        }
        // Words 16 to 63 each depend on earlier ones, so the order must be ascending. Sums wrap
        // modulo 2^32, as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }

        std::uint32_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
        std::uint32_t e = ctx.state[4], f = ctx.state[5], g = ctx.state[6], h = ctx.state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            // This must come before d is overwritten, because it needs the old d, just as a must
            // be the last to change.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        ctx.state[0] += a;
        ctx.state[1] += b;
        ctx.state[2] += c;
        ctx.state[3] += d;
        ctx.state[4] += e;
        ctx.state[5] += f;
        ctx.state[6] += g;
        ctx.state[7] += h;
    }

    void sha256_update(SHA256_CTX &ctx, const std::byte *data, std::size_t len)
    {
        for (std::size_t i = 0; i < len; ++i) {
            ctx.data[ctx.datalen++] = data[i];
            // Compressing at once keeps datalen below 64 between calls, which leaves sha256_final
            // room for its 0x80 byte.
            if (ctx.datalen == 64) {
                sha256_transform(ctx, ctx.data);
                ctx.bitlen += 512;
                ctx.datalen = 0;
            }
        }
    }

    void sha256_final(SHA256_CTX &ctx, std::byte *hash)
    {
        // Taken before padding, so only message bits count: 130 bytes give 1024 + 2 * 8 = 1040.
        const std::uint64_t total_bits = ctx.bitlen + std::uint64_t(ctx.datalen) * 8;
        std::uint32_t i = ctx.datalen;
        ctx.data[i++] = std::byte{0x80};
        // Fewer than 8 bytes left for the length: it goes into one more block.
        if (i > 56) {
            while (i < 64) {
                ctx.data[i++] = std::byte{0};
            }
            sha256_transform(ctx, ctx.data);
            i = 0;
        }
        while (i < 56) {
            ctx.data[i++] = std::byte{0};
        }
        storeBigEndian(total_bits, ctx.data + 56, 8);
        sha256_transform(ctx, ctx.data);
        ctx.bitlen = total_bits;
        ctx.datalen = 0;

        for (int j = 0; j < 8; ++j) {
            storeBigEndian(ctx.state[j], hash + 4 * j, 4);
        }
    }

    void sha256(const unsigned char *data, std::size_t len, std::byte *hash)
    {
        SHA256_CTX ctx;
        sha256_update(ctx, reinterpret_cast<const std::byte *>(data), len);
        sha256_final(ctx, hash);
    }

    void sha256(const std::vector<std::byte> &in, std::vector<std::byte> &out)
    {
        // An offset, not a pointer, because resize may move the storage.
        const std::size_t at = out.size();
        out.resize(at + 32);
        SHA256_CTX ctx;
        sha256_update(ctx, in.data(), in.size());
        sha256_final(ctx, out.data() + at);
    }

}
