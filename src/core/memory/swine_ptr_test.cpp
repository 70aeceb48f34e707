/*
 * Exercises the strong and weak pointers against their shared block, from single-threaded counting
 * to races between the last releases. Objects record their destruction in one static counter,
 * which the fixture clears before each test, so a test can state exactly how many objects died.
 * The tests check that the object dies with its last strong reference while weak references keep
 * only the block and its counters. The two race tests repeat a short two-thread contest many
 * times, since a single round may miss the interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory/swine_ptr.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        // Its destructor may run on a worker thread in the race tests, hence the atomic counter.
        struct Counted
        {
            static std::atomic<int> destroyed;
            int value;
            explicit Counted(int v) : value(v) {}
            virtual ~Counted() { destroyed.fetch_add(1); }
        };
        std::atomic<int> Counted::destroyed{0};

        // Fails during construction, so no object ever exists to be destroyed or counted.
        struct Throwing
        {
            Throwing() { throw std::runtime_error("no"); }
            virtual ~Throwing() = default;
        };

        class SwinePtrTest : public ::testing::Test
        {
        protected:
            void SetUp() override { Counted::destroyed = 0; }
        };

        TEST_F(SwinePtrTest, CountsThroughCopiesAndDrops)
        {
            auto p = make_swine<Counted>(5);
            EXPECT_EQ(p.use_count(), 1u);
            // The block's raw weak count is 1 here, the reference the strong ones hold together;
            // weak_count() subtracts it.
            EXPECT_EQ(p.weak_count(), 0u);
            EXPECT_EQ(p->value, 5);
            {
                auto q = p;
                EXPECT_EQ(p.use_count(), 2u);
                EXPECT_EQ(q.get(), p.get());
            }
            EXPECT_EQ(p.use_count(), 1u);
            EXPECT_EQ(Counted::destroyed, 0);
            p.reset();
            EXPECT_EQ(Counted::destroyed, 1);
            EXPECT_EQ(p.get(), nullptr);
            EXPECT_EQ(swine_ptr<Counted>().get(), nullptr);
        }

        TEST_F(SwinePtrTest, WeakOutlivesTheObject)
        {
            auto p = make_swine<Counted>(1);
            weak_swine_ptr<Counted> w(p);
            EXPECT_EQ(p.weak_count(), 1u);
            // The raw address stays usable as a key to the block after the object is destroyed,
            // because w still holds a weak reference.
            Counted *object = w.get();
            p.reset();
            EXPECT_EQ(Counted::destroyed, 1);
            // safe_lock_weak reads only the counters in front of the object's storage, finds a
            // strong count of 0 and throws without touching the dead object.
            EXPECT_EQ(test::descOf<InputException>([&] { swine_ptr<Counted>::safe_lock_weak(object); }),
                      "Object no longer available\n");
            try {
                w.lock();
            } catch (const InputException &e) {
                // lock() on a non-empty weak pointer goes through safe_lock_weak, and the shared
                // thrower reports that name and its own source file.
                EXPECT_EQ(e.getFunction(), "safe_lock_weak");
                EXPECT_NE(e.getFile().find("core/memory/swine_ptr"), std::string::npos);
            }
            w.reset();  // frees the block: the sanitizer reports a leak or a double free otherwise
        }

        TEST_F(SwinePtrTest, DroppingWeakFirstKeepsTheObject)
        {
            auto p = make_swine<Counted>(3);
            {
                weak_swine_ptr<Counted> w(p);
                weak_swine_ptr<Counted> w2(w);
                // The raw weak count is 3: w, w2 and the one held for the strong references.
                EXPECT_EQ(p.weak_count(), 2u);
                // Locals go in reverse order, so locked drops its strong reference before w2 and w
                // drop their weak ones, leaving p as the only strong owner.
                auto locked = w2.lock();
                EXPECT_EQ(p.use_count(), 2u);
            }
            EXPECT_EQ(p.weak_count(), 0u);
            EXPECT_EQ(Counted::destroyed, 0);
            EXPECT_EQ(p->value, 3);
        }

        TEST_F(SwinePtrTest, EmptyStrongGivesEmptyWeak)
        {
            swine_ptr<Counted> empty;
            // The constructor takes strong.get(), which is null here, so no block is reached and
            // no count changes.
            weak_swine_ptr<Counted> w(empty);
            EXPECT_FALSE(w);
        }

        TEST_F(SwinePtrTest, LockingAnEmptyWeakIsTheFailureOfAGoneObject)
        {
            auto live = make_swine<Counted>(2);
            weak_swine_ptr<Counted> moved_from(live);
            // Moving hands over the weak reference without changing the count and leaves
            // moved_from null, one of the four ways to an empty weak pointer tried below.
            weak_swine_ptr<Counted> taker(std::move(moved_from));
            weak_swine_ptr<Counted> was_reset(live);
            was_reset.reset();
            const weak_swine_ptr<Counted> made;
            const weak_swine_ptr<Counted> from_empty {swine_ptr<Counted>()};
            const weak_swine_ptr<Counted> *const empties[] = {&made, &from_empty, &moved_from, &was_reset};
            for (const auto *weak : empties) {
                EXPECT_EQ(test::descOf<InputException>([&] { weak->lock(); }), "Object no longer available\n");
            }
            // The failed locks must not have raised the strong count of the live object.
            EXPECT_EQ(live.use_count(), 1u);
            EXPECT_EQ(taker.lock().get(), live.get());
        }

        TEST_F(SwinePtrTest, TryLockIsEmptyWhereLockThrows)
        {
            auto p = make_swine<Counted>(4);
            weak_swine_ptr<Counted> w(p);
            {
                auto locked = w.try_lock();
                EXPECT_EQ(locked.get(), p.get());
                EXPECT_EQ(p.use_count(), 2u);
            }
            EXPECT_EQ(p.use_count(), 1u);
            p.reset();
            EXPECT_EQ(Counted::destroyed, 1);
            // The object is gone but w still holds the block, so the count can be read as 0; the
            // next line takes the other path, where there is no block at all.
            EXPECT_FALSE(w.try_lock());
            EXPECT_FALSE(weak_swine_ptr<Counted>().try_lock());
            // The gone object's block is freed once, by the last weak reference.
            w.reset();
        }

        TEST_F(SwinePtrTest, ThrowingConstructorFreesTheBlock)
        {
            // The exception leaves T's constructor before either counter is set, so
            // make_swine_with deletes the block directly instead of going through the release
            // functions, and rethrows.
            EXPECT_THROW(make_swine<Throwing>(), std::runtime_error);
        }

        // Each round starts with strong 1 and raw weak 2. One thread destroys the object and then
        // drops the shared weak reference while the other drops its own; whichever takes the weak
        // count from 1 to 0 frees the block, so the order must not matter.
        TEST_F(SwinePtrTest, LastStrongAndLastWeakDroppedTogether)
        {
            for (int round = 0; round < 2000; ++round) {
                auto strong = make_swine<Counted>(round);
                auto weak = std::make_unique<weak_swine_ptr<Counted>>(strong);
                // Both threads spin on this flag so that their releases start as close together as
                // possible.
                std::atomic<bool> go{false};
                std::thread a([&] {
                    while (!go) {
                    }
                    strong.reset();
                });
                std::thread b([&] {
                    while (!go) {
                    }
                    // Resets the unique_ptr, which destroys the weak pointer it owns and so drops
                    // the weak reference.
                    weak.reset();
                });
                go = true;
                a.join();
                b.join();
            }
            EXPECT_EQ(Counted::destroyed, 2000);
        }

        // Two outcomes are right. Either lock() moves the strong count from 1 to 2 before the
        // release, and the object lives until locked goes, or it sees 0 and throws.
        TEST_F(SwinePtrTest, LockRacingTheLastReleaseNeverSeesADeadObject)
        {
            for (int round = 0; round < 2000; ++round) {
                auto strong = make_swine<Counted>(7);
                weak_swine_ptr<Counted> weak(strong);
                std::atomic<bool> go{false};
                std::thread a([&] {
                    while (!go) {
                    }
                    strong.reset();
                });
                std::thread b([&] {
                    while (!go) {
                    }
                    try {
                        auto locked = weak.lock();
                        // Reading the value shows that a successful lock holds a live object, even
                        // if the other thread has already released its reference.
                        EXPECT_EQ(locked->value, 7);
                    } catch (const InputException &) {
                    }
                });
                go = true;
                a.join();
                b.join();
            }
            // Whichever thread drops the last strong reference, each round destroys its object
            // exactly once.
            EXPECT_EQ(Counted::destroyed, 2000);
        }

    }
}
