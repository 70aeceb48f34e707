/*
 * Drives DirtyCache through real page locks on a LockBench, whose recording storage shows which
 * pages were written whole, as diffs or not at all. Most tests dirty a few pages, run one kind of
 * flush, then compare the remaining queue, its order and the charge in both the cache and the
 * shared meter. Storage hooks and callbacks that throw check what stays queued and dirty after a
 * failure halfway. The last test runs writers against every kind of walk and checks the same
 * invariants once the threads have ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/MemLock.hpp"
#include "support/LockBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::LockBench;
        using test::RecordingStorage;
        using Queue = std::vector<const ResourceLock *>;

        constexpr std::uint64_t PAGE = 4096;

        // Pages 1..n, read from a storage holding a pattern, each with one change.
        std::vector<std::shared_ptr<DP_Lock>> dirtyPages(LockBench &bench, int n,
                                                         FlagSet<AccessOptions> access = AccessOptions::read)
        {
            // The caller's copies count as holders. Together with the queue's own reference each
            // lock has two, so the limited flush passes it over unless it is marked recycled.
            std::vector<std::shared_ptr<DP_Lock>> locks;
            for (int i = 1; i <= n; ++i) {
                bench.m_storage.preload(i * PAGE, LockBench::pattern(PAGE, i));
                auto lock = bench.make(i * PAGE, PAGE, access);
                // Flipping all bits changes the byte whatever the pattern holds there, so the page
                // differs from what was read.
                lock->getBuffer()[i] ^= std::byte {0xFF};
                lock->setDirty();
                locks.push_back(lock);
            }
            return locks;
        }

        // Recomputes what append charged for these locks. The sum matches the counters only while
        // usedMem() stays the same for a queued lock.
        std::uint64_t chargeOf(const Queue &queue)
        {
            std::uint64_t total = 0;
            for (const auto *lock : queue) {
                total += lock->usedMem();
            }
            return total;
        }

        TEST(DirtyCacheTest, WithoutCounterNothingIsCounted)
        {
            RecordingStorage storage;
            DirtyCache cache(PAGE);
            auto lock = std::make_shared<DP_Lock>(StorageContext {cache, storage}, PAGE, PAGE, AccessOptions::write,
                                                  1, 1, nullptr);
            lock->setDirty();
            int queued = 0;
            cache.forAll([&](const ResourceLock &) { ++queued; });
            EXPECT_EQ(queued, 1);
            EXPECT_EQ(cache.size(), 0u);
            // Emptying the cache must not touch the missing counter either: clear() skips the
            // subtraction when the pointer is null.
            cache.flush();
            EXPECT_EQ(cache.size(), 0u);
        }

        TEST(DirtyCacheTest, TryFlushKeepsFailedLocksInOrder)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 5);
            // Page 2 has no diff base, page 4 overflowed its ranges.
            auto base_less = bench.make(2 * PAGE, PAGE, AccessOptions::read | AccessOptions::unique);
            // A second lock on the address of page 2, queued as the sixth entry behind page 5.
            base_less->setDirty();
            // The range ends 65536 bytes after the page start, far past its 4096 bytes. The lock
            // is queued already, so it keeps fourth place and its single charge.
            locks[3]->setDirty(4 * PAGE, 4 * PAGE + 0x10000);
            ASSERT_EQ(bench.queued().size(), 6u);

            bench.m_cache.tryFlush(FlushMethod::diff);
            // Pages 1, 2, 3 and 5 leave as four diffs. The two that fail keep queue order, not
            // address order: page 4 stands before the second lock on page 2.
            const Queue expected = {locks[3].get(), base_less.get()};
            EXPECT_EQ(bench.queued(), expected);
            EXPECT_EQ(bench.m_cache.size(), chargeOf(expected));
            EXPECT_EQ(bench.m_meter.load(), chargeOf(expected));
            EXPECT_EQ(bench.m_storage.diffWrites().size(), 4u);
            EXPECT_TRUE(bench.m_storage.writes().empty());

            // A whole write needs neither a base nor ranges, so it takes the two locks that the
            // diff method left.
            bench.m_cache.flush();
            EXPECT_TRUE(bench.queued().empty());
            EXPECT_EQ(bench.m_cache.size(), 0u);
            EXPECT_EQ(bench.m_meter.load(), 0u);
            const auto writes = bench.m_storage.writes();
            ASSERT_EQ(writes.size(), 2u);
            EXPECT_EQ(writes[0].m_address, 4 * PAGE);
            EXPECT_EQ(writes[1].m_address, 2 * PAGE);
        }

        TEST(DirtyCacheTest, FlushWritesWholeInDirtyOrder)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 3);
            // Cleaning the page leaves its queue entry and queued mark in place, so the following
            // setDirty adds no second entry. Moving it to the back instead would give the order 2,
            // 3, 1.
            locks[0]->resetDirtyFlag();
            locks[0]->setDirty();
            bench.m_cache.flush();
            std::vector<std::uint64_t> order;
            for (const auto &write : bench.m_storage.writes()) {
                order.push_back(write.m_address);
            }
            // Page 1 keeps its first place in the queue.
            EXPECT_EQ(order, std::vector<std::uint64_t>({1 * PAGE, 2 * PAGE, 3 * PAGE}));
            EXPECT_TRUE(bench.m_storage.diffWrites().empty());
            for (const auto &lock : locks) {
                EXPECT_FALSE(lock->isDirty());
            }
        }

        TEST(DirtyCacheTest, FlushDropsNoFlushLocksUnwritten)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 2);
            // After this call the lock's own flush writes nothing and leaves the page dirty.
            locks[0]->updateStateNum(2, true);
            bench.m_cache.flush();
            ASSERT_EQ(bench.m_storage.writes().size(), 1u);
            EXPECT_EQ(bench.m_storage.writes()[0].m_address, 2 * PAGE);
            // clear() drops every entry after the walk, whether or not its lock wrote anything, so
            // page 1 ends up dirty but no longer queued.
            EXPECT_TRUE(bench.queued().empty());
            EXPECT_TRUE(locks[0]->isDirty());
        }

        TEST(DirtyCacheTest, FailedWholeFlushKeepsEveryLock)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 3);
            bench.m_storage.setOnWrite([&] {
                // The hook runs before the current write is recorded: it sees 0 for page 1 and
                // lets it pass, then sees 1 for page 2 and throws.
                if (bench.m_storage.writes().size() == 1) {
                    throw std::runtime_error("disk full");
                }
            });
            EXPECT_THROW(bench.m_cache.flush(), std::runtime_error);
            // The queue is emptied only after the whole walk, so even page 1, already written and
            // clean, keeps its entry and charge.
            EXPECT_EQ(bench.queued().size(), 3u);
            EXPECT_FALSE(locks[0]->isDirty());
            EXPECT_TRUE(locks[1]->isDirty());
            EXPECT_TRUE(locks[2]->isDirty());
            // Without the hook a retry gets through, and the full charge comes off once.
            bench.m_storage.setOnWrite({});
            bench.m_cache.flush();
            EXPECT_FALSE(locks[1]->isDirty());
            EXPECT_EQ(bench.m_meter.load(), 0u);
        }

        TEST(DirtyCacheTest, FailedTryFlushUnchargesWhatItRemoved)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 3);
            bench.m_storage.setOnWrite([&] {
                // Page 1 passes with 0 diffs recorded, and page 2 fails with 1.
                if (bench.m_storage.diffWrites().size() == 1) {
                    throw std::runtime_error("disk full");
                }
            });
            EXPECT_THROW(bench.m_cache.tryFlush(FlushMethod::diff), std::runtime_error);
            // Unlike the whole flush, tryFlush erases as it goes. Page 1 is gone when page 2
            // throws, and its charge must come off on the exception path too, or both counters
            // would stay one page too high.
            const Queue expected = {locks[1].get(), locks[2].get()};
            EXPECT_EQ(bench.queued(), expected);
            EXPECT_EQ(bench.m_cache.size(), chargeOf(expected));
            EXPECT_EQ(bench.m_meter.load(), chargeOf(expected));
        }

        TEST(DirtyCacheTest, FlushToLimitSkipsMappedLocks)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 4);
            // One lock stands for all four, which have the same size and access and so the same
            // charge.
            const std::uint64_t charge = locks[0]->usedMem();
            // A limit of 0 returns before anything is walked.
            EXPECT_EQ(bench.m_cache.flush(0), 0u);
            EXPECT_TRUE(bench.m_storage.writes().empty());

            // The test's references stand for the recycler's, which lists the locks.
            for (const auto &lock : locks) {
                // Raises the number of references tolerated from 1 to 2: the queue's and the one
                // in the test's vector.
                lock->setRecycled(true);
            }
            // Adds a third reference to page 1, which exceeds the 2 tolerated, so the walk steps
            // over it without stopping.
            MemLock mapped(locks[0]->getBuffer(), locks[0]);
            std::vector<std::shared_ptr<ResourceLock>> written;
            // After page 2 the released sum is one charge, still below the limit of one charge
            // plus a byte, so page 3 is written as well. The result overshoots to two charges, and
            // page 4 is not reached.
            EXPECT_EQ(bench.m_cache.flush(charge + 1, &written), 2 * charge);
            const std::vector<std::shared_ptr<ResourceLock>> expected_written = {locks[1], locks[2]};
            EXPECT_EQ(written, expected_written);
            const auto writes = bench.m_storage.writes();
            ASSERT_EQ(writes.size(), 2u);
            EXPECT_EQ(writes[0].m_address, 2 * PAGE);
            EXPECT_EQ(writes[1].m_address, 3 * PAGE);
            const Queue expected = {locks[0].get(), locks[3].get()};
            EXPECT_EQ(bench.queued(), expected);
            EXPECT_EQ(bench.m_meter.load(), chargeOf(expected));
            EXPECT_TRUE(locks[0]->isDirty());
        }

        TEST(DirtyCacheTest, FlushDirtyHandsOutPagesInsteadOfWriting)
        {
            // 3000 is not a power of two: pages are numbered by division.
            for (std::uint64_t page_size : {std::uint64_t(4096), std::uint64_t(3000)}) {
                SCOPED_TRACE(page_size);
                LockBench bench(page_size);
                std::vector<std::shared_ptr<DP_Lock>> locks;
                // Neither ascending nor descending, so the expected result shows that pages are
                // handed out in queue order.
                for (std::uint64_t page : {5, 2, 9}) {
                    locks.push_back(bench.make(page * page_size, page_size, AccessOptions::write));
                    locks.back()->setDirty();
                }
                // Leaves page 2 with no change to hand out, so the callback must see only 5 and 9.
                locks[1]->discard();
                std::vector<std::pair<std::uint64_t, const void *>> handed;
                bench.m_cache.flushDirty([&](std::uint64_t page_num, const void *data) {
                    handed.emplace_back(page_num, data);
                });
                // The callback gets the lock's own buffer, not a copy. With 3000-byte pages, page
                // 5 starts at 15000, and 15000 / 3000 gives 5 back.
                const std::vector<std::pair<std::uint64_t, const void *>> expected = {
                    {5, locks[0]->getBuffer()}, {9, locks[2]->getBuffer()}};
                EXPECT_EQ(handed, expected);
                EXPECT_TRUE(bench.queued().empty());
                EXPECT_EQ(bench.m_meter.load(), 0u);
                EXPECT_TRUE(bench.m_storage.writes().empty());
                for (const auto &lock : locks) {
                    EXPECT_FALSE(lock->isDirty());
                }
            }
        }

        TEST(DirtyCacheTest, PageWhoseHandOffFailedIsHandedOutAgain)
        {
            LockBench bench;
            auto locks = dirtyPages(bench, 3);
            // Gives page 2 a range, so the test can tell whether its ranges return along with the
            // dirty flag.
            locks[1]->setDirty(2 * PAGE + 8, 2 * PAGE + 9);
            std::vector<std::uint64_t> handed;
            const auto failing = [&](std::uint64_t page_num, const void *) {
                if (page_num == 2) {
                    throw std::runtime_error("disk full");
                }
                handed.push_back(page_num);
            };
            EXPECT_THROW(bench.m_cache.flushDirty(failing), std::runtime_error);
            EXPECT_EQ(handed, std::vector<std::uint64_t>({1}));
            EXPECT_FALSE(locks[0]->isDirty());
            EXPECT_TRUE(locks[1]->isDirty());
            // Ranges are kept relative to the page start, so address 8200 became 8. Losing them on
            // the failed hand-off would leave the page dirty without saying where.
            EXPECT_EQ(locks[1]->getDiffRanges().getData(), std::vector<DiffRange::RangeT>({{8, 9}}));
            EXPECT_EQ(bench.queued().size(), 3u);

            // Page 1 is clean though still queued, so it is skipped. Handing it out again would
            // give 1, 1, 2, 3 in the same vector.
            bench.m_cache.flushDirty([&](std::uint64_t page_num, const void *) { handed.push_back(page_num); });
            EXPECT_EQ(handed, std::vector<std::uint64_t>({1, 2, 3}));
            EXPECT_TRUE(bench.queued().empty());
        }

        TEST(DirtyCacheTest, EmptyCallbackFailsWhenFirstNeeded)
        {
            LockBench bench;
            // With nothing queued the empty function is never called, so neither walk throws.
            bench.m_cache.flushDirty({});
            bench.m_cache.forAll({});
            auto locks = dirtyPages(bench, 1);
            EXPECT_THROW(bench.m_cache.flushDirty({}), std::bad_function_call);
            // The flag was cleared before the call and must be put back when the call throws.
            EXPECT_TRUE(locks[0]->isDirty());
            // The lock is still queued, so the function is needed here too. The exception above
            // also released the mutex; otherwise this call would block.
            EXPECT_THROW(bench.m_cache.forAll({}), std::bad_function_call);
        }

        // Writers dirty pages (whole or by ranges, some keeping a mapping) while one
        // thread walks the cache every way it can be walked. Afterwards every dirty
        // page must be queued and the charge must match the queue.
        TEST(DirtyCacheTest, PagesDirtiedWhileTheCacheIsWalked)
        {
            LockBench bench;
            constexpr int pages = 16;
            std::vector<std::shared_ptr<DP_Lock>> locks;
            for (int i = 1; i <= pages; ++i) {
                bench.m_storage.preload(i * PAGE, LockBench::pattern(PAGE, i));
                FlagSet<AccessOptions> access = AccessOptions::read;
                // Mixes three kinds of access: pages 1, 5, 9 and 13 are created for writing, pages
                // 2, 6, 10 and 14 are unique and have no diff base, and the rest are plain reads.
                if (i % 4 == 1) {
                    access = AccessOptions::write | AccessOptions::create;
                } else if (i % 4 == 2) {
                    access |= AccessOptions::unique;
                }
                locks.push_back(bench.make(i * PAGE, PAGE, access));
            }

            constexpr int writers = 3;
            constexpr int writes_per_writer = 20000;
            std::atomic<int> writers_left = writers;
            std::atomic<bool> go = false;
            std::vector<std::thread> threads;
            for (int w = 0; w < writers; ++w) {
                threads.emplace_back([&, w] {
                    // Fixed seeds repeat each writer's sequence of changes; only the interleaving
                    // differs between runs.
                    std::mt19937 random(1234 + w);
                    // Holds the writers back until all are started, so that they overlap with each
                    // other and with the walk.
                    while (!go) {
                        std::this_thread::yield();
                    }
                    for (int n = 0; n < writes_per_writer; ++n) {
                        auto &lock = locks[random() % pages];
                        const std::uint64_t offset = random() % PAGE;
                        switch (random() % 4) {
                        case 0:
                            lock->setDirty();
                            break;
                        case 1: {
                            MemLock mapped(lock->getBuffer(), lock);
                            // The length keeps the range inside the page: offset 4095 allows only
                            // 1 byte, offset 0 up to 4096.
                            mapped.modify(lock->getBuffer() + offset, 1 + random() % (PAGE - offset));
                            break;
                        }
                        case 2:
                            lock->setDirty(lock->getAddress() + offset, lock->getAddress() + offset + 1);
                            break;
                        default:
                            // Rarely overflows the range list.
                            lock->setDirty(lock->getAddress(), lock->getAddress() + (n % 97 == 0 ? 0x10000 : 2));
                        }
                    }
                    --writers_left;
                });
            }
            go = true;
            // Bounded: the writers end after a fixed number of changes.
            for (int round = 0; writers_left > 0 || round < 8; ++round) {
                // At least eight rounds run even if the writers finish first, so each of the six
                // cases is used.
                switch (round % 6) {
                case 0:
                    bench.m_cache.tryFlush(FlushMethod::diff);
                    break;
                case 1:
                    bench.m_cache.flush();
                    break;
                case 2:
                    bench.m_cache.flush(3 * locks[0]->usedMem());
                    break;
                case 3:
                    // Marks pages clean without storing them, so the test can check only flags,
                    // queue and charge, not the stored bytes.
                    bench.m_cache.flushDirty([](std::uint64_t, const void *) {});
                    break;
                case 4:
                    bench.m_cache.forAll([](const ResourceLock &lock) { (void)lock.usedMem(); });
                    break;
                default:
                    (void)bench.m_cache.size();
                }
            }
            // The checks below compare flags, queue and counters read one after another, which
            // agree only once no writer is running.
            for (auto &thread : threads) {
                thread.join();
            }

            const Queue queue = bench.queued();
            const std::set<const ResourceLock *> queued(queue.begin(), queue.end());
            for (const auto &lock : locks) {
                EXPECT_EQ(lock->getFlags() & ResourceLock::RESOURCE_BUSY, 0);
                // Checked in one direction only, since a queued page may be clean. A dirty page
                // outside the queue would be missed by every later flush.
                if (lock->isDirty()) {
                    EXPECT_TRUE(queued.count(lock.get())) << "dirty page " << lock->getAddress() << " not queued";
                }
            }
            EXPECT_EQ(bench.m_cache.size(), chargeOf(queue));
            EXPECT_EQ(bench.m_meter.load(), chargeOf(queue));

            // Every dirty page was queued, so one whole flush must leave all pages clean and
            // nothing charged.
            bench.m_cache.flush();
            EXPECT_EQ(bench.m_meter.load(), 0u);
            for (const auto &lock : locks) {
                EXPECT_FALSE(lock->isDirty());
            }
        }

    }
}
