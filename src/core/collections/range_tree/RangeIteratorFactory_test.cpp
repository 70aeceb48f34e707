/*
 * Checks the byte form of a range iterator factory: that it reads back to a factory and iterators
 * with the same results, and that altered or shortened bytes raise the expected exception and
 * message. A templated fixture fills a small index with keyed and null values, makes factories
 * over it, writes the same form by hand field by field, and reads bytes back against its snapshot.
 * The failure tests start from a valid hand-built form and change one field at a time. Later tests
 * place a range inside a larger query, where the payload after the type has the same layout.
 */
#include "core/collections/range_tree/RangeIteratorFactory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "support/expect_throw.hpp"
#include "support/range_index_space.hpp"

namespace tvx
{
    namespace
    {

        using Values = std::vector<std::uint64_t>;
        using Bytes = serial::Buffer;
        using Factory = IteratorFactory<UniqueAddress>;

        // The number of bytes written follows the deduced T, so a caller must pass a value of the
        // exact field type; a bare literal would go out as an int.
        template <typename T> void put(Bytes &out, T value) { serial::write(out, value); }

        template <typename K> struct Forms : test::RangeIndexSpace<K>
        {
            Forms()
            {
                // Each keyed value is its key plus 10, so an expected value such as 18 tells its
                // key, 8. Keys 4, 6 and 7 are left out, and 21 and 22 are the null values.
                this->flush({{K(1), 11}, {K(2), 12}, {K(3), 13}, {K(5), 15}, {K(8), 18}, {K(9), 19}}, {}, {21, 22});
            }

            RangeIteratorFactory<K, UniqueAddress> factory(const RT_Range<K> &range, bool null_first)
            {
                return RangeIteratorFactory<K, UniqueAddress>(this->m_index, this->handle(), range, null_first);
            }

            // The end check catches a reader that stops before the last byte. It is not reached
            // when reading throws, so the failure tests can use this helper too.
            std::unique_ptr<Factory> read(const Bytes &bytes)
            {
                auto at = bytes.cbegin();
                auto result = deserializeIteratorFactory<UniqueAddress>(this->m_snapshot, at, bytes.cend());
                EXPECT_EQ(at, bytes.cend());
                return result;
            }

            // Reads a whole query rather than a factory, with the same check that no bytes are
            // left over.
            std::unique_ptr<FT_Iterator<UniqueAddress>> readQuery(const Bytes &bytes)
            {
                auto at = bytes.cbegin();
                auto result = deserializeFT_Iterator<UniqueAddress>(this->m_snapshot, at, bytes.cend());
                EXPECT_EQ(at, bytes.cend());
                return result;
            }

            // The factory form built by hand.
            Bytes form(std::uint16_t type, std::uint64_t key_type, std::uint64_t value_type, std::uint64_t uuid,
                       std::uint64_t address, const RT_Range<K> &range = {}, std::uint8_t null_first = 0)
            {
                // The order and widths are the contract: 2 bytes of type, four 8-byte numbers, the
                // range, then 1 byte of null placement. A change here must match the serializer,
                // since the tests compare the two byte for byte.
                Bytes out;
                put(out, type);
                put(out, key_type);
                put(out, value_type);
                put(out, uuid);
                put(out, address);
                range.serialize(out);
                put(out, null_first);
                return out;
            }
        };

        // The fixed fields take 2 + 4 * 8 = 34 bytes and the null placement 1, which leaves 2 for
        // a range without bounds. The key type id is 4 for long and 8 for unsigned long.
        TEST(RangeIteratorFactoryTest, FormWithoutBoundsIs37Bytes)
        {
            Forms<long> forms;
            Bytes bytes;
            forms.factory({}, true).serialize(bytes);
            EXPECT_EQ(bytes, forms.form(1, 4, 10, forms.UUID, forms.m_index.getAddress(), {}, 1));
            EXPECT_EQ(bytes.size(), 37u);
            Bytes unsigned_bytes;
            Forms<unsigned long> other;
            other.factory({}, false).serialize(unsigned_bytes);
            EXPECT_EQ(unsigned_bytes, other.form(1, 8, 10, other.UUID, other.m_index.getAddress(), {}, 0));
        }

