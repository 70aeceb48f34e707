/*
 * Pins the byte layout of serialised enum values, definitions and representations against
 * hand-written hex, then reads the same bytes back. Expected bytes come from hexBytes, actual ones
 * from append or the serialize methods. The take functions run on whole, shortened and altered
 * buffers, where the tests check the error text and, for shortened ones, where the iterator stops.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumValueRepr.hpp"
#include "object_model/enum/o_enum_def.hpp"
#include "object_model/enum/o_enum_value.hpp"
#include "object_model/enum/o_enum_value_repr.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Bytes = std::vector<std::byte>;
        using test::hexBytes;
        using test::hexOf;

        constexpr std::uint64_t UUID = 0x1122334455667788ull;

        // The bytes of a serialised value of Color/app with the member abc and no type id.
        Bytes colorValueBytes(std::uint32_t enum_uid, std::uint32_t value)
        {
            // The parts are 18 fixed bytes (2 + 8 + 4 + 4), 4 of text, 17 of definition and the
            // closing byte, 40 in all. Numbers are little-endian: 39 BA 3D ED is the hash
            // 3980245561.
            return hexBytes("00 00 | " + hexOf(UUID) + "| " + hexOf(enum_uid) + "| " + hexOf(value) +
                            "| 03 61 62 63 | 00 00 | 39 BA 3D ED | 05 43 6F 6C 6F 72 | 03 61 70 70 | 7F | 00");
        }

        // Grows the buffer by the measured size, then constructs the record over the new bytes, so
        // measure and the constructor must accept the same arguments. The last check works out the
        // size again from the written bytes alone. Growing may move the buffer, which invalidates
        // references to records appended earlier.
        template <typename T, typename... Args> void append(Bytes &out, const Args &...args)
        {
            const std::size_t at = out.size();
            out.resize(at + T::measure(args...));
            new (out.data() + at) T(args...);
            EXPECT_EQ(reinterpret_cast<const T *>(out.data() + at)->sizeOf(), out.size() - at);
        }

        Bytes definitionBytes(const EnumDef &def)
        {
            Bytes out;
            def.serialize(out);
            return out;
        }

        TEST(EnumRecordsTest, ValueAndDefinitionGoldenBytes)
        {
            Bytes out;
            append<o_enum_value>(out, UUID, std::uint32_t{0x40}, std::uint32_t{0x1234}, std::string("abc"));
            EnumFullDef("Color", "app", {"abc"}, nullptr).serialize(out);
            // Serialising a definition adds no closing byte, so the test supplies the one that
            // ends a value.
            out.push_back(std::byte{0});
            EXPECT_EQ(out, colorValueBytes(0x40, 0x1234));
        }

        TEST(EnumRecordsTest, TypeIdAndEmptyTextEncodings)
        {
            const std::string long_id(127, 'x');
            const std::string id_128(128, 'y');
            struct Row
            {
                const char *name;
                const char *module_name;
                const char *type_id;
                std::string tail;
            };
            // A length of 127 takes two bytes, because a lone 7F means null. The length is split
            // into seven-bit groups, high group first, with the top bit marking that more follow:
            // 80 7F is 0 * 128 + 127, and 81 00 is 1 * 128 + 0 = 128.
            const Row rows[] = {
                {"E", "m", nullptr, "01 45 | 01 6D | 7F"},
                {"E", "m", "", "01 45 | 01 6D | 00"},
                {"", "", nullptr, "00 | 00 | 7F"},
                {"E", "m", "T", "01 45 | 01 6D | 01 54"},
                {"E", "m", long_id.c_str(), "01 45 | 01 6D | 80 7F"},
                {"E", "m", id_128.c_str(), "01 45 | 01 6D | 81 00"},
            };
            for (const auto &row : rows) {
                const EnumDef def(row.name, row.module_name, 9, row.type_id);
                Bytes expected = hexBytes("00 00 | 09 00 00 00 | " + row.tail);
                // For ids of 127 characters and up the tail holds just the length, so the
                // characters are added here; shorter rows spell them out. The null test must come
                // first, as strlen needs a real string.
                if (row.type_id && std::strlen(row.type_id) >= 127) {
                    const std::string id(row.type_id);
                    for (char c : id) {
                        expected.push_back(static_cast<std::byte>(c));
                    }
                }
                const Bytes out = definitionBytes(def);
                EXPECT_EQ(out, expected) << row.tail;
                EXPECT_EQ(o_enum_def::measure(def), out.size()) << row.tail;
                const EnumDef back = reinterpret_cast<const o_enum_def *>(out.data())->get();
                EXPECT_EQ(back.m_name, def.m_name);
                EXPECT_EQ(back.m_module_name, def.m_module_name);
                EXPECT_EQ(back.m_hash, 9u);
                EXPECT_EQ(back.m_type_id, def.m_type_id) << row.tail;
            }
        }

        TEST(EnumRecordsTest, DefinitionStreamOutput)
        {
            std::ostringstream none, typed;
            // This hash is above 2^31, so printing it through a signed 32-bit type would show a
            // negative number. The byte vectors are named because the records are read in place
            // from them.
            const Bytes a = definitionBytes(EnumDef("Color", "app", 3980245561u, nullptr));
            const Bytes b = definitionBytes(EnumDef("Color", "app", 1, "T1"));
            none << *reinterpret_cast<const o_enum_def *>(a.data());
            typed << *reinterpret_cast<const o_enum_def *>(b.data());
            EXPECT_EQ(none.str(), "o_enum_def {Color, module_name: app, hash: 3980245561, type_id: null}");
            EXPECT_EQ(typed.str(), "o_enum_def {Color, module_name: app, hash: 1, type_id: T1}");
        }

        TEST(EnumRecordsTest, ValueTextKeepsAllItsBytes)
        {
            Bytes out;
            // The explicit length 3 keeps the embedded NUL; built from the literal alone, the
            // string would end after the a.
            const std::string text("a\0b", 3);
            append<o_enum_value>(out, UUID, std::uint32_t{1}, std::uint32_t{2}, text);
            const auto &value = *reinterpret_cast<const o_enum_value *>(out.data());
            EXPECT_EQ(value.str_repr(), text);
            EXPECT_EQ(value.getUID(), EnumValue_UID(1, 2));
            // 18 fixed bytes, one length byte and three bytes of text make 22.
            EXPECT_EQ(o_enum_value::measure(UUID, 1, 2, text), 18u + 1 + 3);
        }

        TEST(EnumRecordsTest, TakesAValueOffTheBytes)
        {
            Bytes bytes = colorValueBytes(7, 9);
            // One extra byte after the sentinel shows that taking stops there: 40 of the 41 bytes
            // are consumed and one is left.
            bytes.push_back(std::byte{0xAB});
            auto at = std::as_const(bytes).begin();
            const auto taken = takeEnumValue(at, bytes.cend());
            EXPECT_EQ(bytes.cend() - at, 1);
            // The braces make an aligned copy, since EXPECT_EQ takes its arguments by reference
            // and the packed field sits at byte 2.
            EXPECT_EQ(std::uint64_t {taken.m_value.m_fixture_uuid}, UUID);
            EXPECT_EQ(taken.m_value.getUID(), EnumValue_UID(7, 9));
            EXPECT_EQ(taken.m_value.str_repr(), "abc");
            EXPECT_EQ(taken.m_enum_def.get(), EnumDef("Color", "app", 3980245561u, nullptr));
            EXPECT_FALSE(taken.m_enum_def.get().hasTypeId());
        }

        // Every cut inside a record fails with "Buffer underflow", a cut before the
        // sentinel with "Not enough bytes to read"; `at` stays past the records taken.
        TEST(EnumRecordsTest, EveryCutOfAValueFails)
        {
            const Bytes bytes = colorValueBytes(7, 9);
            // Size of the first record, 22 bytes. Cuts 0 to 21 therefore leave `at` at the start,
            // while cuts 22 to 38 break the definition and leave `at` at 22.
            const std::ptrdiff_t value_size = 18 + 4;
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                // The copy ends exactly at the cut, so a read beyond it cannot quietly find the
                // rest of the record.
                const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
                auto at = part.cbegin();
                // Cut 39 of 40 keeps both records whole and loses just the sentinel, so the
                // exception type changes and `at` has reached the end.
                if (cut + 1 == bytes.size()) {
                    EXPECT_EQ(test::descOf<InternalException>([&] { takeEnumValue(at, part.cend()); }),
                              "Not enough bytes to read\n");
                    EXPECT_EQ(at, part.cend());
                    continue;
                }
                EXPECT_EQ(test::descOf<InputException>([&] { takeEnumValue(at, part.cend()); }),
                          "Buffer underflow\n")
                    << "cut " << cut;
                EXPECT_EQ(at - part.cbegin(), static_cast<std::ptrdiff_t>(cut) < value_size ? 0 : value_size)
                    << "cut " << cut;
            }
        }

        TEST(EnumRecordsTest, RefusesAnotherSentinel)
        {
            // 0x7F is included because it marks null in a nullable string, yet it must not pass as
            // a closing byte.
            for (std::uint8_t sentinel : {1, 0x7F, 0xFF}) {
                Bytes bytes = colorValueBytes(7, 9);
                bytes.back() = std::byte{sentinel};
                auto at = bytes.cbegin();
                EXPECT_EQ(test::descOf<InputException>([&] { takeEnumValue(at, bytes.cend()); }),
                          "Invalid sentinel byte for EnumValue deserialization\n");
            }
        }

        TEST(EnumRecordsTest, RepresentationGoldenBytes)
        {
            const EnumFullDef full("Color", "app", {"abc"}, nullptr);
            const std::string def_bytes = "00 00 | 39 BA 3D ED | 05 43 6F 6C 6F 72 | 03 61 70 70 | 7F";
            struct Row
            {
                const char *prefix_name;
                std::string tail;
            };
            // A null prefix becomes 7F and an empty one 00, so the two can still be told apart
            // after reading.
            const Row rows[] = {{nullptr, "7F"}, {"", "00"}, {"p/q", "03 70 2F 71"}};
            for (const auto &row : rows) {
                const EnumValueRepr repr(std::make_shared<EnumTypeDef>(full, row.prefix_name), "abc");
                Bytes out;
                repr.serialize(out);
                EXPECT_EQ(out, hexBytes("00 00 | " + def_bytes + " | 03 61 62 63 | " + row.tail + " | 00"))
                    << row.tail;
                // measure covers the record alone, while serialize also writes the closing zero,
                // hence the extra 1.
                EXPECT_EQ(o_enum_value_repr::measure(full, "abc", row.prefix_name) + 1, out.size());

                auto at = std::as_const(out).begin();
                const auto &taken = takeEnumValueRepr(at, out.cend());
                EXPECT_EQ(at, out.cend());
                EXPECT_EQ(taken.enum_def().get(), full);
                EXPECT_EQ(taken.str_repr().toString(), "abc");
                EXPECT_EQ(taken.prefix_name().isNull(), row.prefix_name == nullptr);
                if (row.prefix_name) {
                    EXPECT_EQ(taken.prefix_name().toString(), row.prefix_name);
                }
            }
        }

        TEST(EnumRecordsTest, RepresentationTextEndsAtItsFirstNul)
        {
            auto type = std::make_shared<EnumTypeDef>(EnumFullDef("E", "m", {}, nullptr), nullptr);
            Bytes out;
            // The representation takes its text as a C string, so these four bytes are stored as
            // the two before the NUL. A value record takes a std::string and would keep all four.
            EnumValueRepr(type, std::string("ab\0c", 4)).serialize(out);
            auto at = std::as_const(out).begin();
            EXPECT_EQ(takeEnumValueRepr(at, out.cend()).str_repr().toString(), "ab");
        }

        TEST(EnumRecordsTest, EveryCutOfARepresentationFails)
        {
            auto type = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "app", {"abc"}, "T"), "pfx");
            Bytes bytes;
            EnumValueRepr(type, "abc").serialize(bytes);
            // The loop stops short of the cut that removes just the sentinel, because that one
            // raises a different exception and is checked below.
            for (std::size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
                const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
                auto at = part.cbegin();
                EXPECT_EQ(test::descOf<InputException>([&] { takeEnumValueRepr(at, part.cend()); }),
                          "Buffer underflow\n")
                    << "cut " << cut;
                // The definition is nested inside a single record here, so `at` stays at the start
                // for each of these cuts, unlike a value, whose two records are taken one after
                // the other.
                EXPECT_EQ(at, part.cbegin()) << "cut " << cut;
            }
            const Bytes no_sentinel(bytes.begin(), bytes.end() - 1);
            auto at = no_sentinel.cbegin();
            EXPECT_EQ(test::descOf<InternalException>([&] { takeEnumValueRepr(at, no_sentinel.cend()); }),
                      "Not enough bytes to read\n");
            bytes.back() = std::byte{1};
            // The iterator must be set again, as it still points into no_sentinel.
            at = bytes.cbegin();
            EXPECT_EQ(test::descOf<InputException>([&] { takeEnumValueRepr(at, bytes.cend()); }),
                      "Invalid sentinel byte for EnumValue deserialization\n");
        }

    }
}
