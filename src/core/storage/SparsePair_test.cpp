/*
 * Tests SparsePair, which joins a sparse index of full pages and a diff index over one DRAM space.
 * The first tests fix single behaviours: how the second index is found through the header of the
 * first, how both feed one maximum state, next storage page number and change log, and how a
 * reader follows a writer. The parameterized test then makes random writes, records them in both
 * the pair and a model, and compares lookups at each state. Readers here have a DRAM pair of their
 * own, so they see new data only after commit, reload and refresh, in that order.
 */
#include "core/storage/SparsePair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/storage/SparseIndexQuery.hpp"
#include "support/DRAMPairs.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // Small DRAM pages hold few items per node, so a modest number of inserts is enough to
        // split nodes.
        constexpr std::uint64_t PAGE = 256;
        constexpr std::uint64_t P24 = 1ull << 24;

        TEST(SparsePairTest, CreateWritesTheDiffIndexAddress)
        {
            const DRAM_Pair pair = test::newDRAMPair(PAGE);
            SparsePair created(tag_create(), pair);
            const auto &sparse = created.getSparseIndex();
            const auto &diff = created.getDiffIndex();
            // The sparse index has to sit at the first allocation of the space, because opening is
            // given no address and must find it there.
            EXPECT_EQ(sparse.getIndexAddress(), pair.second->firstAlloc());
            EXPECT_NE(diff.getIndexAddress(), 0u);
            EXPECT_NE(diff.getIndexAddress(), sparse.getIndexAddress());
            // The link goes one way: the sparse header stores where the diff index is, while the
            // same field in the diff index's own header stays 0.
            EXPECT_EQ(sparse.getHeader().m_diff_index_address, diff.getIndexAddress());
            EXPECT_EQ(diff.getHeader().m_diff_index_address, 0u);
            EXPECT_EQ(SparsePair::getDiffIndexAddress(sparse, {}), diff.getIndexAddress());
            EXPECT_TRUE(created.empty());
            EXPECT_EQ(created.size(), 0u);
            EXPECT_EQ(created.getMaxStateNum(), 0u);
            // With no items there is no highest storage page, so the result is empty rather than
            // 0.
            EXPECT_FALSE(created.getNextStoragePageNum().has_value());

            created.getSparseIndex().insert(1, 2, 3);
            created.getDiffIndex().insert(1, 3, 4, false);
            created.commit();

            // Opening from the committed space must find both indexes. The highest storage page is
            // 4, in the diff index, so the next is 5, and the highest state is 3. Inserts made by
            // the creator do not show up in this object's change log.
            SparsePair opened(pair, AccessType::READ_ONLY, {});
            EXPECT_EQ(opened.getDiffIndex().getIndexAddress(), diff.getIndexAddress());
            EXPECT_EQ(opened.size(), 2u);
            EXPECT_EQ(opened.getMaxStateNum(), 3u);
            EXPECT_EQ(opened.getNextStoragePageNum(), 5u);
            EXPECT_EQ(opened.getChangeLogSize(), 0u);

            // With NO_LOAD neither index is opened, even though the space holds both, and the diff
            // index address is given as 0 instead of being taken from the header.
            SparsePair no_load(pair, AccessType::READ_ONLY, StorageOptions::NO_LOAD);
            EXPECT_FALSE(no_load.getSparseIndex().isOpen());
            EXPECT_FALSE(no_load.getDiffIndex().isOpen());
            EXPECT_EQ(SparsePair::getDiffIndexAddress(no_load.getSparseIndex(), StorageOptions::NO_LOAD), 0u);
            EXPECT_TRUE(no_load.empty());
        }

        // The next storage page is one past the highest number in either index. An index without
        // items must not take part, which the rows with one side unset check.
        TEST(SparsePairTest, NextStoragePageNumOfBothIndexes)
        {
            struct Row
            {
                const char *what;
                std::optional<std::uint64_t> sparse;
                std::optional<std::uint64_t> diff;
                std::optional<std::uint64_t> want;
            };
            const Row rows[] = {
                {"both empty", {}, {}, {}},
                {"sparse only", 10, {}, 11},
                {"diff only", {}, 20, 21},
                {"diff above", 10, 20, 21},
                {"sparse above", 30, 20, 31},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                SparsePair pair(PAGE);
                if (row.sparse) {
                    pair.getSparseIndex().insert(1, 1, *row.sparse);
                }
                if (row.diff) {
                    pair.getDiffIndex().insert(1, 2, *row.diff, false);
                }
                EXPECT_EQ(pair.getNextStoragePageNum(), row.want);
                EXPECT_EQ(pair.empty(), !row.sparse && !row.diff);
            }
        }

        // Iterating a record yields single page numbers even when it is stored as runs, so (3, 3)
        // comes out as 3, 4, 5.
        std::vector<std::uint64_t> valuesOf(const o_change_log<o_dp_changelog_header> &record)
        {
            return std::vector<std::uint64_t>(record.begin(), record.end());
        }

        // Page 4 is written through both indexes. The log counts 6 entries before extraction, but
        // the record holds each page once and in ascending order: 3, 4, 5, 7, 9. Extraction also
        // empties the log, so the next record starts afresh.
        TEST(SparsePairTest, ExtractChangeLog)
        {
            SparsePair pair(PAGE);
            std::uint32_t state = 1;
            for (std::uint64_t page : {7, 3, 4}) {
                pair.getSparseIndex().insert(page, state++, page);
            }
            for (std::uint64_t page : {4, 5, 9}) {
                pair.getDiffIndex().insert(page, state++, page, false);
            }
            EXPECT_EQ(pair.getChangeLogSize(), 6u);
            std::vector<std::byte> buffer;
            const auto &record = pair.extractChangeLog(buffer, 0x0102030405ull);
            EXPECT_EQ(pair.getChangeLogSize(), 0u);
            // Header (state 6, end page), flag 1, list {size 35, 3 runs: (3, 3), (7, 1), (9, 1)}.
            std::vector<std::uint8_t> expected = {6, 0, 0, 0, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
            // The first 12 bytes are the state and the end page, low byte first; the rest of the
            // 28-byte header is zero.
            expected.resize(28, 0);
            for (std::uint8_t b : {1, 35, 0, 0, 0, 3, 0, 0, 0}) {
                expected.push_back(b);
            }
            // Each run takes 9 bytes, 8 for the first page and 1 for the length. Three runs and
            // the two 4-byte fields before them make the list size of 35, and 28 + 1 + 35 gives
            // the 64 bytes checked below.
            for (auto [first, length] : {std::pair<std::uint8_t, std::uint8_t>{3, 3}, {7, 1}, {9, 1}}) {
                expected.push_back(first);
                expected.insert(expected.end(), 7, 0);
                expected.push_back(length);
            }
            ASSERT_EQ(record.sizeOf(), 64u);
            ASSERT_GE(buffer.size(), 64u);
            EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t *>(buffer.data()),
                                                reinterpret_cast<const std::uint8_t *>(buffer.data()) + 64),
                      expected);
            // Read the record before the next extraction, which is handed the same buffer.
            EXPECT_EQ(valuesOf(record), (std::vector<std::uint64_t>{3, 4, 5, 7, 9}));

            // An empty list still makes a record: plain, with no values.
            const auto &empty = pair.extractChangeLog(buffer, 8);
            // 28 bytes of header, 1 of flag and 8 of list fields, with nothing after them. The
            // state stays 6 although no page is listed, so it does not come from the extracted
            // entries.
            EXPECT_EQ(empty.sizeOf(), 37u);
            EXPECT_FALSE(empty.isRLECompressed());
            EXPECT_EQ(empty.m_state_num, 6u);
            EXPECT_TRUE(valuesOf(empty).empty());

            // Only the page inserted since the last extraction may appear; the earlier pages are
            // gone from the log.
            pair.getSparseIndex().insert(2, state, 1);
            EXPECT_EQ(valuesOf(pair.extractChangeLog(buffer, 9)), std::vector<std::uint64_t>{2});
        }

        TEST(SparsePairTest, RefreshOpensBothOnceTheSpaceHoldsThem)
        {
            const DRAM_Pair writer_pair = test::newDRAMPair(PAGE);
            const DRAM_Pair reader_pair = test::newDRAMPair(PAGE);
            // The reader's space holds no indexes yet. Opening must succeed with both closed, and
            // a refresh in that condition must leave them closed without throwing.
            SparsePair reader(reader_pair, AccessType::READ_ONLY, {});
            EXPECT_FALSE(reader.getSparseIndex().isOpen());
            EXPECT_FALSE(reader.getDiffIndex().isOpen());
            reader.refresh();
            EXPECT_FALSE(reader.getSparseIndex().isOpen());

            SparsePair writer(tag_create(), writer_pair);
            writer.getSparseIndex().insert(5, 1, 10);
            writer.getDiffIndex().insert(5, 2, 11, false);
            writer.commit();
            // Copies the writer's space into the reader's. It has to follow commit, which puts the
            // writer's changes into that space.
            test::reload(reader_pair, writer_pair);
            reader.refresh();
            ASSERT_TRUE(reader.getSparseIndex().isOpen());
            ASSERT_TRUE(reader.getDiffIndex().isOpen());
            EXPECT_EQ(reader.getDiffIndex().getIndexAddress(), writer.getDiffIndex().getIndexAddress());
            EXPECT_EQ(reader.getMaxStateNum(), 2u);
            EXPECT_EQ(reader.size(), 2u);

            writer.getDiffIndex().insert(5, 3, 12, true);
            writer.commit();
            test::reload(reader_pair, writer_pair);
            // New content in the space alone changes nothing for the reader; it keeps answering
            // from its former state until refresh.
            EXPECT_EQ(reader.getMaxStateNum(), 2u);
            reader.refresh();
            EXPECT_EQ(reader.getMaxStateNum(), 3u);
            // The diff at storage page 12 was inserted with the overflow flag, so it also takes
            // page 13 and the next one is 14.
            EXPECT_EQ(reader.getNextStoragePageNum(), 14u);
            std::uint32_t found = 0;
            EXPECT_TRUE(tryFindMutation(reader.getSparseIndex(), reader.getDiffIndex(), 5, 9, found));
            EXPECT_EQ(found, 3u);
        }

        // A diff index address of 0, or one equal to the sparse index's own address, must be
        // rejected with the decode error. Both ways of meeting it are tried: opening a new pair,
        // and refreshing a reader that had opened the intact space.
        TEST(SparsePairTest, ADiffIndexAddressDamagedToTheSparseHeadIsTheDecodeError)
        {
            const std::string decode_error = "Data decoding error: corrupt data detected\n";
            for (const bool to_zero : {true, false}) {
                SCOPED_TRACE(to_zero);
                const DRAM_Pair writer_pair = test::newDRAMPair(PAGE);
                const DRAM_Pair reader_pair = test::newDRAMPair(PAGE);
                SparsePair writer(tag_create(), writer_pair);
                writer.getSparseIndex().insert(5, 1, 10);
                writer.getDiffIndex().insert(5, 2, 11, false);
                writer.commit();
                test::reload(reader_pair, writer_pair);
                SparsePair reader(reader_pair, AccessType::READ_ONLY, {});
                // Shows that the reader was opened correctly first, so the exception expected from
                // refresh below comes from the changed address.
                ASSERT_EQ(reader.getDiffIndex().getIndexAddress(), writer.getDiffIndex().getIndexAddress());

                const auto damaged = to_zero ? SparsePair::Address(0) : writer.getSparseIndex().getIndexAddress();
                writer.getSparseIndex().setDiffIndexAddress(damaged);
                writer.commit();
                EXPECT_EQ(test::descOf<IOException>([&] { SparsePair opened(writer_pair, AccessType::READ_ONLY, {}); }),
                          decode_error);
                test::reload(reader_pair, writer_pair);
                EXPECT_EQ(test::descOf<IOException>([&] { reader.refresh(); }), decode_error);
            }
        }

        // Full pages and diffs of a few pages at ascending states against a model of
        // page images per state. Diffs are recorded in the diff index directly;
        // their contents stay beside the test, keyed by (page, state).
        class SparsePairModel : public ::testing::TestWithParam<unsigned>
        {
        protected:
            static constexpr std::size_t IMAGE = 16;
            static constexpr std::uint32_t STATES = 120;
            // A diff is allowed only while fewer than 8 follow the last full page, so the longest
            // chain has 8.
            static constexpr std::uint32_t CHAIN_LIMIT = 8;
            using Image = std::array<std::uint8_t, IMAGE>;
            using Edits = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

            // The model's copy of one diff. The index keeps only the storage page, so the edits,
            // pairs of position and new value, stay here.
            struct Diff
            {
                std::uint64_t m_storage_page;
                Edits m_edits;
            };

            // Each write adds its state to m_images and to exactly one of the other two maps, so
            // those two together have the same keys as m_images.
            struct PageModel
            {
                std::map<std::uint32_t, Image> m_images;            // after each write
                std::map<std::uint32_t, std::uint64_t> m_full;      // full writes: storage page
                std::map<std::uint32_t, Diff> m_diffs;               // diff writes
            };

            // P24 - 1 and P24 are neighbours on either side of a multiple of 2^24, and the last
            // page lies several multiples higher, so the items of one index are spread over
            // different page ranges.
            const std::vector<std::uint64_t> m_pages = {3, P24 - 1, P24, P24 + 5, 5 * P24 + 1};
            std::map<std::uint64_t, PageModel> m_model;
            // Takes the place of the data file: full images by storage page number, so a wrong
            // number from the index leads to a wrong or absent image.
            std::map<std::uint64_t, Image> m_full_store;

            // upper_bound gives the first state above the one asked for, so the entry before it is
            // the answer. With writes at 2 and 5, state 4 gives 2, and state 1 gives nothing.
            static std::optional<std::uint32_t> newestAtOrBelow(const std::map<std::uint32_t, Image> &images,
                                                                std::uint32_t state)
            {
                auto it = images.upper_bound(state);
                if (it == images.begin()) {
                    return std::nullopt;
                }
                return std::prev(it)->first;
            }

            // Every page at every state, through the pair's indexes.
            void checkAll(const SparsePair &pair, std::uint32_t last_state)
            {
                for (std::uint64_t page : m_pages) {
                    const PageModel &model = m_model[page];
                    // Starts before the first possible write and ends one past the last, so
                    // lookups off both ends are covered.
                    for (std::uint32_t t = 0; t <= last_state + 1; ++t) {
                        checkOne(pair, page, t, model);
                    }
                }
            }

            // A fatal assertion returns from this method only, so checkAll goes on with the next
            // state and further mismatches are reported too.
            void checkOne(const SparsePair &pair, std::uint64_t page, std::uint32_t t, const PageModel &model)
            {
                SCOPED_TRACE(::testing::Message() << "page " << page << " state " << t);
                const auto newest = newestAtOrBelow(model.m_images, t);
                std::uint32_t base_state = 0;
                if (auto it = model.m_full.upper_bound(t); it != model.m_full.begin()) {
                    base_state = std::prev(it)->first;
                }
                std::uint32_t chain = 0;
                // Counts diffs after the base and up to t. With a full page at 3 and diffs at 5, 6
                // and 9, t = 7 gives base 3 and chain 2. Without a full page base_state is 0 and
                // counting starts at the first diff.
                for (auto it = model.m_diffs.upper_bound(base_state); it != model.m_diffs.end() && it->first <= t;
                     ++it) {
                    ++chain;
                }

                SparseIndexQuery q(pair.getSparseIndex(), pair.getDiffIndex(), page, t);
                ASSERT_EQ(q.empty(), !newest.has_value());
                ASSERT_EQ(q.m_base.m_state_num, base_state);
                Image image{};
                if (base_state != 0) {
                    ASSERT_EQ(q.m_base.m_storage_page_num, model.m_full.at(base_state));
                    image = m_full_store.at(q.m_base.m_storage_page_num);
                }
                // leftLessThan counts diffs only, while lessThan adds the base. With a base and
                // two diffs, leftLessThan(3) is true but lessThan(3) is false. Asking must not
                // consume anything, since the loop below still expects the whole chain.
                for (std::uint32_t n = 1; n <= chain + 1; ++n) {
                    ASSERT_EQ(q.leftLessThan(n), chain < n) << n;
                    ASSERT_EQ(q.lessThan(n), (base_state ? 1 : 0) + chain < n) << n;
                }
                std::uint32_t handed = 0;
                std::uint32_t s;
                std::uint64_t storage_page;
                while (q.next(s, storage_page)) {
                    const auto it = model.m_diffs.find(s);
                    ASSERT_NE(it, model.m_diffs.end()) << s;
                    ASSERT_GT(s, base_state);
                    ASSERT_LE(s, t);
                    ASSERT_EQ(storage_page, it->second.m_storage_page);
                    // Edits go in the order the query hands out the diffs. Where two diffs touch
                    // one position the later must win, so a chain in the wrong order can show up
                    // in the final image.
                    for (auto [at, value] : it->second.m_edits) {
                        image[at] = value;
                    }
                    ++handed;
                    // Each next takes one diff off what is left. After one of three, two remain:
                    // leftLessThan(3) is true and leftLessThan(2) false. The second check is
                    // skipped once nothing is left, as it would ask about 0.
                    ASSERT_EQ(q.leftLessThan(chain - handed + 1), true);
                    if (chain > handed) {
                        ASSERT_FALSE(q.leftLessThan(chain - handed));
                    }
                }
                ASSERT_EQ(handed, chain);
                ASSERT_EQ(image, newest ? model.m_images.at(*newest) : Image{});

                // Starts at a value other than 0, so the check below proves that a failed search
                // resets it to 0.
                std::uint32_t found = 7;
                ASSERT_EQ(tryFindMutation(pair.getSparseIndex(), pair.getDiffIndex(), page, t, found),
                          newest.has_value());
                ASSERT_EQ(found, newest.value_or(0));
            }
        };

        // Each state writes a random subset of the pages, as a diff or a full image, and now and
        // then the pair is committed and a reader brought up to date. At the end the writer, that
        // reader and a newly opened pair must all agree with the model.
        TEST_P(SparsePairModel, ImagesMatchTheModel)
        {
            std::mt19937_64 random(GetParam());
            const DRAM_Pair dram = test::newDRAMPair(PAGE);
            SparsePair pair(tag_create(), dram);
            const DRAM_Pair reader_dram = test::newDRAMPair(PAGE);
            SparsePair reader(reader_dram, AccessType::READ_ONLY, {});

            // Storage page numbers cross 2^32 (the 40-bit split).
            std::uint64_t next_storage_page = (1ull << 32) - 200;
            // The diff page being filled; 0 means none has been started.
            std::uint64_t diff_page = 0;
            // The model's answer for getNextStoragePageNum, raised with each insert and never
            // lowered.
            std::uint64_t max_next = 0;
            // Pages written since the last extraction. The set is sorted and free of duplicates,
            // as the record's values must be.
            std::set<std::uint64_t> changed;
            std::vector<std::byte> change_log;
            std::uint32_t max_state = 0;

            for (std::uint32_t state = 1; state <= STATES; ++state) {
                for (std::uint64_t page : m_pages) {
                    if (random() % 10 >= 4) {
                        continue;
                    }
                    PageModel &model = m_model[page];
                    const auto previous = newestAtOrBelow(model.m_images, state);
                    Image image = previous ? model.m_images.at(*previous) : Image{};
                    // Asked before this write is inserted, so it describes the chain that a new
                    // diff would extend.
                    SparseIndexQuery q(pair.getSparseIndex(), pair.getDiffIndex(), page, state);
                    const bool as_diff = random() % 10 >= 3 && q.leftLessThan(CHAIN_LIMIT);
                    if (!as_diff) {
                        for (auto &byte : image) {
                            byte = static_cast<std::uint8_t>(random());
                        }
                        const std::uint64_t storage_page = next_storage_page++;
                        m_full_store[storage_page] = image;
                        model.m_full[state] = storage_page;
                        pair.getSparseIndex().insert(page, state, storage_page);
                        max_next = std::max(max_next, storage_page + 1);
                    } else {
                        Edits edits;
                        for (int i = 1 + random() % 4; i > 0; --i) {
                            edits.emplace_back(random() % IMAGE, static_cast<std::uint8_t>(random()));
                            image[edits.back().first] = edits.back().second;
                        }
                        // Several diffs share a diff page; some continue into the next one.
                        if (diff_page == 0 || random() % 3 == 0) {
                            diff_page = next_storage_page++;
                        }
                        // The continuation is the page after, when that is still free.
                        const bool overflow = diff_page + 1 == next_storage_page && random() % 5 == 0;
                        // The model keeps the page where the diff starts, because that is the
                        // number the query must return even when the diff continues.
                        model.m_diffs[state] = Diff{diff_page, edits};
                        pair.getDiffIndex().insert(page, state, diff_page, overflow);
                        // A continued diff takes two pages. With diff_page 100 it raises the
                        // maximum to 102, otherwise to 101.
                        max_next = std::max(max_next, diff_page + 1 + (overflow ? 1 : 0));
                        if (overflow) {
                            // Claims the continuation page and goes on filling it, so no full page
                            // can be given the same number.
                            diff_page = next_storage_page++;
                        }
                    }
                    model.m_images[state] = image;
                    changed.insert(page);
                    max_state = state;
                }
                if (random() % 10 == 0) {
                    // Extraction comes before commit and reload, and the model's set is cleared
                    // with it, so both logs begin the next round empty.
                    const auto &record = pair.extractChangeLog(change_log, next_storage_page);
                    EXPECT_EQ(valuesOf(record), std::vector<std::uint64_t>(changed.begin(), changed.end()));
                    EXPECT_EQ(record.m_state_num, max_state);
                    changed.clear();
                    pair.commit();
                    test::reload(reader_dram, dram);
                    reader.refresh();
                    ASSERT_EQ(reader.getMaxStateNum(), max_state);
                }
            }
            EXPECT_EQ(pair.getMaxStateNum(), max_state);
            EXPECT_EQ(pair.getNextStoragePageNum(), max_next);
            // More items of one block header than a node holds (9 and 3 in the head,
            // 18 and 6 in a node of its own): nodes were split.
            EXPECT_GT(pair.getSparseIndex().size(), 40u);
            EXPECT_GT(pair.getDiffIndex().size(), 12u);

            checkAll(pair, STATES);

            // A reader of the same space gives the same answers without sorting a node.
            pair.commit();
            test::reload(reader_dram, dram);
            reader.refresh();
            EXPECT_EQ(reader.getNextStoragePageNum(), max_next);
            checkAll(reader, STATES);
            // Opens a copy from nothing, whereas the reader above reached the same content through
            // many refreshes; both ways must give the same answers.
            SparsePair opened(test::readerCopy(dram), AccessType::READ_ONLY, {});
            checkAll(opened, STATES);
        }

        INSTANTIATE_TEST_SUITE_P(Seeds, SparsePairModel, ::testing::Values(1u, 2u, 3u, 20240601u));

    }
}
