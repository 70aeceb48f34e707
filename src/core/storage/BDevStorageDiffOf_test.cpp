/*
 * Writes one seeded history of pages into two files that start byte for byte equal: the first
 * takes run lists made by the test, the second takes the page image and its base and works out the
 * diff itself. Each write must end in the same DiffWrite on both sides, and the closed files must
 * be identical. The second file is then opened for reading and for writing, and its pages are
 * compared with a plain model at each state. Along the way readNewest is held against findMutation
 * followed by an ordinary read. A smaller test fixes by hand a chain whose middle diff starts
 * again from zeros.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/exception/Exceptions.hpp"
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/BDevFixture.hpp"
#include "support/TempDir.hpp"

namespace tvx
{
    namespace
    {

        using test::PageImage;
        constexpr std::uint64_t P = 4096;

        // The road the page locks took before the storage encoded diffs itself: the
        // run list made by the caller, handed to tryWriteDiffs.
        DiffWrite byRunList(BDevStorage &storage, std::uint64_t page, std::uint32_t state, PageImage &image,
                            const PageImage *base, const DiffRange &ranges, std::uint32_t max_chain)
        {
            std::vector<std::uint16_t> diffs;
            const DiffRangeView view(ranges);
            // Without a base the overload that takes only the image is used, so a fresh page is
            // diffed against zeros.
            const bool made = base ? getDiffs(base->data(), image.data(), P, diffs, 0, std::nullopt, view)
                                   : getDiffs(image.data(), P, diffs, 0, std::nullopt, view);
            if (!made) {
                return DiffWrite::declined;
            }
            // An empty run list is not a refusal: nothing is stored, and the caller must not write
            // the page whole either, or the two files would differ.
            if (diffs.empty()) {
                return DiffWrite::unchanged;
            }
            // A false from tryWriteDiffs becomes the same declined as a failed getDiffs above, so
            // the caller has a single case in which it writes the whole page.
            return storage.tryWriteDiffs(page * P, state, P, image.data(), diffs, max_chain) ? DiffWrite::written
                                                                                            : DiffWrite::declined;
        }

        // A page of small records: runs every few bytes, zeros between them.
        PageImage recordPage(std::mt19937_64 &rng, std::size_t filled)
        {
            PageImage image(P, 0);
            // Bytes from filled to the end of the page stay zero, and about a third of those
            // before it are zero too. With filled at 0 the page is all zeros.
            for (std::size_t i = 0; i < filled; ++i) {
                image[i] = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
            }
            return image;
        }

        // The image is taken by value, so the caller's last image stays intact and can still serve
        // as the base. Zero edits are possible, and the page then comes back unchanged.
        PageImage edited(std::mt19937_64 &rng, PageImage image)
        {
            const int edits = static_cast<int>(rng() % 30);
            for (int k = 0; k < edits; ++k) {
                const std::size_t at = rng() % P;
                // The run is cut at the page end: at 4090 a drawn length of 20 becomes 6.
                const std::size_t n = std::min<std::size_t>(P - at, 1 + rng() % 20);
                for (std::size_t i = 0; i < n; ++i) {
                    image[at + i] = static_cast<std::uint8_t>(rng());
                }
            }
            return image;
        }

        // readNewest in one step reads what findMutation and a read at its answer
        // read, at the same state, and fails with findMutation's text.
        void expectNewestAsFoundThenRead(const BDevStorage &storage, std::uint64_t page, std::uint32_t state)
        {
            SCOPED_TRACE("page " + std::to_string(page) + " state " + std::to_string(state));
            const FlagSet<AccessOptions> read = AccessOptions::read;
            // Stays empty when findMutation succeeds, which is how the second half knows which
            // outcome readNewest has to repeat.
            std::string found_failure;
            std::uint32_t version = 0;
            try {
                version = storage.findMutation(page, state);
            } catch (const IOException &e) {
                found_failure = e.getDesc();
            }
            PageImage newest(P, 0);
            try {
                const std::uint32_t newest_version = storage.readNewest(page * P, state, P, newest.data(), read);
                // If findMutation failed but readNewest did not, this stops the helper before
                // version, still 0, is used for a read.
                ASSERT_EQ(found_failure, "");
                EXPECT_EQ(newest_version, version);
                EXPECT_EQ(newest, test::readPage(storage, page, version));
            } catch (const IOException &e) {
                // Reached with an empty found_failure when only readNewest throws, so its text
                // then fails to match.
                EXPECT_EQ(e.getDesc(), found_failure);
            }
        }

        // The parameter is the optional step handed to BDevStorage::create.
        class BDevStorageDiffOfTest : public ::testing::TestWithParam<std::optional<std::uint64_t>>
        {
        };

        // Fresh pages as zero-base diffs, changed pages as diffs against their last
        // image, some refused by size or by the chain limit and written whole: both
        // roads leave the same file, and it reads back as written.
        TEST_P(BDevStorageDiffOfTest, StoresTheBytesOfTheRunListRoad)
        {
            for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                std::mt19937_64 rng(seed);
                test::TempDir dir{"tvx-diffof"};
                const std::string path_a = dir.file("a.tvx");
                const std::string path_b = dir.file("b.tvx");
                BDevStorage::create(path_a, P, 0, GetParam());
                // The second file is a copy of the new, still unwritten first one rather than a
                // second create, so a difference at the end can only come from the writes.
                test::writeFileBytes(path_b, test::fileBytes(path_a));
                auto a = test::openStorage(path_a, AccessType::READ_WRITE);
                auto b = test::openStorage(path_b, AccessType::READ_WRITE);
                test::PageModel model(P);
                std::map<std::uint64_t, PageImage> last;
                std::uint64_t next_page = 0;
                for (std::uint32_t state = 1; state <= 14; ++state) {
                    const int writes = 1 + static_cast<int>(rng() % 12);
                    std::set<std::uint64_t> written_now;
                    for (int w = 0; w < writes; ++w) {
                        // The empty check comes first because the pick below takes a remainder by
                        // last.size(), which must not be zero.
                        const bool fresh = last.empty() || rng() % 3 == 0;
                        const std::uint64_t page = fresh ? next_page++ : std::next(last.begin(), rng() % last.size())->first;
                        // A page gets at most one write per state; a known page drawn again at the
                        // same state is skipped.
                        if (!written_now.insert(page).second) {
                            continue;
                        }
                        // Fresh pages are filled anywhere from 0 to all 4096 bytes. One in five
                        // changed pages is replaced outright, which gives a large diff, and the
                        // others get a few short edits.
                        PageImage image = fresh ? recordPage(rng, rng() % (P + 1))
                                                : (rng() % 5 == 0 ? recordPage(rng, P) : edited(rng, last[page]));
                        DiffRange ranges;
                        if (rng() % 4 == 0) {
                            for (int k = static_cast<int>(rng() % 5); k > 0; --k) {
                                const auto begin = static_cast<std::uint16_t>(rng() % P);
                                // The end is clamped to the page: begin 4090 with a drawn 20 gives
                                // 4111, cut to 4096. As begin is at most 4095, a range holds at
                                // least one byte.
                                ranges.insert(begin, static_cast<std::uint16_t>(std::min<std::uint64_t>(P, begin + 1 + rng() % 30)), 64);
                            }
                        }
                        // Points into the map, so both roads must run before last[page] is
                        // overwritten at the end of this pass.
                        const PageImage *base = fresh ? nullptr : &last[page];
                        // Drawn anew for each write, so one page can meet both limits; with 3 a
                        // page changed in a few states soon has a chain too long for another diff.
                        const std::uint32_t max_chain = rng() % 2 ? 32 : 3;
                        const DiffWrite old_road = byRunList(*a, page, state, image, base, ranges, max_chain);
                        const DiffWrite new_road =
                            b->tryWriteDiffOf(page * P, state, P, image.data(), base ? base->data() : nullptr, ranges,
                                              max_chain);
                        ASSERT_EQ(int(new_road), int(old_road)) << "seed " << seed << " state " << state;
                        // Testing one result is enough, as the two were just found equal. Both
                        // files get the same whole page, which keeps them comparable.
                        if (old_road == DiffWrite::declined) {
                            test::writePage(*a, page, state, image);
                            test::writePage(*b, page, state, image);
                        }
                        // Also recorded when the write was unchanged: a read at this state then
                        // has to give the same bytes from what was stored before.
                        model.set(page, state, image);
                        last[page] = image;
                    }
                    // Each state is committed on both sides before the next one begins. The
                    // results are compared with each other and not with true, so a state that
                    // stored nothing needs no special case.
                    ASSERT_EQ(a->flush(nullptr), b->flush(nullptr));
                }
                a->close();
                b->close();
                // Both storages are closed first, so the comparison covers what closing writes as
                // well.
                ASSERT_EQ(test::fileBytes(path_b), test::fileBytes(path_a)) << "seed " << seed;
                auto reader = test::openStorage(path_b, AccessType::READ_ONLY);
                auto writer = test::openStorage(path_b, AccessType::READ_WRITE);
                for (const auto &[page, images] : model.images()) {
                    // Starts at 1 for each page, even one first written later: a page new at state
                    // 5 is also read at 1 to 4, where the model and both ways of reading must
                    // still agree.
                    for (std::uint32_t state = 1; state <= 14; ++state) {
                        ASSERT_EQ(test::readPage(*reader, page, state), model.expected(page, state))
                            << "seed " << seed << " page " << page << " state " << state;
                        for (const BDevStorage *storage : {&*reader, &*writer}) {
                            expectNewestAsFoundThenRead(*storage, page, state);
                        }
                    }
                }
            }
        }

        // A page made again from zeros later in its chain of diffs: the later
        // diff's zero marker clears what the earlier ones built, on both reads.
        TEST_P(BDevStorageDiffOfTest, AZeroBasedDiffLaterInTheChainClearsThePage)
        {
            test::TempDir dir{"tvx-diffof"};
            const std::string path = dir.file("a.tvx");
            BDevStorage::create(path, P, 0, GetParam());
            auto storage = test::openStorage(path, AccessType::READ_WRITE);
            PageImage first(P, 0);
            std::fill(first.begin(), first.begin() + 300, std::uint8_t(0xA1));
            PageImage second(P, 0);
            // Only bytes 40 to 59 are set. If the second diff failed to clear the page, bytes 0 to
            // 39 and 60 to 299 would still read 0xA1 from the first.
            std::fill(second.begin() + 40, second.begin() + 60, std::uint8_t(0xB2));
            PageImage third = second;
            third[2000] = 0xC3;
            ASSERT_EQ(int(storage->tryWriteDiffOf(0, 1, P, first.data(), nullptr, DiffRange(), 32)),
                      int(DiffWrite::written));
            ASSERT_TRUE(storage->flush(nullptr));
            // The base is null although the page already has a version at state 1, so this diff is
            // made against zeros and not against the first image.
            ASSERT_EQ(int(storage->tryWriteDiffOf(0, 2, P, second.data(), nullptr, DiffRange(), 32)),
                      int(DiffWrite::written));
            ASSERT_TRUE(storage->flush(nullptr));
            // Differs from its base in byte 2000 alone, so a correct read needs the zero-based
            // diff beneath it.
            ASSERT_EQ(int(storage->tryWriteDiffOf(0, 3, P, third.data(), second.data(), DiffRange(), 32)),
                      int(DiffWrite::written));
            ASSERT_TRUE(storage->flush(nullptr));
            const FlagSet<AccessOptions> read = AccessOptions::read;
            for (const auto &[state, image] : {std::pair<std::uint32_t, const PageImage *> {1, &first}, {2, &second},
                                              {3, &third}}) {
                SCOPED_TRACE("state " + std::to_string(state));
                EXPECT_EQ(test::readPage(*storage, 0, state), *image);
                PageImage newest(P, 0);
                // The page changed at each of the three states, so the newest version at a state
                // is that state itself.
                EXPECT_EQ(storage->readNewest(0, state, P, newest.data(), read), state);
                EXPECT_EQ(newest, *image);
                expectNewestAsFoundThenRead(*storage, 0, state);
            }
        }

        // Runs both tests without a step and with one of two pages, 8192 bytes.
        INSTANTIATE_TEST_SUITE_P(Geometries, BDevStorageDiffOfTest,
                                 ::testing::Values(std::nullopt, std::optional<std::uint64_t>(2 * P)));

    }
}
