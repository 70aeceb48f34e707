/*
 * Checks the page arithmetic through tables of inputs and expected results, and the abort
 * countdown through child processes. The tables concentrate on the edges: zero, one, exact
 * multiples, sizes just past a limit and the top bit of 64. Failure messages carry the row's
 * inputs, since the loops share one assertion.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/utils.hpp"

namespace tvx
{
    namespace
    {

        TEST(PageArithmeticTest, PageShift)
        {
            struct Row
            {
                std::uint64_t size;
                bool throw_if_not_pow2;
                std::uint32_t shift;
            };
            // Sizes 0 and 1 never enter the halving loop, so they give 0 without throwing even
            // when throwing is asked for. The odd factor shows up at once for 3 and 4097, after
            // one halving for 6 and after three for 3000.
            const Row rows[] = {
                {4096, true, 12}, {1, true, 0},     {0, true, 0},      {2, true, 1},
                {3000, false, 0}, {3, false, 0},    {1ull << 63, true, 63}, {65536, false, 16},
                {6, false, 0},    {4097, false, 0},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(getPageShift(row.size, row.throw_if_not_pow2), row.shift) << row.size;
            }
        }

        TEST(PageArithmeticTest, PageShiftRefusesNonPowerOfTwo)
        {
            const std::uint64_t sizes[] = {3000, 3, 6, 4097, (1ull << 63) + 1};
            for (auto size : sizes) {
                try {
                    getPageShift(size, true);
                    // Reached only when no exception came; without it a missing throw would pass
                    // unnoticed.
                    ADD_FAILURE() << "nothing thrown for " << size;
                } catch (const InternalException &e) {
                    EXPECT_EQ(e.getDesc(), "Page size is not a power of 2: " + std::to_string(size) + "\n");
                    // The exception must name the function and source file that raised it, not the
                    // test that called it.
                    EXPECT_EQ(e.getFunction(), "getPageShift");
                    EXPECT_TRUE(e.getFile().ends_with("core/memory/utils.cpp")) << e.getFile();
                    EXPECT_EQ(e.getNumber(), 1);
                }
            }
        }

        TEST(PageArithmeticTest, PageMask)
        {
            EXPECT_EQ(getPageMask(4096), 4095u);
            // A one-byte page has no offset but 0, so its mask is empty.
            EXPECT_EQ(getPageMask(1), 0u);
        }

        TEST(PageArithmeticTest, AlignAddress)
        {
            struct Row
            {
                std::uint64_t address, alignment;
                int direction;
                std::uint64_t result;
            };
            // Only the sign of the direction counts, so 7 rounds up like 1 and -3 down like -1. An
            // exact multiple such as 8192 stays put both ways.
            const Row rows[] = {
                {5000, 4096, 1, 8192}, {5000, 4096, 0, 4096}, {5000, 4096, -1, 4096}, {8192, 4096, 1, 8192},
                {8192, 4096, -1, 8192}, {0, 4096, 1, 0},      {1, 4096, 7, 4096},     {4095, 4096, -3, 0},
                // Alignments need not be powers of two.
                {10, 3, 1, 12},        {10, 3, 0, 9},         {9, 3, 1, 9},
                // Zero alignment leaves the address alone instead of dividing by zero.
                {5000, 0, 1, 5000},    {5000, 0, -1, 5000},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(static_cast<std::uint64_t>(alignAddress(row.address, row.alignment, row.direction)),
                          row.result)
                    << row.address << " " << row.alignment << " " << row.direction;
            }
        }

        TEST(PageArithmeticTest, AlignWideRange)
        {
            struct Row
            {
                std::uint64_t address, size;
                int direction;
                std::uint64_t result;
            };
            // The limit lies between 8192 and 8193 bytes, two pages of 4096 and one byte more. The
            // last row is wide, but its address is already a multiple.
            const Row rows[] = {
                {5000, 8192, 1, 5000}, {5000, 8193, 1, 8192}, {5000, 8193, -1, 4096},
                {5000, 0, 1, 5000},    {5000, 4096, 1, 5000}, {8192, 100000, 1, 8192},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(static_cast<std::uint64_t>(alignWideRange(row.address, row.size, 4096, row.direction)),
                          row.result)
                    << row.address << " " << row.size;
            }
            // A page size whose double does not fit 64 bits never counts a range as wide.
            EXPECT_EQ(static_cast<std::uint64_t>(alignWideRange(5000, UINT64_MAX, 1ull << 63, 1)), 5000u);
        }

        TEST(PageArithmeticTest, PoisonedOpCountsDown)
        {
            std::uint32_t disarmed = 0;
            for (int i = 0; i < 5; ++i) {
                checkPoisonedOp(disarmed);
            }
            EXPECT_EQ(disarmed, 0u);
            std::uint32_t counter = 3;
            checkPoisonedOp(counter);
            checkPoisonedOp(counter);
            // Two calls take 3 to 1, one short of the abort, so this process survives.
            EXPECT_EQ(counter, 1u);
        }

        TEST(PageArithmeticDeathTest, PoisonedOpAbortsOnTheLastCount)
        {
            // In this style the death-test child re-executes the test binary instead of continuing
            // straight from a fork, which is safer when other threads may exist.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // The counter goes 3, 2, 1, 0, and the third call must kill the child; the empty
            // pattern accepts whatever it prints.
            EXPECT_DEATH(
                {
                    std::uint32_t counter = 3;
                    checkPoisonedOp(counter);
                    checkPoisonedOp(counter);
                    checkPoisonedOp(counter);
                },
                "");
            // The counterpart: two calls leave the counter at 1, so the child reaches its own
            // exit. Code 7 tells that exit from an abort.
            EXPECT_EXIT(
                {
                    std::uint32_t counter = 3;
                    checkPoisonedOp(counter);
                    checkPoisonedOp(counter);
                    std::exit(7);
                },
                testing::ExitedWithCode(7), "");
        }

    }
}
