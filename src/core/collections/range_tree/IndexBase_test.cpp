/*
 * Pins down the key type mapping, the exact error for refused types, the bytes of a new index
 * record, and how a record leads to its range tree. The first two tests call getIndexDataType
 * directly and need no storage. The others build records in a DRAM space owned by the fixture, set
 * fields through modify() and read them back, or open the tree through tryGetRangeTree.
 */
#include "core/collections/range_tree/IndexBase.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/collections/range_tree/RangeTree.hpp"
#include "core/exception/Exceptions.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using bindings::TypeId;

        TEST(IndexBaseTest, KeyTypesGiveTheirDataType)
        {
            // Only INT gives signed keys; a wrong pair is reported with the type's number, since
            // the loop carries on after a failed EXPECT_EQ.
            const std::vector<std::pair<TypeId, IndexDataType>> cases = {
                {TypeId::INT, IndexDataType::Int64},       {TypeId::DATETIME, IndexDataType::UInt64},
                {TypeId::DATETIME_TZ, IndexDataType::UInt64}, {TypeId::DATE, IndexDataType::UInt64},
                {TypeId::TIME, IndexDataType::UInt64},      {TypeId::TIME_TZ, IndexDataType::UInt64},
                {TypeId::DECIMAL, IndexDataType::UInt64},
            };
            for (const auto &[type_id, expected] : cases) {
                EXPECT_EQ(getIndexDataType(type_id), expected) << static_cast<unsigned>(type_id);
            }
        }

        TEST(IndexBaseTest, OtherKeyTypesAreRefusedWithTheirNumber)
        {
            for (TypeId type_id : {TypeId::NONE, TypeId::FLOAT, TypeId::STRING, TypeId::TUPLE, TypeId::BOOLEAN,
                                   TypeId::TVX_INDEX, TypeId::NULL_OBJECT}) {
                const unsigned number = static_cast<unsigned>(type_id);
                // The exception's fields are examined one by one, so it is caught by hand.
                // ADD_FAILURE records a failure without throwing, which lets the loop go on to the
                // next type, while an exception of another kind escapes and fails the test.
                try {
                    getIndexDataType(type_id);
                    ADD_FAILURE() << "nothing thrown for " << number;
                } catch (const InputException &e) {
                    EXPECT_EQ(e.getDesc(), "Unsupported index key type: " + std::to_string(number) + "\n");
                    EXPECT_EQ(e.getFile(), "core/collections/range_tree/IndexBase");
                    EXPECT_EQ(e.getFunction(), "getIndexDataType");
                    // The place is part of the expected result: it equals the fixed constants in
                    // the implementation, not the line the throw stands on.
                    EXPECT_EQ(e.getLine(), 37);
                    EXPECT_EQ(e.getNumber(), 3);
                }
            }
        }

        class IndexRecordTest : public ::testing::Test
        {
        protected:
            // Declared before m_memspace, which refers to a member of it: members are built in
            // declaration order.
            test::TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;
        };

        TEST_F(IndexRecordTest, NewRecordBytes)
        {
            // The 24 bytes are a 12-byte header, two 2-byte kinds and an 8-byte tree address: 12 +
            // 2 + 2 + 8. Auto is written as data type 1.
            const v_object<o_index> index(m_memspace, IndexType::RangeTree, IndexDataType::Auto);
            // Header zero (counters written as two packed zeros), u16 type 1, u16
            // data type 1, no tree.
            const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(m_space.bytesAt(index.getAddress(), 24), expected);
        }

        TEST_F(IndexRecordTest, CopyKeepsTheKindsAndDropsTheTree)
        {
            v_object<o_index> index(m_memspace, IndexType::RangeTree, IndexDataType::UInt64);
            // No tree is at 4096; the number only has to be non-zero, so that the zero in the copy
            // shows the address was dropped. With the address copied, two records would name one
            // tree. The instance id is set to 7 for the same reason.
            index.modify().m_rt_ptr = 4096;
            index.modify().m_instance_id = 7;
            const v_object<o_index> copy(m_memspace, *index);
            EXPECT_EQ(copy->m_type, IndexType::RangeTree);
            EXPECT_EQ(copy->m_data_type, IndexDataType::UInt64);
            EXPECT_EQ(copy->m_rt_ptr, 0u);
            EXPECT_EQ(copy->m_instance_id, 0u);
            EXPECT_EQ(copy->m_ref_counter.get(), std::make_pair(0u, 0u));
        }

        TEST_F(IndexRecordTest, TryGetRangeTreeOpensTheStoredTree)
        {
            using Tree = RangeTree<unsigned long, UniqueAddress>;
            v_object<o_index> index(m_memspace, IndexType::RangeTree, IndexDataType::UInt64);
            // The new record's tree address is still 0, so the result is an empty pointer and no
            // address check runs.
            EXPECT_EQ(tryGetRangeTree<Tree>(index), nullptr);

            Tree tree(m_memspace, 4);
            std::vector<Tree::ItemT> items = {{5, UniqueAddress(3)}, {1, UniqueAddress(9)}, {7, UniqueAddress(2)}};
            tree.bulkInsert(items.begin(), items.end());
            // A value without a key goes in through the builder and its flush, not through
            // bulkInsert. Three keyed items and this one make the 4 values expected below.
            Tree::Builder builder;
            builder.m_added_null = {UniqueAddress(4)};
            builder.flush(tree);
            index.modify().m_rt_ptr = tree.getAddress();

            const auto opened = tryGetRangeTree<Tree>(index);
            ASSERT_NE(opened, nullptr);
            std::vector<UniqueAddress> seen, expected;
            opened->forAll([&](UniqueAddress value) { seen.push_back(value); });
            // The original tree supplies the expected sequence, so the test demands the same order
            // from both objects without fixing what that order is.
            tree.forAll([&](UniqueAddress value) { expected.push_back(value); });
            EXPECT_EQ(seen, expected);
            EXPECT_EQ(seen.size(), 4u);
            EXPECT_EQ(opened->size(), 4u);
        }

        // The record's tree address comes from the file: it must name a live
        // allocation that can hold a tree's root.
        TEST_F(IndexRecordTest, TryGetRangeTreeRefusesAnAddressThatIsNoTree)
        {
            using Tree = RangeTree<unsigned long, UniqueAddress>;
            Tree tree(m_memspace, 4);
            // Both addresses derive from a real tree. The first is 8 bytes into its root, so it
            // lies in live memory but is not where an allocation starts; the second is 1048576
            // bytes further on.
            const struct
            {
                const char *what;
                std::uint64_t address;
            } cases[] = {
                {"inside the tree's root", tree.getAddress() + 8},
                {"no allocation", tree.getAddress() + (1u << 20)},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                v_object<o_index> index(m_memspace, IndexType::RangeTree, IndexDataType::UInt64);
                index.modify().m_rt_ptr = c.address;
                EXPECT_EQ(test::descOf<IOException>([&] { tryGetRangeTree<Tree>(index); }),
                          "Data decoding error: corrupt data detected\n");
            }
            // The same tree's own address is accepted, which shows that the refusals above come
            // from the changed addresses and not from the tree or the record.
            v_object<o_index> index(m_memspace, IndexType::RangeTree, IndexDataType::UInt64);
            index.modify().m_rt_ptr = tree.getAddress();
            EXPECT_NE(tryGetRangeTree<Tree>(index), nullptr);
        }

    }
}
