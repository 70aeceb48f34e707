/*
 * Checks how inserted diffs gather into runs, which run or state a lookup then returns, and what
 * the header's next storage page and largest state become. States are inserted in rising order
 * within a page, as insert requires, but may fall back when the page changes. Where a vector is
 * handed to the constructor, it collects the page number of each recorded diff. No test here
 * passes a kept lookup, so the paths covered are those that walk the tree.
 */
#include "core/storage/DiffIndex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/DRAMPairs.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t PAGE = 256;

        // Lists all the states of a run. The first lies in the item itself and the rest come from
        // the chain, already as absolute states: a run at 10 gives 10, 12, 15, 18 and not the
        // steps between them.
        std::vector<std::uint32_t> statesOf(const DI_Item &run)
        {
            std::vector<std::uint32_t> states{run.m_state_num};
            auto it = run.beginDiff();
            std::uint32_t s;
            while (it.next(s)) {
                states.push_back(s);
            }
            return states;
        }

        TEST(DiffIndexTest, FirstDiffOfAPage)
        {
            std::vector<std::uint64_t> changes;
            DiffIndex index(PAGE, &changes);
            EXPECT_FALSE(index.getNextStoragePageNum().has_value());
            index.insert(9, 4, 70, false);
            // No item lies at or below (9, 1), so the answer comes from findUpper's second search,
            // for the next item.
            const DI_Item run = index.findUpper(9, 1);
            EXPECT_EQ(run, DI_Item(9, 4, 70));
            // A single diff is held by the item alone; the chain starts with the second.
            EXPECT_EQ(run.m_chain.usedBytes(), 0u);
            EXPECT_EQ(index.findLower(9, 3), 0u);
            // findLower has no upper limit: the last diff answers for every later state.
            for (std::uint32_t s : {4u, 5u, 1000u}) {
                EXPECT_EQ(index.findLower(9, s), 4u) << s;
            }
            EXPECT_EQ(index.findUpper(9, 5), DI_Item());
            EXPECT_EQ(index.getNextStoragePageNum(), 71u);
            EXPECT_EQ(index.getMaxStateNum(), 4u);
            EXPECT_EQ(changes, std::vector<std::uint64_t>{9});
        }

        TEST(DiffIndexTest, ChainOfNineTwoBytePairsThenANewRun)
        {
            std::vector<std::uint64_t> changes;
            DiffIndex index(PAGE, &changes);
            // The first pass starts the run at 10; the other nine each append a pair of two bytes,
            // which makes the 18 bytes checked below.
            for (std::uint32_t i = 0; i <= 9; ++i) {
                index.insert(5, 10 + i, 100 + i, false);
            }
            EXPECT_EQ(index.size(), 1u);
            // A tenth pair no longer fits the chain, so state 20 begins a run of its own.
            index.insert(5, 20, 110, false);
            EXPECT_EQ(index.size(), 2u);
            const DI_Item first = index.findUpper(5, 19);
            EXPECT_EQ(statesOf(first), (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
            EXPECT_EQ(first.m_chain.usedBytes(), 18u);
            const DI_Item second = index.findUpper(5, 20);
            EXPECT_EQ(second, DI_Item(5, 20, 110));
            // The run at or below (5, 21) is now the second one, which still has room; the full
            // first run is not touched.
            index.insert(5, 21, 111, false);
            EXPECT_EQ(index.size(), 2u);
            EXPECT_EQ(statesOf(index.findUpper(5, 21)), (std::vector<std::uint32_t>{20, 21}));
            // Ten inserts in the loop and two after it: appends report the page just as new runs
            // do.
            EXPECT_EQ(changes, std::vector<std::uint64_t>(12, 5));
        }

        // Page 7: a run at 10 whose chain holds 12, 15 and 18 (wide deltas fill it),
        // a run at 30 holding 33; page 8 has diffs at 5 and 40.
        class TwoRuns : public ::testing::Test
        {
        protected:
            DiffIndex m_index{PAGE, nullptr};

            void SetUp() override
            {
                const std::uint64_t wide = 1ull << 21;
                m_index.insert(7, 10, 100, false);
                m_index.insert(7, 12, 100 + wide, false);
                m_index.insert(7, 15, 100 + 2 * wide, false);
                m_index.insert(7, 18, 100 + 3 * wide, false);
                m_index.insert(7, 30, 100 + 4 * wide, false);
                // One page after the diff at 30, so the pair is short and fits that run's chain.
                m_index.insert(7, 33, 101 + 4 * wide, false);
                m_index.insert(8, 5, 1, false);
                m_index.insert(8, 40, 2, false);
            }
        };

        TEST_F(TwoRuns, FindUpper)
        {
            // Two runs for page 7 and one for page 8, whose diff at 40 was appended to the run at
            // 5.
            ASSERT_EQ(m_index.size(), 3u);
            struct Row
            {
                std::uint64_t page;
                std::uint32_t state;
                // 0 stands for no run.
                std::uint32_t run_state;
            };
            // For (8, 1) the item at or below is page 7's run at 30, which the page test rejects
            // before the next item, (8, 5), is taken. For (7, 34) the next item is page 8's and is
            // rejected in turn.
            const Row rows[] = {
                {7, 1, 10}, {7, 10, 10}, {7, 16, 10}, {7, 18, 10},
                // The earlier run ends below, the later begins above.
                {7, 19, 30}, {7, 30, 30}, {7, 31, 30}, {7, 33, 30},
                // No run of the page reaches the state; page 8's items follow.
                {7, 34, 0}, {8, 1, 5}, {8, 6, 5}, {8, 41, 0}, {6, 1, 0}, {9, 1, 0},
            };
            for (const auto &row : rows) {
                const DI_Item run = m_index.findUpper(row.page, row.state);
                EXPECT_EQ(run.m_state_num, row.run_state) << row.page << ", " << row.state;
                if (row.run_state == 0) {
                    EXPECT_EQ(run, DI_Item());
                } else {
                    EXPECT_EQ(run.m_page_num, row.page);
                }
            }
            // The whole run comes back, including diffs below the state asked for; a caller has to
            // skip those itself.
            EXPECT_EQ(statesOf(m_index.findUpper(7, 11)), (std::vector<std::uint32_t>{10, 12, 15, 18}));
            EXPECT_EQ(statesOf(m_index.findUpper(8, 6)), (std::vector<std::uint32_t>{5, 40}));
        }

        TEST_F(TwoRuns, FindLower)
        {
            // State 29 falls between the runs: the item at or below it is the run at 10, whose
            // last diff is 18.
            const std::pair<std::uint32_t, std::uint32_t> page7[] = {{9, 0},   {10, 10}, {11, 10}, {14, 12}, {15, 15},
                                                                     {29, 18}, {30, 30}, {32, 30}, {100, 33}};
            for (auto [state, want] : page7) {
                EXPECT_EQ(m_index.findLower(7, state), want) << state;
            }
            // The item at or below (8, 4) belongs to page 7, so lowerIn gives 0.
            EXPECT_EQ(m_index.findLower(8, 4), 0u);
            EXPECT_EQ(m_index.findLower(8, 39), 5u);
            EXPECT_EQ(m_index.findLower(6, 100), 0u);
            EXPECT_EQ(m_index.findLower(9, 100), 0u);
        }

        TEST(DiffIndexTest, OverflowMovesTheNextStoragePageByTwo)
        {
            DiffIndex index(PAGE, nullptr);
            // A new run.
            index.insert(1, 1, 50, true);
            // The diff takes pages 50 and 51.
            EXPECT_EQ(index.getNextStoragePageNum(), 52u);
            // An append.
            index.insert(1, 2, 52, true);
            EXPECT_EQ(index.size(), 1u);
            EXPECT_EQ(index.getNextStoragePageNum(), 54u);
            EXPECT_EQ(std::uint64_t(index.getHeader().m_next_storage_page_num), 54u);
            // Not the largest: unchanged.
            index.insert(2, 3, 10, true);
            index.insert(1, 4, 20, true);
            EXPECT_EQ(index.getNextStoragePageNum(), 54u);
            // Page 53 lies below the next page, 54, but its record continues into 54, so the next
            // page still has to move.
            index.insert(3, 5, 53, true);
            EXPECT_EQ(index.getNextStoragePageNum(), 55u);
            index.insert(3, 6, 55, false);
            EXPECT_EQ(index.getNextStoragePageNum(), 56u);
            EXPECT_EQ(index.getMaxStateNum(), 6u);
        }

        TEST(DiffIndexTest, EmptyIndexHasNoNextStoragePage)
        {
            DiffIndex index(PAGE, nullptr);
            // update alone raises the header without adding an item, and the next storage page is
            // reported only once the index holds one.
            index.update(1, 1, 500);
            EXPECT_EQ(std::uint64_t(index.getHeader().m_next_storage_page_num), 501u);
            EXPECT_FALSE(index.getNextStoragePageNum().has_value());
            EXPECT_TRUE(index.empty());
        }

        TEST(DiffIndexTest, PagesAcross2To24ManyRuns)
        {
            // Enough runs to split nodes of three and six items; pages of two headers.
            DiffIndex index(PAGE, nullptr);
            // The last two differ only above their low 24 bits, which are zero in both; a lookup
            // that lost the high bits would mix their runs.
            const std::uint64_t pages[] = {(1ull << 24) - 1, 1ull << 24, 3ull << 24};
            // The first step already carries the number past 32 bits, and after all 180 steps it
            // is still below the limit of 2^40.
            std::uint64_t storage = (1ull << 32) - 20;
            for (std::uint32_t s = 1; s <= 60; ++s) {
                for (std::uint64_t p : pages) {
                    // Deltas of 3 * 2^28 and more pack into 1 + 5 bytes: three pairs fill
                    // a chain, so every run holds four diffs.
                    storage += 1ull << 28;
                    index.insert(p, s, storage, false);
                }
            }
            // 60 states in runs of four make 15 runs for each of the three pages.
            EXPECT_EQ(index.size(), 45u);
            for (std::uint64_t p : pages) {
                std::vector<std::uint32_t> states;
                // Goes from run to run by asking for the state after the last one seen. After
                // state 60 the lookup for 61 gives the all-zero item, which ends the loop.
                for (DI_Item run = index.findUpper(p, 1); run.m_state_num != 0;) {
                    const auto part = statesOf(run);
                    states.insert(states.end(), part.begin(), part.end());
                    run = index.findUpper(p, states.back() + 1);
                }
                std::vector<std::uint32_t> want;
                for (std::uint32_t s = 1; s <= 60; ++s) {
                    want.push_back(s);
                }
                EXPECT_EQ(states, want) << p;
                EXPECT_EQ(index.findLower(p, 33), 33u);
            }
        }

        TEST(DiffIndexTest, StoragePageNumbersOf40BitsAreRefusedOnEveryPath)
        {
            // The smallest number refused; LIMIT - 1 is the greatest one accepted.
            constexpr std::uint64_t LIMIT = 1ull << 40;
            const std::string refused = "storage page number " + std::to_string(LIMIT) + " is too large\n";
            struct Row
            {
                const char *what;
                // A run of page 7 at state 1 is recorded first when set.
                std::optional<std::uint64_t> first_run_at;
            };
            const Row rows[] = {
                {"a new run", std::nullopt},
                // The delta from the run's first page fits the chain: it would be appended.
                {"appended to a run", LIMIT - 5},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                std::vector<std::uint64_t> changes;
                DiffIndex index(PAGE, &changes);
                if (row.first_run_at) {
                    index.insert(7, 1, *row.first_run_at, false);
                }
                // Taken after the optional first run, so that the comparisons below show only what
                // the refused inserts changed.
                const auto size = index.size();
                const auto next = index.getNextStoragePageNum();
                const auto change_count = changes.size();
                for (const bool overflow : {false, true}) {
                    EXPECT_EQ(test::descOf<InputException>([&] { index.insert(7, 2, LIMIT, overflow); }), refused);
                }
                EXPECT_EQ(index.size(), size);
                EXPECT_EQ(index.getNextStoragePageNum(), next);
                EXPECT_EQ(index.getMaxStateNum(), row.first_run_at ? 1u : 0u);
                EXPECT_EQ(index.findLower(7, 2), row.first_run_at ? 1u : 0u);
                EXPECT_EQ(changes.size(), change_count);
                // The greatest page number that fits is still taken.
                index.insert(7, 3, LIMIT - 1, true);
                // State 2 was never recorded, so 3 is still above the page's last diff. The
                // overflowing record takes LIMIT - 1 and LIMIT, which puts the next page at LIMIT
                // + 1: the limit applies to the page where a record begins.
                EXPECT_EQ(index.findLower(7, 3), 3u);
                EXPECT_EQ(index.getNextStoragePageNum(), LIMIT + 1);
            }
        }

    }
}
