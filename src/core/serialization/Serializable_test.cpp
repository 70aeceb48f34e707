/*
 * Tests the byte-level serialisation helpers: writing and reading fixed-size values, popping
 * measured records, type ids, content hashes and in-place sorting of fixed-size blobs. Expected
 * buffers are spelled out byte by byte, which pins the stored layout. The failure cases check the
 * exception text and, for reads and pops, that the iterator has not moved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/memory/Address.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/serialization/binary.hpp"
#include "core/utils/blob_sort.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    enum class Colour : std::uint16_t
    {
        red = 1,
        green = 2,
    };

    // read() requires this specialisation for an enum; it tests the raw number before the cast, so
    // a Colour outside the two values is never produced.
    template <> struct serial::enum_traits<Colour>
    {
        static bool isValid(std::uint16_t raw) { return raw == 1 || raw == 2; }
    };

    namespace
    {

        using serial::Buffer;

        // Takes plain integers so that tests can list bytes without a cast for each; the
        // conversion keeps the low 8 bits of a value.
        Buffer bytes(std::initializer_list<unsigned> values)
        {
            Buffer result;
            for (unsigned v : values) {
                result.push_back(static_cast<std::byte>(v));
            }
            return result;
        }

        TEST(SerialTest, WriteAppendsLittleEndianBytes)
        {
            Buffer out = bytes({0xAA});
            serial::write(out, true);
            serial::write(out, 1ul);
            serial::write(out, AddressType<unsigned long>(0x0102));
            // The 0xAA already present stays in front, followed by 1 byte for the bool, 8 for the
            // integer and 8 for the address, whose 0x0102 is stored as 02 then 01.
            EXPECT_EQ(out, bytes({0xAA, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
        }

        TEST(SerialTest, ReadNeedsTheWholeValue)
        {
            // One byte fewer than the 8 of an unsigned long, the closest length that must fail.
            const Buffer seven(7, std::byte{1});
            auto at = seven.cbegin();
            unsigned long value = 0;
            try {
                serial::read(at, seven.cend(), value);
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Not enough bytes to read\n");
                EXPECT_EQ(e.getFunction(), "read");
            }
            // The length is checked before anything is copied, so a failed read leaves the
            // position where it was.
            EXPECT_EQ(at, seven.cbegin());

            const Buffer eight = bytes({8, 0, 0, 0, 0, 0, 0, 0});
            auto at8 = eight.cbegin();
            serial::read(at8, eight.cend(), value);
            EXPECT_EQ(value, 8u);
            EXPECT_EQ(at8, eight.cend());
        }

        TEST(SerialTest, BoolAndEnumReadsAreChecked)
        {
            // Read in turn as a bool (02), a Colour (02 00, which is 2) and a Colour (07 00, which
            // is 7 and not a valid value). The first byte shows that a bool need not be stored as
            // exactly 1.
            const Buffer data = bytes({0x02, 0x02, 0x00, 0x07, 0x00});
            auto at = data.cbegin();
            bool flag = false;
            serial::read(at, data.cend(), flag);
            EXPECT_TRUE(flag);
            Colour colour;
            serial::read(at, data.cend(), colour);
            EXPECT_EQ(colour, Colour::green);
            // Taken after the two good reads, since the position must stay at the start of the
            // rejected value and not go back to the start of the data.
            const auto before = at;
            EXPECT_EQ(test::descOf<InputException>([&] { serial::read(at, data.cend(), colour); }),
                      "Invalid enum value: 7\n");
            EXPECT_EQ(at, before);
        }

        TEST(SerialTest, PopMeasuresTheRecordFirst)
        {
            // The buffer gets its full measured size first, because the record is then built in
            // place inside it. Three payload bytes make a record of 7 bytes.
            Buffer data(o_binary::measure(3));
            new (data.data()) o_binary(bytes({9, 8, 7}));
            // A byte that does not belong to the record: pop must stop in front of it. The
            // iterator is taken only afterwards, as push_back may move the buffer.
            data.push_back(std::byte{0x55});
            auto at = data.cbegin();
            const o_binary &record = serial::pop<o_binary>(at, data.cend());
            EXPECT_EQ(record.size(), 3u);
            EXPECT_EQ(at, data.cend() - 1);

            // one byte short of the record
            const Buffer truncated(data.begin(), data.begin() + 6);
            auto tat = truncated.cbegin();
            try {
                serial::pop<o_binary>(tat, truncated.cend());
                FAIL() << "nothing thrown";
            } catch (const InputException &e) {
                EXPECT_EQ(e.getDesc(), "Buffer underflow\n");
                // The exception is raised inside the callback object, so its call operator is the
                // function reported.
                EXPECT_EQ(e.getFunction(), "operator()");
            }
            EXPECT_EQ(tat, truncated.cbegin());

            // With no bytes at all, pop must not dereference the end iterator; it measures an
            // empty range from a null address, and the bound check raises.
            const Buffer empty;
            auto eat = empty.cbegin();
            EXPECT_THROW(serial::pop<o_binary>(eat, empty.cend()), InputException);
        }

        TEST(SerialTest, BuiltinTypeIds)
        {
            // No registration comes first: each type has its own map, and the lookup fills it with
            // the built-in ids.
            EXPECT_EQ(serial::typeId<long>(), 4u);
            EXPECT_EQ(serial::typeId<unsigned long>(), 8u);
            EXPECT_EQ(serial::typeId<AddressType<unsigned long>>(), 9u);
            EXPECT_EQ(serial::typeId<UniqueAddress>(), 10u);
            EXPECT_EQ(serial::typeId<TagAddress>(), 14u);
        }

        // Registrations last for the rest of the process, so these types exist just for the type
        // id test.
        struct SomeContainer
        {
        };
        struct Unregistered
        {
        };

        TEST(SerialTest, RegisteredAndMissingTypeIds)
        {
            // The first call registers 7, the second looks it up, and the third repeats the same
            // registration, which is allowed.
            EXPECT_EQ(serial::typeId<SomeContainer>(7), 7u);
            EXPECT_EQ(serial::typeId<SomeContainer>(), 7u);
            EXPECT_EQ(serial::typeId<SomeContainer>(7), 7u);
            const std::string name = object_model::get_type_name<SomeContainer>();
            try {
                serial::typeId<SomeContainer>(8);
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Different type ID already set for " + name + "\n");
                EXPECT_EQ(e.getFunction(), "typeId");
            }
            // The refused 8 has not replaced the registered id.
            EXPECT_EQ(serial::typeId<SomeContainer>(), 7u);
            EXPECT_EQ(test::descOf<InternalException>([] { serial::typeId<Unregistered>(); }),
                      "Type ID not found for " + object_model::get_type_name<Unregistered>() + "\n");
        }

        // Serialises to exactly the bytes it was given, with no header or length, so its hash can
        // be compared with published SHA-256 values.
        class Fixed : public serial::Serializable
        {
        public:
            explicit Fixed(Buffer bytes) : m_bytes(std::move(bytes)) {}
            void serialize(Buffer &out) const override { out.insert(out.end(), m_bytes.begin(), m_bytes.end()); }

        private:
            Buffer m_bytes;
        };

        TEST(SerialTest, TextIdsAndSignatures)
        {
            const Fixed abc(bytes({'a', 'b', 'c'}));
            char id[53];
            // Filling with 'x' makes missing output visible: a length of 52 needs a NUL written at
            // index 52, and a lowercase x left in the text would fail the alphabet check.
            std::memset(id, 'x', sizeof(id));
            abc.getUUID(id);
            EXPECT_EQ(std::strlen(id), 52u);
            EXPECT_EQ(std::string(id).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
            char again[53];
            // A separate object with the same bytes must give the same text, while changing only
            // the last byte must change it.
            Fixed(bytes({'a', 'b', 'c'})).getUUID(again);
            EXPECT_STREQ(id, again);
            Fixed(bytes({'a', 'b', 'd'})).getUUID(again);
            EXPECT_STRNE(id, again);

            Buffer signature;
            serial::getSignature(abc, signature);
            ASSERT_EQ(signature.size(), 32u);
            // SHA-256("abc")
            EXPECT_EQ(signature[0], std::byte{0xBA});
            EXPECT_EQ(signature[31], std::byte{0xAD});
            // The signature is not cleared in between: the second hash is appended, so bytes 0 to
            // 31 still hold the first one and the new one begins at index 32.
            serial::getSignature(Fixed({}), signature);
            EXPECT_EQ(signature.size(), 64u);
            EXPECT_EQ(signature[0], std::byte{0xBA});
            EXPECT_EQ(signature[32], std::byte{0xE3});  // SHA-256 of no bytes
        }

        TEST(BlobSequenceTest, SortsWholeBlobsBytewise)
        {
            // Two blobs of 32 bytes, the first starting with FF and the second with 01. The 77 at
            // the end of the second shows whether a blob moves as a whole: after sorting it must
            // be at index 31.
            Buffer data(64);
            data[0] = std::byte{0xFF};
            data[32] = std::byte{0x01};
            data[63] = std::byte{0x77};
            BlobSequence<32> blobs(data.data(), data.data() + data.size());
            EXPECT_EQ(blobs.size(), 2u);
            std::sort(blobs.begin(), blobs.end());
            EXPECT_EQ(data[0], std::byte{0x01});
            EXPECT_EQ(data[31], std::byte{0x77});
            // FF sorts behind 01, so bytes compare as unsigned values.
            EXPECT_EQ(data[32], std::byte{0xFF});

            // 65 bytes are two blobs and one byte left over, which the constructor refuses.
            Buffer odd(65);
            try {
                BlobSequence<32> bad(odd.data(), odd.data() + odd.size());
                FAIL() << "nothing thrown";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Invalid size of the byte sequence\n");
                EXPECT_EQ(e.getFunction(), "BlobSequence");
            }
            // An empty range is a valid sequence, as 0 is a multiple of 32.
            EXPECT_EQ(BlobSequence<32>(odd.data(), odd.data()).size(), 0u);
        }

    }
}
