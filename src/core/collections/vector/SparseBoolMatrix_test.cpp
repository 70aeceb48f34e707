/*
 * Checks reads, growth, size limits and list order of the bit matrix. The matrices use threshold 8
 * and lists of 21 bits, apart from one whose lists may grow. With 21 bits, column 21 is the last
 * valid one and column 22 the first refused, which the boundary checks rely on.
 */
#include "core/collections/vector/SparseBoolMatrix.hpp"

#include <gtest/gtest.h>

#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Position = SparseBoolMatrix::Position;

        TEST(SparseBoolMatrixTest, NewMatrixReadsFalse)
        {
            const SparseBoolMatrix matrix(21, 8);
            for (const Position position : {Position {0, 0}, Position {5, 0}, Position {0, 1}, Position {9, 20}}) {
                EXPECT_FALSE(matrix.get(position));
            }
            // Reading column 1 of row 0 above made no list for that row.
            EXPECT_EQ(matrix.findColumn(0), nullptr);
        }

        TEST(SparseBoolMatrixTest, ColumnZeroGrowsToTheRow)
        {
            SparseBoolMatrix matrix(21, 8);
            matrix.set({10, 0}, true);
            EXPECT_TRUE(matrix.get({10, 0}));
            // Setting row 10 made 11 slots: row 9 lies inside them and was filled with false,
            // while row 11 lies past them.
            EXPECT_FALSE(matrix.get({9, 0}));
            EXPECT_FALSE(matrix.get({11, 0}));
            // Column 0 has its own vector, so writing it makes no list.
            EXPECT_EQ(matrix.findColumn(10), nullptr);
            matrix.set({10, 0}, false);
            EXPECT_FALSE(matrix.get({10, 0}));
        }

        TEST(SparseBoolMatrixTest, SettingFalseCreatesAFixedSizeList)
        {
            SparseBoolMatrix matrix(21, 8);
            matrix.set({4, 3}, false);
            const auto *list = matrix.findColumn(4);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->size(), 21u);
            // Column 22 is bit 21, one past the list; reading there gives false where writing
            // would throw.
            for (unsigned column = 0; column <= 22; ++column) {
                EXPECT_FALSE(matrix.get({4, column}));
            }
            matrix.set({4, 21}, true);
            EXPECT_TRUE(matrix.get({4, 21}));
            EXPECT_FALSE(matrix.get({4, 0}));
        }

        // Past the fixed size: refused, with no list made and no bit changed.
        TEST(SparseBoolMatrixTest, ColumnBeyondTheFixedSizeIsRefused)
        {
            SparseBoolMatrix matrix(21, 8);
            // Refused by the matrix's own column check, before getColumn could make a list.
            EXPECT_EQ(test::descOf<InternalException>([&] { matrix.set({4, 22}, true); }),
                      "SparseBoolMatrix: column out of range\n");
            EXPECT_EQ(matrix.findColumn(4), nullptr);
            auto &list = matrix.getColumn(4);
            // Used directly, the list bypasses that check, so its own limit has to refuse bit 21.
            EXPECT_EQ(test::descOf<InternalException>([&] { list.set(21, true); }),
                      "SparseBoolMatrix: column out of range\n");
            EXPECT_EQ(list.size(), 21u);
        }

        TEST(SparseBoolMatrixTest, GrowableListExtendsToTheBit)
        {
            SparseBoolMatrix matrix(std::nullopt, 8);
            matrix.set({0, 40}, true);
            ASSERT_NE(matrix.findColumn(0), nullptr);
            // Column 40 is bit 39, so the list grows to 40 bits and not 41.
            EXPECT_EQ(matrix.findColumn(0)->size(), 40u);
            EXPECT_TRUE(matrix.get({0, 40}));
            EXPECT_FALSE(matrix.get({0, 41}));
            EXPECT_FALSE(matrix.get({0, 39}));
        }

        // Creation order below the threshold, sorted from the threshold on,
        // in order after; clear goes back to creation order.
        TEST(SparseBoolMatrixTest, ListsSortAtTheThreshold)
        {
            SparseBoolMatrix matrix(21, 8);
            // Seven lists, one short of the threshold, so creation order stays. The column varies
            // with the row (row 9 gets column 5, row 2 column 3), which would expose bits ending
            // up under another row.
            for (unsigned row : {9, 2, 7, 1, 8, 3, 6}) {
                matrix.set({row, row % 5 + 1}, true);
            }
            EXPECT_EQ(matrix.getListRows(), (std::vector<std::uint32_t> {9, 2, 7, 1, 8, 3, 6}));
            // The eighth list reaches the threshold and the whole vector is sorted.
            matrix.set({5, 2}, true);
            EXPECT_EQ(matrix.getListRows(), (std::vector<std::uint32_t> {1, 2, 3, 5, 6, 7, 8, 9}));
            // From here a new list goes straight to its place, row 4 between 3 and 5.
            matrix.set({4, 1}, true);
            EXPECT_EQ(matrix.getListRows(), (std::vector<std::uint32_t> {1, 2, 3, 4, 5, 6, 7, 8, 9}));
            for (unsigned row : {9, 2, 7, 1, 8, 3, 6}) {
                EXPECT_TRUE(matrix.get({row, row % 5 + 1})) << row;
                EXPECT_FALSE(matrix.get({row, row % 5 + 2})) << row;
            }
            EXPECT_TRUE(matrix.get({5, 2}));
            EXPECT_TRUE(matrix.get({4, 1}));
            EXPECT_EQ(matrix.findColumn(10), nullptr);
            // An existing row's list is found, not made again.
            matrix.set({7, 4}, true);
            EXPECT_EQ(matrix.getListRows().size(), 9u);

            // Gives column 0 a bit as well, so that clear is checked on both stores.
            matrix.set({3, 0}, true);
            matrix.clear();
            EXPECT_FALSE(matrix.get({3, 0}));
            EXPECT_FALSE(matrix.get({5, 2}));
            EXPECT_EQ(matrix.findColumn(5), nullptr);
            // Three lists are below the threshold again, so they stay unsorted.
            for (unsigned row : {6, 3, 5}) {
                matrix.set({row, 1}, true);
            }
            EXPECT_EQ(matrix.getListRows(), (std::vector<std::uint32_t> {6, 3, 5}));
            EXPECT_TRUE(matrix.get({3, 1}));
        }

    }
}
