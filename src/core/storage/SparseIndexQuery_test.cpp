/*
 * Checks page lookups over a sparse index of full images and a diff index, first on small
 * histories written by hand, then on random ones. The hand-made cases go through the QueryTest
 * fixture, whose helpers insert versions and collect what a query, tryFindMutation or canStoreDiff
 * answers. Random cases replay one history into the indexes and into a plain map, or into twin
 * index pairs, and compare answers and stored bytes. Twins share each random draw and must get the
 * same inserts and questions in the same order, since a question alone can change stored bytes.
 * Within each index a page's states are inserted in rising order.
 */
#include "core/storage/SparseIndexQuery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/dram/DRAM_Prefix.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/SparseIndex.hpp"
#include "core/storage/SparsePair.hpp"
#include "support/DRAMPairs.hpp"

namespace tvx
{
    namespace
    {

        // Node size in bytes for most of the tests, kept small so that short histories already
        // spread over several nodes.
        constexpr std::uint64_t PAGE = 256;
        // First page number of the second block header: P - 1 and P are neighbours as numbers but
        // fall under different headers, which is why tests use them side by side.
        constexpr std::uint64_t P = 1ull << 24;

        // Each test gets its own fixture object, so it starts with empty indexes and with storage
        // pages numbered from 1.
        class QueryTest : public ::testing::Test
        {
        protected:
            SparsePair m_pair{PAGE};
            // Rises by one for each insert of either kind, so a test can tell a version's storage
            // page from its place in the insert order: the third version stored gets 3, be it a
            // full image or a diff.
            std::uint64_t m_next_storage_page = 1;

            void full(std::uint64_t page, std::uint32_t state)
            {
                m_pair.getSparseIndex().insert(page, state, m_next_storage_page++);
            }
            void diff(std::uint64_t page, std::uint32_t state)
            {
                // The last argument is the overflow flag, which the random tests further down
                // vary.
                m_pair.getDiffIndex().insert(page, state, m_next_storage_page++, false);
            }

            // Returning by value works although the query cannot be copied: the returned temporary
            // is built directly in the caller's variable. The query reads m_pair's indexes, so
            // nothing may be inserted while a caller still walks it.
            SparseIndexQuery query(std::uint64_t page, std::uint32_t state)
            {
                return SparseIndexQuery(m_pair.getSparseIndex(), m_pair.getDiffIndex(), page, state);
            }

            // The states `next` hands out.
            std::vector<std::uint32_t> diffs(std::uint64_t page, std::uint32_t state)
            {
                // A new query for each call, because next uses up the one it is called on; tests
                // can thus ask for the list without disturbing a query of their own.
                SparseIndexQuery q = query(page, state);
                std::vector<std::uint32_t> states;
                std::uint32_t s;
                std::uint64_t storage_page;
                while (q.next(s, storage_page)) {
                    states.push_back(s);
                }
                return states;
            }

            std::optional<std::uint32_t> mutation(std::uint64_t page, std::uint32_t state)
            {
                // Starts at a value no test stores a version at, so the check for 0 below shows
                // that a failed lookup really wrote its output.
                std::uint32_t out = 99;
                if (!tryFindMutation(m_pair.getSparseIndex(), m_pair.getDiffIndex(), page, state, out)) {
                    EXPECT_EQ(out, 0u);
                    return std::nullopt;
                }
                return out;
            }
        };

        using States = std::vector<std::uint32_t>;

        TEST_F(QueryTest, NoVersionAtOrBelowTheState)
        {
            // Pages 5 and P + 5 differ by exactly P. A lookup that mixed up the two block headers
            // would answer (5, 5) with the image stored for P + 5 at state 1.
            full(5, 6);
            diff(6, 4);
            full(P + 5, 1);
            // Two cases ask one state too early (5 at 5, 6 at 3), and two ask for pages never
            // stored, on either side of the stored ones. For 7 the nearest item below belongs to
            // another page and must not be taken for its own.
            for (auto [page, state] : {std::pair<std::uint64_t, std::uint32_t>{5, 5}, {6, 3}, {7, 100}, {4, 100}}) {
                SparseIndexQuery q = query(page, state);
                EXPECT_TRUE(q.empty()) << page << ", " << state;
                EXPECT_EQ(q.m_base, SI_Item());
                EXPECT_EQ(diffs(page, state), States());
            }
            // Counterpart of the loop: asked at the very state of its version, each page is found.
            EXPECT_FALSE(query(5, 6).empty());
            EXPECT_FALSE(query(6, 4).empty());
        }

        TEST_F(QueryTest, DiffsWithoutAFullPage)
        {
            for (std::uint32_t s : {2u, 3u, 5u, 9u}) {
                diff(P + 1, s);
            }
            SparseIndexQuery q = query(P + 1, 9);
            EXPECT_FALSE(q.empty());
            EXPECT_EQ(q.m_base, SI_Item());
            EXPECT_EQ(diffs(P + 1, 9), (States{2, 3, 5, 9}));
            // Asking far beyond the newest diff gives the same list as asking at it.
            EXPECT_EQ(diffs(P + 1, 100), (States{2, 3, 5, 9}));
            // Between two diffs: stops before the later one.
            EXPECT_EQ(diffs(P + 1, 4), (States{2, 3}));
            EXPECT_EQ(diffs(P + 1, 1), States());
        }

