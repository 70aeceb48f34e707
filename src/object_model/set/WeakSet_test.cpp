#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/LongWeakRef.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/set/WeakSet.hpp"
#include "object_model/set/WeakSetIterator.hpp"
#include "object_model/value/Member.hpp"
#include "support/FailingAllocator.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::MemoObject;
        using python::PyToolkit;
        using python::WeakSetObject;
        using test::PyRef;
        // A movable owner, for vectors of objects.
        using Owned = PyToolkit::ObjectSharedPtr;

        constexpr std::uint64_t FORCED_HASH = 7;

        class WeakSetTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                MemoObjectTest::SetUp();
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_type = std::make_unique<test::RegisteredMemoType>("weak.Item");
                m_a = m_ws->open("a");
            }

            void TearDown() override
            {
                m_a.reset();
                m_b.reset();
                m_ws.reset();
                m_type.reset();
                MemoObjectTest::TearDown();
            }

            swine_ptr<Fixture> &prefixB()
            {
                if (!m_b) {
                    m_b = m_ws->open("b");
                }
                return m_b;
            }

            // A memo object with its record in the fixture, cached there.
            PyObject *memo(swine_ptr<Fixture> &fixture)
            {
                PyObject *obj = test::newTestMemo(*m_type, fixture);
                test::storeTestMemo(obj);
                return obj;
            }

            // Lets go of a memo object that nothing else holds: its record is dropped.
            static void kill(PyObject *&obj)
            {
                Object &object = MemoObject::of(obj)->modifyExt();
                object.getFixture()->getLangCache().erase(object.getUniqueAddress().getAddress());
                Py_CLEAR(obj);
            }

            PyObject *makeWeakSet(swine_ptr<Fixture> &fixture)
            {
                PyObject *set = python::tryMake_TVXWeakSet(fixture, nullptr, 0, {});
                EXPECT_NE(set, nullptr);
                return set;
            }

            static WeakSet &setOf(PyObject *wrapper)
            {
                return reinterpret_cast<WeakSetObject *>(wrapper)->modifyExt();
            }

            static swine_ptr<Fixture> fixtureOf(PyObject *set) { return setOf(set).getFixture(); }

            static std::uint64_t hashOf(PyObject *set, PyObject *value, bool forced)
            {
                return forced ? FORCED_HASH : static_cast<std::uint64_t>(python::getPyHash(fixtureOf(set), value));
            }

            static void add(PyObject *set, PyObject *value, bool forced = false)
            {
                swine_ptr<Fixture> fixture = fixtureOf(set);
                FixtureLock lock(fixture);
                setOf(set).append(lock, hashOf(set, value, forced), value);
            }

            static bool remove(PyObject *set, PyObject *value, bool forced = false)
            {
                swine_ptr<Fixture> fixture = fixtureOf(set);
                FixtureLock lock(fixture);
                return setOf(set).remove(lock, hashOf(set, value, forced), value);
            }

            static bool has(PyObject *set, PyObject *value, bool forced = false)
            {
                return setOf(set).hasItem(static_cast<std::int64_t>(hashOf(set, value, forced)), value);
            }

            static void clear(PyObject *set)
            {
                swine_ptr<Fixture> fixture = fixtureOf(set);
                FixtureLock lock(fixture);
                setOf(set).clear(lock);
            }

            // The members an iterator returns, in order.
            static std::vector<PyObject *> members(PyObject *set)
            {
                std::vector<PyObject *> result;
                auto iterator = setOf(set).getIterator(set);
                while (!iterator->is_end()) {
                    result.push_back(iterator->next().get());
                }
                return result;
            }

            // The one stored item under the hash (a one-member entry).
            static o_typed_item itemAt(PyObject *set, std::uint64_t hash)
            {
                const auto it = setOf(set).find(hash);
                EXPECT_FALSE(it.isEnd());
                const WeakSet::types::entry_addr_t at = (*it).m_value;
                EXPECT_EQ(int(at.m_type), 1);
                return bindex::addressItem<o_typed_item>(at.m_index_address);
            }

            // Drops the wrapper and the language cache's hold on it: with nothing
            // referring to the weak set, its collector drops it.
            static void drop(PyObject *set)
            {
                fixtureOf(set)->getLangCache().erase(setOf(set).getAddress());
                Py_DECREF(set);
            }

            static UniqueAddress uniqueOf(PyObject *obj) { return MemoObject::of(obj)->ext().getUniqueAddress(); }
            static std::pair<std::uint32_t, std::uint32_t> refsOf(PyObject *obj)
            {
                return MemoObject::of(obj)->ext().getData()->base().getRefs();
            }

            std::unique_ptr<test::MemoWorkspace> m_ws;
            std::unique_ptr<test::RegisteredMemoType> m_type;
            swine_ptr<Fixture> m_a;
            swine_ptr<Fixture> m_b;
        };

        TEST_F(WeakSetTest, OnlyMemoObjectsAreAccepted)
        {
            PyRef set(makeWeakSet(m_a));
            PyRef number(PyLong_FromLong(5));
            PyRef text(PyUnicode_FromString("memo"));
            PyRef list(python::tryMake_TVXList(m_a, nullptr, 0, {}));
            // The forced hash: a stored list is unhashable, and the refusal comes first.
            for (PyObject *value : {number.get(), text.get(), list.get()}) {
                EXPECT_EQ(test::messageOf<InputException>([&] { add(set, value, true); }),
                          "weak_set only accepts memo object instances")
                    << Py_TYPE(value)->tp_name;
            }
            auto expired = python::MemoExpiredRef_new(m_a->getUUID(), 0x4005);
            EXPECT_EQ(test::messageOf<InputException>([&] { add(set, expired.get(), true); }),
                      "Expected a memo object");
            EXPECT_EQ(setOf(set).storedCount(), 0u);
            EXPECT_TRUE(setOf(set).begin().isEnd());
        }

        // A memo object of the weak set's prefix is its unique address; given again,
        // or through a proxy, it is the same member. No reference is taken.
        TEST_F(WeakSetTest, AMemoObjectOfItsPrefixIsStoredByItsUniqueAddressWithoutAReference)
        {
            PyRef set(makeWeakSet(m_a));
            PyRef a(memo(m_a));
            const auto refs = refsOf(a);
            add(set, a);
            const o_typed_item item = itemAt(set, hashOf(set, a, false));
            EXPECT_EQ(item.storageClass(), StorageClass::OBJECT_WEAK_REF);
            EXPECT_EQ(item.value(), uniqueOf(a).getValue());
            EXPECT_EQ(refsOf(a), refs);
            PyRef proxy(python::tryWeakProxy(a));
            add(set, proxy);
            add(set, a);
            EXPECT_EQ(setOf(set).storedCount(), 1u);
            EXPECT_EQ(setOf(set).size(), 1u);
            EXPECT_TRUE(has(set, a));
            EXPECT_TRUE(has(set, proxy));
            PyRef other(memo(m_a));
            EXPECT_FALSE(has(set, other));
            EXPECT_FALSE(remove(set, other));
            EXPECT_EQ(members(set), std::vector<PyObject *> {a.get()});
            EXPECT_TRUE(remove(set, proxy));
            EXPECT_EQ(setOf(set).storedCount(), 0u);
            EXPECT_EQ(refsOf(a), refs);
            // Given first through a proxy, the member is the proxy's target.
            add(set, proxy);
            EXPECT_EQ(itemAt(set, hashOf(set, a, false)).value(), uniqueOf(a).getValue());
            EXPECT_EQ(members(set), std::vector<PyObject *> {a.get()});
        }

        // A memo object of another prefix is a long weak reference record the weak
        // set owns: removing the member, clear and the drop of the set free it.
        TEST_F(WeakSetTest, AMemoObjectOfAnotherPrefixIsALongWeakReferenceTheSetFrees)
        {
            PyObject *set = makeWeakSet(m_a);
            std::vector<Owned> others;
            for (int i = 0; i < 60; ++i) {
                others.emplace_back(memo(prefixB()));
            }
            const auto b_refs = refsOf(others[0].get());
            const std::uint64_t baseline = freeRoom(m_a, 0);
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "real hashes");
                for (auto &other : others) {
                    add(set, other.get(), forced);
                }
                // Through a proxy, the same object is no new member.
                add(set, PyRef(python::tryWeakProxy(others[3].get())), forced);
                EXPECT_EQ(setOf(set).storedCount(), others.size());
                EXPECT_EQ(setOf(set).size(), others.size());
                if (!forced) {
                    const o_typed_item item = itemAt(set, hashOf(set, others[0].get(), false));
                    ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
                    const LongWeakRef record(m_a, item.value());
                    EXPECT_EQ(record.getPrefixUUID(), prefixB()->getUUID());
                    EXPECT_EQ(record.getTargetAddress(), uniqueOf(others[0].get()));
                }
                EXPECT_EQ(refsOf(others[0].get()), b_refs);
                for (std::size_t i = 0; i < 30; ++i) {
                    ASSERT_TRUE(remove(set, others[i].get(), forced)) << i;
                }
                clear(set);
                EXPECT_EQ(freeRoom(m_a, 0), baseline);
            }
            for (auto &other : others) {
                add(set, other.get(), true);
            }
            const std::uint64_t address = setOf(set).getAddress();
            drop(set);
            EXPECT_FALSE(WeakSet::checkUnload(m_a, address, 0, false));
            EXPECT_LT(baseline, freeRoom(m_a, 0));
        }

        // A member whose object is gone counts for nothing but the record's count:
        // not in size, in no lookup, skipped by iteration; the set cannot move until
        // it is cleared.
        TEST_F(WeakSetTest, ADeadMemberIsSkippedAndKeepsTheSetFromMovingUntilCleared)
        {
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "real hashes");
                PyRef set(makeWeakSet(m_a));
                PyObject *doomed = memo(m_a);
                PyObject *far = memo(prefixB());
                PyRef kept(memo(m_a));
                add(set, doomed, forced);
                add(set, far, forced);
                add(set, kept, forced);
                EXPECT_EQ(setOf(set).size(), 3u);
                kill(doomed);
                EXPECT_EQ(setOf(set).size(), 2u);
                kill(far);
                EXPECT_EQ(setOf(set).size(), 1u);
                EXPECT_EQ(setOf(set).storedCount(), 3u);
                EXPECT_EQ(members(set), std::vector<PyObject *> {kept.get()});
                EXPECT_TRUE(has(set, kept, forced));
                // A new object under the hash of the dead ones matches none of them.
                PyRef newcomer(memo(m_a));
                EXPECT_FALSE(has(set, newcomer, true));
                EXPECT_TRUE(remove(set, kept, forced));
                EXPECT_EQ(setOf(set).size(), 0u);
                EXPECT_TRUE(setOf(set).getIterator(set)->is_end());
                EXPECT_EQ(test::messageOf<InputException>(
                              [&] { createTypedItem<PyToolkit>(prefixB(), set.get(), {}); }),
                          "WeakSet with items cannot be moved to another fixture");
                clear(set);
                EXPECT_EQ(setOf(set).storedCount(), 0u);
                const o_typed_item moved = createTypedItem<PyToolkit>(prefixB(), set.get(), {});
                EXPECT_EQ(moved.storageClass(), StorageClass::TVX_WEAK_SET);
                EXPECT_EQ(fixtureOf(set)->getUUID(), prefixB()->getUUID());
                EXPECT_EQ(moved.value(), setOf(set).getAddress());
                // In its new prefix it takes that prefix's objects by unique address.
                PyRef local(memo(prefixB()));
                add(set, local);
                EXPECT_EQ(itemAt(set, hashOf(set, local, false)).storageClass(), StorageClass::OBJECT_WEAK_REF);
                unrefMember<PyToolkit>(prefixB(), moved.storageClass(), moved.value());
            }
        }

        TEST_F(WeakSetTest, AWeakSetReferencedInItsPrefixIsNotMoved)
        {
            PyRef set(makeWeakSet(m_a));
            const o_typed_item item = createTypedItem<PyToolkit>(m_a, set.get(), {});
            EXPECT_EQ(item.storageClass(), StorageClass::TVX_WEAK_SET);
            EXPECT_EQ(test::messageOf<InputException>([&] { createTypedItem<PyToolkit>(prefixB(), set.get(), {}); }),
                      "WeakSet referenced in its prefix cannot be moved to another fixture");
            EXPECT_EQ(fixtureOf(set)->getUUID(), m_a->getUUID());
            unrefMember<PyToolkit>(m_a, item.storageClass(), item.value());
        }

        // As a member the weak set is referenced: it unloads as its cached wrapper,
        // and the last release drops it once no Python reference is left.
        TEST_F(WeakSetTest, AsAMemberTheWeakSetIsHeldAndReleased)
        {
            PyRef a(memo(m_a));
            const std::uint64_t baseline = freeRoom(m_a, 0);
            PyObject *set = makeWeakSet(m_a);
            add(set, a);
            const o_typed_item item = createTypedItem<PyToolkit>(m_a, set, {});
            const std::uint64_t address = item.value();
            EXPECT_EQ(address, setOf(set).getAddress());
            // A weak set answers for no prefix.
            EXPECT_FALSE(python::getFixtureOf(set));
            {
                auto unloaded = unloadMember<PyToolkit>(m_a, item.storageClass(), address, 0, {});
                EXPECT_EQ(unloaded.get(), set);
                // A copy takes a reference of its own.
                EXPECT_EQ(copyMember<PyToolkit>(m_a, item.storageClass(), address), address);
            }
            Py_DECREF(set);
            unrefMember<PyToolkit>(m_a, item.storageClass(), address);
            EXPECT_TRUE(WeakSet::checkUnload(m_a, address, 0, false));
            {
                auto reopened = unloadMember<PyToolkit>(m_a, item.storageClass(), address, 0, {});
                EXPECT_EQ(setOf(reopened.get()).size(), 1u);
            }
            unrefMember<PyToolkit>(m_a, item.storageClass(), address);
            m_a->getLangCache().erase(address);
            EXPECT_FALSE(WeakSet::checkUnload(m_a, address, 0, false));
            EXPECT_EQ(freeRoom(m_a, 0), baseline);
        }

        TEST_F(WeakSetTest, InsertAddsTheOtherSetsLiveMembersOnly)
        {
            PyRef source(makeWeakSet(m_a));
            PyRef target(makeWeakSet(m_a));
            PyRef a(memo(m_a)), b(memo(m_a)), far(memo(prefixB()));
            PyObject *gone = memo(m_a);
            for (PyObject *obj : {a.get(), b.get(), far.get(), gone}) {
                add(source, obj);
            }
            add(target, a);
            kill(gone);
            setOf(target).insert(setOf(source));
            EXPECT_EQ(setOf(target).storedCount(), 3u);
            const std::vector<PyObject *> found = members(target);
            EXPECT_EQ(std::set<PyObject *>(found.begin(), found.end()), (std::set<PyObject *> {a, b, far}));
            EXPECT_EQ(setOf(source).storedCount(), 4u);
        }

        // The made-from-an-iterable form refuses a value that is no memo object and
        // leaves nothing behind.
        TEST_F(WeakSetTest, MakingFromAnIterableAddsEachMemoObject)
        {
            PyRef a(memo(m_a)), b(memo(m_a));
            PyRef items(PyList_New(0));
            PyList_Append(items, a);
            PyList_Append(items, b);
            PyList_Append(items, a);
            PyObject *args[] = {items.get()};
            PyRef set(python::tryMake_TVXWeakSet(m_a, args, 1, {}));
            ASSERT_TRUE(set);
            EXPECT_EQ(setOf(set).size(), 2u);
            EXPECT_TRUE(has(set, b));
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(set), bindings::TypeId::TVX_WEAK_SET);
            EXPECT_EQ(&PyToolkit::getTypeManager().extractMutableWeakSet(set), &setOf(set));
            EXPECT_EQ(test::messageOf<InputException>(
                          [&] { PyToolkit::getTypeManager().extractMutableWeakSet(items); }),
                      "Expected a weak set object");
            PyRef five(PyLong_FromLong(5));
            PyObject *bad[] = {five.get()};
            EXPECT_EQ(python::tryMake_TVXWeakSet(m_a, bad, 1, {}), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: 'int' object is not iterable");
            // A refused item drops the half-made weak set with the records it wrote.
            PyRef far(memo(prefixB()));
            PyList_Append(items, far);
            PyList_Append(items, five);
            const std::uint64_t baseline = freeRoom(m_a, 0);
            EXPECT_EQ(test::messageOf<InputException>([&] { python::tryMake_TVXWeakSet(m_a, args, 1, {}); }),
                      "weak_set only accepts memo object instances");
            EXPECT_EQ(freeRoom(m_a, 0), baseline);
        }

        // Removing each member as it is returned visits every live member once; an
        // added member ahead is met, a prefetched one removed before its turn is not,
        // and an ended iterator stays ended.
        TEST_F(WeakSetTest, AnIteratorResumesAtTheFirstMemberNotYetReturned)
        {
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "real hashes");
                PyRef set(makeWeakSet(m_a));
                std::vector<Owned> objects;
                for (int i = 0; i < 70; ++i) {
                    objects.emplace_back(memo(i % 5 == 0 ? prefixB() : m_a));
                    add(set, objects.back().get(), forced);
                }
                auto iterator = setOf(set).getIterator(set);
                std::set<PyObject *> seen;
                while (!iterator->is_end()) {
                    auto member = iterator->next();
                    ASSERT_TRUE(seen.insert(member.get()).second) << "met twice";
                    ASSERT_TRUE(remove(set, member.get(), forced));
                }
                EXPECT_EQ(seen.size(), objects.size());
                EXPECT_EQ(setOf(set).storedCount(), 0u);
                add(set, objects[0].get(), forced);
                EXPECT_TRUE(iterator->is_end());

                // With the iterator on the first member, the one after it is
                // prefetched: removed now, it is not returned.
                clear(set);
                for (int i = 1; i <= 3; ++i) {
                    add(set, objects[i].get(), forced);
                }
                const std::vector<PyObject *> order = members(set);
                auto second = setOf(set).getIterator(set);
                EXPECT_EQ(second->next().get(), order[0]);
                ASSERT_TRUE(remove(set, order[1], forced));
                PyRef late(memo(m_a));
                add(set, late, forced);
                std::set<PyObject *> rest;
                while (!second->is_end()) {
                    rest.insert(second->next().get());
                }
                EXPECT_EQ(rest.count(order[1]), 0u);
                EXPECT_EQ(rest.count(order[2]), 1u);
                // The late member is met when it stands past the removed one: the
                // members of one hash are in word order, the hashes ascending.
                const auto place = [&](PyObject *obj) {
                    return forced ? uniqueOf(obj).getValue() : hashOf(set, obj, false);
                };
                EXPECT_EQ(rest.count(late.get()), place(late) > place(order[1]) ? 1u : 0u);
            }
        }

        // Once the last member is returned the walk is over: a change made before
        // the end test neither brings that member back nor reopens the walk.
        TEST_F(WeakSetTest, AChangeAfterTheLastMemberWasReturnedKeepsTheIteratorEnded)
        {
            enum class Change { ADD, REMOVE_FIRST, CLEAR_AND_ADD };
            for (const bool forced : {false, true}) {
                for (const Change change : {Change::ADD, Change::REMOVE_FIRST, Change::CLEAR_AND_ADD}) {
                    SCOPED_TRACE(std::string(forced ? "one hash, " : "real hashes, ") + "change " +
                                 std::to_string(int(change)));
                    PyRef set(makeWeakSet(m_a));
                    PyRef a(memo(m_a)), b(memo(m_a)), c(memo(m_a));
                    add(set, a, forced);
                    add(set, b, forced);
                    const std::vector<PyObject *> order = members(set);
                    auto iterator = setOf(set).getIterator(set);
                    ASSERT_EQ(iterator->next().get(), order[0]);
                    ASSERT_FALSE(iterator->is_end());
                    ASSERT_EQ(iterator->next().get(), order[1]);
                    if (change == Change::ADD) {
                        add(set, c, forced);
                    } else if (change == Change::REMOVE_FIRST) {
                        ASSERT_TRUE(remove(set, order[0], forced));
                    } else {
                        clear(set);
                        add(set, order[1], forced);
                    }
                    EXPECT_TRUE(iterator->is_end());
                }
            }
        }

        // A detached weak set marks its iterators; the next read restores them and
        // resumes where they stood.
        TEST_F(WeakSetTest, ADetachedIteratorRestoresOnItsNextRead)
        {
            PyRef set(makeWeakSet(m_a));
            std::vector<Owned> objects;
            for (int i = 0; i < 4; ++i) {
                objects.emplace_back(memo(m_a));
                add(set, objects.back().get(), true);
            }
            const std::vector<PyObject *> order = members(set);
            auto iterator = setOf(set).getIterator(set);
            EXPECT_EQ(iterator->next().get(), order[0]);
            setOf(set).detach();
            EXPECT_TRUE(iterator->isDetached());
            std::vector<PyObject *> rest;
            while (!iterator->is_end()) {
                rest.push_back(iterator->next().get());
            }
            EXPECT_FALSE(iterator->isDetached());
            EXPECT_EQ(rest, std::vector<PyObject *>(order.begin() + 1, order.end()));
        }

        // A member whose object dies after it was prefetched is still returned.
        TEST_F(WeakSetTest, APrefetchedMemberIsReturnedThoughItDied)
        {
            PyRef set(makeWeakSet(m_a));
            PyObject *doomed = memo(m_a);
            add(set, doomed);
            const std::uint64_t unique = uniqueOf(doomed).getValue();
            auto iterator = setOf(set).getIterator(set);
            kill(doomed);
            ASSERT_FALSE(iterator->is_end());
            auto member = iterator->next();
            EXPECT_EQ(MemoObject::of(member.get())->ext().getUniqueAddress().getValue(), unique);
            EXPECT_TRUE(iterator->is_end());
        }

        // A member that cannot be read (its object's prefix is closed) fails the
        // read that meets it; the iteration goes on past it.
        TEST_F(WeakSetTest, AnIteratorGoesOnPastAMemberThatFailedToLoad)
        {
            PyRef set(makeWeakSet(m_a));
            std::vector<Owned> locals;
            for (int i = 0; i < 3; ++i) {
                locals.emplace_back(memo(m_a));
                add(set, locals.back().get(), true);
            }
            PyObject *first = nullptr;
            {
                PyRef far(memo(prefixB())), farther(memo(prefixB()));
                add(set, far, true);
                add(set, farther, true);
                // Under one hash the two long weak references (record addresses
                // of A) come before the unique addresses.
                const std::vector<PyObject *> order = members(set);
                ASSERT_EQ(order.size(), 5u);
                ASSERT_EQ(std::set<PyObject *>(order.begin(), order.begin() + 2),
                          (std::set<PyObject *> {far.get(), farther.get()}));
                first = order[0];
            }
            // Made while B is open: its first member is read.
            auto iterator = setOf(set).getIterator(set);
            m_b.reset();
            ASSERT_TRUE(m_ws->workspace().close(PrefixName("b")));
            std::set<PyObject *> seen;
            int failures = 0;
            for (int reads = 0; reads < 10; ++reads) {
                try {
                    if (iterator->is_end()) {
                        break;
                    }
                    seen.insert(iterator->next().get());
                } catch (const InputException &) {
                    ++failures;
                }
            }
            EXPECT_EQ(failures, 1);
            EXPECT_EQ(seen, (std::set<PyObject *> {first, locals[0].get(), locals[1].get(), locals[2].get()}));
        }

        // A long weak reference record freed behind the weak set (damage) is not
        // read as if it still named its object; a clear takes the member away.
        TEST_F(WeakSetTest, ALongWeakReferenceRecordFreedBehindTheSetIsRefusedAndNotFreedAgain)
        {
            PyRef far(memo(prefixB()));
            // What a clear gives back: the record and the index of the one member.
            const auto clearing = [&](PyObject *set) {
                const std::uint64_t before = freeRoom(m_a, 0);
                clear(set);
                EXPECT_EQ(setOf(set).storedCount(), 0u);
                return freeRoom(m_a, 0) - before;
            };
            PyRef sound(makeWeakSet(m_a));
            add(sound, far);
            PyRef set(makeWeakSet(m_a));
            add(set, far);
            const o_typed_item item = itemAt(set, hashOf(set, far, false));
            ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
            const std::uint64_t before = freeRoom(m_a, 0);
            {
                FixtureLock lock(m_a);
                m_a->free(item.value());
            }
            const std::uint64_t record = freeRoom(m_a, 0) - before;
            ASSERT_GT(record, 0u);
            // The allocator's refusal names the address within its slab.
            const auto refused = [](const std::string &message) { return message.rfind("Invalid address: ", 0) == 0; };
            EXPECT_PRED1(refused, test::messageOf<BadAddressException>([&] { setOf(set).size(); }));
            EXPECT_PRED1(refused, test::messageOf<BadAddressException>([&] { has(set, far); }));
            EXPECT_EQ(clearing(set), clearing(sound) - record);
        }

        // A collision index entry whose form byte is damaged is refused by every
        // read and by clear; the weak set's last drop cannot fail from its
        // destructor: it reports, and the storage stays.
        TEST_F(WeakSetTest, ADamagedEntryIsRefusedAndTheLastDropReportsInsteadOfAborting)
        {
            PyObject *set = makeWeakSet(m_a);
            std::vector<Owned> objects;
            for (int i = 0; i < 3; ++i) {
                objects.emplace_back(memo(m_a));
                add(set, objects.back().get(), true);
            }
            {
                FixtureLock lock(m_a);
                WeakSet::hash_index_t index(mptr(*m_a, setOf(set)->m_index_address));
                auto it = index.find(FORCED_HASH);
                WeakSet::types::entry_addr_t at = (*it).m_value;
                at.m_type = bindex::type(9);
                it.overwrite(WeakSet::entry_t(FORCED_HASH, at));
            }
            setOf(set).detach();
            const std::string unknown = "unknown morphing bindex type";
            EXPECT_EQ(test::messageOf<InternalException>([&] { setOf(set).size(); }), unknown);
            EXPECT_EQ(test::messageOf<InternalException>([&] { has(set, objects[0].get(), true); }), unknown);
            EXPECT_EQ(test::messageOf<InternalException>([&] { setOf(set).getIterator(set)->is_end(); }), unknown);
            EXPECT_EQ(test::messageOf<InternalException>([&] { clear(set); }), unknown);
            const std::uint64_t address = setOf(set).getAddress();
            testing::internal::CaptureStderr();
            drop(set);
            const std::string reported = testing::internal::GetCapturedStderr();
            EXPECT_EQ(reported.rfind("tarvex: dropping a stored weak set failed, its storage stays: ", 0), 0u)
                << reported;
            EXPECT_NE(reported.find(unknown), std::string::npos) << reported;
            EXPECT_TRUE(WeakSet::checkUnload(m_a, address, 0, false));
        }

        // An address whose allocation is too short for the record (here a long
        // weak reference record's) is refused before a field of it is read.
        TEST_F(WeakSetTest, ARecordThatDoesNotFitItsAllocationIsRefused)
        {
            PyRef set(makeWeakSet(m_a));
            PyRef far(memo(prefixB()));
            add(set, far);
            const o_typed_item item = itemAt(set, hashOf(set, far, false));
            ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
            EXPECT_EQ(test::messageOf<BadAddressException>([&] { WeakSet(m_a, item.value()); }),
                      "Invalid address access");
        }

        // An iterator made when its first member cannot be read is still made: the
        // failure comes with its first read, and the walk goes on past it.
        TEST_F(WeakSetTest, AnIteratorWhoseFirstMemberFailsToLoadIsMadeAndGoesOn)
        {
            PyRef set(makeWeakSet(m_a));
            std::vector<Owned> locals;
            for (int i = 0; i < 2; ++i) {
                locals.emplace_back(memo(m_a));
                add(set, locals.back().get(), true);
            }
            {
                PyRef far(memo(prefixB())), farther(memo(prefixB()));
                add(set, far, true);
                add(set, farther, true);
            }
            m_b.reset();
            ASSERT_TRUE(m_ws->workspace().close(PrefixName("b")));
            std::shared_ptr<WeakSetIterator> iterator;
            ASSERT_NO_THROW(iterator = setOf(set).getIterator(set));
            std::vector<PyObject *> seen;
            int failures = 0;
            for (int reads = 0; reads < 10; ++reads) {
                try {
                    if (iterator->is_end()) {
                        break;
                    }
                    seen.push_back(iterator->next().get());
                } catch (const InputException &) {
                    ++failures;
                }
            }
            // Under one hash the two long weak references come first.
            EXPECT_EQ(failures, 2);
            EXPECT_EQ(std::set<PyObject *>(seen.begin(), seen.end()),
                      (std::set<PyObject *> {locals[0].get(), locals[1].get()}));
            EXPECT_EQ(seen.size(), 2u);
        }

        // Every allocation an add or a removal makes may fail (a long weak
        // reference record, a collision index growing or shrinking to another
        // form): the weak set is as it was and what the failed step made is given
        // back.
        TEST_F(WeakSetTest, AFailedAllocationLeavesTheWeakSetAsItWas)
        {
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(forced ? "one hash" : "real hashes");
                PyRef set(makeWeakSet(m_a));
                std::vector<Owned> objects;
                for (int i = 0; i < 40; ++i) {
                    objects.emplace_back(memo(i % 2 == 0 ? prefixB() : m_a));
                }
                // Runs the step with the n-th allocation from now failing, for n
                // = 0, 1, ... until it goes through; after each failure nothing
                // has changed.
                const auto untilItPasses = [&](const std::function<void()> &step, const std::string &what) {
                    const std::uint64_t stored = setOf(set).storedCount();
                    const std::vector<PyObject *> before = members(set);
                    const std::uint64_t room = freeRoom(m_a, 0);
                    for (int passes = 0;; ++passes) {
                        bool failed = false;
                        {
                            test::FailingAllocatorScope failing(*m_a);
                            failing->failAfter(passes);
                            try {
                                step();
                            } catch (const InternalException &) {
                                failed = true;
                            }
                        }
                        if (!failed) {
                            return;
                        }
                        ASSERT_EQ(setOf(set).storedCount(), stored) << what << " failing " << passes;
                        ASSERT_EQ(members(set), before) << what << " failing " << passes;
                        ASSERT_EQ(freeRoom(m_a, 0), room) << what << " failing " << passes;
                    }
                };
                for (std::size_t i = 0; i < objects.size(); ++i) {
                    untilItPasses([&] { add(set, objects[i].get(), forced); }, "add " + std::to_string(i));
                    ASSERT_EQ(setOf(set).storedCount(), i + 1);
                }
                EXPECT_EQ(setOf(set).size(), objects.size());
                for (std::size_t i = 0; i < objects.size(); ++i) {
                    untilItPasses([&] { ASSERT_TRUE(remove(set, objects[i].get(), forced)); },
                                  "remove " + std::to_string(i));
                    ASSERT_EQ(setOf(set).storedCount(), objects.size() - i - 1);
                }
            }
        }

        // A weak item names no member the weak set holds: one whose storage class
        // byte was damaged into another class is refused on every read and never
        // released as that class (the object it names keeps its counts).
        TEST_F(WeakSetTest, AnItemOfAnotherStorageClassIsRefusedAndNeverReleased)
        {
            for (const StorageClass damaged : {StorageClass::OBJECT_REF, StorageClass::STRING_REF,
                                               StorageClass::TVX_LIST}) {
                SCOPED_TRACE(int(damaged));
                PyRef set(makeWeakSet(m_a));
                PyRef target(memo(m_a));
                add(set, target);
                const std::uint64_t hash = hashOf(set, target, false);
                const o_typed_item item = itemAt(set, hash);
                ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_WEAK_REF);
                {
                    FixtureLock lock(m_a);
                    WeakSet::hash_index_t index(mptr(*m_a, setOf(set)->m_index_address));
                    auto it = index.find(hash);
                    WeakSet::types::entry_addr_t at;
                    at.m_index_address =
                        bindex::itemAddress<o_typed_item, WeakSet::types::address_t>(o_typed_item(damaged, item.value()));
                    at.m_type = bindex::itty;
                    it.overwrite(WeakSet::entry_t(hash, at));
                }
                setOf(set).detach();
                ASSERT_EQ(itemAt(set, hash).storageClass(), damaged);
                const auto refs = refsOf(target);
                const std::string corrupt = "Data decoding error: corrupt data detected";
                EXPECT_EQ(test::messageOf<IOException>([&] { setOf(set).size(); }), corrupt);
                EXPECT_EQ(test::messageOf<IOException>([&] { has(set, target); }), corrupt);
                EXPECT_EQ(test::messageOf<IOException>([&] { setOf(set).getIterator(set)->is_end(); }), corrupt);
                clear(set);
                EXPECT_EQ(setOf(set).storedCount(), 0u);
                EXPECT_EQ(refsOf(target), refs);
                EXPECT_TRUE(MemoObject::of(target)->ext().getData());
            }
        }

        // A comparison that changes the weak set (a probe's __eq__ growing the
        // hash's collision index into another form and removing members) makes
        // the lookup start again: it reads no index that is gone.
        TEST_F(WeakSetTest, ALookupWhoseComparisonChangesTheWeakSetStartsAgain)
        {
            PyRef set(makeWeakSet(m_a));
            std::vector<Owned> first, grown;
            for (int i = 0; i < 3; ++i) {
                first.emplace_back(memo(m_a));
                add(set, first.back().get(), true);
            }
            for (int i = 0; i < 60; ++i) {
                grown.emplace_back(memo(m_a));
            }
            static std::function<void()> grow;
            grow = [&] {
                for (auto &obj : grown) {
                    add(set, obj.get(), true);
                }
                for (auto &obj : first) {
                    remove(set, obj.get(), true);
                }
            };
            static PyMethodDef grow_def = {"grow",
                                           [](PyObject *, PyObject *) -> PyObject * {
                                               grow();
                                               Py_RETURN_NONE;
                                           },
                                           METH_NOARGS, nullptr};
            PyObject *function = PyCFunction_New(&grow_def, nullptr);
            ASSERT_TRUE(function);
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "grow", function), 0);
            Py_DECREF(function);
            test::pyExec("class Probe:\n"
                         "    seen = []\n"
                         "    def __eq__(self, other):\n"
                         "        Probe.seen.append(other)\n"
                         "        if len(Probe.seen) == 1:\n"
                         "            grow()\n"
                         "        return False\n"
                         "    __hash__ = object.__hash__\n");
            PyRef probe(test::pyEval("Probe()"));
            EXPECT_FALSE(has(set, probe, true));
            {
                PyRef seen(test::pyEval("Probe.seen"));
                EXPECT_EQ(PyList_Size(seen), 61);
                const std::set<PyObject *> removed {first[0].get(), first[1].get(), first[2].get()};
                for (Py_ssize_t i = 1; i < PyList_Size(seen); ++i) {
                    EXPECT_EQ(removed.count(PyList_GetItem(seen, i)), 0u) << i;
                }
            }
            // The memo objects it saw go before their prefix does.
            test::pyExec("Probe.seen.clear()\ndel grow, Probe\n");
            grow = nullptr;
        }

        // A seeded run against a model of live members, with objects of both
        // prefixes dying as it goes; after a commit the set reads the same through
        // a new handle.
        class WeakSetModelTest : public WeakSetTest
        {
        public:
            void run(std::uint32_t seed, bool forced, int steps)
            {
                PyRef set(makeWeakSet(m_a));
                std::mt19937 rng(seed);
                std::vector<PyObject *> pool;
                const auto refill = [&] {
                    while (pool.size() < 40) {
                        pool.push_back(memo(rng() % 4 == 0 ? prefixB() : m_a));
                    }
                };
                refill();
                std::set<PyObject *> model;
                std::uint64_t dead = 0;
                for (int step = 0; step < steps; ++step) {
                    const unsigned op = rng() % 100;
                    const std::size_t at = rng() % pool.size();
                    PyObject *value = pool[at];
                    const std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
                    if (op < 45) {
                        add(set, value, forced);
                        model.insert(value);
                    } else if (op < 65) {
                        ASSERT_EQ(remove(set, value, forced), model.erase(value) == 1) << what;
                    } else if (op < 80) {
                        ASSERT_EQ(has(set, value, forced), model.count(value) == 1) << what;
                    } else if (op < 95) {
                        dead += model.erase(value);
                        kill(pool[at]);
                        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
                        refill();
                    } else if (op < 96) {
                        clear(set);
                        model.clear();
                        dead = 0;
                    }
                    ASSERT_EQ(setOf(set).size(), model.size()) << what;
                    ASSERT_EQ(setOf(set).storedCount(), model.size() + dead) << what;
                    const std::vector<PyObject *> found = members(set);
                    ASSERT_EQ(std::set<PyObject *>(found.begin(), found.end()), model) << what;
                    ASSERT_EQ(found.size(), model.size()) << what;
                }
                m_ws->commit();
                setOf(set).detach();
                WeakSet reopened(m_a, setOf(set).getAddress());
                EXPECT_EQ(reopened.size(), model.size());
                EXPECT_EQ(reopened.storedCount(), model.size() + dead);
                for (PyObject *obj : model) {
                    EXPECT_TRUE(reopened.hasItem(static_cast<std::int64_t>(hashOf(set, obj, forced)), obj));
                }
                for (PyObject *&obj : pool) {
                    Py_CLEAR(obj);
                }
            }
        };

        TEST_F(WeakSetModelTest, FollowsTheLiveMembersWithRealHashes) { run(41, false, 1500); }

        TEST_F(WeakSetModelTest, FollowsTheLiveMembersWithOneHashForEveryMember) { run(42, true, 1500); }

        // A weak set made inside a cancelled section is cut off its storage; one
        // changed inside it is as it was before.
        TEST_F(WeakSetTest, ACancelledSectionUndoesTheWeakSetsItMadeAndChanged)
        {
            PyRef kept(makeWeakSet(m_a));
            PyRef before(memo(m_a)), during(memo(m_a));
            add(kept, before);
            PyObject *made = nullptr;
            std::shared_ptr<WeakSetIterator> inside;
            {
                auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
                AtomicContext section(workspace, AtomicContext::lock());
                made = makeWeakSet(m_a);
                add(made, before);
                add(made, during);
                inside = setOf(made).getIterator(made);
                setOf(kept).beginModify(kept);
                add(kept, during);
                EXPECT_TRUE(has(kept, during));
                section.cancel();
            }
            EXPECT_EQ(test::messageOf<InternalException>([&] { has(made, before); }), "Object instance inaccessible");
            // Cut off its storage, it hands out no iterator and gives nothing to
            // another set; an iterator made inside ends in the same refusal.
            EXPECT_EQ(test::messageOf<InternalException>([&] { setOf(made).getIterator(made); }),
                      "Object instance inaccessible");
            EXPECT_EQ(test::messageOf<InternalException>([&] { setOf(kept).insert(setOf(made)); }),
                      "Object instance inaccessible");
            EXPECT_EQ(test::messageOf<InternalException>([&] { setOf(made).size(); }),
                      "Object instance inaccessible");
            EXPECT_EQ(test::messageOf<InternalException>([&] { setOf(made).storedCount(); }),
                      "Object instance inaccessible");
            EXPECT_EQ(test::messageOf<InternalException>(
                          [&] { createTypedItem<PyToolkit>(prefixB(), made, {}); }),
                      "Object instance inaccessible");
            // The member it prefetched inside the section is still returned.
            const auto first = inside->next();
            EXPECT_TRUE(first.get() == before.get() || first.get() == during.get());
            EXPECT_EQ(test::messageOf<InternalException>([&] { inside->is_end(); }), "Object instance inaccessible");
            inside.reset();
            Py_DECREF(made);
            EXPECT_EQ(setOf(kept).size(), 1u);
            EXPECT_FALSE(has(kept, during));
            EXPECT_TRUE(has(kept, before));
        }

        // A move assignment takes the other weak set over (its members and its
        // registration: the other's end drops nothing) and lets the old one go.
        TEST_F(WeakSetTest, AMoveAssignmentTakesTheOtherOver)
        {
            PyObject *a = memo(m_a);
            PyObject *b = memo(m_a);
            PyObject *set = makeWeakSet(m_a);
            add(set, a);
            const std::uint64_t old_address = setOf(set).getAddress();
            std::uint64_t address = 0;
            {
                WeakSet other(m_a);
                FixtureLock lock(m_a);
                other.append(lock, hashOf(set, b, false), b);
                address = other.getAddress();
                m_a->getLangCache().erase(old_address);
                setOf(set) = std::move(other);
                EXPECT_TRUE(other.isNull());
                m_a->getLangCache().add(address, set);
            }
            EXPECT_EQ(setOf(set).getAddress(), address);
            EXPECT_FALSE(WeakSet::checkUnload(m_a, old_address, 0, false));
            m_ws->commit();
            EXPECT_EQ(setOf(set).size(), 1u);
            EXPECT_TRUE(has(set, b));
            EXPECT_FALSE(has(set, a));
            EXPECT_EQ(members(set), std::vector<PyObject *> {b});
            m_a->getLangCache().erase(address);
            Py_DECREF(set);
            Py_DECREF(a);
            Py_DECREF(b);
        }
    }
}
