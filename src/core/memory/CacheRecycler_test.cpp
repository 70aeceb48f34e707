/*
 * These tests drive the cache recycler with real locks, a hand-set clock and recording callbacks,
 * so that which locks are evicted, and when a pass starts, is exact. A fixture builds recyclers
 * and locks of a chosen charge; a test then adds, uses or shrinks and compares the listed locks,
 * the byte totals and the callback arguments. Whether a lock can be evicted depends on who else
 * holds it, so the tests steer evictions by keeping or dropping shared pointers. Later tests check
 * the order against a plain list model and under several threads, and the last one exercises the
 * node list by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/exception/ThrowIt.hpp"
#include "support/VersionedBench.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::VersionedBench;

        constexpr std::uint64_t KB = 1024;
        // The part of a lock's charge that is not its buffer. A lock of 16 KiB thus gets a buffer
        // of 16384 - 160 = 16224 bytes. When the real overhead of a lock changes, the check in
        // lockOf fails and this number has to follow.
        constexpr std::uint64_t LOCK_OVERHEAD = 160;

        // Holds what the recyclers under test refer to: the dirty meter by reference, and the
        // clock and both callbacks through a captured this. The recyclers are locals of the test
        // bodies, so they are gone before these members are destroyed.
        struct CacheRecyclerTest : ::testing::Test
        {
            VersionedBench m_bench;
            // Only the tests write this meter. It is not tied to setDirty on the locks, so a lock
            // can be dirty while the meter reads 0, and the other way round.
            std::atomic<std::uint64_t> m_dirty = 0;
            // Nanoseconds, moved by hand. A test that leaves it alone keeps the time at 0, which
            // still allows the first pass, since a new recycler has no waiting time set.
            std::int64_t m_now = 0;
            std::uint64_t m_next_address = 0;
            // One entry for each run of the after-flush callback. Its size counts the passes as
            // long as the callback returns true; after a false the reruns are counted as well.
            std::vector<bool> m_after_flush_args;
            bool m_after_flush_result = true;
            std::vector<std::uint64_t> m_flush_dirty_calls;

            // Without a flush size the recycler falls back to its default of 256 MiB, far above
            // the capacities of most tests here. The flush size f in effect is then half the
            // capacity: 32 KiB for a capacity of 64 KiB, so a pass trims to 32 KiB.
            std::unique_ptr<CacheRecycler> make(std::uint64_t capacity,
                                                std::optional<std::uint64_t> flush_size = std::nullopt)
            {
                auto recycler = std::make_unique<CacheRecycler>(
                    capacity, m_dirty, flush_size, [this](std::uint64_t bytes) { m_flush_dirty_calls.push_back(bytes); },
                    [this](bool fits) {
                        m_after_flush_args.push_back(fits);
                        return m_after_flush_result;
                    });
                recycler->setClock([this] { return m_now; });
                return recycler;
            }

            // A lock charged exactly `charge` bytes (unique: its buffer once).
            std::shared_ptr<DP_Lock> lockOf(std::uint64_t charge, FlagSet<AccessOptions> extra = {})
            {
                // The charge must be at least LOCK_OVERHEAD, because the subtraction is unsigned
                // and would wrap. The address counter gives each lock an address of its own.
                auto lock = std::make_shared<DP_Lock>(m_bench.context(), m_next_address++, charge - LOCK_OVERHEAD,
                                                      AccessOptions::unique | extra, 0, 1, nullptr);
                // EXPECT and not ASSERT, as a fatal assertion can only be used in a function that
                // returns void.
                EXPECT_EQ(lock->usedMem(), charge);
                return lock;
            }

            // Adds a lock that only the recycler holds; returns a weak reference.
            std::weak_ptr<DP_Lock> addFree(CacheRecycler &recycler, std::uint64_t charge,
                                           FlagSet<AccessOptions> extra = {})
            {
                // This local is the only strong reference outside the recycler and ends with the
                // return. From then on expired() on the result tells that the recycler has dropped
                // the lock; a lock it refused to take would be expired at once.
                auto lock = lockOf(charge, extra);
                recycler.update(lock);
                return lock;
            }

            // The listed locks, list 0 from oldest to newest and then list 1. Although it only
            // reads, the walk first moves the locks used since to their places. It takes the
            // recycler's mutex, so it must not be called while a test holds getMutex(). The raw
            // pointers are for comparing only and keep no lock alive.
            static std::vector<const ResourceLock *> contents(const CacheRecycler &recycler)
            {
                std::vector<const ResourceLock *> locks;
                recycler.forEach([&](std::shared_ptr<ResourceLock> lock) { locks.push_back(lock.get()); });
                return locks;
            }
        };

        TEST_F(CacheRecyclerTest, ALockLargerThanTheCapacityIsNeverCached)
        {
            auto recycler = make(1024 * KB);
            auto lock = lockOf(2048 * KB);
            recycler->update(lock);
            // The lock is turned away before its charge counts toward the total, so no pass starts
            // and neither callback runs.
            EXPECT_FALSE(lock->isRecycled());
            EXPECT_EQ(recycler->size(), 0u);
            EXPECT_TRUE(m_after_flush_args.empty());
            EXPECT_TRUE(m_flush_dirty_calls.empty());
        }

        TEST_F(CacheRecyclerTest, ASecondUpdateOnlyMovesTheLockToTheNewestEnd)
        {
            auto recycler = make(1024 * KB);
            auto a = lockOf(16 * KB);
            auto b = lockOf(16 * KB);
            recycler->update(a);
            recycler->update(b);
            recycler->update(a);
            // 32 KiB and not 48: the second update of a moves it without charging it again.
            EXPECT_EQ(recycler->size(), 32 * KB);
            EXPECT_EQ(contents(*recycler), std::vector<const ResourceLock *>({b.get(), a.get()}));
            EXPECT_TRUE(a->isRecycled());
        }

        TEST_F(CacheRecyclerTest, EvictsTheOldestFreeCleanLocksAndSkipsTheOthers)
        {
            auto recycler = make(64 * KB);
            auto a = addFree(*recycler, 16 * KB);
            auto b = lockOf(16 * KB);
            recycler->update(b);
            auto c = addFree(*recycler, 16 * KB, AccessOptions::no_flush);
            // The temporary strong reference ends with this statement, so the lock is kept from
            // eviction by being dirty, not by being held. The lock b is the opposite case: clean,
            // but held by the test.
            c.lock()->setDirty();
            auto d = addFree(*recycler, 16 * KB);
            EXPECT_EQ(recycler->size(), 64 * KB);
            EXPECT_TRUE(m_after_flush_args.empty());

            // Past the capacity: trimmed to capacity - f = 32 KiB, as far as it can.
            auto e = lockOf(16 * KB);
            // The total would be 80 KiB, so 48 KiB should go, but only a and d are both free and
            // clean. That frees 32 KiB; b, c and the new lock remain at 48 KiB, above the target
            // of 32 KiB, and so the callback gets false.
            recycler->update(e);
            EXPECT_TRUE(a.expired());
            EXPECT_TRUE(d.expired());
            EXPECT_EQ(contents(*recycler), std::vector<const ResourceLock *>({b.get(), c.lock().get(), e.get()}));
            EXPECT_EQ(recycler->size(), 48 * KB);
            EXPECT_EQ(m_after_flush_args, std::vector<bool>({false}));
        }

        TEST_F(CacheRecyclerTest, APassTrimsToTheCapacityLessTheFlushSizeWithAnEighthForNoCache)
        {
            // 2 MiB with a flush size of 256 KiB, in 16 KiB locks: a pass trims to
            // 1792 KiB, of which the no_cache list keeps at most 224 KiB.
            auto recycler = make(2048 * KB, 256 * KB);
            for (int i = 0; i < 100; ++i) {
                addFree(*recycler, 16 * KB);
            }
            for (int i = 0; i < 28; ++i) {
                addFree(*recycler, 16 * KB, AccessOptions::no_cache);
            }
            EXPECT_EQ(recycler->getDetailedSize(), std::vector<std::uint64_t>({1600 * KB, 448 * KB}));
            auto last = lockOf(16 * KB);
            // The total would reach 2064 KiB. The no_cache list drops 14 locks, from 448 to 224
            // KiB. List 0, at 1616 KiB with the new lock, may keep 1792 - 224 = 1568 KiB and drops
            // 3. The target is met, so the callback gets true.
            recycler->update(last);
            EXPECT_EQ(recycler->getDetailedSize(), std::vector<std::uint64_t>({1568 * KB, 224 * KB}));
            EXPECT_EQ(m_after_flush_args, std::vector<bool>({true}));
        }

        TEST_F(CacheRecyclerTest, FlushSizeIsAtMostHalfTheCapacity)
        {
            auto recycler = make(100 * KB);
            for (int i = 0; i < 6; ++i) {
                addFree(*recycler, 16 * KB);
            }
            // Six locks make 96 KiB and fit; the seventh makes 112. With f cut to 50 KiB the
            // target is 50 KiB, and as locks go whole, four are evicted and three stay, 48 KiB. An
            // uncut f of 256 MiB would be larger than the capacity it is taken from.
            addFree(*recycler, 16 * KB);
            EXPECT_EQ(recycler->getDetailedSize(), std::vector<std::uint64_t>({48 * KB, 0}));
        }

        TEST_F(CacheRecyclerTest, UnproductivePassesBackOffUpToOneSecond)
        {
            auto recycler = make(64 * KB);
            // The strong references kept here make each lock impossible to evict, so a pass frees
            // nothing and lengthens the wait.
            std::vector<std::shared_ptr<DP_Lock>> held;
            auto add_held = [&] {
                held.push_back(lockOf(16 * KB));
                recycler->update(held.back());
            };
            for (int i = 0; i < 4; ++i) {
                add_held();
            }
            // The expected wait after each pass. A pass that frees nothing turns a wait d into 2d
            // + 1 nanoseconds: 1, 3, 7 and so on, 536870911 after 29 passes. The next step would
            // give 1073741823 and is cut to one second, so the remaining passes of the loop check
            // that the wait stays there.
            std::int64_t delay = 0;
            for (int pass = 0; pass < 35; ++pass) {
                SCOPED_TRACE("pass " + std::to_string(pass));
                const auto passes = m_after_flush_args.size();
                if (delay > 0) {
                    // One nanosecond before the wait is over, an addition starts no pass even
                    // though the total is well past the capacity. At the exact end of the wait the
                    // next addition does.
                    m_now += delay - 1;
                    add_held();
                    EXPECT_EQ(m_after_flush_args.size(), passes);
                    m_now += 1;
                }
                add_held();
                EXPECT_EQ(m_after_flush_args.size(), passes + 1);
                delay = std::min<std::int64_t>(2 * delay + 1, 1000000000);
            }
            EXPECT_EQ(delay, 1000000000);
            // A pass that frees more than a tenth of f ends the waiting.
            m_now += delay;
            held.clear();
            // With the held locks let go, this pass has plenty to free and resets the wait. The
            // clock then stands still, so the two passes that follow can only start if no wait is
            // left.
            recycler->update(lockOf(16 * KB));
            const auto passes = m_after_flush_args.size();
            recycler->update(lockOf(40 * KB));
            recycler->update(lockOf(40 * KB));
            EXPECT_EQ(m_after_flush_args.size(), passes + 2);
        }

        TEST_F(CacheRecyclerTest, DirtyBytesAboveHalfOfWhatStaysAreFlushedFirst)
        {
            auto recycler = make(64 * KB);
            for (int i = 0; i < 4; ++i) {
                addFree(*recycler, 16 * KB);
            }
            m_dirty = 40 * KB;
            addFree(*recycler, 16 * KB);
            // 80 KiB cached, 48 KiB to go: half of the remaining 32 KiB may be dirty.
            ASSERT_FALSE(m_flush_dirty_calls.empty());
            // The meter reads 40 KiB and 16 KiB of that may stay, which leaves 24 KiB to ask for.
            EXPECT_EQ(m_flush_dirty_calls[0], 24 * KB);
        }

        TEST_F(CacheRecyclerTest, ADirtyFlushThatFailsLeavesTheSizesAsTheListsHoldThem)
        {
            // Built without make, because the flush callback has to throw. There is no after-flush
            // callback here.
            auto recycler = std::make_unique<CacheRecycler>(64 * KB, m_dirty, std::nullopt, [](std::uint64_t) {
                throwNow(THROWF(IOException) << "flush failed");
            });
            std::vector<std::shared_ptr<DP_Lock>> held;
            for (int i = 0; i < 4; ++i) {
                held.push_back(lockOf(16 * KB));
                recycler->update(held.back());
            }
            m_dirty = 40 * KB;
            auto failed = lockOf(16 * KB);
            EXPECT_EQ(test::descOf<IOException>([&] { recycler->update(failed); }), "flush failed\n");
            // The error comes out of update before the new lock is listed or charged: the total
            // stays at the four old locks, 64 KiB, and the same lock can be passed to update again
            // later.
            EXPECT_FALSE(failed->isRecycled());
            EXPECT_EQ(recycler->size(), 64 * KB);
            // Once the dirty bytes are gone, a pass frees what the lists hold.
            m_dirty = 0;
            held.clear();
            recycler->update(failed);
            EXPECT_EQ(recycler->size(), contents(*recycler).size() * 16 * KB);
        }

        TEST_F(CacheRecyclerTest, AFailedAfterFlushCallbackRunsAgainOnEveryUpdate)
        {
            auto recycler = make(32 * KB);
            auto held = lockOf(32 * KB);
            recycler->update(held);
            m_after_flush_result = false;
            auto other = lockOf(16 * KB);
            // Both locks are held, so the pass frees nothing and the callback is told false. Its
            // own result, also false, is what makes the later updates run it again.
            recycler->update(other);
            EXPECT_EQ(m_after_flush_args, std::vector<bool>({false}));
            // Neither this call nor the next adds a lock, so no new pass is due; the two extra
            // entries come only from the callback being run again.
            recycler->update(nullptr);
            recycler->update(other);
            EXPECT_EQ(m_after_flush_args, std::vector<bool>({false, false, false}));
            m_after_flush_result = true;
            recycler->update(nullptr);
            // The update before this one ran the callback a fourth time and got true, which ends
            // the repeating, so this one adds no entry.
            recycler->update(nullptr);
            EXPECT_EQ(m_after_flush_args.size(), 4u);
        }

        TEST_F(CacheRecyclerTest, ClearResizeAndRelease)
        {
            auto recycler = make(1024 * KB);
            auto free_lock = addFree(*recycler, 16 * KB);
            auto held = lockOf(16 * KB);
            recycler->update(held);
            auto dirty = addFree(*recycler, 16 * KB, AccessOptions::no_flush);
            dirty.lock()->setDirty();
            recycler->clear();
            EXPECT_TRUE(free_lock.expired());
            EXPECT_EQ(contents(*recycler), std::vector<const ResourceLock *>({held.get(), dirty.lock().get()}));

            auto more = addFree(*recycler, 16 * KB);
            recycler->resize(2048 * KB);
            EXPECT_FALSE(more.expired());
            EXPECT_EQ(recycler->getCapacity(), 2048 * KB);
            // A shrink trims to the new capacity itself and not to the capacity less f. 48 KiB are
            // listed and 8 have to go; the newest lock is the one evicted, since the two older
            // ones are held or dirty.
            recycler->resize(40 * KB);
            EXPECT_TRUE(more.expired());
            EXPECT_EQ(recycler->size(), 32 * KB);

            auto outsider = lockOf(16 * KB);
            {
                std::unique_lock<std::mutex> guard(recycler->getMutex());
                recycler->release(*outsider, guard);
                // The caller must already hold the mutex, which release does not take itself. Only
                // the dirty lock is left afterwards, and the use count of 1 below shows that the
                // recycler gave up its reference to held.
                recycler->release(*held, guard);
            }
            EXPECT_FALSE(held->isRecycled());
            EXPECT_EQ(recycler->getDetailedSize(), std::vector<std::uint64_t>({16 * KB, 0}));
            EXPECT_EQ(held.use_count(), 1);
        }

        TEST_F(CacheRecyclerTest, PoolGrowsAndKeepsEveryLockFindable)
        {
            // Two nodes to start with; ten locks double the pool three times.
            auto recycler = make(8 * KB);
            std::vector<std::shared_ptr<DP_Lock>> locks;
            for (int i = 0; i < 10; ++i) {
                // 176 bytes each, 1760 for ten, so the capacity of 8 KiB is not reached and no
                // eviction disturbs the pool, which grows from 2 to 4, 8 and 16 nodes. The updates
                // after the loop move locks whose nodes were carried over from smaller pools.
                locks.push_back(lockOf(LOCK_OVERHEAD + 16));
                recycler->update(locks.back());
            }
            recycler->update(locks[0]);
            recycler->update(locks[5]);
            std::vector<const ResourceLock *> expected;
            for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 0, 5}) {
                expected.push_back(locks[i].get());
            }
            EXPECT_EQ(contents(*recycler), expected);
            locks.clear();
            recycler->clear();
            EXPECT_EQ(recycler->size(), 0u);
        }

        TEST_F(CacheRecyclerTest, APoolForALargeCapacityStartsSmallAndDoublesWithItsLocks)
        {
            // A node per 4 KiB of 2 GiB would be 524288 nodes, so the limit on the starting size
            // decides here. For 8 KiB the computed 2 nodes are below that limit and are used as
            // they are.
            auto recycler = make(2048 * KB * KB);
            EXPECT_EQ(recycler->getPoolSize(0), CacheRecycler::INITIAL_POOL_SIZE);
            EXPECT_EQ(recycler->getPoolSize(1), CacheRecycler::INITIAL_POOL_SIZE);
            EXPECT_EQ(make(8 * KB)->getPoolSize(0), 2u);
            std::vector<std::shared_ptr<DP_Lock>> locks;
            // The bound is inclusive: 1025 locks, one more than the pool has nodes, so that it
            // doubles exactly once. The pool of the other list does not grow along with it.
            for (std::uint64_t i = 0; i <= CacheRecycler::INITIAL_POOL_SIZE; ++i) {
                locks.push_back(lockOf(LOCK_OVERHEAD + 16));
                recycler->update(locks.back());
            }
            EXPECT_EQ(recycler->getPoolSize(0), 2 * CacheRecycler::INITIAL_POOL_SIZE);
            EXPECT_EQ(recycler->getPoolSize(1), CacheRecycler::INITIAL_POOL_SIZE);
            // Moved into the new pool, each lock is still found by its node.
            recycler->update(locks[0]);
            std::vector<const ResourceLock *> expected;
            for (std::size_t i = 1; i < locks.size(); ++i) {
                expected.push_back(locks[i].get());
            }
            expected.push_back(locks[0].get());
            EXPECT_EQ(contents(*recycler), expected);
            {
                std::unique_lock<std::mutex> guard(recycler->getMutex());
                recycler->release(*locks[7], guard);
            }
            EXPECT_FALSE(locks[7]->isRecycled());
            EXPECT_EQ(recycler->size(), (locks.size() - 1) * (LOCK_OVERHEAD + 16));
        }

        TEST_F(CacheRecyclerTest, TouchStampsAListedLockAndLeavesTheRestToUpdate)
        {
            auto recycler = make(1024 * KB);
            auto a = lockOf(16 * KB);
            auto b = lockOf(16 * KB);
            auto outsider = lockOf(16 * KB);
            recycler->update(a);
            recycler->update(b);
            // A touch leaves the lock at its place in the list and only records the use. The order
            // b, a appears when contents walks the list.
            EXPECT_TRUE(recycler->touch(*a));
            EXPECT_FALSE(recycler->touch(*outsider));
            EXPECT_FALSE(outsider->isRecycled());
            EXPECT_EQ(contents(*recycler), std::vector<const ResourceLock *>({b.get(), a.get()}));
        }

        TEST_F(CacheRecyclerTest, WhileAFailedAfterFlushCallbackWaitsEveryUseGoesToUpdate)
        {
            auto recycler = make(32 * KB);
            auto held = lockOf(32 * KB);
            recycler->update(held);
            m_after_flush_result = false;
            auto other = lockOf(16 * KB);
            recycler->update(other);
            EXPECT_EQ(m_after_flush_args, std::vector<bool>({false}));
            // The lock is listed, yet touch refuses it: a use that skipped update would not give
            // the failed callback its next run. Once an update has got true from the callback,
            // touch accepts the lock again, and the count of three shows that touch runs no
            // callback.
            EXPECT_FALSE(recycler->touch(*held));
            recycler->update(held);
            EXPECT_EQ(m_after_flush_args, std::vector<bool>({false, false}));
            m_after_flush_result = true;
            recycler->update(held);
            EXPECT_TRUE(recycler->touch(*held));
            EXPECT_EQ(m_after_flush_args.size(), 3u);
        }

        // A plain list in use order stands for the recycler: uses by update and by
        // touch mixed with additions, holds, dirty locks and shrinks (each evicting
        // the oldest free clean locks) leave the same locks in the same order.
        TEST_F(CacheRecyclerTest, UsesKeepTheOrderOfAPlainLeastRecentlyUsedList)
        {
            constexpr std::uint64_t CHARGE = 16 * KB;
            constexpr std::uint64_t LARGE = 1024 * KB * KB;
            // One lock as the model sees it. m_held is set while the test itself holds the lock,
            // which protects it from eviction; m_raw stays comparable without extending the lock's
            // life. Entries of evicted locks are kept, so indices into the vector remain valid
            // while it grows.
            struct Entry
            {
                std::weak_ptr<DP_Lock> m_weak;
                std::shared_ptr<DP_Lock> m_held;
                const ResourceLock *m_raw;
            };
            for (std::uint32_t seed = 1; seed <= 24; ++seed) {
                SCOPED_TRACE(seed);
                std::mt19937 random(seed);
                auto recycler = make(LARGE);
                std::vector<Entry> entries;
                // Oldest first: indices of the entries the recycler holds.
                std::vector<std::size_t> order;
                auto pick = [&]() -> Entry & { return entries[order[random() % order.size()]]; };
                // Moves an entry to the newest end of the model. It finds the entry by its
                // address, so the reference must point into entries and no entry may be added
                // between pick and this call.
                auto use = [&](Entry &entry) {
                    const auto at = std::find_if(order.begin(), order.end(),
                                                 [&](std::size_t i) { return &entries[i] == &entry; });
                    const std::size_t index = *at;
                    order.erase(at);
                    order.push_back(index);
                };
                auto expected = [&] {
                    std::vector<const ResourceLock *> locks;
                    for (std::size_t i : order) {
                        locks.push_back(entries[i].m_raw);
                    }
                    return locks;
                };
                for (int step = 0; step < 400; ++step) {
                    // With nothing listed only an addition is possible, since pick would divide by
                    // zero.
                    const unsigned op = order.empty() ? 0 : random() % 6;
                    if (op == 0) {
                        auto lock = lockOf(CHARGE, AccessOptions::no_flush);
                        recycler->update(lock);
                        // About half of the new locks stay held by the test; for the others the
                        // recycler has the only reference once this branch ends.
                        entries.push_back({lock, random() % 2 ? lock : nullptr, lock.get()});
                        order.push_back(entries.size() - 1);
                    } else if (op == 1 || op == 2) {
                        Entry &entry = pick();
                        auto lock = entry.m_weak.lock();
                        if (op == 1) {
                            recycler->update(lock);
                        } else {
                            ASSERT_TRUE(recycler->touch(*lock));
                        }
                        use(entry);
                    } else if (op == 3) {
                        Entry &entry = pick();
                        // Switches between held and free. The weak reference can still be locked,
                        // because an entry in order is one the recycler keeps alive.
                        entry.m_held = entry.m_held ? nullptr : entry.m_weak.lock();
                    } else if (op == 4) {
                        auto lock = pick().m_weak.lock();
                        // The cast gives both branches of the conditional the type void.
                        lock->isDirty() ? (void)lock->discard() : lock->setDirty();
                    } else {
                        // Trimmed to `keep` locks: the oldest free clean ones go first.
                        const std::uint64_t keep = random() % (order.size() + 1);
                        // The excess is a multiple of CHARGE, so taking off one charge per evicted
                        // lock ends at exactly 0. With five locks and keep at 2 it is 48 KiB,
                        // three locks, or fewer if not enough are free and clean.
                        std::uint64_t excess = order.size() > keep ? (order.size() - keep) * CHARGE : 0;
                        std::vector<std::size_t> kept;
                        std::vector<std::size_t> evicted;
                        for (std::size_t i : order) {
                            // The model has to decide before the shrink, while each listed lock
                            // can still be reached through its weak reference. The temporary
                            // reference is gone before resize runs and so does not protect the
                            // lock.
                            const bool free = !entries[i].m_held && !entries[i].m_weak.lock()->isDirty();
                            if (excess > 0 && free) {
                                excess -= CHARGE;
                                evicted.push_back(i);
                            } else {
                                kept.push_back(i);
                            }
                        }
                        // Most steps do not look at the order, so touched locks are often still
                        // out of place here, and the recycler has to put them in order itself
                        // before it evicts. The second resize restores the room for further
                        // additions.
                        recycler->resize(keep * CHARGE);
                        recycler->resize(LARGE);
                        order = kept;
                        for (std::size_t i : evicted) {
                            EXPECT_TRUE(entries[i].m_weak.expired());
                        }
                    }
                    // Now and then: each look at the order puts the recycler's lists in order.
                    if (random() % 8 == 0) {
                        ASSERT_EQ(contents(*recycler), expected()) << "step " << step;
                    }
                }
                EXPECT_EQ(contents(*recycler), expected());
                EXPECT_EQ(recycler->size(), order.size() * CHARGE);
            }
        }

        // Uses without the mutex beside evictions: every lock stays listed once, and
        // each thread's last use of its own locks orders them.
        TEST_F(CacheRecyclerTest, UsesFromThreadsBesideShrinksKeepEachLockListedOnce)
        {
            constexpr std::uint64_t CHARGE = 16 * KB;
            constexpr int THREADS = 4;
            constexpr int LOCKS = 16;
            auto recycler = make(1024 * KB * KB);
            // These references last for the whole test, so no lock can be evicted. The shrinks
            // serve to make the recycler walk and reorder its list while other threads stamp uses.
            std::vector<std::vector<std::shared_ptr<DP_Lock>>> locks(THREADS);
            for (auto &own : locks) {
                for (int i = 0; i < LOCKS; ++i) {
                    own.push_back(lockOf(CHARGE));
                    recycler->update(own.back());
                }
            }
            std::atomic<bool> done = false;
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&, t] {
                    std::mt19937 random(t + 1);
                    for (int step = 0; step < 20000; ++step) {
                        auto &lock = locks[t][random() % LOCKS];
                        // About half of the uses go straight to update under the mutex, the others
                        // try touch first and fall back to update when it refuses.
                        if (random() % 2 || !recycler->touch(*lock)) {
                            recycler->update(lock);
                        }
                    }
                    // The last round, in index order.
                    for (const auto &lock : locks[t]) {
                        if (!recycler->touch(*lock)) {
                            recycler->update(lock);
                        }
                    }
                });
            }
            std::thread shrinking([&] {
                while (!done) {
                    recycler->resize(8 * CHARGE);
                    recycler->resize(1024 * KB * KB);
                }
            });
            for (auto &thread : threads) {
                thread.join();
            }
            // Set after the worker threads have ended, so the shrinks go on beside their uses to
            // the end. With both kinds of threads joined, the list is then read at rest.
            done = true;
            shrinking.join();
            const auto listed = contents(*recycler);
            // 64 locks. A lock dropped or listed twice during a concurrent reordering would change
            // this count or the byte total below.
            EXPECT_EQ(listed.size(), static_cast<std::size_t>(THREADS * LOCKS));
            EXPECT_EQ(recycler->size(), THREADS * LOCKS * CHARGE);
            for (const auto &own : locks) {
                std::vector<std::size_t> positions;
                for (const auto &lock : own) {
                    positions.push_back(std::find(listed.begin(), listed.end(), lock.get()) - listed.begin());
                }
                // Stamps come from one counter, so the last round of a thread gives its locks
                // rising stamps in index order. Locks of other threads may lie between them, which
                // is why only the order within one thread is checked.
                EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
            }
        }

        TEST(FixedListTest, ResizeKeepsTheOrderAndClearFreesEveryNode)
        {
            FixedList<int> list(3);
            auto *one = list.pushNewest(1);
            list.pushNewest(2);
            list.pushNewest(3);
            EXPECT_TRUE(list.full());
            // The order becomes 2, 3, 1, so the erase that follows removes 2 and leaves 3 and 1 to
            // be carried into the larger pool.
            list.moveToNewest(one);
            EXPECT_EQ(list.erase(list.oldest()), 2);
            list.resize(5);
            std::vector<int> values;
            for (auto *node = list.oldest(); node; node = node->m_newer) {
                values.push_back(node->m_value);
            }
            EXPECT_EQ(values, std::vector<int>({3, 1}));
            EXPECT_EQ(list.newest()->m_value, 1);
            list.clear();
            EXPECT_TRUE(list.empty());
            // Five pushes fit into the pool of five only if clear has given back the two nodes
            // that held 3 and 1.
            for (int i = 0; i < 5; ++i) {
                list.pushNewest(i);
            }
            EXPECT_TRUE(list.full());
        }

    }
}