        TEST_F(QueryTest, FullPageAtTheAskedState)
        {
            diff(3, 1);
            diff(3, 2);
            full(3, 4);
            SparseIndexQuery q = query(3, 4);
            // Page 3, state 4, storage page 3: the image was the third insert, after the two
            // diffs.
            EXPECT_EQ(q.m_base, SI_Item(3, 4, 3));
            EXPECT_FALSE(q.empty());
            // The image already holds what the diffs at 1 and 2 led to, so neither is applied on
            // top of it.
            EXPECT_EQ(diffs(3, 4), States());
            // One state earlier the image is not visible yet, and both diffs are applied starting
            // from zeros.
            EXPECT_EQ(diffs(3, 3), (States{1, 2}));
        }

        TEST_F(QueryTest, FullPageInsideARun)
        {
            diff(8, 2);
            diff(8, 3);
            full(8, 5);
            // Appended to the run that began at 2.
            diff(8, 7);
            // One run holds 2, 3 and 7, because the image at 5 went to the other index and does
            // not end it. The query at 8 therefore has to skip 2 and 3 inside the run instead of
            // starting at a run boundary.
            ASSERT_EQ(m_pair.getDiffIndex().size(), 1u);
            EXPECT_EQ(diffs(8, 8), (States{7}));
            EXPECT_EQ(diffs(8, 6), States());
            EXPECT_EQ(diffs(8, 4), (States{2, 3}));

            SparseIndexQuery q = query(8, 8);
            // At state 8 the page has the base at 5 and the diff at 7. lessThan counts both, so 2
            // is not below 2 but is below 3; leftLessThan counts the diff alone, so its answer
            // turns one step earlier.
            EXPECT_FALSE(q.lessThan(1));
            EXPECT_FALSE(q.lessThan(2));
            EXPECT_TRUE(q.lessThan(3));
            EXPECT_FALSE(q.leftLessThan(1));
            EXPECT_TRUE(q.leftLessThan(2));
            std::uint32_t s;
            std::uint64_t storage_page;
            ASSERT_TRUE(q.next(s, storage_page));
            EXPECT_EQ(s, 7u);
            // The diff at 7 was the fourth insert, counting the image.
            EXPECT_EQ(storage_page, 4u);
            // With the single diff handed out nothing remains, and zero is fewer than 1.
            EXPECT_TRUE(q.leftLessThan(1));
            // lessThan counts from the start, whatever was handed out.
            EXPECT_FALSE(q.lessThan(2));
            EXPECT_FALSE(q.next(s, storage_page));
        }

        TEST_F(QueryTest, ChainLimitOnTheBase)
        {
            full(2, 1);
            diff(2, 2);
            diff(2, 3);
            diff(2, 4);
            // Three diffs chained on the base: a limit of 3 refuses a fourth.
            SparseIndexQuery q = query(2, 5);
            // Three diffs remain, so 3 < 3 fails and 3 < 4 holds. lessThan adds the base, which
            // shifts the same turn to between 4 and 5.
            EXPECT_FALSE(q.leftLessThan(3));
            EXPECT_TRUE(q.leftLessThan(4));
            EXPECT_FALSE(q.lessThan(4));
            EXPECT_TRUE(q.lessThan(5));
            // No count is below zero, so a limit of 0 refuses even before anything is counted.
            EXPECT_FALSE(q.lessThan(0));
            // At the base's own state nothing is chained.
            EXPECT_TRUE(query(2, 1).leftLessThan(1));
            EXPECT_FALSE(query(2, 1).lessThan(1));
            EXPECT_TRUE(query(2, 1).lessThan(2));
        }

        TEST_F(QueryTest, HandsOutAcrossRunsAndNodes)
        {
            // Wide storage deltas: each run holds a few diffs; several runs, pages of two headers.
            std::uint64_t storage_page = 1;
            // Each insert moves the storage page by 2^22, and the two pages take turns, so
            // successive diffs of one page lie at least 2^23 apart.
            for (std::uint32_t s = 1; s <= 40; ++s) {
                for (std::uint64_t page : {P - 1, P}) {
                    storage_page += 1ull << 22;
                    // States 10, 20, 30 and 40 become full images, which leaves 36 diffs for each
                    // page.
                    if (s % 10 == 0) {
                        m_pair.getSparseIndex().insert(page, s, storage_page);
                    } else {
                        m_pair.getDiffIndex().insert(page, s, storage_page, false);
                    }
                }
            }
            // The 72 diffs must have been split over many runs, or the walk from one run to the
            // next would go untested.
            EXPECT_GT(m_pair.getDiffIndex().size(), 10u);
            for (std::uint64_t page : {P - 1, P}) {
                // The newest image at or below 27 is at 20, so the seven states 21 to 27 remain.
                // That is also why the limit of 8 below holds and that of 7 does not.
                EXPECT_EQ(diffs(page, 27), (States{21, 22, 23, 24, 25, 26, 27}));
                EXPECT_EQ(query(page, 27).m_base.m_state_num, 20u);
                EXPECT_EQ(diffs(page, 9), (States{1, 2, 3, 4, 5, 6, 7, 8, 9}));
                EXPECT_EQ(diffs(page, 40), States());
                EXPECT_TRUE(query(page, 27).leftLessThan(8));
                EXPECT_FALSE(query(page, 27).leftLessThan(7));
            }
        }

