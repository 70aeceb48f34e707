#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/LongWeakRef.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Materialize.hpp"
#include "object_model/value/Member.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoObject;
        using python::PyToolkit;
        using test::PyRef;

        std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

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

    }
}
