#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "workspace/Workspace.hpp"

namespace tvx
{
    namespace
    {

        // The history after closing the default, and the name that becomes the default.
        TEST(DefaultHistoryTest, ClosingTheDefaultGivesItBackToTheLastOneStillOpen)
        {
            struct Row
            {
                std::vector<std::string> pushed;
                std::set<std::string> open_after;
                std::vector<std::string> history;
                std::optional<std::string> new_default;
            };
            const Row rows[] = {
                // Open A, B, C; close C: B.
                {{"A", "B", "C"}, {"A", "B"}, {"A", "B"}, "B"},
                // Then close B: A; then A: none.
                {{"A", "B"}, {"A"}, {"A"}, "A"},
                {{"A"}, {}, {}, std::nullopt},
                // Open A, B, A; close A: the last A goes, B is open.
                {{"A", "B", "A"}, {"B"}, {"A", "B"}, "B"},
                // Names closed earlier are passed over and dropped.
                {{"A", "B", "C", "D"}, {"A"}, {"A"}, "A"},
            };
            for (const Row &row : rows) {
                DefaultHistory history;
                for (const auto &name : row.pushed) {
                    history.push(name);
                }
                const auto result =
                    history.closeDefault([&](const std::string &name) { return row.open_after.count(name) != 0; });
                EXPECT_EQ(result, row.new_default) << row.pushed.size();
                EXPECT_EQ(history.names(), row.history) << row.pushed.size();
            }
        }

        TEST(DefaultHistoryTest, ClosingWithAnEmptyHistoryFindsNothing)
        {
            DefaultHistory history;
            EXPECT_EQ(history.closeDefault([](const std::string &) { return true; }), std::nullopt);
        }

        TEST(LockedSectionsTest, TheCounterFallsToJustAboveTheHighestOpenId)
        {
            LockedSections sections;
            std::unordered_set<std::string> reported;
            const auto none = [](const std::string &, std::uint64_t) { ADD_FAILURE(); };
            EXPECT_EQ(sections.begin(), 0u);
            EXPECT_EQ(sections.begin(), 1u);
            sections.end(0, reported, none);
            EXPECT_EQ(sections.counter(), 2u);
            sections.end(1, reported, none);
            EXPECT_EQ(sections.counter(), 0u);

            EXPECT_EQ(sections.begin(), 0u);
            EXPECT_EQ(sections.begin(), 1u);
            EXPECT_EQ(sections.begin(), 2u);
            sections.end(2, reported, none);
            EXPECT_EQ(sections.counter(), 2u);
            sections.end(1, reported, none);
            EXPECT_EQ(sections.counter(), 1u);
            EXPECT_EQ(sections.begin(), 1u);
            sections.end(1, reported, none);
            sections.end(0, reported, none);
            EXPECT_EQ(sections.counter(), 0u);
        }

        TEST(LockedSectionsTest, ClosedPrefixesAreReportedOnceWithTheirClosingState)
        {
            LockedSections sections;
            const std::uint32_t outer = sections.begin();
            const std::uint32_t inner = sections.begin();
            sections.recordClosed(outer, "a", 5);
            sections.recordClosed(outer, "a", 9);
            sections.recordClosed(outer, "b", 3);
            sections.recordClosed(inner, "a", 5);
            std::vector<std::pair<std::string, std::uint64_t>> calls;
            const auto record = [&](const std::string &name, std::uint64_t state) { calls.emplace_back(name, state); };
            // "b" was already reported by an open fixture in this call.
            std::unordered_set<std::string> reported{"b"};
            sections.end(outer, reported, record);
            EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}}));
            calls.clear();
            reported.clear();
            sections.end(inner, reported, record);
            EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}}));
            calls.clear();
            // The logs are gone with their sections: a reused id starts empty.
            EXPECT_EQ(sections.begin(), 0u);
            reported.clear();
            sections.end(0, reported, record);
            EXPECT_TRUE(calls.empty());
        }

    }
}
