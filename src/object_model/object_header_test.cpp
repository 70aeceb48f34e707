/*
 * Pins down how an object header counts references, at the level of its ten raw bytes. The tests
 * construct a header, or lay one over bytes set by hand, call incRef and decRef, and compare the
 * decoded counts or the whole record. The in-place shortcuts of those two methods are held against
 * ReferenceHeader, a model that decodes and rewrites the counts through the field's own
 * operations; both must agree byte for byte. Several failing calls are followed by a comparison
 * with the earlier bytes, because an error must leave the record as it was.
 */
#include "object_model/object_header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <vector>

#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {
        using Bytes = std::array<std::uint8_t, 10>;

        // Copies the raw object, so it also shows the bytes behind the counts, which get() does
        // not report. The header is packed, so there is no padding among the ten.
        Bytes bytesOf(const o_object_header &header)
        {
            Bytes bytes;
            std::memcpy(bytes.data(), &header, 10);
            return bytes;
        }

        // Tag count first, object count second. This is the full decode, so it throws on damaged
        // bytes.
        std::pair<unsigned, unsigned> counts(const o_object_header &header) { return header.m_ref_counter.get(); }

        TEST(ObjectHeaderTest, FreshHeaderBytesAndOneReferenceThere)
        {
            // Every byte is set, whatever the storage held before.
            alignas(o_object_header) std::uint8_t record[10];
            std::memset(record, 0xEE, sizeof(record));
            auto &header = *new (record) o_object_header(0, 0, 0x4123);
            // Two reserved bytes, six for the counts, then the instance word with its low byte
            // first. Counts of 0 take one byte each, and the four bytes behind them must be
            // cleared too.
            EXPECT_EQ(bytesOf(header), (Bytes {0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x41}));
            EXPECT_FALSE(header.hasRefs());
            header.incRef(false);
            EXPECT_TRUE(header.hasRefs());
            EXPECT_EQ(counts(header), std::make_pair(0u, 1u));
            EXPECT_TRUE(header.decRef(false));
            EXPECT_FALSE(header.hasRefs());
            header.incRef(true);
            header.incRef(false);
            // An object reference is still held, so dropping the tag returns false; only the call
            // that brings both counts to 0 returns true.
            EXPECT_FALSE(header.decRef(true));
            EXPECT_TRUE(header.decRef(false));
            // The instance word is never touched.
            EXPECT_EQ(header.m_instance_id, 0x4123);
        }

        TEST(ObjectHeaderTest, DecRefAtZeroIsUnderflowAndChangesNothing)
        {
            o_object_header header;
            const Bytes before = bytesOf(header);
            // A count byte of 0 is kept off the in-place route, where it would wrap to 0xFF. The
            // full decode then finds the zero and throws before any write.
            EXPECT_EQ(test::descOf<InternalException>([&] { header.decRef(false); }), "ref_counter underflow\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { header.decRef(true); }), "ref_counter underflow\n");
            EXPECT_EQ(bytesOf(header), before);
            // The two kinds do not cover for each other: three tag references do not make up for a
            // missing object reference.
            o_object_header tagged(3, 0);
            EXPECT_EQ(test::descOf<InternalException>([&] { tagged.decRef(false); }), "ref_counter underflow\n");
            EXPECT_EQ(counts(tagged), std::make_pair(3u, 0u));
        }

        TEST(ObjectHeaderTest, CountsAcrossPackedLengthBoundaries)
        {
            // The tag count growing from 1 to 2 bytes moves the object count up.
            o_object_header header(127, 300);
            // 127 is 0x7F, the largest one-byte count, and 300 is 0x82 0x2C. At 128 the tags need
            // 0x81 0x00, so the object count has to shift from byte 1 of the field to byte 2. The
            // decrement below shifts it back.
            header.incRef(true);
            EXPECT_EQ(counts(header), std::make_pair(128u, 300u));
            const Bytes grown = bytesOf(header);
            EXPECT_EQ(std::vector<std::uint8_t>(grown.begin() + 2, grown.begin() + 6),
                      (std::vector<std::uint8_t> {0x81, 0x00, 0x82, 0x2C}));
            EXPECT_FALSE(header.decRef(true));
            EXPECT_EQ(counts(header), std::make_pair(127u, 300u));

            // The object count growing in place from 1 to 2 bytes.
            o_object_header objects(5, 127);
            // 0x7F cannot be raised in place, since 0x80 would say that more bytes follow. The
            // count is rewritten as 0x81 0x00, and the tag byte in front stays where it is.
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
            // At 7 bits a byte, 16383 takes two bytes, 2097151 three and 268435455 four, and one
            // more adds a byte to each. In the first row 3 + 3 becomes 4 + 3 = 7, past the field's
            // 6; in the second 3 + 2 becomes 4 + 2 = 6 and fits. The message depends on the route:
            // tags go through setFirst, objects through the bounded write.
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
                    // The bool adds as 0 or 1, so the expected pair is raised only in the count
                    // that c.tag selects.
                    EXPECT_EQ(counts(h), std::make_pair(c.tags + c.tag, c.objects + !c.tag));
                }
            }
        }

        TEST(ObjectHeaderTest, LimitsOfTheCounts)
        {
            // Five bytes for the tags leave one byte for the objects.
            o_object_header header(0xFFFFFFFFu, 0);
            const Bytes before = bytesOf(header);
            // The limit is checked before the write; without that, tags + 1 would wrap to 0 and
            // the references would be lost.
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
            // In the last row 0x9F contributes 0x1F << 28, whose top bit is bit 32, one too many
            // for the count.
            const Case cases[] = {
                {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},  // the first count runs past the field
                {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80}},  // the second does
                {{0x9F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},  // more than 32 bits
            };
            for (const Case &c : cases) {
                // Bytes after the field that a stray read would take for a count end.
                std::uint8_t record[16] = {};
                std::memcpy(record + 2, c.field.data(), 6);
                // The header is packed to an alignment of 1, so it can lie over a plain byte
                // array. No constructor runs, as that would replace the damaged counts.
                auto &header = *reinterpret_cast<o_object_header *>(record);
                // The calls run one after another on the same record, so each must fail without
                // repairing or changing the counts for the next.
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


        // The counts as the field's own operations change them, byte for byte: what
        // a header's increments and decrements must leave, whatever way they take.
        struct ReferenceHeader
        {
            // The only member, so the model has the same bytes as a header and can be laid over a
            // record in the same way.
            o_object_header m_header;

            // Makes no limit or underflow check of its own, so callers must not lower a count that
            // is 0. delta is converted to unsigned, where adding -1 wraps round to a subtraction:
            // 5 + (-1) gives 4.
            void change(bool tag, int delta)
            {
                auto &counter = m_header.m_ref_counter;
                const auto [tags, objects] = counter.get();
                if (tag) {
                    counter.setFirst(tags + delta);
                    return;
                }
                // The object count starts where the tag count ends, so its place is found anew for
                // each change; end() keeps the write within the field.
                std::byte *at = counter.secondAt();
                o_packed_int<unsigned int>::write(at, objects + delta, counter.end());
            }
        };

        TEST(ObjectHeaderTest, SeededCountsMatchTheFieldOperationsByteForByte)
        {
            // Counts near the one-byte limit, where a short way would stop applying,
            // and counts a few steps from 0, where decrements report the last one.
            std::mt19937 rng(20261217);
            // 16384 takes three bytes, and 40 steps cannot bring a count near 2097152, where it
            // would need a fourth. Two counts therefore always fit in the 6 bytes, and no step
            // overflows.
            const unsigned starts[] = {0, 1, 2, 125, 126, 127, 128, 129, 16383, 16384};
            // The seed is fixed, so a round and step named in a failure come up again on the next
            // run.
            for (int round = 0; round < 400; ++round) {
                const unsigned tags = starts[rng() % std::size(starts)];
                const unsigned objects = starts[rng() % std::size(starts)];
                // Stale bytes behind the counts must stay as they are.
                alignas(o_object_header) std::uint8_t record[10];
                alignas(o_object_header) std::uint8_t model_record[10];
                auto &header = *new (record) o_object_header(tags, objects, 0x1234);
                auto &model = *new (model_record) ReferenceHeader {o_object_header(tags, objects, 0x1234)};
                using Packed = o_packed_int<unsigned int>;
                // Byte 7 of the record is the last of the field. It is free only while the counts
                // take fewer than 6 bytes; at 3 + 3 it belongs to the object count. Both records
                // get the same value, or they would differ from the start.
                if (Packed::plainSize(tags) + Packed::plainSize(objects) < 6) {
                    record[7] = model_record[7] = static_cast<std::uint8_t>(rng());
                }
                for (int step = 0; step < 40; ++step) {
                    const bool tag = rng() % 2 == 0;
                    const auto [model_tags, model_objects] = model.m_header.m_ref_counter.get();
                    const unsigned count = tag ? model_tags : model_objects;
                    // A count at 0 is raised whatever the draw, so no step meets the underflow
                    // error.
                    if (rng() % 2 == 0 || count == 0) {
                        header.incRef(tag);
                        model.change(tag, 1);
                    } else {
                        const bool last = header.decRef(tag);
                        model.change(tag, -1);
                        // The model must have changed already, since decRef reports whether
                        // references remain after the step.
                        EXPECT_EQ(last, !model.m_header.hasRefs());
                    }
                    ASSERT_EQ(bytesOf(header), bytesOf(model.m_header)) << "round " << round << " step " << step;
                }
            }
        }

        TEST(ObjectHeaderTest, AnObjectCountIncrementsAsTheFieldWouldRewriteIt)
        {
            // Object counts at every group boundary (a class's instance count climbs
            // through them all), behind first counts of one and of two bytes.
            const unsigned objects_cases[] = {126,     127,     128,      254,       255,       256,      16382,
                                              16383,   16384,   2097150,  2097151,   2097152,   268435454, 268435455,
                                              268435456u};
            // Tags up to 127 leave the in-place route open, while 128 takes two bytes and forces
            // the rewrite. An object count of 16382 is 0xFF 0x7E and can become 0xFF 0x7F in
            // place; 16383 has to grow to 0x81 0x80 0x00.
            for (const unsigned tags : {0u, 1u, 126u, 127u, 128u}) {
                for (const unsigned objects : objects_cases) {
                    using Packed = o_packed_int<unsigned int>;
                    // Sized after the increment: 128 tags with 268435455 objects would need 2 + 5
                    // = 7 bytes and throw.
                    if (Packed::plainSize(tags) + Packed::plainSize(objects + 1) > 6) {
                        continue;
                    }
                    alignas(o_object_header) std::uint8_t record[10];
                    alignas(o_object_header) std::uint8_t model_record[10];
                    auto &header = *new (record) o_object_header(tags, objects, 0x4321);
                    auto &model = *new (model_record) ReferenceHeader {o_object_header(tags, objects, 0x4321)};
                    // Sized before the increment. A count that grows into the last byte must
                    // replace 0xA5 in both records, and one that stays shorter must leave it.
                    if (Packed::plainSize(tags) + Packed::plainSize(objects) < 6) {
                        record[7] = model_record[7] = 0xA5;
                    }
                    header.incRef(false);
                    model.change(false, 1);
                    EXPECT_EQ(bytesOf(header), bytesOf(model.m_header)) << tags << " " << objects;
                    EXPECT_EQ(counts(header), std::make_pair(tags, objects + 1));
                }
            }
        }

        TEST(ObjectHeaderTest, AnObjectCountWithAnEmptyLeadingGroupIsRewrittenWhole)
        {
            // Readable, though never written so: the increment writes the count anew,
            // as the field's own operations do, rather than bump its last group.
            const std::array<std::uint8_t, 6> fields[] = {
                {0x00, 0x80, 0x85, 0x00, 0x00, 0x00},
                {0x03, 0x80, 0x81, 0x05, 0x00, 0x00},
                {0x00, 0x80, 0x80, 0x80, 0x07, 0x00},
            };
            for (const auto &field : fields) {
                alignas(o_object_header) std::uint8_t record[10] = {};
                alignas(o_object_header) std::uint8_t model_record[10] = {};
                std::memcpy(record + 2, field.data(), 6);
                std::memcpy(model_record + 2, field.data(), 6);
                auto &header = *reinterpret_cast<o_object_header *>(record);
                auto &model = *reinterpret_cast<ReferenceHeader *>(model_record);
                const auto before = counts(header);
                // In the second row 0x80 0x81 0x05 reads as 128 + 5 = 133. The rewrite stores 134
                // as 0x81 0x06; raising the last byte would leave 0x80 0x81 0x06, the same count
                // in other bytes.
                header.incRef(false);
                model.change(false, 1);
                EXPECT_EQ(bytesOf(header), bytesOf(model.m_header));
                EXPECT_EQ(counts(header), std::make_pair(before.first, before.second + 1));
            }
        }

        TEST(ObjectHeaderTest, ADamagedSecondCountBehindAOneByteFirstIsStillRefused)
        {
            // One-byte first counts at the edges of the short way, the second count's
            // byte running on past the field.
            for (const std::uint8_t first : {0x00, 0x01, 0x7E, 0x7F}) {
                std::uint8_t record[16] = {};
                const std::uint8_t field[6] = {first, 0x80, 0x80, 0x80, 0x80, 0x80};
                std::memcpy(record + 2, field, 6);
                auto &header = *reinterpret_cast<o_object_header *>(record);
                // The in-place decrement needs a byte above 0 and the increment one below 0x7F, so
                // the chosen first bytes fall on both sides of each test. A tag step would change
                // only the first byte, yet 0x80 in the second sends it to the full decode, which
                // refuses the field.
                for (const bool tag : {true, false}) {
                    EXPECT_EQ(test::descOf<IOException>([&] { header.incRef(tag); }),
                              "Data decoding error: corrupt data detected\n");
                    EXPECT_EQ(test::descOf<IOException>([&] { header.decRef(tag); }),
                              "Data decoding error: corrupt data detected\n");
                }
                EXPECT_EQ(0, std::memcmp(record + 2, field, 6));
            }
        }
    }
}
