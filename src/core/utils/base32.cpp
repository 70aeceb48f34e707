/*
 * Turns bytes into base32 text and back, five bits at a time from the highest bit down. The
 * encoder gathers bits in an integer and writes a character for each full group, while the decoder
 * ORs each character's bits straight into the output bytes.
 */
#include "core/utils/base32.hpp"

namespace tvx
{

    namespace
    {

        constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

        // The five-bit value of a character, or -1 outside the alphabet.
        int valueOf(char c)
        {
            if (c >= 'A' && c <= 'Z') {
                return c - 'A';
            }
            if (c >= '2' && c <= '7') {
                return c - '2' + 26;
            }
            return -1;
        }

    }

    std::size_t base32_encode(const unsigned char *data, std::size_t len, char *out)
    {
        std::size_t count = 0;
        if (data && len > 0) {
            unsigned buffer = 0;
            int bits = 0;
            for (std::size_t i = 0; i < len; ++i) {
                buffer = (buffer << 8) | data[i];
                bits += 8;
                while (bits >= 5) {
                    bits -= 5;
                    out[count++] = ALPHABET[(buffer >> bits) & 0x1f];
                }
                // Keeps the bits not yet written, at most four. After 'f' (0x66) gave 'M', these
                // are 110.
                buffer &= (1u << bits) - 1;
            }
            if (bits > 0) {
                // Fills the last group with zero bits: 110 becomes 11000 = 24, 'Y'.
                out[count++] = ALPHABET[(buffer << (5 - bits)) & 0x1f];
            }
        }
        out[count] = '\0';
        return count;
    }

    std::size_t base32_decode(const char *text, unsigned char *out)
    {
        if (!text || !*text) {
            return 0;
        }
        // The first byte counts as begun even if the first character is already outside the
        // alphabet.
        std::size_t count = 1;
        int filled = 0;
        out[0] = 0;
        for (const char *p = text; *p; ++p) {
            const int value = valueOf(*p);
            if (value < 0) {
                break;
            }
            // The bits that spill into the next byte; when negative, the low bits still free in
            // this one.
            const int left_over = filled + 5 - 8;
            if (left_over < 0) {
                out[count - 1] |= static_cast<unsigned char>(value << -left_over);
                filled += 5;
                continue;
            }
            out[count - 1] |= static_cast<unsigned char>(value >> left_over);
            // A whole group at the very end begins no further byte.
            if (left_over == 0 && p[1] == '\0') {
                break;
            }
            out[count++] = static_cast<unsigned char>((value << (8 - left_over)) & 0xff);
            filled = left_over;
        }
        return count;
    }

}
