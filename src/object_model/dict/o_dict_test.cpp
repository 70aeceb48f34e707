/*
 * Pins the exact bytes an o_dict writes, what lookups return, and which error each bad input
 * raises. Most tests build a dict from key and value pairs in a heap block of exactly the measured
 * size, then compare bytes, look keys up or reopen the block through o_dict::open. The damage
 * tests go the other way: they take a good image, overwrite a few bytes and expect open to refuse
 * it. Small integer keys 1 and 3 recur because they fall into the same hash slot, which forces a
 * collision bucket with very little data.
 */
#include "object_model/dict/o_dict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Element = o_tuple_item::Element;
        using test::hexBytes;

        // Raised as IOException when the bytes contradict the format but the reads stay inside the
        // allocation.
        constexpr const char *CORRUPT = "Data decoding error: corrupt data detected";
        // Raised as BadAddressException when following the bytes would leave the allocation
        // itself, which is why the damage rows track padding behind the dict.
        constexpr const char *BAD_ADDRESS = "Invalid address access";
        // This and the next message arrive as InternalException from building, not from opening
        // stored bytes.
        constexpr const char *WRITTEN_DIFFERS = "Packed value written differs from its measured size";
        constexpr const char *BUCKET_CHANGED = "Dict bucket byte size changed during construction";

        // Exactly `size` heap bytes holding 0xAA, so the sanitizer sees any overrun
        // and unwritten bytes show.
        struct Region
        {
            std::size_t size;
            std::unique_ptr<std::byte[]> data;

            explicit Region(std::size_t n) : size(n), data(std::make_unique<std::byte[]>(n))
            {
                // make_unique zero-fills, and zero is also the byte pattern of an empty hash
                // entry, so an entry that was never written would look right. 0xAA makes the
                // omission show up in a byte comparison.
                std::memset(data.get(), 0xAA, n);
            }

            // The pad bytes follow the image and stay 0xAA. end() then marks the end of the
            // allocation, not of the image, so a caller has to pass the image size separately.
            Region(const std::vector<std::byte> &image, std::size_t pad) : Region(image.size() + pad)
            {
                std::copy(image.begin(), image.end(), data.get());
            }

            std::byte *begin() const { return data.get(); }
            const std::byte *end() const { return data.get() + size; }
            std::vector<std::byte> contents() const { return {begin(), begin() + size}; }
        };

        // A dict written into exactly its measured bytes.
        struct Built
        {
            // Declared before dict because the constructor measures and allocates here first; dict
            // then points into this heap block and is valid only as long as the region lives.
            Region region;
            const o_dict *dict;

            template <typename P>
            explicit Built(const P &pairs) : region(o_dict::measure(pairs))
            {
                // Placement new makes the dict's address the first byte of the region, so header,
                // pairs, index and buckets all follow from `this`. Nothing is deleted through the
                // pointer; the region frees the bytes.
                dict = new (region.begin()) o_dict(pairs, region.end());
            }
        };

        // Copies the item's bytes, kind byte included. A missing item gives an empty vector, so a
        // failed lookup shows up as an ordinary mismatch against the expected bytes instead of a
        // null dereference.
        std::vector<std::byte> itemBytes(const o_tuple_item *item)
        {
            if (!item) {
                return {};
            }
            const auto *at = reinterpret_cast<const std::byte *>(item);
            return {at, at + item->sizeOf()};
        }

        // Half-open: `last` itself counts as outside. It tells whether a returned item lies in the
        // pairs area or in the buckets, which equal bytes alone could not show.
        bool inRange(const void *p, const std::byte *first, const std::byte *last)
        {
            const auto *at = static_cast<const std::byte *>(p);
            return at >= first && at < last;
        }

        // Changes the kind tag alone and leaves the value as Element::integer set it. This yields
        // a small number in the wide kind-4 form, which Element::integer would otherwise give as
        // kind 253.
        Element int64Kind(std::int64_t value)
        {
            Element result = Element::integer(value);
            result.m_kind = static_cast<std::uint8_t>(StorageClass::INT64);
            return result;
        }

        struct ImageRow
        {
            const char *name;
            o_dict::OrderedPairs pairs;
            // Hex text in the order header, pairs, hash index, buckets. The bars separate these
            // areas for the reader and add no bytes.
            std::string image;
        };

        TEST(PackedDictTest, GoldenImages)
        {
            // In the "one pair" row the header says 1 pair, 3 pair bytes and 0 bucket bytes. The
            // index has 2 entries, the smallest power of two >= 2 * 1. Slot 1 holds offset 0
            // stored as 1, since a stored 0 means the slot is empty.
            const std::vector<ImageRow> rows = {
                {"empty", {}, "00 00 00"},
                {"one pair", {{Element::integer(1), Element::none()}}, "01 03 00 | FD 01 01 | 00 00 00 00 01 00 00 00"},
                // 1 and 3 share slot 3 of 4; the bucket holds both keys, then both values.
                {"one slot",
                 {{Element::integer(1), Element::none()}, {Element::integer(3), Element::boolean(true)}},
                 "02 07 09 | FD 01 01 FD 03 1C 01 | 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 80 | "
                 "02 FD 01 FD 03 02 01 1C 01"},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                const auto image = hexBytes(row.image);
                ASSERT_EQ(o_dict::measure(row.pairs), image.size());
                Built built(row.pairs);
                EXPECT_EQ(built.region.contents(), image);
                EXPECT_EQ(built.dict->sizeOf(), image.size());
                EXPECT_EQ(built.dict->size(), row.pairs.size());
                // Comparing addresses shows that open reads in place: it returns the dict at the
                // given bytes and not a copy.
                EXPECT_EQ(&o_dict::open(built.region.begin(), image.size(), built.region.end()), built.dict);
                std::size_t walked = 0;
                for (auto it = built.dict->begin(); it != built.dict->end(); ++it, ++walked) {
                    EXPECT_TRUE(o_dict::itemEqualsElement(it->key(), row.pairs[walked].first));
                }
                EXPECT_EQ(walked, row.pairs.size());
                // Key 2 is absent from each row. For the empty dict the index has no entries at
                // all, so the lookup must end without reading a slot.
                EXPECT_EQ(built.dict->get(Element::integer(2)), nullptr);
                // None stands in two rows as a value but never as a key, so a search that strayed
                // into the values would find it here.
                EXPECT_EQ(built.dict->get(Element::none()), nullptr);
            }
        }

        TEST(PackedDictTest, GetComparesKeysAsTheSetDoes)
        {
            const o_dict::OrderedPairs pairs = {
                {Element::integer(1), Element::none()},
                {Element::integer(3), Element::boolean(true)},
                {int64Kind(7), Element::string("seven")},
                {Element::string("a"), Element::floating(1.0)},
            };
            Built built(pairs);
            const o_dict &dict = *built.dict;
            EXPECT_EQ(itemBytes(dict.get(Element::integer(3))), hexBytes("1C 01"));
            EXPECT_EQ(itemBytes(dict.get(Element::integer(1))), hexBytes("01"));
            // Stored as kind 4, found by the kind-253 element of the same value.
            EXPECT_EQ(itemBytes(dict.get(Element::integer(7))), hexBytes("F7 05 73 65 76 65 6E"));
            EXPECT_EQ(itemBytes(dict.get(Element::string("a"))), hexBytes("06 00 00 00 00 00 00 F0 3F"));
            // The double 1.0 and the boolean true are both stored as values here, and the integer
            // 1 is a key. Neither may match: values are not searched, and a double or boolean does
            // not equal an integer of the same worth.
            EXPECT_FALSE(dict.contains(Element::floating(1.0)));
            EXPECT_FALSE(dict.contains(Element::boolean(true)));
            EXPECT_FALSE(dict.contains(Element::string("b")));
            EXPECT_FALSE(dict.contains(Element::integer(2)));

            // The item form: a stored kind-2 text finds the key written as 247.
            const auto text = hexBytes("02 01 61");
            // Compares pointers, so both forms of the lookup must reach the very same stored item,
            // not just one with equal bytes.
            EXPECT_EQ(dict.get(*reinterpret_cast<const o_tuple_item *>(text.data())), dict.get(Element::string("a")));
        }

        TEST(PackedDictTest, ValuesTakeNoPartInHashing)
        {
            const auto keysWith = [](Element one, Element two, Element three) {
                return o_dict::OrderedPairs{{Element::integer(1), one}, {Element::integer(3), three},
                                            {Element::integer(2), two}};
            };
            // Values of equal sizes: the same index bytes.
            Built a(keysWith(Element::boolean(false), Element::string("ab"), Element::integer(5)));
            Built b(keysWith(Element::boolean(true), Element::string("cd"), Element::integer(6)));
            const auto *x = reinterpret_cast<const std::byte *>(a.dict->beginOfHashIndex());
            const auto *y = reinterpret_cast<const std::byte *>(b.dict->beginOfHashIndex());
            // Three pairs need 2 * 3 = 6 entries, rounded up to 8, and 8 entries of 4 bytes make
            // the 32 bytes compared.
            EXPECT_EQ(std::vector<std::byte>(x, x + 32), std::vector<std::byte>(y, y + 32));
            // Of other sizes: the same slots, offsets aside.
            Built c(keysWith(Element::none(), Element::floating(2.5), Element::string("a longer text")));
            // Longer values move the later pairs, so raw entries may differ in their offsets.
            // Whether a slot is empty, a single pair or a bucket depends on the keys and capacity
            // alone, and that must stay the same.
            for (int slot = 0; slot < 8; ++slot) {
                const auto &p = a.dict->beginOfHashIndex()[slot];
                const auto &q = c.dict->beginOfHashIndex()[slot];
                EXPECT_EQ(p.isEmpty(), q.isEmpty()) << slot;
                EXPECT_EQ(p.isBucket(), q.isBucket()) << slot;
            }
        }

        TEST(PackedDictTest, UnorderedSourceFindsEveryKey)
        {
            std::vector<std::string> texts;
            for (int i = 0; i < 40; ++i) {
                // The explicit length 4 keeps the zero byte in the text, where building from the
                // bare literal would stop before it. With the two-byte UTF-8 character at the end,
                // this catches code that treats keys as C strings or as ASCII.
                texts.push_back(std::string("key\0", 4) + std::to_string(i) + "\xC3\xA9");
            }
            const std::vector<std::byte> blob = hexBytes("00 01 02 FF");
            o_dict::Pairs pairs;
            for (int i = 0; i < 40; ++i) {
                pairs.emplace(Element::string(texts[i]), Element::integer(i));
                // Crosses the 32-bit limit inside the loop: i = 5 gives 4294967295 and i = 6 gives
                // 4294967296, so keys on both sides of it must be found.
                pairs.emplace(Element::integer(4294967290ll + i), Element::string(texts[i]));
                pairs.emplace(Element::floating(i + 0.5), Element::boolean(i % 2 == 0));
            }
            pairs.emplace(Element::integer(-(1ll << 62)), Element::bytes(blob));
            pairs.emplace(Element::bytes(blob), Element::none());
            pairs.emplace(Element::none(), Element::floating(-1.0));
            pairs.emplace(Element::date(20260101), Element::decimal(7));
            Built built(pairs);
            // 40 * 3 + 4 = 124 pairs, which gives an index of 256 entries, the smallest power of
            // two >= 248.
            ASSERT_EQ(built.dict->size(), pairs.size());
            EXPECT_EQ(o_dict::open(built.region.begin(), built.region.size, built.region.end()).sizeOf(),
                      built.region.size);
            // The order of the unordered source is unspecified, so the check goes by lookup and
            // does not compare an image.
            for (const auto &[key, value] : pairs) {
                const o_tuple_item *found = built.dict->get(key);
                ASSERT_NE(found, nullptr);
                EXPECT_TRUE(o_dict::itemEqualsElement(*found, value));
            }
            // Near misses: the next text in the series, the integer just below the first one
            // stored, the following day, and a timestamp with the same number as the stored date.
            // The last shows that the kind is part of a key's identity.
            EXPECT_FALSE(built.dict->contains(Element::string(std::string("key\0", 4) + "40\xC3\xA9")));
            EXPECT_FALSE(built.dict->contains(Element::integer(4294967289ll)));
            EXPECT_FALSE(built.dict->contains(Element::date(20260102)));
            EXPECT_FALSE(built.dict->contains(Element::timestamp(20260101)));
        }

        TEST(PackedDictTest, EitherZeroFindsTheOther)
        {
            for (double stored : {0.0, -0.0}) {
                // Growing n from 1 to 8 takes the index through 2, 4, 8 and 16 entries and adds
                // neighbours, so the zero is looked up under different slot counts and not just in
                // one lucky layout.
                for (int n = 1; n <= 8; ++n) {
                    SCOPED_TRACE(std::to_string(stored) + " among " + std::to_string(n));
                    o_dict::OrderedPairs pairs = {{Element::floating(stored), Element::string("zero")}};
                    for (int i = 1; i < n; ++i) {
                        pairs.emplace_back(Element::integer(i), Element::none());
                    }
                    Built built(pairs);
                    const auto *found = built.dict->get(Element::floating(-stored));
                    EXPECT_EQ(itemBytes(found), hexBytes("F7 04 7A 65 72 6F"));
                    // The stored sign and the flipped sign must lead to the same item, not to two
                    // equal ones.
                    EXPECT_EQ(built.dict->get(Element::floating(stored)), found);
                    // The bytes of the stored key are kept as written.
                    const auto *key = reinterpret_cast<const std::byte *>(&built.dict->begin()->key());
                    double written;
                    // The double starts one byte after the item, behind its kind byte, so it may
                    // be unaligned and is copied out instead of being read through a double
                    // pointer.
                    std::memcpy(&written, key + 1, sizeof(written));
                    // Compares the sign bits because 0.0 == -0.0 is true, so a plain comparison
                    // would not notice a key rewritten with the other sign.
                    EXPECT_EQ(std::signbit(written), std::signbit(stored));
                }
            }
        }

        TEST(PackedDictTest, EmbeddedValuesComeFromThePairsArea)
        {
            // 1 and 3 share a slot, so both values also stand in the bucket.
            const auto tuple = hexBytes("02 03 01 FD 01");
            const auto emptyDict = hexBytes("00 00 00");
            const auto object = hexBytes("05 00 00 00 00 00 00");
            const o_dict::OrderedPairs pairs = {
                {Element::integer(1), Element::embeddedObject(object.data(), object.size())},
                {Element::integer(3), Element::embeddedTuple(tuple.data(), tuple.size())},
                {Element::integer(5), Element::embeddedDict(emptyDict.data(), emptyDict.size())},
                {Element::integer(7), Element::integer(70)},
            };
            Built built(pairs);
            const o_dict &dict = *built.dict;
            const std::byte *pairsBegin = dict.beginOfPairs();
            const std::byte *pairsEnd = pairsBegin + dict.pairsByteSize();
            // Makes sure a bucket exists. Without one, each value would have a single copy in the
            // pairs area and the range checks below would prove nothing.
            ASSERT_GT(built.region.end() - dict.beginOfBuckets(), 0);
            for (std::int64_t key : {1, 3}) {
                SCOPED_TRACE(key);
                const o_tuple_item *found = dict.get(Element::integer(key));
                ASSERT_NE(found, nullptr);
                EXPECT_TRUE(inRange(found, pairsBegin, pairsEnd));
            }
            // Kind byte F9 (249), the length 5 as four little-endian bytes, then the five payload
            // bytes unchanged.
            EXPECT_EQ(itemBytes(dict.get(Element::integer(3))), hexBytes("F9 05 00 00 00 02 03 01 FD 01"));
        }

        TEST(PackedDictTest, PlainBucketValuesAreTheBucketCopies)
        {
            const o_dict::OrderedPairs pairs = {{Element::integer(1), Element::none()},
                                                {Element::integer(3), Element::boolean(true)}};
            Built built(pairs);
            const o_tuple_item *found = built.dict->get(Element::integer(3));
            // The counterpart of the embedded case: a boolean is not one of the kinds 249 to 252,
            // so the lookup ends at the bucket's own copy and does not go back to the pairs area.
            EXPECT_TRUE(inRange(found, built.dict->beginOfBuckets(), built.region.end()));
        }

        TEST(PackedDictTest, BucketsAndGrowth)
        {
            const std::vector<Element> three = {Element::integer(1), Element::integer(2), Element::integer(3)};
            const std::vector<Element> two = {Element::none(), Element::none()};
            // Far larger than either tuple needs, so the differing vector lengths are the one
            // reason the constructor can refuse.
            Region region(64);
            EXPECT_EQ(test::messageOf<InternalException>(
                          [&] { new (region.begin()) o_dict_bucket(three, two, region.end()); }),
                      "Dict bucket key/value count mismatch");

            // The second pair of a slot pays for a whole new bucket: keys 1 + (3 + 2) and values 1
            // + (2 + 2), together 11 bytes. The first pair costs 0, as a lone pair has no bucket,
            // and from the third on just the added items count: 2 + 1 = 3.
            EXPECT_EQ(o_dict_bucket::measureGrowth(1, 3, 2, 2, 2), 11u);
            EXPECT_EQ(o_dict_bucket::measureGrowth(0, 0, 0, 5, 5), 0u);
            EXPECT_EQ(o_dict_bucket::measureGrowth(2, 4, 4, 2, 1), 3u);
            // The 128th member widens both packed counts.
            EXPECT_EQ(o_dict_bucket::measureGrowth(127, 254, 127, 2, 1), 5u);
            const char *growth = "Dict bucket growth exceeds uint32 range";
            // One overflow for each 32-bit field in turn: the member count, the key bytes and the
            // value bytes.
            EXPECT_EQ(test::messageOf<InternalException>([] { o_dict_bucket::measureGrowth(0xFFFFFFFF, 0, 0, 1, 1); }),
                      growth);
            EXPECT_EQ(test::messageOf<InternalException>([] { o_dict_bucket::measureGrowth(1, 0xFFFFFFFF, 0, 1, 0); }),
                      growth);
            EXPECT_EQ(test::messageOf<InternalException>([] { o_dict_bucket::measureGrowth(1, 0, 0xFFFFFFFF, 0, 1); }),
                      growth);

            const std::vector<Element> keys = {Element::integer(1), Element::integer(3)};
            const std::vector<Element> values = {Element::none(), Element::boolean(true)};
            ASSERT_EQ(o_dict_bucket::measure(keys, values), 9u);
            Region exact(9);
            const auto &bucket = *new (exact.begin()) o_dict_bucket(keys, values, exact.end());
            // Keys first as one tuple (02, FD 01, FD 03), then values as another (02, 01, 1C 01).
            // The n-th key therefore belongs to the n-th value, which is why unequal lengths are
            // refused.
            EXPECT_EQ(exact.contents(), hexBytes("02 FD 01 FD 03 02 01 1C 01"));
            EXPECT_EQ(bucket.sizeOf(), 9u);
            EXPECT_EQ(bucket.values().size(), 2u);
        }

        // Fills the writer parameter of an embedded element whose payload is measured but never
        // produced.
        void writeNothing(void *, const void *, EmbeddedObjectOffsetCollector *) {}

        TEST(PackedDictTest, CheckedSizesAndOffsets)
        {
            struct Case
            {
                std::function<void()> call;
                const char *message;
            };
            // States a payload size with no bytes behind it, so gigabyte sizes cost no memory. An
            // embedded item adds 5 bytes of kind and length. A value of 0xFFFFFFFF thus passes 32
            // bits by itself, even in a slot of one pair, while two of 0x40000000 total
            // 0x8000000A, which fits 32 bits but lies beyond the largest entry offset 0x7FFFFFFE.
            const auto big = [](std::size_t n) { return Element::embeddedTuple(n, &writeNothing, nullptr, nullptr); };
            const std::vector<Case> cases = {
                {[] { o_dict::checkedUint32Size(0x100000000ull, "Dict pairs byte size"); },
                 "Dict pairs byte size exceeds uint32 range"},
                {[] { o_dict::checkedHashIndexOffset(0x7FFFFFFF, "Dict bucket"); },
                 "Dict bucket offset exceeds hash index entry capacity"},
                {[] {
                     o_dict::HashIndexEntry entry;
                     entry.setPair(0x7FFFFFFF);
                 },
                 "Dict pair offset exceeds hash index entry capacity"},
                {[] {
                     o_dict::HashIndexEntry entry;
                     entry.setBucket(0x7FFFFFFF);
                 },
                 "Dict bucket offset exceeds hash index entry capacity"},
                // Measured only: the payloads are never written.
                {[&] { o_dict::measure(o_dict::OrderedPairs{{Element::integer(1), big(0x80000000u)}}); },
                 "Dict pair block offset exceeds hash index entry capacity"},
                {[&] { o_dict::measureCollisionBuckets(o_dict::OrderedPairs{{Element::integer(1), big(0xFFFFFFFFu)}}, 2); },
                 "Dict bucket value byte size exceeds uint32 range"},
                {[&] {
                     o_dict::measureCollisionBuckets(o_dict::OrderedPairs{{Element::integer(1), big(0x40000000u)},
                                                                          {Element::integer(3), big(0x40000000u)}},
                                                     4);
                 },
                 "Dict bucket block offset exceeds hash index entry capacity"},
                {[] {
                     Element odd = Element::none();
                     odd.m_kind = 3;
                     o_dict::elementHash(odd);
                 },
                 "Unsupported dict item kind"},
                {[] {
                     const auto item = hexBytes("03 00");
                     o_dict::elementFromItem(*reinterpret_cast<const o_tuple_item *>(item.data()));
                 },
                 "Unsupported dict item kind"},
            };
            for (std::size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(test::messageOf<InternalException>(cases[i].call), cases[i].message);
            }

            o_dict::HashIndexEntry entry;
            // Entries store the offset plus one, so the largest offset 0x7FFFFFFE becomes
            // 0x7FFFFFFF and just leaves the top bit free. A bucket sets that bit, giving
            // 0xFFFFFFFF, and offset() undoes both steps. One more would spill into the bucket
            // mark.
            entry.setPair(0x7FFFFFFE);
            EXPECT_EQ(entry.value(), 0x7FFFFFFFu);
            entry.setBucket(0x7FFFFFFE);
            EXPECT_EQ(entry.value(), 0xFFFFFFFFu);
            EXPECT_EQ(entry.offset(), 0x7FFFFFFEu);
        }

        TEST(PackedDictTest, WritesStayInsideTheReservedBytes)
        {
            const o_dict::OrderedPairs pairs = {{Element::integer(1), Element::none()},
                                                {Element::integer(3), Element::boolean(true)}};
            // 34 bytes for a dict that needs 35.
            Region tight(o_dict::measure(pairs) - 1);
            EXPECT_EQ(test::messageOf<InternalException>([&] { new (tight.begin()) o_dict(pairs, tight.end()); }),
                      WRITTEN_DIFFERS);
            // The pattern must be intact over the whole region, which shows that the size is
            // checked before the first byte is written and not on reaching the end.
            EXPECT_EQ(tight.contents(), std::vector<std::byte>(tight.size, std::byte{0xAA}));
        }

        TEST(PackedDictTest, BucketsRewrittenSmallerAreRefused)
        {
            // Kind-4 keys of small values come back as 253 and shrink in the bucket.
            const o_dict::OrderedPairs pairs = {{int64Kind(1), Element::none()}, {int64Kind(3), Element::none()}};
            Region region(o_dict::measure(pairs));
            // Both keys hash by value, so like the plain 1 and 3 they share a slot of 4. The
            // bucket size in the header was measured from the wide keys; the smaller bucket
            // rebuilt from the written pairs would leave that field wrong, so construction stops.
            EXPECT_EQ(test::messageOf<InternalException>([&] { new (region.begin()) o_dict(pairs, region.end()); }),
                      BUCKET_CHANGED);
        }

        // A key payload whose bytes change after the measuring calls.
        struct Drifting
        {
            // Both payloads must have the 2 bytes announced to embeddedTuple; they differ just in
            // the slot they hash to.
            std::vector<std::byte> measured;
            std::vector<std::byte> written;
            int calls = 0;
            int measuringCalls;
        };

        void writeDrifting(void *destination, const void *source, EmbeddedObjectOffsetCollector *)
        {
            // The dict passes the source as const, but the count of calls has to survive from one
            // call to the next, so it is kept in the source object itself. The first
            // measuringCalls calls give the measured bytes, later ones the written bytes.
            auto *drift = static_cast<Drifting *>(const_cast<void *>(source));
            const auto &bytes = drift->calls++ < drift->measuringCalls ? drift->measured : drift->written;
            std::memcpy(destination, bytes.data(), bytes.size());
        }

        // Simulates a key whose content moves to another slot between measuring and writing. The
        // index is built from the bytes actually written, so key 1 and the drifted key meet in one
        // slot although the header allows 0 bucket bytes. The bucket must be refused before it is
        // written, as the region ends right there.
        TEST(PackedDictTest, BucketNeverWrittenPastItsMeasure)
        {
            // Measured apart from the key 1 (slot 3 of 4), written into its slot: the
            // bucket that appears has no bytes reserved.
            const std::uint64_t slotOfOne = o_dict::elementHash(Element::integer(1)) % 4;
            Drifting drift;
            // Tries the payloads 01 00, 01 01 and so on until there is one that hashes into the
            // slot of key 1 and one that does not. A later candidate may replace an earlier one on
            // the same side, which does no harm.
            for (unsigned v = 0; v < 256 && (drift.measured.empty() || drift.written.empty()); ++v) {
                const std::vector<std::byte> candidate = {std::byte{0x01}, static_cast<std::byte>(v)};
                const bool same = o_dict::elementHash(Element::embeddedTuple(candidate.data(), 2)) % 4 == slotOfOne;
                (same ? drift.written : drift.measured) = candidate;
            }
            ASSERT_FALSE(drift.measured.empty());
            ASSERT_FALSE(drift.written.empty());
            // o_dict::measure and the constructor each hash the key once.
            drift.measuringCalls = 2;
            const o_dict::OrderedPairs pairs = {
                {Element::integer(1), Element::none()},
                {Element::embeddedTuple(2, &writeDrifting, &drift, nullptr), Element::none()}};
            Region region(o_dict::measure(pairs));
            EXPECT_EQ(test::messageOf<InternalException>([&] { new (region.begin()) o_dict(pairs, region.end()); }),
                      BUCKET_CHANGED);
            // Two measuring calls and one write. This also guards the setup: if the number of
            // hashing passes changed, the bytes would drift at another stage and the test would no
            // longer exercise the unreserved bucket.
            EXPECT_EQ(drift.calls, 3);
        }

        // ---- damaged records ----

        std::vector<std::byte> imageOf(const o_dict::OrderedPairs &pairs)
        {
            Built built(pairs);
            return built.region.contents();
        }

        struct DamageRow
        {
            const char *name;
            std::vector<std::byte> image;
            std::size_t pad;  // allocation bytes behind the dict
            // Picks the expected error: true for a read that would leave the allocation, false for
            // damage found while still inside it.
            bool badAddress;
        };

        // Takes the image by value, so the shared good images stay usable for the other rows.
        // Bytes are replaced and never inserted, so the patch has to fit between `at` and the end
        // of the image.
        std::vector<std::byte> patched(std::vector<std::byte> image, std::size_t at, std::string bytes)
        {
            const auto patch = hexBytes(bytes);
            std::copy(patch.begin(), patch.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
            return image;
        }

        TEST(PackedDictTest, DamagedDictsAreRefusedBeforeAnyReadPast)
        {
            // Bytes 0 to 2 are the header, 3 to 5 the pair, 6 to 13 the two entries. Offset 10 is
            // thus the used entry in slot 1, and writing 02 there makes it point to offset 1, in
            // the middle of the pair.
            const auto one = hexBytes("01 03 00 | FD 01 01 | 00 00 00 00 01 00 00 00");
            // Here the pairs take bytes 3 to 9, the index 10 to 25 and the bucket starts at 26.
            // Offset 22 is the bucket entry of slot 3, 26 the key count and 31 the value count.
            // With a key count of 5, the bytes from 31 on read as a one-byte text and a none, so
            // the fifth key would start at byte 35, just past the image; the padding decides which
            // error that is.
            const auto two = hexBytes("02 07 09 | FD 01 01 FD 03 1C 01 | 00 00 00 00 00 00 00 00 00 00 00 00 "
                                      "01 00 00 80 | 02 FD 01 FD 03 02 01 1C 01");
            const auto text = hexBytes("01 05 00 | F7 02 61 62 01 | 00 00 00 00 01 00 00 00");
            const auto inner = hexBytes("01 03 00 | FD 01 01 | 00 00 00 00 01 00 00 00");
            const auto nested = imageOf({{Element::integer(1), Element::embeddedDict(inner.data(), inner.size())}});
            // The inner dict starts at 3 (header) + 2 (key) + 5 (kind, length).
            const std::vector<DamageRow> rows = {
                {"bucket size past the allocation", patched(two, 2, "0A"), 0, true},
                {"bucket size past the dict", patched(two, 2, "0A"), 4, false},
                {"header field of six bytes", patched(one, 0, "80 80 80 80 80 01"), 0, false},
                {"count below the pairs", patched(two, 0, "01"), 0, false},
                {"count above the pairs", patched(one, 0, "02"), 16, false},
                {"text past the pairs area", patched(text, 4, "05"), 0, false},
                {"text past the allocation", patched(text, 4, "7F"), 0, true},
                {"unknown key kind", patched(one, 3, "03"), 0, false},
                {"boolean neither 0 nor 1", patched(two, 9, "02"), 0, false},
                {"entry inside a pair", patched(one, 10, "02"), 0, false},
                {"entry past the pairs", patched(one, 10, "10"), 0, false},
                {"pending entry", patched(one, 10, "00 00 00 80"), 0, false},
                {"bucket entry without buckets", patched(one, 10, "01 00 00 80"), 0, false},
                {"bucket entry inside a bucket", patched(two, 22, "02"), 0, false},
                {"bucket counts differ", patched(two, 31, "01"), 0, false},
                {"bucket keys past the dict", patched(two, 26, "05"), 2, false},
                {"bucket keys past the allocation", patched(two, 26, "05"), 0, true},
                {"nested dict past its payload", patched(nested, 12, "0A"), 16, false},
                {"nested dict entry inside a pair", patched(nested, 20, "02"), 0, false},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                Region region(row.image, row.pad);
                // The size passed is that of the image without the pad, while the last argument
                // includes it. This keeps "past the dict" and "past the allocation" apart.
                const auto open = [&] { o_dict::open(region.begin(), row.image.size(), region.end()); };
                if (row.badAddress) {
                    EXPECT_EQ(test::messageOf<BadAddressException>(open), BAD_ADDRESS);
                } else {
                    EXPECT_EQ(test::messageOf<IOException>(open), CORRUPT);
                }
            }
            // The unpatched nested image must open, which shows that the nested rows fail because
            // of their patches and not because of the nesting.
            Region whole(nested, 0);
            EXPECT_EQ(o_dict::open(whole.begin(), nested.size(), whole.end()).sizeOf(), nested.size());
        }

        TEST(PackedDictTest, NestingDepthIsBounded)
        {
            const auto wrap = [](const std::vector<std::byte> &payload) {
                return imageOf({{Element::integer(1), Element::embeddedDict(payload.data(), payload.size())}});
            };
            std::vector<std::byte> image = imageOf({{Element::integer(1), Element::none()}});
            // Each round puts the previous image inside a new dict as its single value, so the
            // finished image has maxDepth dicts below the outermost one, the deepest nesting that
            // still opens.
            for (unsigned level = 0; level < PackedCheck::maxDepth; ++level) {
                image = wrap(image);
            }
            Region deepest(image, 0);
            EXPECT_EQ(o_dict::open(deepest.begin(), image.size(), deepest.end()).sizeOf(), image.size());
            // One more level still builds without complaint; the limit applies when the bytes are
            // opened.
            image = wrap(image);
            Region tooDeep(image, 0);
            EXPECT_EQ(test::messageOf<IOException>([&] { o_dict::open(tooDeep.begin(), image.size(), tooDeep.end()); }),
                      CORRUPT);
        }

    }
}