        TEST_F(QueryTest, StatesAtTheTopOfTheirRange)
        {
            // Largest 32-bit state. Adding one to it wraps to 0, so a walk that computed a bound
            // or a next state that way would break here and at no lower state.
            constexpr std::uint32_t top = 0xFFFFFFFF;
            // Two runs of one page, the later one ending at the last state number.
            full(P + 1, 2);
            diff(P + 1, top - 3);
            diff(P + 1, top - 1);
            diff(P + 1, top);
            EXPECT_EQ(diffs(P + 1, top), (States{top - 3, top - 1, top}));
            // top - 2 has no version of its own, so the walk stops between two stored diffs just
            // under the limit.
            EXPECT_EQ(diffs(P + 1, top - 2), (States{top - 3}));
            EXPECT_EQ(diffs(P + 1, top - 1), (States{top - 3, top - 1}));
            SparseIndexQuery q = query(P + 1, top);
            // The base at 2 and three diffs make four, so lessThan turns between 4 and 5, and
            // leftLessThan, without the base, between 3 and 4.
            EXPECT_FALSE(q.lessThan(4));
            EXPECT_TRUE(q.lessThan(5));
            EXPECT_FALSE(q.leftLessThan(3));
            EXPECT_TRUE(q.leftLessThan(4));
            std::uint32_t s;
            std::uint64_t storage_page;
            // Drains the query; the loop condition does all the work. The last diff handed out is
            // at top, so the following checks ask for something above the largest state and must
            // find nothing, on repeated calls too.
            while (q.next(s, storage_page)) {
            }
            EXPECT_TRUE(q.leftLessThan(1));
            EXPECT_FALSE(q.next(s, storage_page));
            EXPECT_EQ(mutation(P + 1, top), top);
            EXPECT_EQ(mutation(P + 1, top - 2), top - 3);
            // A full page at the last state: nothing to apply above it.
            full(P + 2, top);
            diff(P + 2, top - 1);
            // The diff at top - 1 lies below the image and is left out, yet the page is not empty,
            // since the image itself counts.
            EXPECT_EQ(diffs(P + 2, top), States{});
            EXPECT_FALSE(query(P + 2, top).empty());
            EXPECT_EQ(mutation(P + 2, top), top);
        }

        TEST_F(QueryTest, EmptyMeansNothingToCount)
        {
            // empty() answers from what the constructor found: it must say what
            // lessThan(1) says on every page and state, state 0 items included.
            std::mt19937 rng(11);
            // Lowest state still free for each of eight pages: slots 0 to 3 for pages 0 to 3,
            // slots 4 to 7 for P to P + 3. P is a multiple of 4, so page % 4 gives the offset in
            // both groups.
            std::uint32_t last[8] = {};
            for (int step = 0; step < 300; ++step) {
                const std::uint64_t page = (rng() % 2 ? P : 0) + rng() % 4;
                std::uint32_t &top = last[(page >= P ? 4 : 0) + page % 4];
                // Advances by 0 to 2 from the lowest free state, so no page gets two versions at
                // one state. A page whose first draw is 0 gets a version at state 0; its next one
                // is then at 1 or later.
                const std::uint32_t state = top + rng() % 3;
                top = state + 1;
                if (rng() % 4 == 0) {
                    full(page, state);
                } else {
                    diff(page, state);
                }
            }
            // Pages 4 and P + 4 are never stored, so they must come out empty at every state.
            for (const std::uint64_t page : std::vector<std::uint64_t>{0, 1, 2, 3, 4, P, P + 1, P + 2, P + 3, P + 4}) {
                for (std::uint32_t state = 0; state < 320; ++state) {
                    SparseIndexQuery q = query(page, state);
                    ASSERT_EQ(q.empty(), q.lessThan(1)) << page << ", " << state;
                }
            }
        }