        // Runs the same round trip for one key type over several range shapes, with nulls placed
        // first and last.
        template <typename K> void roundTrips()
        {
            Forms<K> forms;
            // The shapes are no bounds, a low bound alone, a high bound alone, both, and two equal
            // bounds that leave a single key.
            const std::vector<RT_Range<K>> ranges = {
                {}, {K(2), true, {}, false}, {{}, false, K(8), false}, {K(2), false, K(8), true}, {K(3), true, K(3), true}};
            for (const auto &range : ranges) {
                for (bool null_first : {false, true}) {
                    const auto factory = forms.factory(range, null_first);
                    Bytes bytes;
                    factory.serialize(bytes);
                    auto back = forms.read(bytes);
                    // The reader picks the key type from the ids in the bytes, so the cast fails
                    // if it built a factory for another one.
                    auto *typed = dynamic_cast<RangeIteratorFactory<K, UniqueAddress> *>(back.get());
                    ASSERT_NE(typed, nullptr);
                    EXPECT_TRUE(typed->getRange() == range);
                    EXPECT_EQ(typed->isNullFirst(), null_first);
                    // Writing the copy again must give the same bytes, which catches a field that
                    // is read but not kept.
                    Bytes again;
                    back->serialize(again);
                    EXPECT_EQ(again, bytes);
                    // The original factory supplies the expected values, so this compares the two
                    // factories and not a fixed list.
                    auto want = factory.createFTIterator();
                    auto got = back->createFTIterator();
                    EXPECT_EQ(test::drainValues(*got), test::drainValues(*want));
                    auto want_base = factory.createBaseIterator();
                    auto got_base = back->createBaseIterator();
                    EXPECT_EQ(test::drainValues(*got_base), test::drainValues(*want_base));
                }
            }
        }

        TEST(RangeIteratorFactoryTest, SignedFormsRoundTrip) { roundTrips<long>(); }
        TEST(RangeIteratorFactoryTest, UnsignedFormsRoundTrip) { roundTrips<unsigned long>(); }

        // No values are flushed here. The factory must still serialize and read back, and both of
        // its iterators must start at their end.
        TEST(RangeIteratorFactoryTest, IndexWithoutTreeReadsBackEmpty)
        {
            test::RangeIndexSpace<long> space(4, false);
            RangeIteratorFactory<long, UniqueAddress> factory(space.m_index, space.handle(), {}, false);
            Bytes bytes;
            factory.serialize(bytes);
            auto at = bytes.cbegin();
            auto back = deserializeIteratorFactory<UniqueAddress>(space.m_snapshot, at, bytes.cend());
            EXPECT_TRUE(back->createFTIterator()->isEnd());
            EXPECT_TRUE(back->createBaseIterator()->isEnd());
        }

        TEST(RangeIteratorFactoryTest, Failures)
        {
            Forms<long> forms;
            const std::uint64_t address = forms.m_index.getAddress();
            const std::uint64_t uuid = forms.UUID;
            struct Case
            {
                const char *m_name;
                Bytes m_bytes;
                std::string m_message;
            };
            // Each form differs from a valid one in a single field, so the message shows which
            // check refused it.
            const std::vector<Case> cases = {
                {"factory type", forms.form(2, 4, 10, uuid, address), "Unsupported IteratorFactory type: 2\n"},
                {"key type", forms.form(1, 5, 10, uuid, address), "Unsupported key type ID: 5\n"},
                {"value type", forms.form(1, 4, 9, uuid, address), "Value type mismatch: 9 != 10\n"},
                {"address 0", forms.form(1, 4, 10, uuid, 0), "Serialized index address is not an index: 0\n"},
                {"not an allocation", forms.form(1, 4, 10, uuid, address + 8),
                 "Serialized index address is not an index: " + std::to_string(address + 8) + "\n"},
                {"the tree's root", forms.form(1, 4, 10, uuid, forms.m_tree->getAddress()),
                 "Serialized index address is not an index: " + std::to_string(forms.m_tree->getAddress()) + "\n"},
                {"unsigned keys over a signed index", forms.form(1, 8, 10, uuid, address),
                 "Serialized index address is not an index: " + std::to_string(address) + "\n"},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.m_name);
                EXPECT_EQ(test::descOf<InternalException>([&] { forms.read(c.m_bytes); }), c.m_message);
            }
            // An unknown prefix is reported as an InputException, unlike the cases above, which
            // are InternalExceptions.
            EXPECT_EQ(test::descOf<InputException>([&] { forms.read(forms.form(1, 4, 10, 77, address)); }),
                      "Prefix: 77 not found\n");
            // The reader of one key type meets the other's id.
            const Bytes mismatch = forms.form(1, 8, 10, uuid, address);
            EXPECT_EQ(test::descOf<InternalException>([&] {
                          // This reader starts behind the factory type, so its 2 bytes are skipped
                          // by hand.
                          auto at = mismatch.cbegin() + 2;
                          deserializeRangeIteratorFactory<long, UniqueAddress>(forms.m_snapshot, at, mismatch.cend());
                      }),
                      "Key type mismatch: 8 != 4\n");
        }

