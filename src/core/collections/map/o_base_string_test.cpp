/*
 * Tests the stored string record: its exact bytes, reading it in place, measuring damaged input
 * and ordering keys. The build helper makes records in allocations of exactly the measured size
 * and returns them as byte vectors, which the tests then read through a cast to the record type,
 * so each vector must outlive the references into it. Damaged bytes are copied into exact
 * allocations as well, so a read past the end leaves the allocation. Failures are compared by
 * exception type and text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/collections/map/o_base_string.hpp"
#include "core/memory/config.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using str_t = str_ptr<ansi_iterator, ansi_char_traits<ansi_char_table>>;
        using o_string = o_base_string<str_t, false>;
        using o_nullable_string = o_base_string<str_t, true>;
        using bytes_t = std::vector<std::uint8_t>;

        const std::string kDecodeError = "Data decoding error: corrupt data detected\n";

        // Taking the field by value lets calls nest: prefixed(prefixed({0x03}, "abc"), "VALUE123")
        // puts further bytes after a finished string.
        bytes_t prefixed(bytes_t field, const std::string &text)
        {
            field.insert(field.end(), text.begin(), text.end());
            return field;
        }

        // Builds the record in an allocation of exactly its measure, so that writing
        // one byte too many is an overrun.
        template <typename RecordT, typename... Args> bytes_t build(Args &&...args)
        {
            // The arguments are used twice, for measuring and for building, so they are passed as
            // lvalues and not forwarded.
            const std::size_t size = RecordT::measure(args...);
            auto buffer = std::make_unique<std::byte[]>(size);
            const auto *record = new (buffer.get()) RecordT(args...);
            // Three answers have to agree: measure() before the bytes exist, sizeOf() on the
            // record and the unbounded safeSizeOf() on its raw address.
            EXPECT_EQ(record->sizeOf(), size);
            EXPECT_EQ(RecordT::safeSizeOf(buffer.get()), size);
            const auto *first = reinterpret_cast<const std::uint8_t *>(buffer.get());
            return bytes_t(first, first + size);
        }

        // Copies bytes into an allocation of exactly their size.
        std::unique_ptr<std::byte[]> exact(const bytes_t &bytes)
        {
            auto result = std::make_unique<std::byte[]>(bytes.size());
            // An empty vector's data() may be null, which memcpy need not accept even for zero
            // bytes; the caller still gets a non-null pointer to a zero-length array.
            if (!bytes.empty()) {
                std::memcpy(result.get(), bytes.data(), bytes.size());
            }
            return result;
        }

        TEST(BaseString, LengthFieldThenBytes)
        {
            struct Case
            {
                std::string text;
                bytes_t plain;
                bytes_t nullable;
            };
            // The length is stored in groups of seven bits, highest first, with the top bit set on
            // all but the last byte: 300 is 2 * 128 + 44, giving 0x82 0x2C, and 16384 is 1 * 128 *
            // 128, giving 0x81 0x80 0x00. Lengths 126 to 128 straddle the step from one byte to
            // two, which the nullable form takes one length earlier.
            const std::vector<Case> cases = {
                {"", {0x00}, {0x00}},
                {"abc", prefixed({0x03}, "abc"), prefixed({0x03}, "abc")},
                {std::string(126, 'x'), prefixed({0x7E}, std::string(126, 'x')), prefixed({0x7E}, std::string(126, 'x'))},
                // 127 is the one length whose nullable form differs: 0x7F alone is null
                {std::string(127, 'x'), prefixed({0x7F}, std::string(127, 'x')),
                 prefixed({0x80, 0x7F}, std::string(127, 'x'))},
                {std::string(128, 'y'), prefixed({0x81, 0x00}, std::string(128, 'y')),
                 prefixed({0x81, 0x00}, std::string(128, 'y'))},
                {std::string(300, 'z'), prefixed({0x82, 0x2C}, std::string(300, 'z')),
                 prefixed({0x82, 0x2C}, std::string(300, 'z'))},
                {std::string(16384, 'q'), prefixed({0x81, 0x80, 0x00}, std::string(16384, 'q')),
                 prefixed({0x81, 0x80, 0x00}, std::string(16384, 'q'))},
                {std::string("a\0b", 3), prefixed({0x03}, std::string("a\0b", 3)), prefixed({0x03}, std::string("a\0b", 3))},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE("length " + std::to_string(c.text.size()));
                EXPECT_EQ(build<o_string>(c.text), c.plain);
                EXPECT_EQ(build<o_nullable_string>(c.text), c.nullable);
                // The other constructors must give the same bytes; the pointer form takes the size
                // as given and so keeps the zero byte in "a\0b".
                EXPECT_EQ(build<o_string>(c.text.data(), c.text.size()), c.plain);
                EXPECT_EQ(build<o_string>(str_t(c.text)), c.plain);
                EXPECT_EQ(build<o_nullable_string>(str_t(c.text)), c.nullable);
            }
        }

        TEST(BaseString, ZeroTerminatedInput)
        {
            // Up to the first zero byte; a null pointer is empty, or null when nullable.
            const char with_nul[] = "ab\0cd";
            // measure() and the constructor both use strlen here, so the size leaves out
            // everything from the zero byte on: two of the five characters are stored.
            EXPECT_EQ(build<o_string>(static_cast<const char *>(with_nul)), prefixed({0x02}, "ab"));
            EXPECT_EQ(build<o_string>(static_cast<const char *>(nullptr)), (bytes_t{0x00}));
            // Null and empty stay apart only in the nullable form: 0x7F for the null pointer, 0x00
            // for "".
            EXPECT_EQ(build<o_nullable_string>(static_cast<const char *>(nullptr)), (bytes_t{0x7F}));
            EXPECT_EQ(build<o_nullable_string>(""), (bytes_t{0x00}));
            EXPECT_EQ(build<o_string>(str_t(static_cast<const char *>(nullptr))), (bytes_t{0x00}));
        }

        TEST(BaseString, ReadsBackInPlace)
        {
            // Zero bytes and bytes above 0x7F are both in here, and 256 bytes need a two-byte
            // length field (0x82 0x00), so data() starts at offset 2.
            std::string every_byte;
            for (int c = 0; c < 256; ++c) {
                every_byte.push_back(static_cast<char>(c));
            }
            // The string of 127 bytes gives a plain record whose first byte is 0x7F, the null mark
            // of the nullable form; isNull() has to be false for it in both forms.
            for (const std::string &text : {std::string(), std::string("abc"), std::string(127, '\x7F'), every_byte}) {
                SCOPED_TRACE("length " + std::to_string(text.size()));
                const bytes_t plain = build<o_string>(text);
                const auto *stored = reinterpret_cast<const o_string *>(plain.data());
                EXPECT_EQ(stored->toString(), text);
                EXPECT_EQ(stored->size(), text.size());
                EXPECT_FALSE(stored->isNull());
                EXPECT_EQ(static_cast<const void *>(&stored->length()), static_cast<const void *>(plain.data()));
                EXPECT_EQ(stored->data(), reinterpret_cast<const char *>(plain.data() + stored->length().sizeOf()));

                const bytes_t nullable = build<o_nullable_string>(text);
                const auto *stored_n = reinterpret_cast<const o_nullable_string *>(nullable.data());
                EXPECT_EQ(stored_n->toString(), text);
                EXPECT_FALSE(stored_n->isNull());
            }
            const bytes_t null_bytes = {0x7F};
            const auto *null_string = reinterpret_cast<const o_nullable_string *>(null_bytes.data());
            EXPECT_TRUE(null_string->isNull());
            EXPECT_EQ(null_string->size(), 0u);
            EXPECT_TRUE(null_string->get().empty());
            EXPECT_EQ(null_string->sizeOf(), 1u);
        }

        // ---- measuring damaged bytes ----

        TEST(BaseString, BoundedMeasureKeepsInsideTheBuffer)
        {
            struct Case
            {
                bytes_t bytes;
                std::size_t size;  // 0: refused by the decode error
                std::size_t length = 0;
            };
            // 0x8F 0xFF 0xFF 0xFF 0x7F is a well-formed field for 2^32 - 1, the largest 32-bit
            // length, so it is the bounds check that has to refuse it, with two bytes behind it.
            // {0x7F, 'a'} means length 127 here, as the plain form has no null, and the empty
            // buffer fails on the first length byte.
            const std::vector<Case> cases = {
                {{0x00}, 1, 0},
                {prefixed({0x03}, "abc"), 4, 3},
                {prefixed({0x81, 0x00}, std::string(128, 'y')), 130, 128},
                // the string runs one byte past the buffer
                {prefixed({0x03}, "ab"), 0},
                // the length field itself runs past the buffer
                {{0x81}, 0},
                {{0x81, 0x80}, 0},
                // a damaged length far beyond the record
                {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}, 0},
                {{0x7F, 'a'}, 0},
                {{}, 0},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c.bytes));
                auto buffer = exact(c.bytes);
                const_bounded_buf_t buf(Settings::m_decode_error, buffer.get(), buffer.get() + c.bytes.size());
                // Zero can stand for a refusal because even the empty string takes one byte.
                if (c.size) {
                    EXPECT_EQ(o_string::safeSizeOf(buf), c.size);
                    EXPECT_EQ(o_string::safeGet(buffer.get(), c.bytes.size()).size(), c.length);
                } else {
                    EXPECT_EQ(test::descOf<IOException>([&] { o_string::safeSizeOf(buf); }), kDecodeError);
                    EXPECT_EQ(test::descOf<IOException>([&] { o_string::safeGet(buffer.get(), c.bytes.size()); }),
                              kDecodeError);
                }
            }
        }

        // The second value is 16 * 2^28 = 2^32, one more than 32 bits can hold. Both inputs are
        // six bytes long, one more than the longest field, so the bounds are not what fails, and
        // the error is "bad data" with or without a bounded buffer.
        TEST(BaseString, OverlongLengthFieldIsBadData)
        {
            // Five bytes that all continue, and a five-byte value above 32 bits.
            for (const bytes_t &bytes : {bytes_t{0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                                         bytes_t{0x90, 0x80, 0x80, 0x80, 0x00, 0x00}}) {
                SCOPED_TRACE(::testing::PrintToString(bytes));
                auto buffer = exact(bytes);
                const_bounded_buf_t buf(Settings::m_decode_error, buffer.get(), buffer.get() + bytes.size());
                EXPECT_EQ(test::descOf<InternalException>([&] { o_string::safeSizeOf(buf); }), "bad data\n");
                EXPECT_EQ(test::descOf<InternalException>([&] { o_string::safeSizeOf(buffer.get()); }), "bad data\n");
            }
        }

        TEST(BaseString, NullableBoundedMeasure)
        {
            struct Case
            {
                bytes_t bytes;
                std::size_t size;
            };
            // Null ends with its own byte, so bytes after 0x7F are not counted. The 127-byte
            // string needs 2 + 127 = 129 bytes; with 126 characters present it is one short.
            const std::vector<Case> cases = {
                {{0x7F}, 1},
                {{0x7F, 'a', 'b'}, 1},
                {prefixed({0x80, 0x7F}, std::string(127, 'x')), 129},
                {prefixed({0x80, 0x7F}, std::string(126, 'x')), 0},
                {{0x80}, 0},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c.bytes));
                auto buffer = exact(c.bytes);
                const_bounded_buf_t buf(Settings::m_decode_error, buffer.get(), buffer.get() + c.bytes.size());
                if (c.size) {
                    EXPECT_EQ(o_nullable_string::safeSizeOf(buf), c.size);
                } else {
                    EXPECT_EQ(test::descOf<IOException>([&] { o_nullable_string::safeSizeOf(buf); }), kDecodeError);
                }
            }
            auto null_only = exact({0x7F});
            // As a view, null can no longer be told from an empty string.
            EXPECT_TRUE(o_nullable_string::safeGet(null_only.get(), 1).empty());
        }

        TEST(BaseString, SafeGetViewsTheStoredBytes)
        {
            // A key at the end of a record, with bytes after it that belong to the record.
            const bytes_t record = prefixed(prefixed({0x03}, "abc"), "VALUE123");
            auto buffer = exact(record);
            // The limit is the end of the whole record, 12 bytes, and not the end of the key, so
            // the 8 bytes after the key neither fail the check nor enter the view.
            const str_t key = o_string::safeGet(buffer.get(), record.size());
            EXPECT_EQ(key.toString(), "abc");
            // The view points just past the one-byte length in the buffer, so it is good only
            // while the buffer lives.
            EXPECT_EQ(key.begin(), reinterpret_cast<const char *>(buffer.get()) + 1);
        }

        // ---- key order ----

        // Ascending under the key order: unsigned bytes, a proper prefix first.
        const std::vector<std::string> kOrdered = {
            "",
            std::string("\0", 1),
            std::string("\0\0", 2),
            "Zebra",
            "a",
            std::string("a\0b", 3),
            "ab",
            "abc",
            "abd",
            "apple",
            "z",
            "\x7F",
            "\x80",
            "\xC3\xA9t\xC3\xA9",
            "\xFF",
        };

        // The list is strictly ascending, so its indexes give the expected answer for all pairs; i
        // == j covers equal keys, where less must be false.
        TEST(BaseString, KeyOrderBetweenEveryKindOfKey)
        {
            const o_string::comp_t less;
            std::vector<bytes_t> stored;
            for (const auto &text : kOrdered) {
                stored.push_back(build<o_string>(text));
            }
            auto as_stored = [&](std::size_t i) -> const o_string & {
                return *reinterpret_cast<const o_string *>(stored[i].data());
            };
            for (std::size_t i = 0; i < kOrdered.size(); ++i) {
                for (std::size_t j = 0; j < kOrdered.size(); ++j) {
                    SCOPED_TRACE(::testing::PrintToString(kOrdered[i]) + " vs " + ::testing::PrintToString(kOrdered[j]));
                    const bool expected = i < j;
                    const std::string &a = kOrdered[i];
                    const std::string &b = kOrdered[j];
                    EXPECT_EQ(less(a, b), expected);
                    EXPECT_EQ(less(a, as_stored(j)), expected);
                    EXPECT_EQ(less(as_stored(i), b), expected);
                    EXPECT_EQ(less(as_stored(i), as_stored(j)), expected);
                    EXPECT_EQ(less(str_t(a), as_stored(j)), expected);
                    EXPECT_EQ(less(as_stored(i), str_t(b)), expected);
                }
            }
        }

        TEST(BaseString, ZeroTerminatedKeysStopAtTheirZeroByte)
        {
            const o_string::comp_t less;
            // The explicit count of 3 keeps the zero byte, which construction from the bare
            // literal would cut off.
            const bytes_t a_nul_b = build<o_string>(std::string("a\0b", 3));
            const auto &stored = *reinterpret_cast<const o_string *>(a_nul_b.data());
            // "a" as a C string is a proper prefix of the stored "a\0b".
            EXPECT_TRUE(less("a", stored));
            EXPECT_FALSE(less(stored, "a"));
            // The null pointer and "" are the empty key, equal to the stored empty string.
            const bytes_t empty = build<o_string>("");
            const auto &stored_empty = *reinterpret_cast<const o_string *>(empty.data());
            const char *null_key = nullptr;
            // False in both directions is how a less-than order says that two keys are equal.
            EXPECT_FALSE(less(null_key, stored_empty));
            EXPECT_FALSE(less(stored_empty, null_key));
            EXPECT_TRUE(less(null_key, stored));
            EXPECT_FALSE(less("", stored_empty));
        }

        TEST(BaseString, NullableStringsCompareWithPlainOnes)
        {
            // The comparator of the plain form takes nullable records too, since its view() is a
            // template over the nullable flag.
            const o_string::comp_t less;
            const bytes_t plain = build<o_string>("abc");
            const bytes_t nullable = build<o_nullable_string>("abc");
            const bytes_t null_bytes = {0x7F};
            const auto &p = *reinterpret_cast<const o_string *>(plain.data());
            const auto &n = *reinterpret_cast<const o_nullable_string *>(nullable.data());
            const auto &null_string = *reinterpret_cast<const o_nullable_string *>(null_bytes.data());
            EXPECT_FALSE(less(p, n));
            EXPECT_FALSE(less(n, p));
            // Null reads as the empty view, so it sorts before "abc" but not before "".
            EXPECT_TRUE(less(null_string, p));
            EXPECT_FALSE(less(null_string, ""));
        }

        TEST(BaseString, KeyOrderIsUnsignedByteOrderOnRandomStrings)
        {
            const o_string::comp_t less;
            std::mt19937 rng(17);
            std::vector<std::string> keys;
            for (int i = 0; i < 400; ++i) {
                // Lengths 0 to 5 make duplicates and proper prefixes likely.
                std::string key(rng() % 6, '\0');
                for (auto &c : key) {
                    // A small alphabet across the signed boundary gives many shared prefixes.
                    static const char alphabet[] = {'\0', 'A', 'a', '\x7F', '\x80', '\xFF'};
                    c = alphabet[rng() % 6];
                }
                keys.push_back(key);
            }
            std::vector<bytes_t> stored;
            for (const auto &key : keys) {
                stored.push_back(build<o_string>(key));
            }
            for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
                const auto &a = *reinterpret_cast<const o_string *>(stored[i].data());
                const auto &b = *reinterpret_cast<const o_string *>(stored[i + 1].data());
                // std::string compares its chars as unsigned bytes.
                ASSERT_EQ(less(a, b), keys[i] < keys[i + 1]) << ::testing::PrintToString(keys[i]) << " vs "
                                                           << ::testing::PrintToString(keys[i + 1]);
                ASSERT_EQ(less(keys[i], b), keys[i] < keys[i + 1]);
            }
            std::vector<std::string> sorted = keys;
            // std::sort needs a strict weak order from `less`; checking with std::string's own
            // operator afterwards shows that the two orders agree over the whole set, duplicates
            // included.
            std::sort(sorted.begin(), sorted.end(), less);
            EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
        }

        TEST(BaseString, CaseInsensitiveTraitsOrderKeys)
        {
            using ci_str_t = str_ptr<ansi_iterator, ansi_char_traits<ansi_ci_char_table>>;
            using o_ci_string = o_base_string<ci_str_t, false>;
            // Only the order changes with these traits; the record keeps the bytes as given,
            // capital Z included.
            const o_ci_string::comp_t less;
            const bytes_t zebra = build<o_ci_string>("Zebra");
            const auto &stored = *reinterpret_cast<const o_ci_string *>(zebra.data());
            // By plain bytes 'Z' (90) would come before 'a' (97); folded, it is 122. "ZEBRA" does
            // not sort before the record, nor the record before "zebra", while "zebras" follows it
            // as the longer string.
            EXPECT_TRUE(less("apple", stored));
            EXPECT_FALSE(less("ZEBRA", stored));
            EXPECT_FALSE(less(stored, "zebra"));
            EXPECT_TRUE(less(stored, "zebras"));
        }

    }
}
