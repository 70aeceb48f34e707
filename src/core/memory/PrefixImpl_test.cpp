/*
 * Checks how a prefix maps ranges, commits, nests atomic sections, makes snapshots, refreshes
 * readers and shares a recycler. A PrefixBench joins a prefix to a versioned storage that logs its
 * calls, so tests compare both the bytes read and the storage calls made. Reopening the bench
 * drops the prefix and its cached pages, which is how a test turns from what the cache shows to
 * what was stored. The tests at the end are seeded random walks that compare every read with a
 * plain model of the bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/PrefixViewImpl.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "support/PrefixBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::PrefixBench;
        using Calls = std::vector<std::string>;

        // The page numbers in the expected storage calls follow from this size, so it must match
        // the page size of the fixture's bench.
        constexpr std::uint64_t PAGE = 4096;
        const auto R = FlagSet<AccessOptions>(AccessOptions::read);
        const auto W = FlagSet<AccessOptions>(AccessOptions::write);
        const auto RW = AccessOptions::read | AccessOptions::write;

        // Only the low 8 bits of value are kept, so 256 fills with zeros.
        std::vector<std::byte> filled(std::uint64_t size, unsigned value)
        {
            return std::vector<std::byte>(size, static_cast<std::byte>(value));
        }

        // The first offset where `bytes` differs from the start of `model`, or -1.
        std::int64_t firstDifference(const std::vector<std::byte> &bytes, const std::vector<std::byte> &model)
        {
            // The model may be longer than the bytes, which lets callers pass a two-page model for
            // a shorter read. Bytes longer than the model count as different: three bytes against
            // a model of the same first two give 2.
            const auto end = bytes.begin() + std::min(bytes.size(), model.size());
            const auto at = std::mismatch(bytes.begin(), end, model.begin()).first;
            return at == end && bytes.size() <= model.size() ? -1 : at - bytes.begin();
        }

        // GoogleTest builds a new fixture for each test, so each one starts with a bench of its
        // own and nothing committed.
        struct PrefixImplTest : ::testing::Test
        {
            PrefixBench m_bench;

            PrefixImpl &prefix() { return *m_bench.m_prefix; }
            test::VersionedStorage &storage() { return *m_bench.m_storage; }

            // Commits `count` transactions, each writing page 0.
            void commitTransactions(int count)
            {
                // Each transaction writes another value, because a commit that finds nothing to
                // store would not advance the state. The values restart at 1 on each call: after a
                // call with 6, a call with 1 writes 1 over 6, still a change.
                for (int i = 0; i < count; ++i) {
                    m_bench.write(0, filled(8, static_cast<unsigned>(i + 1)));
                    m_bench.commit();
                }
            }

            // Keeps the calls that carry page data to the storage, in order. rfind at position 0
            // is a test for the start of the string, so a diff that the storage refused is listed
            // too, with its suffix.
            Calls storedCalls() const
            {
                Calls all;
                for (const auto &call : m_bench.m_storage->calls()) {
                    if (call.rfind("write", 0) == 0 || call.rfind("diff", 0) == 0) {
                        all.push_back(call);
                    }
                }
                return all;
            }
        };

        TEST_F(PrefixImplTest, StateNumbersOfReadWriteAndReadOnlyPrefixes)
        {
            // Nothing committed yet: the first transaction is 1.
            EXPECT_EQ(prefix().getStateNum(false), 1u);
            // The argument chooses between the transaction in work (false) and the last committed
            // one (true); 0 means nothing is committed.
            EXPECT_EQ(prefix().getStateNum(true), 0u);
            commitTransactions(4);
            // After four commits the reopened writer takes up the count from the storage: 4 is
            // committed and 5 is in work.
            m_bench.open();
            EXPECT_EQ(prefix().getStateNum(false), 5u);
            EXPECT_EQ(prefix().getStateNum(true), 4u);
            prefix().beginAtomic();
            prefix().beginAtomic();
            // Sections number their states internally, but the number reported outside stays that
            // of the transaction.
            EXPECT_EQ(prefix().getStateNum(false), 5u);
            m_bench.write(PAGE, filled(4, 9));
            // Page 1 has no stored version, so mapping it for a partial write creates it without a
            // read.
            EXPECT_EQ(storage().calls("read"), Calls());
            prefix().cancelAtomic();
            prefix().cancelAtomic();
            auto reader = m_bench.openReader();
            EXPECT_EQ(reader->getStateNum(false), 4u);
            // A read-only prefix has no transaction in work, so both questions give the last
            // commit.
            EXPECT_EQ(reader->getStateNum(true), 4u);
            EXPECT_EQ(reader->getAccessType(), AccessType::READ_ONLY);
        }

        // Checks which kind of lock serves a range and what it reads for it. A range inside one
        // page takes a page lock, a shorter one across a boundary takes a BoundaryLock over two
        // page locks, and one of several pages takes a WideLock, with a separate lock for a last
        // page it fills only in part.
        TEST_F(PrefixImplTest, MapRangeDispatch)
        {
            m_bench.write(0, PrefixBench::pattern(6 * PAGE));
            m_bench.commit();
            enum Kind
            {
                page,
                boundary,
                wide
            };
            struct Row
            {
                const char *name;
                std::uint64_t address;
                std::uint64_t size;
                FlagSet<AccessOptions> access;
                Kind kind;
                // The expected reads in order, as first page, page count and the state of the
                // version read: "read 1+2@1" is two pages from page 1 on, stored at state 1.
                Calls reads;
            };
            // Byte 2 * PAGE - 1 is the last of page 1. Written alone, it still needs the rest of
            // the page and so a read, while a whole page written needs none. The page and a half
            // covers pages 1 and 2, and its partly filled page 2 is read before page 1. Pages 10
            // to 12 have no stored version, so even the partly filled last one is not read.
            const Row rows[] = {
                {"last byte of a page", 2 * PAGE - 1, 1, R, page, {"read 1+1@1"}},
                {"last byte written: read first", 2 * PAGE - 1, 1, W, page, {"read 1+1@1"}},
                {"whole page written", PAGE, PAGE, W, page, {}},
                {"100 bytes over a boundary", 2 * PAGE - 40, 100, R, boundary, {"read 1+1@1", "read 2+1@1"}},
                {"two whole pages", PAGE, 2 * PAGE, R, wide, {"read 1+2@1"}},
                {"a page and a half", PAGE, PAGE + PAGE / 2, R, wide, {"read 2+1@1", "read 1+1@1"}},
                {"pages never stored, written", 10 * PAGE, 2 * PAGE + 100, W, wide, {}},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                // Starts each row with an empty cache; otherwise pages mapped by an earlier row
                // would hide reads.
                m_bench.open();
                storage().clearCalls();
                auto mem = prefix().mapRange(row.address, row.size, row.access);
                auto *lock = mem.lock().get();
                const bool is_boundary = dynamic_cast<BoundaryLock *>(lock) != nullptr;
                const bool is_wide = dynamic_cast<WideLock *>(lock) != nullptr;
                EXPECT_EQ(is_boundary, row.kind == boundary);
                EXPECT_EQ(is_wide, row.kind == wide);
                EXPECT_EQ(storage().calls("read"), row.reads);
                // A mapping points at the asked address inside its lock's buffer: for byte 8191 in
                // the page lock at 4096 that is 4095 bytes in.
                EXPECT_EQ(mem.getBuffer(), lock->getBuffer() + (row.address - lock->getAddress()));
                if (auto *w = dynamic_cast<WideLock *>(lock)) {
                    // The lock for the partly filled last page exists exactly when the size isn't
                    // a multiple of the page.
                    EXPECT_EQ(w->getResLock() != nullptr, row.size % PAGE != 0);
                }
            }
            // Three pages can't lie across a single boundary, so the range counts as wide, and a
            // wide range must start on a page. Address 4097 is one byte past one.
            EXPECT_EQ(test::descOf<InternalException>([&] { prefix().mapRange(PAGE + 1, 3 * PAGE, R); }),
                      "Unaligned wide range at address 4097\n");
        }

        TEST_F(PrefixImplTest, APageNeverWrittenFailsToReadAndIsCreatedZeroForWriting)
        {
            // Reading can't invent a page: without a stored version the lookup fails with the page
            // and the state it was asked at.
            EXPECT_EQ(test::descOf<IOException>([&] { prefix().mapRange(20 * PAGE, 8, R); }),
                      "BDevStorage::findMutation: page_num 20 not found, state: 1\n");
            auto lock = prefix().mapRange(20 * PAGE, 8, RW);
            // Looks at the whole page behind the 8 mapped bytes: all of it must be zero, since all
            // of it can be stored later.
            EXPECT_EQ(std::vector<std::byte>(lock.lock()->getBuffer(), lock.lock()->getBuffer() + PAGE),
                      filled(PAGE, 0));
            // The caller asked for read and write only; the lock adds create itself because there
            // was no version to start from.
            EXPECT_TRUE(lock.lock()->getAccessOptions()[AccessOptions::create]);
        }

        TEST_F(PrefixImplTest, CommitAdvancesOnlyWhenSomethingWasStored)
        {
            // A commit returns the number of the transaction in work after it. With nothing
            // written it stays 1.
            EXPECT_EQ(m_bench.commit(), 1u);
            m_bench.write(0, filled(8, 1));
            EXPECT_EQ(m_bench.commit(), 2u);
            m_bench.write(0, filled(8, 2));
            EXPECT_EQ(m_bench.commit(), 3u);
            EXPECT_EQ(m_bench.commit(), 3u);
            // Four commits so far, two of which stored nothing; each of them still began and ended
            // a commit on the storage.
            EXPECT_EQ(storage().calls("beginCommit").size(), 4u);
            EXPECT_EQ(storage().calls("endCommit").size(), 4u);
            ProcessTimer timer("root");
            EXPECT_EQ(prefix().commit(&timer), 3u);
            EXPECT_EQ(timer.getTask().getSubTasks().count("Prefix::commit"), 1u);
        }

        // While a reader maps a page, a write must not change the bytes under it. The writer gets
        // a copy at the current state, and the commit stores it as a diff against the version it
        // was copied from. If the storage refuses the diff, the whole page is written instead.
        TEST_F(PrefixImplTest, AWriteOverAPageStillMappedElsewhereCopiesAndDiffsAgainstIt)
        {
            m_bench.write(0, PrefixBench::pattern(PAGE));
            m_bench.commit();
            for (bool refuse : {false, true}) {
                SCOPED_TRACE(refuse ? "refused" : "accepted");
                auto reader = prefix().mapRange(0, 8, R);
                storage().setRefuseDiffs(refuse);
                storage().clearCalls();
                auto writer = prefix().mapRange(16, 8, RW);
                EXPECT_NE(writer.lock(), reader.lock());
                // Flipping all bits of one byte guarantees a difference, so the diff can't come
                // out empty in either round.
                static_cast<std::byte *>(writer.getBuffer())[0] ^= std::byte {0xFF};
                writer.modify(writer.getBuffer(), 1);
                const auto state = prefix().getStateNum(false);
                EXPECT_EQ(std::static_pointer_cast<DP_Lock>(writer.lock())->getStateNum(), state);
                writer.release();
                m_bench.commit();
                const auto s = std::to_string(state);
                // The first round commits state 2 and the second state 3. The refused diff stays
                // in the log, followed by the full write of the same page at the same state.
                EXPECT_EQ(storedCalls(), refuse ? Calls({"diff 0@" + s + " refused", "write 0+1@" + s})
                                                : Calls({"diff 0@" + s}));
            }
        }

        // Writes in an approved inner section pass to the outer one and from there to the
        // transaction, while a cancelled inner section drops out. No step before the commit may
        // reach the storage or move the state number from 2.
        TEST_F(PrefixImplTest, NestedSectionsMergeIntoTheOuterTransaction)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.commit();
            storage().clearCalls();
            prefix().beginAtomic();
            m_bench.write(0, filled(8, 2));
            prefix().beginAtomic();
            EXPECT_EQ(prefix().getStateNum(false), 2u);
            m_bench.write(8, filled(8, 3));
            // Four bytes on page 2 and four on page 3, so a boundary lock is merged outwards along
            // with the page lock.
            m_bench.write(3 * PAGE - 4, filled(8, 4));
            prefix().endAtomic();
            prefix().beginAtomic();
            m_bench.write(16, filled(8, 5));
            prefix().cancelAtomic();
            prefix().endAtomic();
            EXPECT_EQ(prefix().getStateNum(false), 2u);
            EXPECT_EQ(storedCalls(), Calls());
            EXPECT_EQ(m_bench.commit(), 3u);
            m_bench.open();
            EXPECT_EQ(m_bench.read(0, 24), [] {
                auto expected = filled(8, 2);
                const auto more = filled(8, 3);
                expected.insert(expected.end(), more.begin(), more.end());
                // Bytes 16 to 23 are zero: the cancelled section wrote 5 there and the page was
                // never written at that place otherwise. The resize appends zero bytes.
                expected.resize(24);
                return expected;
            }());
            EXPECT_EQ(m_bench.read(3 * PAGE - 4, 8), filled(8, 4));
        }

        // Covers the three kinds of mapping in one cancelled section. The values written earlier
        // in the same, still uncommitted transaction must come back, first from the cache and,
        // after a commit, from the storage.
        TEST_F(PrefixImplTest, ACancelledSectionLeavesNoTrace)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, PrefixBench::pattern(3 * PAGE));
            prefix().beginAtomic();
            m_bench.write(0, filled(8, 2));
            m_bench.write(PAGE, filled(3 * PAGE, 7));
            // Three bytes each on pages 4 and 5. Neither page was written outside the section, so
            // the cancel must leave nothing of them to store.
            m_bench.write(5 * PAGE - 3, filled(6, 8));
            prefix().cancelAtomic();
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(PAGE, 3 * PAGE), PrefixBench::pattern(3 * PAGE));
            m_bench.commit();
            m_bench.open();
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(PAGE, 3 * PAGE), PrefixBench::pattern(3 * PAGE));
            std::uint32_t found = 0;
            // Asks for the newest version of page 5 up to state 9, well past the last commit: the
            // cancelled page must have none.
            EXPECT_FALSE(storage().tryFindMutation(5, 9, found));
        }

        TEST_F(PrefixImplTest, InnerSectionsStoreNothingBeforeTheOutermostEnds)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.commit();
            storage().clearCalls();
            prefix().beginAtomic();
            prefix().beginAtomic();
            m_bench.write(0, filled(8, 2));
            m_bench.write(PAGE, filled(8, 3));
            prefix().endAtomic();
            // The limit is far above what is dirty, and still the flush stores nothing: as long as
            // a section is open its pages may yet be cancelled and can't go to the storage.
            EXPECT_EQ(prefix().flushDirty(std::uint64_t {1} << 40), 0u);
            EXPECT_EQ(storedCalls(), Calls());
            // The outer cancel also takes back what the approved inner section had handed to it,
            // so the commit finds nothing to store.
            prefix().cancelAtomic();
            m_bench.commit();
            EXPECT_EQ(storedCalls(), Calls());
            m_bench.open();
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
        }

        TEST_F(PrefixImplTest, SnapshotStates)
        {
            // With nothing committed there is no state to show, so even a request for the latest
            // one is refused.
            EXPECT_EQ(test::descOf<InputException>([&] { prefix().getSnapshot(std::nullopt); }),
                      "Unable to create snapshot, no data transaction yet\n");
            commitTransactions(6);
            ASSERT_EQ(prefix().getStateNum(false), 7u);
            struct Row
            {
                std::optional<std::uint32_t> asked;
                // A refused row must name a state, because the expected message prints it.
                long state; // -1: refused
            };
            // States 1 to 6 are committed and 7 is in work. A request without a state gives 6; 0
            // was never a state, and 7 is refused because its contents can still change.
            const Row read_write[] = {{std::nullopt, 6}, {0, -1}, {1, 1}, {6, 6}, {7, -1}};
            for (const auto &row : read_write) {
                SCOPED_TRACE(row.asked ? std::to_string(*row.asked) : "none");
                if (row.state < 0) {
                    EXPECT_EQ(test::descOf<InputException>([&] { prefix().getSnapshot(row.asked); }),
                              "Requested state number is not available (bench): " + std::to_string(*row.asked) +
                                  "\n");
                } else {
                    EXPECT_EQ(prefix().getSnapshot(row.asked)->getStateNum(false), std::uint32_t(row.state));
                }
            }
            commitTransactions(1);
            auto reader = m_bench.openReader();
            ASSERT_EQ(reader->getStateNum(false), 7u);
            // The reader was opened after the seventh commit, so 7 is a committed state for it and
            // can be shown; 8 is past what it knows.
            const Row read_only[] = {{std::nullopt, 7}, {0, -1}, {7, 7}, {8, -1}};
            for (const auto &row : read_only) {
                SCOPED_TRACE(row.asked ? std::to_string(*row.asked) : "none");
                if (row.state < 0) {
                    EXPECT_EQ(test::descOf<InputException>([&] { reader->getSnapshot(row.asked); }),
                              "Requested state number is not available (reader): " + std::to_string(*row.asked) +
                                  "\n");
                } else {
                    EXPECT_EQ(reader->getSnapshot(row.asked)->getStateNum(true), std::uint32_t(row.state));
                }
            }
        }

        // Three values of the same bytes exist at once: 1 committed, 2 pending in the transaction
        // and 3 in the open section. A snapshot may show the committed one alone, whether it is
        // asked for by number or as the latest, and the transaction's own state 2 can't be asked
        // for.
        TEST_F(PrefixImplTest, AViewMadeInsideASectionReadsTheLastCommit)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.commit();
            m_bench.write(0, filled(8, 2));
            prefix().beginAtomic();
            m_bench.write(0, filled(8, 3));
            auto view = prefix().getSnapshot(std::nullopt);
            EXPECT_EQ(view->getStateNum(false), 1u);
            EXPECT_EQ(PrefixBench::read(*view, 0, 8), filled(8, 1));
            EXPECT_EQ(prefix().getSnapshot(1)->getStateNum(false), 1u);
            EXPECT_EQ(test::descOf<InputException>([&] { prefix().getSnapshot(2); }),
                      "Requested state number is not available (bench): 2\n");
            prefix().cancelAtomic();
        }

        TEST_F(PrefixImplTest, StatsAlwaysInTheSameOrder)
        {
            std::vector<std::pair<std::string, std::uint64_t>> stats;
            auto collect = [&](const std::string &name, std::uint64_t value) { stats.emplace_back(name, value); };
            prefix().getStats(collect);
            // All three entries are reported even when they are zero, so a caller can rely on
            // their positions.
            EXPECT_EQ(stats, (std::vector<std::pair<std::string, std::uint64_t>>(
                                 {{"dirty_cache_bytes", 0}, {"dirty_dp_total", 0}, {"dirty_dp_cow", 0}})));
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, filled(3 * PAGE + 10, 1));
            stats.clear();
            prefix().getStats(collect);
            EXPECT_EQ(stats[0].first, "dirty_cache_bytes");
            // The byte count is compared with getDirtySize() instead of a fixed number, as it
            // depends on how the locks are charged.
            EXPECT_EQ(stats[0].second, prefix().getDirtySize());
            EXPECT_EQ(stats[1], std::make_pair(std::string("dirty_dp_total"), std::uint64_t {4}));
            EXPECT_EQ(stats[2], std::make_pair(std::string("dirty_dp_cow"), std::uint64_t {4}));
        }

        // The records cover a small page, a wide range with a partly filled last page, a boundary
        // range and a whole page. Whichever of the first five writes fails, the commit must leave
        // every change pending, so that the retry stores all of them, also those the failed
        // attempt had already written.
        TEST_F(PrefixImplTest, TheKthWriteOfACommitFailsAndARetryStoresAll)
        {
            const auto wide = PrefixBench::pattern(2 * PAGE + 100, 5);
            for (int k = 1; k <= 5; ++k) {
                SCOPED_TRACE("write " + std::to_string(k));
                PrefixBench bench;
                bench.write(0, filled(8, 1));
                bench.write(PAGE, wide);
                bench.write(6 * PAGE - 10, filled(20, 3));
                bench.write(9 * PAGE, filled(PAGE, 4));
                // The failure strikes once: the retry below runs without disarming it. Since each
                // k from 1 to 5 must throw, the commit makes at least five writes.
                bench.m_storage->failWrite(k);
                EXPECT_EQ(test::descOf<IOException>([&] { bench.commit(); }),
                          std::string(test::VersionedStorage::WRITE_FAILURE) + "\n");
                EXPECT_EQ(bench.m_prefix->getStateNum(false), 1u);
                // The failed commit never reached its end on the storage, so it published no
                // state, and the number in work stays 1.
                EXPECT_EQ(bench.m_storage->calls("endCommit"), Calls());
                EXPECT_EQ(bench.commit(), 2u);
                bench.open();
                EXPECT_EQ(bench.read(0, 8), filled(8, 1));
                EXPECT_EQ(bench.read(PAGE, wide.size()), wide);
                EXPECT_EQ(bench.read(6 * PAGE - 10, 20), filled(20, 3));
                EXPECT_EQ(bench.read(9 * PAGE, PAGE), filled(PAGE, 4));
            }
            // A failed flush: nothing published, the state stays.
            m_bench.write(0, filled(8, 1));
            // Here every write has gone through and the flush after them fails. The outcome must
            // be the same: state 1 is still in work and a second commit completes it.
            storage().failFlush();
            EXPECT_EQ(test::descOf<IOException>([&] { m_bench.commit(); }),
                      std::string(test::VersionedStorage::FLUSH_FAILURE) + "\n");
            EXPECT_EQ(prefix().getStateNum(false), 1u);
            EXPECT_EQ(m_bench.commit(), 2u);
        }

        TEST_F(PrefixImplTest, AWideRecordChangedBackAfterACommitFailedInItsFlushIsStoredAsItStands)
        {
            // Written as handles do, without ranges: only a comparison with the
            // base finds what changed.
            const auto stored = PrefixBench::pattern(3 * PAGE, 1);
            m_bench.write(PAGE, stored);
            m_bench.commit();
            auto lock = prefix().mapRange(PAGE, 3 * PAGE, RW);
            auto *bytes = static_cast<std::byte *>(lock.getBuffer());
            for (std::uint64_t page = 0; page < 3; ++page) {
                // Changes the first byte of each of the three pages, so the commit has three pages
                // to store and can fail between them.
                bytes[page * PAGE] ^= std::byte {0xFF};
            }
            lock.modify();
            lock.release();
            // The first page goes to storage as a diff, the second fails.
            storage().failWrite(2);
            EXPECT_EQ(test::descOf<IOException>([&] { m_bench.commit(); }),
                      std::string(test::VersionedStorage::WRITE_FAILURE) + "\n");
            lock = prefix().mapRange(PAGE, 3 * PAGE, RW);
            bytes = static_cast<std::byte *>(lock.getBuffer());
            // Takes back the change on the first page. That page now equals its version at state
            // 1, so a comparison with that base finds nothing, yet the failed attempt already
            // handed the changed byte to the storage at state 2. The retry must store the page as
            // it stands, or the changed byte would come back on reading.
            bytes[0] ^= std::byte {0xFF};
            lock.modify();
            // Copied before the release, as the buffer belongs to the mapping.
            const std::vector<std::byte> expected(bytes, bytes + 3 * PAGE);
            lock.release();
            EXPECT_EQ(m_bench.commit(), 3u);
            m_bench.open();
            EXPECT_EQ(m_bench.read(PAGE, 3 * PAGE), expected);
        }

        TEST_F(PrefixImplTest, PartlyChangedWideRangesReadBackAfterReopening)
        {
            // Three pages at state 1, the first changed at 2: a diff flush stores only
            // that page, so the range's pages carry states 2, 1 and 1.
            const auto v1 = PrefixBench::pattern(3 * PAGE, 1);
            m_bench.write(2 * PAGE, v1);
            m_bench.commit();
            auto v2 = v1;
            v2[5] ^= std::byte {0xFF};
            {
                auto lock = prefix().mapRange(2 * PAGE, 3 * PAGE, RW);
                auto *p = static_cast<std::byte *>(lock.getBuffer());
                p[5] = v2[5];
                // Only one byte of the 12288 is marked, so the other two pages keep the version of
                // state 1.
                lock.modify(p + 5, 1);
            }
            m_bench.commit();
            EXPECT_EQ(storage().versions(2), Calls({"1:full", "2:diff"}));
            EXPECT_EQ(storage().versions(3), Calls({"1:full"}));
            // A read mapping and a read-write one both have to gather the range from pages of
            // different states; the second also prepares a lock for the current state.
            for (auto access : {R, RW}) {
                SCOPED_TRACE(access[AccessOptions::write] ? "read-write" : "read");
                m_bench.open();
                auto lock = prefix().mapRange(2 * PAGE, 3 * PAGE, access);
                const auto *p = static_cast<const std::byte *>(lock.getBuffer());
                EXPECT_EQ(std::vector<std::byte>(p, p + 3 * PAGE), v2);
            }
            m_bench.open();
            // State 1 must still give the old byte on the first page, although the current version
            // of that page is a diff at state 2.
            EXPECT_EQ(PrefixBench::read(*prefix().getSnapshot(1), 2 * PAGE, 3 * PAGE), v1);
            EXPECT_EQ(PrefixBench::read(*prefix().getSnapshot(2), 2 * PAGE, 3 * PAGE), v2);
        }

        TEST_F(PrefixImplTest, AWholePageRecordRewrittenWholeKeepsItsLastPage)
        {
            // 17 pages are 69632 bytes. The last page begins at offset 65536, the first that 16
            // bits can't hold, so a change range cut to 16 bits would miss just this page.
            const std::uint64_t size = 17 * PAGE;
            m_bench.write(4 * PAGE, PrefixBench::pattern(size, 1));
            m_bench.commit();
            // The clean record, cached and held by nobody, is moved to state 2 in
            // place and rewritten whole (its ranges overflow).
            const auto v2 = PrefixBench::pattern(size, 2);
            m_bench.write(4 * PAGE, v2);
            m_bench.commit();
            m_bench.open();
            // The last page is read alone first, through a page lock, and then as part of the
            // whole record.
            EXPECT_EQ(m_bench.read(20 * PAGE, PAGE), std::vector<std::byte>(v2.end() - PAGE, v2.end()));
            EXPECT_EQ(m_bench.read(4 * PAGE, size), v2);
        }

        TEST_F(PrefixImplTest, ARecordOfAnotherSizeOverTheSamePagesGetsALockOfItsSize)
        {
            // A record placed where a freed one of another size lay: same first page,
            // same page count. A small record shares the last page past both.
            const std::uint64_t base = 5 * PAGE;
            // Offset 7196 from base, behind both 6750 and 7000 but inside the second page. A
            // two-page record would cover it, so those rows run without the neighbour.
            const std::uint64_t small = base + PAGE + 3100;
            // When the record of the other size comes: in the same transaction with the old lock
            // still dirty, after the old one was committed, or inside a section that begins
            // between the two.
            enum Phase
            {
                same_transaction,
                after_commit,
                in_section
            };
            struct Row
            {
                std::uint64_t old_size;
                std::uint64_t new_size;
                bool neighbour;
            };
            // 6750 and 7000 bytes are both one whole page and a part of the next, 2654 and 2904
            // bytes. They differ in nothing but that last part, so a lookup by first page and page
            // count alone would confuse them.
            const Row rows[] = {
                {6750, 7000, true}, {7000, 6750, true}, {2 * PAGE, 6750, false}, {6750, 2 * PAGE, false}};
            for (const Phase phase : {same_transaction, after_commit, in_section}) {
                for (const auto &row : rows) {
                    SCOPED_TRACE(std::to_string(phase) + ": " + std::to_string(row.old_size) + " then " +
                                 std::to_string(row.new_size));
                    PrefixBench bench;
                    std::vector<std::byte> model(2 * PAGE);
                    auto put = [&](std::uint64_t address, const std::vector<std::byte> &bytes) {
                        bench.write(address, bytes);
                        std::copy(bytes.begin(), bytes.end(), model.begin() + (address - base));
                    };
                    // Stores both pages as zeros first, so the bytes behind a shorter record have
                    // a defined value.
                    put(base, filled(2 * PAGE, 0));
                    bench.commit();
                    if (row.neighbour) {
                        put(small, filled(16, 0xEE));
                    }
                    put(base, PrefixBench::pattern(row.old_size, 1));
                    if (phase == after_commit) {
                        bench.commit();
                    }
                    if (phase == in_section) {
                        bench.m_prefix->beginAtomic();
                    }
                    {
                        auto lock = bench.m_prefix->mapRange(base, row.new_size, RW);
                        // The lock of the 6750-byte record is too short for 7000 bytes; handing it
                        // out again would let the caller run past its end.
                        ASSERT_GE(lock.lock()->size(), row.new_size);
                        const auto *p = static_cast<const std::byte *>(lock.getBuffer());
                        // Checked before the new record is written: the mapping must show what the
                        // pages hold now. From 6750 to 7000 bytes, that is the old record's
                        // pattern and then 250 zeros.
                        EXPECT_EQ(firstDifference(std::vector<std::byte>(p, p + row.new_size), model), -1);
                    }
                    put(base, PrefixBench::pattern(row.new_size, 2));
                    if (phase == in_section) {
                        bench.m_prefix->endAtomic();
                    }
                    EXPECT_EQ(firstDifference(bench.read(base, row.new_size), model), -1);
                    bench.commit();
                    bench.open();
                    // Compares both pages to their end after reopening, so a neighbour overwritten
                    // by a partly filled last page would show.
                    EXPECT_EQ(firstDifference(bench.read(base, 2 * PAGE), model), -1);
                }
            }
        }

        // Each range is let go before it is read again. With no recycler, a lock the dirty cache
        // doesn't hold is gone by then, so a created page must count as dirty even if nobody marks
        // it modified, and even if what was written equals the zeros it started with.
        TEST(PrefixImplWithoutRecyclerTest, RangesMadeInTheTransactionReadBackOnceLetGo)
        {
            // Opened as the catalogue opens prefixes: without a recycler, only the
            // mappings and the dirty caches hold locks.
            struct Row
            {
                const char *name;
                std::uint64_t address;
                std::uint64_t size;
                FlagSet<AccessOptions> access;
                bool modified;
                unsigned seed = 3;
            };
            const Row rows[] = {
                {"a page, written", 0, 64, RW, true},
                {"a whole page, written", PAGE, PAGE, W, true},
                {"a page, created and left zero", 2 * PAGE, 64, RW | AccessOptions::create, false},
                {"a wide range, written", 4 * PAGE, 2 * PAGE + 100, RW, true},
                {"a wide range, created and left zero", 8 * PAGE, 2 * PAGE, RW | AccessOptions::create, false},
                {"a boundary range, written", 12 * PAGE - 8, 16, RW, true},
                {"a page, written zero", 14 * PAGE, 64, RW, true, 0},
                {"a wide range, written zero", 16 * PAGE, 2 * PAGE + 100, RW, true, 0},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                auto log = std::make_shared<test::VersionedLog>(PAGE);
                std::atomic<std::uint64_t> dirty = 0;
                auto prefix = std::make_shared<PrefixImpl>("bare", dirty, nullptr,
                                                           std::make_shared<test::VersionedStorage>(log));
                // Rows with seed 0 and rows left unmodified expect zeros. For the latter the copy
                // below writes zeros over zeros, so leaving out modify() hides no change.
                const auto bytes = row.seed != 0 && row.modified ? PrefixBench::pattern(row.size, row.seed)
                                                                 : filled(row.size, 0);
                {
                    auto lock = prefix->mapRange(row.address, row.size, row.access);
                    std::memcpy(lock.getBuffer(), bytes.data(), row.size);
                    if (row.modified) {
                        lock.modify(lock.getBuffer(), row.size);
                    }
                }
                // The first read comes before the commit and depends on the dirty cache, the
                // second after it on the storage. A page that got lost would throw, which the
                // outer check reports without ending the loop.
                EXPECT_NO_THROW(EXPECT_EQ(PrefixBench::read(*prefix, row.address, row.size), bytes));
                prefix->commit(nullptr);
                EXPECT_NO_THROW(EXPECT_EQ(PrefixBench::read(*prefix, row.address, row.size), bytes));
            }
        }

        // A comparison with an empty base finds no changed byte in these ranges, but their pages
        // must be stored all the same: reading a page that has no stored version throws.
        TEST_F(PrefixImplTest, ZeroPagesCreatedAndCommittedReadBack)
        {
            for (auto [address, size] : {std::pair<std::uint64_t, std::uint64_t> {0, 64}, {PAGE, 2 * PAGE},
                                         {4 * PAGE, 2 * PAGE + 50}, {8 * PAGE - 8, 16}}) {
                auto lock = prefix().mapRange(address, size, W | AccessOptions::create);
                lock.modify(lock.getBuffer(), size);
            }
            m_bench.commit();
            m_bench.open();
            EXPECT_EQ(m_bench.read(0, 64), filled(64, 0));
            EXPECT_EQ(m_bench.read(PAGE, 2 * PAGE), filled(2 * PAGE, 0));
            EXPECT_EQ(m_bench.read(4 * PAGE, 2 * PAGE + 50), filled(2 * PAGE + 50, 0));
            EXPECT_EQ(m_bench.read(8 * PAGE - 8, 16), filled(16, 0));
        }

        // Pending changes of all three mapping kinds, an approved inner section and an outer one
        // still open are left behind when the bench opens a new prefix. The old prefix must take
        // its bytes out of the shared dirty counter, or the recycler would go on counting pages
        // nobody can flush.
        TEST_F(PrefixImplTest, APrefixDroppedWithPendingChangesLeavesNothingDirtyBehind)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, PrefixBench::pattern(2 * PAGE + 100, 1));
            m_bench.write(5 * PAGE - 4, filled(8, 1));
            // A lock merged by an inner section stays volatile in the outer one.
            prefix().beginAtomic();
            prefix().beginAtomic();
            m_bench.write(8 * PAGE, filled(8, 2));
            prefix().endAtomic();
            m_bench.write(9 * PAGE, filled(8, 2));
            ASSERT_NE(m_bench.m_dirty.load(), 0u);
            m_bench.open();
            EXPECT_EQ(m_bench.m_dirty.load(), 0u);
            m_bench.m_recycler.clear();
            // A lock still held somewhere, or charged and not discharged, would leave the size
            // above zero after the clear.
            EXPECT_EQ(m_bench.m_recycler.size(), 0u);
            // Dropping a prefix is not a commit: nothing of the pending transaction may have been
            // published.
            EXPECT_EQ(m_bench.m_log->transactionCount(), 0u);
        }

        TEST_F(PrefixImplTest, RefreshBringsTheReaderToTheLastCommit)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, PrefixBench::pattern(3 * PAGE, 1));
            m_bench.write(5 * PAGE - 4, filled(8, 1));
            m_bench.commit();
            auto reader = m_bench.openReader();
            // With no commit since the reader opened there is nothing to begin or to complete, and
            // its state stays as it was.
            EXPECT_EQ(reader->beginRefresh(), false);
            EXPECT_EQ(reader->completeRefresh(), 0u);
            EXPECT_EQ(reader->getStateNum(false), 1u);
            // The value written in a round equals the state its commit gets, so round 2 commits
            // state 2 and the reader must then show 2s.
            for (unsigned round = 2; round < 6; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                // Hold the reader's mappings of the old state.
                auto page = reader->mapRange(0, 8, R);
                auto wide = reader->mapRange(PAGE, 3 * PAGE, R);
                auto boundary = reader->mapRange(5 * PAGE - 4, 8, R);
                m_bench.write(0, filled(8, round));
                // Only the second of the three pages changes.
                m_bench.write(2 * PAGE + 100, filled(8, round));
                m_bench.write(5 * PAGE - 4, filled(8, round));
                m_bench.commit();
                // A nonzero result tells that the reader moved to a new state.
                EXPECT_NE(reader->refresh(), 0u);
                EXPECT_EQ(reader->getStateNum(false), round);
                EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, round));
                auto expected = PrefixBench::pattern(3 * PAGE, 1);
                // Address 2 * PAGE + 100 is offset PAGE + 100 in a record that starts at PAGE. The
                // pages around it keep their older version, so the refreshed record is put
                // together from two states.
                std::fill(expected.begin() + PAGE + 100, expected.begin() + PAGE + 108, std::byte(round));
                EXPECT_EQ(PrefixBench::read(*reader, PAGE, 3 * PAGE), expected);
                EXPECT_EQ(PrefixBench::read(*reader, 5 * PAGE - 4, 8), filled(8, round));
                // The mapping taken before the refresh keeps the bytes of its own state; the
                // refresh must not overwrite a buffer somebody holds.
                EXPECT_EQ(static_cast<const std::byte *>(page.getBuffer())[0], std::byte(round - 1));
            }
        }

        // A read answered from the prefix's last hits must show what a lookup in the
        // page cache would: each case changes what that lookup finds right after the
        // page was read twice (and is still cached), then reads it again.
        struct ReadHitChange
        {
            // Tells the test where to read again after a change and what it must find there.
            struct Reread
            {
                // Outside any section: read there; else at the section's state.
                std::optional<std::uint32_t> m_state_num;
                // The value all 8 bytes at address 0 must have in the second read.
                unsigned m_value;
                // Sections the case leaves open.
                int m_open = 0;
            };
            const char *m_name;
            // Runs after page 0 (holding 1s) was read at the current state.
            std::function<Reread(PrefixImplTest &, MemLock &held)> m_change;
        };

        std::vector<ReadHitChange> readHitChanges()
        {
            using Reread = ReadHitChange::Reread;
            // Each case makes the remembered lock wrong for the coming read in its own way:
            // another lock took over the state, the lock belonged to a cancelled section, or it
            // moved to another state.
            return {
                {"a section approved",
                 [](PrefixImplTest &t, MemLock &) {
                     t.prefix().beginAtomic();
                     t.m_bench.write(0, filled(8, 2));
                     t.prefix().endAtomic();
                     // The approved section's lock replaced the one read before at the same state
                     // number, so a hit kept by state alone would still show 1.
                     return Reread {t.prefix().getStateNum(false), 2};
                 }},
                {"a section cancelled and another begun",
                 [](PrefixImplTest &t, MemLock &held) {
                     t.prefix().beginAtomic();
                     // Held, the cancelled page lock stays alive.
                     held = t.prefix().mapRange(0, 8, RW);
                     std::memset(held.getBuffer(), 3, 8);
                     held.modify(held.getBuffer(), 8);
                     // Reads twice inside the section, so that the last hits name the section's
                     // own lock before it is cancelled.
                     EXPECT_EQ(PrefixBench::read(t.prefix(), 0, 8), filled(8, 3));
                     EXPECT_EQ(PrefixBench::read(t.prefix(), 0, 8), filled(8, 3));
                     t.prefix().cancelAtomic();
                     // The new section reads at the state the cancelled one did.
                     t.prefix().beginAtomic();
                     // No state number is given: the read runs inside the new section, which must
                     // show the committed 1 and not the 3 of the cancelled section at the same
                     // internal state.
                     return Reread {std::nullopt, 1, 1};
                 }},
                {"a write moving the older lock to the new state",
                 [](PrefixImplTest &t, MemLock &) {
                     // The lock of the stored version, read at its own state too,
                     // becomes the current state's (nobody maps it) and changes there.
                     const std::uint32_t stored = t.prefix().getStateNum(true);
                     // Pointers are compared to see that one lock answers at the current state and
                     // at the stored one. The write then reuses it for the current state, and a
                     // later read at the stored state must find the old bytes elsewhere.
                     const ResourceLock *current = t.prefix().mapRange(0, 8, R).lock().get();
                     EXPECT_EQ(t.prefix().mapRange(0, 8, stored, R).lock().get(), current);
                     EXPECT_EQ(t.prefix().mapRange(0, 8, stored, R).lock().get(), current);
                     t.m_bench.write(0, filled(8, 4));
                     EXPECT_EQ(t.prefix().mapRange(0, 8, R).lock().get(), current);
                     return Reread {stored, 1};
                 }},
                {"a commit",
                 [](PrefixImplTest &t, MemLock &) {
                     t.m_bench.write(0, filled(8, 5));
                     t.m_bench.commit();
                     // After the commit the current state is a new number, at which the committed
                     // bytes must be found.
                     return Reread {t.prefix().getStateNum(false), 5};
                 }},
            };
        }

        TEST_F(PrefixImplTest, AReadAnsweredFromTheLastHitsShowsWhatTheCacheHolds)
        {
            for (const auto &change : readHitChanges()) {
                SCOPED_TRACE(change.m_name);
                m_bench.write(0, filled(8, 1));
                m_bench.commit();
                // Kept only to compare identities. The second read must give the same lock, which
                // shows that the page is still cached when the change runs.
                const ResourceLock *first = prefix().mapRange(0, 8, R).lock().get();
                ASSERT_EQ(prefix().mapRange(0, 8, R).lock().get(), first);
                // Lives in the loop and not in the case, so a lock the case puts into it is still
                // alive at the second read.
                MemLock held;
                const auto reread = change.m_change(*this, held);
                auto lock = reread.m_state_num ? prefix().mapRange(0, 8, *reread.m_state_num, R)
                                               : prefix().mapRange(0, 8, R);
                const auto *bytes = static_cast<const std::byte *>(lock.getBuffer());
                EXPECT_EQ(std::vector<std::byte>(bytes, bytes + 8), filled(8, reread.m_value));
                // The mappings go before the sections the case left open are cancelled.
                lock.release();
                held.release();
                for (int i = 0; i < reread.m_open; ++i) {
                    prefix().cancelAtomic();
                }
            }
        }

        // A write answered from the prefix's last hits must land in the lock a
        // lookup in the page cache would find: each case changes that lookup right
        // after page 0 was written twice at the current state, then writes 9 there
        // and checks what the prefix reads, what the committed state keeps, and
        // what a reopened prefix reads after a commit.
        struct WriteHitChange
        {
            // Names the case in the trace of a failure.
            const char *m_name;
            // Runs after the two writes of 5; returns what the last committed
            // state holds before the final write.
            std::function<unsigned(PrefixImplTest &)> m_change;
            // Sections the case leaves open, approved after the final write.
            int m_open = 0;
        };

        TEST_F(PrefixImplTest, AWriteAnsweredFromTheLastHitsLandsInTheLockTheCacheHolds)
        {
            // In the cases with a commit the 5s are stored, so the snapshot taken after the final
            // write must show 5. In all others the last committed state still holds the 1s, even
            // where the 5s were already flushed, because a flush publishes no state.
            const std::vector<WriteHitChange> changes = {
                {"a commit",
                 [](PrefixImplTest &t) {
                     t.m_bench.commit();
                     return 5u;
                 }},
                {"reads after a commit, which find the committed lock",
                 [](PrefixImplTest &t) {
                     t.m_bench.commit();
                     // These reads make the last hits name the lock that now belongs to the
                     // committed state. A write that took it over unseen would change what that
                     // state shows.
                     EXPECT_EQ(t.m_bench.read(0, 8), filled(8, 5));
                     EXPECT_EQ(t.m_bench.read(0, 8), filled(8, 5));
                     return 5u;
                 }},
                {"a section approved",
                 [](PrefixImplTest &t) {
                     t.prefix().beginAtomic();
                     t.m_bench.write(0, filled(8, 4));
                     t.m_bench.write(0, filled(8, 4));
                     // The section's lock takes the place of the one written before, and the final
                     // 9 has to go into it.
                     t.prefix().endAtomic();
                     return 1u;
                 }},
                {"a section cancelled",
                 [](PrefixImplTest &t) {
                     t.prefix().beginAtomic();
                     t.m_bench.write(0, filled(8, 4));
                     t.m_bench.write(0, filled(8, 4));
                     t.prefix().cancelAtomic();
                     // Checks that the 5s written before the section are back, so the final write
                     // starts from them.
                     EXPECT_EQ(t.m_bench.read(0, 8), filled(8, 5));
                     return 1u;
                 }},
                {"a section cancelled and another begun at its state",
                 [](PrefixImplTest &t) {
                     t.prefix().beginAtomic();
                     t.m_bench.write(0, filled(8, 4));
                     t.m_bench.write(0, filled(8, 4));
                     t.prefix().cancelAtomic();
                     t.prefix().beginAtomic();
                     return 1u;
                 },
                 1},
                {"the dirty pages flushed",
                 [](PrefixImplTest &t) {
                     t.prefix().flushDirty(~std::uint64_t(0));
                     return 1u;
                 }},
                {"a reader holding the page while a commit runs",
                 [](PrefixImplTest &t) {
                     auto held = t.prefix().mapRange(0, 8, R);
                     t.m_bench.commit();
                     // The held lock is the committed state's: the write must copy it.
                     t.m_bench.write(0, filled(8, 9));
                     // The held mapping must still show the committed 5 after the 9 was written
                     // beside it.
                     EXPECT_EQ(static_cast<const std::byte *>(held.getBuffer())[0], std::byte(5));
                     return 5u;
                 }},
            };
            for (const auto &change : changes) {
                SCOPED_TRACE(change.m_name);
                m_bench.open();
                m_bench.write(0, filled(8, 1));
                m_bench.commit();
                m_bench.write(0, filled(8, 5));
                // The second write is the one that can be answered from the last hits, which puts
                // the lock into them before the change.
                m_bench.write(0, filled(8, 5));
                const unsigned committed = change.m_change(*this);
                m_bench.write(0, filled(8, 9));
                EXPECT_EQ(m_bench.read(0, 8), filled(8, 9));
                for (int i = 0; i < change.m_open; ++i) {
                    prefix().endAtomic();
                }
                // Runs while the 9s are pending: had the final write landed in the committed lock,
                // the snapshot would show 9 in place of the expected value.
                EXPECT_EQ(PrefixBench::read(*prefix().getSnapshot(std::nullopt), 0, 8), filled(8, committed));
                m_bench.commit();
                m_bench.open();
                // Read from the storage after reopening, so a 9 that went into a lock the commit
                // doesn't know would be missing here.
                EXPECT_EQ(m_bench.read(0, 8), filled(8, 9));
            }
        }

        // A write over a page boundary moves the clean page locks nobody maps to the
        // current state in place: a read at the state they were read at, answered
        // from the last hits, must not get the moved lock, which takes the current
        // state's writes.
        TEST_F(PrefixImplTest, ABoundaryWriteMovingPageLocksInPlaceLeavesNoReadHitAtTheirOldState)
        {
            m_bench.write(0, filled(PAGE, 1));
            m_bench.write(PAGE, filled(PAGE, 2));
            m_bench.commit();
            const std::uint32_t stored = prefix().getStateNum(true);
            // The page is read at its stored state, twice, so the last hits connect that state
            // with this very lock.
            const ResourceLock *page = prefix().mapRange(0, 8, stored, R).lock().get();
            ASSERT_EQ(prefix().mapRange(0, 8, stored, R).lock().get(), page);
            // Four bytes on page 0 and four on page 1. Nobody maps the two clean locks, so they
            // can be moved to the current state instead of being copied.
            m_bench.write(PAGE - 4, filled(8, 3));
            // The boundary lock stands over the moved lock of page 0.
            auto boundary = prefix().mapRange(PAGE - 4, 8, R);
            // Confirms the move happened: the lower half of the boundary lock is the lock read
            // before. Without this the rest of the test would prove nothing.
            ASSERT_EQ(std::dynamic_pointer_cast<BoundaryLock>(boundary.lock())->getLhs().get(), page);
            boundary.release();
            auto old = prefix().mapRange(0, 8, stored, R);
            // A read at the stored state must get another lock, since the old one now takes the
            // current state's writes.
            EXPECT_NE(old.lock().get(), page);
            m_bench.write(0, filled(8, 4));
            const auto *bytes = static_cast<const std::byte *>(old.getBuffer());
            // The 4s just written to page 0 at the current state must not show through a mapping
            // of the stored state.
            EXPECT_EQ(std::vector<std::byte>(bytes, bytes + 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 4));
            EXPECT_EQ(PrefixBench::read(prefix(), 0, 8), filled(8, 4));
        }

        // A page read for the first time enters a lock nothing else looked up, and
        // leaves the mapping epoch where it was; the lock it brings into the
        // recycler may evict the one a last hit names, which is then read again.
        TEST_F(PrefixImplTest, APageEvictedUnderALastHitIsReadAgain)
        {
            constexpr std::uint64_t PAGES = 6;
            for (std::uint64_t p = 0; p < PAGES; ++p) {
                m_bench.write(p * PAGE, filled(PAGE, static_cast<unsigned>(p + 1)));
            }
            m_bench.commit();
            // Reopened so that the recycler holds nothing of the bench's pages and its size after
            // one read is the charge of one page.
            m_bench.open();
            PrefixImpl &prefix = *m_bench.m_prefix;
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            // Room for two pages: each page read later evicts the oldest.
            m_bench.m_recycler.resize(2 * m_bench.m_recycler.size());
            // Answers from page 0's cached lock and leaves it in the last hits. The five reads
            // below bring in more than the two pages there is room for.
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            const std::uint64_t epoch = prefix.getMappingEpoch();
            for (std::uint64_t p = 1; p < PAGES; ++p) {
                EXPECT_EQ(m_bench.read(p * PAGE, 8), filled(8, static_cast<unsigned>(p + 1)));
            }
            // The epoch moves when a mapping made before could be outdated. A first read of other
            // pages outdates none, so it must stand still although page 0 was evicted meanwhile.
            EXPECT_EQ(prefix.getMappingEpoch(), epoch);
            // Page 0's lock is gone: its entry stands expired.
            std::uint32_t found = 0;
            std::shared_ptr<DP_Lock> lock;
            // The lookup still knows the page at this state but gives no lock, because the entry
            // doesn't keep its lock alive. A hit on page 0 must notice this and read the page
            // again.
            ASSERT_TRUE(prefix.getCache().getDPMap().findLock(prefix.getStateNum(false), 0, found, lock));
            EXPECT_EQ(lock, nullptr);
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(0, PAGE), filled(PAGE, 1));
        }

        TEST_F(PrefixImplTest, AReaderRefreshedPastAPageItReadShowsTheNewBytes)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.commit();
            auto reader = m_bench.openReader();
            for (unsigned round = 2; round < 5; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, round - 1));
                EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, round - 1));
                m_bench.write(0, filled(8, round));
                m_bench.commit();
                // The writer's commit alone changes nothing for the reader: until it refreshes, it
                // keeps showing the state it is at.
                EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, round - 1));
                ASSERT_NE(reader->refresh(), 0u);
                // The page is in the reader's last hits from the reads above, so the refresh has
                // to make those hits useless as well as the cached entry.
                EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, round));
            }
        }

        TEST_F(PrefixImplTest, AWideRecordWhoseLastPageAloneChangedIsReadOnceAfterARefresh)
        {
            const std::uint64_t size = 2 * PAGE + 100;
            // The record covers pages 1 and 2 and 100 bytes of page 3; the small record sits at
            // byte 200 of page 3, just outside it.
            m_bench.write(PAGE, PrefixBench::pattern(size, 1));
            m_bench.write(3 * PAGE + 200, filled(8, 1));
            m_bench.commit();
            auto reader = m_bench.openReader();
            auto old = reader->mapRange(PAGE, size, R);
            // A small record sharing the wide record's last page changes alone.
            m_bench.write(3 * PAGE + 200, filled(8, 2));
            m_bench.commit();
            ASSERT_NE(reader->refresh(), 0u);
            auto first = reader->mapRange(PAGE, size, R);
            // The record's own bytes are the same, but its last page has a new version, so the
            // refreshed reader needs a new wide lock. The old one is kept alive to show that it
            // isn't taken again.
            EXPECT_NE(first.lock(), old.lock());
            m_bench.m_reader_storage->clearCalls();
            EXPECT_EQ(PrefixBench::read(*reader, PAGE, size), PrefixBench::pattern(size, 1));
            // Once the new lock exists, further mappings find it without asking the storage. A
            // lookup that saw the last page's newer state as a mismatch would rebuild the lock
            // every time.
            EXPECT_EQ(reader->mapRange(PAGE, size, R).lock(), first.lock());
            EXPECT_EQ(m_bench.m_reader_storage->calls("read"), Calls());
        }

        TEST_F(PrefixImplTest, AReaderRefreshingWhileTheWriterCommitsSeesWholeCommits)
        {
            // Commit k stores k in a page, a wide record and a boundary record.
            constexpr unsigned COMMITS = 40;
            const std::uint64_t wide_size = 2 * PAGE + 100;
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, filled(wide_size, 1));
            m_bench.write(5 * PAGE - 4, filled(8, 1));
            m_bench.commit();
            auto reader = m_bench.openReader();
            // The writer works in a thread of its own while the reader refreshes in the test's
            // thread. Commits may follow a refresh at once, or several may pass between two
            // refreshes, so the reader can skip states.
            std::thread writer([&] {
                for (unsigned k = 2; k <= COMMITS; ++k) {
                    m_bench.write(0, filled(8, k));
                    m_bench.write(PAGE, filled(wide_size, k));
                    m_bench.write(5 * PAGE - 4, filled(8, k));
                    m_bench.commit();
                }
            });
            std::uint32_t state = 1;
            while (state < COMMITS && !HasFailure()) {
                reader->refresh();
                // State k holds the value k in all three records. The number is taken after the
                // refresh and all reads are compared with it, so a commit seen in part shows as a
                // record with another value.
                state = reader->getStateNum(false);
                const auto value = static_cast<unsigned>(state);
                EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, value)) << "state " << state;
                EXPECT_EQ(PrefixBench::read(*reader, PAGE, wide_size), filled(wide_size, value)) << "state " << state;
                EXPECT_EQ(PrefixBench::read(*reader, 5 * PAGE - 4, 8), filled(8, value)) << "state " << state;
            }
            // Reached on every way out of the loop, because its checks don't return early. Leaving
            // the test with the thread unjoined would end the whole program.
            writer.join();
        }

        // A thread holding a mapping changes its page while a commit runs, after the
        // commit wrote the page and let the dirty cache go: the change belongs to the
        // next commit, at that commit's state; the state just committed keeps what
        // it stored.
        TEST_F(PrefixImplTest, APageChangedByAnotherThreadDuringTheCommitGoesIntoTheNextOne)
        {
            // A stored first version, so that the page is written as diffs.
            m_bench.write(PAGE, filled(8, 1));
            m_bench.commit();
            // State 2 is in work, as the commit above stored state 1.
            const std::uint32_t state = prefix().getStateNum(false);
            auto held = prefix().mapRange(PAGE, 8, RW);
            auto *bytes = static_cast<std::byte *>(held.getBuffer());
            bytes[0] = std::byte {2};
            held.modify(bytes, 1);
            // The storage calls this during the commit's flush, when the page is already written.
            // The thread is joined at once, so the change falls at the same point in every run.
            storage().setOnFlush([&] {
                std::thread([&] {
                    bytes[1] = std::byte {3};
                    held.modify(bytes + 1, 1);
                }).join();
            });
            storage().clearCalls();
            // The late change must not fail the commit or be taken into it; the number advances by
            // one as usual.
            EXPECT_EQ(m_bench.commit(), state + 1);
            storage().setOnFlush({});
            // Reads the bytes from the storage itself at a given state, past the prefix's cache,
            // which could hide a wrong version.
            const auto page = [&](std::uint32_t at) {
                const auto contents = storage().contents(PAGE, PAGE, at);
                return std::vector<std::byte>(contents.begin(), contents.begin() + 8);
            };
            auto first = filled(8, 1);
            first[0] = std::byte {2};
            // State 2 holds 2 followed by seven 1s. The 3 set during the flush isn't part of it.
            EXPECT_EQ(page(state), first);
            EXPECT_EQ(m_bench.commit(), state + 2);
            auto second = first;
            second[1] = std::byte {3};
            // One diff for each commit: the second one exists because modify() called during the
            // flush marked the page for the next state.
            EXPECT_EQ(storage().calls("diff"),
                      Calls({"diff 1@" + std::to_string(state), "diff 1@" + std::to_string(state + 1)}));
            EXPECT_EQ(page(state), first);
            EXPECT_EQ(page(state + 1), second);
            // A lookup at the committed state reads what it stored.
            EXPECT_EQ(PrefixBench::read(*prefix().getSnapshot(state), PAGE, 8), first);
            held.release();
            m_bench.open();
            EXPECT_EQ(m_bench.read(PAGE, 8), second);
        }

        // A range written in one transaction, and what a read of the space must show
        // after it, at the next state and after the cache is gone.
        struct Overwrite
        {
            const char *name;
            std::uint64_t address;
            std::uint64_t size;
            unsigned value;
            // Bytes from the start that the write changes; the rest keep what the
            // range holds.
            std::uint64_t changed = ~std::uint64_t {0};
        };

        struct LayoutChange
        {
            const char *name;
            std::vector<Overwrite> steps;
        };

        // Records freed and their space reused in another shape: each step is a
        // transaction. The last one writes bytes equal to what an older lock of the
        // space held, so a diff against that lock instead of the stored version
        // would store nothing of them.
        const std::vector<LayoutChange> &layoutChanges()
        {
            // In the first case pages 2 to 4 get 0xAA with page 4 half filled, then pages 3 to 5
            // get 0xBB, then the first range gets 0xAA again. The first transaction's locks hold
            // 0xAA already, so compared with them nothing changed; compared with the stored 0xBB,
            // pages 3 and 4 did. The second case changes 100 bytes of a wide range, whose pages 4
            // and 5 must still show the 0xBB written by another range. The names become test
            // names, so they must be plain identifiers.
            static const std::vector<LayoutChange> changes = {
                {"ResidualPageWrittenWholeByAnotherWideRange",
                 {{"wide", 2 * PAGE, 2 * PAGE + PAGE / 2, 0xAA},
                  {"wide over the residual page", 3 * PAGE, 3 * PAGE, 0xBB},
                  {"wide again", 2 * PAGE, 2 * PAGE + PAGE / 2, 0xAA}}},
                {"WholePagesWrittenByAnotherWideRange",
                 {{"wide", 2 * PAGE, 4 * PAGE, 0xAA},
                  {"wide from a later page", 4 * PAGE, 3 * PAGE, 0xBB},
                  {"wide again, its head changed", 2 * PAGE, 4 * PAGE, 0xCC, 100}}},
                {"WholePageWrittenThroughItsPageLock",
                 {{"wide", 2 * PAGE, 3 * PAGE, 0xAA},
                  {"small record", 3 * PAGE + 100, 8, 0xCC},
                  {"wide again", 2 * PAGE, 3 * PAGE, 0xAA}}},
                {"PageLockOfAPageLaterInsideAWideRange",
                 {{"small record", 3 * PAGE + 100, 8, 0xCC},
                  {"wide over it", 2 * PAGE, 3 * PAGE, 0xBB},
                  {"small record again", 3 * PAGE + 100, 8, 0xCC}}},
                {"BoundaryRangeOverAPageLaterInsideAWideRange",
                 {{"boundary record", 3 * PAGE - 50, 100, 0xCC},
                  {"wide over its upper page", 3 * PAGE, 2 * PAGE, 0xBB},
                  {"boundary record again", 3 * PAGE - 50, 100, 0xCC}}},
            };
            return changes;
        }

        // GoogleTest finds this by argument type and prints the case's name instead of the raw
        // bytes of the struct.
        void PrintTo(const LayoutChange &change, std::ostream *out)
        {
            *out << change.name;
        }

        struct PrefixImplLayoutTest : PrefixImplTest, ::testing::WithParamInterface<LayoutChange>
        {
        };

        TEST_P(PrefixImplLayoutTest, ReadsShowTheNewestVersionOfEveryPage)
        {
            // Eight pages, enough for the cases, whose ranges end at the latest with page 6.
            std::vector<std::byte> model(8 * PAGE);
            std::vector<std::uint64_t> pages;
            for (const auto &step : GetParam().steps) {
                const std::uint64_t changed = std::min(step.changed, step.size);
                // Mapped with read access because a step may change just the head of its range;
                // the rest must come from the newest versions.
                auto lock = prefix().mapRange(step.address, step.size, RW);
                std::memset(lock.getBuffer(), static_cast<int>(step.value), changed);
                lock.modify(lock.getBuffer(), changed);
                // Lets the mapping go before the commit, so a later step may reuse the lock.
                lock = MemLock();
                m_bench.commit();
                std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(step.address), changed,
                            static_cast<std::byte>(step.value));
                for (std::uint64_t page = step.address / PAGE; page <= (step.address + step.size - 1) / PAGE; ++page) {
                    // Pages touched by several steps are listed more than once, which only repeats
                    // a read.
                    pages.push_back(page);
                }
            }
            // The last range whole, then page by page: through the cache at the
            // next state, then from storage.
            auto expectPages = [&](const char *where) {
                SCOPED_TRACE(where);
                const Overwrite &last = GetParam().steps.back();
                const auto begin = model.begin() + static_cast<std::ptrdiff_t>(last.address);
                // Reads the last range through the same kind of lock that wrote it. The loop below
                // then reads single pages through page locks, which must agree with it.
                EXPECT_EQ(firstDifference(m_bench.read(last.address, last.size),
                                          std::vector<std::byte>(begin, begin + static_cast<std::ptrdiff_t>(last.size))),
                          -1);
                for (const std::uint64_t page : pages) {
                    const auto want = std::vector<std::byte>(model.begin() + static_cast<std::ptrdiff_t>(page * PAGE),
                                                             model.begin() + static_cast<std::ptrdiff_t>((page + 1) * PAGE));
                    EXPECT_EQ(firstDifference(m_bench.read(page * PAGE, PAGE), want), -1) << "page " << page;
                }
            };
            expectPages("cached");
            m_bench.open();
            expectPages("stored");
        }

        // Each case becomes a test of its own, named after the case.
        INSTANTIATE_TEST_SUITE_P(LayoutChanges, PrefixImplLayoutTest, ::testing::ValuesIn(layoutChanges()),
                                 [](const auto &info) { return std::string(info.param.name); });

        TEST_F(PrefixImplTest, AfterARefreshOlderStatesStillFindTheirCachedVersion)
        {
            m_bench.write(3 * PAGE, filled(8, 1));
            m_bench.commit();
            auto reader = m_bench.openReader();
            // Held, so the lock of state 1 stays alive in the reader's cache over the refresh.
            auto old = reader->mapRange(3 * PAGE, 8, R);
            m_bench.write(3 * PAGE, filled(8, 2));
            m_bench.commit();
            ASSERT_NE(reader->refresh(), 0u);
            m_bench.m_reader_storage->clearCalls();
            EXPECT_EQ(PrefixBench::read(*reader, 3 * PAGE, 8), filled(8, 2));
            // Exactly one read, of the version stored at state 2. The cached lock of state 1 must
            // not answer for the new state.
            EXPECT_EQ(m_bench.m_reader_storage->calls("read"), Calls({"read 3+1@2"}));
            std::uint32_t found = 0;
            // A lookup at state 1 still gives the lock held from before, since the refresh adds a
            // newer version and doesn't remove the older one.
            EXPECT_EQ(reader->getCache().findPage(3, 1, R, found), old.lock());
        }

        TEST_F(PrefixImplTest, CleanupAndCloseKeepWhatIsPending)
        {
            m_bench.write(0, filled(8, 1));
            // Cleanup may drop what nothing needs any more, but a page with a change that isn't
            // stored yet has to stay.
            prefix().cleanup();
            ProcessTimer timer("root");
            prefix().close(&timer);
            EXPECT_EQ(storage().calls("close"), Calls({"close"}));
            EXPECT_EQ(timer.getTask().getSubTasks().count("Prefix::close"), 1u);
            // Closing the storage is no commit: the change is neither stored nor thrown away, so
            // its bytes still count as dirty.
            EXPECT_GT(prefix().getDirtySize(), 0u);
        }

        // Locks in the shared recycler over a storage.
        int recycledOver(CacheRecycler &recycler, const BaseStorage *storage)
        {
            int count = 0;
            recycler.forEach([&](std::shared_ptr<ResourceLock> lock) {
                count += &lock->getContext().m_storage == storage ? 1 : 0;
            });
            return count;
        }

        // A prefix gone with no view of it leaves none of its pages in the shared
        // recycler, clean or changed; another prefix's pages stay where they are.
        TEST_F(PrefixImplTest, ADroppedPrefixTakesItsPagesOutOfTheSharedRecycler)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, filled(8, 2));
            m_bench.commit();
            auto reader = m_bench.openReader();
            EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(PAGE, 8), filled(8, 2));
            // A change left uncommitted, so the prefix goes with clean and dirty pages in the
            // recycler.
            m_bench.write(2 * PAGE, filled(8, 3));
            // A view made and dropped before: it holds nothing back.
            {
                auto view = prefix().getSnapshot(std::nullopt);
                EXPECT_EQ(PrefixBench::read(*view, 0, 8), filled(8, 1));
            }
            const BaseStorage *writer_storage = m_bench.m_storage.get();
            // Writer and reader have different storage objects over the same log, which is what
            // tells their locks apart.
            const int reader_locks = recycledOver(m_bench.m_recycler, m_bench.m_reader_storage.get());
            // Pages 0 to 2 at least; without them the zero below would prove nothing.
            ASSERT_GE(recycledOver(m_bench.m_recycler, writer_storage), 3);
            ASSERT_GT(reader_locks, 0);
            m_bench.m_prefix.reset();
            EXPECT_EQ(recycledOver(m_bench.m_recycler, writer_storage), 0);
            // The reader's locks are counted again, as clearing the whole recycler would also give
            // the writer a zero.
            EXPECT_EQ(recycledOver(m_bench.m_recycler, m_bench.m_reader_storage.get()), reader_locks);
            EXPECT_EQ(m_bench.m_dirty.load(), 0u);
            EXPECT_EQ(PrefixBench::read(*reader, 0, 8), filled(8, 1));
            // Reopened, the prefix reads its pages again.
            m_bench.open();
            EXPECT_EQ(m_bench.read(PAGE, 8), filled(8, 2));
        }

        // A page mapped again (a cache hit) is its newest use: under memory pressure
        // the recycler lets the pages used longest ago go first.
        TEST_F(PrefixImplTest, PagesMappedAgainAreTheLastTheRecyclerLetsGo)
        {
            for (unsigned page = 0; page < 4; ++page) {
                m_bench.write(page * PAGE, filled(8, page + 1));
            }
            m_bench.commit();
            m_bench.open();
            for (unsigned page = 0; page < 4; ++page) {
                EXPECT_EQ(m_bench.read(page * PAGE, 8), filled(8, page + 1));
            }
            // One lock for each page read, so a quarter of the total size is the charge of one
            // page.
            ASSERT_EQ(recycledOver(m_bench.m_recycler, m_bench.m_storage.get()), 4);
            const std::uint64_t charge = m_bench.m_recycler.size() / 4;
            // Pages 0 and 1 were read first and would be the oldest. Mapping them again makes
            // pages 2 and 3 the oldest ones, which the resize to two pages must evict.
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(PAGE, 8), filled(8, 2));
            m_bench.m_recycler.resize(2 * charge);
            m_bench.m_storage->clearCalls();
            EXPECT_EQ(m_bench.read(0, 8), filled(8, 1));
            EXPECT_EQ(m_bench.read(PAGE, 8), filled(8, 2));
            // Both pages are still cached, so the storage sees no read.
            EXPECT_EQ(m_bench.m_storage->calls("read").size(), 0u);
            EXPECT_EQ(m_bench.read(2 * PAGE, 8), filled(8, 3));
            // Page 2 had to go and is read again, which shows that the recycler did evict.
            EXPECT_EQ(m_bench.m_storage->calls("read").size(), 1u);
        }

        // A view outliving its prefix's last handle keeps the prefix, and so the
        // pages it shares with the prefix's cache, also those it never read before;
        // they leave the recycler with the view.
        TEST_F(PrefixImplTest, AViewKeepsItsPrefixAndItsPagesUntilItGoes)
        {
            m_bench.write(0, filled(8, 1));
            m_bench.write(PAGE, filled(8, 2));
            m_bench.commit();
            auto view = prefix().getSnapshot(std::nullopt);
            EXPECT_EQ(PrefixBench::read(*view, 0, 8), filled(8, 1));
            const BaseStorage *storage = m_bench.m_storage.get();
            const int before = recycledOver(m_bench.m_recycler, storage);
            ASSERT_GE(before, 2);
            m_bench.m_prefix->close(nullptr);
            // The bench's handle was the last one outside the view. The lock count must not
            // change, as the view still keeps the prefix.
            m_bench.m_prefix.reset();
            EXPECT_EQ(recycledOver(m_bench.m_recycler, storage), before);
            // Read from the recycled locks, not the closed storage.
            m_bench.m_storage->clearCalls();
            EXPECT_EQ(PrefixBench::read(*view, 0, 8), filled(8, 1));
            // The view itself never read page 1. The page comes from the cache the view shares
            // with its prefix, which works though the storage is closed.
            EXPECT_EQ(PrefixBench::read(*view, PAGE, 8), filled(8, 2));
            EXPECT_EQ(m_bench.m_storage->calls("read"), Calls());
            view.reset();
            // With the view the prefix goes too, and takes its pages out of the recycler.
            EXPECT_EQ(recycledOver(m_bench.m_recycler, storage), 0);
        }

        // Boundary and wide records across atomic sections, with mappings held by
        // readers (as persistent objects hold them).
        struct PrefixImplSectionTest : PrefixImplTest
        {
            // Starts at 8152: 40 bytes on page 1 and 60 on page 2. The small records at byte 8 of
            // page 1 and byte 200 of page 2 lie outside it.
            static constexpr std::uint64_t RECORD = 2 * PAGE - 40; // 100 bytes over pages 1 and 2
            static constexpr std::uint64_t ON_PAGE_1 = PAGE + 8;
            static constexpr std::uint64_t ON_PAGE_2 = 2 * PAGE + 200;

            PrefixImplSectionTest()
            {
                m_bench.write(RECORD, filled(100, 1));
                m_bench.write(ON_PAGE_1, filled(8, 1));
                m_bench.write(ON_PAGE_2, filled(8, 1));
                m_bench.commit();
            }

            void expectAfterReopening(std::uint64_t address, const std::vector<std::byte> &bytes)
            {
                // The commit ends the transaction and the reopening drops the cache, so the bytes
                // compared are the stored ones. No section may be open here.
                m_bench.commit();
                m_bench.open();
                EXPECT_EQ(m_bench.read(address, bytes.size()), bytes);
            }
        };

        TEST_F(PrefixImplSectionTest, ARecordWrittenInASectionIsNotHiddenByAnOlderMapping)
        {
            // The mapping keeps the boundary lock of the committed state alive through both
            // sections, so it stays available to lookups that should no longer choose it.
            auto held = prefix().mapRange(RECORD, 100, R);
            prefix().beginAtomic();
            prefix().beginAtomic();
            m_bench.write(RECORD, filled(100, 2));
            prefix().endAtomic();
            // Checked once inside the outer section, after the inner one handed its lock over, and
            // again after the outer one did the same.
            EXPECT_EQ(m_bench.read(RECORD, 100), filled(100, 2));
            prefix().endAtomic();
            EXPECT_EQ(m_bench.read(RECORD, 100), filled(100, 2));
            expectAfterReopening(RECORD, filled(100, 2));
        }

        TEST_F(PrefixImplSectionTest, AReadBesideASectionsCopyIsNotWrittenAfterTheSection)
        {
            // Page 2 changes in the transaction, page 1 in a section: the record's
            // read there stands over both.
            m_bench.open();
            m_bench.write(ON_PAGE_2, filled(8, 2));
            prefix().beginAtomic();
            m_bench.write(ON_PAGE_1, filled(8, 2));
            // The mapping stands on the section's copy of page 1 and on the transaction's copy of
            // page 2, and is still held when the first of them is cancelled.
            auto held = prefix().mapRange(RECORD, 100, R);
            prefix().cancelAtomic();
            // The write must not go through the held lock, as its 40 bytes on page 1 would land in
            // the cancelled copy, be lost, or bring the section's 2s back with them.
            m_bench.write(RECORD, filled(100, 3));
            EXPECT_EQ(m_bench.read(ON_PAGE_1, 8), filled(8, 1));
            expectAfterReopening(RECORD, filled(100, 3));
        }

        TEST_F(PrefixImplSectionTest, AReadInAnInnerSectionWrittenInTheOuterOneIsHandedOver)
        {
            m_bench.open();
            prefix().beginAtomic();
            m_bench.write(ON_PAGE_1, filled(8, 2));
            m_bench.write(ON_PAGE_2, filled(8, 2));
            prefix().beginAtomic();
            // Made in the inner section over two pages that the outer one changed. The cancel of
            // the inner section has nothing of its own to undo in them.
            auto held = prefix().mapRange(RECORD, 100, R);
            prefix().cancelAtomic();
            // Written in the outer section while the inner section's mapping is held. The record
            // must join the outer section's changes, so that ending it hands them to the
            // transaction.
            m_bench.write(RECORD, filled(100, 3));
            prefix().endAtomic();
            EXPECT_EQ(m_bench.read(RECORD, 100), filled(100, 3));
            held.release();
            expectAfterReopening(RECORD, filled(100, 3));
        }

        TEST_F(PrefixImplSectionTest, AWideRecordRebuiltInASectionWritesItsResidualAfterwards)
        {
            // 2.5 pages from page 4; a small record beside its residual part.
            const std::uint64_t wide = 4 * PAGE;
            // Byte 3000 of page 6. The wide record fills that page up to byte 2048, so both share
            // it without overlapping.
            const std::uint64_t beside = 6 * PAGE + 3000;
            auto v1 = PrefixBench::pattern(2 * PAGE + PAGE / 2, 1);
            m_bench.write(wide, v1);
            m_bench.write(beside, filled(8, 1));
            m_bench.commit();
            // Written, stored by a limited flush and evicted within the transaction.
            v1[10] ^= std::byte {0xFF};
            m_bench.write(wide, v1);
            // Stores the changed record before any commit, and the clear below then drops its
            // locks. The next mapping has to rebuild the record from versions stored in the
            // transaction still in work.
            prefix().flushDirty(std::uint64_t {1} << 40);
            m_bench.m_recycler.clear();
            prefix().beginAtomic();
            m_bench.write(beside, filled(8, 2));
            // Rebuilt inside the section, the record takes its last part from the section's copy
            // of page 6, which the cancel then throws away.
            auto held = prefix().mapRange(wide, v1.size(), R);
            prefix().cancelAtomic();
            auto v2 = v1;
            // Only the last 100 bytes change, all of them on page 6. They must reach the
            // transaction's page and not the cancelled copy the held mapping stands on.
            std::fill(v2.end() - 100, v2.end(), std::byte {0x77});
            m_bench.write(wide, v2);
            expectAfterReopening(wide, v2);
            // The small record must be back at 1: writing the wide record's last part must not
            // carry the cancelled 2 along.
            EXPECT_EQ(m_bench.read(beside, 8), filled(8, 1));
        }

        // The innermost of a model's open sections (their images at their start,
        // innermost last) approved or cancelled at random: a cancel brings the
        // model back and may begin a new section at once, at the state the
        // cancelled one read at.
        template <typename Image>
        void endSection(PrefixImpl &prefix, std::vector<Image> &sections, Image &current, std::mt19937 &rng)
        {
            // An approval keeps the current image and drops the saved one; a cancel goes back to
            // the saved one. The stack must not be empty, and its size keeps matching the number
            // of open sections.
            if (rng() % 2 == 0) {
                prefix.endAtomic();
                sections.pop_back();
                return;
            }
            prefix.cancelAtomic();
            current = sections.back();
            sections.pop_back();
            if (rng() % 2 == 0) {
                prefix.beginAtomic();
                sections.push_back(current);
            }
        }

        // Seeded walks of reads, writes, commits, sections (approved, cancelled, and
        // cancelled with a new one begun at once), dirty flushes, cleanups, snapshot
        // reads and a reader's refreshes, some mappings held across steps, with a
        // recycler small enough to evict: every read must show what a plain model of
        // the pages holds, and each commit what a reader opened then reads.
        TEST(PrefixImplModelTest, ReadsMatchAPlainModelOfThePages)
        {
            using Image = std::vector<std::vector<std::byte>>;
            // The assertion leaves just this lambda, so the walk goes on after a failed
            // comparison.
            auto expectPages = [](Prefix &prefix, const Image &image, const char *what) {
                for (std::uint64_t q = 0; q < image.size(); ++q) {
                    ASSERT_EQ(PrefixBench::read(prefix, q * PAGE, PAGE), image[q]) << what << ", page " << q;
                }
            };
            // Seeds 17 to 20 walk over 40 pages; below that, odd seeds use 4 and even seeds 2.
            for (unsigned seed = 1; seed <= 20; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                // Over two or four pages the kept hits rarely leave; over forty,
                // pages share their slot of the hits and push each other out.
                const std::uint64_t PAGES = seed > 16 ? 40 : seed % 2 ? 4 : 2;
                std::mt19937 rng(seed);
                auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
                // Room for one page less than the walk uses, so its pages can't all stay cached.
                PrefixBench bench(PAGE, (PAGES - 1) * PAGE);
                Image current(PAGES);
                for (std::uint64_t p = 0; p < PAGES; ++p) {
                    current[p] = filled(PAGE, static_cast<unsigned>(p + 1));
                    bench.write(p * PAGE, current[p]);
                }
                bench.commit();
                std::map<std::uint32_t, Image> committed;
                // Keyed by committed state number, so snapshots and the reader can be compared
                // with the state they report. A commit that stores nothing writes the same image
                // to the same key.
                committed[bench.m_prefix->getStateNum(true)] = current;
                // The image at each open section's start, innermost last.
                std::vector<Image> sections;
                auto reader = bench.openReader();
                std::vector<MemLock> held;
                unsigned next_value = 10;
                for (int step = 0; step < 600; ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    PrefixImpl &prefix = *bench.m_prefix;
                    const std::uint64_t page = pick(static_cast<unsigned>(PAGES));
                    // Starts are multiples of 8, so the 8 bytes stay within one page: the last
                    // start, 4088, ends exactly at 4096.
                    const std::uint64_t at = page * PAGE + pick(PAGE / 8) * 8;
                    const auto off = static_cast<std::ptrdiff_t>(at % PAGE);
                    // An operation whose condition doesn't hold falls through to the last branch.
                    // A commit drawn with a section open, for example, drops a held mapping
                    // instead.
                    const unsigned op = pick(14);
                    if (op < 4) {
                        auto lock = prefix.mapRange(at, 8, R);
                        const auto *b = static_cast<const std::byte *>(lock.getBuffer());
                        ASSERT_EQ(std::vector<std::byte>(b, b + 8),
                                  std::vector<std::byte>(current[page].begin() + off, current[page].begin() + off + 8));
                        if (pick(2) == 0) {
                            // Kept for later steps, which forces writes to the page to copy it
                            // while the mapping lives.
                            held.push_back(std::move(lock));
                        }
                    } else if (op < 7) {
                        const auto bytes = filled(8, next_value++ & 0xFF);
                        bench.write(at, bytes);
                        std::copy(bytes.begin(), bytes.end(), current[page].begin() + off);
                    } else if (op == 7 && sections.empty()) {
                        expectPages(prefix, current, "before a commit");
                        bench.commit();
                        committed[prefix.getStateNum(true)] = current;
                        // A reader opened now has an empty cache and no sections, so it shows what
                        // the commit really stored.
                        auto opened = bench.openReader();
                        expectPages(*opened, current, "opened after a commit");
                    } else if (op == 8 && sections.size() < 2) {
                        prefix.beginAtomic();
                        sections.push_back(current);
                    } else if (op == 9 && !sections.empty()) {
                        endSection(prefix, sections, current, rng);
                    } else if (op == 10 && sections.empty()) {
                        // A limit of zero, one or two pages. The flush changes where the pages
                        // are, never what a read shows, so the image isn't touched.
                        prefix.flushDirty(pick(3) * PAGE);
                        prefix.cleanup();
                    } else if (op == 11) {
                        // A committed state through a snapshot, read twice; the head read
                        // right after must still show the head.
                        auto it = committed.begin();
                        std::advance(it, pick(static_cast<unsigned>(committed.size())));
                        auto view = prefix.getSnapshot(it->first);
                        // The second read can be answered from the last hits of the snapshot's
                        // state. The read of the prefix after it must not be.
                        for (int twice = 0; twice < 2; ++twice) {
                            ASSERT_EQ(PrefixBench::read(*view, page * PAGE, PAGE), it->second[page]);
                        }
                        ASSERT_EQ(PrefixBench::read(prefix, page * PAGE, PAGE), current[page]);
                    } else if (op == 12) {
                        if (pick(2) == 0) {
                            reader->refresh();
                        }
                        // at() throws if the reader reports a state no commit recorded, so this
                        // also checks the number. Without a refresh the reader stays at an older
                        // state.
                        const auto &image = committed.at(reader->getStateNum(false));
                        for (int twice = 0; twice < 2; ++twice) {
                            ASSERT_EQ(PrefixBench::read(*reader, page * PAGE, PAGE), image[page]);
                        }
                    } else if (!held.empty()) {
                        held.erase(held.begin() + pick(static_cast<unsigned>(held.size())));
                    }
                }
                // Mappings go before their sections. The images needn't follow the cancels, since
                // nothing is compared any more.
                held.clear();
                while (!sections.empty()) {
                    bench.m_prefix->cancelAtomic();
                    sections.pop_back();
                }
            }
        }


        // Seeded walks as above over records of every kind of mapping: single-page
        // ones, ones over a page boundary, a wide record whose last page it shares
        // with single-page records behind it, and a wide record of whole pages;
        // each record always mapped whole, a wide one changed in part. The last
        // page hits answer reads and writes of pages that boundary and wide
        // mappings also reach: every read must show what a plain model of the
        // bytes holds, through commits, sections, dirty flushes, cleanups,
        // snapshots, a reader's refreshes and mappings held across steps. While
        // the mapping epoch stands, every mapping held from before shows what
        // mapping its record again shows.
        TEST(PrefixImplModelTest, RecordsOfEveryMappingKindMatchAPlainModel)
        {
            struct Record
            {
                std::uint64_t m_address;
                std::uint64_t m_size;
            };
            std::vector<Record> records;
            // Six 8-byte records on each of pages 0, 1, 2 and 5, close together so that many
            // records share a page lock.
            for (std::uint64_t k = 0; k < 6; ++k) {
                records.push_back({8 * k, 8});
                records.push_back({PAGE + 64 + 8 * k, 8});
                records.push_back({2 * PAGE + 16 + 8 * k, 8});
                records.push_back({5 * PAGE + 200 + 8 * k, 8});
            }
            records.push_back({PAGE - 4, 8});
            // Ends 12 bytes into page 2, before the small records that begin at byte 16. The wide
            // record after it ends at byte 200 of page 5, exactly where the small ones of that
            // page begin.
            records.push_back({2 * PAGE - 12, 24});
            records.push_back({3 * PAGE, 2 * PAGE + 200});
            records.push_back({6 * PAGE, 2 * PAGE});
            constexpr std::uint64_t PAGES = 8;
            using Image = std::vector<std::byte>;
            auto slice = [](const Image &image, const Record &r) {
                return Image(image.begin() + static_cast<std::ptrdiff_t>(r.m_address),
                             image.begin() + static_cast<std::ptrdiff_t>(r.m_address + r.m_size));
            };
            // Records are compared whole, in the way they were mapped for writing; bytes between
            // them belong to no record and are left out.
            auto expectAll = [&](Prefix &prefix, const Image &image, const char *what) {
                for (const Record &r : records) {
                    ASSERT_EQ(PrefixBench::read(prefix, r.m_address, r.m_size), slice(image, r))
                        << what << ", record at " << r.m_address;
                }
            };
            for (unsigned seed = 1; seed <= 12; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                std::mt19937 rng(seed);
                auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
                // Small enough to evict: a few pages, or room for everything.
                PrefixBench bench(PAGE, seed % 3 == 0 ? (std::uint64_t {64} << 20) : (3 + seed % 4) * PAGE);
                // The pattern fills all eight pages of the image although just the records are
                // written. The comparisons look at nothing else.
                Image current = PrefixBench::pattern(PAGES * PAGE, seed);
                for (const Record &r : records) {
                    bench.write(r.m_address, slice(current, r));
                }
                bench.commit();
                std::map<std::uint32_t, Image> committed;
                committed[bench.m_prefix->getStateNum(true)] = current;
                std::vector<Image> sections;
                auto reader = bench.openReader();
                std::vector<MemLock> held;
                // Per held mapping: its record and the epoch it was made at.
                std::vector<std::pair<std::size_t, std::uint64_t>> held_at;
                // The record's index comes from its address, so r must be an element of records
                // and not a copy. The two lists are filled and erased together, entry by entry.
                auto hold = [&](MemLock lock, const Record &r, std::uint64_t epoch) {
                    held.push_back(std::move(lock));
                    held_at.emplace_back(static_cast<std::size_t>(&r - records.data()), epoch);
                };
                unsigned next_value = 10;
                for (int step = 0; step < 400; ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    PrefixImpl &prefix = *bench.m_prefix;
                    const Record &r = records[pick(records.size())];
                    const unsigned op = static_cast<unsigned>(pick(14));
                    if (op < 4) {
                        auto lock = prefix.mapRange(r.m_address, r.m_size, R);
                        // Taken after the mapping, because making the mapping can itself move the
                        // epoch.
                        const std::uint64_t epoch = prefix.getMappingEpoch();
                        const auto *b = static_cast<const std::byte *>(lock.getBuffer());
                        ASSERT_EQ(Image(b, b + r.m_size), slice(current, r)) << "record at " << r.m_address;
                        if (pick(3) == 0) {
                            hold(std::move(lock), r, epoch);
                        }
                    } else if (op < 8) {
                        // A part of the record, or all of it; marked as changed alone.
                        const std::uint64_t from = r.m_size > 8 && pick(2) ? pick(r.m_size - 8) : 0;
                        // A record of 8 bytes is written whole. For the 24-byte one, a start drawn
                        // from 0 to 15 leaves room for 8 bytes, and a start of 0 may stand for the
                        // whole record.
                        const std::uint64_t length = from == 0 && pick(2) ? r.m_size : std::min<std::uint64_t>(8, r.m_size - from);
                        auto lock = prefix.mapRange(r.m_address, r.m_size, RW);
                        const std::uint64_t epoch = prefix.getMappingEpoch();
                        auto *b = static_cast<std::byte *>(lock.getBuffer());
                        const auto value = static_cast<std::byte>(next_value++ & 0xFF);
                        std::fill(b + from, b + from + length, value);
                        // Only the changed part is marked, so a write that marks too little in a
                        // wide or boundary lock would be missing after the commit.
                        lock.modify(b + from, length);
                        std::fill(current.begin() + static_cast<std::ptrdiff_t>(r.m_address + from),
                                  current.begin() + static_cast<std::ptrdiff_t>(r.m_address + from + length), value);
                        if (pick(4) == 0) {
                            hold(std::move(lock), r, epoch);
                        }
                    } else if (op == 8 && sections.empty()) {
                        expectAll(prefix, current, "before a commit");
                        bench.commit();
                        committed[prefix.getStateNum(true)] = current;
                        auto opened = bench.openReader();
                        expectAll(*opened, current, "opened after a commit");
                    } else if (op == 9 && sections.size() < 2) {
                        prefix.beginAtomic();
                        sections.push_back(current);
                    } else if (op == 10 && !sections.empty()) {
                        endSection(prefix, sections, current, rng);
                    } else if (op == 11 && sections.empty()) {
                        prefix.flushDirty(pick(4) * PAGE);
                        prefix.cleanup();
                    } else if (op == 12) {
                        auto it = committed.begin();
                        std::advance(it, static_cast<std::ptrdiff_t>(pick(committed.size())));
                        auto view = prefix.getSnapshot(it->first);
                        // Twice, so that the second read may be answered by what the first one
                        // left behind; the prefix's own record is read straight after.
                        for (int twice = 0; twice < 2; ++twice) {
                            ASSERT_EQ(PrefixBench::read(*view, r.m_address, r.m_size), slice(it->second, r))
                                << "snapshot " << it->first << ", record at " << r.m_address;
                        }
                        ASSERT_EQ(PrefixBench::read(prefix, r.m_address, r.m_size), slice(current, r));
                    } else if (op == 13) {
                        if (pick(2) == 0) {
                            reader->refresh();
                        }
                        const auto &image = committed.at(reader->getStateNum(false));
                        for (int twice = 0; twice < 2; ++twice) {
                            ASSERT_EQ(PrefixBench::read(*reader, r.m_address, r.m_size), slice(image, r))
                                << "reader at " << reader->getStateNum(false) << ", record at " << r.m_address;
                        }
                    } else if (!held.empty()) {
                        const auto at = static_cast<std::ptrdiff_t>(pick(held.size()));
                        held.erase(held.begin() + at);
                        held_at.erase(held_at.begin() + at);
                    }
                    for (std::size_t i = 0; i < held.size(); ++i) {
                        // A moved epoch means the mapping may be outdated, and nothing is claimed
                        // about it then. The epoch is asked for each entry, as the comparison
                        // below maps records itself.
                        if (held_at[i].second != prefix.getMappingEpoch()) {
                            continue;
                        }
                        const Record &h = records[held_at[i].first];
                        const auto *b = static_cast<const std::byte *>(held[i].getBuffer());
                        // Compares the held buffer with a new mapping of the same record: while
                        // the epoch stands, a caller may keep using the first instead of asking
                        // for the second.
                        ASSERT_EQ(Image(b, b + h.m_size), PrefixBench::read(prefix, h.m_address, h.m_size))
                            << "held mapping of the record at " << h.m_address;
                    }
                }
                held.clear();
                while (!sections.empty()) {
                    bench.m_prefix->cancelAtomic();
                    sections.pop_back();
                }
            }
        }


        // Seeded walks where mappings held across steps are written through again
        // while the mapping epoch stands, as a tree's node cache does: such a write
        // must land where mapping the record again would, so every read after it
        // shows it. Pages never stored get their first lock inside sections, by
        // whole-page writes and next to older copies marked missing by commits,
        // under a recycler small enough to evict; a reader refreshes beside.
        TEST(PrefixImplModelTest, HeldMappingsWrittenWhileTheEpochStandsMatchAPlainModel)
        {
            struct Record
            {
                std::uint64_t m_address;
                std::uint64_t m_size;
                // Such a record is mapped for writing without read access and must therefore be
                // filled completely each time.
                bool m_whole_page;
            };
            std::vector<Record> records;
            // Pages 0-3 stored at the start, 8-11 never stored before the walk.
            for (std::uint64_t base : {std::uint64_t {0}, std::uint64_t {8}}) {
                for (std::uint64_t k = 0; k < 4; ++k) {
                    records.push_back({(base + k) * PAGE + 32 + 16 * k, 16, false});
                    records.push_back({(base + k) * PAGE + 1024, 8, false});
                }
                // One record crosses from the group's first page to its second, another from its
                // third to its fourth. The whole-page records lie on pages 5 and 13, apart from
                // the rest.
                records.push_back({(base + 1) * PAGE - 4, 8, false});
                records.push_back({(base + 3) * PAGE - 20, 40, false});
                records.push_back({(base + 5) * PAGE, PAGE, true});
            }
            constexpr std::uint64_t PAGES = 14;
            using Image = std::vector<std::byte>;
            auto slice = [](const Image &image, const Record &r) {
                return Image(image.begin() + static_cast<std::ptrdiff_t>(r.m_address),
                             image.begin() + static_cast<std::ptrdiff_t>(r.m_address + r.m_size));
            };
            // A page never stored has no bytes to read: only pages written are read.
            using Born = std::vector<char>;
            // No record is longer than a page, so looking at the pages of its first and last byte
            // is enough.
            auto readable = [](const Born &born, const Record &r) {
                return born[r.m_address / PAGE] && born[(r.m_address + r.m_size - 1) / PAGE];
            };
            auto expectAll = [&](Prefix &prefix, const Image &image, const Born &born, const char *what) {
                for (const Record &r : records) {
                    if (!readable(born, r)) {
                        continue;
                    }
                    ASSERT_EQ(PrefixBench::read(prefix, r.m_address, r.m_size), slice(image, r))
                        << what << ", record at " << r.m_address;
                }
            };
            // A mapping kept across steps with the epoch at which it was made; it may be used as
            // long as the prefix reports the same one.
            struct Held
            {
                MemLock m_lock;
                std::size_t m_record;
                std::uint64_t m_epoch;
                // Set for mappings made with write access, the only ones a later step may write
                // through.
                bool m_write;
            };
            for (unsigned seed = 1; seed <= 16; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                std::mt19937 rng(seed);
                auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
                PrefixBench bench(PAGE, seed % 4 == 0 ? (std::uint64_t {64} << 20) : (2 + seed % 3) * PAGE);
                Image current(PAGES * PAGE);
                Born born(PAGES);
                const Image start = PrefixBench::pattern(PAGES * PAGE, seed);
                for (const Record &r : records) {
                    // Selects the records of the first group, on pages 0 to 3 and 5. Those from
                    // page 8 on stay unwritten for the walk.
                    if (r.m_address < 6 * PAGE) {
                        bench.write(r.m_address, slice(start, r));
                        std::copy(start.begin() + static_cast<std::ptrdiff_t>(r.m_address),
                                  start.begin() + static_cast<std::ptrdiff_t>(r.m_address + r.m_size),
                                  current.begin() + static_cast<std::ptrdiff_t>(r.m_address));
                        // Marks the pages of the first and the last byte, which differ for a
                        // record over a boundary.
                        born[r.m_address / PAGE] = born[(r.m_address + r.m_size - 1) / PAGE] = 1;
                    }
                }
                bench.commit();
                // The written pages are kept with each image: a snapshot of an early state can't
                // read a page first stored later.
                std::map<std::uint32_t, std::pair<Image, Born>> committed;
                committed[bench.m_prefix->getStateNum(true)] = {current, born};
                std::vector<std::pair<Image, Born>> sections;
                auto reader = bench.openReader();
                std::vector<Held> held;
                unsigned next_value = 10;
                // Changes the mapping and the model alike and marks the pages touched as written.
                // A boundary record filled on one side marks that side alone, so it isn't read
                // until the other page is written as well.
                auto fill = [&](std::byte *b, const Record &r, std::uint64_t from, std::uint64_t length) {
                    const auto value = static_cast<std::byte>(next_value++ & 0xFF);
                    std::fill(b + from, b + from + length, value);
                    std::fill(current.begin() + static_cast<std::ptrdiff_t>(r.m_address + from),
                              current.begin() + static_cast<std::ptrdiff_t>(r.m_address + from + length), value);
                    born[(r.m_address + from) / PAGE] = born[(r.m_address + from + length - 1) / PAGE] = 1;
                };
                for (int step = 0; step < 300; ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    PrefixImpl &prefix = *bench.m_prefix;
                    const std::size_t ri = pick(records.size());
                    const Record &r = records[ri];
                    const unsigned op = static_cast<unsigned>(pick(15));
                    // A record that can't be read yet falls through to the next branch and is
                    // written instead, which is how the unwritten pages get their first locks.
                    if (op < 3 && readable(born, r)) {
                        auto lock = prefix.mapRange(r.m_address, r.m_size, R);
                        const auto *b = static_cast<const std::byte *>(lock.getBuffer());
                        ASSERT_EQ(Image(b, b + r.m_size), slice(current, r)) << "record at " << r.m_address;
                        if (pick(2) == 0) {
                            held.push_back({std::move(lock), ri, prefix.getMappingEpoch(), false});
                        }
                    } else if (op < 6) {
                        // A whole-page record is overwritten whole without reading it.
                        auto lock = prefix.mapRange(r.m_address, r.m_size, r.m_whole_page ? W : RW);
                        auto *b = static_cast<std::byte *>(lock.getBuffer());
                        const std::uint64_t from = r.m_whole_page ? 0 : pick(r.m_size / 2);
                        // The part starts in the record's first half and ends inside it: for 16
                        // bytes, a start of 5 gives a length of 1 to 11.
                        const std::uint64_t length = r.m_whole_page ? r.m_size : 1 + pick(r.m_size - from);
                        fill(b, r, from, length);
                        lock.modify(b + from, length);
                        if (pick(2) == 0) {
                            held.push_back({std::move(lock), ri, prefix.getMappingEpoch(), true});
                        }
                    } else if (op < 8) {
                        // Written through a mapping kept from before, while nothing moved the epoch.
                        std::vector<std::size_t> live;
                        for (std::size_t i = 0; i < held.size(); ++i) {
                            // Just mappings with write access and an unchanged epoch qualify;
                            // writing through an outdated one could change a committed state's
                            // lock or one nobody reads.
                            if (held[i].m_write && held[i].m_epoch == prefix.getMappingEpoch()) {
                                live.push_back(i);
                            }
                        }
                        if (!live.empty()) {
                            Held &h = held[live[pick(live.size())]];
                            const Record &hr = records[h.m_record];
                            auto *b = static_cast<std::byte *>(h.m_lock.getBuffer());
                            const std::uint64_t from = pick(hr.m_size);
                            fill(b, hr, from, 1);
                            // One byte is changed and marked without mapping the record again. If
                            // the kept lock weren't the current one, the checks that follow in
                            // this walk would miss the byte.
                            h.m_lock.modify(b + from, 1);
                        }
                    } else if (op == 8 && sections.empty()) {
                        expectAll(prefix, current, born, "before a commit");
                        bench.commit();
                        committed[prefix.getStateNum(true)] = {current, born};
                        auto opened = bench.openReader();
                        expectAll(*opened, current, born, "opened after a commit");
                    } else if (op == 9 && sections.size() < 2) {
                        prefix.beginAtomic();
                        sections.emplace_back(current, born);
                    } else if (op == 10 && !sections.empty()) {
                        if (pick(2) == 0) {
                            prefix.endAtomic();
                        } else {
                            prefix.cancelAtomic();
                            // The set of written pages goes back with the bytes: a page first
                            // written in the cancelled section has no contents to read again.
                            std::tie(current, born) = sections.back();
                        }
                        sections.pop_back();
                    } else if (op == 11 && sections.empty()) {
                        prefix.flushDirty(pick(3) * PAGE);
                        prefix.cleanup();
                    } else if (op == 12) {
                        auto it = committed.begin();
                        std::advance(it, static_cast<std::ptrdiff_t>(pick(committed.size())));
                        if (!readable(it->second.second, r)) {
                            // Leaves the step, and with it the check of the held mappings, since
                            // the state chosen doesn't hold all of the record's pages.
                            continue;
                        }
                        auto view = prefix.getSnapshot(it->first);
                        ASSERT_EQ(PrefixBench::read(*view, r.m_address, r.m_size), slice(it->second.first, r))
                            << "snapshot " << it->first << ", record at " << r.m_address;
                        ASSERT_EQ(PrefixBench::read(prefix, r.m_address, r.m_size), slice(current, r));
                    } else if (op == 13) {
                        if (pick(2) == 0) {
                            reader->refresh();
                        }
                        const auto &[image, was_born] = committed.at(reader->getStateNum(false));
                        if (!readable(was_born, r)) {
                            continue;
                        }
                        ASSERT_EQ(PrefixBench::read(*reader, r.m_address, r.m_size), slice(image, r))
                            << "reader at " << reader->getStateNum(false) << ", record at " << r.m_address;
                    } else if (!held.empty()) {
                        held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick(held.size())));
                    }
                    // After each step that gets here, every mapping whose epoch still stands must
                    // show the model's bytes, including those written since through other mappings
                    // of the same pages.
                    for (const Held &h : held) {
                        if (h.m_epoch != prefix.getMappingEpoch()) {
                            continue;
                        }
                        const Record &hr = records[h.m_record];
                        const auto *b = static_cast<const std::byte *>(h.m_lock.getBuffer());
                        ASSERT_EQ(Image(b, b + hr.m_size), slice(current, hr))
                            << "held mapping of the record at " << hr.m_address;
                    }
                }
                // Runs with the sections still open, so it compares the innermost view of the
                // pages before the cancels take it back.
                expectAll(*bench.m_prefix, current, born, "at the end");
                held.clear();
                while (!sections.empty()) {
                    bench.m_prefix->cancelAtomic();
                    sections.pop_back();
                }
            }
        }

    }
}
