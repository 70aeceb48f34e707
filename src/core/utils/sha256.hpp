#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::serial
{

    // The running state of one SHA-256 computation (FIPS 180-4). A default-made
    // context is fresh: initial hash values, both counters zero.
    struct SHA256_CTX
    {
        std::byte data[64] = {};
        std::uint32_t datalen = 0;
        // Bits already compressed; the bytes still in `data` are not counted yet.
        std::uint64_t bitlen = 0;
        std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    };

    // Compresses one 64-byte block into the state. REQUIRES: block holds 64 bytes.
    void sha256_transform(SHA256_CTX &ctx, const std::byte *block);

    // Appends len bytes to the message.
    void sha256_update(SHA256_CTX &ctx, const std::byte *data, std::size_t len);

    // Pads the message and writes the 32-byte digest. REQUIRES: hash holds 32 bytes.
    // The context is spent afterwards.
    void sha256_final(SHA256_CTX &ctx, std::byte *hash);

    // The digest of a byte range in one call. REQUIRES: hash holds 32 bytes.
    void sha256(const unsigned char *data, std::size_t len, std::byte *hash);

    // Appends the 32-byte digest of `in` to `out`.
    void sha256(const std::vector<std::byte> &in, std::vector<std::byte> &out);

}