        TEST_F(QueryTest, CanStoreDiffAgainstAModel)
        {
            // Pages of two block headers, each a random history of full pages and diffs
            // at rising states; storage pages far apart now and then, so that runs
            // end early and a page's diffs spread over several runs.
            std::mt19937 rng(5);
            // Expected contents, filled beside the indexes. States start at 1 here, which lets the
            // check below use base 0 for a page without an image.
            std::map<std::uint64_t, std::map<std::uint32_t, bool>> history; // state -> full
            const std::vector<std::uint64_t> pages = {1, 2, 3, P - 1, P, P + 7};
            std::uint64_t storage_page = 1;
            for (std::uint32_t state = 1; state <= 60; ++state) {
                for (const std::uint64_t page : pages) {
                    if (rng() % 3 == 0) {
                        continue;
                    }
                    // One insert in five jumps by 2^30, the others by 1 to 3, so long and short
                    // runs occur in the same history.
                    storage_page += rng() % 5 == 0 ? 1ull << 30 : 1 + rng() % 3;
                    const bool full = rng() % 6 == 0;
                    if (full) {
                        m_pair.getSparseIndex().insert(page, state, storage_page);
                    } else {
                        m_pair.getDiffIndex().insert(page, state, storage_page, false);
                    }
                    history[page][state] = full;
                }
            }
            // More than three runs for each stored page on average, so answers that depend on a
            // single run are not the only ones covered.
            ASSERT_GT(m_pair.getDiffIndex().size(), pages.size() * 3);
            for (const std::uint64_t page : std::vector<std::uint64_t>{0, 1, 2, 3, 4, P - 1, P, P + 1, P + 7}) {
                for (std::uint32_t state = 0; state <= 62; ++state) {
                    std::uint32_t base = 0;
                    std::vector<std::uint32_t> chained;
                    // Walks the page's versions upwards, an image emptying the chain gathered so
                    // far. With diffs at 1 and 2, an image at 3 and a diff at 5, state 6 gives
                    // base 3 and the chain {5}. For a page never stored, the lookup adds an empty
                    // history, which gives base 0 and no chain.
                    for (const auto &[s, full] : history[page]) {
                        if (s > state) {
                            break;
                        }
                        if (full) {
                            base = s;
                            chained.clear();
                        } else {
                            chained.push_back(s);
                        }
                    }
                    // A version at the very state refuses another one: either the image that is
                    // the base, or the last diff of the chain. Testing base against 0 first keeps
                    // state 0 from looking taken when there is no image.
                    const bool taken = (base != 0 && base == state) || (!chained.empty() && chained.back() == state);
                    for (const std::uint32_t n : {0u, 1u, 2u, 3u, 5u, 32u}) {
                        // At state 0 nothing lies below to count, whatever the limit.
                        const bool expected = !taken && (state == 0 || chained.size() < n);
                        ASSERT_EQ(canStoreDiff(m_pair.getSparseIndex(), m_pair.getDiffIndex(), page, state, n),
                                  expected)
                            << page << ", " << state << ", " << n;
                    }
                }
            }
        }

        // canStoreDiff as it was before it kept its first lookups: every lookup
        // walks the index again.
        bool canStoreDiffWalking(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page,
                                 std::uint32_t state, std::uint32_t max_chain)
        {
            const auto byQuery = [&] {
                SparseIndexQuery query(sparse_index, diff_index, page, state);
                // A page without an image also shows base state 0, so at state 0 it takes empty()
                // to tell a free page from one with a version there.
                if (!query.empty() && query.m_base.m_state_num == state) {
                    return false;
                }
                // State 0 needs no lookup here: a page with anything stored at 0 has already been
                // refused above, so what gets this far is empty.
                if (state != 0 && diff_index.findLower(page, state) == state) {
                    return false;
                }
                return query.leftLessThan(max_chain);
            };
            // The short road cannot take these two. Its base state 0 means no image, which at
            // state 0 would read as an image at that state, and its early return for a page
            // without diffs does not look at the limit, which 0 must refuse.
            if (state == 0 || max_chain == 0) {
                return byQuery();
            }
            const auto base = sparse_index.lower_equal_bound({page, state});
            // The bound can land on a smaller page when this one has no image at or below the
            // state, so the page number is compared before the state is used.
            const std::uint32_t base_state = base && base->m_page_num == page ? base->m_state_num : 0;
            if (base_state == state) {
                return false;
            }
            const auto run = diff_index.lower_equal_bound({page, state});
            // No diff of this page starts at or below the state, so the chain is empty and fits
            // any limit of 1 or more.
            if (!run || run->m_page_num != page) {
                return true;
            }
            // With an image at 4, a run starting at 5 or earlier holds every later diff up to the
            // state. A run starting at 7 leaves 5 and 6 open, and they may lie in an earlier run,
            // so the query walks. A run starting at 0 goes there too, because the count below
            // takes states above 0. The addition cannot wrap, as base_state is below state by now.
            if (run->m_state_num == 0 || run->m_state_num > base_state + 1) {
                return byQuery();
            }
            std::uint32_t last = base_state;
            std::uint32_t count = 0;
            // Counts a state once and only above the last one taken, so diffs older than the image
            // and a second diff at one state drop out. With an image at 5, a run of 2, 3, 7 and
            // state 8, only 7 counts.
            const auto counts = [&](std::uint32_t s) {
                if (s > last && s <= state) {
                    last = s;
                    ++count;
                }
            };
            // The run's first state is kept in the item itself; the iterator gives the ones after
            // it.
            counts(run->m_state_num);
            DI_Item::ConstIterator it = run->beginDiff();
            std::uint32_t s;
            while (it.next(s) && s <= state) {
                counts(s);
            }
            // If last reached state, a diff is already stored there and the answer is no, whatever
            // the limit.
            return last != state && count < max_chain;
        }

