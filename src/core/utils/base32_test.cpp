/*
 * Checks the encoder against known texts and lengths, and the decoder against exact bytes,
 * including the extra byte it begins when a text ends or stops inside a group. Two helpers provide
 * the buffers and return just the counted part, so that tests compare whole values. The later
 * tests run both directions together, over growing byte strings and over a SHA-256 digest.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/utils/base32.hpp"
#include "core/utils/sha256.hpp"

namespace tvx
{
    namespace
    {

        constexpr const char *ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

        std::string encode(const std::string &bytes)
        {
            // The division rounds down and can be one short of the character count, so the 2
            // covers that one and the NUL. One byte gives 1 + 2 = 3, just enough for "MY" and its
            // NUL.
            std::vector<char> out(bytes.size() * 8 / 5 + 2, '?');
            const std::size_t count =
                base32_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data());
            // The '?' fill makes a missing NUL visible, and the length check below rules out an
            // earlier one.
            EXPECT_EQ(out[count], '\0');
            EXPECT_EQ(std::strlen(out.data()), count);
            return std::string(out.data(), count);
        }

        // Decodes into a buffer of exactly the size the caller must give, so
        // ASan sees any write past it.
        std::vector<unsigned char> decode(const char *text)
        {
            const std::size_t capacity = std::strlen(text) * 5 / 8 + 1;
            // The fill shows up in the result if a byte is counted but never written.
            std::vector<unsigned char> out(capacity, 0xEE);
            const std::size_t count = base32_decode(text, out.data());
            EXPECT_LE(count, capacity) << text;
            out.resize(count);
            return out;
        }

        TEST(Base32Test, EncodeKnownTexts)
        {
            struct Row
            {
                std::string bytes;
                const char *text;
            };
            // The byte 0xff splits into 11111 and 111, which is filled up to 11100 = 28: '7' and
            // '4'. Five bytes are 40 bits and need no filling. The zero byte is built with a
            // count, since a literal would end at it.
            const Row rows[] = {
                {"f", "MY"},         {"fo", "MZXQ"},         {"foo", "MZXW6"},
                {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
                {"abc", "MFRGG"},    {"\xff", "74"},         {std::string(5, '\xff'), "77777777"},
                {std::string(1, '\0'), "AA"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(encode(row.bytes), row.text) << row.text;
            }
        }

        TEST(Base32Test, EncodedLengthFollowsByteCount)
        {
            // Indexed by the number of bytes: 3 bytes are 24 bits and need five characters.
            const std::size_t expected[] = {0, 2, 4, 5, 7, 8, 10, 12, 13, 15, 16};
            for (std::size_t len = 0; len < std::size(expected); ++len) {
                EXPECT_EQ(encode(std::string(len, 'x')).size(), expected[len]) << len;
            }
            // 256 bits fill 51 groups and leave one bit, which needs a 52nd character.
            EXPECT_EQ(encode(std::string(32, '\x5a')).size(), 52u);
        }

        TEST(Base32Test, EncodeNullOrEmptyGivesEmptyText)
        {
            char out[4] = {'?', '?', '?', '?'};
            // The null pointer must win over the length of 5, and the NUL must still be written.
            EXPECT_EQ(base32_encode(nullptr, 5, out), 0u);
            EXPECT_EQ(out[0], '\0');
            out[0] = '?';
            const unsigned char byte = 1;
            EXPECT_EQ(base32_encode(&byte, 0, out), 0u);
            EXPECT_EQ(out[0], '\0');
        }

        TEST(Base32Test, DecodeCases)
        {
            struct Row
            {
                const char *text;
                std::vector<unsigned char> bytes;
            };
            // A lone "7" gives 31 << 3 = 0xF8. The digits 0, 1, 8 and 9 and lower case end
            // decoding, so "M0ZX" keeps just 12 << 3 = 0x60, and "mzxw6ytb" leaves the first byte
            // at zero.
            const Row rows[] = {
                {"74", {0xFF, 0x00}},
                {"MZXW6YTB", {'f', 'o', 'o', 'b', 'a'}},
                // The fill character ends decoding after a sixth byte was begun.
                {"MZXW6YTB=", {'f', 'o', 'o', 'b', 'a', 0x00}},
                {"MZXW6YTBOI", {'f', 'o', 'o', 'b', 'a', 'r', 0x00}},
                {"MZXW6YTBOI======", {'f', 'o', 'o', 'b', 'a', 'r', 0x00}},
                {"MY", {'f', 0x00}},
                {"MZXQ", {'f', 'o', 0x00}},
                {"MZXW6", {'f', 'o', 'o', 0x00}},
                {"MZXW6YQ", {'f', 'o', 'o', 'b', 0x00}},
                {"7", {0xF8}},
                {"mzxw6ytb", {0x00}},
                {"M0ZX", {0x60}},
                {"MY1ABC", {'f', 0x00}},
                {"M8", {0x60}},
                {"M9", {0x60}},
                {"77777777", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                {"7777777777777777", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(decode(row.text), row.bytes) << row.text;
            }
        }

        TEST(Base32Test, DecodeNullOrEmptyWritesNothing)
        {
            unsigned char out[2] = {0xEE, 0xEE};
            EXPECT_EQ(base32_decode(nullptr, out), 0u);
            EXPECT_EQ(base32_decode("", out), 0u);
            // Both calls return before the first byte is set, so the fill is still there.
            EXPECT_EQ(out[0], 0xEE);
        }

        // Whole texts: ceil(5n/8) bytes; stopped at a stray character: floor(5n/8)+1.
        TEST(Base32Test, DecodedCountFollowsCharacterCount)
        {
            for (std::size_t n = 1; n <= 24; ++n) {
                const std::string whole(n, 'B');
                // The two counts differ only when n is a multiple of 8: eight characters give 5
                // bytes as a whole text, but 6 when a stray character follows.
                EXPECT_EQ(decode(whole.c_str()).size(), (5 * n + 7) / 8) << n;
                const std::string stopped = whole + "=B";
                EXPECT_EQ(decode(stopped.c_str()).size(), 5 * n / 8 + 1) << n;
            }
        }

        TEST(Base32Test, RoundTripKeepsBytes)
        {
            // Grows by one byte per pass, so the lengths 0 to 39 reach every position in a
            // five-byte group.
            std::string bytes;
            for (int len = 0; len < 40; ++len) {
                const std::string text = encode(bytes);
                const auto back = decode(text.c_str());
                ASSERT_GE(back.size(), bytes.size()) << len;
                EXPECT_EQ(std::string(back.begin(), back.begin() + bytes.size()), bytes) << len;
                // At most one byte more, and it is zero.
                ASSERT_LE(back.size(), bytes.size() + 1) << len;
                if (back.size() > bytes.size()) {
                    // Zero because the encoder fills its last group with zero bits. Lengths that
                    // are multiples of five give no such byte.
                    EXPECT_EQ(back.back(), 0) << len;
                }
                bytes.push_back(char(len * 37 + 11));
            }
        }

        // The text id of a digest: 52 characters of the alphabet, decoding back
        // to the 32 bytes and a 33rd byte 0.
        TEST(Base32Test, DigestTextIdHas52Characters)
        {
            const std::string message = "abc";
            std::byte digest[32];
            serial::sha256(reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest);
            const std::string id(encode(std::string(reinterpret_cast<const char *>(digest), 32)));
            EXPECT_EQ(id, "XJ4BNP4PAHH6UQKBIDPF3LRCEOYAGYNDSYLXVHFUCD7WD4QACWWQ");
            ASSERT_EQ(id.size(), 52u);
            EXPECT_EQ(id.find_first_not_of(ALPHABET), std::string::npos);

            const auto back = decode(id.c_str());
            // 52 characters carry 260 bits. The 4 beyond the 256 of the digest begin one more
            // byte.
            ASSERT_EQ(back.size(), 33u);
            EXPECT_EQ(std::memcmp(back.data(), digest, 32), 0);
            EXPECT_EQ(back[32], 0);
        }

    }
}
