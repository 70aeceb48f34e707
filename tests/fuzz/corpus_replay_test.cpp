/*
 * Replays stored and freshly made inputs through each registered fuzz target. One test reads
 * corpus files, the other calls the target's seed function; both end in runGuarded, which swallows
 * AbstractException. EXPECT_NO_THROW therefore fails on other exceptions, while an abort or crash
 * ends the whole test process. SCOPED_TRACE puts the target's name in the failure message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_target.hpp"

namespace tvx
{
    namespace
    {
        fuzz::Bytes fileBytes(const std::filesystem::path &path)
        {
            std::ifstream in(path, std::ios::binary);
            // A file that can't be opened gives an empty vector and is replayed as empty input.
            return fuzz::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }

        void replay(const fuzz::Target &target, const fuzz::Bytes &input)
        {
            fuzz::runGuarded(target.run, input.data(), input.size());
        }

        // Every input of every target's corpus (its seeds and the faults found)
        // decodes or raises a tvx exception; what else escapes fails the test.
        TEST(FuzzCorpusTest, EveryInputDecodesOrRaisesATvxException)
        {
            // With no targets registered the loop below would check nothing and still pass.
            ASSERT_FALSE(fuzz::targets().empty());
            for (const auto &target : fuzz::targets()) {
                SCOPED_TRACE(target.name);
                const std::filesystem::path dir = std::filesystem::path(TVX_FUZZ_CORPUS_DIR) / target.name;
                ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
                std::vector<std::filesystem::path> inputs;
                for (const auto &entry : std::filesystem::directory_iterator(dir)) {
                    inputs.push_back(entry.path());
                }
                // directory_iterator promises no order; sorting keeps replays in the same order on
                // each run.
                std::sort(inputs.begin(), inputs.end());
                EXPECT_FALSE(inputs.empty()) << dir;
                for (const auto &path : inputs) {
                    SCOPED_TRACE(path.filename().string());
                    EXPECT_NO_THROW(replay(target, fileBytes(path)));
                }
            }
        }

        // The seeds as the code makes them today, and each cut short by one byte.
        TEST(FuzzCorpusTest, TodaysSeedsAndTheirTruncationsDecodeOrRaise)
        {
            for (const auto &target : fuzz::targets()) {
                SCOPED_TRACE(target.name);
                const auto seeds = target.seeds();
                EXPECT_FALSE(seeds.empty());
                for (const auto &seed : seeds) {
                    EXPECT_NO_THROW(replay(target, seed));
                    // A one-byte seed is cut to empty input; for an empty seed, end() - 1 would be
                    // invalid.
                    if (!seed.empty()) {
                        EXPECT_NO_THROW(replay(target, fuzz::Bytes(seed.begin(), seed.end() - 1)));
                    }
                }
            }
        }
    }
}
