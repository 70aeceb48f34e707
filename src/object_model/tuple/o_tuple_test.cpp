/*
 * Checks the packed byte form of tuple items and of tuples in both layouts: o_tuple<false> stores
 * a count and the byte size of its items, o_tuple<true> the count alone. Elements are measured, a
 * buffer of that size is allocated, and the object is constructed in it with the buffer's end as
 * its limit. The tests then compare the image or view the same bytes in place through the
 * accessors. Other tests hand in wrong sizes, counts, kinds or nesting depths and match the
 * exception type and its text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/tuple/o_tuple.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{

    namespace
    {
        using Element = o_tuple_item::Element;
        using Bytes = std::vector<std::byte>;
        using test::hexBytes;
        using test::messageOf;

        // Exactly measure(e) bytes, so the sanitizer sees any byte written past them.
        Bytes itemBytes(const Element &element)
        {
            Bytes bytes(o_tuple_item::measure(element));
            // The last argument is the end of the reserved space, so measuring has to come first:
            // with a smaller buffer the construction throws instead of leaving a cut item.
            new (bytes.data()) o_tuple_item(element, bytes.data() + bytes.size());
            return bytes;
        }

        template <bool COMPACT> Bytes tupleBytes(const std::vector<Element> &elements)
        {
            Bytes bytes(o_tuple<COMPACT>::measure(elements));
            new (bytes.data()) o_tuple<COMPACT>(elements, bytes.data() + bytes.size());
            return bytes;
        }

        // The reference points into `bytes` and is valid only while that vector keeps its storage.
        // A temporary vector lives to the end of the full expression, which is long enough for the
        // one-line uses below.
        const o_tuple_item &itemAt(const Bytes &bytes) { return *reinterpret_cast<const o_tuple_item *>(bytes.data()); }
        template <bool COMPACT> const o_tuple<COMPACT> &tupleAt(const Bytes &bytes)
        {
            return *reinterpret_cast<const o_tuple<COMPACT> *>(bytes.data());
        }

        // The size of the item filling `bytes`, checked against the whole buffer.
        std::size_t checkedItem(const Bytes &bytes, std::size_t area)
        {
            // Two bounds apply: PackedCheck gets the end of the allocation, the call gets the end
            // of the area the item may fill. Running past the allocation raises
            // BadAddressException; leaving the area while still inside the allocation raises
            // IOException.
            PackedCheck check(bytes.data() + bytes.size());
            return o_tuple_item::checkedSizeOf(bytes.data(), bytes.data() + area, check);
        }

        std::size_t checkedSized(const Bytes &bytes, std::size_t area)
        {
            PackedCheck check(bytes.data() + bytes.size());
            return o_tuple<false>::checkedSizeOf(bytes.data(), bytes.data() + area, check);
        }

        const std::string writtenDiffers = "Packed value written differs from its measured size";
        const std::string corrupt = "Data decoding error: corrupt data detected";
        const std::string badAddress = "Invalid address access";
    }

    TEST(OTupleItemTest, ItemImagesMeasureSizeAndCheckAlike)
    {
        const std::string text200(200, 'x');
        const Bytes empty_tuple = hexBytes("00 00");
        struct Case
        {
            const char *name;
            Element element;
            std::string image;
        };
        // Integers from 0 to 2^32-1 use kind FD and seven-bit groups, highest first, with the high
        // bit set on all but the last: 128 is 1 * 128 + 0, so 81 00. Negative and larger integers
        // use kind 04 and eight little-endian bytes. Text has a packed length after F7, while
        // bytes and embedded tuples have a fixed four-byte little-endian length after F8 and F9.
        const Case cases[] = {
            {"0", Element::integer(0), "FD 00"},
            {"127", Element::integer(127), "FD 7F"},
            {"128", Element::integer(128), "FD 81 00"},
            {"2^32-1", Element::integer(4294967295), "FD 8F FF FF FF 7F"},
            {"2^32", Element::integer(4294967296), "04 00 00 00 00 01 00 00 00"},
            {"-1", Element::integer(-1), "04 FF FF FF FF FF FF FF FF"},
            {"empty text", Element::string(""), "F7 00"},
            {"abc", Element::string("abc"), "F7 03 61 62 63"},
            {"empty bytes", Element::bytes(nullptr, 0), "F8 00 00 00 00"},
            {"true", Element::boolean(true), "1C 01"},
            {"false", Element::boolean(false), "1C 00"},
            {"none", Element::none(), "01"},
            {"1.0", Element::floating(1.0), "06 00 00 00 00 00 00 F0 3F"},
            {"date", Element::date(0x0102030405060708), "07 08 07 06 05 04 03 02 01"},
            {"decimal", Element::decimal(5), "0C 05 00 00 00 00 00 00 00"},
            {"tuple payload", Element::embeddedTuple(empty_tuple.data(), 2), "F9 02 00 00 00 00 00"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes bytes = itemBytes(c.element);
            EXPECT_EQ(bytes, hexBytes(c.image));
            EXPECT_EQ(itemAt(bytes).sizeOf(), bytes.size());
            EXPECT_EQ(checkedItem(bytes, bytes.size()), bytes.size());
        }

        const Bytes long_text = itemBytes(Element::string(text200));
        ASSERT_EQ(long_text.size(), 203u);
        // 200 is 1 * 128 + 72, so the packed length is 81 48. With the kind byte the header takes
        // 3 bytes, and 3 + 200 gives the 203 above.
        EXPECT_EQ(Bytes(long_text.begin(), long_text.begin() + 3), hexBytes("F7 81 48"));
        EXPECT_EQ(itemAt(long_text).stringPayload(), text200);
    }

    TEST(OTupleItemTest, PayloadViewsReadWhatWasWritten)
    {
        // The length 5 is passed explicitly because a plain C string would end at the zero byte.
        // The view must therefore go by the stored length and not look for a terminator.
        const std::string text("a\0b\xC3\xA9", 5);
        EXPECT_EQ(itemAt(itemBytes(Element::string(text))).stringPayload(), text);
        EXPECT_EQ(itemAt(itemBytes(Element::integer(-5))).intPayload(), -5);
        EXPECT_EQ(itemAt(itemBytes(Element::integer(300))).packedIntPayload(), 300u);
        EXPECT_EQ(itemAt(itemBytes(Element::floating(-2.5))).doublePayload(), -2.5);
        EXPECT_EQ(itemAt(itemBytes(Element::timestamp(77))).uint64Payload(), 77u);
        const Bytes data = hexBytes("00 01 02");
        const Bytes item = itemBytes(Element::bytes(data));
        ASSERT_EQ(itemAt(item).bytesPayload().size(), 3u);
        EXPECT_EQ(std::memcmp(itemAt(item).bytesPayload().getBuffer(), data.data(), 3), 0);
    }

    TEST(OTupleItemTest, WriterFillsTheEmbeddedPayloadInPlace)
    {
        struct Source
        {
            std::vector<Element> elements;
        };
        const Source source{{Element::none(), Element::integer(1)}};
        auto writer = [](void *destination, const void *from, EmbeddedObjectOffsetCollector *) {
            const auto &elements = static_cast<const Source *>(from)->elements;
            auto *at = static_cast<std::byte *>(destination);
            // The end is computed with the same measure() that declared the payload size to
            // embeddedTuple, so the nested tuple fills its reserved space exactly.
            new (at) o_tuple<false>(elements, at + o_tuple<false>::measure(elements));
        };
        // The nested tuple takes 5 bytes: count 02, item size 03, then 01 for none and FD 01 for
        // the integer. The item puts F9 and the length 5 in front, and the writer fills in the
        // rest directly.
        const Bytes bytes = itemBytes(Element::embeddedTuple(o_tuple<false>::measure(source.elements), writer, &source, nullptr));
        EXPECT_EQ(bytes, hexBytes("F9 05 00 00 00 | 02 03 01 FD 01"));
        EXPECT_EQ(checkedItem(bytes, bytes.size()), bytes.size());
    }

    TEST(OTupleItemTest, UnsupportedKindsAreRefused)
    {
        // Eight bytes follow the kind byte, enough for the widest fixed payload used here, so the
        // refusal comes from the kind and not from a short buffer. The plain reader reports it as
        // an internal error, the checked one as corrupt data.
        for (const char *image : {"03", "0D", "FE", "00"}) {
            SCOPED_TRACE(image);
            const Bytes bytes = hexBytes(std::string(image) + " 00 00 00 00 00 00 00 00");
            EXPECT_EQ(messageOf<InternalException>([&] { itemAt(bytes).sizeOf(); }), "Unsupported tuple item kind");
            EXPECT_EQ(messageOf<IOException>([&] { checkedItem(bytes, bytes.size()); }), corrupt);
        }
        Element kind3 = Element::none();
        kind3.m_kind = 3;
        EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::measure(kind3); }), "Unsupported tuple item kind");
        // The compact form stores no byte size, so sizeOf() has to walk the items. It passes the
        // first one, 01, and fails on the second, 03.
        const Bytes compact = hexBytes("02 01 03");
        EXPECT_EQ(messageOf<InternalException>([&] { tupleAt<true>(compact).sizeOf(); }), "Unsupported tuple item kind");
    }

    TEST(OTupleItemTest, LengthsBeyondTheirFieldsAreRefusedBeforeWriting)
    {
        // Only measured: nothing reads the (absent) data.
        Element text = Element::string("");
        // 2^32 is the first length that a uint32 cannot hold.
        text.m_size = 0x100000000ull;
        Element bytes = Element::bytes(nullptr, 0);
        bytes.m_size = 0x100000000ull;
        Element packed = Element::integer(1);
        // The kind was chosen for the value 1 and stays the packed one. Element::integer(2^32)
        // would have picked the eight-byte kind, so the field is changed directly to reach this
        // check.
        packed.m_value.m_uint = 0x100000000ull;
        for (const Element *element : {&text, &bytes, &packed}) {
            EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::measure(*element); }),
                      "Tuple item payload exceeds uint32 range");
        }
    }

    TEST(OTupleItemTest, AWritePastTheReservedEndWritesNothing)
    {
        const Element element = Element::string("abc");
        // "abc" needs 5 bytes (F7 03 61 62 63) and only 4 are reserved. The AA fill must survive
        // whole, which shows that the bound is tested before the first byte is stored.
        Bytes bytes(4, std::byte{0xAA});
        EXPECT_EQ(messageOf<InternalException>([&] { new (bytes.data()) o_tuple_item(element, bytes.data() + 4); }),
                  writtenDiffers);
        EXPECT_EQ(bytes, Bytes(4, std::byte{0xAA}));
    }

    TEST(OTupleTest, TupleImages)
    {
        const std::vector<Element> pair = {Element::none(), Element::integer(1)};
        // Both forms hold the same 3 item bytes, 01 FD 01. The sized form puts count 2 and size 3
        // before them, the compact form only the count.
        EXPECT_EQ(tupleBytes<false>(pair), hexBytes("02 03 01 FD 01"));
        EXPECT_EQ(tupleBytes<true>(pair), hexBytes("02 01 FD 01"));
        EXPECT_EQ(tupleBytes<false>({}), hexBytes("00 00"));
        EXPECT_EQ(tupleBytes<true>({}), hexBytes("00"));
        EXPECT_EQ(o_tuple<false>::measure({}), 2u);
        EXPECT_EQ(o_tuple<true>::measure({}), 1u);
    }

    TEST(OTupleTest, BothFormsReadBackTheirItems)
    {
        const std::string text(300, 'q');
        const std::vector<Element> elements = {Element::string(text), Element::integer(-7), Element::boolean(true),
                                               Element::none(), Element::integer(1u << 20)};
        // One generic check serves both forms, as their items are identical: 303 + 9 + 2 + 1 + 4 =
        // 319 bytes. The sized tuple adds one count byte and two size bytes for 322, the compact
        // one only the count for 320.
        auto check = [&](const auto &tuple, std::size_t size) {
            EXPECT_EQ(tuple.size(), elements.size());
            EXPECT_EQ(tuple.sizeOf(), size);
            EXPECT_EQ(tuple.elementsByteSize(), o_tuple<true>::measureElements(elements));
            EXPECT_EQ(tuple.item(0).stringPayload(), text);
            EXPECT_EQ(tuple.item(1).intPayload(), -7);
            EXPECT_EQ(tuple.item(4).packedIntPayload(), 1u << 20);
            std::size_t n = 0;
            for (auto it = tuple.begin(); it != tuple.end(); ++it) {
                EXPECT_EQ(it->kindByte(), elements[n++].m_kind);
            }
            EXPECT_EQ(n, elements.size());
        };
        const Bytes sized = tupleBytes<false>(elements);
        const Bytes compact = tupleBytes<true>(elements);
        check(tupleAt<false>(sized), sized.size());
        check(tupleAt<true>(compact), compact.size());
        EXPECT_EQ(o_tuple<true>::safeSizeOf(compact.data()), compact.size());
        EXPECT_EQ(checkedSized(sized, sized.size()), sized.size());
    }

    TEST(OTupleTest, OpenChecksTheWholePayload)
    {
        // The items take 5 + 2 bytes and the header 2, so the tuple is 9 bytes long. With the
        // limit one byte lower, open() must refuse it as an invalid address.
        const Bytes sized = tupleBytes<false>({Element::string("abc"), Element::integer(9)});
        const std::byte *end = sized.data() + sized.size();
        EXPECT_EQ(&o_tuple<false>::open(sized.data(), sized.size(), end), &tupleAt<false>(sized));
        EXPECT_EQ(messageOf<BadAddressException>([&] { o_tuple<false>::open(sized.data(), sized.size(), end - 1); }),
                  badAddress);
        // A payload one byte longer than the tuple it holds.
        Bytes longer = sized;
        longer.push_back(std::byte{0});
        EXPECT_EQ(messageOf<IOException>(
                      [&] { o_tuple<false>::open(longer.data(), longer.size(), longer.data() + longer.size()); }),
                  corrupt);
    }

    TEST(OTupleTest, MeasureGrowth)
    {
        using Compact = o_tuple<true>::Builder;
        EXPECT_EQ(Compact::measureGrowth(0, 0, 5), 0u);
        // A first member reports no growth. The second is charged for the whole tuple, p(2) + 5 +
        // 3 = 9, and later members only for the increase.
        EXPECT_EQ(Compact::measureGrowth(1, 5, 3), 9u);
        EXPECT_EQ(Compact::measureGrowth(2, 8, 2), 2u);
        EXPECT_EQ(Compact::measureGrowth(126, 300, 4), 4u);
        // The 128th member makes the packed count two bytes long.
        EXPECT_EQ(Compact::measureGrowth(127, 300, 4), 5u);
        // The sized form also stores the byte size: p(2) + p(8) + 8.
        EXPECT_EQ(o_tuple<false>::Builder::measureGrowth(1, 5, 3), 10u);
        // Each row overflows one sum by exactly one: first the member count, 4294967295 + 1, then
        // the item bytes.
        for (auto [count, bytes, added] : {std::tuple{4294967295u, 0u, 1u}, std::tuple{1u, 4294967295u, 1u}}) {
            EXPECT_EQ(messageOf<InternalException>([&] { Compact::measureGrowth(count, bytes, added); }),
                      "Tuple builder growth exceeds uint32 range");
        }
    }

    TEST(OTupleTest, BuilderRefusesAnotherCountOrMoreBytes)
    {
        // 16 bytes leave ample room for the first two builders, so their errors come from the
        // announced figures and not from the end of the buffer.
        Bytes bytes(16);
        std::byte *end = bytes.data() + bytes.size();
        EXPECT_EQ(messageOf<InternalException>([&] {
                      // Three items are announced and two added. The announced byte size 0 does
                      // not match the two bytes added either, yet the error reported is the count.
                      o_tuple<true>::Builder builder(bytes.data(), end, 3, 0);
                      builder.add(Element::none());
                      builder.add(Element::none());
                      builder.finish();
                  }),
                  "Tuple builder received unexpected element count");

        // The header names 2 bytes of items, the item added is 3.
        EXPECT_EQ(messageOf<InternalException>([&] {
                      o_tuple<false>::Builder builder(bytes.data(), end, 1, 2);
                      builder.add(Element::integer(128));
                      builder.finish();
                  }),
                  writtenDiffers);

        // Reserved for one item; a second one would pass the end.
        Bytes exact(o_tuple<true>::Builder::measure(1, 2));
        // The buffer is 3 bytes: one for the count and two for FD 01. The second add() itself must
        // throw, without waiting for finish().
        o_tuple<true>::Builder builder(exact.data(), exact.data() + exact.size(), 1, 2);
        builder.add(Element::integer(1));
        EXPECT_EQ(messageOf<InternalException>([&] { builder.add(Element::integer(2)); }), writtenDiffers);
    }

    TEST(OTupleTest, DamagedBytesAreRefusedWithoutReadingPast)
    {
        // Each image is the whole allocation; `area` is where the item or tuple
        // must stay.
        struct Case
        {
            const char *name;
            bool tuple;
            std::string image;
            std::size_t area;
            std::string error;
        };
        // The area decides between the two errors: "F7 03 61 62 63" is complete in its allocation
        // but needs 5 bytes where 4 are allowed. FD 9F FF FF FF 7F has five groups, but the first
        // holds 5 bits, giving 33 in all. In the last row the payload length is 3 while the empty
        // tuple inside takes 2, so the leftover byte is refused.
        const Case cases[] = {
            {"text past the allocation", false, "F7 05 61 62", 4, badAddress},
            {"text past its area", false, "F7 03 61 62 63", 4, corrupt},
            {"packed length of six bytes", false, "F7 80 80 80 80 80 00", 7, corrupt},
            {"packed length above 32 bits", false, "FD 9F FF FF FF 7F", 6, corrupt},
            {"packed value cut by the allocation", false, "FD 81", 2, badAddress},
            {"boolean byte 2", false, "1C 02", 2, corrupt},
            {"int cut short", false, "04 00 00 00", 4, badAddress},
            {"bytes length past the allocation", false, "F8 09 00 00 00 01", 6, badAddress},
            {"bytes length past its area", false, "F8 02 00 00 00 01 02", 6, corrupt},
            {"payload length field cut", false, "F9 01 00", 3, badAddress},
            {"tuple size past the allocation", true, "01 09 01", 3, badAddress},
            {"tuple items short of the size", true, "01 03 01 00 00", 5, corrupt},
            {"tuple count beyond its items", true, "02 01 01 00", 4, corrupt},
            {"nested tuple inconsistent", true, "01 07 F9 02 00 00 00 01 05 00 00 00 00 00 00", 9, corrupt},
            {"nested tuple shorter than its payload", true, "01 08 F9 03 00 00 00 00 00 00", 10, corrupt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes bytes = hexBytes(c.image);
            auto run = [&] { return c.tuple ? checkedSized(bytes, c.area) : checkedItem(bytes, c.area); };
            // messageOf is given the exception type as well, so the expected text also selects
            // which type must be thrown.
            if (c.error == badAddress) {
                EXPECT_EQ(messageOf<BadAddressException>(run), badAddress);
            } else {
                EXPECT_EQ(messageOf<IOException>(run), corrupt);
            }
        }
    }

    TEST(OTupleTest, NestingIsCheckedToABoundedDepth)
    {
        // depth tuples, each holding the next as its one item; the innermost is empty.
        auto nested = [](unsigned depth) {
            Bytes inner = hexBytes("00 00");
            for (unsigned i = 0; i < depth; ++i) {
                const std::vector<Element> one = {Element::embeddedTuple(inner.data(), inner.size())};
                // The new bytes are complete before `inner` is replaced, so the data passed to
                // embeddedTuple is still there while it is written. The first round turns 2 bytes
                // into 9: a 7-byte item behind count 01 and size 07.
                inner = tupleBytes<false>(one);
            }
            return inner;
        };
        // The innermost empty tuple is not counted in depth, so maxDepth + 1 tuples in all are
        // accepted and one further level is refused.
        const Bytes deepest = nested(PackedCheck::maxDepth);
        EXPECT_EQ(checkedSized(deepest, deepest.size()), deepest.size());
        const Bytes deeper = nested(PackedCheck::maxDepth + 1);
        EXPECT_EQ(messageOf<IOException>([&] { checkedSized(deeper, deeper.size()); }), corrupt);
    }

}
