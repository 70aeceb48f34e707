/*
 * Runs seeded random page writes through a Diff_IO on a temporary file and a SparsePair, then
 * reads the pages back and compares them with images kept in memory. A write is appended either as
 * a diff, recorded in the diff index, or as a full page, recorded in the sparse index. Reading
 * goes the other way: a SparseIndexQuery names the base page and the diffs after it, and Diff_IO
 * supplies the bytes. The storage page number returned by an append links the two halves.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/diff_utils.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/SparseIndexQuery.hpp"
#include "core/storage/SparsePair.hpp"
#include "support/DRAMPairs.hpp"
#include "support/DataPageFile.hpp"

namespace tvx
{
    namespace
    {

        // Full pages and diffs of a few pages at ascending states, stored through diff
        // I/O on a temporary file and recorded in a sparse pair as the storage does,
        // against a model of the page images per state. Small file pages (64 bytes, 4
        // per block) fill diff pages quickly, so records continue into the next page;
        // 256-byte DRAM pages make index nodes split.
        class SparsePairDiffIOModel : public ::testing::TestWithParam<unsigned>
        {
        protected:
            static constexpr std::uint64_t H = 4096;
            static constexpr std::uint32_t P = 64;
            static constexpr std::uint32_t B = 256;
            static constexpr std::uint64_t DRAM_PAGE = 256;
            static constexpr std::uint32_t STATES = 80;
            // Checked before a diff is appended, so a chain can reach 6 diffs but not 7.
            static constexpr std::uint32_t CHAIN_LIMIT = 6;
            using Image = std::vector<std::uint8_t>;

            test::DataPageFile m_file{H};
            // One block taken by other streams: storage page 0 is never a data page.
            std::uint64_t m_other_tail = H + B;
            // The constructor call uses m_file and m_other_tail, so both must stay declared above:
            // members are initialized in declaration order. Destruction runs in reverse, so the
            // file outlives the I/O object.
            std::unique_ptr<Diff_IO> m_io = std::make_unique<Diff_IO>(H, m_file.file(), P, B, m_other_tail, 0, 1,
                                                                     [this] { return m_other_tail; }, 0u);
            SparsePair m_pair{tag_create(), test::newDRAMPair(DRAM_PAGE)};
            const std::vector<std::uint64_t> m_pages = {2, (1ull << 24) - 1, 1ull << 24, (1ull << 24) + 3};
            std::map<std::uint64_t, std::map<std::uint32_t, Image>> m_images;
            // Has the same keys as m_images; true where the write stored a full page, which is
            // where a chain of diffs ends when walked backwards.
            std::map<std::uint64_t, std::map<std::uint32_t, bool>> m_is_full;

            SparseIndexQuery query(std::uint64_t page, std::uint32_t state) const
            {
                return SparseIndexQuery(m_pair.getSparseIndex(), m_pair.getDiffIndex(), page, state);
            }

            // What the storage's read builds: the base (or zeros), then the diffs.
            Image read(std::uint64_t page, std::uint32_t state, std::uint32_t &diffs_applied) const
            {
                SparseIndexQuery q = query(page, state);
                Image image(P, 0);
                // Zero means no full page at or below the state. The zero-filled image is then the
                // base, which fits a first write stored as a diff against zeros.
                if (q.m_base.m_storage_page_num != 0) {
                    m_io->read(q.m_base.m_storage_page_num, image.data());
                }
                diffs_applied = 0;
                std::uint32_t s;
                std::uint64_t storage_page;
                while (q.next(s, storage_page)) {
                    // A diff page can hold several diffs, so the page and state select the one to
                    // apply.
                    m_io->applyFrom(storage_page, image.data(), {page, s});
                    ++diffs_applied;
                }
                return image;
            }
        };

        TEST_P(SparsePairDiffIOModel, ReadsMatchTheModel)
        {
            std::mt19937_64 random(GetParam());
            int overflows = 0;
            for (std::uint32_t state = 1; state <= STATES; ++state) {
                for (std::uint64_t page : m_pages) {
                    if (random() % 2) {
                        continue;
                    }
                    auto &images = m_images[page];
                    const Image before = images.empty() ? Image(P, 0) : images.rbegin()->second;
                    Image after = before;
                    for (int i = 1 + random() % 3; i > 0; --i) {
                        const std::size_t at = random() % P;
                        const std::size_t len = 1 + random() % 8;
                        // A run near the end is clipped: at 62 with length 8 it changes only bytes
                        // 62 and 63.
                        for (std::size_t j = at; j < std::min<std::size_t>(P, at + len); ++j) {
                            after[j] = static_cast<std::uint8_t>(random());
                        }
                    }
                    std::vector<std::uint16_t> diffs;
                    // The query is made before this state is recorded, so it counts earlier diffs
                    // only. canAppendDiff must come after getDiffs, which fills the list it is
                    // given.
                    const bool try_diff = random() % 4 != 0 && query(page, state).leftLessThan(CHAIN_LIMIT) &&
                                          getDiffs(before.data(), after.data(), P, diffs, 0) &&
                                          m_io->canAppendDiff({page, state}, diffs);
                    if (try_diff) {
                        const auto [storage_page, overflow] = m_io->appendDiff(after.data(), {page, state}, diffs);
                        m_pair.getDiffIndex().insert(page, state, storage_page, overflow);
                        overflows += overflow;
                    } else {
                        const std::uint64_t storage_page = m_io->append(after.data());
                        m_pair.getSparseIndex().insert(page, state, storage_page);
                    }
                    images[state] = after;
                    m_is_full[page][state] = !try_diff;
                }
                // The reads see pending diff pages too; flush now and then.
                if (random() % 8 == 0) {
                    m_io->flush();
                }
            }
            // These check the random run itself: without continued diffs and enough items in both
            // indexes, the comparisons below would not cover those cases.
            EXPECT_GT(overflows, 0);
            EXPECT_GT(m_pair.getDiffIndex().size(), 6u);
            EXPECT_GT(m_pair.getSparseIndex().size(), 9u);

            for (std::uint64_t page : m_pages) {
                const auto &images = m_images[page];
                // State 0 lies before any write and STATES + 1 after the last one, so both ends of
                // the history are read.
                for (std::uint32_t t = 0; t <= STATES + 1; ++t) {
                    SCOPED_TRACE(::testing::Message() << "page " << page << " state " << t);
                    auto it = images.upper_bound(t);
                    const bool exists = it != images.begin();
                    const Image want = exists ? std::prev(it)->second : Image(P, 0);
                    std::uint32_t chain = 0;
                    // Walks back from the newest write to the nearest full one. With a full page
                    // at 3 and diffs at 5 and 8, t = 9 counts 8 and 5 and stops at 3, so chain is
                    // 2.
                    for (auto w = it; w != images.begin();) {
                        --w;
                        if (m_is_full[page][w->first]) {
                            break;
                        }
                        ++chain;
                    }
                    ASSERT_EQ(query(page, t).empty(), !exists);
                    std::uint32_t applied = 0;
                    ASSERT_EQ(read(page, t, applied), want);
                    ASSERT_EQ(applied, chain);
                    // The answer must turn true exactly at chain + 1: with two diffs, 1 and 2 give
                    // false and 3 gives true.
                    for (std::uint32_t n = 1; n <= chain + 1; ++n) {
                        ASSERT_EQ(query(page, t).leftLessThan(n), chain < n) << n;
                    }
                    std::uint32_t found = 0;
                    ASSERT_EQ(tryFindMutation(m_pair.getSparseIndex(), m_pair.getDiffIndex(), page, t, found),
                              exists);
                    ASSERT_EQ(found, exists ? std::prev(it)->first : 0u);
                }
            }
        }

        INSTANTIATE_TEST_SUITE_P(Seeds, SparsePairDiffIOModel, ::testing::Values(5u, 6u, 77u));

    }
}
