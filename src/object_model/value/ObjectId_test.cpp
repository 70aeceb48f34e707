/*
 * Checks the text form of object ids from both directions, and their ordering. Fixed texts pin the
 * exact encoding, and seeded random ids must survive a round trip. Bad texts fall into two groups
 * that must stay distinct: those for which tryFromBase32 gives an empty id and fromBase32 throws,
 * and those with a malformed packed integer, for which both throw the same message.
 */
#include "object_model/value/ObjectId.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        // The storage class is cast from a plain number, so a test can build ids with any part set
        // to zero.
        ObjectId idOf(std::uint64_t uuid, std::uint64_t address, unsigned storage_class)
        {
            return ObjectId {uuid, UniqueAddress(address), StorageClass(storage_class)};
        }

        // In the first case the UUID takes 8 bytes, address 81923 packs to 0x85 0x80 0x03 and
        // class 13 to 0x0D. That is 12 bytes or 96 bits, hence 20 characters. The leading "AE"
        // shows the UUID's low byte coming first.
        TEST(ObjectIdTest, GoldenTexts)
        {
            struct Case
            {
                ObjectId id;
                const char *text;
            };
            const Case cases[] = {
                {idOf(1, (5u << 14) | 3, 13), "AEAAAAAAAAAABBMAAMGQ"},
                {idOf(0x0123456789ABCDEFull, (0x1234ull << 14) | 0x3FFF, 21), "57G2XCLHIURQDJFU757RK"},
                // The longest byte form: 20 bytes, 32 characters.
                {idOf(~0ull, ~0ull, 255), "7777777777777AP777777777777X7AL7"},
            };
            for (const Case &c : cases) {
                char text[ObjectId::MAX_TEXT + 1];
                EXPECT_EQ(c.id.toBase32(text), std::strlen(c.text));
                EXPECT_STREQ(text, c.text);
                EXPECT_EQ(c.id.toUUIDString(), c.text);
                EXPECT_EQ(ObjectId::fromBase32(c.text), c.id);
            }
        }

        TEST(ObjectIdTest, RandomIdsRoundTripThroughTheirText)
        {
            std::mt19937_64 random(20261215);
            for (int i = 0; i < 20000; ++i) {
                // Random widths, so that every packed length occurs.
                const std::uint64_t uuid = (random() >> (random() % 64)) | 1;
                // Setting the low bit keeps the address from being 0, which would make the id an
                // empty one.
                const std::uint64_t address = (random() >> (random() % 64)) | 1;
                const unsigned storage_class = 1 + random() % 255;
                const ObjectId id = idOf(uuid, address, storage_class);
                const std::string text = id.toUUIDString();
                // The shortest form, 10 bytes, is 80 bits or 16 characters; the longest, 20 bytes,
                // is 160 bits or 32 characters.
                ASSERT_GE(text.size(), 16u);
                ASSERT_LE(text.size(), 32u);
                ASSERT_EQ(ObjectId::tryFromBase32(text.c_str()), id) << text;
            }
        }

        TEST(ObjectIdTest, EmptyIdsAndRefusedTexts)
        {
            EXPECT_TRUE(!ObjectId());
            // A zero in just one of the three parts is enough to make an id empty.
            EXPECT_TRUE(!idOf(0, 5, 13));
            EXPECT_TRUE(!idOf(1, 0, 13));
            EXPECT_TRUE(!idOf(1, 5, 0));
            EXPECT_FALSE(!idOf(1, 5, 13));

            const std::string valid = idOf(1, (5u << 14) | 3, 13).toUUIDString();
            std::string lower = valid;
            for (char &c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // The texts are stopped at different checks: too few bytes, too many characters, extra
            // bytes at the end, or a class over 255. The last one passes them all and counts as
            // empty only because of its zero parts.
            const char *refused[] = {
                "",
                "AEAAAAAAAAAAA",                          // 8 bytes
                "AEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 37 characters
                lower.c_str(),                            // decoding stops at once
                "AEAAAAAAAAAAATINAAAA",                   // two bytes after the storage class
                "AEAAAAAAAAAAATMCAA",                     // storage class 256
                "AAAAAAAAAAAAAAAAANAA",                   // zero UUID and address
            };
            for (const char *text : refused) {
                EXPECT_TRUE(!ObjectId::tryFromBase32(text)) << text;
                // The message repeats the refused text, and the description compared here ends
                // with a newline.
                EXPECT_EQ(test::descOf<InputException>([&] { ObjectId::fromBase32(text); }),
                          std::string("Invalid UUID: ") + text + "\n");
            }
            // A 37-character text is refused unread, even when it would decode.
            EXPECT_TRUE(!ObjectId::tryFromBase32((valid + std::string(37 - valid.size(), 'A')).c_str()));
            // An empty id's text does not come back as a non-empty id.
            EXPECT_TRUE(!ObjectId::tryFromBase32(idOf(1, 0, 13).toUUIDString().c_str()));
        }

        TEST(ObjectIdTest, DamagedPackedIntegersAreInvalidUUID)
        {
            // Ten groups could carry 70 bits, so the first may hold only a single bit of a 64-bit
            // value. A first group of 2 would already set bit 64.
            const char *damaged[] = {
                "AEAAAAAAAAAABAMC",                  // address groups run past the bytes
                "AEAAAAAAAAAABAMBQGAYDAMBQGAYCAIN",  // an address of 11 groups
                "AEAAAAAAAAAABAUAQCAIBAEAQCAAADI",   // 10 groups holding 65 bits
                "AEAAAAAAAAAAATMB",                  // storage class cut short
                "AEAAAAAAAAAAATMBQGAYDAMBQGAYDAIB",  // a storage class of 11 groups
            };
            for (const char *text : damaged) {
                // The exception comes from tryFromBase32 itself, so fromBase32 never gets to add
                // the text to the message.
                EXPECT_EQ(test::descOf<InputException>([&] { ObjectId::tryFromBase32(text); }), "Invalid UUID\n");
                EXPECT_EQ(test::descOf<InputException>([&] { ObjectId::fromBase32(text); }), "Invalid UUID\n");
            }
        }

        TEST(ObjectIdTest, OrderingByUuidThenAddressThenStorageClass)
        {
            // Listed in ascending order. Class 200 before class 13 shows that the address outranks
            // the storage class, and address 8 before address 1 that the UUID outranks the
            // address. The last UUID has its top bit set and would sort first if compared as
            // signed.
            const ObjectId ordered[] = {
                idOf(1, 7, 200), idOf(1, 8, 13), idOf(1, 8, 14), idOf(2, 1, 1), idOf(0x8000000000000000ull, 1, 1),
            };
            for (std::size_t i = 0; i < std::size(ordered); ++i) {
                for (std::size_t j = 0; j < std::size(ordered); ++j) {
                    const ObjectId &a = ordered[i];
                    const ObjectId &b = ordered[j];
                    // Every pair is compared both ways round, and each id with itself, so all six
                    // operators must agree with the positions in the list.
                    EXPECT_EQ(a < b, i < j);
                    EXPECT_EQ(a <= b, i <= j);
                    EXPECT_EQ(a > b, i > j);
                    EXPECT_EQ(a >= b, i >= j);
                    EXPECT_EQ(a == b, i == j);
                    EXPECT_EQ(a != b, i != j);
                }
            }
        }

    }
}