        // Dumps the pages of both indexes one after the other, the sparse index first. Pages are
        // copied only after the bound has stopped rising, so twins with a different number of
        // pages differ in length and compare unequal.
        std::vector<std::uint8_t> bytesOf(const SparsePair &pair)
        {
            std::vector<std::uint8_t> bytes;
            for (const auto *index : {&pair.getSparseIndex().getDRAMPair(), &pair.getDiffIndex().getDRAMPair()}) {
                DRAM_Prefix &prefix = *index->first;
                // The bound counts the pages made so far: a missing page below it
                // is made (zeros) and raises it.
                std::uint64_t pages = 0;
                while (pages != prefix.getPageCountBound()) {
                    pages = prefix.getPageCountBound();
                    for (std::uint64_t p = 0; p < pages; ++p) {
                        prefix.update(p, false);
                    }
                }
                for (std::uint64_t p = 0; p < pages; ++p) {
                    const auto *page = static_cast<const std::uint8_t *>(prefix.update(p, false));
                    bytes.insert(bytes.end(), page, page + prefix.getPageSize());
                }
            }
            return bytes;
        }

        // The lookup counts of unsorted nodes are stored bytes: canStoreDiff, which
        // answers repeated lookups from the nodes it kept, leaves the indexes byte
        // for byte as walking again for every lookup does, and answers the same.
        // Twin pairs get the same history of full pages, diffs and questions.
        TEST(CanStoreDiffBytesTest, KeptLookupsLeaveTheBytesOfWalking)
        {
            for (unsigned seed : {1u, 2u, 3u}) {
                SparsePair kept{PAGE};
                SparsePair walked{PAGE};
                std::mt19937 rng(seed);
                const std::vector<std::uint64_t> pages = {1, 2, 3, 4, 5, 9, P - 1, P, P + 7};
                std::uint64_t storage_page = 1;
                std::uint64_t answered_true = 0;
                for (std::uint32_t state = 1; state <= 70; ++state) {
                    // Questions come before the state's inserts, so they meet the nodes as the
                    // previous state left them.
                    for (int q = 0; q < 12; ++q) {
                        // One draw in eight moves to the next page number, which brings in pages
                        // never stored, such as 6, 10 and P + 1.
                        const std::uint64_t page = pages[rng() % pages.size()] + (rng() % 8 == 0 ? 1 : 0);
                        // Asks up to three states back but never at 0: at state 1 the remainder is
                        // 0, and from state 4 on at most 3 is taken off.
                        const std::uint32_t asked = state - static_cast<std::uint32_t>(rng() % std::min(state, 4u));
                        const std::uint32_t n = std::vector<std::uint32_t>{0, 1, 2, 3, 5, 32}[rng() % 6];
                        const bool got = canStoreDiff(kept.getSparseIndex(), kept.getDiffIndex(), page, asked, n);
                        ASSERT_EQ(got, canStoreDiffWalking(walked.getSparseIndex(), walked.getDiffIndex(), page,
                                                           asked, n))
                            << seed << ": " << page << ", " << asked << ", " << n;
                        // Compared after each question, not just after inserts, because a lookup
                        // alone can sort nodes or change their counts.
                        ASSERT_EQ(bytesOf(kept), bytesOf(walked)) << seed << ": " << page << ", " << asked;
                        answered_true += got ? 1 : 0;
                    }
                    for (const std::uint64_t page : pages) {
                        if (rng() % 3 == 0) {
                            continue;
                        }
                        storage_page += rng() % 5 == 0 ? 1ull << 30 : 1 + rng() % 3;
                        if (rng() % 6 == 0) {
                            kept.getSparseIndex().insert(page, state, storage_page);
                            walked.getSparseIndex().insert(page, state, storage_page);
                        } else {
                            // As the storage stores a diff: asked first, the insert
                            // then taking over the kept lookup.
                            const std::uint32_t n = rng() % 4 == 0 ? 3 : 32;
                            // Made anew for each store, as a lookup describes the index before the
                            // insert that uses it.
                            DiffIndex::KeptLookup lookup;
                            const bool may = canStoreDiff(kept.getSparseIndex(), kept.getDiffIndex(), page, state, n,
                                                          &lookup);
                            ASSERT_EQ(may, canStoreDiffWalking(walked.getSparseIndex(), walked.getDiffIndex(), page,
                                                               state, n));
                            const bool overflow = rng() % 7 == 0;
                            // The diff is stored even when the limit refused it, then with null in
                            // place of the lookup, so both ways of inserting run against the twin,
                            // which walks each time.
                            kept.getDiffIndex().insert(page, state, storage_page, overflow, may ? &lookup : nullptr);
                            walked.getDiffIndex().insert(page, state, storage_page, overflow);
                            ASSERT_EQ(bytesOf(kept), bytesOf(walked)) << seed << ": " << page << ", " << state;
                        }
                    }
                }
                ASSERT_EQ(bytesOf(kept), bytesOf(walked));
                // Guards against a run in which every question was refused and the comparison
                // showed little.
                EXPECT_GT(answered_true, 0u);
            }
        }