        // A sound index record whose tree address is damaged: reading the factory opens
        // no tree there.
        TEST(RangeIteratorFactoryTest, ADamagedTreeAddressIsTheDecodeError)
        {
            Forms<long> forms;
            const std::uint64_t address = forms.m_index.getAddress();
            const std::uint64_t tree = forms.m_tree->getAddress();
            // These bytes stay valid throughout; the loop below changes the stored index record
            // they point to.
            const Bytes bytes = forms.form(1, 4, 10, forms.UUID, address);
            const struct
            {
                const char *what;
                std::uint64_t rt_ptr;
            } cases[] = {
                {"inside the tree's root", tree + 8},
                // 24 bytes: too small for a tree's root.
                {"the index record", address},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // The record is changed in place, so the next read through the same address meets
                // the damaged pointer.
                forms.m_index.modify().m_rt_ptr = c.rt_ptr;
                EXPECT_EQ(test::descOf<IOException>([&] { forms.read(bytes); }),
                          "Data decoding error: corrupt data detected\n");
            }
            // With the right address back, the same bytes must read again, which shows that the
            // pointer alone caused the failures.
            forms.m_index.modify().m_rt_ptr = tree;
            EXPECT_EQ(forms.read(bytes)->createFTIterator()->isEnd(), false);
        }

        // Cuts the factory form and the query form at each length from 0 up to one byte short of
        // complete; a missing byte must be reported as such and not as a damaged field.
        TEST(RangeIteratorFactoryTest, EveryCutFailsCleanly)
        {
            Forms<long> forms;
            Bytes factory_bytes;
            forms.factory(RT_Range<long>(2, true, 8, false), true).serialize(factory_bytes);
            Bytes query_bytes;
            forms.factory(RT_Range<long>(2, true, 8, false), true).createFTIterator()->serialize(query_bytes);
            // Two bounds add 9 bytes apiece to the 37 of the unbounded form, giving 55. The equal
            // sizes let one loop cut both buffers.
            ASSERT_EQ(factory_bytes.size(), 55u);
            ASSERT_EQ(query_bytes.size(), 55u);
            for (std::size_t cut = 0; cut < factory_bytes.size(); ++cut) {
                SCOPED_TRACE(cut);
                const Bytes a(factory_bytes.begin(), factory_bytes.begin() + cut);
                EXPECT_EQ(test::descOf<InternalException>([&] { forms.read(a); }), "Not enough bytes to read\n");
                const Bytes b(query_bytes.begin(), query_bytes.begin() + cut);
                EXPECT_EQ(test::descOf<InternalException>([&] { forms.readQuery(b); }), "Not enough bytes to read\n");
            }
        }

        // A query holding a range reads back as the range's joinable iterator, with its
        // null placement: the payload is the factory's form after the type.
        TEST(RangeIteratorFactoryTest, RangeInsideAQueryRoundTrips)
        {
            Forms<long> forms;
            auto batch = forms.m_space.index().getBatchOperation();
            // Tag 7 covers 12, 13 and 18 from the keyed values and 21 from the nulls; 30 is not in
            // the range index, so the join must drop it.
            for (std::uint64_t v : {12, 13, 18, 21, 30}) {
                batch->addTag({UniqueAddress(v), nullptr}, TagAddress(7));
            }
            batch->flush(nullptr, nullptr, nullptr, nullptr);
            for (bool null_first : {false, true}) {
                SCOPED_TRACE(null_first);
                auto range = forms.factory(RT_Range<long>(2, true, {}, false), null_first).createFTIterator();
                Bytes range_bytes;
                range->serialize(range_bytes);
                // The null placement is the last byte of the form, after the range.
                EXPECT_EQ(range_bytes.back(), std::byte(null_first ? 1 : 0));
                FT_ANDIteratorFactory<UniqueAddress, true> builder;
                builder.add(forms.m_space.index().makeIterator(TagAddress(7), -1));
                // The range is moved into the join, so its own bytes had to be taken before this
                // point.
                builder.add(std::move(range));
                auto query = builder.release(-1);
                Bytes bytes;
                query->serialize(bytes);
                auto back = forms.readQuery(bytes);
                ASSERT_NE(back, nullptr);
                // Keys from 2 upwards match 12, 13 and 18. With nulls last, a range open at the
                // top also takes in the nulls, so 21 joins them; with nulls first they lie below
                // the low bound and drop out.
                const Values want = null_first ? Values {18, 13, 12} : Values {21, 18, 13, 12};
                EXPECT_EQ(test::drainValues(*back), want);
                Bytes again;
                back->serialize(again);
                EXPECT_EQ(again, bytes);
                std::vector<std::byte> signature;
                query->getSignature(signature);
                EXPECT_EQ(signature.size(), 32u);
            }
        }

        TEST(RangeIteratorFactoryTest, QueryWithOtherKeyTypeFails)
        {
            Forms<long> forms;
            // Type 2 is refused by the factory reader but accepted by the query reader, which then
            // fails on key type 5. The hand-built form serves here because the layout after the
            // type is the same.
            Bytes bytes = forms.form(2, 5, 10, forms.UUID, forms.m_index.getAddress());
            EXPECT_EQ(test::descOf<InternalException>([&] { forms.readQuery(bytes); }), "Unsupported key type ID: 5\n");
        }

    }
}
