/*
 * Exercises a lock that spans several pages, against a storage bench that logs its calls as text.
 * Most cases load a known pattern at state 1, change bytes of the lock's buffer, mark them dirty,
 * flush in full or by diffs, then compare the call log and the stored bytes at the write state.
 * When the size is not a multiple of the page, the bytes past the last whole page belong to a
 * separate residual lock. A flush of the wide lock hands them over, and the residual lock has to
 * be flushed itself before they reach storage.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/WideLock.hpp"
#include "support/VersionedBench.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedBench;
        using Calls = std::vector<std::string>;

        // The expected log strings and ranges below are worked out from this size, so another
        // value would need them checked again.
        constexpr std::uint64_t PAGE = 4096;

        std::vector<std::byte> bytesOf(const std::byte *p, std::uint64_t size)
        {
            return std::vector<std::byte>(p, p + size);
        }

        // Pages 1..4 stored at state 1; locks write at state 2.
        struct WideLockTest : ::testing::Test
        {
            // Locks are locals of the test bodies, so they are gone before the bench whose context
            // they were given.
            VersionedBench m_bench {PAGE};
            const std::vector<std::byte> m_stored = VersionedBench::pattern(4 * PAGE);

            WideLockTest() { m_bench.store(PAGE, m_stored, 1); }

            // The address is the page number times 4096, so page 3 starts at 12288.
            std::shared_ptr<DP_Lock> pageLock(std::uint64_t page_num, FlagSet<AccessOptions> access)
            {
                return std::make_shared<DP_Lock>(m_bench.context(), page_num * PAGE, PAGE, access, 1, 2, nullptr);
            }

            // A wide lock from page 1 read at state 1, written at 2; with a residual
            // lock of its last page when the size is not a multiple of the page.
            std::shared_ptr<WideLock> wide(std::uint64_t size, FlagSet<AccessOptions> access =
                                                                   AccessOptions::read | AccessOptions::write)
            {
                std::shared_ptr<DP_Lock> res;
                // For 2 * PAGE + 100 = 8292 bytes the division gives 2, so the residual is page 3,
                // right after whole pages 1 and 2. It is opened for writing even when the wide
                // lock is read-only.
                if (size % PAGE) {
                    res = pageLock(1 + size / PAGE, AccessOptions::read | AccessOptions::write);
                }
                auto lock = std::make_shared<WideLock>(m_bench.context(), PAGE, size, access, 1, 2, res, nullptr);
                // Drops the reads made while the locks were created, so a test sees just what its
                // own steps cause.
                m_bench.m_storage.clearCalls();
                return lock;
            }

            // Keeps the order of the calls and leaves reads out. An entry such as "write 1+3@2"
            // names the first page, the number of pages and the state; "diff 1@2" names one page
            // and the state.
            Calls writes() const
            {
                Calls all;
                for (const auto &call : m_bench.m_storage.calls()) {
                    // rfind with position 0 matches at the start of the string alone, so this is a
                    // prefix test. Refused diffs pass it too, as their entry also begins with
                    // "diff".
                    if (call.rfind("write", 0) == 0 || call.rfind("diff", 0) == 0) {
                        all.push_back(call);
                    }
                }
                return all;
            }

            // Looks at state 2, the one the fixture's locks write at, so it shows the outcome of a
            // flush.
            std::vector<std::byte> stored(std::uint64_t page_num, std::uint64_t pages = 1) const
            {
                return m_bench.m_storage.contents(page_num * PAGE, pages * PAGE, 2);
            }
        };

        TEST_F(WideLockTest, WholePagesHaveNoResidualAndFlushInOneWrite)
        {
            auto lock = wide(3 * PAGE);
            EXPECT_EQ(lock->getResLock(), nullptr);
            EXPECT_EQ(bytesOf(lock->getBuffer(), 3 * PAGE), bytesOf(m_stored.data(), 3 * PAGE));
            lock->getBuffer()[5] = std::byte {0};
            // Without arguments no range is given; the full flush still has to cover the three
            // pages in a single call.
            lock->setDirty();
            ASSERT_TRUE(lock->tryFlush(FlushMethod::full));
            EXPECT_EQ(writes(), Calls({"write 1+3@2"}));
            EXPECT_EQ(stored(1, 3), bytesOf(lock->getBuffer(), 3 * PAGE));
        }

        TEST_F(WideLockTest, TwoPagesAndAHundredBytesReadsTwoPagesAndMirrorsTheResidual)
        {
            auto res = pageLock(3, AccessOptions::read | AccessOptions::write);
            // Changed in the residual's buffer but not in storage, so the wide lock can show 0xAB
            // at offset 2 * PAGE + 50 just by copying from the residual lock.
            res->getBuffer()[50] = std::byte {0xAB};
            m_bench.m_storage.clearCalls();
            auto lock = std::make_shared<WideLock>(m_bench.context(), PAGE, 2 * PAGE + 100,
                                                   AccessOptions::read | AccessOptions::write, 1, 2, res, nullptr);
            // Two pages are read, not three: the last 100 bytes must not cause a read of page 3.
            EXPECT_EQ(m_bench.m_storage.calls(), Calls({"read 1+2@1"}));
            EXPECT_EQ(lock->getBuffer()[2 * PAGE + 50], std::byte {0xAB});
            EXPECT_EQ(bytesOf(lock->getBuffer(), 2 * PAGE), bytesOf(m_stored.data(), 2 * PAGE));
        }

        TEST_F(WideLockTest, TwoPagesAndAHundredBytesFlushedWhole)
        {
            auto lock = wide(2 * PAGE + 100);
            lock->getBuffer()[10] = std::byte {1};
            lock->getBuffer()[2 * PAGE + 20] = std::byte {2};
            // setDirty takes storage addresses, not buffer offsets. The lock starts at PAGE, so
            // this marks buffer offset 2 * PAGE + 20. The change at offset 10 stays unmarked,
            // which does not matter to a full flush.
            lock->setDirty(PAGE + 2 * PAGE + 20, PAGE + 2 * PAGE + 21);
            ASSERT_TRUE(lock->tryFlush(FlushMethod::full));
            EXPECT_EQ(writes(), Calls({"write 1+2@2"}));
            EXPECT_FALSE(lock->isDirty());
            const auto &res = lock->getResLock();
            // The tail has moved into the residual lock but not into storage, so that lock must
            // now be dirty in place of the wide one.
            EXPECT_TRUE(res->isDirty());
            // One dirty cache serves both here: the wide lock, then its residual lock.
            EXPECT_EQ(m_bench.queued(), std::vector<const ResourceLock *>({lock.get(), res.get()}));
            EXPECT_EQ(bytesOf(res->getBuffer(), 100), bytesOf(lock->getBuffer() + 2 * PAGE, 100));
            // The range is rebased to the start of the residual page: 2 * PAGE + 20 less 2 * PAGE
            // gives 20.
            EXPECT_EQ(res->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{20, 21}}));
            // The rest of the residual page is its own.
            EXPECT_EQ(bytesOf(res->getBuffer() + 100, PAGE - 100),
                      bytesOf(m_stored.data() + 2 * PAGE + 100, PAGE - 100));
        }

        TEST_F(WideLockTest, TwoPagesAndAHundredBytesFlushedByDiffs)
        {
            auto lock = wide(2 * PAGE + 100);
            lock->getBuffer()[10] = std::byte {1};
            lock->getBuffer()[2 * PAGE + 20] = std::byte {2};
            // No range narrows the change here, so leaving page 2 out has to come from comparing
            // its bytes.
            lock->setDirty();
            ASSERT_TRUE(lock->tryFlush(FlushMethod::diff));
            // The second page did not change: not written.
            EXPECT_EQ(writes(), Calls({"diff 1@2"}));
            EXPECT_EQ(stored(1), bytesOf(lock->getBuffer(), PAGE));
            // Page 2 still has its state 1 version alone; an empty diff must not add a version at
            // state 2.
            EXPECT_EQ(m_bench.m_storage.versions(2), Calls({"1:full"}));
            ASSERT_TRUE(lock->getResLock()->tryFlush(FlushMethod::diff));
            // The temporary from stored() lives to the end of the full expression, so its data()
            // stays valid while bytesOf copies.
            EXPECT_EQ(bytesOf(stored(3).data(), 100), bytesOf(lock->getBuffer() + 2 * PAGE, 100));
        }

        // Each row changes three pages in a given pattern and lists the calls a diff flush must
        // make, in order. A page with a small change goes out as a diff and an unchanged one is
        // skipped. Rewritten pages are written whole, with a leading run of them joined into one
        // write. If all three are rewritten, the flush returns false before it writes anything,
        // which leaves a full flush to the caller.
        TEST_F(WideLockTest, DiffFlushDecisions)
        {
            struct Row
            {
                const char *name;
                // Per page of a 3-page lock: 'u' unchanged, 's' small change, 'w' rewritten.
                const char *pages;
                // Makes the storage turn diffs down; each refused page must then be written whole,
                // right after its refusal.
                bool refuse;
                bool result;
                Calls calls;
            };
            // By the cost rule of getDiffs one changed byte costs 1 + 2 = 3, while a rewritten
            // page costs 4096 + 2 = 4098, past the default limit of 4096 * 3 / 4 = 3072.
            const Row rows[] = {
                {"small changes", "sus", false, true, {"diff 1@2", "diff 3@2"}},
                {"nothing changed", "uuu", false, true, {}},
                {"every page rewritten", "www", false, false, {}},
                {"first rewritten", "wsu", false, true, {"write 1+1@2", "diff 2@2"}},
                {"leading run of two", "wws", false, true, {"write 1+2@2", "diff 3@2"}},
                {"rewritten after the run", "sws", false, true, {"diff 1@2", "write 2+1@2", "diff 3@2"}},
                {"refused diffs", "sus", true, true, {"diff 1@2 refused", "write 1+1@2", "diff 3@2 refused",
                                                      "write 3+1@2"}},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                // A new bench per row keeps versions written at state 2 and the refusal setting
                // from reaching the next row. It is declared before the lock, so it outlives it.
                VersionedBench bench(PAGE);
                bench.store(PAGE, m_stored, 1);
                bench.m_storage.setRefuseDiffs(row.refuse);
                auto lock = std::make_shared<WideLock>(bench.context(), PAGE, 3 * PAGE,
                                                       AccessOptions::read | AccessOptions::write, 1, 2, nullptr,
                                                       nullptr);
                for (int i = 0; i < 3; ++i) {
                    std::byte *page = lock->getBuffer() + i * PAGE;
                    if (row.pages[i] == 's') {
                        // XOR with 0xFF changes the byte whatever the pattern holds there; a fixed
                        // value could happen to equal it.
                        page[100] ^= std::byte {0xFF};
                    } else if (row.pages[i] == 'w') {
                        for (std::uint64_t b = 0; b < PAGE; ++b) {
                            page[b] ^= std::byte {0xFF};
                        }
                    }
                }
                lock->setDirty();
                bench.m_storage.clearCalls();
                EXPECT_EQ(lock->tryFlush(FlushMethod::diff), row.result);
                // A declined flush must leave the lock dirty, or the changes would be lost to the
                // full flush that should follow.
                EXPECT_EQ(lock->isDirty(), !row.result);
                // The busy flag must be released on both outcomes, the early false included.
                EXPECT_EQ(lock->getFlags() & ResourceLock::RESOURCE_BUSY, 0);
                EXPECT_EQ(bench.m_storage.calls(), row.calls);
                if (row.result) {
                    // Covers skipped pages as well: read at state 2, they must still give their
                    // state 1 bytes.
                    EXPECT_EQ(bench.m_storage.contents(PAGE, 3 * PAGE, 2), bytesOf(lock->getBuffer(), 3 * PAGE));
                }
            }
        }

        TEST_F(WideLockTest, DiffNeedsABaseAndRanges)
        {
            // With unique access the diff flush is expected to decline and leave the lock dirty.
            auto unique = wide(2 * PAGE, AccessOptions::read | AccessOptions::unique);
            unique->setDirty();
            EXPECT_FALSE(unique->tryFlush(FlushMethod::diff));
            EXPECT_TRUE(unique->isDirty());

            auto overflowed = wide(2 * PAGE);
            // The end offset 0x10000 is one past the largest value a 16-bit range can hold, so the
            // list must overflow instead of storing a wrapped end of 0.
            overflowed->setDirty(PAGE, PAGE + 0x10000);
            EXPECT_FALSE(overflowed->tryFlush(FlushMethod::diff));
            EXPECT_TRUE(overflowed->isDirty());
            EXPECT_TRUE(overflowed->getDiffRanges().isOverflow());
            EXPECT_EQ(writes(), Calls());
        }

        // The buffer is never touched, yet both new pages must be stored. A diff against zeros
        // starts with the marker (0, 0) and so is not empty, unlike the diff of an unchanged page
        // against a base.
        TEST_F(WideLockTest, CreatedZeroPagesAreStored)
        {
            auto lock = std::make_shared<WideLock>(m_bench.context(), 8 * PAGE, 2 * PAGE,
                                                   AccessOptions::write | AccessOptions::create, 0, 2, nullptr,
                                                   nullptr);
            lock->setDirty();
            ASSERT_TRUE(lock->tryFlush(FlushMethod::diff));
            EXPECT_EQ(writes(), Calls({"diff 8@2", "diff 9@2"}));
            std::uint32_t found = 0;
            // The all-zero page must exist as a version at state 2, not merely read back as zeros.
            EXPECT_TRUE(m_bench.m_storage.tryFindMutation(9, 2, found));
        }

        TEST_F(WideLockTest, ACopyDiffsAgainstItsSource)
        {
            auto source = wide(2 * PAGE + 100, AccessOptions::read);
            auto res = pageLock(3, AccessOptions::read | AccessOptions::write);
            auto copy = std::make_shared<WideLock>(source, 3, AccessOptions::read | AccessOptions::write, res);
            EXPECT_EQ(copy->getStateNum(), 3u);
            EXPECT_EQ(copy->getResLock(), res);
            // The base for the diff is the source's own buffer, not another copy of it.
            EXPECT_EQ(copy->getCowPtr(), source->getBuffer());
            copy->getBuffer()[PAGE + 9] = std::byte {0};
            copy->setDirty();
            ASSERT_TRUE(copy->tryFlush(FlushMethod::diff));
            // Offset PAGE + 9 lies in the second page of the lock, which is storage page 2. Page 1
            // equals the source and is left out, and the state is the copy's 3.
            EXPECT_EQ(writes(), Calls({"diff 2@3"}));
        }

        // flushResidual passes on the tail bytes and their ranges and writes nothing to storage.
        // The wide lock stays dirty with its own ranges, since its whole pages have not been
        // flushed.
        TEST_F(WideLockTest, FlushResidualKeepsTheWideLockDirty)
        {
            auto lock = wide(2 * PAGE + 100);
            lock->getBuffer()[2 * PAGE + 3] = std::byte {0x77};
            lock->setDirty(PAGE + 2 * PAGE + 3, PAGE + 2 * PAGE + 4);
            lock->flushResidual();
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(lock->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{2 * PAGE + 3, 2 * PAGE + 4}}));
            EXPECT_EQ(lock->getResLock()->getBuffer()[3], std::byte {0x77});
            // Offset 2 * PAGE + 3 = 8195 in the wide lock is offset 3 in the residual page.
            EXPECT_EQ(lock->getResLock()->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{3, 4}}));
            EXPECT_EQ(writes(), Calls());

            // With no_flush the tail must not reach the residual lock either, as that lock could
            // later store it. tryFlush reports success although nothing is written.
            auto volatile_lock = wide(2 * PAGE + 100, AccessOptions::read | AccessOptions::no_flush);
            volatile_lock->getBuffer()[2 * PAGE] = std::byte {0x66};
            volatile_lock->setDirty();
            volatile_lock->flushResidual();
            EXPECT_FALSE(volatile_lock->getResLock()->isDirty());
            EXPECT_TRUE(volatile_lock->tryFlush(FlushMethod::full));
            EXPECT_EQ(writes(), Calls());
        }

        TEST_F(WideLockTest, UpdateStateNumAndRebaseReplaceTheResidualLock)
        {
            auto lock = wide(PAGE + 10, AccessOptions::read);
            auto newer = pageLock(2, AccessOptions::read | AccessOptions::write);
            // The lock was opened for reading at state 1; moving it to state 4 must also mark it
            // dirty and swap in the given residual lock.
            lock->updateStateNum(4, false, newer);
            EXPECT_EQ(lock->getStateNum(), 4u);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(lock->getResLock(), newer);
            auto other = pageLock(2, AccessOptions::read);
            // The map is keyed by the lock to be replaced. This key is another lock object of the
            // same page, so the residual must stay: identity counts, not the address range.
            lock->rebase(RebaseMap {{other.get(), pageLock(2, AccessOptions::read)}});
            EXPECT_EQ(lock->getResLock(), newer);
            auto replacement = pageLock(2, AccessOptions::read);
            lock->rebase(RebaseMap {{newer.get(), replacement}});
            EXPECT_EQ(lock->getResLock(), replacement);
        }

        TEST_F(WideLockTest, AThreadWritingDuringTheFlushIsStoredToo)
        {
            for (FlushMethod method : {FlushMethod::full, FlushMethod::diff}) {
                SCOPED_TRACE(method == FlushMethod::full ? "full" : "diff");
                VersionedBench bench(PAGE);
                bench.store(PAGE, m_stored, 1);
                auto lock = std::make_shared<WideLock>(bench.context(), PAGE, 3 * PAGE,
                                                       AccessOptions::read | AccessOptions::write, 1, 2, nullptr,
                                                       nullptr);
                lock->getBuffer()[5] ^= std::byte {1};
                // Marks one byte of page 1, so page 3 is clean when the flush starts and becomes
                // dirty through the other thread.
                lock->setDirty(PAGE + 5, PAGE + 6);
                std::thread writer;
                std::atomic<bool> wrote = false;
                // Holds the flush inside a storage write until the other thread has changed page
                // 3, so the overlap does not depend on timing. If setDirty had to wait for the
                // flush to end, this would hang.
                bench.m_storage.setOnWrite([&] {
                    if (writer.joinable()) {
                        return;
                    }
                    writer = std::thread([&] {
                        lock->getBuffer()[2 * PAGE + 9] = std::byte {0x42};
                        lock->setDirty(PAGE + 2 * PAGE + 9, PAGE + 2 * PAGE + 10);
                        // Set after both the byte and its range are in place, so the flush cannot
                        // go on with half of the change.
                        wrote = true;
                    });
                    while (!wrote) {
                        std::this_thread::yield();
                    }
                });
                ASSERT_TRUE(lock->tryFlush(method));
                writer.join();
                // The lock became dirty during the write: a later flush stores the rest.
                lock->tryFlush(method);
                EXPECT_FALSE(lock->isDirty());
                EXPECT_EQ(bench.m_storage.contents(PAGE, 3 * PAGE, 2), bytesOf(lock->getBuffer(), 3 * PAGE));
                EXPECT_EQ(bench.m_storage.contents(3 * PAGE, PAGE, 2)[9], std::byte {0x42});
            }
        }

    }
}
