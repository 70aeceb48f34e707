/*
 * Exercises the sparse matrix first and then the cache that converts its items, using only their
 * public calls. Matrix contents are flattened into (position, value) pairs, so one comparison
 * covers order, positions and values. For the cache, a small source wraps a matrix of ints and an
 * adapter turns each item into text naming its position and value. Tests change the source behind
 * the cache's back, then call refresh or reload and look at which texts are held.
 */
#include "core/collections/vector/LimitedMatrix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/collections/vector/LimitedMatrixCache.hpp"
#include "core/exception/ThrowIt.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using Position = std::pair<unsigned int, unsigned int>;
        using Visit = std::pair<Position, int>;

        // Works on anything whose iterator offers getPosition() and operator*; an unset entry that
        // iteration failed to skip would show up here as an extra pair.
        template <typename Matrix> std::vector<Visit> visits(const Matrix &matrix)
        {
            std::vector<Visit> result;
            for (auto it = matrix.begin(); it != matrix.end(); ++it) {
                result.emplace_back(it.getPosition(), *it);
            }
            return result;
        }

        TEST(LimitedMatrixTest, SetMakesRowsAndListsOfTheColumnLength)
        {
            LimitedMatrix<int> matrix;
            // Makes rows 0 to 2, and a list of five entries in row 2 alone. The misses below take
            // different ways out: column 3 is an unset entry inside the list, (1, 0) and (2, 0)
            // are empty column 0 slots, column 6 lies past the list, and row 9 lies past the rows.
            matrix.set({2, 5}, 7);
            EXPECT_EQ(matrix.getItemCount(), 1u);
            EXPECT_EQ(matrix.tryGet({2, 3}), nullptr);
            EXPECT_EQ(matrix.tryGet({1, 0}), nullptr);
            EXPECT_EQ(matrix.tryGet({2, 0}), nullptr);
            EXPECT_EQ(matrix.tryGet({2, 6}), nullptr);
            EXPECT_EQ(matrix.tryGet({9, 1}), nullptr);
            ASSERT_NE(matrix.tryGet({2, 5}), nullptr);
            EXPECT_EQ(*matrix.tryGet({2, 5}), 7);

            // Overwriting must leave the count alone, since it rises only when an empty entry is
            // filled.
            matrix.set({2, 5}, 8);
            EXPECT_EQ(matrix.getItemCount(), 1u);
            EXPECT_EQ(*matrix.tryGet({2, 5}), 8);
            // Column 7 grows the list from five to seven entries and must keep column 5; column 1
            // then fills a gap without resizing. Columns 0, 1, 5 and 7 give the count of 4, the
            // second write to column 0 adding nothing.
            matrix.set({2, 7}, 9);
            matrix.set({2, 1}, 10);
            matrix.set({2, 0}, 11);
            matrix.set({2, 0}, 12);
            EXPECT_EQ(matrix.getItemCount(), 4u);
            EXPECT_EQ(visits(matrix), (std::vector<Visit> {{{2, 0}, 12}, {{2, 1}, 10}, {{2, 5}, 8}, {{2, 7}, 9}}));
        }

        TEST(LimitedMatrixTest, ModifyItemNeedsASetItem)
        {
            LimitedMatrix<int> matrix;
            matrix.set({1, 2}, 5);
            matrix.modifyItem({1, 2}) += 1;
            EXPECT_EQ(*matrix.tryGet({1, 2}), 6);
            // An unset list entry, an empty column 0, a column past the two-entry list and a row
            // past the end must all fail alike.
            for (const Position position : {Position {1, 1}, Position {1, 0}, Position {1, 3}, Position {4, 0}}) {
                try {
                    matrix.modifyItem(position);
                    ADD_FAILURE() << "no throw";
                } catch (const std::out_of_range &e) {
                    EXPECT_STREQ(e.what(), "Item not found");
                }
            }
            EXPECT_EQ(matrix.getItemCount(), 1u);
        }

        TEST(LimitedMatrixTest, IterationVisitsSetItemsInOrder)
        {
            struct Case
            {
                std::vector<Visit> m_items;
            };
            // Items must be listed by row, then column, because the list itself is the expected
            // result. The cases cover no items, an empty row between filled ones, a row without
            // column 0, and a last case with empty leading rows, a row holding only column 0 and a
            // gap at column 5.
            const std::vector<Case> cases = {
                {{}},
                {{{{0, 0}, 1}, {{0, 3}, 2}, {{2, 1}, 3}}},
                {{{{0, 2}, 1}}},
                {{{{3, 0}, 1}, {{5, 4}, 2}, {{5, 6}, 3}, {{6, 0}, 4}}},
            };
            for (const Case &c : cases) {
                LimitedMatrix<int> matrix;
                // Set in reverse, so the order comes from the matrix.
                for (auto it = c.m_items.rbegin(); it != c.m_items.rend(); ++it) {
                    matrix.set(it->first, it->second);
                }
                EXPECT_EQ(visits(matrix), c.m_items);
            }
            // With no rows, begin and end differ in their column 0 flag, so they are equal only
            // because the comparison ignores it past the last row.
            LimitedMatrix<int> empty;
            EXPECT_TRUE(empty.begin() == empty.end());
        }

        TEST(LimitedMatrixTest, ClearDropsEverything)
        {
            LimitedMatrix<int> matrix;
            matrix.set({0, 0}, 1);
            matrix.set({3, 2}, 2);
            matrix.clear();
            EXPECT_EQ(matrix.getItemCount(), 0u);
            EXPECT_EQ(matrix.tryGet({3, 2}), nullptr);
            EXPECT_TRUE(matrix.begin() == matrix.end());
            // Row 1 existed before the clear, so a leftover item or count would surface in this
            // walk.
            matrix.set({1, 1}, 3);
            EXPECT_EQ(visits(matrix), (std::vector<Visit> {{{1, 1}, 3}}));
        }

        // A source as the cache sees it: set items in order, their count, and
        // get that throws for an unset position.
        struct FakeSource
        {
            LimitedMatrix<int> m_items;
            // Counts calls to begin(), one for each pass the cache makes; mutable because the
            // cache reaches its source through a pointer to const.
            mutable int m_walks = 0;

            auto begin() const
            {
                ++m_walks;
                return m_items.begin();
            }
            auto end() const { return m_items.end(); }
            std::uint64_t getItemCount() const { return m_items.getItemCount(); }
            int get(Position position) const
            {
                if (const int *item = m_items.tryGet(position)) {
                    return *item;
                }
                throwNow(THROWF(InternalException)
                         << "Index (" << position.first << "," << position.second << ") not found");
            }
        };

        struct Adapter
        {
            std::string operator()(Position position, int item) const
            {
                return std::to_string(position.first) + ":" + std::to_string(position.second) + "=" +
                       std::to_string(item);
            }
        };

        using Cache = LimitedMatrixCache<FakeSource, std::string, Adapter>;

        TEST(LimitedMatrixCacheTest, LoadsRefreshesAndReloads)
        {
            FakeSource source;
            source.m_items.set({0, 0}, 1);
            source.m_items.set({1, 3}, 2);
            std::vector<std::string> called;
            // The callback sees each converted item before it is stored, in source order.
            Cache cache(source, Adapter(), [&](const std::string &item) { called.push_back(item); });
            EXPECT_EQ(called, (std::vector<std::string> {"0:0=1", "1:3=2"}));
            ASSERT_NE(cache.tryGet({1, 3}), nullptr);
            EXPECT_EQ(*cache.tryGet({1, 3}), "1:3=2");
            EXPECT_TRUE(cache.isRefreshNeeded());

            // Equal counts: no walk of the source at all.
            const int walks = source.m_walks;
            EXPECT_FALSE(cache.refresh());
            EXPECT_EQ(source.m_walks, walks);

            // The new item lifts the source's count to 3 against 2 held, which makes refresh walk.
            // The changed (0, 0) is already held, so it is skipped and keeps its old text.
            source.m_items.set({1, 1}, 3);
            source.m_items.set({0, 0}, 9);
            called.clear();
            EXPECT_TRUE(cache.refresh());
            EXPECT_EQ(called, (std::vector<std::string> {"1:1=3"}));
            EXPECT_EQ(*cache.tryGet({0, 0}), "0:0=1");
            EXPECT_FALSE(cache.refresh());

            cache.reload({0, 0});
            EXPECT_EQ(*cache.tryGet({0, 0}), "0:0=9");
            // The source throws while reload's argument is still being evaluated, so nothing is
            // converted or stored.
            EXPECT_EQ(test::descOf<InternalException>([&] { cache.reload({3, 7}); }), "Index (3,7) not found\n");
            EXPECT_EQ(cache.tryGet({3, 7}), nullptr);
            EXPECT_EQ(cache.getMatrix().getItemCount(), 3u);
        }

        TEST(LimitedMatrixCacheTest, AFailingCallbackKeepsTheItemsBefore)
        {
            FakeSource source;
            source.m_items.set({0, 0}, 1);
            source.m_items.set({0, 1}, 2);
            source.m_items.set({1, 0}, 3);
            int calls = 0;
            auto failing = [&](const std::string &) {
                // Throws on the second item, from inside the constructor, so no cache object
                // remains to inspect.
                if (++calls == 2) {
                    throw std::runtime_error("callback");
                }
            };
            EXPECT_THROW(Cache(source, Adapter(), failing), std::runtime_error);
            Cache cache(source, Adapter());
            EXPECT_EQ(cache.getMatrix().getItemCount(), 3u);

            // A refresh stopped by the callback keeps what it added before; the
            // next refresh adds the rest.
            calls = 0;
            // Loading uses calls 1 to 3. The refresh stores (0, 2) on call 4, then fails on call 5
            // before (2, 0) is stored. That leaves 4 items against 5, so the next refresh walks
            // again and call 6 passes.
            Cache failing_cache(source, Adapter(), [&](const std::string &) {
                if (++calls == 5) {
                    throw std::runtime_error("callback");
                }
            });
            source.m_items.set({0, 2}, 4);
            source.m_items.set({2, 0}, 5);
            EXPECT_THROW(failing_cache.refresh(), std::runtime_error);
            ASSERT_NE(failing_cache.tryGet({0, 2}), nullptr);
            EXPECT_EQ(failing_cache.tryGet({2, 0}), nullptr);
            EXPECT_TRUE(failing_cache.refresh());
            EXPECT_EQ(*failing_cache.tryGet({2, 0}), "2:0=5");
            EXPECT_EQ(failing_cache.getMatrix().getItemCount(), 5u);
        }

    }
}
