/*
 * Checks the packed hash set from its hashes up to whole byte images, then feeds it damaged bytes
 * and expects particular errors. Most cases follow one path: elements are measured, a buffer of
 * that size is filled by the constructor or by the separate building steps, and the bytes are
 * reopened through the full check before lookups run. The set has no storage of its own, so the
 * byte vector must outlive the reference taken from it. Known hash values decide which slots
 * collide, so several tests calculate slots first and choose members to match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/set/o_set.hpp"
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

        const std::string writtenDiffers = "Packed value written differs from its measured size";
        // Two failures are kept apart: bytes that contradict each other inside the allocation give
        // this text through IOException, while a size or count reaching past the allocation gives
        // the bad address text through BadAddressException.
        const std::string corrupt = "Data decoding error: corrupt data detected";
        const std::string badAddress = "Invalid address access";

        // Built by the constructor into exactly measure() bytes.
        Bytes setBytes(const std::vector<Element> &members)
        {
            // The unordered set drops equal members, so the packed count can be lower than
            // members.size(). Its iteration order is unspecified, so byte images of two or more
            // members are compared through setInOrder instead.
            const o_set::Elements elements(members.begin(), members.end());
            Bytes bytes(o_set::measure(elements));
            // Placement new puts the set directly on the vector's bytes. The index holds offsets
            // and not pointers, so the buffer can be copied or moved afterwards without breaking
            // lookups.
            new (bytes.data()) o_set(elements, bytes.data() + bytes.size());
            return bytes;
        }

        // Built from the parts, with the items in the given order, as the packers
        // of language sets do.
        Bytes setInOrder(const std::vector<Element> &order)
        {
            // This set serves for measuring alone; the items are written from `order`. The members
            // of `order` must be distinct, because the header count comes from order.size() while
            // the measured sizes come from the deduplicated set.
            const o_set::Elements elements(order.begin(), order.end());
            Bytes bytes(o_set::measure(elements));
            const std::byte *end = bytes.data() + bytes.size();
            auto *set = reinterpret_cast<o_set *>(bytes.data());
            const std::uint32_t s = o_set::checkedUint32Size(o_set::measureElements(elements), "Set elements byte size");
            const std::uint64_t capacity = o_set::hashIndexCapacity(order.size());
            // The bucket size depends on the capacity, as that decides which members share a slot.
            // For {1, 3} the items take 4 bytes, the capacity is 4, both land in slot 3, and the
            // bucket takes 5: one count byte and two items of 2 bytes.
            const std::uint32_t b =
                o_set::checkedUint32Size(o_set::measureCollisionBuckets(elements, capacity), "Set bucket byte size");
            // The header must come first, since the returned cursor stands right behind it, where
            // the items area starts.
            PackedArranger arranger = set->arrangeSetMembers(static_cast<std::uint32_t>(order.size()), s, b, end);
            // Writing order fixes each item's offset and so the values in the hash index, which is
            // what makes the expected images exact.
            for (const auto &element : order) {
                o_tuple_item::write(arranger, element);
            }
            // The cursor now stands where the index begins. It has to be exactly s bytes past the
            // start of the items, otherwise finishing raises the written-size error. The index is
            // built by reading the items back, so this step comes last.
            set->finishSetConstruction(arranger.at(), s, capacity, b, end);
            return bytes;
        }

        // The payload end and the allocation end are the same here, so a size that runs over
        // reports a bad address rather than corrupt data. Each call repeats the whole check.
        const o_set &setAt(const Bytes &bytes) { return o_set::open(bytes.data(), bytes.size(), bytes.data() + bytes.size()); }

        Bytes itemBytes(const Element &element)
        {
            Bytes bytes(o_tuple_item::measure(element));
            new (bytes.data()) o_tuple_item(element, bytes.data() + bytes.size());
            return bytes;
        }

        // The reference points into the vector. A temporary passed in, as in
        // itemAt(hexBytes(...)), lives until the end of the full expression, which is long enough
        // for a call wrapped around it but not for keeping the reference.
        const o_tuple_item &itemAt(const Bytes &bytes) { return *reinterpret_cast<const o_tuple_item *>(bytes.data()); }

        // An element whose kind lies outside the item kinds, made by overwriting the kind of a
        // none. It drives the unsupported-kind errors.
        Element kind3()
        {
            Element result = Element::none();
            result.m_kind = 3;
            return result;
        }

        // The slot an element takes in an index of this capacity: its hash modulo the capacity.
        // For integer 1 and capacity 4, 0x289178B3 % 4 is 3. The capacity must not be 0, so this
        // cannot be used for an empty set.
        std::uint32_t slotOf(const Element &element, std::uint64_t capacity)
        {
            return static_cast<std::uint32_t>(o_set::elementHash(element) % capacity);
        }
    }

    TEST(OSetTest, HashVectors)
    {
        const Bytes kind2 = hexBytes("02 01 61");
        const Bytes kind4 = itemBytes(Element::integer(4294967296));
        struct Case
        {
            const char *name;
            Element element;
            std::uint32_t hash;
        };
        // These values are part of the stored format: slots in packed bytes derive from them, so a
        // changed hash would make lookups in sets already written search the wrong slots. Each one
        // is checked both for the element and for its stored item, since the two must agree.
        const Case cases[] = {
            {"none", Element::none(), 0xD7AA2949},
            {"1", Element::integer(1), 0x289178B3},
            {"2", Element::integer(2), 0x819B06E0},
            {"3", Element::integer(3), 0xF3FF948B},
            {"true", Element::boolean(true), 0x87F75F64},
            {"a", Element::string("a"), 0xA4FA38D8},
            {"0.0", Element::floating(0.0), 0x51480321},
            {"-0.0", Element::floating(-0.0), 0x44B4FF99},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(o_set::elementHash(c.element), c.hash);
            EXPECT_EQ(o_set::itemHash(itemAt(itemBytes(c.element))), c.hash);
        }
        // Kind 2 takes the seed of 247, so this older text form hashes like Element::string("a")
        // and can be found in a set that stores the other form.
        EXPECT_EQ(o_set::itemHash(itemAt(kind2)), 0xA4FA38D8u);
        // One hash for an integer stored as kind 4 or 253, and for bytes as 23 or 248.
        Bytes small4 = hexBytes("04 05 00 00 00 00 00 00 00");
        EXPECT_EQ(o_set::itemHash(itemAt(small4)), o_set::elementHash(Element::integer(5)));
        EXPECT_EQ(o_set::itemHash(itemAt(kind4)), o_set::elementHash(Element::integer(4294967296)));
        EXPECT_EQ(o_set::itemHash(itemAt(hexBytes("17 01 00 00 00 7A"))),
                  o_set::elementHash(Element::bytes(hexBytes("7A"))));
        // Numeric equality across kinds does not count here: 1.0, true and 1 are three different
        // members, and these hashes differ too.
        EXPECT_NE(o_set::elementHash(Element::floating(1.0)), o_set::elementHash(Element::integer(1)));
        EXPECT_NE(o_set::elementHash(Element::boolean(true)), o_set::elementHash(Element::integer(1)));
    }

    TEST(OSetTest, EqualityFollowsTheKindPairs)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const Bytes ab = hexBytes("61 62");
        // A second buffer with the same contents, so that equality has to compare the bytes and
        // cannot pass by comparing pointers.
        const Bytes ab2 = hexBytes("61 62");
        const Bytes a = hexBytes("61");
        const std::string ab_text = "ab";
        struct Case
        {
            const char *name;
            Element a;
            Element b;
            bool equal;
        };
        const Case cases[] = {
            {"int 4 and 253", o_set::elementFromItem(itemAt(hexBytes("04 05 00 00 00 00 00 00 00"))), Element::integer(5), true},
            {"5.0 and 5", Element::floating(5.0), Element::integer(5), false},
            {"true and 1", Element::boolean(true), Element::integer(1), false},
            {"0.0 and -0.0", Element::floating(0.0), Element::floating(-0.0), true},
            {"NaN and NaN", Element::floating(nan), Element::floating(nan), false},
            {"texts", Element::string("ab"), Element::string(ab_text), true},
            {"text and bytes", Element::string("ab"), Element::bytes(ab), false},
            {"bytes", Element::bytes(ab), Element::bytes(ab2), true},
            {"bytes of another length", Element::bytes(ab), Element::bytes(a), false},
            {"date and time codes", Element::date(1), Element::time(1), false},
            {"dates", Element::date(1), Element::date(1), true},
            {"nones", Element::none(), Element::none(), true},
            {"payloads", Element::embeddedTuple(ab.data(), 2), Element::embeddedTuple(ab.data(), 2), true},
            {"payload kinds", Element::embeddedTuple(ab.data(), 2), Element::embeddedSet(ab.data(), 2), false},
            {"unknown and none", kind3(), Element::none(), false},
        };
        // Both directions are checked because a lookup may put the stored item or the searched
        // element on either side.
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(o_set::elementsEqual(c.a, c.b), c.equal);
            EXPECT_EQ(o_set::elementsEqual(c.b, c.a), c.equal);
        }
        // Two elements of unlike kinds are simply unequal, as the "unknown and none" case shows.
        // The error appears when both have the unsupported kind and their values would have to be
        // compared.
        EXPECT_EQ(messageOf<InternalException>([] { o_set::elementsEqual(kind3(), kind3()); }), "Unsupported set item kind");
        EXPECT_EQ(messageOf<InternalException>([] { o_set::elementHash(kind3()); }), "Unsupported set item kind");
        // Measuring belongs to the tuple item, which has its own text for the same fault; the
        // set's text comes from the hashing and equality helpers.
        EXPECT_EQ(messageOf<InternalException>([] { o_tuple_item::measure(kind3()); }), "Unsupported tuple item kind");
        EXPECT_EQ(messageOf<InternalException>([] { o_set::elementFromItem(itemAt(hexBytes("03 00"))); }),
                  "Unsupported set item kind");
    }

    TEST(OSetTest, ElementsFromItemsTakeTheEmbeddedKinds)
    {
        struct Case
        {
            const char *name;
            std::string image;
            std::uint8_t kind;
        };
        // Kind 4 becomes 253 when the value fits, as 5 does, but -1 does not fit and stays 4.
        // Kinds that have no second form, such as 28 and 250, pass through unchanged.
        const Case cases[] = {
            {"text 2", "02 01 61", 247},
            {"bytes 23", "17 01 00 00 00 61", 248},
            {"small int 4", "04 05 00 00 00 00 00 00 00", 253},
            {"negative int 4", "04 FF FF FF FF FF FF FF FF", 4},
            {"packed int", "FD 05", 253},
            {"bool", "1C 01", 28},
            {"set payload", "FA 03 00 00 00 00 00 00", 250},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Kept in a named variable because the element made from it points into these bytes.
            const Bytes bytes = hexBytes(c.image);
            const Element element = o_set::elementFromItem(itemAt(bytes));
            EXPECT_EQ(element.m_kind, c.kind);
            // A converted element must equal its source item and hash like it, or a lookup by item
            // would miss a member that is present.
            EXPECT_TRUE(o_set::itemEqualsElement(itemAt(bytes), element));
            EXPECT_EQ(o_set::elementHash(element), o_set::itemHash(itemAt(bytes)));
        }
    }

    TEST(OSetTest, SetImages)
    {
        // An empty set has capacity 0, so it is three zero header bytes with no index behind them.
        EXPECT_EQ(setBytes({}), hexBytes("00 00 00"));
        // One member gives capacity 2. The hash of none, 0xD7AA2949, is odd, so slot 1 gets the
        // entry: item offset 0 stored as 1, because 0 means empty.
        EXPECT_EQ(setBytes({Element::none()}), hexBytes("01 01 00 | 01 | 00 00 00 00 01 00 00 00"));
        // Capacity 4 puts 2 in slot 0 and 1 in slot 3. Item 2 starts at offset 2 and is stored as
        // 3; item 1 starts at offset 0 and is stored as 1. No slot is shared, so the bucket size
        // is 0.
        EXPECT_EQ(setInOrder({Element::integer(1), Element::integer(2)}),
                  hexBytes("02 04 00 | FD 01 FD 02 | 03 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"));
        // Both 1 and 3 fall into slot 3, which therefore holds bucket offset 0 as 0x80000001,
        // little-endian. The bucket repeats both items behind a count of 2.
        EXPECT_EQ(setInOrder({Element::integer(1), Element::integer(3)}),
                  hexBytes("02 04 05 | FD 01 FD 03 | 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 80 | 02 FD 01 FD 03"));
    }

    TEST(OSetTest, ContainsThroughEntriesAndBuckets)
    {
        // With capacity 0 there is no slot to look in, so membership must be answered without
        // taking a hash modulo the capacity.
        const Bytes empty = setBytes({});
        EXPECT_FALSE(setAt(empty).contains(Element::none()));
        EXPECT_TRUE(setAt(empty).empty());

        const Bytes bytes = setInOrder({Element::integer(1), Element::integer(3)});
        const o_set &set = setAt(bytes);
        EXPECT_EQ(set.size(), 2u);
        EXPECT_EQ(set.sizeOf(), bytes.size());
        EXPECT_TRUE(set.contains(Element::integer(3)));
        EXPECT_TRUE(set.contains(Element::integer(1)));
        // Integer 2 belongs in slot 0, which is empty in this set, so this miss ends at the index;
        // a search for 1 or 3 goes through the bucket in slot 3.
        EXPECT_FALSE(set.contains(Element::integer(2)));
        EXPECT_FALSE(set.contains(Element::integer(5)));
        EXPECT_FALSE(set.contains(Element::floating(1.0)));
        EXPECT_FALSE(set.contains(Element::boolean(true)));
        // The value 3 is stored as kind 253 but searched for as a kind 4 item, which works because
        // both forms share hash and equality.
        EXPECT_TRUE(set.contains(itemAt(hexBytes("04 03 00 00 00 00 00 00 00"))));
        EXPECT_TRUE(set.beginOfHashIndex()[3].isBucket());
        EXPECT_EQ(set.bucketAtOffset(set.beginOfHashIndex()[3].offset()).size(), 2u);

        // NaN equals nothing, itself included, so a stored NaN can never be found, even by the
        // same bits.
        const Bytes with_nan = setBytes({Element::floating(std::nan("")), Element::integer(1)});
        EXPECT_FALSE(setAt(with_nan).contains(Element::floating(std::nan(""))));
    }

    TEST(OSetTest, ThreeMembersOfOneSlotShareOneBucket)
    {
        // Three members need at least 6 slots, rounded up to 8. It has to match the capacity the
        // set picks, or the slots calculated here would not be the real ones.
        constexpr std::uint64_t capacity = 8;
        std::vector<Element> same;
        // The first match is 1 itself; the search goes on until two more integers share its slot.
        for (std::int64_t v = 1; same.size() < 3; ++v) {
            if (slotOf(Element::integer(v), capacity) == slotOf(Element::integer(1), capacity)) {
                same.push_back(Element::integer(v));
            }
        }
        const Bytes bytes = setInOrder(same);
        const o_set &set = setAt(bytes);
        const auto &entry = set.beginOfHashIndex()[slotOf(same[0], capacity)];
        ASSERT_TRUE(entry.isBucket());
        EXPECT_EQ(entry.offset(), 0u);
        const auto &bucket = set.bucketAtOffset(0);
        ASSERT_EQ(bucket.size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(o_set::itemEqualsElement(bucket.item(i), same[i]));
            EXPECT_TRUE(set.contains(same[i]));
        }
        const std::uint64_t members = set.elementsByteSize();
        // The sum is three one-byte header numbers, the items, 8 entries of 4 bytes, then the
        // bucket: one count byte and a second copy of all the items.
        EXPECT_EQ(bytes.size(), 3 + members + 4 * capacity + 1 + members);
    }

    TEST(OSetTest, ZeroFindsTheOtherZero)
    {
        // From 5 members on (capacity 16) the two zeros fall into different slots.
        EXPECT_NE(o_set::elementHash(Element::floating(0.0)) % 16, o_set::elementHash(Element::floating(-0.0)) % 16);
        // Up to 4 members the capacity is at most 8 and both zeros share a slot (0x51480321 % 8
        // and 0x44B4FF99 % 8 are both 1). At 16 they part into slots 1 and 9, so the lookup needs
        // a second try under the other zero's hash. Running n from 1 to 8 covers both situations.
        for (double stored : {0.0, -0.0}) {
            for (int n = 1; n <= 8; ++n) {
                SCOPED_TRACE(std::to_string(stored) + " with " + std::to_string(n) + " members");
                std::vector<Element> members = {Element::floating(stored)};
                for (int i = 1; i < n; ++i) {
                    members.push_back(Element::integer(i));
                }
                const Bytes bytes = setBytes(members);
                const o_set &set = setAt(bytes);
                EXPECT_TRUE(set.contains(Element::floating(-stored)));
                EXPECT_TRUE(set.contains(itemAt(itemBytes(Element::floating(-stored)))));
                EXPECT_TRUE(set.contains(Element::floating(stored)));
                EXPECT_FALSE(set.contains(Element::floating(1.0)));
            }
        }
    }

    TEST(OSetTest, MixedMembersRoundTrip)
    {
        std::vector<std::string> texts;
        for (int i = 0; i < 60; ++i) {
            // The explicit length 4 keeps the zero byte inside the text; without it the string
            // would stop after "t".
            texts.push_back(std::string("t\0\xC3\xA9", 4) + std::to_string(i));
        }
        const Bytes blob = hexBytes("00 FF 10");
        const Bytes tuple_payload = hexBytes("02 03 01 FD 01");
        // All members added here and below must stay distinct, since the size check compares the
        // packed count with members.size(). Booleans and the integers 0 and 1 do not clash, being
        // different kinds.
        std::vector<Element> members = {Element::none(), Element::boolean(true), Element::boolean(false),
                                        Element::bytes(blob), Element::floating(-2.5), Element::date(9),
                                        Element::embeddedTuple(tuple_payload.data(), tuple_payload.size())};
        for (std::int64_t i = 0; i < 700; ++i) {
            members.push_back(Element::integer(i));
        }
        for (std::int64_t i = 1; i < 40; ++i) {
            members.push_back(Element::integer(-i));
            members.push_back(Element::integer((std::int64_t{1} << 32) + i));
        }
        members.push_back(Element::integer(std::numeric_limits<std::int64_t>::min()));
        members.push_back(Element::integer(std::numeric_limits<std::int64_t>::max()));
        for (const auto &text : texts) {
            members.push_back(Element::string(text));
        }
        const o_set::Elements elements(members.begin(), members.end());
        const Bytes bytes = setBytes(members);
        EXPECT_EQ(bytes.size(), o_set::measure(elements));
        const o_set &set = setAt(bytes);
        EXPECT_EQ(set.size(), members.size());

        // With several hundred members in a few thousand slots or fewer, some share one. Asserting
        // it makes sure the lookups below really pass through buckets as well as single entries.
        bool any_bucket = false;
        for (std::uint64_t slot = 0; slot < o_set::hashIndexCapacity(set.size()); ++slot) {
            any_bucket = any_bucket || set.beginOfHashIndex()[slot].isBucket();
        }
        EXPECT_TRUE(any_bucket);
        for (const auto &member : members) {
            EXPECT_TRUE(set.contains(member));
        }
        std::size_t walked = 0;
        // Items vary in length, so the iterator advances by each item's own size. Counting the
        // steps shows that the walk lands exactly on the end after the last member.
        for (auto it = set.begin(); it != set.end(); ++it, ++walked) {
            EXPECT_TRUE(set.contains(*it));
        }
        EXPECT_EQ(walked, members.size());
        for (std::int64_t i = 700; i < 800; ++i) {
            EXPECT_FALSE(set.contains(Element::integer(i)));
        }
        // The text "t" is what the stored texts would be if cut at their zero byte, and 00 FF is a
        // prefix of the stored blob; both must miss because the length is part of equality.
        EXPECT_FALSE(set.contains(Element::string("t")));
        EXPECT_FALSE(set.contains(Element::floating(2.5)));
        EXPECT_FALSE(set.contains(Element::bytes(hexBytes("00 FF"))));
    }

    TEST(OSetTest, CheckedSizesAndOffsets)
    {
        EXPECT_EQ(o_set::checkedUint32Size(0xFFFFFFFF, "Set bucket byte size"), 0xFFFFFFFFu);
        EXPECT_EQ(messageOf<InternalException>([] { o_set::checkedUint32Size(0x100000000, "Set bucket byte size"); }),
                  "Set bucket byte size exceeds uint32 range");
        // Entries store the offset plus one in 31 bits, so 0x7FFFFFFE is the largest that fits.
        // One more would give 0x80000000, which is the mark of a pending bucket.
        EXPECT_EQ(o_set::checkedHashIndexOffset(0x7FFFFFFE, "Set item"), 0x7FFFFFFEu);
        EXPECT_EQ(messageOf<InternalException>([] { o_set::checkedHashIndexOffset(0x7FFFFFFF, "Set item"); }),
                  "Set item offset exceeds hash index entry capacity");

        o_set::HashIndexEntry entry;
        entry.setItem(0x7FFFFFFE);
        EXPECT_EQ(entry.value(), 0x7FFFFFFFu);
        EXPECT_FALSE(entry.isBucket());
        entry.setBucket(0x7FFFFFFE);
        EXPECT_EQ(entry.value(), 0xFFFFFFFFu);
        EXPECT_EQ(entry.offset(), 0x7FFFFFFEu);
        // The range is checked before the entry is stored, so a refused offset leaves the previous
        // value in place.
        EXPECT_EQ(messageOf<InternalException>([&] { entry.setItem(0x7FFFFFFF); }),
                  "Set item offset exceeds hash index entry capacity");
        EXPECT_EQ(messageOf<InternalException>([&] { entry.setBucket(0x7FFFFFFF); }),
                  "Set bucket offset exceeds hash index entry capacity");

        // The capacity is twice the count, rounded up to a power of two: 2 stays 2, 6 becomes 8
        // and 10 becomes 16.
        EXPECT_EQ(o_set::hashIndexCapacity(1), 2u);
        EXPECT_EQ(o_set::hashIndexCapacity(3), 8u);
        EXPECT_EQ(o_set::hashIndexCapacity(5), 16u);
    }

    TEST(OSetTest, WritesStayInsideTheMeasuredBytes)
    {
        // One member more than measured: refused, nothing written past the buffer.
        const o_set::Elements measured = {Element::integer(1), Element::integer(2)};
        const o_set::Elements written = {Element::integer(1), Element::integer(2), Element::integer(3)};
        // The buffer holds 23 bytes: 3 of header, 4 of items and 16 of index. The three-member set
        // would need 46, as its index doubles to 32 bytes and 1 and 3 share a bucket.
        Bytes bytes(o_set::measure(measured));
        EXPECT_EQ(messageOf<InternalException>([&] { new (bytes.data()) o_set(written, bytes.data() + bytes.size()); }),
                  writtenDiffers);
    }

    namespace
    {
        // A payload byte that differs between hashing (no collector) and the final
        // write (a collector): a writer that breaks its promise.
        struct Changing
        {
            std::uint8_t value;
        };

        // Writes one byte: the value while hashing, when the collector is null, and the value plus
        // one in the final write. The cast wraps 255 to 0.
        void changingWriter(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
        {
            const auto value = static_cast<const Changing *>(source)->value;
            *static_cast<std::uint8_t *>(destination) = static_cast<std::uint8_t>(value + (collector ? 1 : 0));
        }

        // Predicts the slot of a one-byte embedded set payload from that byte, using the seed of
        // kind 250, so colliding members can be chosen before any set is built.
        std::uint32_t payloadSlot(std::uint8_t byte, std::uint64_t capacity)
        {
            return static_cast<std::uint32_t>(o_set::hashBytes(&byte, 1, PackedItems::seedOf(250)) % capacity);
        }
    }

    TEST(OSetTest, APayloadWrittenUnlikeItsHashIsRefused)
    {
        constexpr std::uint64_t capacity = 4;
        int collector_stand_in = 0;
        // The pointer just has to be non-null: changingWriter tests it and does not follow it.
        auto *collector = reinterpret_cast<EmbeddedObjectOffsetCollector *>(&collector_stand_in);
        // hashed_collides: the member collides with the integer only as hashed
        // (a bucket measured, none written), else only as written (a bucket written
        // beyond the measure).
        for (bool hashed_collides : {true, false}) {
            SCOPED_TRACE(hashed_collides ? "bucket measured" : "bucket written");
            bool found = false;
            for (int v = 0; v < 250 && !found; ++v) {
                const auto value = static_cast<std::uint8_t>(v);
                const std::uint32_t hashed = payloadSlot(value, capacity);
                const std::uint32_t stored = payloadSlot(static_cast<std::uint8_t>(value + 1), capacity);
                // If the hashed and the written byte give the same slot, the change moves nothing
                // and neither error can arise, so such values are skipped.
                if (hashed == stored) {
                    continue;
                }
                for (std::int64_t k = 0; k < 1000 && !found; ++k) {
                    const std::uint32_t slot = slotOf(Element::integer(k), capacity);
                    // The integer is placed in the payload's slot as hashed or as written. In the
                    // first case a bucket is measured but none is needed; in the second none is
                    // measured, and writing one would pass the end of the buffer.
                    if (slot != (hashed_collides ? hashed : stored)) {
                        continue;
                    }
                    found = true;
                    const Changing source{value};
                    const o_set::Elements elements = {Element::embeddedSet(1, &changingWriter, &source, collector),
                                                      Element::integer(k)};
                    Bytes bytes(o_set::measure(elements));
                    const std::string expected =
                        hashed_collides ? "Set bucket byte size changed during construction" : writtenDiffers;
                    EXPECT_EQ(messageOf<InternalException>(
                                  [&] { new (bytes.data()) o_set(elements, bytes.data() + bytes.size()); }),
                              expected);
                }
            }
            // Without this the test would pass silently if the search found no fitting pair.
            EXPECT_TRUE(found);
        }
    }

    TEST(OSetTest, DamagedSetsAreRefusedWithoutReadingPast)
    {
        // {1, 3}: header 0-2, items 3-6, entries 7-22 (slot 3 at 19), bucket 23-27.
        const Bytes image =
            hexBytes("02 04 05 | FD 01 FD 03 | 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 80 | 02 FD 01 FD 03");
        struct Case
        {
            const char *name;
            // Each patch is a byte position in the image and the value to put there. For example
            // {7, 0x02} turns slot 0 into item offset 1, the middle of the first item.
            std::vector<std::pair<std::size_t, unsigned>> patches;
            std::size_t extra;     // bytes added to the set's payload
            std::size_t slack;     // allocated bytes behind the payload
            std::size_t short_by;  // the allocation ends this many bytes early
            std::string error;
        };
        // Some damage appears twice, with and without slack. A bucket size of 6 makes the set 29
        // bytes long: past a 28-byte allocation that is a bad address, but with one spare byte
        // behind the payload it is corrupt data.
        const Case cases[] = {
            {"intact", {}, 0, 0, 0, ""},
            {"allocation cut", {}, 0, 0, 1, badAddress},
            {"bucket size past the allocation", {{2, 0x06}}, 0, 0, 0, badAddress},
            {"bucket size past the payload", {{2, 0x06}}, 0, 1, 0, corrupt},
            {"count past the allocation", {{0, 0x03}}, 0, 0, 0, badAddress},
            {"payload longer than the set", {}, 1, 0, 0, corrupt},
            {"pending entry", {{22, 0x80}, {19, 0x00}}, 0, 0, 0, corrupt},
            {"entry inside an item", {{7, 0x02}}, 0, 0, 0, corrupt},
            {"entry past the items", {{7, 0x7F}}, 0, 0, 0, corrupt},
            {"bucket entry inside a bucket", {{19, 0x02}}, 0, 0, 0, corrupt},
            {"bucket entry past the buckets", {{19, 0x09}}, 0, 0, 0, corrupt},
            {"bucket count past the allocation", {{23, 0x03}}, 0, 0, 0, badAddress},
            {"bucket count past its area", {{23, 0x03}}, 0, 4, 0, corrupt},
            {"unknown item kind", {{3, 0x03}}, 0, 0, 0, corrupt},
            {"items size cuts an item", {{1, 0x03}}, 0, 0, 0, corrupt},
            {"items size beyond the items", {{1, 0x05}}, 0, 1, 0, corrupt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Bytes bytes = image;
            for (const auto &[at, value] : c.patches) {
                bytes[at] = static_cast<std::byte>(value);
            }
            const std::size_t size = bytes.size() + c.extra;
            bytes.resize(size + c.slack);
            // `size` is what the payload claims and the last argument is where readable memory is
            // said to end; slack and short_by move them apart. The call is wrapped so that its
            // exception is raised inside messageOf.
            auto run = [&] { return &o_set::open(bytes.data(), size, bytes.data() + bytes.size() - c.short_by); };
            if (c.error.empty()) {
                EXPECT_TRUE(run()->contains(Element::integer(3)));
            } else if (c.error == badAddress) {
                EXPECT_EQ(messageOf<BadAddressException>(run), badAddress);
            } else {
                EXPECT_EQ(messageOf<IOException>(run), corrupt);
            }
        }
    }

    TEST(OSetTest, NestedPayloadsAreChecked)
    {
        // A tuple payload naming 5 bytes of items where it holds 1.
        const Bytes bad_tuple = hexBytes("01 05 01");
        // Building copies the payload as it stands, so this succeeds; the contradiction comes out
        // when the set is opened and its nested payloads are checked.
        const Bytes set = setBytes({Element::embeddedTuple(bad_tuple.data(), bad_tuple.size())});
        EXPECT_EQ(messageOf<IOException>([&] { setAt(set); }), corrupt);

        // A sized tuple holding a damaged set (its one entry points inside an item).
        Bytes inner = setBytes({Element::integer(1000)});
        const Bytes good_tuple = [&] {
            const std::vector<Element> one = {Element::embeddedSet(inner.data(), inner.size())};
            Bytes bytes(o_tuple<false>::measure(one));
            new (bytes.data()) o_tuple<false>(one, bytes.data() + bytes.size());
            return bytes;
        }();
        // The undamaged tuple is checked first, so the later refusal can be put down to the
        // patched byte. Each check object is given the end of its own buffer, hence a second one
        // for the copy.
        PackedCheck check(good_tuple.data() + good_tuple.size());
        EXPECT_EQ(o_tuple<false>::checkedSizeOf(good_tuple.data(), good_tuple.data() + good_tuple.size(), check),
                  good_tuple.size());
        Bytes damaged = good_tuple;
        // The set's single entry (value 1) sits in the last 8 bytes; make it offset 1.
        for (std::size_t i = damaged.size() - 8; i < damaged.size(); ++i) {
            // One member gives two entries and no bucket, so the last 8 bytes are the whole index,
            // and the single byte equal to 1 is the low byte of the used entry.
            if (damaged[i] == std::byte{1}) {
                damaged[i] = std::byte{2};
            }
        }
        PackedCheck check2(damaged.data() + damaged.size());
        EXPECT_EQ(messageOf<IOException>(
                      [&] { o_tuple<false>::checkedSizeOf(damaged.data(), damaged.data() + damaged.size(), check2); }),
                  corrupt);
    }

}