        // The road of a commit that changes some of many pages first stored as diffs
        // (no full image): the query walks in full there, from nodes of the size
        // a storage uses. Bytes are compared once a state is stored.
        TEST(CanStoreDiffBytesTest, ChangesOfManyPagesLeaveTheBytesOfWalking)
        {
            for (const std::uint64_t node_size : {PAGE, std::uint64_t(4096)}) {
                SparsePair kept{node_size};
                SparsePair walked{node_size};
                std::mt19937 rng(static_cast<unsigned>(node_size));
                std::uint64_t storage_page = 1;
                for (std::uint32_t state = 2; state <= 9; ++state) {
                    for (std::uint64_t page = 0; page < 400; ++page) {
                        // State 2 stores every page; each later state touches about a third of
                        // them.
                        if (state > 2 && rng() % 3 != 0) {
                            continue;
                        }
                        ++storage_page;
                        if (rng() % 9 == 0) {
                            kept.getSparseIndex().insert(page, state, storage_page);
                            walked.getSparseIndex().insert(page, state, storage_page);
                            continue;
                        }
                        DiffIndex::KeptLookup lookup;
                        const bool may =
                            canStoreDiff(kept.getSparseIndex(), kept.getDiffIndex(), page, state, 4, &lookup);
                        ASSERT_EQ(may, canStoreDiffWalking(walked.getSparseIndex(), walked.getDiffIndex(), page,
                                                           state, 4))
                            << node_size << ": " << page << ", " << state;
                        if (may) {
                            kept.getDiffIndex().insert(page, state, storage_page, false, &lookup);
                            walked.getDiffIndex().insert(page, state, storage_page, false);
                        }
                    }
                    ASSERT_EQ(bytesOf(kept), bytesOf(walked)) << node_size << ": " << state;
                }
            }
        }

        // Every page of one DRAM space, in order (the bound counts the pages made so
        // far: a missing page below it is made, zeros, and raises it).
        std::vector<std::uint8_t> bytesOf(DRAM_Prefix &prefix)
        {
            // Starting from 0, a space without pages skips the loop and gives an empty result.
            std::uint64_t pages = 0;
            while (pages != prefix.getPageCountBound()) {
                pages = prefix.getPageCountBound();
                for (std::uint64_t p = 0; p < pages; ++p) {
                    prefix.update(p, false);
                }
            }
            std::vector<std::uint8_t> bytes;
            for (std::uint64_t p = 0; p < pages; ++p) {
                const auto *page = static_cast<const std::uint8_t *>(prefix.update(p, false));
                bytes.insert(bytes.end(), page, page + prefix.getPageSize());
            }
            return bytes;
        }

        // As a storage keeps them: both indexes in one DRAM space, their nodes
        // allocated between each other's, and long enough histories that nodes
        // split between a page's diffs (a kept lookup never outlives one store).
        // The twins store the same diffs and full pages; the one asked by
        // canStoreDiff hands its lookup to the insert, the other walks afresh.
        TEST(CanStoreDiffBytesTest, IndexesSharingOneSpaceLeaveTheBytesOfWalking)
        {
            for (unsigned seed : {4u, 5u}) {
                // Declared before the index pairs that work in these spaces, so the spaces are
                // destroyed after them.
                const DRAM_Pair kept_dram = test::newDRAMPair(PAGE);
                const DRAM_Pair walked_dram = test::newDRAMPair(PAGE);
                SparsePair kept(tag_create(), kept_dram);
                SparsePair walked(tag_create(), walked_dram);
                std::mt19937 rng(seed);
                std::vector<std::uint64_t> pages;
                for (std::uint64_t p = 0; p < 24; ++p) {
                    // Seed 4 gives the even pages 0 to 46, seed 5 every third page from 0 to 69,
                    // so the gaps between stored pages differ from seed to seed.
                    pages.push_back(p * (1 + seed % 3));
                }
                pages.push_back(P + 3);
                std::uint64_t storage_page = 1;
                std::uint64_t inserted_with_kept = 0;
                for (std::uint32_t state = 1; state <= 150; ++state) {
                    for (const std::uint64_t page : pages) {
                        if (rng() % 3 != 0) {
                            continue;
                        }
                        storage_page += 1 + rng() % 2;
                        if (rng() % 10 == 0) {
                            kept.getSparseIndex().insert(page, state, storage_page);
                            walked.getSparseIndex().insert(page, state, storage_page);
                            continue;
                        }
                        // A limit of 1 accepts a diff only when nothing is chained yet, while 32
                        // rarely refuses, so both branches below are used often.
                        const std::uint32_t n = std::vector<std::uint32_t>{1, 2, 4, 8, 32}[rng() % 5];
                        DiffIndex::KeptLookup lookup;
                        const bool may =
                            canStoreDiff(kept.getSparseIndex(), kept.getDiffIndex(), page, state, n, &lookup);
                        ASSERT_EQ(may, canStoreDiffWalking(walked.getSparseIndex(), walked.getDiffIndex(), page,
                                                           state, n))
                            << seed << ": " << page << "@" << state << " limit " << n;
                        if (may) {
                            const bool overflow = rng() % 9 == 0;
                            kept.getDiffIndex().insert(page, state, storage_page, overflow, &lookup);
                            walked.getDiffIndex().insert(page, state, storage_page, overflow);
                            ++inserted_with_kept;
                        } else {
                            // Refused: stored whole, as the storage does.
                            kept.getSparseIndex().insert(page, state, storage_page);
                            walked.getSparseIndex().insert(page, state, storage_page);
                        }
                    }
                    ASSERT_EQ(bytesOf(*kept_dram.first), bytesOf(*walked_dram.first)) << seed << "@" << state;
                }
                // About a third of 3750 page and state pairs are stored, which leaves ample room
                // above 500 unless kept lookups stop being accepted.
                EXPECT_GT(inserted_with_kept, 500u);
                EXPECT_GT(kept.getDiffIndex().size(), 0u);
            }
        }

