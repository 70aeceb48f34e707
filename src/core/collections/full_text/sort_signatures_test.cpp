/*
 * Checks the signature sort for byte order, for staying within a given range and for refusing
 * partial signatures. Expected results are spelled out by hand, taken from an independent
 * std::sort over arrays, or, on failure, are the input itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "core/collections/full_text/sort_signatures.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Bytes = std::vector<std::byte>;

        Bytes blob(std::initializer_list<std::pair<std::size_t, unsigned>> set_bytes)
        {
            // Positions not listed stay equal across blobs, so a comparison is decided by the
            // listed ones.
            Bytes result(32, std::byte{0x11});
            for (auto [at, value] : set_bytes) {
                result[at] = static_cast<std::byte>(value);
            }
            return result;
        }

        Bytes concat(std::initializer_list<Bytes> parts)
        {
            Bytes result;
            for (const auto &part : parts) {
                result.insert(result.end(), part.begin(), part.end());
            }
            return result;
        }

        TEST(SortSignaturesTest, OrdersWholeBlobsByTheirFirstDifferingByte)
        {
            // Byte 31 ranks the two the other way round from byte 5, so a sort that looked from
            // the back would fail.
            const Bytes high = blob({{5, 0x80}, {31, 0x00}});
            const Bytes low = blob({{5, 0x7F}, {31, 0xFF}});
            struct Case
            {
                Bytes input;
                Bytes sorted;
            };
            // In the three-blob case the first bytes are 0x11, 0x02 and 0x01, so the blob whose
            // only change is at byte 31 goes last.
            const Case cases[] = {
                {concat({high, low}), concat({low, high})}, // unsigned bytes: 0x7F before 0x80
                {concat({low, high}), concat({low, high})},
                {concat({high, high}), concat({high, high})},
                {concat({blob({{31, 1}}), blob({{0, 2}}), blob({{0, 1}})}),
                 concat({blob({{0, 1}}), blob({{0, 2}}), blob({{31, 1}})})},
                {{}, {}},
            };
            for (const auto &c : cases) {
                Bytes bytes = c.input;
                sortSignatures(bytes);
                EXPECT_EQ(bytes, c.sorted);
            }
        }

        TEST(SortSignaturesTest, RangeFormSortsOnlyItsRange)
        {
            std::mt19937_64 random(7);
            Bytes bytes(32 * 40);
            for (auto &b : bytes) {
                // Four possible values make ties in the leading bytes common, so later bytes get
                // to decide too.
                b = static_cast<std::byte>(random() & 0x3);
            }
            const Bytes before = bytes;
            // Of the 40 signatures the first and last stay outside, leaving 38.
            sortSignatures(bytes.data() + 32, bytes.data() + 32 * 39);

            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, before.begin()));
            EXPECT_TRUE(std::equal(bytes.end() - 32, bytes.end(), before.end() - 32));
            std::vector<std::array<unsigned char, 32>> model(38);
            std::memcpy(model.data(), before.data() + 32, 32 * 38);
            std::sort(model.begin(), model.end());
            EXPECT_EQ(std::memcmp(model.data(), bytes.data() + 32, 32 * 38), 0);
        }

        TEST(SortSignaturesTest, RefusesALengthThatIsNotWholeSignatures)
        {
            for (std::size_t size : {1u, 31u, 33u, 65u}) {
                Bytes bytes(size, std::byte{0});
                // At 65 bytes this 9 would move if the two whole signatures were sorted before the
                // length was refused.
                bytes[0] = std::byte{9};
                const Bytes before = bytes;
                EXPECT_EQ(test::descOf<InternalException>([&] { sortSignatures(bytes); }),
                          "Invalid size of the byte sequence\n")
                    << size;
                EXPECT_EQ(bytes, before);
            }
        }

    }
}
