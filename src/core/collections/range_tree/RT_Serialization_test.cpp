#include "core/collections/range_tree/RT_Serialization.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "support/expect_throw.hpp"
#include "support/sort_space.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {
        using Bytes = serial::Buffer;
        using Values = std::vector<std::uint64_t>;
        using test::SortSpace;

        template <typename T> void put(Bytes &out, T value) { serial::write(out, value); }

        // The ids are literals, so a change in the id that the serializer writes shows up as a
        // byte mismatch.
        template <typename K> std::uint64_t keyTypeId() { return std::is_signed_v<K> ? 4 : 8; }

        // The head of a sort's form up to and including its has-inner byte.
        template <typename K>
        Bytes head(std::uint64_t address, bool ascending, bool null_first, bool has_inner,
                   std::uint64_t uuid = SortSpace<K>::UUID, std::uint64_t key_type = keyTypeId<K>(),
                   std::uint64_t value_type = 10)
        {
            // Offsets in the result: type at 0, key type at 2, value type at 10, prefix id at 18,
            // address at 26, then single bytes at 34, 35 and 36, which makes 37 bytes. The order
            // must match serializeImpl. The last byte decides what has to follow: a has-query byte
            // after 0, the whole form of the inner sort after 1.
            Bytes out;
            // The explicit template argument sets the width, so this literal takes two bytes and
            // not the size of an int.
            put<std::uint16_t>(out, 1);
            put<std::uint64_t>(out, key_type);
            put<std::uint64_t>(out, value_type);
            put<std::uint64_t>(out, uuid);
            put<std::uint64_t>(out, address);
            put<std::uint8_t>(out, ascending);
            put<std::uint8_t>(out, null_first);
            put<std::uint8_t>(out, has_inner);
            return out;
        }

        // Appends to a copy of the left side, so a named operand keeps its bytes and sums can be
        // chained.
        Bytes operator+(Bytes a, const Bytes &b)
        {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        }

        template <typename K> class RT_SerializationTest : public ::testing::Test
        {
        protected:
            SortSpace<K> m_space;
            test::StandInSnapshot m_snapshot;

            // The form holds the id of a prefix, not the prefix itself, so the reader looks the
            // fixture up in the snapshot. Without this entry a good form would end in the "not
            // found" error of the lookup.
            RT_SerializationTest() { m_snapshot.m_fixtures[SortSpace<K>::UUID] = m_space.m_fixture; }

            // Expects the reader to stop exactly at the end of the bytes, so leftover bytes fail
            // the test even if the sort is right. Meant for good forms: an exception goes straight
            // through to the test.
            std::unique_ptr<SortedIterator<UniqueAddress>> read(const Bytes &bytes)
            {
                auto at = bytes.cbegin();
                auto result = deserializeSortedIterator<UniqueAddress>(m_snapshot, at, bytes.cend());
                EXPECT_EQ(at, bytes.cend());
                return result;
            }

            static Bytes bytesOf(const SortedIterator<UniqueAddress> &sort)
            {
                Bytes out;
                sort.serialize(out);
                return out;
            }

            std::uint64_t address() const { return m_space.m_index.getAddress(); }
        };

        using KeyTypes = ::testing::Types<long, unsigned long>;
        // Each test below runs once per key type. The fixture is a dependent base class there,
        // which is why its members are reached through "this".
        TYPED_TEST_SUITE(RT_SerializationTest, KeyTypes);

        // The size is 2 bytes of type, four 8-byte fields, three flag bytes and the has-query
        // byte: 2 + 32 + 3 + 1 = 38. Trying all four pairs of flags catches flag bytes that are
        // swapped or fixed.
        TYPED_TEST(RT_SerializationTest, PlainSortIs38Bytes)
        {
            for (bool ascending : {true, false}) {
                for (bool null_first : {true, false}) {
                    const auto sort = this->m_space.sort(std::nullopt, ascending, null_first);
                    Bytes expected = head<TypeParam>(this->address(), ascending, null_first, false);
                    put<std::uint8_t>(expected, 0);
                    const Bytes bytes = this->bytesOf(*sort);
                    EXPECT_EQ(bytes.size(), 38u);
                    EXPECT_EQ(bytes, expected);
                }
            }
        }

        // The query's own form follows the has-query byte directly, with no length in front of it.
        TYPED_TEST(RT_SerializationTest, RestrictedSortCarriesItsQuery)
        {
            // The seed is fixed, so a failure repeats with the same data.
            std::mt19937_64 random(3);
            this->m_space.fill(random, 60, 5, 10);
            const auto values = SortSpace<TypeParam>::randomQuery(random, 0.5);
            const auto sort = this->m_space.sort(values, false, true);
            Bytes query_bytes;
            SortSpace<TypeParam>::query(values)->serialize(query_bytes);
            Bytes expected = head<TypeParam>(this->address(), false, true, false);
            put<std::uint8_t>(expected, 1);
            EXPECT_EQ(this->bytesOf(*sort), expected + query_bytes);

            auto back = this->read(this->bytesOf(*sort));
            // Ids are not part of the form; the sort read back gets one of its own.
            EXPECT_NE(back->getUID(), sort->getUID());
            EXPECT_TRUE(back->hasFTQuery());
            auto &typed = dynamic_cast<RT_SortIterator<TypeParam, UniqueAddress> &>(*back);
            EXPECT_FALSE(typed.isAscending());
            EXPECT_TRUE(typed.isNullFirst());
            EXPECT_EQ(typed.getIndex().getAddress(), this->address());
            EXPECT_EQ(test::drainSorted(*back), this->m_space.expected(values, false, true));
            // The sort has just been drained, so this also shows that its form does not depend on
            // how far it was read.
            EXPECT_EQ(this->bytesOf(*back), this->bytesOf(*sort));
        }

        // The outer sort's head, then the inner sort's whole form; only the innermost
        // carries the query, and the outer one reads it back from there.
        TYPED_TEST(RT_SerializationTest, NestedSortWritesTheOuterFirst)
        {
            // Both levels have to be found through the one fixture registered in the snapshot, as
            // both heads carry the same prefix id.
            SortSpace<TypeParam> inner_space(this->m_space);
            std::mt19937_64 random(5);
            this->m_space.fill(random, 80, 3, 10);
            inner_space.fill(random, 80, 20, 10);
            const auto values = SortSpace<TypeParam>::randomQuery(random, 0.8);
            auto inner = inner_space.sort(values, true, false);
            // Taken before the move below, which hands the inner sort over to the outer one.
            const Bytes inner_bytes = this->bytesOf(*inner);
            auto sort = this->m_space.sortOver(std::move(inner), false, false);
            const Bytes bytes = this->bytesOf(*sort);
            // With the has-inner byte at 1 the outer sort writes no has-query byte: the next byte
            // already belongs to the type of the inner form.
            EXPECT_EQ(bytes, head<TypeParam>(this->address(), false, false, true) + inner_bytes);

            auto back = this->read(bytes);
            auto &typed = dynamic_cast<RT_SortIterator<TypeParam, UniqueAddress> &>(*back);
            ASSERT_NE(typed.getInnerSort(), nullptr);
            EXPECT_TRUE(typed.hasFTQuery());
            ASSERT_NE(typed.getQuery(), nullptr);
            EXPECT_EQ(typed.getQuery()->compareTo(*SortSpace<TypeParam>::query(values)), 0.0);
            // Outermost level first. The flags repeat those passed to sortOver and sort above, so
            // a change there has to be made here too.
            const std::vector<test::SortLevel<TypeParam>> levels = {{&this->m_space, false, false},
                                                                    {&inner_space, true, false}};
            EXPECT_EQ(test::drainSorted(*back), test::expectedNested(levels, 0, values));
            EXPECT_EQ(this->bytesOf(*back), bytes);
        }

        TYPED_TEST(RT_SerializationTest, QueryThatMatchesNothingStaysEmpty)
        {
            // With one item in the index, a reader that took the empty query for "no query" would
            // return that item and fail the isEnd checks.
            this->m_space.add(TypeParam(1), 10);
            // The flag says there is a query while the pointer is null: this pair stands for a
            // query without results.
            RT_SortIterator<TypeParam, UniqueAddress> sort(this->m_space.m_index, 1, this->m_space.handle(), true,
                                                           nullptr, true, true);
            const Bytes bytes = this->bytesOf(sort);
            auto back = this->read(bytes);
            EXPECT_TRUE(back->hasFTQuery());
            EXPECT_TRUE(back->isEnd());
            // A restart must keep the restriction too, not just the first pass.
            EXPECT_TRUE(back->beginSorted()->isEnd());
        }

        // Cuts each form at every length from 0 to one byte short of the whole, for example 0 to
        // 37 for the plain sort, and expects the same read error each time.
        TYPED_TEST(RT_SerializationTest, EveryCutFailsCleanly)
        {
            SortSpace<TypeParam> inner_space(this->m_space);
            this->m_space.add(TypeParam(1), 10);
            inner_space.add(TypeParam(2), 10);
            // A plain sort, one that ends in a query, and a nested one whose query sits in the
            // inner form, so that cuts fall in each kind of section.
            std::vector<Bytes> forms;
            forms.push_back(this->bytesOf(*this->m_space.sort(std::nullopt, true, true)));
            forms.push_back(this->bytesOf(*this->m_space.sort(std::set<std::uint64_t> {10, 12}, true, false)));
            forms.push_back(this->bytesOf(
                *this->m_space.sortOver(inner_space.sort(std::set<std::uint64_t> {10}, false, true), true, true)));
            for (const Bytes &form : forms) {
                for (std::size_t n = 0; n < form.size(); ++n) {
                    // An exact copy, so the end given to the reader is also the end of the storage
                    // and the rest of the form does not lie behind it.
                    const Bytes cut(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(n));
                    auto at = cut.cbegin();
                    EXPECT_EQ(test::descOf<InternalException>(
                                  [&] { deserializeSortedIterator<UniqueAddress>(this->m_snapshot, at, cut.cend()); }),
                              "Not enough bytes to read\n")
                        << n << " of " << form.size();
                }
            }
        }

        // Covers two layers that throw different exception types: the general reader an
        // InternalException, the reader for one key type an InputException. File and function are
        // compared as well, to tell which layer refused the form.
        TYPED_TEST(RT_SerializationTest, BadTypesFailWithTheirMessages)
        {
            const std::uint64_t address = this->address();
            const Bytes tail {std::byte(0)};
            Bytes wrong_type = head<TypeParam>(address, true, true, false) + tail;
            // The low byte of the 2-byte type comes first, so this turns type 1 into type 2.
            wrong_type[0] = std::byte(2);
            struct Case
            {
                Bytes bytes;
                std::string message;
            };
            // The 9 goes into the value-type field and the 5 into the key-type field; the rest of
            // each form is valid.
            const std::vector<Case> internal = {
                {wrong_type, "Unsupported SortedIterator type: 2\n"},
                {head<TypeParam>(address, true, true, false, SortSpace<TypeParam>::UUID, keyTypeId<TypeParam>(), 9) +
                     tail,
                 "Key type mismatch: 9\n"},
                {head<TypeParam>(address, true, true, false, SortSpace<TypeParam>::UUID, 5) + tail,
                 "RT_SortIterator unsupported key type ID: 5\n"},
            };
            for (const auto &c : internal) {
                auto at = c.bytes.cbegin();
                try {
                    deserializeSortedIterator<UniqueAddress>(this->m_snapshot, at, c.bytes.cend());
                    // Without this a reader that accepts the bad form would pass unnoticed.
                    ADD_FAILURE() << "nothing thrown: " << c.message;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), c.message);
                    EXPECT_EQ(e.getFile(), "core/collections/range_tree/RT_Serialization");
                    EXPECT_EQ(e.getFunction(), "deserializeSortedIterator");
                }
            }

            // The reader of one key type, after the 2-byte type.
            using Other = std::conditional_t<std::is_signed_v<TypeParam>, unsigned long, long>;
            // The reader is called directly, so the key type in the form can differ from the one
            // it was instantiated for.
            const std::vector<Case> input = {
                {head<TypeParam>(address, true, true, false, SortSpace<TypeParam>::UUID, keyTypeId<Other>()) + tail,
                 "Deserialize: invalid key type\n"},
                {head<TypeParam>(address, true, true, false, SortSpace<TypeParam>::UUID, keyTypeId<TypeParam>(), 9) +
                     tail,
                 "Deserialize: invalid value type\n"},
            };
            for (const auto &c : input) {
                // Skips the 2-byte type, which this reader expects to have been consumed already.
                auto at = c.bytes.cbegin() + 2;
                try {
                    deserializeRT_SortIterator<TypeParam, UniqueAddress>(this->m_snapshot, at, c.bytes.cend());
                    ADD_FAILURE() << "nothing thrown: " << c.message;
                } catch (const InputException &e) {
                    EXPECT_EQ(e.getDesc(), c.message);
                    EXPECT_EQ(e.getFile(), "core/collections/range_tree/RT_Serialization");
                    EXPECT_EQ(e.getFunction(), "deserializeRT_SortIterator");
                }
            }
        }

        // Everything but the prefix id is valid here, so the failure has to come from looking up
        // 999 in the snapshot.
        TYPED_TEST(RT_SerializationTest, UnknownPrefixFailsInTheLookup)
        {
            const Bytes bytes = head<TypeParam>(this->address(), true, true, false, 999) + Bytes {std::byte(0)};
            auto at = bytes.cbegin();
            EXPECT_EQ(test::descOf<InputException>(
                          [&] { deserializeSortedIterator<UniqueAddress>(this->m_snapshot, at, bytes.cend()); }),
                      "Prefix: 999 not found\n");
        }

        // An address from bytes must be a live record of a range-tree index whose key
        // type fits the form; an index without keys yet fits both.
        TYPED_TEST(RT_SerializationTest, AddressMustHoldAnIndex)
        {
            Fixture &fixture = *this->m_space.m_fixture;
            // Live memory, but not an index record: being allocated is not enough.
            const std::uint64_t small = fixture.alloc(16);
            v_object<o_index> other_kind(fixture, IndexType::RangeTree, IndexDataType::Auto);
            // Made as a range-tree index and then altered in place, so just the index type is off.
            other_kind.modify().m_type = IndexType(2);
            const bool is_signed = std::is_signed_v<TypeParam>;
            // The right kind of index, but with keys of the opposite signedness.
            const v_object<o_index> other_keys(fixture, IndexType::RangeTree,
                                               is_signed ? IndexDataType::UInt64 : IndexDataType::Int64);
            v_object<o_index> bad_keys(fixture, IndexType::RangeTree, IndexDataType::Auto);
            bad_keys.modify().m_data_type = IndexDataType(4);
            // Besides the records above, the list has address 0, an address 8 bytes past the start
            // of the good index record, and 2 to the power of 40.
            for (const std::uint64_t address :
                 {std::uint64_t(0), this->address() + 8, small, std::uint64_t(other_kind.getAddress()),
                  std::uint64_t(other_keys.getAddress()), std::uint64_t(bad_keys.getAddress()),
                  std::uint64_t(1) << 40}) {
                // The address is checked with and without an inner sort. Both forms are complete,
                // so a lack of bytes cannot be what fails.
                for (bool has_inner : {false, true}) {
                    Bytes bytes = head<TypeParam>(address, true, true, has_inner);
                    if (has_inner) {
                        // The inner sort points at the good index, so the address in the message
                        // must be the outer one.
                        bytes = bytes + this->bytesOf(*this->m_space.sort(std::nullopt, true, true));
                    } else {
                        put<std::uint8_t>(bytes, 0);
                    }
                    auto at = bytes.cbegin();
                    EXPECT_EQ(test::descOf<InternalException>(
                                  [&] { deserializeSortedIterator<UniqueAddress>(this->m_snapshot, at, bytes.cend()); }),
                              "Serialized index address is not an index: " + std::to_string(address) + "\n");
                }
            }

            // No key seen yet: either key type reads it, and without a tree it is empty.
            const v_object<o_index> fresh(fixture, IndexType::RangeTree, IndexDataType::Auto);
            Bytes bytes = head<TypeParam>(fresh.getAddress(), true, true, false);
            put<std::uint8_t>(bytes, 0);
            auto back = this->read(bytes);
            EXPECT_TRUE(back->isEnd());
        }

        // Nested sorts count against the limit of query readers, with its message, and
        // so does the query the innermost one carries.
        TYPED_TEST(RT_SerializationTest, NestingIsLimited)
        {
            // One index without a tree serves all levels, so only the depth can make the reader
            // fail.
            const v_object<o_index> empty(*this->m_space.m_fixture, IndexType::RangeTree, IndexDataType::Auto);
            // For example, nested(3, true) gives two heads with the has-inner byte set, a third
            // without it, a has-query byte of 1 and the query, which counts as four levels.
            const auto nested = [&](int sorts, bool with_query) {
                Bytes out;
                for (int i = 1; i < sorts; ++i) {
                    out = out + head<TypeParam>(empty.getAddress(), i % 2 == 0, true, true);
                }
                out = out + head<TypeParam>(empty.getAddress(), true, false, false);
                put<std::uint8_t>(out, with_query);
                if (with_query) {
                    SortSpace<TypeParam>::query(std::set<std::uint64_t> {1})->serialize(out);
                }
                return out;
            };
            const std::string limit = "Serialized query exceeds the nesting limit of 256\n";
            // 256 sorts fill the limit exactly, as do 255 sorts and a query. 257 sorts, or 256 and
            // a query, are one level over.
            auto deep = this->read(nested(256, false));
            EXPECT_TRUE(deep->isEnd());
            this->read(nested(255, true));
            for (const Bytes &bytes : {nested(257, false), nested(256, true)}) {
                auto at = bytes.cbegin();
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { deserializeSortedIterator<UniqueAddress>(this->m_snapshot, at, bytes.cend()); }),
                          limit);
            }
            // The count is released after a failure.
            EXPECT_TRUE(this->read(nested(256, false))->isEnd());
        }

    }
}
