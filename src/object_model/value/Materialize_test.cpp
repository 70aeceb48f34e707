#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <cstring>
#include <string>
#include <tuple>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/MemLock.hpp"
#include "core/memory/Prefix.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/LongWeakRef.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Materialize.hpp"
#include "object_model/value/Member.hpp"
#include "support/EnumDoubles.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoObject;
        using python::PyToolkit;
        using test::PyRef;

        std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

        // Another instance id than the given one, never 0 (which accepts any).
        std::uint16_t otherId(std::uint16_t id) { return id == 1 ? 2 : 1; }

        class MaterializeTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                MemoObjectTest::SetUp();
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_type = std::make_unique<test::RegisteredMemoType>("mat.Item");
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

            // A new instance in the fixture without a record.
            PyObject *fresh(swine_ptr<Fixture> &fixture) { return test::newTestMemo(*m_type, fixture); }

            // A new instance with its record, cached under its address.
            PyObject *stored(swine_ptr<Fixture> &fixture)
            {
                PyObject *obj = fresh(fixture);
                test::storeTestMemo(obj);
                return obj;
            }

            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }
            static std::uint32_t objectRefs(PyObject *obj)
            {
                return objectOf(obj).getData()->base().getRefs().second;
            }
            static std::uint32_t tagRefs(PyObject *obj) { return objectOf(obj).getData()->base().getRefs().first; }

            // Lets go of a Python object: the cache's entry erased, then the
            // reference released (the collector drops an unreferenced record).
            static void drop(swine_ptr<Fixture> &fixture, PyObject *&obj)
            {
                fixture->getLangCache().erase(objectOf(obj).getUniqueAddress().getAddress());
                Py_CLEAR(obj);
            }

            // Our reference released; the cache's stays.
            static void letGo(PyObject *&obj) { Py_CLEAR(obj); }

            std::unique_ptr<test::MemoWorkspace> m_ws;
            std::unique_ptr<test::RegisteredMemoType> m_type;
            swine_ptr<Fixture> m_a;
            swine_ptr<Fixture> m_b;
        };

        // ---- materialisation ----

        TEST_F(MaterializeTest, OnlyAMemoObjectWithoutItsRecordIsUnmaterialized)
        {
            PyRef five(PyLong_FromLong(5)), text(PyUnicode_FromString("x"));
            PyRef building(fresh(m_a)), done(stored(m_a));
            EXPECT_TRUE(isMaterialized(five));
            EXPECT_TRUE(isMaterialized(text));
            EXPECT_FALSE(isMaterialized(building));
            EXPECT_TRUE(isMaterialized(done));
        }

        TEST_F(MaterializeTest, MaterializeWritesTheRecordOnceAndRefusesOtherValues)
        {
            PyRef building(fresh(m_a)), text(PyUnicode_FromString("x"));
            FixtureLock lock(m_a);
            materialize(lock, building);
            ASSERT_TRUE(isMaterialized(building));
            const auto address = objectOf(building).getAddress();
            materialize(lock, building);
            EXPECT_EQ(objectOf(building).getAddress(), address);
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { materialize(lock, text); })),
                      "Unable to materialize non-memo object");
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { materializedMember(lock, building, {}); })),
                      "Unable to materialize non-immutable memo object");
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { materializedMember(lock, text, {}); })),
                      "Unable to materialize non-immutable memo object");
        }

        // ---- references in one prefix ----

        // Two members of one instance naming one object count two references; a
        // member reads back as the cached object itself; dropping the holder
        // gives both back.
        TEST_F(MaterializeTest, MembersNamingAnObjectCountOneReferenceEach)
        {
            PyRef target(stored(m_a));
            PyObject *holder = fresh(m_a);
            objectOf(holder).setPreInit("r", target.get());
            objectOf(holder).setPreInit("s", target.get());
            EXPECT_EQ(objectRefs(target), 2u);
            test::storeTestMemo(holder);
            const auto holder_address = objectOf(holder).getAddress();
            EXPECT_EQ(objectOf(holder).tryGet("r").get(), target.get());
            EXPECT_EQ(objectOf(holder).tryGet("s").get(), target.get());
            EXPECT_EQ(objectRefs(target), 2u);
            drop(m_a, holder);
            EXPECT_FALSE(m_a->isAddressValid(holder_address, 1));
            EXPECT_EQ(objectRefs(target), 0u);
            EXPECT_TRUE(m_a->isAddressValid(objectOf(target).getAddress(), 1));
        }

        // The last reference given back on the uncached path (no Python object
        // represents the target) drops the target at once.
        TEST_F(MaterializeTest, TheLastReferenceOfAnUncachedObjectDropsIt)
        {
            PyObject *holder = fresh(m_a);
            PyObject *target = stored(m_a);
            const auto target_address = objectOf(target).getAddress();
            objectOf(holder).setPreInit("r", target);
            test::storeTestMemo(holder);
            drop(m_a, target);
            ASSERT_TRUE(m_a->isAddressValid(target_address, 1));
            drop(m_a, holder);
            EXPECT_FALSE(m_a->isAddressValid(target_address, 1));
        }

        // A cached target that Python still holds stays stored after its last
        // reference goes; it is dropped once its Python object dies.
        TEST_F(MaterializeTest, ACachedObjectPythonHoldsIsDroppedWhenItDies)
        {
            PyObject *target = stored(m_a);
            const auto target_address = objectOf(target).getAddress();
            PyObject *holder = fresh(m_a);
            objectOf(holder).setPreInit("r", target);
            test::storeTestMemo(holder);
            drop(m_a, holder);
            EXPECT_TRUE(m_a->isAddressValid(target_address, 1));
            EXPECT_EQ(objectRefs(target), 0u);
            EXPECT_FALSE(objectOf(target).isDropped());
            drop(m_a, target);
            EXPECT_FALSE(m_a->isAddressValid(target_address, 1));
        }

        // Only the cache holds the target: the cached path drops it at once and
        // takes it out of the cache (its Python object, a placeholder now, goes with
        // the cache's reference).
        TEST_F(MaterializeTest, ACachedObjectOnlyTheCacheHoldsIsDroppedAtOnce)
        {
            PyObject *target = stored(m_a);
            const UniqueAddress unique = objectOf(target).getUniqueAddress();
            PyObject *holder = fresh(m_a);
            objectOf(holder).setPreInit("r", target);
            test::storeTestMemo(holder);
            letGo(target);
            ASSERT_TRUE(m_a->getLangCache().get(unique.getAddress()));
            drop(m_a, holder);
            EXPECT_FALSE(m_a->isAddressValid(unique.getAddress(), 1));
            EXPECT_FALSE(m_a->getLangCache().get(unique.getAddress()));
        }


        // A member naming an instance still in its constructor is refused before
        // anything is counted: the record written later holds no count nobody holds.
        TEST_F(MaterializeTest, NamingAnInstanceWithoutItsRecordCountsNothing)
        {
            PyRef building(fresh(m_a));
            PyRef holder(fresh(m_a));
            EXPECT_EQ(firstLine(test::descOf<InternalException>(
                          [&] { objectOf(holder).setPreInit("r", building.get()); })),
                      "Object instance does not exist yet (did you forget to use tvx.materialized(self) in "
                      "constructor ?)");
            EXPECT_FALSE(objectOf(holder).tryGet("r"));
            test::storeTestMemo(building);
            EXPECT_EQ(objectRefs(building), 0u);
        }

        // ---- references across prefixes ----

        // b.r = a with b in B: a long weak reference record in B, A's counts
        // unchanged; the member reads a while it lives, then an expired reference
        // with A's UUID and a's unique address.
        TEST_F(MaterializeTest, AReferenceAcrossPrefixesIsALongWeakReference)
        {
            PyObject *a = stored(m_a);
            const UniqueAddress unique = objectOf(a).getUniqueAddress();
            const auto refs_before = objectOf(a).getData()->base().getRefs();
            const o_typed_item item = createTypedItem<PyToolkit>(prefixB(), a, {});
            ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
            EXPECT_EQ(objectOf(a).getData()->base().getRefs(), refs_before);
            {
                const LongWeakRef weak_ref(prefixB(), item.value());
                EXPECT_EQ(weak_ref.getPrefixUUID(), m_a->getUUID());
                EXPECT_EQ(weak_ref.getTargetAddress(), unique);
            }
            EXPECT_EQ(unloadMember<PyToolkit>(prefixB(), item.storageClass(), item.value(), 0, {}).get(), a);
            drop(m_a, a);
            ASSERT_FALSE(m_a->isAddressValid(unique.getAddress(), 1));
            auto expired = unloadMember<PyToolkit>(prefixB(), item.storageClass(), item.value(), 0, {});
            ASSERT_TRUE(python::MemoExpiredRef_Check(expired.get()));
            const auto *ref = reinterpret_cast<python::MemoExpiredRef *>(expired.get());
            EXPECT_EQ(ref->getFixtureUUID(), m_a->getUUID());
            EXPECT_EQ(ref->getUniqueAddress(), unique.getValue());
        }

        // A weak proxy in the same prefix: the unique address, no reference held;
        // it reads its target, then an expired reference once the target is gone.
        TEST_F(MaterializeTest, AWeakProxyMemberReadsItsTargetThenAnExpiredReference)
        {
            PyObject *a = stored(m_a);
            const UniqueAddress unique = objectOf(a).getUniqueAddress();
            PyObject *proxy = python::tryWeakProxy(a);
            const o_typed_item item = createTypedItem<PyToolkit>(m_a, proxy, {});
            ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_WEAK_REF);
            EXPECT_EQ(item.value(), unique.getValue());
            EXPECT_EQ(objectRefs(a), 0u);
            EXPECT_EQ(unloadMember<PyToolkit>(m_a, item.storageClass(), item.value(), 0, {}).get(), a);
            // The proxy holds its target.
            Py_DECREF(proxy);
            drop(m_a, a);
            auto expired = unloadMember<PyToolkit>(m_a, item.storageClass(), item.value(), 0, {});
            ASSERT_TRUE(python::MemoExpiredRef_Check(expired.get()));
            const auto *ref = reinterpret_cast<python::MemoExpiredRef *>(expired.get());
            EXPECT_EQ(ref->getFixtureUUID(), m_a->getUUID());
            EXPECT_EQ(ref->getUniqueAddress(), unique.getValue());
            // Releasing a weak member gives nothing back and frees nothing.
            unrefMember<PyToolkit>(m_a, item.storageClass(), item.value());
            // A proxy to anything but a memo object is no reference.
            PyRef five(PyLong_FromLong(5));
            PyRef number_proxy(python::tryWeakProxy(five));
            EXPECT_EQ(firstLine(test::descOf<InputException>(
                          [&] { createTypedItem<PyToolkit>(m_a, number_proxy.get(), {}); })),
                      "Expected a memo object");
        }

        // A weak proxy to an object of another prefix is a long weak reference too.
        TEST_F(MaterializeTest, AWeakProxyAcrossPrefixesIsALongWeakReference)
        {
            PyRef a(stored(m_a));
            PyRef proxy(python::tryWeakProxy(a));
            const o_typed_item item = createTypedItem<PyToolkit>(prefixB(), proxy.get(), {});
            ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
            EXPECT_EQ(unloadMember<PyToolkit>(prefixB(), item.storageClass(), item.value(), 0, {}).get(), a.get());
            EXPECT_EQ(objectRefs(a), 0u);
        }

        // The 16-byte record is the member's: storing and overwriting a reference
        // across prefixes 100 times leaves B's allocations as they were.
        TEST_F(MaterializeTest, ReleasingALongWeakReferenceFreesItsRecord)
        {
            PyRef a(stored(m_a));
            const auto before = freeRoom(prefixB(), 0);
            for (int i = 0; i < 100; ++i) {
                const o_typed_item item = createTypedItem<PyToolkit>(prefixB(), a.get(), {});
                ASSERT_EQ(item.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
                unrefMember<PyToolkit>(prefixB(), item.storageClass(), item.value());
            }
            EXPECT_EQ(freeRoom(prefixB(), 0), before);
        }

        // A copied member holds what its release gives back: one more reference on
        // a memo object (cached or not) and on a class, a record of its own for a
        // long weak reference.
        TEST_F(MaterializeTest, ACopiedMemberTakesItsOwnReferenceOrRecord)
        {
            PyRef target(stored(m_a));
            const o_typed_item ref = createTypedItem<PyToolkit>(m_a, target.get(), {});
            ASSERT_EQ(ref.storageClass(), StorageClass::OBJECT_REF);
            EXPECT_EQ(copyMember<PyToolkit>(m_a, ref.storageClass(), ref.value()), ref.value());
            EXPECT_EQ(objectRefs(target), 2u);
            unrefMember<PyToolkit>(m_a, ref.storageClass(), ref.value());
            EXPECT_EQ(objectRefs(target), 1u);

            // Uncached: the copy goes through the record.
            PyObject *uncached = stored(m_a);
            const o_typed_item held = createTypedItem<PyToolkit>(m_a, uncached, {});
            const auto uncached_address = objectOf(uncached).getAddress();
            drop(m_a, uncached);
            copyMember<PyToolkit>(m_a, held.storageClass(), held.value());
            unrefMember<PyToolkit>(m_a, held.storageClass(), held.value());
            EXPECT_TRUE(m_a->isAddressValid(uncached_address, 1));
            unrefMember<PyToolkit>(m_a, held.storageClass(), held.value());
            EXPECT_FALSE(m_a->isAddressValid(uncached_address, 1));

            auto type_class = classOf(m_a, *m_type);
            const auto class_refs = objectRefsOf(*type_class);
            auto *type = reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(*m_type));
            const o_typed_item cls = createTypedItem<PyToolkit>(m_a, type, {});
            copyMember<PyToolkit>(m_a, cls.storageClass(), cls.value());
            EXPECT_EQ(objectRefsOf(*type_class), class_refs + 2);
            unrefMember<PyToolkit>(m_a, cls.storageClass(), cls.value());
            unrefMember<PyToolkit>(m_a, cls.storageClass(), cls.value());
            EXPECT_EQ(objectRefsOf(*type_class), class_refs);

            const auto before = freeRoom(prefixB(), 0);
            const o_typed_item weak = createTypedItem<PyToolkit>(prefixB(), target.get(), {});
            ASSERT_EQ(weak.storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
            const Value copy = copyMember<PyToolkit>(prefixB(), weak.storageClass(), weak.value());
            EXPECT_NE(copy, weak.value());
            unrefMember<PyToolkit>(prefixB(), weak.storageClass(), weak.value());
            EXPECT_EQ(unloadMember<PyToolkit>(prefixB(), weak.storageClass(), copy, 0, {}).get(), target.get());
            unrefMember<PyToolkit>(prefixB(), weak.storageClass(), copy);
            EXPECT_EQ(freeRoom(prefixB(), 0), before);
        }

        // A word made for the same prefix must not name an object of another.
        TEST_F(MaterializeTest, AReferenceAcrossPrefixesWithAnotherStorageClassIsRefused)
        {
            PyRef a(stored(m_a));
            PyRef proxy(python::tryWeakProxy(a));
            for (const auto &[type_id, storage_class, value] :
                 {std::tuple(bindings::TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, a.get()),
                  std::tuple(bindings::TypeId::TVX_WEAK_PROXY, StorageClass::OBJECT_WEAK_REF, proxy.get())}) {
                SCOPED_TRACE(static_cast<int>(type_id));
                const std::string error = test::descOf<InternalException>(
                    [&] { createMember<PyToolkit>(prefixB(), type_id, storage_class, value, {}); });
                EXPECT_NE(error.find("to another prefix must be stored as OBJECT_LONG_WEAK_REF"), std::string::npos)
                    << error;
            }
            EXPECT_EQ(objectRefs(a), 0u);
        }

        // Assigned in the constructor of an instance of another prefix, an object
        // becomes a long weak reference there too, its counts untouched.
        TEST_F(MaterializeTest, AConstructorAssignmentAcrossPrefixesIsALongWeakReference)
        {
            PyRef a(stored(m_a));
            PyRef proxy(python::tryWeakProxy(a));
            PyObject *holder = fresh(prefixB());
            objectOf(holder).setPreInit("r", a.get());
            objectOf(holder).setPreInit("w", proxy.get());
            test::storeTestMemo(holder);
            for (const char *name : {"r", "w"}) {
                SCOPED_TRACE(name);
                const auto x = objectOf(holder).tryGetX(name);
                ASSERT_TRUE(x.has_value());
                EXPECT_EQ(x->storageClass(), StorageClass::OBJECT_LONG_WEAK_REF);
                EXPECT_EQ(objectOf(holder).tryGet(name).get(), a.get());
            }
            EXPECT_EQ(objectRefs(a), 0u);
            drop(prefixB(), holder);
        }

        // ---- unloading ----

        // While its Python object lives, an address unloads to it; afterwards to
        // a new one of the class's type. A freed address or another instance id
        // has nothing.
        TEST_F(MaterializeTest, AnAddressUnloadsToTheSameObjectWhileItLives)
        {
            PyObject *a = stored(m_a);
            // An object reference keeps the record once its Python object is gone.
            objectOf(a).incRef(false);
            const UniqueAddress unique = objectOf(a).getUniqueAddress();
            auto &factory = m_a->m_resource_manager.select<ClassFactory>();
            {
                auto again = PyToolkit::unloadObject(m_a, unique.getAddress(), factory, nullptr, 0, {});
                EXPECT_EQ(again.get(), a);
                auto by_id = PyToolkit::tryUnloadObject(m_a, unique.getAddress(), factory, nullptr,
                                                        unique.getInstanceId(), {});
                EXPECT_EQ(by_id.get(), a);
            }
            const std::uint16_t other_id = otherId(unique.getInstanceId());
            EXPECT_FALSE(PyToolkit::tryUnloadObject(m_a, unique.getAddress(), factory, nullptr, other_id, {}));
            drop(m_a, a);
            ASSERT_TRUE(m_a->isAddressValid(unique.getAddress(), 1));
            auto fresh_object = PyToolkit::unloadObject(m_a, unique.getAddress(), factory, nullptr, 0, {});
            EXPECT_EQ(Py_TYPE(fresh_object.get()), static_cast<PyTypeObject *>(*m_type));
            EXPECT_EQ(objectOf(fresh_object.get()).getUniqueAddress(), unique);
            EXPECT_EQ(PyToolkit::unloadObject(m_a, unique.getAddress(), factory, nullptr, 0, {}).get(),
                      fresh_object.get());
            EXPECT_FALSE(PyToolkit::tryUnloadObject(m_a, unique.getAddress(), factory, nullptr, other_id, {}));
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] {
                          PyToolkit::unloadObject(m_a, unique.getAddress(), factory, nullptr, other_id, {});
                      })),
                      "Invalid UUID or object has been deleted");
        }

        TEST_F(MaterializeTest, AFreedAddressHoldsNothing)
        {
            PyObject *a = stored(m_a);
            const UniqueAddress unique = objectOf(a).getUniqueAddress();
            drop(m_a, a);
            ASSERT_FALSE(m_a->isAddressValid(unique.getAddress(), 1));
            auto &factory = m_a->m_resource_manager.select<ClassFactory>();
            EXPECT_FALSE(PyToolkit::tryUnloadObject(m_a, unique.getAddress(), factory, nullptr, 0, {}));
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] {
                          unloadMember<PyToolkit>(m_a, StorageClass::OBJECT_REF, unique.getAddress(), 0, {});
                      })),
                      "Invalid UUID or object has been deleted");
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, unique.getAddress(), 0));
        }

        // The record's own type tags do not make it exist; one more tag or an
        // object reference does; cached or not, a wrong instance id does not.
        TEST_F(MaterializeTest, AnObjectExistsWhenReferencedBeyondItsTypeTags)
        {
            PyRef a(stored(m_a));
            Object &object = objectOf(a);
            const UniqueAddress unique = object.getUniqueAddress();
            const auto address = unique.getAddress();
            const std::uint16_t id = unique.getInstanceId();
            const std::uint16_t other_id = otherId(id);
            ASSERT_EQ(object.getData()->getTypeTagCount(), 1u);
            // The type tag the module's initialiser adds.
            object.incRef(true);
            auto &cache = m_a->getLangCache();
            // Miss: the test holds the Python object, the cache does not.
            cache.erase(address);
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, address, 0));
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, address, id));
            object.incRef(true);
            EXPECT_TRUE(PyToolkit::isExistingObject(m_a, address, id));
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, address, other_id));
            object.decRef(true);
            object.incRef(false);
            EXPECT_TRUE(PyToolkit::isExistingObject(m_a, address, 0));
            object.decRef(false);
            // Hit: the test holds it, so Python does.
            cache.add(address, a.get());
            EXPECT_TRUE(PyToolkit::isExistingObject(m_a, address, id));
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, address, other_id));
        }

        // Hit without Python holding it: the instance's references answer.
        TEST_F(MaterializeTest, ACachedObjectNobodyHoldsExistsWhenReferenced)
        {
            PyObject *a = stored(m_a);
            Object &object = objectOf(a);
            const UniqueAddress unique = object.getUniqueAddress();
            object.incRef(true);
            object.incRef(false);
            letGo(a);
            EXPECT_TRUE(PyToolkit::isExistingObject(m_a, unique.getAddress(), unique.getInstanceId()));
            {
                FixtureLock lock(m_a);
                object.decRef(false);
            }
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, unique.getAddress(), unique.getInstanceId()));
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, unique.getAddress(), otherId(unique.getInstanceId())));
        }


        // An expired reference cached at an address stands for the instance it
        // names: not for another instance now there, nor is it given for one.
        TEST_F(MaterializeTest, AnExpiredReferenceAndAnotherInstanceAtItsAddressDoNotStandForEachOther)
        {
            PyRef a(stored(m_a));
            Object &object = objectOf(a);
            object.incRef(false);
            const UniqueAddress unique = object.getUniqueAddress();
            const auto address = unique.getAddress();
            const std::uint16_t id = unique.getInstanceId();
            const UniqueAddress gone(address, otherId(id));
            auto &factory = m_a->m_resource_manager.select<ClassFactory>();
            auto &cache = m_a->getLangCache();
            // The live instance cached: the expired one is not it, and takes no entry.
            auto expired = PyToolkit::unloadExpiredRef(m_a, address, m_a->getUUID(), gone.getValue());
            ASSERT_TRUE(python::MemoExpiredRef_Check(expired.get()));
            EXPECT_EQ(reinterpret_cast<python::MemoExpiredRef *>(expired.get())->getUniqueAddress(), gone.getValue());
            EXPECT_EQ(cache.get(address).get(), a.get());
            // The expired one cached: the live instance is unloaded anyway (a new
            // wrapper of its record), and replaces it.
            for (const std::uint16_t asked : {id, std::uint16_t(0)}) {
                cache.add(address, expired.get());
                EXPECT_TRUE(PyToolkit::isExistingObject(m_a, address, asked));
                auto live = PyToolkit::tryUnloadObject(m_a, address, factory, nullptr, asked, {});
                ASSERT_TRUE(live);
                EXPECT_EQ(objectOf(live.get()).getUniqueAddress(), unique);
                EXPECT_EQ(cache.get(address).get(), live.get());
            }
            // Its own expired reference is found again while cached.
            cache.add(address, expired.get());
            EXPECT_EQ(PyToolkit::unloadExpiredRef(m_a, address, m_a->getUUID(), gone.getValue()).get(),
                      expired.get());
            EXPECT_NE(PyToolkit::unloadExpiredRef(m_a, address, m_a->getUUID(), unique.getValue()).get(),
                      expired.get());
            cache.add(address, a.get());
            {
                FixtureLock lock(m_a);
                object.decRef(false);
            }
        }


        // ---- classes and enum values ----

        // A memo class member holds one object reference on its class, reads back
        // as the type, and gives the reference back without dropping the class.
        TEST_F(MaterializeTest, AClassMemberCountsOneReferenceOnItsClass)
        {
            auto type_class = classOf(m_a, *m_type);
            const auto refs = objectRefsOf(*type_class);
            auto *type = reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(*m_type));
            const o_typed_item item = createTypedItem<PyToolkit>(m_a, type, {});
            ASSERT_EQ(item.storageClass(), StorageClass::TVX_CLASS);
            EXPECT_EQ(item.value(), type_class->getUniqueAddress().getValue());
            EXPECT_EQ(objectRefsOf(*type_class), refs + 1);
            EXPECT_EQ(unloadMember<PyToolkit>(m_a, item.storageClass(), item.value(), 0, {}).get(), type);
            unrefMember<PyToolkit>(m_a, item.storageClass(), item.value());
            unrefMember<PyToolkit>(m_a, item.storageClass(), item.value());
            EXPECT_EQ(objectRefsOf(*type_class), refs - 1);
            EXPECT_TRUE(m_a->m_resource_manager.select<ClassFactory>().exists(*type_class));
        }

        // A class made in another prefix on first reference; a type scoped to a
        // prefix is refused elsewhere.
        TEST_F(MaterializeTest, AScopedTypeCannotBeReferencedFromAnotherPrefix)
        {
            PyTypeObject *scoped = test::makeTestMemoType("mat.Scoped", test::TestMemoKind::MUTABLE);
            PyToolkit::getTypeManager().addMemoType(
                scoped, nullptr, python::MemoTypeDecoration(nullptr, "a", nullptr, nullptr, {}, {}, nullptr, {}));
            PyRef held(reinterpret_cast<PyObject *>(scoped));
            auto &factory_b = prefixB()->m_resource_manager.select<ClassFactory>();
            EXPECT_EQ(firstLine(test::descOf<InputException>(
                          [&] { createTypedItem<PyToolkit>(prefixB(), held.get(), {}); })),
                      "Unable to create a reference to a scoped type from a different prefix: mat.Scoped");
            EXPECT_FALSE(factory_b.tryGetExistingType(scoped));
            const o_typed_item item = createTypedItem<PyToolkit>(m_a, held.get(), {});
            EXPECT_EQ(item.storageClass(), StorageClass::TVX_CLASS);
            // Unscoped: its class is created in B by the reference.
            auto *type = reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(*m_type));
            createTypedItem<PyToolkit>(prefixB(), type, {});
            EXPECT_TRUE(factory_b.tryGetExistingType(*m_type));
        }

        // An enum value is its UID word in its own prefix and the equal value of
        // the target prefix elsewhere; a read-only prefix without the enum refuses.
        TEST_F(MaterializeTest, EnumValuesAreStoredAsThePrefixsOwnValue)
        {
            test::EnumLangDoubles doubles;
            const EnumFullDef color("Color", "app", {"abc", "def"}, nullptr);
            EnumValue def;
            {
                FixtureLock lock(m_a);
                def = m_a->m_resource_manager.select<EnumFactory>().getOrCreateEnum(color)->get("def");
            }
            PyRef value(python::makePyEnumValue(def));
            const o_typed_item item = createTypedItem<PyToolkit>(m_a, value.get(), {});
            ASSERT_EQ(item.storageClass(), StorageClass::TVX_ENUM_VALUE);
            EXPECT_EQ(item.value(), def.getUID().asULong());
            auto loaded = unloadMember<PyToolkit>(m_a, item.storageClass(), item.value(), 0, {});
            EXPECT_EQ(test::tupleText(loaded.get(), 1), "def");

            const o_typed_item moved = createTypedItem<PyToolkit>(prefixB(), value.get(), {});
            auto &factory_b = prefixB()->m_resource_manager.select<EnumFactory>();
            EXPECT_EQ(moved.value(), factory_b.getExistingEnum(color, nullptr)->get("def").getUID().asULong());

            m_ws->open("ro");
            m_ws->commit();
            m_ws->closePrefix("ro");
            auto reader = m_ws->open("ro", AccessType::READ_ONLY);
            EXPECT_EQ(firstLine(test::descOf<InputException>(
                          [&] { createTypedItem<PyToolkit>(reader, value.get(), {}); })),
                      "Unable to migrate EnumValue: EnumValue(def) to prefix: ro");
        }


        // ---- atomic sections ----

        // A reference made inside a cancelled section is undone with it: the
        // target's count, through its handle and in its record, is as before.
        TEST_F(MaterializeTest, ACancelledSectionTakesItsReferencesBack)
        {
            PyRef target(stored(m_a));
            const UniqueAddress unique = objectOf(target).getUniqueAddress();
            PyObject *holder = nullptr;
            std::uint64_t holder_address = 0;
            {
                auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
                AtomicContext section(workspace, test::waitForSection());
                holder = fresh(m_a);
                objectOf(holder).setPreInit("r", target.get());
                test::storeTestMemo(holder);
                holder_address = objectOf(holder).getAddress();
                EXPECT_EQ(objectRefs(target), 1u);
                section.cancel();
            }
            EXPECT_EQ(objectRefs(target), 0u);
            // The holder's record went with the section; its Python object, dead
            // now, stands for nothing even while the cache still has it.
            EXPECT_TRUE(objectOf(holder).isDead());
            EXPECT_FALSE(m_a->isAddressValid(holder_address, 1));
            auto &factory = m_a->m_resource_manager.select<ClassFactory>();
            EXPECT_FALSE(PyToolkit::tryUnloadObject(m_a, holder_address, factory, nullptr, 0, {}));
            EXPECT_FALSE(PyToolkit::isExistingObject(m_a, holder_address, 0));
            auto stem = Object::tryUnloadStem(m_a, unique.getAddress(), unique.getInstanceId());
            ASSERT_FALSE(stem.isNull());
            EXPECT_EQ(stem.getData()->base().getRefs().second, 0u);
            // A record written later at the holder's address (the rolled-back
            // allocator hands it out again) is released through its record, not
            // through the dead object the cache still has there.
            Object later(classOf(m_a, *m_type));
            {
                FixtureLock lock(m_a);
                later.postInit(lock);
            }
            ASSERT_EQ(later.getAddress(), holder_address);
            later.incRef(false);
            later.incRef(false);
            unrefMemoObject(m_a, holder_address);
            EXPECT_EQ(later.getData()->base().getRefs().second, 1u);
            Py_DECREF(holder);
            EXPECT_EQ(objectRefs(target), 0u);
            EXPECT_TRUE(m_a->isAddressValid(unique.getAddress(), 1));
        }


        // ---- singletons ----

        // The stored singleton is built into memory the caller gives (a new
        // instance's object part); a class without one, or a prefix without the
        // class, builds nothing. Its own link counts one reference on it.
        TEST_F(MaterializeTest, AStoredSingletonIsBuiltIntoTheGivenMemory)
        {
            test::RegisteredMemoType single("mat.Single", {}, true);
            PyRef first(test::newTestMemo(single, m_a));
            test::storeTestMemo(first);
            const UniqueAddress unique = objectOf(first).getUniqueAddress();
            EXPECT_EQ(objectRefs(first), 1u);
            auto type_class = classOf(m_a, single);
            auto *type = static_cast<PyTypeObject *>(single);
            PyObject *raw = type->tp_alloc(type, 0);
            auto *memo = MemoObject::of(raw);
            ASSERT_TRUE(type_class->unloadSingleton(memo->m_ext));
            PyRef second(raw);
            EXPECT_EQ(objectOf(second).getUniqueAddress(), unique);
            EXPECT_EQ(objectOf(second).getType(), *type_class);
            EXPECT_FALSE(classOf(m_a, *m_type)->unloadSingleton(memo->m_ext));
            EXPECT_FALSE(type_class->unloadSingleton(memo->m_ext, prefixB()->getUUID()));
        }


        // ---- damaged records ----

        // A member naming a memo-realm allocation too small for a record header,
        // or a header of another version: refused before anything is counted.
        TEST_F(MaterializeTest, AMemberNamingNoRecordHeaderIsRefused)
        {
            const std::uint64_t tiny = m_a->alloc(4, 0, 1);
            const std::uint64_t wrong_version = m_a->alloc(32, 0, 1);
            {
                MemLock lock = m_a->getPrefix().mapRange(wrong_version, 32, AccessOptions::write);
                auto *bytes = static_cast<std::byte *>(lock.modify());
                std::memset(bytes, 0, 32);
                bytes[0] = std::byte {1};
            }
            const std::string version_error =
                "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj "
                "version: 1";
            const struct
            {
                std::uint64_t address;
                std::string expected;
            } cases[] = {
                {tiny, "Invalid address access"},
                {wrong_version, version_error},
            };
            for (const auto &each : cases) {
                SCOPED_TRACE(each.expected);
                auto unload = [&] {
                    unloadMember<PyToolkit>(m_a, StorageClass::OBJECT_REF, each.address, 0, {});
                };
                auto release = [&] { unrefMember<PyToolkit>(m_a, StorageClass::OBJECT_REF, each.address); };
                EXPECT_EQ(firstLine(test::descOf<AbstractException>(unload)), each.expected);
                EXPECT_EQ(firstLine(test::descOf<AbstractException>(release)), each.expected);
                EXPECT_TRUE(m_a->isAddressValid(each.address, 1));
            }
        }


        // Unloading with a known class: a cached object must be a memo object of
        // that class; a new one takes the type of the record's own class when the
        // hint was another.
        TEST_F(MaterializeTest, UnloadingWithAKnownClassChecksTheCachedObject)
        {
            test::RegisteredMemoType other("mat.Other");
            auto item_class = classOf(m_a, *m_type);
            auto other_class = classOf(m_a, other);
            PyObject *a = stored(m_a);
            objectOf(a).incRef(false);
            const auto address = objectOf(a).getAddress();
            EXPECT_EQ(PyToolkit::unloadObject(m_a, address, item_class, *m_type, {}, nullptr).get(), a);
            EXPECT_EQ(firstLine(test::descOf<InputException>(
                          [&] { PyToolkit::unloadObject(m_a, address, other_class, other, {}, nullptr); })),
                      "Memo type mismatch");
            drop(m_a, a);
            auto loaded = PyToolkit::unloadObject(m_a, address, other_class, other, {}, nullptr);
            EXPECT_EQ(Py_TYPE(loaded.get()), static_cast<PyTypeObject *>(*m_type));
            EXPECT_EQ(objectOf(loaded.get()).getType(), *item_class);
            EXPECT_EQ(m_a->getLangCache().get(address).get(), loaded.get());

            const std::uint64_t elsewhere = 0x7777;
            PyRef five(PyLong_FromLong(5));
            m_a->getLangCache().add(elsewhere, five);
            EXPECT_EQ(firstLine(test::descOf<InputException>(
                          [&] { PyToolkit::unloadObject(m_a, elsewhere, item_class, *m_type, {}, nullptr); })),
                      "Invalid object type: int (Memo expected)");
            m_a->getLangCache().erase(elsewhere);
        }


        // Any unique address inside a memo object's allocation gives its reference
        // back to that object, cached or not.
        TEST_F(MaterializeTest, AnyUniqueAddressGivesItsReferenceToItsObject)
        {
            PyObject *a = stored(m_a);
            const UniqueAddress unique = objectOf(a).getUniqueAddress();
            objectOf(a).incRef(false);
            objectOf(a).incRef(false);
            unrefMember<PyToolkit>(m_a, StorageClass::EMBEDDED_OBJECT_REF, unique.getValue());
            EXPECT_EQ(objectRefs(a), 1u);
            drop(m_a, a);
            ASSERT_TRUE(m_a->isAddressValid(unique.getAddress(), 1));
            unrefAnyMemoObject(m_a, unique);
            EXPECT_FALSE(m_a->isAddressValid(unique.getAddress(), 1));
        }

    }
}