        // The pages' history as stored: per page, per state, whole (or a diff)
        // and its storage page.
        using History = std::map<std::uint64_t, std::map<std::uint32_t, std::pair<bool, std::uint64_t>>>;

        // The query of (page, state) hands out the newest whole image at or below
        // the state and every diff above it up to the state, as the history says.
        ::testing::AssertionResult queryAsTheHistory(const SparsePair &pair, const History &history,
                                                     std::uint64_t page, std::uint32_t state)
        {
            // Rebuilds the expected answer from the map: the last image at or below the state, and
            // the diffs that follow it. State 0 stands for no image, so callers must store from
            // state 1 on.
            std::uint32_t base_state = 0;
            std::uint64_t base_page = 0;
            std::vector<std::pair<std::uint32_t, std::uint64_t>> diffs;
            if (const auto found = history.find(page); found != history.end()) {
                for (const auto &[s, stored] : found->second) {
                    if (s > state) {
                        break;
                    }
                    if (stored.first) {
                        base_state = s;
                        base_page = stored.second;
                        diffs.clear();
                    } else {
                        diffs.emplace_back(s, stored.second);
                    }
                }
            }
            SparseIndexQuery query(pair.getSparseIndex(), pair.getDiffIndex(), page, state);
            const bool none = base_state == 0 && diffs.empty();
            if (query.empty() != none) {
                return ::testing::AssertionFailure() << "empty " << query.empty() << " at " << page << "@" << state;
            }
            // With nothing stored there is no base or diff left to compare; agreeing on empty is
            // enough.
            if (none) {
                return ::testing::AssertionSuccess();
            }
            // For a page that has diffs but no image both expected values stay 0, which matches a
            // base that is all zero.
            if (query.m_base.m_state_num != base_state || query.m_base.m_storage_page_num != base_page) {
                return ::testing::AssertionFailure() << "base " << query.m_base.m_state_num << "/"
                                                     << query.m_base.m_storage_page_num << " at " << page << "@"
                                                     << state << ", not " << base_state << "/" << base_page;
            }
            std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
            std::uint32_t s = 0;
            std::uint64_t storage_page = 0;
            while (query.next(s, storage_page)) {
                got.emplace_back(s, storage_page);
            }
            // Compares order, states and storage pages as well as the number of diffs, although
            // the message gives just the two counts.
            if (got != diffs) {
                return ::testing::AssertionFailure() << got.size() << " diffs at " << page << "@" << state
                                                     << ", not " << diffs.size();
            }
            return ::testing::AssertionSuccess();
        }

