/*
 * Checks that two indexes compare by their entries alone, whatever form holds them, and that an
 * index can be opened again from the address and form its owner would store. The entries are built
 * with packedEntries and inserted one by one by filled, so a case differs from the base one in a
 * single chosen detail.
 */
#include <gtest/gtest.h>

#include <vector>

#include "object_model/object/KV_Index.hpp"
#include "object_model/value/Value.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        // Three entries of different storage classes in slot order; only the word of slot 7 is
        // left to the caller.
        std::vector<XValue> packedEntries(Value slot7_word)
        {
            return {XValue(3, StorageClass::INT64, 30), XValue(7, StorageClass::PACK_2, slot7_word),
                    XValue(12, StorageClass::DELETED, 0)};
        }

        KV_Index filled(Memspace &memspace, const std::vector<XValue> &items)
        {
            KV_Index index(memspace);
            for (const XValue &item : items) {
                index.insert(item);
            }
            return index;
        }

        TEST(KV_IndexTest, EqualityComparesEveryByteOfEachEntryInOrder)
        {
            test::TestDRAMSpace space;
            // Cells 0 and 1 of slot 7 present: None and True.
            const Value word = 4 | (6 << 3);
            // The word is 4 + 48 = 52; a and same are filled separately, so equality cannot come
            // from a shared address.
            const KV_Index a = filled(space.m_memspace, packedEntries(word));
            const KV_Index same = filled(space.m_memspace, packedEntries(word));
            // Only cell 1 differs: False instead of True.
            const KV_Index one_cell = filled(space.m_memspace, packedEntries(4 | (5 << 3)));
            auto fewer_items = packedEntries(word);
            fewer_items.pop_back();
            const KV_Index fewer = filled(space.m_memspace, fewer_items);
            auto other_class = packedEntries(word);
            // Slot and value stay as they were; the storage class alone must make the entries
            // unequal.
            other_class[0] = XValue(3, StorageClass::FP_NUMERIC64, 30);
            const KV_Index other = filled(space.m_memspace, other_class);

            EXPECT_TRUE(a == same);
            EXPECT_FALSE(a == one_cell);
            EXPECT_FALSE(a == fewer);
            // Asked both ways round, since either walk may be the one that ends first.
            EXPECT_FALSE(fewer == a);
            EXPECT_FALSE(a == other);
            EXPECT_TRUE(isEqual(&a, &same));
            EXPECT_TRUE(isEqual(nullptr, nullptr));
            EXPECT_FALSE(isEqual(&a, nullptr));
            EXPECT_FALSE(isEqual(nullptr, &a));
            // The one-entry form against the same entry in a stored form.
            const KV_Index itty(space.m_memspace, XValue(3, StorageClass::INT64, 30));
            KV_Index grown = filled(space.m_memspace, {XValue(3, StorageClass::INT64, 30), XValue(4, StorageClass::NONE, 0)});
            // The erase leaves one entry in an index that had grown to two, to be compared with
            // one that never held more.
            grown.erase(XValue(4, StorageClass::NONE, 0));
            EXPECT_TRUE(itty == grown);
        }

        TEST(KV_IndexTest, OpensWhatItsOwnerStored)
        {
            test::TestDRAMSpace space;
            // One entry needs no allocation, and 49 is one more than the sorted vector's limit of
            // 48.
            for (std::uint32_t n : {1u, 2u, 5u, 49u}) {
                KV_Index index(space.m_memspace, XValue(0, StorageClass::INT64, 100));
                for (std::uint32_t i = 1; i < n; ++i) {
                    index.insert(XValue(i, StorageClass::INT64, 100 + i));
                }
                // Opened while index is still alive, over the same stored entries and not a copy
                // of them.
                const KV_Index reopened({&space.m_memspace, index.getAddress()}, index.getIndexType());
                EXPECT_TRUE(reopened == index) << n;
                EXPECT_EQ(reopened.size(), n);
            }
            // Only the first 28 characters are compared, the length of the expected text, so
            // whatever follows them in the message is free to vary.
            EXPECT_EQ(test::descOf<InternalException>([&] {
                          KV_Index({&space.m_memspace, KV_Address()}, static_cast<bindex::type>(7));
                      }).substr(0, 28),
                      "unknown morphing bindex type");
        }

    }
}
