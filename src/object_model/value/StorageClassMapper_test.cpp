/*
 * Checks the type mapper against tables written out by hand, in both directions and for every
 * slot, so a changed, lost or added mapping shows up as a mismatch on a known number. The lookup
 * tests read the shared instance, while the test of the building rules fills a mapper of its own.
 * Expected values are raw numbers rather than type id names, which also pins the numbering of the
 * ids. The last test covers the fidelity of all byte values.
 */
#include "object_model/value/StorageClassMapper.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        using bindings::TypeId;
        using enum StorageClass;

        // One type id with the class expected from the normal and from the packed table; the two
        // differ for ids 0 and 17, where the packed one is PACK_2.
        struct Row
        {
            unsigned id;
            StorageClass normal;
            StorageClass packed;
        };

        // Every mapped language type id; the rest up to 120 is INVALID.
        const Row MAPPED[] = {
            {0, NONE, PACK_2},
            {1, INT64, INT64},
            {2, FP_NUMERIC64, FP_NUMERIC64},
            {3, STRING_REF, STRING_REF},
            {4, TVX_LIST, TVX_LIST},
            {5, TVX_DICT, TVX_DICT},
            {6, TVX_SET, TVX_SET},
            {7, DATETIME, DATETIME},
            {8, DATETIME_TZ, DATETIME_TZ},
            {9, DATE, DATE},
            {10, TIME, TIME},
            {11, TIME_TZ, TIME_TZ},
            {12, TVX_TUPLE, TVX_TUPLE},
            {13, TVX_SERIALIZED, TVX_SERIALIZED},
            {15, TVX_BYTES, TVX_BYTES},
            {17, BOOLEAN, PACK_2},
            {18, DECIMAL, DECIMAL},
            {19, CALLABLE, CALLABLE},
            {100, OBJECT_REF, OBJECT_REF},
            {101, TVX_LIST, TVX_LIST},
            {102, TVX_DICT, TVX_DICT},
            {103, TVX_TUPLE, TVX_TUPLE},
            {104, TVX_SET, TVX_SET},
            {108, TVX_INDEX, TVX_INDEX},
            {109, BYTES_ARRAY, BYTES_ARRAY},
            {111, TVX_ENUM_VALUE, TVX_ENUM_VALUE},
            {113, TVX_CLASS, TVX_CLASS},
            {114, TVX_ENUM_VALUE, TVX_ENUM_VALUE},
            {116, OBJECT_WEAK_REF, OBJECT_WEAK_REF},
            {118, TVX_CLASS, TVX_CLASS},
            {119, OBJECT_REF, OBJECT_REF},
            {120, TVX_WEAK_SET, TVX_WEAK_SET},
        };

        // Where several ids share a class, the one registered last is expected: TVX_LIST is
        // reached from 4 and 101 and reads back as 101. Classes left out, PACK_2 among them, are
        // expected to read as 65535.
        const std::map<StorageClass, unsigned> REVERSE = {
            {NONE, 0},        {STRING_REF, 3},     {POOLED_STRING, 3}, {INT64, 1},          {FP_NUMERIC64, 2},
            {DATE, 9},        {DATETIME, 7},       {DATETIME_TZ, 8},   {TIME, 10},          {TIME_TZ, 11},
            {DECIMAL, 18},    {OBJECT_REF, 100},   {TVX_LIST, 101},    {TVX_DICT, 102},     {TVX_SET, 104},
            {TVX_TUPLE, 103}, {STR64, 3},          {TVX_CLASS, 118},   {TVX_INDEX, 108},    {TVX_BYTES, 15},
            {TVX_SERIALIZED, 13}, {BYTES_ARRAY, 109}, {TVX_ENUM_VALUE, 114}, {BOOLEAN, 17},
            {OBJECT_WEAK_REF, 116}, {CALLABLE, 19}, {TVX_WEAK_SET, 120},
        };

        const StorageClassMapper &mapper() { return StorageClassMapper::instance(); }

        TEST(StorageClassMapperTest, BothForwardTablesMatchTheCatalogueForEveryId)
        {
            // The highest mapped id is 120, so the table needs 121 slots. The packed table has the
            // same size because a mapping other than PACK_2 writes to both.
            EXPECT_EQ(mapper().normalSize(), 121u);
            EXPECT_EQ(mapper().packedSize(), 121u);
            std::map<unsigned, Row> mapped;
            for (const Row &row : MAPPED) {
                mapped[row.id] = row;
            }
            // Walks the gaps too: 14 has no row, so both lookups must give INVALID. Ids 3 and 119
            // are answered by getPreStorageClass before it looks at a table.
            for (unsigned id = 0; id <= 120; ++id) {
                const auto it = mapped.find(id);
                const StorageClass normal = it == mapped.end() ? INVALID : it->second.normal;
                const StorageClass packed = it == mapped.end() ? INVALID : it->second.packed;
                EXPECT_EQ(mapper().getPreStorageClass(TypeId(id), false), normal) << "id " << id;
                EXPECT_EQ(mapper().getPreStorageClass(TypeId(id), true), packed) << "id " << id;
            }
        }

        TEST(StorageClassMapperTest, ReverseTableHas34EntriesAndMarksTheUnmapped)
        {
            // The highest class with a reverse entry is TVX_WEAK_SET, 33, hence 34 slots.
            EXPECT_EQ(mapper().reverseSize(), 34u);
            for (unsigned sc = 0; sc < 34; ++sc) {
                const auto it = REVERSE.find(StorageClass(sc));
                const unsigned expected = it == REVERSE.end() ? 65535 : it->second;
                EXPECT_EQ(static_cast<unsigned>(mapper().getTypeId(StorageClass(sc))), expected) << "sc " << sc;
            }
            // The unmapped ones named explicitly.
            for (unsigned sc : {0u, 5u, 19u, 20u, 26u, 29u, 31u}) {
                // Together with the 27 entries of REVERSE these seven make up all 34 slots. 29 is
                // here because addMapping returns before the reverse table for PACK_2.
                EXPECT_EQ(mapper().getTypeId(StorageClass(sc)), TypeId(0xFFFF)) << "sc " << sc;
            }
        }

        TEST(StorageClassMapperTest, FailuresPastTheTables)
        {
            // 121 is the first id past the end, so this pins the bound itself. The expected text
            // ends in a newline that the mapper's own message does not contain.
            EXPECT_EQ(test::descOf<InputException>([] { mapper().getPreStorageClass(TypeId(121), false); }),
                      "Storage class unknown for common language type ID: 121\n");
            EXPECT_EQ(test::descOf<InputException>([] { mapper().getPreStorageClass(TypeId(121), true); }),
                      "Storage class unknown for common language type ID: 121\n");
            EXPECT_EQ(test::descOf<InputException>([] { mapper().getTypeId(StorageClass(34)); }),
                      "Type ID unknown for storage class: 34\n");
            // INVALID is what an unmapped id yields, and handing it back throws instead of giving
            // 65535, since 255 lies past the 34 slots.
            EXPECT_EQ(test::descOf<InputException>([] { mapper().getTypeId(INVALID); }),
                      "Type ID unknown for storage class: 255\n");
            // Answered before any table is read.
            EXPECT_EQ(mapper().getPreStorageClass(TypeId::STRING, true), STRING_REF);
        }

        TEST(StorageClassMapperTest, BuildingRulesOfAddMapping)
        {
            // The shared instance is const, so the test builds another mapper, which starts with
            // the same mappings.
            StorageClassMapper built;
            // PACK_2 touches only the packed table and no reverse entry.
            built.addMapping(TypeId(130), PACK_2);
            // Writing slot 130 grows the packed table from 121 to 131 entries. The normal table
            // does not follow, so the two sizes can differ.
            EXPECT_EQ(built.packedSize(), 131u);
            EXPECT_EQ(built.normalSize(), 121u);
            EXPECT_EQ(built.getPreStorageClass(TypeId(130), true), PACK_2);
            EXPECT_EQ(built.getTypeId(PACK_2), TypeId(0xFFFF));
            // Class 40 grows the reverse table from 34 to 41 slots, and 34 to 39 are filled as
            // unmapped; the check of 39 looks at the last of that gap.
            built.addReverseMapping(StorageClass(40), TypeId(7));
            EXPECT_EQ(built.reverseSize(), 41u);
            EXPECT_EQ(built.getTypeId(StorageClass(39)), TypeId(0xFFFF));
            EXPECT_EQ(built.getTypeId(StorageClass(40)), TypeId(7));
        }

        TEST(StorageClassTest, FidelityIsTwoOnlyForPackedWords)
        {
            // The loop runs over all 256 byte values, including those without an enumerator; 29 is
            // PACK_2.
            for (unsigned sc = 0; sc < 256; ++sc) {
                EXPECT_EQ(getStorageFidelity(StorageClass(sc)), sc == 29 ? 2 : 0) << sc;
            }
        }

    }
}
