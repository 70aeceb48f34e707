/*
 * Exercises a cache of page, wide and boundary locks over a versioned storage that logs its calls
 * as strings, so a test can compare both the locks it gets and the exact reads, writes and diffs
 * that reached storage. The base fixture shares one log, one storage, one recycler and one dirty
 * counter with the cache; store() fills the storage and clears the log, and then cached() or
 * written() puts locks into the cache. Lookups take a state number and report the state of the hit
 * through an out parameter. Two derived fixtures add range helpers and volatile pages; the atomic
 * tests open a section with beginAtomic and close it with merge, rollback or release. Weak
 * pointers, resets and m_recycler.clear() control who still owns a lock, since ownership decides
 * whether an entry can move, stay or expire.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixCache.hpp"
#include "support/VersionedBench.hpp"
#include "support/VersionedStorage.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedLog;
        using test::VersionedStorage;
        using Calls = std::vector<std::string>;

        // Page numbers times this give byte positions: page 2 starts at 8192. The log is built
        // with the same size, so page numbers in its strings match those passed to the cache.
        constexpr std::uint64_t PAGE = 4096;
        const auto R = FlagSet<AccessOptions>(AccessOptions::read);
        const auto W = FlagSet<AccessOptions>(AccessOptions::write);
        const auto RW = AccessOptions::read | AccessOptions::write;
        // Marks a lock as volatile, that is, owned by an atomic section. Creating a page with it
        // while no section is open throws, so the tests call beginAtomic first.
        const auto NO_FLUSH = FlagSet<AccessOptions>(AccessOptions::no_flush);

        std::vector<std::byte> filled(std::uint64_t size, unsigned value)
        {
            return std::vector<std::byte>(size, static_cast<std::byte>(value));
        }

        // A size of 0 means up to the end of the lock. With offset 0 and size 2 * PAGE, a wide
        // lock of 2 * PAGE + 100 bytes yields its first 8192 bytes and leaves out the 100 in the
        // tail.
        std::vector<std::byte> bytesOf(const ResourceLock &lock, std::uint64_t offset = 0, std::uint64_t size = 0)
        {
            return std::vector<std::byte>(lock.getBuffer() + offset,
                                          lock.getBuffer() + (size ? offset + size : lock.size()));
        }

        struct PrefixCacheTest : ::testing::Test
        {
            // Members are built in this order and destroyed in reverse, so the cache goes first,
            // while the storage, recycler and counter it was given still exist. Keep the cache
            // last.
            std::shared_ptr<VersionedLog> m_log = std::make_shared<VersionedLog>(PAGE);
            VersionedStorage m_storage {m_log};
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler {std::uint64_t {1} << 30, m_dirty};
            PrefixCache m_cache {m_storage, &m_recycler, &m_dirty};

            // Stores whole pages committed at the state.
            void store(std::uint64_t page_num, std::uint32_t state_num, const std::vector<std::byte> &bytes)
            {
                // The argument is const, so the storage is handed a mutable copy that lives until
                // the call returns.
                auto copy = bytes;
                m_storage.write(page_num * PAGE, state_num, copy.size(), copy.data());
                m_storage.flush(nullptr);
                // Clearing comes last, so the set-up write does not show up in the calls a test
                // compares later.
                m_storage.clearCalls();
            }

            // A page lock read from storage at the state and entered at it.
            std::shared_ptr<DP_Lock> cached(std::uint64_t page_num, std::uint32_t state_num)
            {
                // The second argument is the state to read from and the third the state to write
                // at, with 0 for the one that does not apply. written() below passes them the
                // other way round, and (2, 3, 5, RW) reads page 2 at state 3 to write it at state
                // 5.
                return m_cache.createPage(page_num, state_num, 0, R, nullptr);
            }

            // A page lock created at the state (a zero page), dirty.
            std::shared_ptr<DP_Lock> written(std::uint64_t page_num, std::uint32_t state_num, unsigned value,
                                             FlagSet<AccessOptions> extra = {})
            {
                auto lock = m_cache.createPage(page_num, 0, state_num, W | AccessOptions::create | extra, nullptr);
                std::memset(lock->getBuffer(), static_cast<int>(value), PAGE);
                // Filling the buffer does not by itself queue the page for storage; this call
                // does. A caller may drop the returned pointer afterwards: FlushDirtyWithALimit
                // does so and both pages are still flushed.
                lock->setDirty();
                return lock;
            }

            std::shared_ptr<DP_Lock> find(std::uint64_t page_num, std::uint32_t state_num,
                                          FlagSet<AccessOptions> access, std::uint32_t &found)
            {
                // On a miss the out parameter keeps its old value, so a test has to look at the
                // returned pointer before it relies on the state.
                return m_cache.findPage(page_num, state_num, access, found);
            }

            Calls storageWrites() const
            {
                Calls all;
                for (const auto &call : m_storage.calls()) {
                    // Searching backwards from position 0 can match at position 0 alone, which
                    // makes this a prefix test. It keeps entries such as "write 1+1@1" (first
                    // page, page count, state) and "diff 5@1" (page, state) and drops reads.
                    if (call.rfind("write", 0) == 0 || call.rfind("diff", 0) == 0) {
                        all.push_back(call);
                    }
                }
                return all;
            }
        };

        // Pages.

        TEST_F(PrefixCacheTest, FindPageLookups)
        {
            store(1, 3, filled(PAGE, 3));
            store(1, 9, filled(PAGE, 9));
            auto at3 = cached(1, 3);
            auto at9 = cached(1, 9);
            // No lock here has state 77, so finding it unchanged after the first lookup proves
            // that a miss leaves it alone.
            std::uint32_t found = 77;
            EXPECT_EQ(find(2, 9, R, found), nullptr);
            EXPECT_EQ(found, 77u);
            // A lookup returns the newest version that is not newer than the state asked for. With
            // versions 3 and 9, state 7 gives 3 and state 20 gives 9, while state 2 lies before
            // both and gives nothing.
            EXPECT_EQ(find(1, 7, R, found), at3);
            EXPECT_EQ(found, 3u);
            EXPECT_EQ(find(1, 20, R, found), at9);
            EXPECT_EQ(found, 9u);
            EXPECT_EQ(find(1, 2, R, found), nullptr);
        }

        TEST_F(PrefixCacheTest, WriteAtANewerStateMovesAnUnusedCleanLockInPlace)
        {
            store(1, 3, filled(PAGE, 3));
            // The returned pointer dies at the end of this statement, so the recycler is what
            // keeps the lock alive. That is what makes it unused: clean, and held by no one
            // outside the recycler.
            std::weak_ptr<DP_Lock> weak = cached(1, 3);
            ASSERT_TRUE(weak.lock()->isRecycled());
            std::uint32_t found = 0;
            auto lock = find(1, 5, RW, found);
            // The same object comes back with its state changed from 3 to 5, already dirty, so no
            // second buffer is made for the write.
            EXPECT_EQ(lock, weak.lock());
            EXPECT_EQ(found, 5u);
            EXPECT_EQ(lock->getStateNum(), 5u);
            EXPECT_TRUE(lock->isDirty());
            // The current content is its new diff base.
            EXPECT_EQ(std::memcmp(lock->getCowPtr(), lock->getBuffer(), PAGE), 0);
            std::uint32_t older = 0;
            // The entry was moved rather than duplicated. Nothing is left at state 3, so a read at
            // state 4 misses although the storage still has that version.
            EXPECT_EQ(find(1, 4, R, older), nullptr);
        }

        TEST_F(PrefixCacheTest, WriteAtANewerStateLeavesAUsedLockForTheCallerToCopy)
        {
            struct Row
            {
                const char *name;
                std::function<void(std::shared_ptr<DP_Lock> &)> prepare;
                // False means the test drops its own pointer, so that being dirty or frozen is by
                // itself what prevents the move. True keeps the pointer, and the reference alone
                // has to prevent it.
                bool keep_reference;
            };
            const Row rows[] = {
                {"dirty", [](std::shared_ptr<DP_Lock> &l) { l->setDirty(); }, false},
                {"frozen", [](std::shared_ptr<DP_Lock> &l) { l->freeze(); }, false},
                {"mapped by a user", [](std::shared_ptr<DP_Lock> &) {}, true},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                // A fresh cache for each row keeps the entries of one case out of the lookups of
                // the next, as all rows use page 1 at state 3.
                PrefixCache cache(m_storage, &m_recycler, &m_dirty);
                store(1, 3, filled(PAGE, 3));
                auto lock = cache.createPage(1, 3, 0, R, nullptr);
                row.prepare(lock);
                std::weak_ptr<DP_Lock> weak = lock;
                if (!row.keep_reference) {
                    lock.reset();
                }
                std::uint32_t found = 0;
                auto result = cache.findPage(1, 5, RW, found);
                EXPECT_EQ(result, weak.lock());
                // The write asked for state 5 and was told 3. A found state below the requested
                // one tells the caller that it holds an older version and has to make its own copy
                // before writing.
                EXPECT_EQ(found, 3u);
                EXPECT_EQ(result->getStateNum(), 3u);
                std::uint32_t again = 0;
                // State 4 still resolves to the lock at state 3, which shows that the map entry
                // was left where it was.
                EXPECT_EQ(cache.findPage(1, 4, R, again), result);
                result->discard();
            }
        }

        TEST_F(PrefixCacheTest, NoFlushWritesNeverMoveALockNorTellTheRecycler)
        {
            // Both the recycler and the dirty counter are null here, so the lookup has to work
            // without either of them.
            PrefixCache cache(m_storage, nullptr, nullptr);
            store(1, 3, filled(PAGE, 3));
            std::shared_ptr<DP_Lock> lock = cache.createPage(1, 3, 0, R, nullptr);
            std::uint32_t found = 0;
            // A volatile write gets the older lock back as it is: state 3 instead of 5, still
            // clean. The copy for the section is a separate step, done elsewhere with insertCopy.
            EXPECT_EQ(cache.findPage(1, 5, RW | NO_FLUSH, found), lock);
            EXPECT_EQ(found, 3u);
            EXPECT_FALSE(lock->isDirty());
            EXPECT_FALSE(lock->isRecycled());
        }

        TEST_F(PrefixCacheTest, ExpiredEntriesAreRecreatedFromStorage)
        {
            store(1, 3, filled(PAGE, 3));
            {
                auto lock = cached(1, 3);
            }
            // The scope above released the test's reference and this releases the recycler's. Both
            // have to go before the entry expires; with either one left, the lookup would return
            // the living lock and log no read.
            m_recycler.clear();
            m_storage.clearCalls();
            std::uint32_t found = 0;
            auto older = find(1, 5, R, found);
            ASSERT_NE(older, nullptr);
            // The expired entry still knows its state. The page is therefore read back at 3, the
            // version the entry stands for, and not at the requested 5.
            EXPECT_EQ(found, 3u);
            EXPECT_EQ(m_storage.calls(), Calls({"read 1+1@3"}));
            EXPECT_EQ(older->getAccessOptions(), AccessOptions::read | AccessOptions::unique);
            EXPECT_EQ(bytesOf(*older), filled(PAGE, 3));
            EXPECT_FALSE(older->hasCoWData());
            // Expires the entry a second time, so that the next lookup has to build a new lock and
            // cannot return this one with its options.
            older.reset();
            m_recycler.clear();
            // At the entry's own state the caller's options are kept.
            auto same = find(1, 3, W | AccessOptions::no_cache, found);
            EXPECT_EQ(same->getAccessOptions(),
                      AccessOptions::read | AccessOptions::write | AccessOptions::no_cache | AccessOptions::unique);
        }

        TEST_F(PrefixCacheTest, MissingMarkersHideAPageFromTheirStateOn)
        {
            store(4, 10, filled(PAGE, 1));
            auto at10 = cached(4, 10);
            // The marker acts from its own state onwards: 12 and 15 miss, while 11 still reaches
            // the version at 10.
            m_cache.markAsMissing(4, 12);
            std::uint32_t found = 0;
            EXPECT_EQ(find(4, 12, R, found), nullptr);
            EXPECT_EQ(find(4, 15, R, found), nullptr);
            EXPECT_EQ(find(4, 11, R, found), at10);
            const auto entries = m_cache.getDPMap().size();
            // Page 5 has no cached version that a marker could hide, so none is added and the map
            // keeps its size.
            m_cache.markAsMissing(5, 12);
            EXPECT_EQ(m_cache.getDPMap().size(), entries);
        }

        // A boundary lock that expired is rebuilt at once over the page locks that
        // mapping the pages would give, with the bytes as they stand there; a write
        // whose pages need copies first gets nothing (its caller maps them).
        TEST_F(PrefixCacheTest, AnExpiredBoundaryLockIsRebuiltOverTheCachedPages)
        {
            auto lhs = written(1, 1, 0x11);
            auto rhs = written(2, 1, 0x22);
            std::uint32_t found = 0;
            {
                // The range starts 4 bytes before the end of page 1 and covers 8 bytes: the last 4
                // of page 1 and the first 4 of page 2. Byte 3 of the right page is thus the last
                // one it touches.
                auto boundary = m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 1, RW, found, lhs, rhs);
                ASSERT_NE(boundary, nullptr);
                std::memset(boundary->getBuffer(), 0x33, 8);
                boundary->setDirty();
            }
            // Let go, it wrote its bytes into the pages; its entry stays.
            ASSERT_EQ(rhs->getBuffer()[3], std::byte {0x33});
            // No page locks are passed, so the cache has to find both neighbours itself; the
            // checks below expect the very objects created at the start.
            auto rebuilt = m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 1, RW, found, nullptr, nullptr);
            ASSERT_NE(rebuilt, nullptr);
            EXPECT_EQ(found, 1u);
            EXPECT_EQ(bytesOf(*rebuilt), filled(8, 0x33));
            EXPECT_EQ(rebuilt->getLhs(), lhs);
            EXPECT_EQ(rebuilt->getRhs(), rhs);
            // Without this the entry would still have a living lock, and the next lookups would
            // not go through the rebuild.
            rebuilt.reset();
            // Writing at state 2 over pages at state 1 would need a copy of each page first, hence
            // null. The read at state 2 that follows needs no copies and is served at state 1.
            EXPECT_EQ(m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 2, RW, found, nullptr, nullptr), nullptr);
            auto read = m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 2, R, found, nullptr, nullptr);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(found, 1u);
            EXPECT_EQ(bytesOf(*read), filled(8, 0x33));
            read.reset();
            // Another process changed a page at state 3: nothing cached to build over.
            m_cache.markAsMissing(2, 3);
            // One hidden neighbour is enough: page 1 is still cached, but page 2 has a marker at
            // 3, so the boundary cannot be put together.
            EXPECT_EQ(m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 3, R, found, nullptr, nullptr), nullptr);
        }

        TEST_F(PrefixCacheTest, CommitWritesBoundariesThenWideThenPagesAndEmptiesABigBoundaryMap)
        {
            auto page = written(9, 1, 0x11);
            auto res = m_cache.createPage(2, 0, 1, W | AccessOptions::create, nullptr);
            // The range is two whole pages plus 100 bytes. The tail belongs to page 2, whose own
            // lock is passed as the residual lock, so the bytes from 2 * PAGE on reach storage
            // through that page.
            auto wide = m_cache.createRange(0, 2 * PAGE + 100, 0, 1, W | AccessOptions::create, res, nullptr);
            std::memset(wide->getBuffer(), 0x22, wide->size());
            wide->setDirty();
            auto lhs = m_cache.createPage(5, 0, 1, W | AccessOptions::create, nullptr);
            auto rhs = m_cache.createPage(6, 0, 1, W | AccessOptions::create, nullptr);
            std::uint32_t found = 0;
            // The 20 bytes split into the last 10 of page 5 and the first 10 of page 6. Neither
            // page lock is marked dirty here; they become so when the boundary lock hands over its
            // bytes.
            auto boundary = m_cache.findBoundaryRange(5, 6 * PAGE - 10, 20, 1, RW, found, lhs, rhs);
            ASSERT_NE(boundary, nullptr);
            std::memset(boundary->getBuffer(), 0x33, 20);
            boundary->setDirty();
            // Boundary and wide locks have to pass on their bytes before the page locks are
            // written. Were pages written first, the halves in pages 5 and 6 and the tail in page
            // 2 would arrive too late for this commit.
            m_cache.commit();
            // Diffs first where they pay off, then whole what refused: the wide lock's
            // pages (rewritten whole), then page 9.
            EXPECT_EQ(storageWrites(), Calls({"write 0+2@1", "diff 5@1", "diff 6@1", "diff 2@1", "write 9+1@1"}));
            // Index 99 is the last of the 100 tail bytes, and index 9 of page 6 below is the last
            // of the boundary's right half, so both checks cover the far end of a handed-over
            // piece.
            EXPECT_EQ(m_storage.contents(2 * PAGE, PAGE, 1)[99], std::byte {0x22});
            EXPECT_EQ(m_storage.contents(6 * PAGE, PAGE, 1)[9], std::byte {0x33});
            EXPECT_EQ(m_cache.getDirtySize(), 0u);
            EXPECT_EQ(m_cache.getBoundaryMap().size(), 1u);

            for (std::uint64_t i = 0; i < 512; ++i) {
                auto l = m_cache.createPage(100 + i, 0, 2, W | AccessOptions::create, nullptr);
                auto r = m_cache.createPage(101 + i, 0, 2, W | AccessOptions::create, nullptr);
                // Each range takes the last byte of one page and the first of the next. The
                // returned lock is dropped at once, yet its entry stays in the map, which is how
                // the entries pile up.
                m_cache.findBoundaryRange(100 + i, (101 + i) * PAGE - 1, 2, 2, RW, found, l, r);
            }
            // The 512 entries of the loop join the one left from the first commit. At 513 a commit
            // empties the map, while the next test shows that 512 survive.
            ASSERT_EQ(m_cache.getBoundaryMap().size(), 513u);
            m_cache.commit();
            EXPECT_TRUE(m_cache.getBoundaryMap().empty());
        }

        TEST_F(PrefixCacheTest, FiveHundredTwelveBoundaryEntriesStay)
        {
            std::uint32_t found = 0;
            for (std::uint64_t i = 0; i < 512; ++i) {
                // Every boundary gets a pair of pages of its own, (0, 1), (2, 3) and so on, so the
                // loop leaves exactly 512 entries, the largest number the two tests show a commit
                // to keep.
                auto l = m_cache.createPage(2 * i, 0, 2, W | AccessOptions::create, nullptr);
                auto r = m_cache.createPage(2 * i + 1, 0, 2, W | AccessOptions::create, nullptr);
                m_cache.findBoundaryRange(2 * i, (2 * i + 1) * PAGE - 1, 2, 2, RW, found, l, r);
            }
            m_cache.commit();
            EXPECT_EQ(m_cache.getBoundaryMap().size(), 512u);
        }

        TEST_F(PrefixCacheTest, FlushDirtyWithALimit)
        {
            written(1, 1, 1);
            written(2, 1, 2);
            EXPECT_EQ(m_cache.flushDirty(0), 0u);
            EXPECT_EQ(storageWrites(), Calls());
            // Both locks are equally large, so half of the total is what one of them accounts for.
            const auto one = m_cache.getDirtySize() / 2;
            // A limit of 1 byte still flushes one entire page lock, because a lock is written as a
            // unit. The result is the size that was released, which can exceed the limit; a limit
            // of 0 writes nothing.
            EXPECT_EQ(m_cache.flushDirty(1), one);
            EXPECT_EQ(storageWrites(), Calls({"write 1+1@1"}));
            EXPECT_EQ(m_cache.getDirtySize(), one);
        }

        TEST_F(PrefixCacheTest, VolatilePagesStayOutOfTheRecyclerAndTheDirtyCache)
        {
            // The exception comes from createPage, before the helper reaches its memset, so no
            // half-made lock is left behind for the checks that follow.
            EXPECT_EQ(test::descOf<InternalException>([&] { written(1, 2, 1, NO_FLUSH); }),
                      "PrefixCache: no atomic section is open\n");
            m_cache.beginAtomic(2);
            auto lock = written(1, 2, 1, NO_FLUSH);
            EXPECT_FALSE(lock->isRecycled());
            EXPECT_EQ(m_cache.getDirtySize(), 0u);
            // The open section keeps its own list of volatile locks. This one is in neither the
            // recycler nor the dirty total, although it has been marked dirty.
            ASSERT_EQ(m_cache.getVolatileLocks().size(), 1u);
            EXPECT_EQ(m_cache.getVolatileLocks()[0].m_dp_locks, std::vector<std::shared_ptr<DP_Lock>>({lock}));
            // A volatile page keeps no source.
            auto source = m_cache.createPage(3, 0, 1, W | AccessOptions::create, nullptr);
            // A source is passed, and the new lock still has no copy-on-write data, unlike a lock
            // that a non-volatile write moves in place.
            auto copy = m_cache.createPage(3, 0, 2, W | NO_FLUSH, source);
            EXPECT_FALSE(copy->hasCoWData());
        }

        // Wide and boundary ranges.

        struct PrefixCacheRangeTest : PrefixCacheTest
        {
            // Pages 0..3 stored at state 3.
            PrefixCacheRangeTest() { store(0, 3, test::VersionedBench::pattern(4 * PAGE)); }

            // The residual lock is needed when the size is not a multiple of the page size. For 2
            // * PAGE + 100 it is the lock of page 2; for 3 * PAGE it stays null.
            std::shared_ptr<WideLock> readRange(std::uint64_t size, std::uint32_t state_num,
                                                std::shared_ptr<DP_Lock> res = nullptr)
            {
                return m_cache.createRange(0, size, state_num, 0, R, std::move(res), nullptr);
            }
        };

        TEST_F(PrefixCacheRangeTest, FindRangeOnAnEmptyMap)
        {
            std::uint32_t found = 77;
            // The end page is exclusive, so 8292 bytes from position 0 cover pages 0 to 2 and give
            // 0 and 3. The first half of the result says whether a matching entry exists, the
            // second is its lock.
            auto [known, lock] = m_cache.findRange(0, 3, 0, 2 * PAGE + 100, 3, R, found, nullptr);
            EXPECT_FALSE(known);
            EXPECT_EQ(lock, nullptr);
            EXPECT_EQ(found, 77u);
        }

        TEST_F(PrefixCacheRangeTest, AnExpiredRangeAsksForItsResidualLock)
        {
            auto res = cached(2, 3);
            // The result is dropped and the recycler cleared next, so the wide entry expires while
            // the page lock lives on in this test.
            readRange(2 * PAGE + 100, 3, res);
            m_recycler.clear();
            // This changes the page lock in memory and leaves the storage as it was. Finding the
            // byte in the rebuilt range proves that the tail was copied from the residual lock.
            res->getBuffer()[10] = std::byte {0xAB};
            std::uint32_t found = 0;
            auto first = m_cache.findRange(0, 3, 0, 2 * PAGE + 100, 5, R, found, nullptr);
            // Known but without a lock is a request to the caller: map the residual page at the
            // reported state, here 3, and call again with it. The second call below does so and
            // succeeds.
            EXPECT_EQ(first, PrefixCache::RangeResult(true, nullptr));
            EXPECT_EQ(found, 3u);
            m_storage.clearCalls();
            auto [known, lock] = m_cache.findRange(0, 3, 0, 2 * PAGE + 100, 5, R, found, res);
            ASSERT_NE(lock, nullptr);
            // Two pages are read, not three, since the tail comes from the residual lock.
            EXPECT_EQ(m_storage.calls(), Calls({"read 0+2@3"}));
            EXPECT_EQ(bytesOf(*lock, 0, 2 * PAGE), m_storage.contents(0, 2 * PAGE, 3));
            EXPECT_EQ(lock->getBuffer()[2 * PAGE + 10], std::byte {0xAB});
            EXPECT_EQ(lock->getResLock(), res);
        }

        TEST_F(PrefixCacheRangeTest, WritingMovesAnUnusedCleanRangeInPlace)
        {
            std::weak_ptr<WideLock> weak;
            {
                auto res = cached(2, 3);
                weak = readRange(2 * PAGE + 100, 3, res);
            }
            // The range cannot keep the page 2 lock of state 3 once it moves to state 5. Its new
            // residual lock therefore has to exist first and is passed into the lookup.
            auto res5 = m_cache.createPage(2, 3, 5, RW, nullptr);
            std::uint32_t found = 0;
            auto [known, lock] = m_cache.findRange(0, 3, 0, 2 * PAGE + 100, 5, RW, found, res5);
            EXPECT_EQ(lock, weak.lock());
            EXPECT_EQ(found, 5u);
            EXPECT_EQ(lock->getStateNum(), 5u);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(lock->getResLock(), res5);
            // The move took the entry away from state 3, so a search at state 4 finds neither the
            // old key nor the new one.
            EXPECT_EQ(m_cache.getWideMap().findImpl(0, 4), nullptr);
        }

        TEST_F(PrefixCacheRangeTest, AWholePageRangeMovesInPlaceWithoutAResidualLock)
        {
            // With no partial last page there is no residual lock to ask for, so the move happens
            // in a single call with null.
            std::weak_ptr<WideLock> weak = readRange(3 * PAGE, 3);
            std::uint32_t found = 0;
            auto [known, lock] = m_cache.findRange(0, 3, 0, 3 * PAGE, 5, RW, found, nullptr);
            ASSERT_EQ(lock, weak.lock());
            EXPECT_EQ(found, 5u);
            EXPECT_EQ(lock->getResLock(), nullptr);
            // No setDirty is needed after this write, because moving the lock for writing already
            // marked it dirty.
            lock->getBuffer()[3 * PAGE - 1] = std::byte {0x5C};
            m_cache.commit();
            // The commit compares the range with its base page by page. Position 3 * PAGE - 1 is
            // the last byte of page 2, so pages 0 and 1 are unchanged and a single diff is
            // written.
            EXPECT_EQ(storageWrites(), Calls({"diff 2@5"}));
            EXPECT_EQ(m_storage.contents(2 * PAGE, PAGE, 5)[PAGE - 1], std::byte {0x5C});
        }

        TEST_F(PrefixCacheRangeTest, AUsedOrMissingRangeIsNotMoved)
        {
            // This reference is what keeps the range in use. The same lookup in the test before
            // moved it, as nobody but the recycler held it there.
            auto held = readRange(3 * PAGE, 3);
            std::uint32_t found = 0;
            auto result = m_cache.findRange(0, 3, 0, 3 * PAGE, 5, RW, found, nullptr);
            EXPECT_EQ(result, PrefixCache::RangeResult(true, held));
            EXPECT_EQ(found, 3u);
            EXPECT_EQ(held->getStateNum(), 3u);
            // A marker on the middle page is enough to hide the whole range at state 5. At state
            // 3, before the marker, the range is still found.
            m_cache.markAsMissing(1, 4);
            EXPECT_EQ(m_cache.findRange(0, 3, 0, 3 * PAGE, 5, R, found, nullptr), PrefixCache::RangeResult(false, nullptr));
            EXPECT_EQ(m_cache.findRange(0, 3, 0, 3 * PAGE, 3, R, found, nullptr), PrefixCache::RangeResult(true, held));
        }

        TEST_F(PrefixCacheRangeTest, AnEntryOfAnotherPageCountConflicts)
        {
            auto held = readRange(3 * PAGE, 3);
            std::uint32_t found = 0;
            // The cached entry starts at the same page but spans three pages, and the request
            // wants two at the very same state, which throws. A write at a newer state is not a
            // conflict: it is reported as not found, so the caller can create its own range.
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { m_cache.findRange(0, 2, 0, 2 * PAGE, 3, R, found, nullptr); }),
                      "Conflicting wide lock found\n");
            // Writing at a newer state over it: not found.
            EXPECT_EQ(m_cache.findRange(0, 2, 0, 2 * PAGE, 5, W, found, nullptr),
                      PrefixCache::RangeResult(false, nullptr));
        }

        TEST_F(PrefixCacheRangeTest, VolatileRangesTakeNoSource)
        {
            auto older = readRange(3 * PAGE, 3);
            m_cache.beginAtomic(5);
            // The older range is offered as the source, but a volatile range takes no
            // copy-on-write data from it and is kept by the section instead of the recycler.
            auto lock = m_cache.createRange(0, 3 * PAGE, 0, 5, W | NO_FLUSH, nullptr, older);
            EXPECT_FALSE(lock->hasCoWData());
            EXPECT_FALSE(lock->isRecycled());
            EXPECT_EQ(m_cache.getVolatileLocks()[0].m_wide_locks, std::vector<std::shared_ptr<WideLock>>({lock}));
        }

        TEST_F(PrefixCacheRangeTest, EraseAndReplaceAtExactStates)
        {
            auto older = readRange(3 * PAGE, 3);
            // Erasing works on the exact state. Nothing is stored at 4, so the version at 3 stays,
            // and the lookup at 4 still resolves to it.
            m_cache.eraseRange(0, 3 * PAGE, 4);
            std::uint32_t found = 0;
            EXPECT_EQ(m_cache.findRange(0, 3, 0, 3 * PAGE, 4, R, found, nullptr).second, older);

            auto incoming = std::make_shared<WideLock>(older, 3, W, nullptr);
            incoming->getBuffer()[1] = std::byte {0x42};
            incoming->setDirty();
            // An entry already exists at state 3, so that lock survives and takes over the
            // incoming bytes and dirtiness. The caller has to go on with the returned lock; the
            // incoming one ends up clean.
            EXPECT_EQ(m_cache.replaceRange(0, 3 * PAGE, 3, incoming), older);
            EXPECT_TRUE(older->isDirty());
            EXPECT_EQ(older->getBuffer()[1], std::byte {0x42});
            EXPECT_FALSE(incoming->isDirty());

            auto page = cached(1, 3);
            auto other = std::make_shared<DP_Lock>(page, 4, W);
            // No lock exists for page 1 at state 4, so the given lock itself becomes the entry and
            // null is returned. The 16 bytes at PAGE + 8 lie within page 1, which makes this a
            // page entry.
            EXPECT_EQ(m_cache.replaceRange(PAGE + 8, 16, 4, other), nullptr);
            EXPECT_EQ(find(1, 4, R, found), other);
        }

        TEST_F(PrefixCacheRangeTest, BoundaryLocksNeedPageLocksAtTheirState)
        {
            auto lhs = cached(1, 3);
            auto rhs = m_cache.createPage(2, 3, 5, RW, nullptr);
            std::uint32_t found = 0;
            // The left page is still at state 3, so writing at 5 would change an older version.
            // The lookup refuses until both page locks are at the write state.
            EXPECT_EQ(m_cache.findBoundaryRange(1, 2 * PAGE - 10, 20, 5, RW, found, lhs, rhs), nullptr);
            // Reading over older page locks: keyed at the older state, never volatile.
            m_cache.beginAtomic(5);
            auto lock = m_cache.findBoundaryRange(1, 2 * PAGE - 10, 20, 5, R | NO_FLUSH, found, lhs, rhs);
            ASSERT_NE(lock, nullptr);
            // The key is the older of the two page states, 3 and 5. A boundary lock at that state
            // does not belong to the section, which is why the volatile flag is dropped and the
            // section's list stays empty.
            EXPECT_EQ(found, 3u);
            EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::no_flush]);
            EXPECT_TRUE(m_cache.getVolatileLocks()[0].m_boundary_locks.empty());
            const auto pages = m_storage.contents(PAGE, 2 * PAGE, 3);
            // The comparison buffer starts at page 1, so offset PAGE - 10 in it is position 2 *
            // PAGE - 10 in the storage. The right page was made from state 3 and left unchanged,
            // so its bytes still match.
            EXPECT_EQ(bytesOf(*lock), std::vector<std::byte>(pages.begin() + PAGE - 10, pages.begin() + PAGE + 10));
        }

        // Atomic merge, rollback and the whole cache.

        struct PrefixCacheAtomicTest : PrefixCacheTest
        {
            const FlagSet<AccessOptions> VOLATILE_NEW = W | AccessOptions::create | AccessOptions::no_flush;
            // Filled by merge with the locks that live on under the enclosing state. Locks whose
            // bytes went into an existing lock are not in it.
            std::vector<std::shared_ptr<ResourceLock>> m_merged;

            std::shared_ptr<DP_Lock> volatilePage(std::uint64_t page_num, std::uint32_t state_num, int value)
            {
                auto lock = m_cache.createPage(page_num, 0, state_num, VOLATILE_NEW, nullptr);
                // A negative value leaves the page zeroed and clean, for sections that create
                // locks without changing them.
                if (value >= 0) {
                    std::memset(lock->getBuffer(), value, PAGE);
                    lock->setDirty();
                }
                return lock;
            }
        };

        TEST_F(PrefixCacheAtomicTest, MergingAnUnchangedSectionLeavesNothing)
        {
            m_cache.beginAtomic(2);
            volatilePage(1, 2, -1);
            auto res = volatilePage(4, 2, -1);
            m_cache.createRange(2, 2 * PAGE + 8, 0, 2, VOLATILE_NEW, res, nullptr);
            // Closes the section of state 2 into state 1. None of its locks is dirty, so they are
            // dropped from the map instead of being renumbered, even though the test still holds
            // the residual page.
            m_cache.merge(2, 1, m_merged);
            EXPECT_TRUE(m_merged.empty());
            EXPECT_TRUE(m_cache.getVolatileLocks().empty());
            EXPECT_TRUE(m_cache.empty());
        }

        TEST_F(PrefixCacheAtomicTest, DirtyLocksJoinTheEnclosingStateAndItsDirtyCache)
        {
            m_cache.beginAtomic(2);
            auto lock = volatilePage(1, 2, 7);
            EXPECT_EQ(m_cache.getDirtySize(), 0u);
            m_cache.merge(2, 1, m_merged);
            EXPECT_EQ(m_merged, std::vector<std::shared_ptr<ResourceLock>>({lock}));
            // State 1 has no lock for this page, so the section's own lock is renumbered from 2 to
            // 1 and loses its volatile flag. From then on it counts as dirty like any other page.
            EXPECT_EQ(lock->getStateNum(), 1u);
            EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::no_flush]);
            EXPECT_EQ(m_cache.getDirtySize(), lock->usedMem());
            std::uint32_t found = 0;
            EXPECT_EQ(find(1, 1, R, found), lock);
            EXPECT_EQ(found, 1u);
            EXPECT_FALSE(lock->isRetired());
        }

        TEST_F(PrefixCacheAtomicTest, MergingOntoALiveLockKeepsItsIdentityAndRebasesWideLocks)
        {
            auto live = written(2, 1, 0x10);
            m_cache.beginAtomic(2);
            // The section works on its own copy at state 2, so the lock at state 1 stays unchanged
            // until the merge.
            auto section_page = m_cache.insertCopy(live, 2, RW | NO_FLUSH);
            section_page->getBuffer()[200] = std::byte {0x99};
            // The range is given as absolute positions with an exclusive end. It is recorded
            // relative to the page, which is why the check below expects {200, 201}.
            section_page->setDirty(2 * PAGE + 200, 2 * PAGE + 201);
            auto wide = m_cache.createRange(0, 2 * PAGE + 100, 0, 2, VOLATILE_NEW, section_page, nullptr);
            wide->getBuffer()[2 * PAGE + 5] = std::byte {0x55};
            wide->setDirty();
            m_cache.merge(2, 1, m_merged);
            // The section's page is not listed: its change went into the lock already living at
            // state 1, so pointers to that lock stay valid. The wide lock has no counterpart there
            // and is carried over.
            EXPECT_EQ(m_merged, std::vector<std::shared_ptr<ResourceLock>>({wide}));
            EXPECT_EQ(live->getBuffer()[200], std::byte {0x99});
            EXPECT_TRUE(live->isDirty());
            EXPECT_EQ(live->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{200, 201}}));
            EXPECT_TRUE(section_page->isRetired());
            EXPECT_FALSE(section_page->isDirty());
            // The wide lock pointed to the section's page, which is now retired. Without the
            // switch, its tail would be handed to a lock that no longer takes part in a commit.
            EXPECT_EQ(wide->getResLock(), live);
            m_cache.commit();
            const auto stored = m_storage.contents(2 * PAGE, PAGE, 1);
            EXPECT_EQ(stored[5], std::byte {0x55});
            // Byte 5 came through the tail of the wide lock and byte 200 through the merged page.
            // Both arriving shows that neither path overwrote the other.
            EXPECT_EQ(stored[200], std::byte {0x99});
        }

        // A commit marks older locks of a page it wrote missing at its state; a
        // section begun after it writes the page anew and merges into that state:
        // its lock takes the marker's place, bytes and all, for a page and a range.
        TEST_F(PrefixCacheAtomicTest, AMergedLockTakesTheMissingMarkerOfItsStateWithItsBytes)
        {
            for (const std::uint64_t size : {PAGE, 2 * PAGE}) {
                SCOPED_TRACE(size);
                PrefixCache cache {m_storage, &m_recycler, &m_dirty};
                const bool wide = size > PAGE;
                // Pages of their own for each case in the one storage.
                const std::uint64_t first = wide ? 4 : 0;
                store(first, 1, filled(size, 0x11));
                // The older version a lookup at the marked state must not find.
                auto old = wide ? std::shared_ptr<DP_Lock>(cache.createRange(first, size, 1, 0, R, nullptr, nullptr))
                                : cache.createPage(first, 1, 0, R, nullptr);
                // The marker sits at state 2, exactly the state the section of state 3 is merged
                // into below. The merge thus meets an entry that holds no lock.
                cache.markAsMissing(first, 2);
                cache.beginAtomic(3);
                auto lock = wide ? std::shared_ptr<DP_Lock>(
                                       cache.createRange(first, size, 0, 3, VOLATILE_NEW, nullptr, nullptr))
                                 : cache.createPage(first, 0, 3, VOLATILE_NEW, nullptr);
                std::memset(lock->getBuffer(), 0x33, size);
                lock->setDirty();
                std::vector<std::shared_ptr<ResourceLock>> merged;
                cache.merge(3, 2, merged);
                EXPECT_EQ(merged, std::vector<std::shared_ptr<ResourceLock>>({lock}));
                // A marker has no bytes to merge into, so the section's lock takes its place. Had
                // it been treated as a living lock, this one would have been retired and its
                // content lost.
                EXPECT_FALSE(lock->isRetired());
                EXPECT_EQ(lock->getStateNum(), 2u);
                std::uint32_t found = 0;
                if (wide) {
                    EXPECT_EQ(cache.findRange(first, first + 2, first * PAGE, size, 2, R, found, nullptr),
                              PrefixCache::RangeResult(true, std::static_pointer_cast<WideLock>(lock)));
                } else {
                    EXPECT_EQ(cache.findPage(first, 2, R, found), lock);
                }
                EXPECT_EQ(found, 2u);
                EXPECT_EQ(bytesOf(*lock), filled(size, 0x33));
                cache.commit();
                // The merged bytes are stored as version 2, and the check after it confirms that
                // version 1 still has its old content.
                EXPECT_EQ(m_storage.contents(first * PAGE, size, 2), filled(size, 0x33));
                EXPECT_EQ(m_storage.contents(first * PAGE, size, 1), filled(size, 0x11));
            }
        }

        TEST_F(PrefixCacheAtomicTest, ACleanResidualOfADirtyWideLockIsMergedToo)
        {
            m_cache.beginAtomic(2);
            auto res = volatilePage(2, 2, -1);
            auto wide = m_cache.createRange(0, 2 * PAGE + 100, 0, 2, VOLATILE_NEW, res, nullptr);
            wide->setDirty();
            m_cache.merge(2, 1, m_merged);
            // The residual page is clean, and a clean lock is normally dropped by a merge. It is
            // kept because the dirty wide lock passes its last 100 bytes through it, and it is
            // listed ahead of that lock.
            EXPECT_EQ(m_merged, std::vector<std::shared_ptr<ResourceLock>>({res, wide}));
            EXPECT_EQ(res->getStateNum(), 1u);
            EXPECT_EQ(wide->getResLock(), res);
        }

        TEST_F(PrefixCacheAtomicTest, InnerSectionsKeepTheirLocksVolatileUntilTheOutermostEnds)
        {
            m_cache.beginAtomic(2);
            m_cache.beginAtomic(3);
            auto lock = volatilePage(1, 3, 7);
            // Ending the inner section hands the lock to the section of state 2, which is still
            // open. The lock therefore stays volatile and moves into that section's list.
            m_cache.merge(3, 2, m_merged);
            EXPECT_EQ(m_merged, std::vector<std::shared_ptr<ResourceLock>>({lock}));
            ASSERT_EQ(m_cache.getVolatileLocks().size(), 1u);
            EXPECT_EQ(m_cache.getVolatileLocks()[0].m_dp_locks, std::vector<std::shared_ptr<DP_Lock>>({lock}));
            EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::no_flush]);
            // Even with a limit of 2^40 bytes nothing is flushed, as the lock is not in the dirty
            // cache. The rollback can then discard it without anything having reached storage.
            EXPECT_EQ(m_cache.flushDirty(std::uint64_t {1} << 40), 0u);
            m_cache.rollback(2);
            EXPECT_EQ(storageWrites(), Calls());
            EXPECT_FALSE(lock->isDirty());
            EXPECT_TRUE(lock->isRetired());
            std::uint32_t found = 0;
            EXPECT_EQ(find(1, 2, R, found), nullptr);
        }

        TEST_F(PrefixCacheAtomicTest, ALockMergedTwiceIsQueuedAndStoredOnce)
        {
            m_cache.beginAtomic(2);
            m_cache.beginAtomic(3);
            auto lock = volatilePage(1, 3, 7);
            m_cache.merge(3, 2, m_merged);
            // Emptied so that the next comparison sees the result of the second merge alone.
            m_merged.clear();
            m_cache.merge(2, 1, m_merged);
            EXPECT_EQ(m_merged, std::vector<std::shared_ptr<ResourceLock>>({lock}));
            // The lock passed through two merges, from 3 to 2 and from 2 to 1, but is counted
            // once. A second entry in the queue would show up here or as a second write after the
            // commit.
            EXPECT_EQ(m_cache.getDirtySize(), lock->usedMem());
            m_cache.commit();
            EXPECT_EQ(storageWrites(), Calls({"write 1+1@1"}));
        }

        TEST_F(PrefixCacheAtomicTest, MergeHandsOverTheBytesOfABoundaryLockStillMapped)
        {
            auto lhs = written(1, 1, 0);
            auto rhs = written(2, 1, 0);
            m_cache.beginAtomic(2);
            auto lhs2 = m_cache.insertCopy(lhs, 2, RW | NO_FLUSH);
            auto rhs2 = m_cache.insertCopy(rhs, 2, RW | NO_FLUSH);
            std::uint32_t found = 0;
            auto boundary = m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 2, RW | NO_FLUSH, found, lhs2, rhs2);
            ASSERT_EQ(m_cache.getVolatileLocks()[0].m_boundary_locks,
                      std::vector<std::shared_ptr<BoundaryLock>>({boundary}));
            std::memset(boundary->getBuffer(), 0x44, 8);
            boundary->setDirty();
            // The boundary lock is still held here, so it has not handed over its bytes by being
            // destroyed. The merge has to take them into the section's pages before those are
            // merged into the pages of state 1.
            m_cache.merge(2, 1, m_merged);
            EXPECT_TRUE(boundary->isRetired());
            EXPECT_FALSE(boundary->isDirty());
            EXPECT_EQ(lhs->getBuffer()[PAGE - 1], std::byte {0x44});
            EXPECT_EQ(rhs->getBuffer()[3], std::byte {0x44});
            // The caller may keep the old pointer, but later lookups must not return a retired
            // lock.
            EXPECT_NE(m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 2, R, found, nullptr, nullptr), boundary);
        }

        TEST_F(PrefixCacheAtomicTest, RollbackDropsTheSectionAndKeepsOlderVersions)
        {
            auto older = written(1, 1, 0x01);
            auto rhs = written(2, 1, 0x02);
            m_cache.beginAtomic(2);
            auto copy = m_cache.insertCopy(older, 2, RW | NO_FLUSH);
            auto rhs2 = m_cache.insertCopy(rhs, 2, RW | NO_FLUSH);
            std::memset(copy->getBuffer(), 0x0F, PAGE);
            copy->setDirty();
            std::uint32_t found = 0;
            auto boundary = m_cache.findBoundaryRange(1, 2 * PAGE - 4, 8, 2, RW | NO_FLUSH, found, copy, rhs2);
            std::memset(boundary->getBuffer(), 0x44, 8);
            boundary->setDirty();
            m_cache.rollback(2);
            EXPECT_TRUE(boundary->isRetired());
            EXPECT_FALSE(boundary->isDirty());
            // This was the last reference. A boundary lock that is still dirty writes into its
            // pages when it is destroyed, so 0x44 would appear in the right page had the rollback
            // not discarded it.
            boundary.reset();
            // Discarded first: dying, it wrote nothing into its page locks.
            EXPECT_EQ(rhs2->getBuffer()[3], std::byte {0x02});
            EXPECT_TRUE(copy->isRetired());
            EXPECT_FALSE(copy->isDirty());
            // With the copy at state 2 gone, a lookup at 2 falls back to the version at 1, whose
            // bytes the section had not touched.
            EXPECT_EQ(find(1, 2, R, found), older);
            EXPECT_EQ(found, 1u);
            EXPECT_EQ(older->getBuffer()[0], std::byte {0x01});
        }

        TEST_F(PrefixCacheAtomicTest, MergeAndRollbackNeedASection)
        {
            // Both ways of ending a section need an open one and fail with the same message as
            // creating a volatile page without a section.
            EXPECT_EQ(test::descOf<InternalException>([&] { m_cache.merge(2, 1, m_merged); }),
                      "PrefixCache: no atomic section is open\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { m_cache.rollback(2); }),
                      "PrefixCache: no atomic section is open\n");
        }

        TEST_F(PrefixCacheAtomicTest, StatisticsOfDirtyPagesAndResources)
        {
            EXPECT_EQ(m_cache.getCoWStats(), std::make_pair(std::uint64_t {0}, std::uint64_t {0}));
            EXPECT_EQ(m_cache.getSizeOfResources(), 0u);
            auto res = m_cache.createPage(3, 0, 1, W | AccessOptions::create, nullptr);
            auto wide = m_cache.createRange(0, 3 * PAGE + 10, 0, 1, W | AccessOptions::create, res, nullptr);
            wide->setDirty();
            // Neither the create option nor a source is given, so this page has no copy-on-write
            // data, unlike the wide range above.
            auto bare = m_cache.createPage(7, 0, 1, W, nullptr);
            bare->setDirty();
            // Four dirty pages are the three whole pages of the range and page 7; three of them
            // have copy-on-write data. The residual page is clean and not counted. The total size
            // below adds it: 1 + 3 + 1 pages, with the 10 tail bytes counted in their page lock.
            EXPECT_EQ(m_cache.getCoWStats(), std::make_pair(std::uint64_t {4}, std::uint64_t {3}));
            EXPECT_EQ(m_cache.getSizeOfResources(), 5 * PAGE);
        }

        TEST_F(PrefixCacheAtomicTest, ForEachVisitsBoundaryThenWideThenPageLocks)
        {
            auto lhs = written(5, 1, 0);
            auto rhs = written(6, 1, 0);
            std::uint32_t found = 0;
            auto boundary = m_cache.findBoundaryRange(5, 6 * PAGE - 1, 2, 1, RW, found, lhs, rhs);
            auto wide = m_cache.createRange(0, 2 * PAGE, 0, 1, W | AccessOptions::create, nullptr, nullptr);
            std::vector<const ResourceLock *> order;
            m_cache.forEach([&](ResourceLock &lock) {
                // Entries of size zero are left out, so the comparison covers the locks that hold
                // data.
                if (lock.size() != 0) {
                    order.push_back(&lock);
                }
            });
            // This is the order in which a commit passes bytes on, from boundary and wide locks
            // down to pages. The two page locks come in page order.
            EXPECT_EQ(order, std::vector<const ResourceLock *>({boundary.get(), wide.get(), lhs.get(), rhs.get()}));
        }

        TEST_F(PrefixCacheAtomicTest, ReleaseDiscardsEverythingAndEmptiesTheRecyclerOfThisCache)
        {
            VersionedStorage other_storage(m_log);
            // The second cache shares the recycler and the dirty counter, so it shows whether
            // releasing the first one reaches beyond its own locks.
            PrefixCache other(other_storage, &m_recycler, &m_dirty);
            auto others = other.createPage(9, 0, 1, W | AccessOptions::create, nullptr);
            auto lock = written(1, 1, 3);
            m_cache.beginAtomic(2);
            auto volatile_lock = volatilePage(2, 2, 4);
            EXPECT_TRUE(lock->isRecycled());
            // Runs while a section is still open and discards both the ordinary dirty page and the
            // volatile one, closing the section as well.
            m_cache.release();
            EXPECT_FALSE(lock->isDirty());
            EXPECT_FALSE(volatile_lock->isDirty());
            EXPECT_FALSE(lock->isRecycled());
            EXPECT_TRUE(m_cache.getVolatileLocks().empty());
            // The other cache's page stays in the shared recycler, so releasing one cache must not
            // simply clear it.
            EXPECT_TRUE(others->isRecycled());
            // A commit after the release finds nothing to write, which shows that the dirty data
            // was dropped and not merely postponed.
            m_cache.commit();
            EXPECT_EQ(storageWrites(), Calls());
        }

    }
}
