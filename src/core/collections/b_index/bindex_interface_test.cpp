/*
 * Checks the storage forms a MorphingBIndex moves through as it grows and shrinks: empty, one
 * inline item, exact arrays of two to four, a sorted vector and the bindex form. Helpers build
 * items and expected bytes, and filled() reaches a wanted form by item count. Tests drive an index
 * either by its own calls, which may change the form, or by the function table from
 * getInterface(), whose calls act on the current form. Address and type together reopen the same
 * storage through a second index. The last part runs one grow and shrink cycle over five pairs of
 * item and address type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "object_model/object/KV_Address.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/value/ValueT_Address.hpp"
#include "object_model/value/o_typed_item.hpp"
#include "support/bindex_items.hpp"
#include "support/expect_throw.hpp"
#include "support/hex_bytes.hpp"
#include "support/mb_index_fixture.hpp"

namespace tvx
{
    namespace
    {
        using object_model::KV_Address;
        using object_model::o_pair_item;
        using object_model::o_typed_item;
        using object_model::StorageClass;
        using object_model::ValueT_Address;
        using object_model::XValue;
        using test::U64Morph;

        using TypedMorph = MorphingBIndex<o_typed_item, ValueT_Address<o_typed_item>>;
        using PairMorph = MorphingBIndex<o_pair_item, ValueT_Address<o_pair_item>>;
        using XMorph = MorphingBIndex<XValue, KV_Address>;
        using UniqueMorph = MorphingBIndex<UniqueAddress>;

        // Copies the object's memory as it lies, so the expected strings in the tests follow
        // in-memory byte order. V must be trivially copyable for the memcpy to be defined.
        template <typename V> std::vector<std::uint8_t> bytesOf(const V &value)
        {
            std::vector<std::uint8_t> out(sizeof(V));
            std::memcpy(out.data(), &value, sizeof(V));
            return out;
        }

        // std::byte has no implicit conversion to an integer, so each byte is cast to make the
        // result comparable with bytesOf() and with the bytes read from a test space.
        std::vector<std::uint8_t> hex(const std::string &text)
        {
            std::vector<std::uint8_t> out;
            for (std::byte b : test::hexBytes(text)) {
                out.push_back(std::uint8_t(b));
            }
            return out;
        }

        // The arguments are swapped against the constructor, which takes the class first. The
        // class is a raw number, so codes such as 0xFF can be stored too; the default 4 equals the
        // code of INT64.
        o_typed_item typed(std::uint64_t value, std::uint8_t cls = 4)
        {
            return o_typed_item(static_cast<StorageClass>(cls), value);
        }

        // An index of the given items, reached one insert at a time.
        template <typename Index, typename T> Index filled(Memspace &memspace, const std::vector<T> &items)
        {
            Index index(memspace);
            for (const T &item : items) {
                // insert() on the index replaces the form when the current one cannot take the
                // item, so the count decides the result: 1 item ends in itty, 4 in array_4, 5 in
                // sorted_vector and 49 in bindex.
                index.insert(item);
            }
            return index;
        }

        std::string printed(unsigned code)
        {
            std::ostringstream out;
            // The cast lets numbers that have no name reach the printer as well.
            out << static_cast<bindex::type>(code);
            return out.str();
        }

        TEST(BIndexFormsTest, PrinterNamesTheCodesUpToEight)
        {
            // The position in this list is the code: array_3 is 3, bindex is 6 and "unknown" is a
            // real name for code 8.
            const std::vector<std::string> names = {"empty",   "itty",          "array_2", "array_3", "array_4",
                                                    "sorted_vector", "bindex", "memory",  "unknown"};
            for (unsigned code = 0; code < names.size(); ++code) {
                EXPECT_EQ(printed(code), names[code]);
            }
            // From 9 on the printer writes nothing, not even "unknown".
            EXPECT_EQ(printed(9), "");
            EXPECT_EQ(printed(200), "");
            EXPECT_EQ(printed(255), "");
        }

        TEST(BIndexFormsTest, SortedVectorLimitIsTheNextSixTimesAPowerOfTwo)
        {
            // The limits run 6, 12, 24, 48 and so on, so 49 goes up to 96 and 100 to 192. The
            // largest is 6 * 2^29 = 3221225472, because another doubling would not fit in 32 bits;
            // 4000000000 is therefore lowered to it.
            const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
                {0, 6},   {1, 6},   {6, 6},   {7, 12},  {12, 12}, {13, 24},
                {48, 48}, {49, 96}, {100, 192}, {3221225472u, 3221225472u}, {4000000000u, 3221225472u}};
            for (const auto &[argument, limit] : cases) {
                EXPECT_EQ(bindex::sortedVectorLimit(argument), limit) << argument;
                test::TestDRAMSpace space;
                // The constructor must round its argument by the same rule, so the getter reports
                // the limit and not the number passed in.
                EXPECT_EQ(U64Morph(space.m_memspace, bindex::empty, argument).getMaxSortedVectorSize(), limit);
            }
        }

        TEST(BIndexFormsTest, AddressValuesPerForm)
        {
            test::TestDRAMSpace space;
            // Empty: every byte zero, also for the wide address types.
            EXPECT_EQ(bytesOf(TypedMorph(space.m_memspace).getAddress()), std::vector<std::uint8_t>(9, 0));
            EXPECT_EQ(bytesOf(XMorph(space.m_memspace).getAddress()), std::vector<std::uint8_t>(12, 0));
            // One item: the item's bytes.
            {
                // null_index gives an index without any form, unlike the plain constructor, which
                // starts with the empty form. createNew then puts the chosen form in place.
                TypedMorph index(bindex::null_index, space.m_memspace);
                index.createNew<bindex::itty>(typed(7, 4));
                // The class comes first, then the value with its lowest byte first: 04, then 07
                // and seven zeros.
                EXPECT_EQ(bytesOf(index.getAddress()), hex("04 07 00 00 00 00 00 00 00"));
                EXPECT_TRUE(test::sameBytes(test::itemsOf(index).at(0), typed(7, 4)));
            }
            {
                XMorph index(bindex::null_index, space.m_memspace);
                index.createNew<bindex::itty>(XValue(5, StorageClass::INT64, 7));
                const KV_Address address = index.getAddress();
                // Key 5 takes the low bits, class 4 starts at bit 24 and the value 7 at bit 32.
                // Only the low half of the value fits here; its high half goes to m_extra, which
                // is zero for 7.
                EXPECT_EQ(std::uint64_t(address.m_value), 5u | (4u << 24) | (7ull << 32));
                EXPECT_EQ(std::uint32_t(address.m_extra), 0u);
                XMorph reopened(space.m_memspace, address, bindex::itty);
                // The probe has another class and value, so this hit shows that the key alone
                // decides a match.
                EXPECT_TRUE(reopened.findExisting(XValue(5, StorageClass::NONE, 0)));
                EXPECT_TRUE(test::itemsOf(reopened).at(0).equalTo(XValue(5, StorageClass::INT64, 7)));
            }
            {
                UniqueMorph index(bindex::null_index, space.m_memspace);
                index.createNew<bindex::itty>(UniqueAddress(AddressType<std::uint64_t>(1), 1));
                // 16385 is 16384 + 1: one of the two ones lands at bit 14, the other at bit 0.
                EXPECT_EQ(std::uint64_t(index.getAddress()), 16385u);
                // The item is packed into the address, so the bare number and the type are enough
                // to get it back.
                UniqueMorph reopened(space.m_memspace, AddressType<std::uint64_t>(16385), bindex::itty);
                EXPECT_EQ(test::itemsOf(reopened), std::vector<UniqueAddress> {UniqueAddress(16385)});
            }
            {
                const o_pair_item pair(typed(3, 4), typed(99, 2));
                PairMorph index(bindex::null_index, space.m_memspace);
                index.createNew<bindex::itty>(pair);
                // The address is as wide as the whole pair, two 9-byte items, and has to carry
                // both halves.
                EXPECT_EQ(bytesOf(index.getAddress()), bytesOf(pair));
                PairMorph reopened(space.m_memspace, index.getAddress(), bindex::itty);
                EXPECT_TRUE(test::itemsOf(reopened).at(0).sameItem(pair));
            }
            // Forms 2-6: the record's address, the rest zero.
            const std::vector<std::size_t> counts = {2, 3, 4, 5, 49};
            for (std::size_t n : counts) {
                std::vector<XValue> items;
                std::vector<o_typed_item> typed_items;
                for (std::size_t i = 0; i < n; ++i) {
                    items.push_back(XValue(std::uint32_t(i), StorageClass::INT64, i));
                    typed_items.push_back(typed(i + 1, 0xFF));
                }
                auto x = filled<XMorph>(space.m_memspace, items);
                auto t = filled<TypedMorph>(space.m_memspace, typed_items);
                const KV_Address kv = x.getAddress();
                // Zero is the address value of an empty index, so a form with a record must never
                // report it.
                EXPECT_NE(std::uint64_t(kv.m_value), 0u);
                EXPECT_EQ(std::uint32_t(kv.m_extra), 0u) << n;
                const auto bytes = bytesOf(t.getAddress());
                // The record's address takes the first eight of the nine bytes, which leaves byte
                // 8 unused and zero.
                EXPECT_EQ(bytes[8], 0u) << n;
                // The form type is not read from the address, so it has to be kept beside it and
                // passed in when reopening.
                XMorph reopened(space.m_memspace, kv, x.getIndexType());
                EXPECT_EQ(reopened.size(), n);
                TypedMorph typed_reopened(space.m_memspace, t.getAddress(), t.getIndexType());
                EXPECT_EQ(test::itemsOf(typed_reopened).size(), n);
            }
        }

        TEST(BIndexFormsTest, ArrayRecordsAreExactAndSorted)
        {
            test::TestDRAMSpace space;
            TypedMorph index(space.m_memspace);
            // The input order 9, 2, 5 differs from the stored order 2, 5, 9, so the morph has to
            // sort.
            const o_typed_item items[] = {typed(9), typed(2), typed(5)};
            index.morphToAndSet<bindex::array_3>(items, items + 3);
            const std::uint64_t address = index.getAddress().getAddress();
            // Three 9-byte items lie back to back with no header and no padding, which makes 27
            // bytes.
            EXPECT_EQ(space.bytesAt(address, 27),
                      hex("04 02 00 00 00 00 00 00 00 04 05 00 00 00 00 00 00 00 04 09 00 00 00 00 00 00 00"));
            const auto &table = index.getInterface();
            EXPECT_EQ(table.SizeOf(table.m_instance), 27u);
            // The request to the allocator is exact as well, so an array has no spare slot and
            // growing means moving to another form.
            EXPECT_EQ(space.m_allocator->m_requests.back().m_size, 27u);
        }

        // Entry n - 2 of sizes is the expected byte size for n items, so the list needs three
        // entries, for n = 2, 3 and 4.
        template <typename Index, typename Make> void expectSizeOf(const char *name, Make make,
                                                                  std::vector<std::uint64_t> sizes)
        {
            for (std::size_t n = 2; n <= 4; ++n) {
                test::TestDRAMSpace space;
                Index index(space.m_memspace);
                for (std::size_t i = 0; i < n; ++i) {
                    index.insert(make(i));
                }
                const auto &table = index.getInterface();
                // SizeOf counts bytes while Size, checked next, counts items.
                EXPECT_EQ(table.SizeOf(table.m_instance), sizes[n - 2]) << name << " " << n;
                EXPECT_EQ(table.Size(table.m_instance), n);
            }
        }

        TEST(BIndexFormsTest, SizeOfPerItemType)
        {
            // Each number is the item count times the item width: 8 bytes for u64, 9 for a typed
            // item, 18 for a pair and 12 for an XValue. Three pairs, for example, take 54.
            expectSizeOf<U64Morph>("u64", [](std::size_t i) { return std::uint64_t(i); }, {16, 24, 32});
            expectSizeOf<TypedMorph>("typed", [](std::size_t i) { return typed(i); }, {18, 27, 36});
            expectSizeOf<PairMorph>("pair", [](std::size_t i) { return o_pair_item(typed(i), typed(0)); },
                                    {36, 54, 72});
            expectSizeOf<XMorph>("xvalue", [](std::size_t i) { return XValue(i, StorageClass::NONE, 0); },
                                 {24, 36, 48});
            test::TestDRAMSpace space;
            XMorph vector(space.m_memspace, bindex::sorted_vector);
            const auto &table = vector.getInterface();
            // A sorted vector reserves room even without items: a 12-byte header plus 8 slots of
            // 12 bytes gives 108.
            EXPECT_EQ(table.SizeOf(table.m_instance), 108u);
            EXPECT_TRUE(table.Empty(table.m_instance));
            XMorph empty(space.m_memspace);
            EXPECT_EQ(empty.getInterface().SizeOf(empty.getInterface().m_instance), 0u);
            XMorph itty(bindex::null_index, space.m_memspace);
            itty.createNew<bindex::itty>(XValue(1, StorageClass::NONE, 0));
            // The single item lives in the address value, so the form uses no storage although it
            // is not empty.
            EXPECT_EQ(itty.getInterface().SizeOf(itty.getInterface().m_instance), 0u);
            EXPECT_FALSE(itty.getInterface().Empty(itty.getInterface().m_instance));
        }

        // Forms 1-6 of a typed-item index holding values 10, 20, ... stored with class 4.
        std::vector<std::size_t> formSizes() { return {1, 2, 3, 4, 5, 49}; }

        TEST(BIndexFormsTest, FindOneAndUpdateExistingTakeEveryStoredByte)
        {
            for (std::size_t n : formSizes()) {
                test::TestDRAMSpace space;
                std::vector<o_typed_item> items;
                for (std::size_t i = 1; i <= n; ++i) {
                    items.push_back(typed(i * 10, 4));
                }
                auto index = filled<TypedMorph>(space.m_memspace, items);
                const auto address = index.getAddress();
                // Class 0 differs from the stored class 4. The match goes by value only, and
                // findOne then overwrites the whole key with the stored item.
                o_typed_item key = typed(10, 0);
                EXPECT_TRUE(index.findOne(key)) << n;
                EXPECT_TRUE(key.sameItem(typed(10, 4))) << n;
                // 15 lies between stored values or past the only one, and a miss must leave the
                // caller's key as it was.
                o_typed_item absent = typed(15, 9);
                EXPECT_FALSE(index.findOne(absent));
                EXPECT_TRUE(absent.sameItem(typed(15, 9)));
                EXPECT_FALSE(index.findExisting(typed(5)));
                EXPECT_TRUE(index.findExisting(typed(n * 10, 1)));

                o_typed_item old;
                // The replaced item is handed back through the second argument, with the class it
                // had before the update.
                EXPECT_TRUE(index.updateExisting(typed(10, 7), &old)) << n;
                EXPECT_TRUE(old.sameItem(typed(10, 4)));
                // A null pointer means the old item is not wanted. For n = 1 this hits the item
                // updated just above, so its class goes from 7 to 8; for larger n the first item
                // keeps 7 and the last gets 8.
                EXPECT_TRUE(index.updateExisting(typed(n * 10, 8), nullptr));
                EXPECT_FALSE(index.updateExisting(typed(11, 8), &old));
                const auto after = test::itemsOf(index);
                ASSERT_EQ(after.size(), n);
                EXPECT_EQ(int(after.front().m_storage_class), n == 1 ? 8 : 7);
                EXPECT_EQ(int(after.back().m_storage_class), 8);
                // Only the one-item form changes its address value.
                EXPECT_EQ(index.getAddress() == address, n != 1) << n;
                // A second index reads what was really stored, not the state of the first handle.
                // With one item the address has to be fetched again, since the update changed it.
                TypedMorph reopened(space.m_memspace, index.getAddress(), index.getIndexType());
                EXPECT_EQ(int(test::itemsOf(reopened).front().m_storage_class), n == 1 ? 8 : 7);
            }
            test::TestDRAMSpace space;
            TypedMorph empty(space.m_memspace);
            o_typed_item key = typed(1, 3);
            EXPECT_FALSE(empty.findOne(key));
            EXPECT_TRUE(key.sameItem(typed(1, 3)));
            EXPECT_FALSE(empty.updateExisting(key, nullptr));
        }

        TEST(BIndexFormsTest, UpdateExistingOnAnArrayWritesOneSlot)
        {
            test::TestDRAMSpace space;
            auto index = filled<XMorph>(space.m_memspace, std::vector<XValue> {XValue(1, StorageClass::INT64, 1),
                                                                              XValue(4, StorageClass::INT64, 4),
                                                                              XValue(9, StorageClass::INT64, 9)});
            const std::uint64_t address = index.getAddress().m_value;
            const auto before = space.bytesAt(address, 36);
            // 5 falls between the stored keys 4 and 9, so a search that stops at the nearest slot
            // must still write nothing.
            EXPECT_FALSE(index.updateExisting(XValue(5, StorageClass::NONE, 55)));
            EXPECT_EQ(space.bytesAt(address, 36), before);
            EXPECT_TRUE(index.updateExisting(XValue(4, StorageClass::NONE, 44)));
            auto after = space.bytesAt(address, 36);
            XValue middle;
            // Items are 12 bytes wide, so the slot of key 4, the second one, starts at byte 12.
            std::memcpy(&middle, after.data() + 12, 12);
            EXPECT_TRUE(middle.equalTo(XValue(4, StorageClass::NONE, 44)));
            // Putting the old bytes of that slot back lets a single comparison show that the other
            // 24 bytes did not change.
            std::memcpy(after.data() + 12, before.data() + 12, 12);
            EXPECT_EQ(after, before);
        }

        TEST(BIndexFormsTest, SmallFormsRefuseInsertAndErase)
        {
            const std::string immutable = "Cannot insert to immutable collection\n";
            const std::vector<std::string> erase = {"Erase operation not permitted on empty_index\n",
                                                    "Erase operation not permitted on itty_index\n",
                                                    "Operation not permitted, v_sorted_sequence is immutable collection\n"};
            for (std::size_t n = 0; n <= 4; ++n) {
                test::TestDRAMSpace space;
                std::vector<std::uint64_t> items;
                for (std::size_t i = 1; i <= n; ++i) {
                    items.push_back(i);
                }
                auto index = filled<U64Morph>(space.m_memspace, items);
                const auto &table = index.getInterface();
                // The call goes straight to the table, because insert() on the index would morph
                // to a larger form instead of throwing.
                EXPECT_EQ(test::descOf<InternalException>([&] { table.Insert(table.m_instance, 99); }), immutable);
                // Zero items and one item have their own message, while 2, 3 and 4 items share the
                // array message through min(n, 2).
                EXPECT_EQ(test::descOf<InternalException>([&] { table.Erase(table.m_instance, 1); }),
                          erase[std::min<std::size_t>(n, 2)]);
                EXPECT_EQ(test::itemsOf(index), items);
            }
        }

        TEST(BIndexFormsTest, LargeFormsEraseAbsentItemsWithoutChange)
        {
            for (std::size_t n : {5, 49}) {
                test::TestDRAMSpace space;
                std::vector<std::uint64_t> items;
                for (std::size_t i = 1; i <= n; ++i) {
                    // Only even values are stored, so 3 falls into a gap and 1000 lies beyond the
                    // end, which is at most 98.
                    items.push_back(i * 2);
                }
                auto index = filled<U64Morph>(space.m_memspace, items);
                // Discards the pages dirtied while filling, so the count taken at the end covers
                // just the two erase calls.
                space.takeDirtyPages();
                index.erase(3);
                index.erase(1000);
                EXPECT_EQ(test::itemsOf(index), items);
                EXPECT_EQ(space.takeDirtyPages(), 0u) << n;
            }
        }

        TEST(BIndexFormsTest, LargeFormsTakeAnEquivalentItemBesideTheStoredOne)
        {
            test::TestDRAMSpace space;
            // Starting as a sorted vector lets the table insert at once, without passing through
            // the forms that refuse it.
            TypedMorph index(space.m_memspace, bindex::sorted_vector);
            const auto &table = index.getInterface();
            for (std::uint64_t v : {10, 20, 30, 40}) {
                table.Insert(table.m_instance, typed(v));
            }
            table.Insert(table.m_instance, typed(25, 1));
            // A typed(20) is already stored and compares equal. The table call does not look for
            // duplicates, so both stay, side by side in sorted order.
            table.Insert(table.m_instance, typed(20, 9));
            const auto items = test::itemsOf(index);
            ASSERT_EQ(items.size(), 6u);
            std::vector<std::uint64_t> values;
            for (const auto &item : items) {
                values.push_back(item.value());
            }
            EXPECT_EQ(values, (std::vector<std::uint64_t> {10, 20, 20, 25, 30, 40}));
            // Six items sit in room for eight: 12 + 8 * 9 = 84 bytes.
            EXPECT_EQ(table.SizeOf(table.m_instance), 12u + 8 * 9);
        }

        TEST(BIndexFormsTest, DestroyFreesTheFormsStorageOnly)
        {
            for (std::size_t n : {0, 1, 2, 3, 4, 5, 49, 2000}) {
                test::TestDRAMSpace space;
                std::vector<std::uint64_t> items;
                for (std::size_t i = 1; i <= n; ++i) {
                    items.push_back(i);
                }
                auto index = filled<U64Morph>(space.m_memspace, items);
                // The number of blocks depends on the form, so the helper works out the expected
                // count from the index itself.
                EXPECT_EQ(space.liveAllocations().size(), test::formAllocations(index)) << n;
                test::TestDRAMSpace other;
                const auto &table = index.getInterface();
                // Destroy is given a foreign space, yet the blocks must return to the space the
                // form was built in, and nothing may be freed in the other one.
                table.Destroy(table.m_instance, other.m_memspace);
                EXPECT_TRUE(space.liveAllocations().empty()) << n;
                EXPECT_TRUE(other.m_allocator->m_freed.empty());
            }
        }

        TEST(BIndexFormsTest, CommitEndsTheMappings)
        {
            test::TestDRAMSpace space;
            auto index = filled<U64Morph>(space.m_memspace, std::vector<std::uint64_t> {1, 2, 3});
            const auto &table = index.getInterface();
            // form_t is numbered by form code, so 3 is array_3. The cast is valid only because the
            // index holds exactly three items.
            const auto &record = *static_cast<const U64Morph::form_t<3> *>(table.m_instance);
            EXPECT_TRUE(record.isAttached());
            // After Commit the record is no longer mapped, but reading the items afterwards must
            // still work.
            table.Commit(table.m_instance);
            EXPECT_FALSE(record.isAttached());
            EXPECT_EQ(test::itemsOf(index), (std::vector<std::uint64_t> {1, 2, 3}));
        }

        TEST(BIndexFormsTest, TableMoveTakesTheHandleOver)
        {
            test::TestDRAMSpace space;
            U64Morph index(space.m_memspace);
            U64Morph::Interface copy = index.getInterface();
            // The count includes the copy itself, so two holders existed before it was taken.
            EXPECT_EQ(copy.m_ptr.use_count(), 3);
            U64Morph::Interface target;
            // A default table has no functions set and must be assigned before anything is called
            // through it.
            EXPECT_EQ(target.Size, nullptr);
            target = std::move(copy);
            // The pointer is moved and not shared, so the source ends up null while the target
            // reaches the same instance.
            EXPECT_EQ(copy.m_ptr, nullptr);
            EXPECT_EQ(target.m_instance, index.getInterface().m_instance);
            EXPECT_EQ(target.Size(target.m_instance), 0u);
        }

        TEST(BIndexFormsTest, NullMultimorphRefusesToMorph)
        {
            // A default holder contains no form. Both ways of morphing have to check this first
            // and throw, leaving the holder null.
            U64Morph::multimorph_t holder;
            test::TestDRAMSpace space;
            EXPECT_EQ(test::descOf<InternalException>([&] { holder.morphTo<0>(space.m_memspace); }),
                      "Multimorph instance has not been initialized, internal error\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { holder.morphToWithCopy<6, U64Morph::form_t<5>>(); }),
                      "Multimorph instance has not been initialized, internal error\n");
            EXPECT_TRUE(holder.isNull());
        }

    }
}

namespace tvx
{
    namespace
    {
        using object_model::KV_Address;
        using object_model::o_pair_item;
        using object_model::o_typed_item;
        using object_model::StorageClass;
        using object_model::ValueT_Address;
        using object_model::XValue;

        // The primary template has no body, so walkInstance fails to compile for an item type
        // without a specialization here.
        template <typename T> struct ItemOf;
        template <> struct ItemOf<std::uint64_t>
        {
            static std::uint64_t make(std::uint64_t k) { return k; }
        };
        template <> struct ItemOf<UniqueAddress>
        {
            static UniqueAddress make(std::uint64_t k) { return UniqueAddress(k); }
        };
        template <> struct ItemOf<o_typed_item>
        {
            static o_typed_item make(std::uint64_t k) { return o_typed_item(StorageClass::INT64, k); }
        };
        template <> struct ItemOf<o_pair_item>
        {
            static o_pair_item make(std::uint64_t k)
            {
                // Both halves depend on k but differ, so a lost or swapped half shows up in a byte
                // comparison: k = 2 gives 2 and 6.
                return o_pair_item(o_typed_item(StorageClass::INT64, k), o_typed_item(StorageClass::STR64, k * 3));
            }
        };
        template <> struct ItemOf<XValue>
        {
            // The value is 7 times the key, so k = 2 gives key 2 with value 14, and a wrong
            // payload cannot pass for the key.
            static XValue make(std::uint64_t k) { return XValue(std::uint32_t(k), StorageClass::INT64, k * 7); }
        };

        // Every form of one instance, up by single inserts and a bulk insert, walked,
        // reopened and brought down again; the stored bytes come back whole.
        template <typename T, typename AddrT> void walkInstance()
        {
            using Index = MorphingBIndex<T, AddrT>;
            test::TestDRAMSpace space;
            Index index(space.m_memspace);
            std::vector<T> items;
            for (std::uint64_t k = 1; k <= 60; ++k) {
                // The keys run 2, 4, ... 120, already ascending, which lets the list double as the
                // expected walk order.
                items.push_back(ItemOf<T>::make(k * 2));
            }
            for (std::size_t i = 0; i < 30; ++i) {
                index.insert(items[i]);
            }
            // The ranges overlap: positions 20 to 29 are stored already and must be skipped, 30 to
            // 59 are new, so 30 + 30 gives the 60 items.
            index.bulkInsertUnique(items.begin() + 20, items.end(), nullptr);
            ASSERT_EQ(index.getIndexType(), bindex::bindex);
            Index reopened(space.m_memspace, index.getAddress(), index.getIndexType());
            std::size_t i = 0;
            for (auto it = reopened.beginJoin(1); !it.isEnd(); ++it, ++i) {
                // Stops the test before items is read out of bounds should the walk return too
                // many entries.
                ASSERT_LT(i, items.size());
                // Compares raw bytes because lookups ignore parts such as the class, so an
                // equality by key could hide a damaged payload.
                EXPECT_EQ(std::memcmp(&*it, &items[i], sizeof(T)), 0) << i;
            }
            EXPECT_EQ(i, items.size());
            // The return value counts the items actually removed; two of the sixty remain.
            EXPECT_EQ(index.bulkErase(items.begin(), items.begin() + 58, nullptr), 58u);
            Index small(space.m_memspace);
            small.bulkInsertUnique(items.begin(), items.begin() + 4, nullptr);
            EXPECT_EQ(small.getIndexType(), bindex::array_4);
            for (std::size_t k = 0; k < 4; ++k) {
                // Erasing from the smallest key upward keeps items[3], the largest, stored until
                // the last round.
                small.erase(items[k]);
                EXPECT_EQ(small.size(), 3 - k);
                // Direction -1 starts at the largest key, so the first entry is items[3] as long
                // as anything is left.
                auto it = small.beginJoin(-1);
                // In the round k = 3 the index is empty and the iterator must not be dereferenced.
                if (k < 3) {
                    EXPECT_EQ(std::memcmp(&*it, &items[3], sizeof(T)), 0);
                }
            }
            EXPECT_EQ(small.getIndexType(), bindex::empty);
            const auto &table = index.getInterface();
            // small has ended in the empty form and owns no storage, so once the form of index is
            // destroyed the space must have no live block left.
            table.Destroy(table.m_instance, space.m_memspace);
            EXPECT_TRUE(space.liveAllocations().empty());
        }

        TEST(BIndexFormsTest, EveryInstanceRunsEveryForm)
        {
            // The template arguments pair each item type with the address type that has to hold
            // one whole item inline.
            walkInstance<std::uint64_t, AddressType<std::uint64_t>>();
            walkInstance<UniqueAddress, AddressType<std::uint64_t>>();
            walkInstance<o_typed_item, ValueT_Address<o_typed_item>>();
            walkInstance<o_pair_item, ValueT_Address<o_pair_item>>();
            walkInstance<XValue, KV_Address>();
        }

    }
}
