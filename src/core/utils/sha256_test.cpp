/*
 * Checks the hash against fixed digests and against itself. The digest tests go through digestOf,
 * which hashes a string in one call and returns lower-case hex, with patterned supplying longer
 * input that varies by position. The other tests drive a context directly, to show that the split
 * of the input does not matter and what the counters hold, or call the vector overload.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/utils/sha256.hpp"

namespace tvx::serial
{
    namespace
    {

        std::string hex(const std::byte *bytes, std::size_t count)
        {
            std::string text;
            // Two hex digits and the terminating NUL that snprintf writes.
            char pair[3];
            for (std::size_t i = 0; i < count; ++i) {
                // The 02 width keeps leading zeros, so each byte gives two characters and 32 bytes
                // give 64.
                std::snprintf(pair, sizeof(pair), "%02x", unsigned(bytes[i]));
                text += pair;
            }
            return text;
        }

        std::string digestOf(const std::string &message)
        {
            std::byte hash[32];
            sha256(reinterpret_cast<const unsigned char *>(message.data()), message.size(), hash);
            return hex(hash, 32);
        }

        // Message i: bytes (7 * i + 3) mod 256, so every block position differs.
        std::string patterned(std::size_t length)
        {
            // As 7 is odd, the bytes repeat only after 256 positions. Neighbouring blocks
            // therefore differ too: 64 positions on, each value has moved by 448 mod 256 = 192.
            std::string text(length, '\0');
            for (std::size_t i = 0; i < length; ++i) {
                text[i] = char((i * 7 + 3) & 0xff);
            }
            return text;
        }

        TEST(Sha256Test, FipsVectors)
        {
            struct Row
            {
                std::string message, digest;
            };
            // The rows cover a short single block, a message that is padding only, 56 bytes whose
            // length field needs a second block, and 1000000 bytes, which are exactly 15625 blocks
            // and so end in a block of pure padding.
            const Row rows[] = {
                {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(digestOf(row.message), row.digest) << "length " << row.message.size();
            }
        }

        // Lengths around the padding edges: 55 fits the length in the last
        // block, 56..63 need one block more, 64 and its multiples pad a full block.
        TEST(Sha256Test, PaddingBoundaries)
        {
            struct Row
            {
                std::size_t length;
                const char *digest;
            };
            // Lengths 119 and 120 are 64 + 55 and 64 + 56: the same edge as 55 and 56, but with
            // one block already compressed, so bitlen is no longer zero when the total is formed.
            const Row rows[] = {
                {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
                {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
                {57, "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
                {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
                {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
                {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
                {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
                {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
                {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(digestOf(patterned(row.length)), row.digest) << "length " << row.length;
            }
        }

        TEST(Sha256Test, UpdateInPiecesEqualsOneCall)
        {
            const std::string message = patterned(1000);
            const std::string whole = digestOf(message);
            // The sizes straddle the block size. 63 leaves the buffer one byte short, 64 empties
            // it on each full piece, 65 compresses a block and holds one byte over, and 999 leaves
            // a single byte for the second call.
            for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 999u}) {
                SHA256_CTX ctx;
                const auto *bytes = reinterpret_cast<const std::byte *>(message.data());
                for (std::size_t at = 0; at < message.size(); at += piece) {
                    // The last piece may be shorter: pieces of 3 reach 999, and one byte remains.
                    sha256_update(ctx, bytes + at, std::min(piece, message.size() - at));
                }
                std::byte hash[32];
                sha256_final(ctx, hash);
                EXPECT_EQ(hex(hash, 32), whole) << "pieces of " << piece;
            }
        }

        TEST(Sha256Test, ContextCountsCompressedBitsAndHeldBytes)
        {
            SHA256_CTX ctx;
            EXPECT_EQ(ctx.datalen, 0u);
            EXPECT_EQ(ctx.bitlen, 0u);
            EXPECT_EQ(ctx.state[0], 0x6a09e667u);
            EXPECT_EQ(ctx.state[7], 0x5be0cd19u);

            // 130 bytes are two blocks and two bytes, so bitlen is 2 * 512 = 1024 and datalen is
            // 2. The two held bytes enter the bit count only in sha256_final.
            const std::string message = patterned(130);
            sha256_update(ctx, reinterpret_cast<const std::byte *>(message.data()), message.size());
            EXPECT_EQ(ctx.bitlen, 1024u);
            EXPECT_EQ(ctx.datalen, 2u);
        }

        TEST(Sha256Test, VectorFormAppendsDigest)
        {
            const std::string abc = "abc";
            const std::vector<std::byte> in(reinterpret_cast<const std::byte *>(abc.data()),
                                            reinterpret_cast<const std::byte *>(abc.data()) + abc.size());
            std::vector<std::byte> out;
            for (int i = 0; i < 10; ++i) {
                out.push_back(std::byte(0xA0 + i));
            }
            sha256(in, out);
            // An ASSERT, because the checks below read up to index 41 and must not run on a
            // shorter vector. The size is the 10 bytes present before plus 32.
            ASSERT_EQ(out.size(), 42u);
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(out[i], std::byte(0xA0 + i));
            }
            EXPECT_EQ(hex(out.data() + 10, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

            // Empty input must still append a full digest, the same one as for the empty string
            // above.
            std::vector<std::byte> empty_digest;
            sha256(std::vector<std::byte>{}, empty_digest);
            EXPECT_EQ(hex(empty_digest.data(), empty_digest.size()),
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }

    }
}
