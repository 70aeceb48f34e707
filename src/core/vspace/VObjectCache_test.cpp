/*
 * Exercises the slot list, the cache above it and the instance map above both, mostly by watching
 * which instances stay alive. The list holds strong references and the cache weak ones, so a test
 * makes an instance expire by dropping its own reference and then evicting, erasing or clearing
 * the list slot. Item counts commits and detaches without touching storage, while TestIndex owns a
 * real record, so that its destruction shows up in the allocator's list of freed addresses. Slot
 * numbers and cursor positions are checked exactly, so the expectations depend on the list's
 * stepping order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/VInstanceMap.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "core/vspace/v_object.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"
#include "support/test_records.hpp"

namespace tvx
{
    namespace
    {

        using test::TestDRAMSpace;

        // A cached structure that only counts what the cache does to it.
        struct Item
        {
            std::uint64_t m_address;
            int m_commits = 0;
            int m_detaches = 0;

            // A throw from here leaves make_shared_void before pull has appended or cached
            // anything.
            explicit Item(std::uint64_t address, bool fail = false) : m_address(address)
            {
                if (fail) {
                    throw std::runtime_error("open failed");
                }
            }
            std::uint64_t getAddress() const { return m_address; }
            void commit() { ++m_commits; }
            void detach() { ++m_detaches; }
        };

        // Returns the filled slots in ascending order. It scans slotCount() and not size(),
        // because erased slots leave gaps between the filled ones.
        std::vector<std::uint32_t> occupied(const FixedObjectList &list)
        {
            std::vector<std::uint32_t> result;
            for (std::uint32_t i = 0; i < list.slotCount(); ++i) {
                if (list.at(i)) {
                    result.push_back(i);
                }
            }
            return result;
        }

        class VObjectCacheTest : public ::testing::Test
        {
        protected:
            // The order of these members matters: the cache keeps references to the memory space
            // and the list, so both must be built before it and destroyed after it.
            TestDRAMSpace m_space;
            FixedObjectList m_list {4};
            VObjectCache m_cache {m_space.m_memspace, m_list};

            // Pulls without keeping a user reference: only the list holds it.
            void pullDropped(std::uint64_t address, bool detachable = true)
            {
                // The returned pointer dies at the end of this statement, which leaves the list
                // slot as the only owner.
                m_cache.pull<Item>(detachable, address);
            }
        };

        TEST(FixedObjectListTest, RefusesAZeroCapacity)
        {
            EXPECT_EQ(test::descOf<InternalException>([] { FixedObjectList list(0); }),
                      "FixedObjectList: invalid capacity (0)\n");
        }

        TEST(FixedObjectListTest, CapacityOneReusesItsOnlySlot)
        {
            FixedObjectList list(1);
            EXPECT_EQ(list.slotCount(), 1u);
            auto first = std::make_shared<int>(1);
            EXPECT_EQ(list.append(first), 0u);
            EXPECT_TRUE(list.full());
            // This is the amount pull evicts from a full list. With one item it is 1 / 4 + 1 = 1,
            // so the added one is what makes room in small lists.
            list.eraseItems(list.size() / 4 + 1);
            EXPECT_EQ(list.size(), 0u);
            // A count of one shows that eviction released the list's reference and left only the
            // local one.
            EXPECT_EQ(first.use_count(), 1);
            EXPECT_EQ(list.append(std::make_shared<int>(2)), 0u);
        }

        TEST(FixedObjectListTest, EvictionReachesSlotsOfBothParities)
        {
            // 10 slots: stepping by two from an even cursor sees only even slots.
            FixedObjectList list(8);
            for (int i = 0; i < 8; ++i) {
                list.append(std::make_shared<int>(i));
            }
            // Slots 1, 3, 5 and 7 stay filled while the cursor stands at the even slot 8, so the
            // next eviction has to change parity to find anything.
            for (std::uint32_t i : {0u, 2u, 4u, 6u}) {
                list.eraseAt(i);
            }
            EXPECT_EQ(list.getCursor(), 8u);
            list.eraseItems(1);
            EXPECT_EQ(list.size(), 3u);
            // More than the list holds: it empties, and stops.
            list.eraseItems(10);
            EXPECT_EQ(list.size(), 0u);
            EXPECT_TRUE(occupied(list).empty());
        }

        TEST(FixedObjectListTest, ClearFreesEverySlotAndRewinds)
        {
            FixedObjectList list(4);
            list.append(std::make_shared<int>(1));
            list.append(std::make_shared<int>(2));
            list.eraseAt(0);
            // Erasing an empty slot again must not lower the size a second time: two items less
            // one leaves 1.
            list.eraseAt(0);
            EXPECT_EQ(list.size(), 1u);
            list.clear();
            EXPECT_EQ(list.size(), 0u);
            EXPECT_EQ(list.getCursor(), 0u);
            EXPECT_EQ(list.append(std::make_shared<int>(3)), 0u);
        }

        TEST_F(VObjectCacheTest, EvictionOfAFullListOfFour)
        {
            for (std::uint64_t address = 1; address <= 4; ++address) {
                pullDropped(address);
            }
            EXPECT_EQ(m_list.slotCount(), 5u);
            EXPECT_EQ(occupied(m_list), std::vector<std::uint32_t>({0, 1, 2, 3}));
            EXPECT_EQ(m_list.getCursor(), 4u);

            // The list is full, so pull first evicts 4 / 4 + 1 = 2 items, from slots 1 and 3. The
            // new instance then takes slot 1 and the cursor moves on to 2, leaving slots 0, 1 and
            // 2 filled.
            auto fifth = m_cache.pull<Item>(true, 5u);
            EXPECT_EQ(occupied(m_list), std::vector<std::uint32_t>({0, 1, 2}));
            EXPECT_EQ(m_list.at(1).get(), fifth.get());
            EXPECT_EQ(m_list.getCursor(), 2u);
            EXPECT_EQ(m_list.size(), 3u);
            // The second and the fourth were evicted, and nobody else held them.
            EXPECT_FALSE(m_cache.tryFind<Item>(2));
            EXPECT_FALSE(m_cache.tryFind<Item>(4));
            for (std::uint64_t address : {1u, 3u, 5u}) {
                EXPECT_TRUE(m_cache.tryFind<Item>(address));
            }
            // Five entries were inserted, and the two failed lookups above dropped the expired
            // ones. Checked before those lookups, the size would still be 5.
            EXPECT_EQ(m_cache.size(), 3u);
        }

        TEST_F(VObjectCacheTest, FindOrPullReplacesAnExpiredInstance)
        {
            auto first = m_cache.findOrPull<Item>(7, true, 7u);
            EXPECT_EQ(m_cache.findOrPull<Item>(7, true, 7u), first);
            // Both owners have to go, the local pointer and the list slot, before the entry for
            // address 7 expires.
            first.reset();
            m_list.clear();
            auto second = m_cache.findOrPull<Item>(7, true, 7u);
            EXPECT_NE(second, nullptr);
            EXPECT_EQ(m_cache.tryFind<Item>(7), second);
            EXPECT_EQ(m_list.size(), 1u);
        }

        TEST_F(VObjectCacheTest, FailedOpenAppendsAndCachesNothing)
        {
            // The arguments after the flag go to Item, so the address is 3 and the last true makes
            // its constructor throw.
            EXPECT_THROW(m_cache.pull<Item>(true, 3u, true), std::runtime_error);
            EXPECT_EQ(m_list.size(), 0u);
            EXPECT_EQ(m_cache.size(), 0u);
        }

        TEST_F(VObjectCacheTest, EraseOfAnUnknownAddressDoesNothing)
        {
            pullDropped(1);
            m_cache.erase(99);
            EXPECT_EQ(m_list.size(), 1u);
            EXPECT_EQ(m_cache.size(), 1u);
            m_cache.erase(1);
            // The list held the only reference, so freeing the slot also destroyed the instance.
            EXPECT_EQ(m_list.size(), 0u);
            EXPECT_EQ(m_cache.size(), 0u);
        }

        TEST_F(VObjectCacheTest, EraseAndDetachLeaveASlotReusedByAnotherInstance)
        {
            FixedObjectList list(1);
            VObjectCache cache(m_space.m_memspace, list);
            // A is evicted from the only slot, which B then takes; A lives on.
            auto a = cache.pull<Item>(false, 1u);
            // The list of one is full, so A loses slot 0 and B takes it. Both cache entries now
            // name slot 0, while the local pointer keeps A alive.
            cache.pull<Item>(false, 2u);
            ASSERT_EQ(list.size(), 1u);
            // A's entry goes, but slot 0 holds B, so the comparison in freeSlot leaves the slot
            // alone.
            cache.erase(1);
            EXPECT_EQ(list.size(), 1u);
            EXPECT_TRUE(cache.tryFind<Item>(2));

            auto c = cache.pull<Item>(false, 3u);
            ASSERT_TRUE(cache.tryFind<Item>(3));
            ASSERT_FALSE(cache.tryFind<Item>(2));
            // Address 4 pushes the third instance out of slot 0 in the same way, and the local
            // pointer keeps that one alive. Neither was pulled as detachable, so detach forgets
            // both, and the slot is freed only for the instance that sits in it, whichever entry
            // is walked first.
            cache.pull<Item>(false, 4u);
            cache.detach();
            EXPECT_FALSE(cache.tryFind<Item>(3));
            EXPECT_EQ(list.size(), 0u);
        }

        TEST_F(VObjectCacheTest, CommitAndDetachWalkTheLiveEntries)
        {
            auto kept = m_cache.pull<Item>(true, 1u);
            auto posting = m_cache.pull<Item>(false, 2u);
            pullDropped(3);
            // Slot 2 held the only reference to the third item, so its entry is expired when
            // commit walks the map and gets dropped, leaving two.
            m_list.eraseAt(2);
            m_cache.commit();
            EXPECT_EQ(kept->m_commits, 1);
            EXPECT_EQ(posting->m_commits, 1);
            EXPECT_EQ(m_cache.size(), 2u);

            m_cache.detach();
            EXPECT_EQ(kept->m_detaches, 1);
            // Without a detach operation the entry is forgotten and slot 1 freed. The item can
            // still be read here because the test owns a reference.
            EXPECT_EQ(posting->m_detaches, 0);
            EXPECT_EQ(m_cache.tryFind<Item>(1), kept);
            EXPECT_FALSE(m_cache.tryFind<Item>(2));
            EXPECT_EQ(occupied(m_list), std::vector<std::uint32_t>({0}));
        }

        TEST_F(VObjectCacheTest, BeginAtomicCommitsFirst)
        {
            auto item = m_cache.pull<Item>(true, 1u);
            m_cache.beginAtomic();
            EXPECT_EQ(item->m_commits, 1);
            EXPECT_EQ(m_cache.getAtomicDepth(), 1u);
            m_cache.endAtomic();
            EXPECT_EQ(m_cache.getAtomicDepth(), 0u);
            // The only frame was closed above, so popFrame finds the stack empty and throws before
            // any address is erased.
            EXPECT_EQ(test::descOf<InternalException>([&] { m_cache.cancelAtomic(); }),
                      "VObjectCache: no atomic section is open\n");
        }

        TEST_F(VObjectCacheTest, NestedFrames)
        {
            // How address 1 is used: first pulled inside the inner frame, pulled earlier and found
            // again inside it, or pulled earlier and not touched by either frame.
            enum class Touch
            {
                pull_inner,
                find_inner,
                pull_before
            };
            struct Case
            {
                Touch m_touch;
                bool m_approve_inner;
                bool m_approve_outer;
                bool m_kept;
            };
            // An instance touched in the inner frame survives only if both frames are approved.
            // Approving the inner one merely hands the address to the outer frame, whose cancel
            // then erases it; cancelling the inner one erases it at once. A lookup through
            // findOrPull counts as a touch, so even an instance pulled before the frames is
            // forgotten, while an untouched one survives both cancels.
            const std::vector<Case> cases = {
                {Touch::pull_inner, true, false, false},  {Touch::pull_inner, false, true, false},
                {Touch::pull_inner, true, true, true},    {Touch::find_inner, true, false, false},
                {Touch::find_inner, false, true, false},  {Touch::pull_before, true, false, true},
                {Touch::pull_before, false, false, true},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << int(c.m_touch) << c.m_approve_inner << c.m_approve_outer);
                FixedObjectList list(4);
                VObjectCache cache(m_space.m_memspace, list);
                if (c.m_touch != Touch::pull_inner) {
                    // No frame is open yet, so this pull is recorded in none.
                    cache.pull<Item>(true, 1u);
                }
                cache.beginAtomic();
                cache.beginAtomic();
                if (c.m_touch == Touch::pull_inner) {
                    cache.pull<Item>(true, 1u);
                } else if (c.m_touch == Touch::find_inner) {
                    cache.findOrPull<Item>(1, true, 1u);
                }
                c.m_approve_inner ? cache.endAtomic() : cache.cancelAtomic();
                c.m_approve_outer ? cache.endAtomic() : cache.cancelAtomic();
                EXPECT_EQ(static_cast<bool>(cache.tryFind<Item>(1)), c.m_kept);
                // The list size has to follow the cache, since erase frees the slot along with the
                // entry.
                EXPECT_EQ(list.size(), c.m_kept ? 1u : 0u);
            }
        }

        // A persistent structure as the instance map destroys it.
        class TestIndex : public v_object<test::o_fixed_pair>
        {
        public:
            // Creates a new record from the values 1 and 2, whereas the mptr constructor below
            // opens an existing one, as destroyValue does when it finds no usable instance.
            explicit TestIndex(Memspace &memspace) : v_object(memspace, 1u, 2u) {}
            explicit TestIndex(mptr ptr) : v_object(ptr) {}
            void commit() {}
            // The qualification is needed: a plain detach() would call this same method without
            // end.
            void detach() { vtypeless::detach(); }
        };

        TEST_F(VObjectCacheTest, InstanceMapDestroysThroughTheCache)
        {
            Memspace &memspace = m_space.m_memspace;
            VInstanceMap<TagAddress, TestIndex, AddressType<std::uint64_t>> map(memspace, m_cache);
            auto &freed = m_space.m_allocator->m_freed;

            // Handed out and alive.
            auto handed = m_cache.pull<TestIndex>(true, memspace);
            const auto a = handed->getAddress();
            map.add(handed);
            map.destroyValue(a);
            EXPECT_EQ(freed, std::vector<std::uint64_t>({a}));
            EXPECT_TRUE(handed->isNull());
            // The live instance is destroyed and destroyValue returns at once, so the map entry
            // stays although the handle is now null.
            EXPECT_TRUE(map.contains(a));

            // The instance handed out has expired; the cache holds a newer one.
            auto expired = m_cache.pull<TestIndex>(true, memspace);
            const auto b = expired->getAddress();
            map.add(expired);
            expired.reset();
            // With the local pointer reset as well, the instance expires and the map's weak
            // pointer is dead. The next findOrPull therefore opens a second handle on the same
            // record, which the map is not told about.
            m_list.clear();
            auto newer = m_cache.findOrPull<TestIndex>(b, true, mptr(memspace, b));
            map.destroyValue(b);
            // The expired map entry was dropped on the way to the cached handle, and destroying
            // through the cache adds no new one.
            EXPECT_FALSE(map.contains(b));
            EXPECT_EQ(freed.back(), b);
            EXPECT_TRUE(newer->isNull());

            // Neither: opened afresh from the address, then recorded.
            const auto c = v_object<test::o_fixed_pair>(memspace, 5u, 6u).getAddress();
            map.destroyValue(c);
            EXPECT_EQ(freed.back(), c);
            EXPECT_TRUE(map.contains(c));
        }

        TEST_F(VObjectCacheTest, InstanceMapSkipsADestroyedInstanceWhoseAddressWasReused)
        {
            Memspace &memspace = m_space.m_memspace;
            VInstanceMap<TagAddress, TestIndex, AddressType<std::uint64_t>> map(memspace, m_cache);
            auto old = m_cache.pull<TestIndex>(true, memspace);
            const auto address = old->getAddress();
            map.add(old);
            map.destroyValue(address);
            // The freed page is handed out again to a record the map never saw.
            const auto reused = v_object<test::o_fixed_pair>(memspace, 5u, 6u).getAddress();
            // The rest of the test relies on the allocator handing the same address out again, so
            // it stops here otherwise.
            ASSERT_EQ(reused, address);
            // The map and the cache both still find the old handle, which is alive but null. Its
            // address no longer matches, so each entry is dropped and a fresh handle is opened to
            // destroy the new record.
            map.destroyValue(reused);
            // The address appears twice, once for each record that stood there.
            EXPECT_EQ(m_space.m_allocator->m_freed, std::vector<std::uint64_t>({address, address}));
            EXPECT_NE(m_cache.tryFind<TestIndex>(address), old);
        }

    }
}
