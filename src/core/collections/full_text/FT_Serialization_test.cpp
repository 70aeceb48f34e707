/*
 * Checks the serialised query form from both sides: iterators are written and compared with bytes
 * put together field by field, and bytes, good or damaged, are read back and drained. Queries of
 * fixed keys go through the free read function with a snapshot that nobody fills; queries with tag
 * leaves need a Tags object, which holds an index and the snapshot to find it by. The small
 * builders return byte strings that are joined with +, a header first and then its members.
 * Drained keys come highest first, because the queries read back use direction -1.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "support/ModelKeyIterator.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {
        using test::drain;
        using Keys = std::vector<std::uint64_t>;
        using It = FT_Iterator<UniqueAddress>;
        using Fixed = FT_FixedKeyIterator<UniqueAddress>;
        using Bytes = serial::Buffer;

        // Types 3 to 6 never look at the snapshot.
        Snapshot &noSnapshot()
        {
            // The error cases for type 1 can use this snapshot as well, since their ids are
            // refused before the index reader is called with it.
            static test::StandInSnapshot snapshot;
            return snapshot;
        }

        // A prefix with its tag index, seen through a snapshot.
        struct Tags
        {
            // Eight different bytes, so the golden bytes also pin the order in which the value is
            // written: 08 first, 01 last. Two Tags objects share this value, which NullMembers
            // relies on.
            static constexpr std::uint64_t UUID = 0x0102030405060708ull;
            test::TagSpace m_space {UUID};
            test::StandInTagIndex m_tags {m_space.index(), UUID};
            test::StandInSnapshot m_snapshot;

            Tags()
            {
                // m_tags is built from m_space.index(), so m_space has to be declared first; the
                // link back can be set only once both exist. The snapshot entry under UUID is what
                // lets a leaf read from bytes reach this index.
                m_space.setTagIndex(m_tags);
                m_snapshot.m_fixtures[UUID] = m_space.m_fixture;
            }

            void tag(TagAddress key, std::vector<std::uint64_t> values)
            {
                auto batch = m_space.index().getBatchOperation();
                for (auto v : values) {
                    batch->addTag({UniqueAddress(v), nullptr}, key);
                }
                // Flushed before returning, so that a leaf made or read afterwards finds the
                // values.
                batch->flush(nullptr, nullptr, nullptr, nullptr);
            }

            std::unique_ptr<FT_Iterator<UniqueAddress>> leaf(TagAddress key)
            {
                return m_space.index().makeIterator(key, -1);
            }

            std::unique_ptr<FT_Iterator<UniqueAddress>> read(const serial::Buffer &bytes)
            {
                auto at = bytes.cbegin();
                auto result = deserializeFT_Iterator<UniqueAddress>(m_snapshot, at, bytes.cend());
                // Holds for a null result too: a join that already knows it matches nothing must
                // still read its remaining members, or whatever follows it in the bytes would be
                // read from the wrong place.
                EXPECT_EQ(at, bytes.cend());
                return result;
            }
        };

        std::unique_ptr<It> fixed(Keys keys, int direction)
        {
            std::vector<UniqueAddress> k;
            for (auto v : keys) {
                k.emplace_back(v);
            }
            // `k` is gone once this returns, so the iterator has to hold its own keys. They may be
            // passed in any order: {9, 3, 5} is later written as 3, 5, 9.
            return std::make_unique<Fixed>(k.data(), k.data() + k.size(), direction);
        }

        // Callers name T, since it sets the width of the field: put<std::uint16_t>(out, 6) adds
        // two bytes, where a deduced int would add more.
        template <typename T> void put(Bytes &out, T value) { serial::write(out, value); }

        // The header takes 2 + 8 + 1 + 4 = 15 bytes, with the count at offset 11, and each key
        // adds 8. Keys are written in the order given, so a valid payload needs them ascending.
        Bytes fixedPayload(Keys keys, std::int8_t direction = -1)
        {
            Bytes out;
            put<std::uint16_t>(out, 6);
            put<std::uint64_t>(out, 10);
            put<std::int8_t>(out, direction);
            put<std::uint32_t>(out, static_cast<std::uint32_t>(keys.size()));
            for (auto k : keys) {
                put<std::uint64_t>(out, k);
            }
            return out;
        }

        // Takes 2 + 8 + 1 + 1 + 4 = 16 bytes, with the unique flag at offset 10. The members are
        // left to the caller, who can append fewer than `count` to get a payload that ends too
        // soon.
        Bytes andHeader(std::uint32_t count, std::uint8_t unique = 1, std::uint64_t key_type = 10)
        {
            Bytes out;
            put<std::uint16_t>(out, 3);
            put<std::uint64_t>(out, key_type);
            put<std::uint8_t>(out, unique);
            put<std::int8_t>(out, -1);
            put<std::uint32_t>(out, count);
            return out;
        }

        std::unique_ptr<It> read(const Bytes &bytes, std::size_t *consumed = nullptr)
        {
            auto at = bytes.cbegin();
            auto result = deserializeFT_Iterator<UniqueAddress>(noSnapshot(), at, bytes.cend());
            // Unlike Tags::read, this does not insist that the bytes are used up; a caller that
            // cares passes `consumed`.
            if (consumed) {
                *consumed = static_cast<std::size_t>(at - bytes.cbegin());
            }
            return result;
        }

        std::string failureOf(const Bytes &bytes)
        {
            return test::descOf<InternalException>([&] { read(bytes); });
        }

        // Taking `a` by value lets the temporaries of a longer chain be moved along and extended
        // rather than copied at each step.
        Bytes operator+(Bytes a, const Bytes &b)
        {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        }

        TEST(FT_SerializationTest, WritersLayOutTheirPayloads)
        {
            FT_JoinANDIterator<UniqueAddress, true>::List members;
            // With direction -1 the first member starts on 2 and the second on 1, so the join has
            // to move before they agree on 1. That makes the written order differ from the order
            // of insertion.
            members.push_back(fixed({1, 2}, -1));
            members.push_back(fixed({1}, -1));
            FT_JoinANDIterator<UniqueAddress, true> join(std::move(members), -1);
            Bytes out;
            join.serialize(out);
            // The leapfrog made {1} the lead, and members go in group order.
            EXPECT_EQ(out, andHeader(2) + fixedPayload({1}) + fixedPayload({1, 2}));


            {
                FT_JoinORXIterator<UniqueAddress>::Iterators inner;
                inner.push_back(fixed({5}, 1));
                FT_JoinORXIterator<UniqueAddress> orx(std::move(inner), 1, true);
                Bytes bytes;
                orx.serialize(bytes);
                Bytes expected;
                put<std::uint16_t>(expected, 4);
                put<std::uint64_t>(expected, 10);
                // Direction comes before the flag here, whereas an AND writes its unique flag
                // first and then the direction.
                put<std::int8_t>(expected, 1);
                put<std::uint8_t>(expected, 1);
                put<std::uint32_t>(expected, 1);
                EXPECT_EQ(bytes, expected + fixedPayload({5}, 1));
            }
            {
                FT_ANDNOTIterator<UniqueAddress>::Iterators inner;
                inner.push_back(fixed({5}, -1));
                inner.push_back(fixed({6}, -1));
                inner.push_back(fixed({7}, -1));
                FT_ANDNOTIterator<UniqueAddress> diff(std::move(inner), -1);
                Bytes bytes;
                diff.serialize(bytes);
                Bytes expected;
                put<std::uint16_t>(expected, 5);
                put<std::uint64_t>(expected, 10);
                put<std::int8_t>(expected, -1);
                // The count is 64 bits wide here, against 32 in the other two joins, and no flag
                // precedes it. It includes the base, so one base and two negated members give 3.
                put<std::uint64_t>(expected, 3);
                EXPECT_EQ(bytes, expected + fixedPayload({5}) + fixedPayload({6}) + fixedPayload({7}));
            }
            Bytes fixed_bytes;
            fixed({9, 3, 5}, -1)->serialize(fixed_bytes);
            EXPECT_EQ(fixed_bytes, fixedPayload({3, 5, 9}));
        }

        TEST(FT_SerializationTest, ReadsBackEveryJoinPositionedWithNewUids)
        {
            // ANDNOT( AND(fixed, OR(fixed, fixed)), ORX(fixed) ), and a non-unique AND.
            FT_JoinORXIterator<UniqueAddress>::Iterators or_inner;
            // The OR yields 1, 3, 5, 7, and the AND with 1, 3, 5, 7, 9 keeps those four. Taking
            // away the 3 of the negated member leaves 1, 5, 7, which drain as 7, 5, 1.
            or_inner.push_back(fixed({1, 3, 5}, -1));
            or_inner.push_back(fixed({5, 7}, -1));
            FT_JoinANDIterator<UniqueAddress, true>::List and_members;
            and_members.push_back(fixed({1, 3, 5, 7, 9}, -1));
            and_members.push_back(std::make_unique<FT_JoinORXIterator<UniqueAddress>>(std::move(or_inner), -1, false));
            FT_ANDNOTIterator<UniqueAddress>::Iterators not_inner;
            not_inner.push_back(std::make_unique<FT_JoinANDIterator<UniqueAddress, true>>(std::move(and_members), -1));
            FT_JoinORXIterator<UniqueAddress>::Iterators orx_inner;
            orx_inner.push_back(fixed({3}, -1));
            not_inner.push_back(std::make_unique<FT_JoinORXIterator<UniqueAddress>>(std::move(orx_inner), -1, true));
            FT_ANDNOTIterator<UniqueAddress> query(std::move(not_inner), -1);
            Bytes bytes;
            query.serialize(bytes);
            std::size_t consumed = 0;
            auto back = read(bytes, &consumed);
            EXPECT_EQ(consumed, bytes.size());
            ASSERT_NE(back, nullptr);
            // UIDs are not part of the form; a query read back gets one of its own.
            EXPECT_NE(back->getUID(), query.getUID());
            EXPECT_EQ(drain(*back), (Keys{7, 5, 1}));
            Bytes again;
            // Written again after it was drained, so equal bytes mean that the form holds the
            // structure of the query and not how far it has been read.
            back->serialize(again);
            EXPECT_EQ(again, bytes);

            FT_JoinANDIterator<UniqueAddress, false>::List members;
            // The double 5 stands on one side only. A non-unique AND keeps both copies against the
            // single 5 of the other member, hence 8, 5, 5.
            members.push_back(fixed({5, 5, 8}, -1));
            members.push_back(fixed({5, 8}, -1));
            FT_JoinANDIterator<UniqueAddress, false> non_unique(std::move(members), -1);
            Bytes nb;
            non_unique.serialize(nb);
            auto nback = read(nb);
            EXPECT_TRUE((dynamic_cast<FT_JoinANDIterator<UniqueAddress, false> *>(nback.get()) != nullptr));
            EXPECT_EQ(drain(*nback), (Keys{8, 5, 5}));

            // An OR that counts no members is a valid query that is at its end from the start. It
            // is not null, which is kept for a query that the snapshot empties, and it is not
            // refused as an AND without members is.
            auto empty_or = read([] {
                Bytes b;
                put<std::uint16_t>(b, 4);
                put<std::uint64_t>(b, 10);
                put<std::int8_t>(b, -1);
                put<std::uint8_t>(b, 0);
                put<std::uint32_t>(b, 0);
                return b;
            }());
            ASSERT_NE(empty_or, nullptr);
            EXPECT_TRUE(empty_or->isEnd());
            auto empty_fixed = read(fixedPayload({}));
            ASSERT_NE(empty_fixed, nullptr);
            EXPECT_TRUE(empty_fixed->isEnd());
        }

        TEST(FT_SerializationTest, EveryTruncationFails)
        {
            // The query nests the three kinds of join and ends in fixed keys, so the cuts fall in
            // types, ids, flags, counts and keys alike.
            FT_JoinORXIterator<UniqueAddress>::Iterators or_inner;
            or_inner.push_back(fixed({1, 3}, -1));
            or_inner.push_back(fixed({3}, -1));
            FT_ANDNOTIterator<UniqueAddress>::Iterators not_inner;
            not_inner.push_back(std::make_unique<FT_JoinORXIterator<UniqueAddress>>(std::move(or_inner), -1, true));
            not_inner.push_back(fixed({2}, -1));
            FT_JoinANDIterator<UniqueAddress, true>::List members;
            members.push_back(std::make_unique<FT_ANDNOTIterator<UniqueAddress>>(std::move(not_inner), -1));
            members.push_back(fixed({1, 3}, -1));
            FT_JoinANDIterator<UniqueAddress, true> query(std::move(members), -1);
            Bytes bytes;
            query.serialize(bytes);
            // The whole form has to read first; only then can a failure in the loop be put down to
            // the cut alone.
            ASSERT_NE(read(bytes), nullptr);
            for (std::size_t n = 0; n < bytes.size(); ++n) {
                const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                EXPECT_EQ(failureOf(cut), "Not enough bytes to read\n") << n;
            }
        }

        TEST(FT_SerializationTest, ErrorTable)
        {
            Bytes seven;
            // No payload is needed: the type is refused before anything behind it is looked at.
            put<std::uint16_t>(seven, 7);
            EXPECT_EQ(failureOf(seven), "Unsupported FT_Iterator type: 7\n");
            Bytes two;
            put<std::uint16_t>(two, 2);
            put<std::uint64_t>(two, 10);
            EXPECT_EQ(failureOf(two), "Unsupported FT_Iterator type: 2\n");
            // One byte is only half of the 2-byte type.
            EXPECT_EQ(failureOf(Bytes{std::byte{3}}), "Not enough bytes to read\n");
            for (const std::uint16_t type : {3, 4, 5, 6}) {
                Bytes b;
                put<std::uint16_t>(b, type);
                // The id follows the type directly and is judged before the readers run, so these
                // ten bytes are enough to get the key type message rather than a truncation.
                put<std::uint64_t>(b, 8);
                EXPECT_EQ(failureOf(b), "Unsupported key type ID: 8\n") << type;
            }
            // The three ids fill the 24 bytes that are peeked. They are checked in this order, so
            // each case below gets one id wrong and keeps those before it right.
            auto leaf = [](std::uint64_t index_type, std::uint64_t key_type, std::uint64_t index_key_type) {
                Bytes b;
                put<std::uint16_t>(b, 1);
                put<std::uint64_t>(b, index_type);
                put<std::uint64_t>(b, key_type);
                put<std::uint64_t>(b, index_key_type);
                return b;
            };
            // Comes to 0xA00080002, which differs from the one index type accepted, 0xA00090001.
            const std::uint64_t bindex = (10ull << 32) | (8ull << 16) | 2;
            EXPECT_EQ(failureOf(leaf(bindex, 10, 14)), "Unsupported index type ID: " + std::to_string(bindex) + "\n");
            EXPECT_EQ(failureOf(leaf(0xA00090001ull, 8, 14)), "Unsupported key type ID: 8\n");
            EXPECT_EQ(failureOf(leaf(0xA00090001ull, 10, 9)), "Unsupported index key type ID: 9\n");

            // The readers' own key checks, reached directly.
            Bytes payload;
            // No type in front: the dispatcher has already consumed it by the time a reader runs,
            // so a reader starts at the key type id.
            put<std::uint64_t>(payload, 8);
            auto direct = [&](auto reader) {
                auto at = payload.cbegin();
                return test::descOf<InternalException>([&] { reader(noSnapshot(), at, payload.cend()); });
            };
            EXPECT_EQ(direct(&FT_JoinANDIterator<UniqueAddress, true>::deserialize), "Key type mismatch: 8 != 10\n");
            EXPECT_EQ(direct(&FT_ANDNOTIterator<UniqueAddress>::deserialize), "Key type mismatch: 8 != 10\n");
            EXPECT_EQ(direct(&Fixed::deserialize), "Key type mismatch: 8 != 10\n");
            // The OR reader words its refusal as the dispatcher does, while the other three give
            // the mismatch text of readKeyType.
            EXPECT_EQ(direct(&FT_JoinORXIterator<UniqueAddress>::deserialize), "Unsupported key type ID: 8\n");

            Bytes no_base;
            put<std::uint16_t>(no_base, 5);
            put<std::uint64_t>(no_base, 10);
            put<std::int8_t>(no_base, -1);
            put<std::uint64_t>(no_base, 0);
            // A count of zero leaves an ANDNOT without a base. That ends in InputException, so
            // failureOf, which is tied to InternalException, does not fit here.
            EXPECT_EQ(test::descOf<InputException>([&] { read(no_base); }), "Needed at least 1 inner-iterator\n");
        }

        TEST(FT_SerializationTest, AndWithoutMembersIsRefused)
        {
            // The header is complete and no member is expected after it, so the count itself is
            // what gets refused.
            EXPECT_EQ(failureOf(andHeader(0)), "Serialized AND iterator has no inner iterators\n");
        }

        // Counts come from the bytes; nothing is sized from them before they are checked.
        TEST(FT_SerializationTest, HugeCountsFailOnTheBytes)
        {
            Bytes fixed_count = fixedPayload({});
            const std::uint32_t huge = 0xFFFFFFFFu;
            // Offset 11 is the count, behind 2 bytes of type, 8 of key type and 1 of direction.
            std::memcpy(fixed_count.data() + 11, &huge, 4);
            // The 23 bytes appended hold two 8-byte keys at most, far from the 4294967295
            // announced. In the AND below, the bytes end where its second member would begin.
            EXPECT_EQ(failureOf(fixed_count + fixedPayload({1})), "Not enough bytes to read\n");
            EXPECT_EQ(failureOf(andHeader(huge) + fixedPayload({1})), "Not enough bytes to read\n");
        }

        TEST(FT_SerializationTest, UnsortedFixedKeysAreRefused)
        {
            // The constructor accepts keys in any order, but the reader does not sort: bytes must
            // come ascending, as the writer leaves them. Equal neighbours such as 2, 2 still count
            // as sorted.
            EXPECT_EQ(failureOf(fixedPayload({3, 2})), "Serialized fixed-key iterator is not sorted\n");
            auto equal = read(fixedPayload({2, 2, 3}));
            EXPECT_EQ(drain(*equal), (Keys{3, 2, 2}));
        }

        TEST(FT_SerializationTest, NestingIsLimited)
        {
            // Builds `ands` joins of one member each around a fixed-key leaf, so the reader opens
            // `ands` + 1 levels.
            auto nested = [](std::size_t ands) {
                Bytes out;
                for (std::size_t i = 0; i < ands; ++i) {
                    out = out + andHeader(1);
                }
                return out + fixedPayload({4});
            };
            EXPECT_EQ(failureOf(nested(100000)), "Serialized query exceeds the nesting limit of 256\n");
            // This is the first depth beyond the limit, 257 levels with the leaf; 255 ANDs below
            // come to exactly 256. The 100000 above must be stopped by the count, well before the
            // recursion reaches the leaf.
            EXPECT_EQ(failureOf(nested(256)), "Serialized query exceeds the nesting limit of 256\n");
            auto deepest = read(nested(255));
            ASSERT_NE(deepest, nullptr);
            EXPECT_EQ(deepest->getDepth(), 256u);
            EXPECT_EQ(drain(*deepest), (Keys{4}));
            // The count is per call: a failed read leaves nothing behind.
            EXPECT_NE(read(nested(255)), nullptr);
        }

        TEST(FT_SerializationTest, SpanMembersCannotBeWritten)
        {
            FT_JoinORXIterator<UniqueAddress>::Iterators inner;
            inner.push_back(std::make_unique<FT_SpanIterator<UniqueAddress>>(fixed({1}, -1), 2, -1));
            inner.push_back(fixed({2}, -1));
            FT_JoinORXIterator<UniqueAddress> orx(std::move(inner), -1, true);
            Bytes out;
            // Caught by hand as std::runtime_error, and its text has no line break at the end,
            // unlike the messages failureOf returns. One span member is enough to make the whole
            // OR unwritable.
            try {
                orx.serialize(out);
                ADD_FAILURE();
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Not implemented");
            }
        }

        TEST(FT_SerializationTest, GoldenBytesOfAnAndOfTwoTagLeaves)
        {
            Tags tags;
            tags.tag(0x21, {3, 5, 7});
            tags.tag(0x22, {5, 7, 9});
            FT_JoinANDIterator<UniqueAddress, true>::List members;
            members.push_back(tags.leaf(0x21));
            members.push_back(tags.leaf(0x22));
            FT_JoinANDIterator<UniqueAddress, true> join(std::move(members), -1);
            serial::Buffer bytes;
            join.serialize(bytes);
            // The 39 bytes that both leaves share, little endian: the type, the three ids that the
            // dispatcher peeks, the UUID of the prefix, FF for direction -1 and four more bytes.
            // Only the 8-byte tag key behind them differs, so a leaf takes 47 bytes and the query
            // 16 + 2 * 47 = 110.
            const std::string leaf_head = "01 00 | 01 00 09 00 0A 00 00 00 | 0A 00 00 00 00 00 00 00 | 0E 00 00 00 00 00 00 00 | "
                                          "08 07 06 05 04 03 02 01 | FF | 01 00 00 00 | ";
            EXPECT_EQ(bytes, test::hexBytes("03 00 | 0A 00 00 00 00 00 00 00 | 01 | FF | 02 00 00 00 | " + leaf_head +
                                            "21 00 00 00 00 00 00 00 | " + leaf_head + "22 00 00 00 00 00 00 00"));
            auto back = tags.read(bytes);
            ASSERT_TRUE((dynamic_cast<FT_JoinANDIterator<UniqueAddress, true> *>(back.get()) != nullptr));
            EXPECT_NE(back->getUID(), join.getUID());
            // The two tags have 5 and 7 in common; 3 and 9 are each under one tag only.
            EXPECT_EQ(drain(*back), (Keys{7, 5}));
            // Written as non-unique, it reads back as non-unique.
            bytes[10] = std::byte{0};
            // Offset 10 is the unique flag, after 2 bytes of type and 8 of key type. The keys stay
            // the same because neither tag holds a value twice.
            auto non_unique = tags.read(bytes);
            EXPECT_TRUE((dynamic_cast<FT_JoinANDIterator<UniqueAddress, false> *>(non_unique.get()) != nullptr));
            EXPECT_EQ(drain(*non_unique), (Keys{7, 5}));
        }

        // A tag without posting list reads back as null: it empties an AND and an
        // ANDNOT's base, and drops out of an OR and of an ANDNOT's negated ones.
        TEST(FT_SerializationTest, NullMembers)
        {
            Tags tags;
            tags.tag(0x21, {3, 5, 7});
            tags.tag(0x22, {5});
            serial::Buffer gone;
            {
                // A second space under the same UUID supplies a well-formed leaf for tag 0x99.
                // Read through `tags`, it finds the prefix but no posting list, and the bytes
                // remain usable after `other` is gone.
                Tags other;
                other.tag(0x99, {1});
                other.leaf(0x99)->serialize(gone);
            }
            serial::Buffer present, negated;
            tags.leaf(0x21)->serialize(present);
            tags.leaf(0x22)->serialize(negated);
            EXPECT_EQ(tags.read(gone), nullptr);
            EXPECT_EQ(tags.read(andHeader(2) + present + gone), nullptr);
            // With the null member first, the reader still has to get past `present`, which the
            // position check in Tags::read confirms.
            EXPECT_EQ(tags.read(andHeader(2) + gone + present), nullptr);
            Bytes or_head;
            put<std::uint16_t>(or_head, 4);
            put<std::uint64_t>(or_head, 10);
            put<std::int8_t>(or_head, -1);
            put<std::uint8_t>(or_head, 0);
            put<std::uint32_t>(or_head, 2);
            auto or_back = tags.read(or_head + gone + present);
            ASSERT_NE(or_back, nullptr);
            // The bytes announce two members, but the null one is dropped and not kept as an empty
            // slot.
            EXPECT_EQ(dynamic_cast<FT_JoinORXIterator<UniqueAddress> *>(or_back.get())->size(), 1u);
            EXPECT_EQ(drain(*or_back), (Keys{7, 5, 3}));
            auto not_head = [](std::uint64_t n) {
                Bytes b;
                put<std::uint16_t>(b, 5);
                put<std::uint64_t>(b, 10);
                put<std::int8_t>(b, -1);
                put<std::uint64_t>(b, n);
                return b;
            };
            // The first member is the base; without it there is nothing to subtract from, whatever
            // the negated ones hold.
            EXPECT_EQ(tags.read(not_head(2) + gone + present), nullptr);
            // The null member is negated here and takes nothing away, so 3, 5, 7 lose only the 5
            // of tag 0x22.
            auto diff = tags.read(not_head(3) + present + gone + negated);
            ASSERT_NE(diff, nullptr);
            EXPECT_EQ(drain(*diff), (Keys{7, 3}));
        }

    }
}
