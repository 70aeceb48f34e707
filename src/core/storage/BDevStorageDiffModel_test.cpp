#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/BDevFixture.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        using test::PageImage;
        using test::PageModel;

        constexpr std::uint64_t P = 4096;

        struct ModelCase
        {
            const char *name;
            std::optional<std::uint64_t> step;
            unsigned seed;
        };

        // A seeded history of pages stored as diffs (chains cut by their limit,
        // refusals stored whole, a second diff at one state, diffs too large for a
        // diff page), full images and commits, against a plain model of every
        // page at every state. The diff checks and the diff index insert share
        // their lookups of (page, state) within one store: what a reader and the
        // writer read must be what walking afresh gives, after each commit, after
        // reopening and for a reader that follows by refresh.
        class BDevDiffModelTest : public ::testing::TestWithParam<ModelCase>
        {
        protected:
            test::TempDir m_dir{"tvx-diffmodel"};
            std::string m_path = m_dir.file("prefix.tvx");
            PageModel m_model{P};
            std::map<std::uint64_t, std::uint32_t> m_last_state;
            std::mt19937 m_rng{GetParam().seed};
            // Pages near each other, so that a node of the indexes holds runs of
            // several pages, and two above 2^24, which nodes compress apart.
            const std::vector<std::uint64_t> m_pages = [] {
                std::vector<std::uint64_t> pages;
                for (std::uint64_t p = 0; p < 40; ++p) {
                    pages.push_back(p);
                }
                pages.push_back((1ull << 24) + 1);
                pages.push_back((1ull << 24) + 2);
                return pages;
            }();
            std::uint64_t m_diffs_stored = 0;
            std::uint64_t m_refused = 0;

            void SetUp() override
            {
                test::startEmbeddedPython();
                BDevStorage::create(m_path, P, 0, GetParam().step);
            }

            PageImage current(std::uint64_t page, std::uint32_t state) const { return m_model.expected(page, state); }

            // A few runs of bytes changed, or (large) every other byte.
            PageImage changedFrom(const PageImage &before, bool large)
            {
                PageImage after = before;
                if (large) {
                    for (std::size_t i = m_rng() % 2; i < after.size(); i += 2) {
                        after[i] = static_cast<std::uint8_t>(after[i] ^ (1 + m_rng() % 255));
                    }
                    return after;
                }
                const int runs = 1 + static_cast<int>(m_rng() % 4);
                for (int r = 0; r < runs; ++r) {
                    const std::size_t at = m_rng() % (P - 64);
                    const std::size_t len = 1 + m_rng() % 48;
                    for (std::size_t i = at; i < at + len; ++i) {
                        after[i] = static_cast<std::uint8_t>(after[i] + 1 + m_rng() % 200);
                    }
                }
                return after;
            }

            bool tryDiff(BDevStorage &storage, std::uint64_t page, std::uint32_t state, const PageImage &before,
                         const PageImage &after, std::uint32_t max_chain)
            {
                std::vector<std::uint16_t> diffs;
                if (!getDiffs(before.data(), after.data(), P, diffs, 4 * P)) {
                    return false;
                }
                PageImage buffer = after;
                return storage.tryWriteDiffs(page * P, state, P, buffer.data(), diffs, max_chain);
            }

            // One page's change at the state, as a prefix stores it: a diff where the
            // storage takes it, else the whole page.
            void change(BDevStorage &storage, std::uint64_t page, std::uint32_t state)
            {
                const PageImage before = current(page, state);
                const unsigned kind = m_rng() % 10;
                PageImage after = changedFrom(before, kind == 0);
                if (kind == 1) {
                    test::writePage(storage, page, state, after);
                } else {
                    static const std::uint32_t limits[] = {1, 2, 3, 4, 8, 32};
                    const std::uint32_t limit = limits[m_rng() % 6];
                    if (tryDiff(storage, page, state, before, after, limit)) {
                        ++m_diffs_stored;
                        if (m_rng() % 6 == 0) {
                            // A second diff at the state is refused; the page goes whole.
                            PageImage again = changedFrom(after, false);
                            ASSERT_FALSE(tryDiff(storage, page, state, after, again, 32)) << page << "@" << state;
                            test::writePage(storage, page, state, again);
                            after = again;
                        }
                    } else {
                        ++m_refused;
                        test::writePage(storage, page, state, after);
                    }
                }
                m_model.set(page, state, after);
                m_last_state[page] = state;
            }

            void checkAt(const BDevStorage &storage, std::uint32_t state) const
            {
                for (const std::uint64_t page : m_pages) {
                    if (!m_model.at(page, state)) {
                        continue;
                    }
                    ASSERT_EQ(test::readPage(storage, page, state), m_model.expected(page, state))
                        << page << "@" << state;
                }
            }

            // Reads at the newest state and at a few older ones, and where the
            // newest change of each page lies.
            void check(const BDevStorage &storage, std::uint32_t newest)
            {
                checkAt(storage, newest);
                for (int i = 0; i < 3 && !::testing::Test::HasFatalFailure(); ++i) {
                    checkAt(storage, 1 + m_rng() % newest);
                }
                for (const auto &[page, images] : m_model.images()) {
                    const std::uint32_t at = 1 + m_rng() % newest;
                    const auto found = images.upper_bound(at);
                    if (found == images.begin()) {
                        continue;
                    }
                    ASSERT_EQ(storage.findMutation(page, at), std::prev(found)->first) << page << "@" << at;
                }
            }

            void history(BDevStorage &writer, BDevStorage *reader, std::uint32_t first, std::uint32_t last)
            {
                for (std::uint32_t state = first; state <= last; ++state) {
                    // Now a few pages, now many: runs of many pages in one commit.
                    const unsigned share = state % 7 == 0 ? 1 : 3 + m_rng() % 4;
                    for (const std::uint64_t page : m_pages) {
                        if (m_rng() % share == 0) {
                            change(writer, page, state);
                            if (HasFatalFailure()) {
                                return;
                            }
                        }
                    }
                    ASSERT_TRUE(writer.flush(nullptr));
                    check(writer, state);
                    if (reader && !HasFatalFailure()) {
                        if (reader->beginRefresh()) {
                            reader->completeRefresh([](std::uint64_t, std::uint32_t) {});
                        }
                        ASSERT_EQ(reader->getMaxStateNum(), state);
                        check(*reader, state);
                    }
                    if (HasFatalFailure()) {
                        return;
                    }
                }
            }
        };

        TEST_P(BDevDiffModelTest, ReadsMatchAPlainModelOfEveryPageAtEveryState)
        {
            constexpr std::uint32_t FIRST_RUN = 45;
            constexpr std::uint32_t LAST = 60;
            {
                auto writer = test::openStorage(m_path, AccessType::READ_WRITE);
                history(*writer, nullptr, 1, 1);
                ASSERT_FALSE(HasFatalFailure());
                auto reader = test::openStorage(m_path, AccessType::READ_ONLY);
                history(*writer, reader.get(), 2, FIRST_RUN);
                ASSERT_FALSE(HasFatalFailure());
                writer->close();
            }
            {
                // The indexes read back from the file: their nodes' lookup counts and
                // sorts as stored.
                auto writer = test::openStorage(m_path, AccessType::READ_WRITE);
                history(*writer, nullptr, FIRST_RUN + 1, LAST);
                ASSERT_FALSE(HasFatalFailure());
                writer->close();
            }
            auto reader = test::openStorage(m_path, AccessType::READ_ONLY);
            for (std::uint32_t state = 1; state <= LAST; ++state) {
                checkAt(*reader, state);
                ASSERT_FALSE(HasFatalFailure());
            }
            // The history met both roads of the checks.
            EXPECT_GT(m_diffs_stored, 100u);
            EXPECT_GT(m_refused, 20u);
        }

        INSTANTIATE_TEST_SUITE_P(Histories, BDevDiffModelTest,
                                 ::testing::Values(ModelCase{"OneBlockStep1", std::nullopt, 1},
                                                   ModelCase{"OneBlockStep2", std::nullopt, 2},
                                                   ModelCase{"TwoBlockStep3", 2 * P, 3}),
                                 [](const auto &info) { return std::string(info.param.name); });

    }
}
