#include "object_model/object_header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {
        using Bytes = std::array<std::uint8_t, 10>;

        Bytes bytesOf(const o_object_header &header)
        {
            Bytes bytes;
            std::memcpy(bytes.data(), &header, 10);
            return bytes;
        }

        std::pair<unsigned, unsigned> counts(const o_object_header &header) { return header.m_ref_counter.get(); }

        TEST(ObjectHeaderTest, FreshHeaderBytesAndOneReferenceThere)
        {
            // Every byte is set, whatever the storage held before.
            alignas(o_object_header) std::uint8_t record[10];
            std::memset(record, 0xEE, sizeof(record));
            auto &header = *new (record) o_object_header(0, 0, 0x4123);
            EXPECT_EQ(bytesOf(header), (Bytes {0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x41}));
            EXPECT_FALSE(header.hasRefs());
            header.incRef(false);
            EXPECT_TRUE(header.hasRefs());
            EXPECT_EQ(counts(header), std::make_pair(0u, 1u));
            EXPECT_TRUE(header.decRef(false));
            EXPECT_FALSE(header.hasRefs());
            header.incRef(true);
            header.incRef(false);
            EXPECT_FALSE(header.decRef(true));
            EXPECT_TRUE(header.decRef(false));
            // The instance word is never touched.
            EXPECT_EQ(header.m_instance_id, 0x4123);
        }

        TEST(ObjectHeaderTest, DecRefAtZeroIsUnderflowAndChangesNothing)
        {
            o_object_header header;
            const Bytes before = bytesOf(header);
            EXPECT_EQ(test::descOf<InternalException>([&] { header.decRef(false); }), "ref_counter underflow\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { header.decRef(true); }), "ref_counter underflow\n");
            EXPECT_EQ(bytesOf(header), before);
            o_object_header tagged(3, 0);
            EXPECT_EQ(test::descOf<InternalException>([&] { tagged.decRef(false); }), "ref_counter underflow\n");
            EXPECT_EQ(counts(tagged), std::make_pair(3u, 0u));
        }

        TEST(ObjectHeaderTest, CountsAcrossPackedLengthBoundaries)
        {
            // The tag count growing from 1 to 2 bytes moves the object count up.
            o_object_header header(127, 300);
            header.incRef(true);
            EXPECT_EQ(counts(header), std::make_pair(128u, 300u));
            const Bytes grown = bytesOf(header);
            EXPECT_EQ(std::vector<std::uint8_t>(grown.begin() + 2, grown.begin() + 6),
                      (std::vector<std::uint8_t> {0x81, 0x00, 0x82, 0x2C}));
            EXPECT_FALSE(header.decRef(true));
            EXPECT_EQ(counts(header), std::make_pair(127u, 300u));

            // The object count growing in place from 1 to 2 bytes.
            o_object_header objects(5, 127);
            objects.incRef(false);
            EXPECT_EQ(counts(objects), std::make_pair(5u, 128u));
            objects.decRef(false);
            EXPECT_EQ(counts(objects), std::make_pair(5u, 127u));

            struct Case
            {
                unsigned tags;
                unsigned objects;
                bool tag;
                const char *failure;
            };
            const Case cases[] = {
                {2097151, 2097151, true, "ref_counter overflow\n"},
                {2097151, 16383, true, nullptr},
                {2097151, 2097151, false, "packed_int overflow\n"},
                {16383, 2097151, false, nullptr},
                {268435455, 16383, false, "packed_int overflow\n"},
                {16383, 268435455, true, "ref_counter overflow\n"},
            };
            for (const Case &c : cases) {
                o_object_header h(c.tags, c.objects);
                const Bytes before = bytesOf(h);
                if (c.failure) {
                    EXPECT_EQ(test::descOf<InternalException>([&] { h.incRef(c.tag); }), c.failure);
                    EXPECT_EQ(bytesOf(h), before);
                } else {
                    h.incRef(c.tag);
                    EXPECT_EQ(counts(h), std::make_pair(c.tags + c.tag, c.objects + !c.tag));
                }
            }
        }

        TEST(ObjectHeaderTest, LimitsOfTheCounts)
        {
            // Five bytes for the tags leave one byte for the objects.
            o_object_header header(0xFFFFFFFFu, 0);
            const Bytes before = bytesOf(header);
            EXPECT_EQ(test::descOf<InternalException>([&] { header.incRef(true); }), "Too many tag references\n");
            EXPECT_EQ(bytesOf(header), before);
            o_object_header objects(0, 0xFFFFFFFFu);
            EXPECT_EQ(test::descOf<InternalException>([&] { objects.incRef(false); }), "Too many object references\n");
        }

        TEST(ObjectHeaderTest, DamagedCountsAreADecodeErrorNotARead)
        {
            struct Case
            {
                std::array<std::uint8_t, 6> field;
            };
            const Case cases[] = {
                {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},  // the first count runs past the field
                {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80}},  // the second does
                {{0x9F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},  // more than 32 bits
            };
            for (const Case &c : cases) {
                // Bytes after the field that a stray read would take for a count end.
                std::uint8_t record[16] = {};
                std::memcpy(record + 2, c.field.data(), 6);
                auto &header = *reinterpret_cast<o_object_header *>(record);
                const std::function<void()> calls[] = {
                    [&] { header.hasRefs(); },
                    [&] { header.incRef(false); },
                    [&] { header.incRef(true); },
                    [&] { header.decRef(false); },
                    [&] { header.decRef(true); },
                };
                for (const auto &call : calls) {
                    EXPECT_EQ(test::descOf<IOException>(call), "Data decoding error: corrupt data detected\n");
                }
                EXPECT_EQ(0, std::memcmp(record + 2, c.field.data(), 6));
            }
        }

    }
}
