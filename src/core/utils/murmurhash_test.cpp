/*
 * Pins the hash to fixed values for keys with and without a tail, and checks that neither the
 * key's address nor a null pointer of length 0 changes the result. A failure means that hashes
 * already stored would no longer match.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/murmurhash.hpp"

namespace tvx
{
    namespace
    {

        // From 128 on, char(i) is negative where char is signed, so long keys also check that
        // bytes are read as unsigned.
        std::string bytesUpTo(int count)
        {
            std::string text;
            for (int i = 0; i < count; ++i) {
                text.push_back(char(i));
            }
            return text;
        }

        // Expected values from an independent re-implementation of the
        // published algorithm.
        TEST(MurmurHashTest, KnownValues)
        {
            struct Row
            {
                std::string key;
                unsigned long seed, hash;
            };
            const std::string fox = "The quick brown fox jumps over the lazy dog";
            // The lengths cover a tail alone (1, 3, 7), one whole word (8), words with a tail (9,
            // 15, 43) and words alone (256). An empty key with seed 0 gives 0, because shifts and
            // multiplications leave a zero state at zero.
            const Row rows[] = {
                {"", 0, 0x0UL},
                {"", 1, 0xc6a4a7935bd064dcUL},
                {"", 0xffffffffffffffffUL, 0xb0d9485c2cd761b2UL},
                {"a", 0, 0x071717d2d36b6b11UL},
                {"abc", 0, 0x9cc9c33498a95efbUL},
                {"abcdefg", 0, 0x241aa52b0a62005dUL},
                {"abcdefgh", 0, 0xafdb0257ff41aa98UL},
                {"abcdefghi", 0, 0xc9b9d84356146ac2UL},
                {fox, 0, 0x5589ca33042a861bUL},
                {fox, 0x9747b28c, 0x029a7747a564bd84UL},
                {bytesUpTo(256), 0, 0xaeebf3780095c6c1UL},
                {bytesUpTo(256), 42, 0xc4e367c886a6032cUL},
                {std::string(15, '\xff'), 0xdeadbeefcafebabeUL, 0x18cbfeb42be3390cUL},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(murmurhash64A(row.key.data(), row.key.size(), row.seed), row.hash)
                    << "length " << row.key.size() << " seed " << row.seed;
            }
        }

        // Words are read from any address, not only 8-byte aligned ones.
        TEST(MurmurHashTest, UnalignedKeyGivesSameHash)
        {
            const std::string fox = "The quick brown fox jumps over the lazy dog";
            std::vector<char> buffer(fox.size() + 8);
            // Eight offsets in a row reach every alignment, whatever the buffer's own address. The
            // largest, 7, fits in the 8 spare bytes.
            for (std::size_t offset = 0; offset < 8; ++offset) {
                std::copy(fox.begin(), fox.end(), buffer.begin() + offset);
                EXPECT_EQ(murmurhash64A(buffer.data() + offset, fox.size(), 0), 0x5589ca33042a861bUL) << offset;
            }
        }

        TEST(MurmurHashTest, EmptyKeyWithNullPointer)
        {
            // With length 0 the key is never read, so the results equal those of the empty string
            // above.
            EXPECT_EQ(murmurhash64A(nullptr, 0, 0), 0UL);
            EXPECT_EQ(murmurhash64A(nullptr, 0, 1), 0xc6a4a7935bd064dcUL);
        }

    }
}
