/*
 * Exercises registration, lock counts, selection and deletion, mostly on a fresh manager with
 * plain local objects as resources. Waiting is tested one way throughout: this thread takes a
 * lock, a second thread asks for the same resource, and after 50 ms its result must still be
 * unset. The sleep can miss a fault but not report a false one, as a thread that starts late also
 * leaves the result unset. The lock must go before the join, since the second thread would
 * otherwise never end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/FixtureDoubles.hpp"
#include "support/expect_throw.hpp"
#include "workspace/ResourceManager.hpp"

namespace tvx
{
    namespace
    {
        struct Factory
        {
            int m_id = 0;
        };

        const std::string NO_MATCH = "Match criteria did not match any available resource for type: ";

        TEST(ResourceManagerTest, SelectFailsWithoutAResourceAndTrySelectAnswersNull)
        {
            ResourceManager manager;
            // Both calls take the same path: tryFindSoleFree has no list to look at, and
            // selectUnique then throws or gives an empty handle depending on must_exist.
            EXPECT_EQ(test::descOf<InternalException>([&] { manager.select<Factory>(); }),
                      NO_MATCH + typeid(Factory).name() + "\n");
            EXPECT_EQ(manager.trySelect<Factory>(), nullptr);
            // A predicate that rejects everything is no match either.
            Factory f;
            manager.addNewResource(ResourcePtr(typeid(Factory), &f));
            auto none = [](const ResourcePtr &) { return false; };
            // One resource, refused: matches stays 0 and the search ends at once, while a locked
            // match would make it retry.
            EXPECT_EQ(manager.selectUnique(typeid(Factory), none, false), nullptr);
            EXPECT_EQ(test::descOf<InternalException>([&] { manager.selectUnique(typeid(Factory), none, true); }),
                      NO_MATCH + typeid(Factory).name() + "\n");
            EXPECT_EQ(&manager.select<Factory>(), &f);
        }

        TEST(ResourceManagerTest, RegistrationCountsAndDeletion)
        {
            ResourceManager manager;
            Factory a, b;
            manager.addNewResource(ResourcePtr(typeid(Factory), &a));
            manager.addNewResource(ResourcePtr(typeid(Factory), &a));
            EXPECT_EQ(manager.count(typeid(Factory)), 1u);
            manager.addNewResource(ResourcePtr(typeid(Factory), &b));
            EXPECT_EQ(manager.count(typeid(Factory)), 2u);
            // A type without resources here counts 0, and asking for the count gives it no slot.
            EXPECT_EQ(manager.count(typeid(int)), 0u);
            manager.deleteResource(ResourcePtr(typeid(Factory), &a));
            EXPECT_EQ(manager.count(typeid(Factory)), 1u);
            // With a gone only b is left, so the choice is no longer random and can be compared.
            EXPECT_EQ(&manager.select<Factory>(), &b);
        }

        TEST(ResourceManagerTest, LockCountsFollowTheHandles)
        {
            ResourceManager manager;
            Factory a;
            const ResourcePtr ptr(typeid(Factory), &a);
            manager.addNewResource(ptr);
            progressive_mutex unused;
            // getLocks reads nothing from this argument, and only one thread uses the manager
            // here, so a lock object on an unrelated mutex is enough.
            progressive_mutex::scoped_lock held(unused);
            // The count goes 0, 1, 2 with the shared handles and back by one for each reset.
            auto first = manager.lockShared(ptr);
            auto second = manager.lockShared(ptr);
            EXPECT_EQ(manager.getLocks(ptr, held), 2u);
            second.reset();
            EXPECT_EQ(manager.getLocks(ptr, held), 1u);
            first.reset();
            EXPECT_EQ(manager.getLocks(ptr, held), 0u);
            {
                auto unique = manager.selectUnique(typeid(Factory), [](const ResourcePtr &) { return true; }, true);
                EXPECT_TRUE(unique->isExclusive());
                // One exclusive holder is stored as 0xFFFFFFFF, not as 1; the handle ends with
                // this block and the count returns to 0.
                EXPECT_EQ(manager.getLocks(ptr, held), ResourceManager::EXCLUSIVE);
            }
            EXPECT_EQ(manager.getLocks(ptr, held), 0u);
        }

        TEST(ResourceManagerTest, AnExclusiveHolderKeepsOtherThreadsWaiting)
        {
            ResourceManager manager;
            Factory a;
            manager.addNewResource(ResourcePtr(typeid(Factory), &a));
            auto held = manager.lockExclusive(ResourcePtr(typeid(Factory), &a));
            std::atomic<bool> selected = false;
            std::thread other([&] {
                // This thread does not block on the resource's mutex at first: selectUnique sees
                // the count EXCLUSIVE, yields and searches again until it is 0.
                auto lock = manager.selectUnique(typeid(Factory), [](const ResourcePtr &) { return true; }, true);
                selected = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(selected.load());
            held.reset();
            other.join();
            EXPECT_TRUE(selected.load());
        }

        // The sole resource of its type is given without its lock only while nobody
        // holds it: a holder, shared or exclusive, still keeps select waiting.
        TEST(ResourceManagerTest, SelectOfTheSoleResourceWaitsForItsHolder)
        {
            for (const bool exclusive : {false, true}) {
                SCOPED_TRACE(exclusive);
                ResourceManager manager;
                Factory a;
                const ResourcePtr ptr(typeid(Factory), &a);
                manager.addNewResource(ptr);
                // The count is 1 in the shared case and EXCLUSIVE in the other; tryFindSoleFree
                // refuses both, which sends select into the retrying search.
                auto held = exclusive ? manager.lockExclusive(ptr) : manager.lockShared(ptr);
                std::atomic<Factory *> selected = nullptr;
                std::thread other([&] { selected = &manager.select<Factory>(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(selected.load(), nullptr);
                held.reset();
                other.join();
                EXPECT_EQ(selected.load(), &a);
                EXPECT_EQ(manager.trySelect<Factory>(), &a);
            }
        }

        // Whether any resource of a type is held is kept per type: locks on other
        // objects of the type (not registered) coming and going leave the sole
        // resource's holder counted, and once it goes select answers at once.
        TEST(ResourceManagerTest, LocksOnOtherObjectsOfTheTypeLeaveTheSoleHolderCounted)
        {
            ResourceManager manager;
            Factory a, b, c;
            const ResourcePtr ptr(typeid(Factory), &a);
            manager.addNewResource(ptr);
            auto other = manager.lockShared(ResourcePtr(typeid(Factory), &b));
            // b has raised the type's count of locked objects to 1, so a's own count must be
            // looked up; it is 0 and select returns without waiting.
            EXPECT_EQ(&manager.select<Factory>(), &a);
            auto held = manager.lockExclusive(ptr);
            // The type's count falls from 2 to 1 as b is let go; c takes it to 2 and back to 1.
            // The 1 left is a's holder, so the select below must still wait.
            other.reset();
            manager.lockExclusive(ResourcePtr(typeid(Factory), &c)).reset();
            std::atomic<Factory *> selected = nullptr;
            std::thread waiting([&] { selected = &manager.select<Factory>(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(selected.load(), nullptr);
            held.reset();
            waiting.join();
            EXPECT_EQ(selected.load(), &a);
        }

        // A resource deleted while a lock holds it is no longer found, but its
        // mutex stays for the holder (the sanitizer sees an unlock of freed
        // memory otherwise) and for a registration again: a lock taken after it
        // waits for the holder, as select does.
        TEST(ResourceManagerTest, DeletingALockedResourceKeepsItsMutexUntilTheHolderGoes)
        {
            for (const bool exclusive : {false, true}) {
                SCOPED_TRACE(exclusive);
                ResourceManager manager;
                Factory a;
                const ResourcePtr ptr(typeid(Factory), &a);
                manager.addNewResource(ptr);
                auto held = exclusive ? manager.lockExclusive(ptr) : manager.lockShared(ptr);
                manager.deleteResource(ptr);
                EXPECT_EQ(manager.count(typeid(Factory)), 0u);
                EXPECT_EQ(manager.trySelect<Factory>(), nullptr);
                // The list entry is new, but the mutex and the nonzero count are those from before
                // the deletion.
                manager.addNewResource(ptr);
                EXPECT_EQ(manager.count(typeid(Factory)), 1u);
                std::atomic<bool> locked = false;
                std::atomic<Factory *> selected = nullptr;
                // Two ways of waiting: this thread blocks on the kept mutex, the next one polls
                // the count. They may finish in either order, as each lets go of the resource
                // before it ends.
                std::thread locking([&] {
                    manager.lockExclusive(ptr).reset();
                    locked = true;
                });
                std::thread selecting([&] { selected = &manager.select<Factory>(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_FALSE(locked.load());
                EXPECT_EQ(selected.load(), nullptr);
                held.reset();
                locking.join();
                selecting.join();
                EXPECT_TRUE(locked.load());
                EXPECT_EQ(selected.load(), &a);
            }
            // Deleted while locked and never registered again: the holder still
            // unlocks a live mutex.
            ResourceManager manager;
            Factory b;
            const ResourcePtr ptr(typeid(Factory), &b);
            manager.addNewResource(ptr);
            auto held = manager.lockExclusive(ptr);
            manager.deleteResource(ptr);
            // The release updates the count of a resource that is no longer listed; it does not
            // list it again, so trySelect answers null.
            held.reset();
            EXPECT_EQ(manager.trySelect<Factory>(), nullptr);
        }

        TEST(ResourceManagerTest, SelectChoosesAFreeMatch)
        {
            ResourceManager manager;
            std::vector<Factory> factories(5);
            for (auto &f : factories) {
                manager.addNewResource(ResourcePtr(typeid(Factory), &f));
            }
            // Declared after the manager, so the handles go first: their destructors call into it.
            std::vector<std::unique_ptr<LockObject>> held;
            // With i handles held, 5 - i resources are free, so no call has to retry; a sixth
            // would never return.
            for (std::size_t i = 0; i < factories.size(); ++i) {
                held.push_back(
                    manager.selectUnique(typeid(Factory), [](const ResourcePtr &) { return true; }, true));
            }
            // Each call found a different free resource.
            std::vector<void *> objects;
            for (auto &lock : held) {
                objects.push_back(lock->getResource().m_object);
            }
            // std::unique drops only adjacent repeats, so the addresses are sorted first; getting
            // end() back means no two are equal.
            std::sort(objects.begin(), objects.end());
            EXPECT_EQ(std::unique(objects.begin(), objects.end()), objects.end());
        }

        struct Recorded
        {
            // Refers to the caller's vector, which must outlive the object because the destructor
            // writes to it.
            std::vector<int> &m_order;
            int m_id;
            Recorded(std::vector<int> &order, int id) : m_order(order), m_id(id) {}
            ~Recorded() { m_order.push_back(m_id); }
        };

        // Resources are found by exact type, not by base class, so this one is no second candidate
        // for select<Recorded>.
        struct OtherRecorded : Recorded
        {
            using Recorded::Recorded;
        };

        TEST(ResourceManagerTest, FixtureResourcesLiveWithTheFixtureAndGoInOrderAdded)
        {
            std::vector<int> order;
            {
                test::FixtureBench bench;
                Recorded &first = bench.m_fixture->addResourceAs<Recorded>(order, 1);
                bench.m_fixture->addResourceAs<OtherRecorded>(order, 2);
                EXPECT_EQ(&bench.m_fixture->m_resource_manager.select<Recorded>(), &first);
                EXPECT_EQ(bench.m_fixture->m_resource_manager.select<OtherRecorded>().m_id, 2);
                EXPECT_TRUE(order.empty());
                // Reset by hand so that the order can be checked inside the block: 1 before 2, not
                // the reverse order that local variables would have.
                bench.m_fixture.reset();
                EXPECT_EQ(order, (std::vector<int> {1, 2}));
            }
        }

    }
}