        // A storage's two indexes in one DRAM space, nodes of a storage's size, as
        // commits use them: each state's pages stored in ascending order, each page
        // asked first and then stored whole or as a diff that takes the lookup
        // over; between states questions, commits, refreshes and loads that move
        // the mapping epoch under all the writer kept. Answers are checked against
        // a plain history, and the bytes against twins whose epoch moves before
        // every step (they keep nothing from one step to the next); now and then a
        // reader loads a copy and answers as the history too.
        TEST(CanStoreDiffBytesTest, CommitsOfAscendingPagesAnswerAsAPlainHistory)
        {
            for (unsigned seed : {21u, 22u}) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                const DRAM_Pair kept_dram = test::newDRAMPair(4096);
                const DRAM_Pair anew_dram = test::newDRAMPair(4096);
                SparsePair kept(tag_create(), kept_dram);
                SparsePair anew(tag_create(), anew_dram);
                // Touching page 0 moves the mapping epoch of the twin's space, so whatever the
                // twin kept from earlier steps no longer applies. It has to run before each step
                // on that twin; left out, both sides could repeat the same wrong kept answer.
                const auto forget = [&] { anew_dram.first->update(0, false); };
                History history;
                std::mt19937_64 rng(seed);
                std::uint64_t storage_page = 1;
                std::uint64_t diffs_stored = 0;
                constexpr std::uint64_t PAGES = 1600;
                for (std::uint32_t state = 1; state <= 24; ++state) {
                    SCOPED_TRACE("state " + std::to_string(state));
                    // The commit: ascending pages, all of them at first, then some
                    // (a dense stretch and sparse ones, now and then a far page of
                    // another block header).
                    const std::uint64_t dense = rng() % PAGES;
                    // The three numbers past PAGES stand for the far pages P, P + 5 and P + 10,
                    // which come last so that the commit stays in ascending order.
                    for (std::uint64_t page = 0; page < PAGES + 3; ++page) {
                        const bool far = page >= PAGES;
                        const bool touched = state == 1 || (page >= dense && page < dense + 300) || rng() % 9 == 0;
                        if (!touched || (far && rng() % 2 == 0)) {
                            continue;
                        }
                        const std::uint64_t at = far ? P + 5 * (page - PAGES) : page;
                        storage_page += 1 + (rng() % 50 == 0 ? 1000 : 0);
                        const std::uint32_t n = std::vector<std::uint32_t>{2, 4, 8, 32}[rng() % 4];
                        // Half the pages start with a full image and half as a diff on zeros;
                        // later about one in twelve is stored whole by choice, besides those the
                        // limit refuses.
                        const bool whole = state == 1 ? rng() % 2 == 0 : rng() % 12 == 0;
                        DiffIndex::KeptLookup lookup;
                        // Stays false for a page chosen to be whole, so that page and a refused
                        // diff share the branch that stores an image.
                        bool may = false;
                        if (!whole) {
                            may = canStoreDiff(kept.getSparseIndex(), kept.getDiffIndex(), at, state, n, &lookup);
                            forget();
                            ASSERT_EQ(may, canStoreDiff(anew.getSparseIndex(), anew.getDiffIndex(), at, state, n))
                                << at;
                        }
                        forget();
                        if (may) {
                            const bool overflow = rng() % 9 == 0;
                            kept.getDiffIndex().insert(at, state, storage_page, overflow, &lookup);
                            anew.getDiffIndex().insert(at, state, storage_page, overflow);
                            history[at][state] = {false, storage_page};
                            ++diffs_stored;
                        } else {
                            // As the storage stores a whole page: asked, then inserted.
                            const auto before = kept.getSparseIndex().lower_equal_bound({at, state});
                            forget();
                            const auto before_anew = anew.getSparseIndex().lower_equal_bound({at, state});
                            ASSERT_EQ(before.has_value(), before_anew.has_value()) << at;
                            if (before) {
                                ASSERT_EQ(*before, *before_anew) << at;
                            }
                            forget();
                            kept.getSparseIndex().insert(at, state, storage_page);
                            anew.getSparseIndex().insert(at, state, storage_page);
                            history[at][state] = {true, storage_page};
                        }
                    }
                    for (int q = 0; q < 150; ++q) {
                        // One question in eight goes to the range P to P + 19, where just three
                        // pages are ever stored. The others may hit 1600 and 1601, which are never
                        // stored either.
                        const std::uint64_t page = rng() % 8 == 0 ? P + rng() % 20 : rng() % (PAGES + 2);
                        // Reaches from 0, below every version, to one past the newest state.
                        const std::uint32_t asked = static_cast<std::uint32_t>(rng() % (state + 2));
                        ASSERT_TRUE(queryAsTheHistory(kept, history, page, asked));
                        forget();
                        ASSERT_TRUE(queryAsTheHistory(anew, history, page, asked));
                    }
                    // Half the draws commit, on both twins. The load and the refresh touch the
                    // kept side alone and must change neither its answers nor its bytes.
                    switch (rng() % 6) {
                    case 0:
                        // Another process's load: new bytes may lie under every node.
                        kept_dram.first->update(rng() % 4, false);
                        break;
                    case 1:
                        kept.refresh();
                        break;
                    case 2:
                        break;
                    default:
                        kept.commit();
                        anew.commit();
                    }
                    // Runs at states 6, 12, 18 and 24, whatever the switch above did, so the
                    // reader may copy a space whose last changes were not followed by a commit.
                    if (state % 6 == 0) {
                        ASSERT_EQ(bytesOf(*kept_dram.first), bytesOf(*anew_dram.first));
                        const DRAM_Pair reader_dram = test::readerCopy(kept_dram);
                        SparsePair reader(reader_dram, AccessType::READ_ONLY, {});
                        for (int q = 0; q < 150; ++q) {
                            const std::uint64_t page = rng() % (PAGES + 2);
                            const std::uint32_t asked = static_cast<std::uint32_t>(rng() % (state + 2));
                            ASSERT_TRUE(queryAsTheHistory(reader, history, page, asked));
                        }
                    }
                }
                // The first state stores at most 1603 pages and about half of them whole, so this
                // number needs diffs from later states as well.
                EXPECT_GT(diffs_stored, PAGES);
                EXPECT_GT(kept.getDiffIndex().size(), PAGES / 2);
            }
        }

        TEST_F(QueryTest, TryFindMutation)
        {
            diff(4, 2);
            full(4, 4);
            diff(4, 6);
            // The image at 4 is newer than the diff at 2, so the later of the two indexes' answers
            // wins; at 6 it is the diff's turn.
            EXPECT_EQ(mutation(4, 5), 4u);
            EXPECT_EQ(mutation(4, 6), 6u);
            EXPECT_EQ(mutation(4, 100), 6u);
            // Below the image the diff at 2 is all there is, and at 1 not even that.
            EXPECT_EQ(mutation(4, 3), 2u);
            EXPECT_EQ(mutation(4, 1), std::nullopt);
            // Neighbours on both sides of page 4 have no versions, so its items must not be
            // reported for them.
            EXPECT_EQ(mutation(5, 100), std::nullopt);
            EXPECT_EQ(mutation(3, 100), std::nullopt);
        }

    }
}
