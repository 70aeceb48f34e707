/*
 * Checks the packed integer code against exact bytes. One table of values and encodings drives
 * both the round trip through write, measure and decode and the comparison of the inline shortcuts
 * with the full measure; other tests cover room that is too small, overlong forms, null, truncated
 * buffers and the pair. Encoded input is mostly held in heap blocks of its exact length, so a read
 * past the last byte lands outside the allocation. Failures are compared by description text,
 * which ends in a newline.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/serialization/packed_int.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using packed32 = o_packed_int<unsigned int, false>;
        using nullable32 = o_packed_int<unsigned int, true>;
        using packed64 = o_packed_int<unsigned long, false>;

        // std::byte has no implicit conversion from integers, so a braced list of them needs this
        // cast to become a byte vector.
        std::vector<std::byte> bytes(std::initializer_list<unsigned> values)
        {
            std::vector<std::byte> result;
            for (unsigned v : values) {
                result.push_back(static_cast<std::byte>(v));
            }
            return result;
        }

        // A heap copy of exactly these bytes, so the sanitizer sees any read past them.
        std::unique_ptr<std::byte[]> exactCopy(const std::vector<std::byte> &data)
        {
            auto copy = std::make_unique<std::byte[]>(data.size());
            std::copy(data.begin(), data.end(), copy.get());
            return copy;
        }

        // A value with its expected encodings. The plain one holds for 32 and 64 bits alike,
        // because the width limits the length but doesn't change the groups.
        struct FormRow
        {
            unsigned long value;
            std::vector<std::byte> plain;
            std::vector<std::byte> nullable;  // empty: not used
        };

        const std::vector<FormRow> &formTable()
        {
            // The rows sit on both sides of the first two length steps: 127 and 128, 16383 and
            // 16384. 300 is 2 * 128 + 44, hence 0x82 0x2C; the 32-bit maximum leaves 4 bits for
            // its first group, 0x0F, written as 0x8F with the continuation bit.
            static const std::vector<FormRow> rows = {
                {0, bytes({0x00}), bytes({0x00})},
                {1, bytes({0x01}), bytes({0x01})},
                {127, bytes({0x7F}), bytes({0x80, 0x7F})},
                {128, bytes({0x81, 0x00}), bytes({0x81, 0x00})},
                {255, bytes({0x81, 0x7F}), bytes({0x81, 0x7F})},
                {300, bytes({0x82, 0x2C}), bytes({0x82, 0x2C})},
                {16383, bytes({0xFF, 0x7F}), bytes({0xFF, 0x7F})},
                {16384, bytes({0x81, 0x80, 0x00}), bytes({0x81, 0x80, 0x00})},
                {4294967295ul, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
                {18446744073709551615ul, bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), {}},
            };
            return rows;
        }

        TEST(PackedIntTest, ByteFormTable)
        {
            for (const auto &row : formTable()) {
                SCOPED_TRACE(row.value);
                const auto plain = exactCopy(row.plain);
                std::vector<std::byte> out(row.plain.size());
                std::byte *at = out.data();
                // Just one of the two branches writes, so `at` and `out` can be checked once below
                // for either width.
                if (row.value <= 0xFFFFFFFFul) {
                    const auto v32 = static_cast<unsigned int>(row.value);
                    EXPECT_EQ(packed32::measure(v32), row.plain.size());
                    packed32::write(at, v32, out.data() + out.size());
                    EXPECT_EQ(packed32::safeSizeOf(plain.get()), row.plain.size());
                    EXPECT_EQ(packed32::__const_ref(plain.get()).value(), v32);
                } else {
                    packed64::write(at, row.value, out.data() + out.size());
                }
                // `out` has exactly the expected size, so stopping at its end shows that write
                // moved the cursor by the encoded size.
                EXPECT_EQ(at, out.data() + out.size());
                EXPECT_EQ(out, row.plain);
                EXPECT_EQ(packed64::measure(row.value), row.plain.size());
                EXPECT_EQ(packed64::safeSizeOf(plain.get()), row.plain.size());
                EXPECT_EQ(packed64::__const_ref(plain.get()).value(), row.value);

                if (!row.nullable.empty()) {
                    const auto v32 = static_cast<unsigned int>(row.value);
                    // The constructor takes no end pointer and relies on measure for its room: 127
                    // needs 2 bytes here but 1 in the plain form.
                    std::vector<std::byte> built(nullable32::measure(v32));
                    ASSERT_EQ(built.size(), row.nullable.size());
                    new (built.data()) nullable32(v32);
                    EXPECT_EQ(built, row.nullable);
                    const auto copy = exactCopy(row.nullable);
                    EXPECT_EQ(nullable32::safeSizeOf(copy.get()), row.nullable.size());
                    // decodeNullable advances the cursor it is given, so a separate one is used
                    // and the start stays available for the comparison.
                    const std::byte *cursor = copy.get();
                    EXPECT_EQ(nullable32::decodeNullable(cursor), v32);
                    EXPECT_EQ(cursor, copy.get() + row.nullable.size());
                    EXPECT_EQ(nullable32::__const_ref(copy.get()).value(), std::optional<unsigned>(v32));
                }
            }
        }

        TEST(PackedIntTest, WriteMustFitBeforeEnd)
        {
            for (unsigned value : {0u, 300u, 4294967295u}) {
                const std::size_t size = packed32::measure(value);
                // The 0xEE fill makes a partial write visible: after the refusal the whole vector
                // must still hold it.
                std::vector<std::byte> out(size + 1, std::byte{0xEE});
                std::byte *at = out.data();
                // One byte short of the need. For 0, which takes one byte, this equals the start,
                // so the room is zero.
                const std::byte *short_end = out.data() + size - 1;
                EXPECT_EQ(test::descOf<InternalException>([&] { packed32::write(at, value, short_end); }),
                          "packed_int overflow\n");
                EXPECT_EQ(at, out.data());
                EXPECT_EQ(out, std::vector<std::byte>(size + 1, std::byte{0xEE}));
                // The same write succeeds with exactly enough room, which pins the comparison in
                // write to `< size`.
                packed32::write(at, value, out.data() + size);
                EXPECT_EQ(at, out.data() + size);
            }
        }

        TEST(PackedIntTest, OverlongFormsAreBadData)
        {
            struct Row
            {
                std::vector<std::byte> data;
                bool wide;
            };
            // In the full-width rows the first group is one above the limit: 0x90 carries 16 where
            // 32 bits allow 15, and 0x82 carries 2 where 64 bits allow 1.
            const Row rows[] = {
                // continuation still set on the last byte the width allows
                {bytes({0x81, 0x80, 0x80, 0x80, 0x80}), false},
                {bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), true},
                // full width, but the value needs more bits than the width has
                {bytes({0x90, 0x80, 0x80, 0x80, 0x00}), false},
                {bytes({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true},
            };
            // The width check comes before assertBound: after 5 continuation bytes n becomes 6 and
            // "bad data" is thrown without asking the buffer for a sixth byte, so this callback
            // must not run.
            std::function<void()> callback = [] { FAIL() << "bounded measure passed the width limit"; };
            for (const auto &row : rows) {
                const auto copy = exactCopy(row.data);
                const const_bounded_buf_t buf(callback, copy.get(), copy.get() + row.data.size());
                if (row.wide) {
                    EXPECT_EQ(test::descOf<InternalException>([&] { packed64::safeSizeOf(copy.get()); }), "bad data\n");
                    EXPECT_EQ(test::descOf<InternalException>([&] { packed64::safeSizeOf(buf); }), "bad data\n");
                } else {
                    EXPECT_EQ(test::descOf<InternalException>([&] { packed32::safeSizeOf(copy.get()); }), "bad data\n");
                    EXPECT_EQ(test::descOf<InternalException>([&] { packed32::safeSizeOf(buf); }), "bad data\n");
                    // The nullable form has the same width limits, as its special bytes for null
                    // and 127 change nothing in how the length is found.
                    EXPECT_EQ(test::descOf<InternalException>([&] { nullable32::safeSizeOf(copy.get()); }),
                              "bad data\n");
                }
            }
        }

        // The inline forms (sizeOf, readChecked) must answer, and fail, exactly as
        // the measure does: the one-byte shortcut may skip none of its checks.
        TEST(PackedIntTest, InlineFormsAgreeWithTheMeasure)
        {
            for (const auto &row : formTable()) {
                SCOPED_TRACE(row.value);
                const auto plain = exactCopy(row.plain);
                EXPECT_EQ(packed64::__const_ref(plain.get()).sizeOf(), row.plain.size());
                const std::byte *at64 = plain.get();
                EXPECT_EQ(packed64::readChecked(at64), row.value);
                EXPECT_EQ(at64, plain.get() + row.plain.size());
                // Larger values have no 32-bit form to compare.
                if (row.value > 0xFFFFFFFFul) {
                    continue;
                }
                EXPECT_EQ(packed32::__const_ref(plain.get()).sizeOf(), row.plain.size());
                const std::byte *at = plain.get();
                EXPECT_EQ(packed32::readChecked(at), row.value);
                EXPECT_EQ(at, plain.get() + row.plain.size());
            }
            // Null has no continuation bit, so the one-byte shortcut covers it too.
            const auto null_byte = exactCopy(bytes({0x7F}));
            EXPECT_EQ(nullable32::__const_ref(null_byte.get()).sizeOf(), 1u);

            const std::vector<std::byte> overlong32[] = {bytes({0x81, 0x80, 0x80, 0x80, 0x80}),
                                                         bytes({0x90, 0x80, 0x80, 0x80, 0x00})};
            for (const auto &data : overlong32) {
                const auto copy = exactCopy(data);
                const std::byte *at = copy.get();
                EXPECT_EQ(test::descOf<InternalException>([&] { packed32::readChecked(at); }), "bad data\n");
                // readChecked measures before it reads, so a refused form leaves the cursor at its
                // start.
                EXPECT_EQ(at, copy.get());
                EXPECT_EQ(test::descOf<InternalException>([&] { packed32::__const_ref(copy.get()).sizeOf(); }),
                          "bad data\n");
            }
            const auto overlong64 = exactCopy(bytes({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
            const std::byte *at = overlong64.get();
            EXPECT_EQ(test::descOf<InternalException>([&] { packed64::readChecked(at); }), "bad data\n");
        }

        TEST(PackedIntTest, NullableNull)
        {
            const auto copy = exactCopy(bytes({0x7F}));
            EXPECT_EQ(nullable32::safeSizeOf(copy.get()), 1u);
            EXPECT_EQ(nullable32::measure(std::nullopt), 1u);
            EXPECT_TRUE(nullable32::__const_ref(copy.get()).isNull());
            EXPECT_EQ(nullable32::__const_ref(copy.get()).value(), std::nullopt);
            const std::byte *at = copy.get();
            EXPECT_EQ(test::descOf<InternalException>([&] { nullable32::decodeNullable(at); }),
                      "packed_int unable to decode null\n");
            // The null test comes before read, the step that moves the cursor.
            EXPECT_EQ(at, copy.get());
            // Null measures 1, so a single byte is room enough.
            std::byte built{0};
            new (&built) nullable32(std::nullopt);
            EXPECT_EQ(built, std::byte{0x7F});
        }

        TEST(PackedIntTest, BoundedMeasureStopsAtEnd)
        {
            int calls = 0;
            std::function<void()> callback = [&] {
                ++calls;
                throw std::runtime_error("overrun");
            };
            const auto data = bytes({0x81, 0x80, 0x80});
            const auto copy = exactCopy(data);
            // Lengths 0, 1 and 2 fail when the next byte is asked for. At length 3 the data is all
            // there, but its last byte still has the continuation bit, so a fourth is asked for:
            // four callbacks in total.
            for (std::size_t len = 0; len <= data.size(); ++len) {
                const const_bounded_buf_t buf(callback, copy.get(), copy.get() + len);
                EXPECT_THROW(packed32::safeSizeOf(buf), std::runtime_error) << len;
            }
            EXPECT_EQ(calls, 4);
            const auto ok = exactCopy(bytes({0x81, 0x00}));
            EXPECT_EQ(packed32::safeSizeOf(const_bounded_buf_t(callback, ok.get(), ok.get() + 2)), 2u);
            // Still 4: the byte 0x00 ends the number, so nothing past the second byte was
            // requested.
            EXPECT_EQ(calls, 4);
        }

        TEST(PackedIntTest, Pair)
        {
            using pair_t = o_packed_int_pair<unsigned int, unsigned long>;
            ASSERT_EQ(pair_t::measure(300, 5), 3u);
            // 300 takes 2 bytes and 5 takes 1, with no padding between them.
            auto storage = std::make_unique<std::byte[]>(3);
            auto *pair = new (storage.get()) pair_t(300, 5);
            EXPECT_EQ(std::vector<std::byte>(storage.get(), storage.get() + 3), bytes({0x82, 0x2C, 0x05}));
            EXPECT_EQ(pair->value(), (std::pair<unsigned int, unsigned long>(300, 5)));
            EXPECT_EQ(pair->sizeOf(), 3u);
            std::function<void()> callback = [] { throw std::runtime_error("overrun"); };
            EXPECT_EQ(pair_t::safeSizeOf(const_bounded_buf_t(callback, storage.get(), storage.get() + 3)), 3u);
            // Two bytes satisfy the first number; the second then starts at the end of the buffer
            // and must fail there, through the bound that buf.after carries on.
            EXPECT_THROW(pair_t::safeSizeOf(const_bounded_buf_t(callback, storage.get(), storage.get() + 2)),
                         std::runtime_error);
        }

    }
}
