/*
 * Pins down when a lock counts as dirty, when it stands in the dirty cache's queue and what it
 * would write back. The tests build locks on a LockBench, change them through setDirty or
 * MemLock::modify, then compare flags and recorded ranges with the bench's queue, memory meter and
 * captured writes. Dirty and queued are separate states: a reset clears the flag and the ranges
 * but leaves the queue entry, which goes when the cache flushes. The meter follows the queue, not
 * the flag. The closing tests cover MemLock, a handle that pairs a shared lock with a pointer into
 * its buffer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/memory/DP_Lock.hpp"
#include "core/memory/MemLock.hpp"
#include "support/LockBench.hpp"

namespace tvx
{
    namespace
    {

        using test::LockBench;
        using Diff = std::vector<std::uint16_t>;

        // Serves as lock size and as address unit. Placing a lock at PAGE rather than 0 makes
        // absolute addresses differ from offsets, so a mix-up of the two shows in the recorded
        // ranges.
        constexpr std::uint64_t PAGE = 4096;

        TEST(ResourceLockTest, FirstChangeQueuesTheLockOnce)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read | AccessOptions::write);
            EXPECT_FALSE(lock->isDirty());
            lock->setDirty();
            lock->setDirty();
            lock->setDirty(PAGE + 1, PAGE + 5);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(bench.queued(), std::vector<const ResourceLock *>({lock.get()}));
            // The charge is taken once, on the clean-to-dirty change; the two later setDirty calls
            // find the lock dirty and add nothing to it.
            EXPECT_EQ(bench.m_cache.size(), lock->usedMem());
            EXPECT_EQ(bench.m_meter.load(), lock->usedMem());
            // Clean again but still queued: the next change keeps its one entry.
            ASSERT_TRUE(lock->resetDirtyFlag());
            // The reset reports whether the lock was dirty, so a second one in a row returns
            // false.
            EXPECT_FALSE(lock->resetDirtyFlag());
            lock->setDirty();
            EXPECT_EQ(bench.queued(), std::vector<const ResourceLock *>({lock.get()}));
            EXPECT_EQ(bench.m_meter.load(), lock->usedMem());
            // Written and dropped from the queue, the next change queues it anew.
            bench.m_cache.flush();
            EXPECT_TRUE(bench.queued().empty());
            lock->setDirty();
            EXPECT_EQ(bench.queued(), std::vector<const ResourceLock *>({lock.get()}));
            EXPECT_EQ(bench.m_meter.load(), lock->usedMem());
        }

        // A queued lock moved to a new state under no_flush, then given up by its
        // section: resetNoFlush finds it queued and leaves it so, and the commit
        // writes it once.
        TEST(ResourceLockTest, QueuedLockMovedUnderNoFlushStaysQueuedOnce)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::write);
            lock->setDirty();
            lock->updateStateNum(2, true);
            lock->resetNoFlush();
            EXPECT_EQ(bench.queued(), std::vector<const ResourceLock *>({lock.get()}));
            EXPECT_EQ(bench.m_meter.load(), lock->usedMem());
            // The diff pass runs first and the full pass picks up what it left. A lock whose diff
            // is refused stays dirty for flush, while one already written is clean and must not be
            // written again.
            bench.m_cache.tryFlush(FlushMethod::diff);
            bench.m_cache.flush();
            const auto writes = bench.m_storage.writes();
            const auto diff_writes = bench.m_storage.diffWrites();
            // Adding both kinds of write keeps the check independent of which pass did the work; a
            // second queue entry or a repeated write would make the sum 2.
            EXPECT_EQ(writes.size() + diff_writes.size(), 1u);
            EXPECT_EQ(bench.m_meter.load(), 0u);
            EXPECT_FALSE(lock->isDirty());
        }

        // resetNoFlush clears no_flush and then reads dirty; setDirty sets dirty and
        // then reads no_flush. Run side by side on many locks, one of the two must
        // queue each lock, and the lock must stand in the queue once.
        TEST(ResourceLockTest, ResetNoFlushBesideSetDirtyQueuesEveryLockOnce)
        {
            LockBench bench;
            constexpr int rounds = 10000;
            std::vector<std::shared_ptr<DP_Lock>> locks;
            for (int i = 0; i < rounds; ++i) {
                // Starts with no_flush set and the lock clean, so neither thread finds its work
                // done. The 64-byte locks begin a page apart and do not overlap.
                locks.push_back(bench.make(PAGE * (i + 1), 64, AccessOptions::write | AccessOptions::no_flush));
            }
            std::atomic<int> arrived = 0;
            auto run = [&](bool resets) {
                for (int i = 0; i < rounds; ++i) {
                    // Both threads reach the same lock before either touches it.
                    arrived.fetch_add(1);
                    // A spin barrier: round i adds two arrivals, so the count reaches 2 * (i + 1)
                    // once both threads are in it, 2 for the first round and 4 for the second. The
                    // test must be "less than" and not "not equal", because the faster thread may
                    // already have added its arrival for the next round, giving 3 while the slower
                    // one still waits for 2.
                    while (arrived.load() < 2 * (i + 1)) {
                    }
                    if (resets) {
                        locks[i]->resetNoFlush();
                    } else {
                        locks[i]->setDirty();
                    }
                }
            };
            std::thread resetter(run, true);
            std::thread writer(run, false);
            resetter.join();
            writer.join();

            // Counting entries by lock matters because the queue's length alone could look right
            // with one lock missing and another queued twice.
            std::map<const ResourceLock *, int> entries;
            for (const auto *lock : bench.queued()) {
                ++entries[lock];
            }
            std::uint64_t charge = 0;
            int missing = 0;
            int twice = 0;
            for (const auto &lock : locks) {
                const int n = entries.count(lock.get()) ? entries[lock.get()] : 0;
                missing += n == 0;
                twice += n > 1;
                charge += lock->usedMem();
            }
            EXPECT_EQ(missing, 0);
            EXPECT_EQ(twice, 0);
            // Checked apart from the queue, since a lock could be charged twice and still have a
            // single entry.
            EXPECT_EQ(bench.m_meter.load(), charge);
        }

        TEST(ResourceLockTest, NoFlushAndNoCowLocksAreNotQueued)
        {
            LockBench bench;
            auto no_flush = bench.make(PAGE, PAGE, AccessOptions::write | AccessOptions::no_flush);
            auto no_cow = bench.make(2 * PAGE, PAGE, AccessOptions::write | AccessOptions::no_cow);
            no_flush->setDirty();
            // Uses the range form of setDirty, so that both overloads are shown to respect the
            // options that keep a lock out of the queue.
            no_cow->setDirty(2 * PAGE, 2 * PAGE + 1);
            EXPECT_TRUE(no_flush->isDirty());
            EXPECT_TRUE(no_cow->isDirty());
            EXPECT_TRUE(bench.queued().empty());

            // A no_flush lock flushes as a success without writing, and stays dirty.
            EXPECT_TRUE(no_flush->tryFlush(FlushMethod::full));
            EXPECT_TRUE(no_flush->tryFlush(FlushMethod::diff));
            EXPECT_TRUE(no_flush->isDirty());
            EXPECT_TRUE(bench.m_storage.writes().empty());

            no_flush->resetNoFlush();
            // This lock never had no_flush, so the call clears nothing, and no_cow would keep it
            // out of the queue anyway. Only the other lock may appear below.
            no_cow->resetNoFlush();
            EXPECT_FALSE(no_flush->getAccessOptions()[AccessOptions::no_flush]);
            EXPECT_EQ(bench.queued(), std::vector<const ResourceLock *>({no_flush.get()}));
        }

        TEST(ResourceLockTest, ResetNoFlushOfCleanLockQueuesNothing)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::no_flush);
            lock->resetNoFlush();
            EXPECT_TRUE(bench.queued().empty());
            // With no_flush gone, the change itself queues the lock; resetNoFlush had nothing to
            // queue because the lock was still clean.
            lock->setDirty();
            EXPECT_EQ(bench.queued().size(), 1u);
        }

        // Called twice each: only the call that clears no_flush may queue the lock,
        // so the dirty meter counts each lock once.
        TEST(ResourceLockTest, ResetNoFlushQueuesOnlyWhenItClearsTheOption)
        {
            struct Case
            {
                const char *what;
                FlagSet<AccessOptions> access;
                bool dirty;
                // Queue length after the optional setDirty but before the first resetNoFlush. It
                // is 1 only for a dirty lock with neither no_flush nor no_cow.
                std::size_t queued_before;
                std::size_t queued_after;
            };
            const FlagSet<AccessOptions> w = AccessOptions::write;
            const Case cases[] = {
                {"dirty, never no_flush", w, true, 1, 1},
                {"dirty no_flush", w | AccessOptions::no_flush, true, 0, 1},
                {"dirty no_flush no_cow", w | AccessOptions::no_flush | AccessOptions::no_cow, true, 0, 0},
                {"clean no_flush", w | AccessOptions::no_flush, false, 0, 0},
                {"clean, never no_flush", w, false, 0, 0},
            };
            for (const auto &c : cases) {
                LockBench bench;
                auto lock = bench.make(PAGE, PAGE, c.access);
                if (c.dirty) {
                    lock->setDirty();
                }
                EXPECT_EQ(bench.queued().size(), c.queued_before) << c.what;
                lock->resetNoFlush();
                // The repeat finds no_flush already cleared and must change neither the queue nor
                // the meter.
                lock->resetNoFlush();
                EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::no_flush]) << c.what;
                EXPECT_EQ(bench.queued().size(), c.queued_after) << c.what;
                // Expects either zero or exactly one charge. In the "dirty, never no_flush" case,
                // queueing again on reset would show up here as a double charge.
                EXPECT_EQ(bench.m_meter.load(), c.queued_after * lock->usedMem()) << c.what;
            }
        }

        TEST(ResourceLockTest, LockWithoutOwnerFailsToQueueButStaysDirty)
        {
            LockBench bench;
            // Lives on the stack, so no shared pointer owns it and the attempt to queue it throws.
            // The dirty flag is set before queueing and therefore survives the exception.
            DP_Lock lock(bench.context(), PAGE, PAGE, AccessOptions::write, 1, 1, nullptr);
            EXPECT_THROW(lock.setDirty(), std::bad_weak_ptr);
            EXPECT_TRUE(lock.isDirty());
            EXPECT_TRUE(bench.queued().empty());
        }

        TEST(ResourceLockTest, UsedMemChargesTheBaseCopyUnlessUnique)
        {
            LockBench bench;
            // Two 4096-byte buffers, the content and its base copy, plus 160 bytes of fixed
            // overhead give 8352. A unique lock keeps no base copy: 4096 + 160 = 4256.
            EXPECT_EQ(bench.make(PAGE, PAGE, AccessOptions::read)->usedMem(), 8352u);
            EXPECT_EQ(bench.make(PAGE, PAGE, AccessOptions::read | AccessOptions::unique)->usedMem(), 4256u);
        }

        TEST(ResourceLockTest, RecordedRangesAreOffsetsFromTheLock)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            lock->setDirty(PAGE + 20, PAGE + 30);
            lock->setDirty(PAGE + 25, PAGE + 40);
            // An empty range adds nothing. The two before it overlap, [20, 30) and [25, 40), and
            // merge into the single [20, 40) expected below.
            lock->setDirty(PAGE + 7, PAGE + 7);
            const auto ranges = lock->getDiffRanges();
            EXPECT_EQ(ranges.getData(), std::vector<DiffRange::RangeT>({{20, 40}}));
            lock->resetDirtyFlag();
            EXPECT_TRUE(lock->getDiffRanges().empty());
        }

        TEST(ResourceLockTest, RangeEndingPastSixteenBitsOverflows)
        {
            LockBench bench;
            // The lock starts at address 0, so here addresses and offsets coincide and the limit
            // can be read straight from the arguments.
            constexpr std::uint64_t size = 0xFFFF;
            auto fits = bench.make(0, size, AccessOptions::read);
            fits->setDirty(0xFFF0, 0xFFFE);
            EXPECT_FALSE(fits->getDiffRanges().isOverflow());

            auto past = bench.make(0, size, AccessOptions::read);
            // The end 65535 is the lock's own end, yet it already overflows; 65534 above is the
            // largest end that is still recorded. Overflow loses no change: the lock is dirty,
            // refuses a diff and has to be written whole.
            past->setDirty(0xFFF0, 0xFFFF);
            EXPECT_TRUE(past->isDirty());
            EXPECT_TRUE(past->getDiffRanges().isOverflow());
            EXPECT_FALSE(past->tryFlush(FlushMethod::diff));
            EXPECT_TRUE(bench.m_storage.diffWrites().empty());
            past->flush();
            ASSERT_EQ(bench.m_storage.writes().size(), 1u);
            // The full write carries all 65535 bytes, not just the 15 that were marked.
            EXPECT_EQ(bench.m_storage.writes()[0].m_data.size(), size);
            EXPECT_FALSE(past->isDirty());
        }

        TEST(ResourceLockTest, SixtyFourRangesDiffTheSixtyFifthOverflows)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            // Records [0, 1), [2, 3) and so on up to [126, 127). The one-byte gaps keep the ranges
            // from merging, so 64 separate ones remain.
            for (std::uint64_t i = 0; i < 64; ++i) {
                lock->setDirty(PAGE + 2 * i, PAGE + 2 * i + 1);
            }
            Diff diffs;
            // No byte of the buffer was altered; the runs come from the recorded ranges alone,
            // which must be written even when their content equals the base. That makes 64 runs
            // and 63 gaps, 127 entries, and the unchanged tail of the page adds none.
            ASSERT_TRUE(lock->getDiffs(diffs));
            // 64 one-byte changed runs with one-byte gaps between them.
            ASSERT_EQ(diffs.size(), 127u);
            EXPECT_EQ(diffs.front(), 1u);
            EXPECT_EQ(diffs[1], 1u);

            // Offset 200 lies well apart from the last range, so it cannot merge and becomes the
            // 65th. From then on getDiffs fails although the lock still has a base.
            lock->setDirty(PAGE + 200, PAGE + 201);
            EXPECT_TRUE(lock->getDiffRanges().isOverflow());
            EXPECT_FALSE(lock->getDiffs(diffs));
        }

        TEST(ResourceLockTest, DiffBaseByOrderOfPreference)
        {
            LockBench bench;
            bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
            auto read = bench.make(PAGE, PAGE, AccessOptions::read);
            // A copy made for a newer state diffs against its source's live buffer, not against a
            // base copy of its own.
            auto copy = std::make_shared<DP_Lock>(read, 2, AccessOptions::read | AccessOptions::write);
            auto created = bench.make(PAGE, PAGE, AccessOptions::write | AccessOptions::create);
            auto unique = bench.make(PAGE, PAGE, AccessOptions::read | AccessOptions::unique);
            auto unread = bench.make(PAGE, PAGE, AccessOptions::write);

            EXPECT_EQ(copy->getCowPtr(), read->getBuffer());
            ASSERT_NE(read->getCowPtr(), nullptr);
            // The base has to be separate memory: if it were the buffer itself, each write would
            // change both sides and the diff would miss it.
            EXPECT_NE(read->getCowPtr(), read->getBuffer());
            EXPECT_EQ(std::memcmp(read->getCowPtr(), read->getBuffer(), PAGE), 0);
            // Compares the address only. It is a marker for "diff against zeros" and points at a
            // single byte, so it must not be read as a page.
            EXPECT_EQ(created->getCowPtr(), &ResourceLock::m_cow_zero);
            EXPECT_EQ(unique->getCowPtr(), nullptr);
            // A lock opened for write alone has not read the old content, so it has nothing to
            // diff against, just like the unique lock.
            EXPECT_EQ(unread->getCowPtr(), nullptr);
            for (const auto &[lock, has] : std::vector<std::pair<std::shared_ptr<DP_Lock>, bool>> {
                     {read, true}, {copy, true}, {created, true}, {unique, false}, {unread, false}}) {
                EXPECT_EQ(lock->hasCoWData(), has);
            }
            Diff diffs;
            EXPECT_FALSE(unique->getDiffs(diffs));
        }

        TEST(ResourceLockTest, CopyForNewerStateStartsClean)
        {
            LockBench bench;
            bench.m_storage.preload(PAGE, LockBench::pattern(PAGE));
            auto source = bench.make(PAGE, PAGE, AccessOptions::read | AccessOptions::write);
            source->setDirty(PAGE, PAGE + 4);
            source->setRecycled(true);
            source->freeze();
            source->retire();
            DP_Lock copy(source, 5, AccessOptions::read);
            // An exact comparison, so it also proves what is left behind: dirty, recycled, retired
            // and the queue mark stay with the source, and only frozen (0x0400) carries over.
            EXPECT_EQ(copy.getFlags(), ResourceLock::RESOURCE_FROZEN);
            EXPECT_EQ(copy.getStateNum(), 5u);
            EXPECT_EQ(copy.getAddress(), PAGE);
            EXPECT_EQ(copy.getAccessOptions(), FlagSet<AccessOptions>(AccessOptions::read));
            EXPECT_TRUE(copy.getDiffRanges().empty());
            EXPECT_EQ(std::memcmp(copy.getBuffer(), source->getBuffer(), PAGE), 0);
            // The copy owns its buffer, so writing to the newer state leaves the source's bytes,
            // which are also the copy's diff base, untouched.
            EXPECT_NE(copy.getBuffer(), source->getBuffer());
            EXPECT_EQ(copy.getCowPtr(), source->getBuffer());
        }

        TEST(ResourceLockTest, RecycledFlagComesAndGoes)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, {});
            lock->setRecycled(true);
            EXPECT_TRUE(lock->isRecycled());
            lock->setRecycled(false);
            EXPECT_FALSE(lock->isRecycled());
            lock->freeze();
            EXPECT_TRUE(lock->isFrozen());
        }

        TEST(ResourceLockTest, MoveFromTakesContentAndDiscardsTheOther)
        {
            LockBench bench;
            auto target = bench.make(PAGE, PAGE, AccessOptions::read);
            auto other = bench.make(PAGE, PAGE, AccessOptions::read);
            std::memcpy(other->getBuffer(), LockBench::pattern(PAGE, 3).data(), PAGE);
            other->setDirty(PAGE + 8, PAGE + 16);
            // The recorded range moves along with the bytes. Without it the target could skip
            // bytes that must be written even when unchanged.
            target->moveFrom(*other);
            EXPECT_TRUE(target->isDirty());
            EXPECT_FALSE(other->isDirty());
            EXPECT_TRUE(other->getDiffRanges().empty());
            EXPECT_EQ(target->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{8, 16}}));
            // Reads the other lock's buffer after the move, so moveFrom has to leave that buffer
            // in place at its full size.
            EXPECT_EQ(std::memcmp(target->getBuffer(), other->getBuffer(), PAGE), 0);
        }

        TEST(ResourceLockTest, MoveFromItselfKeepsItsChanges)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            lock->setDirty(PAGE + 8, PAGE + 16);
            // Taking over ends with discarding the other lock. When both are the same object, that
            // step would wipe the lock's own dirty flag and ranges, so a self-move has to leave
            // them alone.
            lock->moveFrom(*lock);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(lock->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{8, 16}}));
        }

        TEST(ResourceLockTest, RestoreDirtyMergesRangesBack)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            lock->setDirty(PAGE + 1, PAGE + 2);
            DiffRange taken;
            ASSERT_TRUE(lock->resetDirtyFlag(taken));
            EXPECT_FALSE(lock->isDirty());
            // A change that arrives while the consumer holds the taken ranges. Restoring must
            // merge with it, not replace it, so both [1, 2) and [10, 12) have to be present at the
            // end.
            lock->setDirty(PAGE + 10, PAGE + 12);
            lock->restoreDirty(std::move(taken));
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(lock->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{1, 2}, {10, 12}}));
        }

        TEST(MemLockTest, ModifyMarksTheRangeItCovers)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            MemLock mem(lock->getBuffer() + 100, lock);
            // A zero-length modify must not even set the dirty flag, just as an empty range passed
            // to setDirty changes nothing.
            mem.modify(static_cast<std::byte *>(mem.getBuffer()) + 4, 0);
            EXPECT_FALSE(lock->isDirty());
            // The handle starts at offset 100 of the lock and the change 4 bytes further on, so 8
            // bytes cover [104, 112). Ranges count from the lock's start, not from the handle's
            // pointer.
            mem.modify(static_cast<std::byte *>(mem.getBuffer()) + 4, 8);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(lock->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{104, 112}}));
            EXPECT_EQ(mem.modify(), mem.getBuffer());
        }

        TEST(MemLockTest, SharesLocksAndMovesOut)
        {
            LockBench bench;
            auto lock = bench.make(PAGE, PAGE, AccessOptions::read);
            MemLock mem(lock->getBuffer(), lock);
            // One owner is the local variable `lock`, the other is `mem`.
            EXPECT_EQ(mem.use_count(), 2);
            MemLock sub = mem.getSubrange(16);
            EXPECT_EQ(sub.getBuffer(), lock->getBuffer() + 16);
            EXPECT_EQ(sub.lock(), mem.lock());
            // Equality takes in the pointer as well as the lock: both handles share one lock but
            // stand 16 bytes apart.
            EXPECT_NE(sub, mem);
            EXPECT_EQ(mem.getSubrange(0), mem);
            // The owners are `lock`, `mem` and `sub`; the temporary from getSubrange(0) gave up
            // its share at the end of its statement.
            EXPECT_EQ(mem.use_count(), 3);

            MemLock moved;
            moved = std::move(sub);
            EXPECT_EQ(sub.use_count(), 0);
            EXPECT_EQ(sub.getBuffer(), nullptr);
            EXPECT_EQ(moved.getBuffer(), lock->getBuffer() + 16);
            // Assigning an empty handle drops the share that was moved out of `sub`, which brings
            // the count back to 2.
            moved = MemLock();
            EXPECT_EQ(mem.use_count(), 2);

            mem.modify();
            MemLock other = mem;
            // Dirtiness belongs to the shared lock, not to the handle, so discarding through a
            // copy also drops the change made through `mem`. It empties only the handle it is
            // called on; `mem` keeps its share until release.
            other.discard();
            EXPECT_FALSE(lock->isDirty());
            EXPECT_EQ(other.use_count(), 0);
            EXPECT_EQ(other.getBuffer(), nullptr);
            mem.release();
            EXPECT_EQ(mem.use_count(), 0);
            EXPECT_EQ(mem, MemLock());
        }

    }
}
