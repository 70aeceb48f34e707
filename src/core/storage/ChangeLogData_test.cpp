#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core/storage/ChangeLogData.hpp"
#include "core/storage/o_change_log.hpp"

namespace tvx
{
    namespace
    {

        using runs_t = std::vector<ChangeLogData::run_t>;

        // Runs with the pending one stored.
        runs_t allRuns(ChangeLogData data)
        {
            data.storePendingRun();
            return data.runs();
        }

        TEST(ChangeLogDataTest, RunsFollowSortingAndRepeats)
        {
            struct Row
            {
                std::vector<std::uint64_t> values;
                bool keep_duplicates;
                bool sorted;
                runs_t runs;
            };
            const Row rows[] = {
                {{5, 3, 4, 3, 9}, false, false, {{3, 3}, {9, 1}}},
                {{5, 3, 4, 3, 9}, true, false, {{3, 1}, {3, 3}, {9, 1}}},
                // already sorted by the caller's word: runs follow the input order
                {{5, 3, 4, 3, 9}, false, true, {{5, 1}, {3, 2}, {3, 1}, {9, 1}}},
                {{7, 7, 7}, false, true, {{7, 1}}},
                {{7, 7, 7}, true, true, {{7, 1}, {7, 1}, {7, 1}}},
                // a repeat of an earlier value of the run is not a repeat of its last one
                {{1, 2, 1}, false, true, {{1, 2}, {1, 1}}},
                {{0, 1, 2, 3}, false, true, {{0, 4}}},
                {{~0ull - 1, ~0ull}, false, true, {{~0ull - 1, 2}}},
                {{}, false, false, {}},
            };
            for (const auto &row : rows) {
                ChangeLogData data(row.values, true, row.keep_duplicates, row.sorted);
                EXPECT_EQ(allRuns(data), row.runs);
                EXPECT_EQ(data.isCompressed(), !row.runs.empty());
            }
        }

        TEST(ChangeLogDataTest, LastRunStaysPendingUntilStored)
        {
            ChangeLogData data(std::vector<std::uint64_t>{5, 3, 4, 3, 9}, true, false, false);
            EXPECT_EQ(data.values(), (std::vector<std::uint64_t>{3, 3, 4, 5, 9}));
            EXPECT_EQ(data.runs(), (runs_t{{3, 3}}));
            EXPECT_EQ(data.pendingRun(), (ChangeLogData::run_t{9, 1}));
            data.storePendingRun();
            data.storePendingRun();
            EXPECT_EQ(data.runs(), (runs_t{{3, 3}, {9, 1}}));
            EXPECT_EQ(data.pendingRun().second, 0u);
            // building again starts from the values, not on top of the old runs
            data.initRLECompress(true, true);
            EXPECT_EQ(allRuns(data), (runs_t{{3, 1}, {3, 3}, {9, 1}}));
        }

        TEST(ChangeLogDataTest, UncompressedKeepsValuesAsGiven)
        {
            std::vector<std::uint64_t> values = {9, 1, 9};
            ChangeLogData data(std::move(values), false, false, false);
            EXPECT_EQ(data.values(), (std::vector<std::uint64_t>{9, 1, 9}));
            EXPECT_FALSE(data.isCompressed());
            EXPECT_TRUE(data.runs().empty());
            EXPECT_FALSE(ChangeLogData().isCompressed());
        }

        // The values are the data's own: a record built after the caller's vector is
        // gone (ASan sees any read of it) or changed holds what was given.
        TEST(ChangeLogDataTest, HoldsItsOwnCopyOfTheValues)
        {
            using values_t = std::vector<std::uint64_t>;
            const auto temporary = [](std::uint64_t first) { return values_t {first, first + 1, first + 2, 90}; };
            for (const bool compress : {false, true}) {
                SCOPED_TRACE(compress);
                // The const reference form, bound to a temporary that dies with the statement.
                ChangeLogData copied(static_cast<const values_t &>(temporary(10)), compress, false, true);
                ChangeLogData moved(temporary(20), compress, false, true);
                values_t kept = temporary(30);
                ChangeLogData from_kept(kept, compress, false, true);
                kept.assign(1000, 7);
                kept.shrink_to_fit();
                const struct
                {
                    ChangeLogData *data;
                    values_t values;
                } cases[] = {
                    {&copied, {10, 11, 12, 90}},
                    {&moved, {20, 21, 22, 90}},
                    {&from_kept, {30, 31, 32, 90}},
                };
                for (const auto &c : cases) {
                    EXPECT_EQ(c.data->values(), c.values);
                    std::vector<std::byte> buffer;
                    const auto &record = o_change_log<o_dram_changelog_header>::buildIn(buffer, *c.data, 4u);
                    EXPECT_EQ(values_t(record.begin(), record.end()), c.values);
                    EXPECT_EQ(record.isRLECompressed(), compress);
                }
            }
        }

    }
}
