/*
 * Checks that index records read back into working leaves and that damaged ones are refused with
 * exact messages. Reader joins a tag index to a test snapshot under one prefix id, and record()
 * builds payloads by hand so that single fields can be wrong. Both kinds of payload go through
 * readRecord. Real leaves write the 2-byte record type first, and it has to be cut off because the
 * reader starts at the field after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/collections/full_text/FT_IndexSerialization.hpp"
#include "support/expect_throw.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {

        using test::TagSpace;
        using Leaf = test::ShortIndex::iterator_t;

        std::unique_ptr<FT_Iterator<UniqueAddress>> readRecord(Snapshot &snapshot, const serial::Buffer &bytes)
        {
            // The reader advances this local position; where it stops is not checked by the tests.
            auto pos = bytes.cbegin();
            return deserializeFT_IndexIterator<MorphingBIndex<UniqueAddress>, UniqueAddress, TagAddress>(
                snapshot, pos, bytes.cend());
        }

        // A fixture with its tag index, seen through a stand-in snapshot.
        struct Reader
        {
            // Has to be declared before m_tags, whose initializer calls m_space.index(); members
            // are built in the order of declaration.
            TagSpace m_space {0x5150};
            test::StandInTagIndex m_tags {m_space.index(), 0x5150};
            test::StandInSnapshot m_snapshot;

            Reader()
            {
                m_space.setTagIndex(m_tags);
                // Registered under the same id that the records carry, or the snapshot could not
                // find the fixture.
                m_snapshot.m_fixtures[0x5150] = m_space.m_fixture;
            }

            void tag(TagAddress key, std::uint64_t value)
            {
                auto batch = m_space.index().getBatchOperation();
                batch->addTag({UniqueAddress(value), nullptr}, key);
                batch->flush(nullptr, nullptr, nullptr, nullptr);
            }
        };

        // The record without its 2-byte type.
        serial::Buffer record(std::uint64_t uuid, std::int8_t direction, const std::vector<std::uint64_t> &keys,
                              std::uint64_t index_key_type = 14, std::optional<std::uint32_t> n = std::nullopt)
        {
            serial::Buffer out;
            // Same order and widths as the leaf's own record: three type ids, prefix id, direction
            // in 1 byte, count in 4 bytes, then the keys. With one key that makes 45 bytes, two
            // fewer than the full record.
            serial::write(out, std::uint64_t((10ull << 32) | (9ull << 16) | 1));
            serial::write(out, std::uint64_t(10));
            serial::write(out, index_key_type);
            serial::write(out, uuid);
            serial::write(out, direction);
            // n can differ from the number of keys written, which lets a case claim more keys than
            // there are.
            serial::write(out, n.value_or(static_cast<std::uint32_t>(keys.size())));
            for (auto k : keys) {
                serial::write(out, k);
            }
            return out;
        }

        TEST(FT_IndexSerializationTest, RoundTripThroughASnapshot)
        {
            Reader reader;
            reader.tag(7, 11);
            reader.tag(7, 12);
            auto leaf = reader.m_space.index().makeIterator(7, -1);
            serial::Buffer bytes;
            leaf->serialize(bytes);
            serial::Buffer payload(bytes.begin() + 2, bytes.end());
            auto back = readRecord(reader.m_snapshot, payload);
            ASSERT_NE(back, nullptr);
            auto *typed = dynamic_cast<Leaf *>(back.get());
            ASSERT_NE(typed, nullptr);
            EXPECT_EQ(typed->getDirection(), -1);
            // Backward over 11 and 12, so the restored leaf starts on 12; had the direction been
            // lost, it could start on 11.
            EXPECT_EQ(typed->getKey(), UniqueAddress(12));
            serial::Buffer again;
            back->serialize(again);
            EXPECT_EQ(again, bytes);
        }

        TEST(FT_IndexSerializationTest, AMissingLeafReadsBackOnceTheTagExists)
        {
            Reader reader;
            // Written while tag 9 has no list. The record holds only the tag path, so the same
            // payload first reads as null and then, once a key is tagged, as a leaf standing on 4.
            auto missing = reader.m_tags.makeMissingIterator({TagAddress(9)}, 1);
            serial::Buffer bytes;
            missing->serialize(bytes);
            serial::Buffer payload(bytes.begin() + 2, bytes.end());
            EXPECT_EQ(readRecord(reader.m_snapshot, payload), nullptr);
            reader.tag(9, 4);
            auto leaf = readRecord(reader.m_snapshot, payload);
            ASSERT_NE(leaf, nullptr);
            EXPECT_EQ(leaf->getKey(), UniqueAddress(4));
        }

        TEST(FT_IndexSerializationTest, DirectionsAndIndexKeyTypes)
        {
            Reader reader;
            reader.tag(3, 1);
            reader.tag(3, 2);
            auto backward = readRecord(reader.m_snapshot, record(0x5150, std::int8_t(-1), {3}));
            EXPECT_EQ(dynamic_cast<Leaf &>(*backward).getDirection(), -1);
            EXPECT_EQ(backward->getKey(), UniqueAddress(2));
            // Index key type 8 is the id of plain 8-byte integers, which the reader accepts in
            // place of 14.
            auto forward = readRecord(reader.m_snapshot, record(0x5150, 1, {3}, 8));
            EXPECT_EQ(dynamic_cast<Leaf &>(*forward).getDirection(), 1);
            EXPECT_EQ(forward->getKey(), UniqueAddress(1));
            // A path reads as its keys; the stand-in looks up the last one.
            auto path = readRecord(reader.m_snapshot, record(0x5150, 1, {5, 3}));
            EXPECT_EQ(dynamic_cast<Leaf &>(*path).getIndexKeys().size(), 2u);
        }

        struct BadCase
        {
            const char *m_name;
            serial::Buffer m_bytes;
            // The full message, with its closing line break, so the wording and the numbers in it
            // are both checked.
            std::string m_text;
        };

        TEST(FT_IndexSerializationTest, BadRecordsAreRefused)
        {
            Reader reader;
            reader.tag(3, 1);
            serial::Buffer cut = record(0x5150, 1, {3, 4});
            // Leaves 13 of the 16 key bytes: one whole key and part of the second, so a count of 2
            // does not fit.
            cut.resize(cut.size() - 3);
            serial::Buffer wrong_index = record(0x5150, 1, {3});
            const std::uint64_t bindex_id = (10ull << 32) | (8ull << 16) | 2;
            std::memcpy(wrong_index.data(), &bindex_id, 8);
            serial::Buffer wrong_key = record(0x5150, 1, {3});
            // Byte 8 is the low byte of the key type, the second 8-byte field, so the id read
            // changes from 10 to 8.
            wrong_key[8] = std::byte {8};
            const std::vector<BadCase> cases = {
                {"no keys", record(0x5150, 1, {}), "Serialized FT index iterator is missing index keys\n"},
                {"cut inside the keys", cut, "Not enough bytes to read\n"},
                {"a huge n with one key", record(0x5150, 1, {3}, 14, 0xFFFFFFFFu), "Not enough bytes to read\n"},
                {"cut before n", serial::Buffer(cut.begin(), cut.begin() + 35), "Not enough bytes to read\n"},
                {"index type", wrong_index,
                 "Index type mismatch: " + std::to_string(bindex_id) + " != " +
                     std::to_string((10ull << 32) | (9ull << 16) | 1) + "\n"},
                {"key type", wrong_key, "Key type mismatch: 8 != 10\n"},
                {"index key type", record(0x5150, 1, {3}, 10), "Index key type mismatch: 10 != 14\n"},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                EXPECT_EQ(test::descOf<InternalException>([&] { readRecord(reader.m_snapshot, c.m_bytes); }), c.m_text);
            }
            // An unknown prefix is an InputException, while damaged bytes give an
            // InternalException; callers can tell the two apart.
            EXPECT_EQ(test::descOf<InputException>([&] { readRecord(reader.m_snapshot, record(77, 1, {3})); }),
                      "Prefix: 77 not found\n");
            // Each refusal has to come before the tag index is asked for a leaf.
            EXPECT_EQ(reader.m_tags.m_calls, 0);
        }

        TEST(FT_IndexSerializationTest, AFixtureWithoutTagIndexIsRefused)
        {
            TagSpace space(0x99);
            test::StandInSnapshot snapshot;
            // The fixture is found, but setTagIndex was never called on this space, so the failure
            // comes from asking the fixture for its tag index.
            snapshot.m_fixtures[0x99] = space.m_fixture;
            const std::string text = test::descOf<InternalException>([&] { readRecord(snapshot, record(0x99, 1, {3})); });
            // Compares only the start of the message, since the type name that follows it can
            // vary; on failure the whole text is printed.
            EXPECT_EQ(text.rfind("Match criteria did not match any available resource for type: ", 0), 0u) << text;
        }

    }
}
