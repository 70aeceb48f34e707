/*
 * Checks the Python wrapper of a memo object, and the toolkit functions that take it, across the
 * phases of an instance: in its constructor, stored, detached and dropped. The test class opens a
 * workspace and registers a test type; fresh() hands out an instance that has no record yet, and
 * stored() one that storeTestMemo has moved past that point. Tests reach the C++ Object inside the
 * wrapper through objectOf and compare it with what the toolkit says about the Python object or a
 * weak proxy of it. Refusals are compared by the first line of the exception text alone, which
 * firstLine cuts out.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>
#include <utility>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/value/ObjectId.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{
    namespace
    {

        using object_model::Object;
        using test::PyRef;

        // Without a newline the whole text comes back: find gives npos, which substr takes as "to
        // the end". "Expected a memo object\nmore" gives "Expected a memo object".
        std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

        // Teardown releases the members by hand because their own destruction would follow another
        // order: reverse declaration order frees m_type before m_ws, while TearDown keeps the type
        // until the workspace is gone.
        class PyMemoObjectTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                // The base is set up first and torn down last, so the workspace, type and fixture
                // live entirely within its span.
                MemoObjectTest::SetUp();
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_type = std::make_unique<test::RegisteredMemoType>("pymemo.Item");
                m_fixture = m_ws->open("p");
            }

            void TearDown() override
            {
                // The handle goes before the workspace that opened it.
                m_fixture.reset();
                m_ws.reset();
                m_type.reset();
                MemoObjectTest::TearDown();
            }

            // The caller owns the returned reference; the tests hand it straight to a PyRef.
            PyObject *fresh() { return test::newTestMemo(*m_type, m_fixture); }
            // Passes on the one reference that fresh() made, so the caller owns it in the same
            // way.
            PyObject *stored()
            {
                PyObject *obj = fresh();
                test::storeTestMemo(obj);
                return obj;
            }
            // Gives the Object that sits inside the Python object, so the reference is good only
            // while the caller keeps obj alive.
            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }

            std::unique_ptr<test::MemoWorkspace> m_ws;
            std::unique_ptr<test::RegisteredMemoType> m_type;
            swine_ptr<Fixture> m_fixture;
        };

        // The layout: header, dict pointer, the Object in place; the type's dict
        // offset points at the dict pointer.
        TEST_F(PyMemoObjectTest, TheObjectPartFollowsTheDictPointer)
        {
            PyRef memo(fresh());
            auto *wrapper = MemoObject::of(memo);
            // Measured in bytes from the start of the wrapper: with a 16-byte PyObject header the
            // dict pointer must sit at offset 16, with no other field before it.
            EXPECT_EQ(reinterpret_cast<std::byte *>(&wrapper->m_dict) - reinterpret_cast<std::byte *>(wrapper),
                      static_cast<std::ptrdiff_t>(sizeof(PyObject)));
            // CPython finds the instance dict by adding tp_dictoffset to the object's address, so
            // a wrong value would make it treat another field as the dict.
            EXPECT_EQ(Py_TYPE(memo.get())->tp_dictoffset, MemoObject::dictOffset());
            // Addresses are compared, not contents: extraction has to give the Object in the
            // wrapper itself.
            EXPECT_EQ(PyToolkit::getTypeManager().tryExtractObject(memo), &wrapper->modifyExt());
            PyRef five(PyLong_FromLong(5));
            // The try form answers null for an int, where extractObject below throws.
            EXPECT_EQ(PyToolkit::getTypeManager().tryExtractObject(five), nullptr);
            PyRef proxy(tryWeakProxy(memo));
            EXPECT_EQ(&PyToolkit::getTypeManager().extractObject(proxy), &wrapper->modifyExt());
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { PyToolkit::getTypeManager().extractObject(five); })),
                      "Expected a memo object");
            // Going through tryWeakProxy does not get a non-memo past the type test.
            PyRef number_proxy(tryWeakProxy(five));
            EXPECT_EQ(firstLine(test::descOf<InputException>(
                          [&] { PyToolkit::getTypeManager().extractAnyObject(number_proxy); })),
                      "Expected a memo object");
        }

        // Attributes through the test type: pre-init values read back; transient
        // attributes land in the instance dict.
        TEST_F(PyMemoObjectTest, AttributesGoToTheInitializerBeforeTheRecord)
        {
            PyRef memo(fresh());
            PyRef seven(PyLong_FromLong(7));
            ASSERT_EQ(PyObject_SetAttrString(memo, "n", seven), 0);
            // The value is read once before the store and once after it, so the 7 must survive the
            // move from the initializer to the record.
            PyRef read(PyObject_GetAttrString(memo, "n"));
            ASSERT_TRUE(read.get());
            EXPECT_EQ(PyLong_AsLong(read), 7);
            test::storeTestMemo(memo);
            PyRef again(PyObject_GetAttrString(memo, "n"));
            ASSERT_TRUE(again.get());
            EXPECT_EQ(PyLong_AsLong(again), 7);
            EXPECT_EQ(PyObject_GetAttrString(memo, "missing"), nullptr);
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
            // The failed lookup leaves its AttributeError set in the interpreter; left there, it
            // would be taken for the failure of some later call.
            PyErr_Clear();
        }

        // The external count lives in the instance; the cache's hold is one.
        TEST_F(PyMemoObjectTest, TheCachesHoldIsAnExternalReference)
        {
            PyRef memo(stored());
            // The 9 is the answer for an object that has no external count, as the int below
            // shows. It differs from the counts expected here, so a 1 cannot be the fallback.
            EXPECT_EQ(getExtRefcount(memo, 9), 1u);
            EXPECT_TRUE(PyToolkit::hasLangRefs(memo));
            incExtRef(memo);
            EXPECT_EQ(getExtRefcount(memo, 9), 2u);
            decExtRef(memo);
            EXPECT_EQ(getExtRefcount(memo, 9), 1u);
            PyRef five(PyLong_FromLong(5));
            // An int has no external count to raise: the call passes without effect and the query
            // still gives the fallback 9.
            incExtRef(five);
            EXPECT_EQ(getExtRefcount(five, 9), 9u);
        }

        // Hash, prefix and text id of a memo instance.
        TEST_F(PyMemoObjectTest, AnInstanceHashesAsItsUniqueAddress)
        {
            PyRef memo(stored());
            const UniqueAddress unique = objectOf(memo).getUniqueAddress();
            // The address value is cast to the signed type of a hash so that both sides of the
            // comparison have the same type.
            EXPECT_EQ(getPyHash(m_fixture, memo), static_cast<std::int64_t>(unique.getValue()));
            PyRef proxy(tryWeakProxy(memo));
            // A proxy hashes as the instance it stands for, so the two agree wherever a hash is
            // used.
            EXPECT_EQ(getPyHash(m_fixture, proxy), static_cast<std::int64_t>(unique.getValue()));
            EXPECT_EQ(getFixtureOf(memo).get(), m_fixture.get());
            PyRef text(tryGetUUID(memo));
            ASSERT_TRUE(text.get());
            // Decoding the text must give back the three parts that identify the instance:
            // fixture, address and storage class.
            const auto id = object_model::ObjectId::fromBase32(PyUnicode_AsUTF8(text));
            EXPECT_EQ(id.m_fixture_uuid, m_fixture->getUUID());
            EXPECT_EQ(id.m_address, unique);
            EXPECT_EQ(id.m_storage_class, object_model::StorageClass::OBJECT_REF);
        }

        // The two queries differ before the store: getPyHash refuses, while tryGetUUID stores the
        // instance itself. That is why the test never calls storeTestMemo.
        TEST_F(PyMemoObjectTest, AnInstanceInItsConstructorHasNoHashButGetsItsIdByBeingStored)
        {
            PyRef memo(fresh());
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { getPyHash(m_fixture, memo); })),
                      "Memo object is not initialized");
            PyRef text(tryGetUUID(memo));
            ASSERT_TRUE(text.get());
            // Fatal on failure, because the unique address read next comes from the record that
            // tryGetUUID should have made.
            ASSERT_FALSE(objectOf(memo).isNull());
            const UniqueAddress unique = objectOf(memo).getUniqueAddress();
            EXPECT_EQ(object_model::ObjectId::fromBase32(PyUnicode_AsUTF8(text)).m_address, unique);
            // Storing by way of the id must also enter the instance in the language cache, and as
            // this same Python object.
            auto cached = m_fixture->getLangCache().get(unique.getAddress());
            EXPECT_EQ(cached.get(), memo.get());
        }

        // An atomic section's cancel detaches the instance: it maps its record again.
        TEST_F(PyMemoObjectTest, TheDetachEntryDetachesTheRecord)
        {
            PyRef memo(stored());
            // This one has no record to detach; the call on it only has to return without
            // throwing.
            PyRef building(fresh());
            detachObject<PyToolkit>(bindings::TypeId::MEMO_OBJECT, memo);
            detachObject<PyToolkit>(bindings::TypeId::MEMO_OBJECT, building);
            // The name does not exist, so the lookup fails, but it is made on the detached
            // instance. What counts is that the record's data is there afterwards.
            PyRef read(PyObject_GetAttrString(memo, "absent"));
            EXPECT_FALSE(read.get());
            PyErr_Clear();
            EXPECT_TRUE(objectOf(memo).getData());
        }



        // A decrement has no record to go to before the instance is stored or
        // once it is dropped: refused, nothing mapped.
        TEST_F(PyMemoObjectTest, DecRefMemoWithoutARecordIsRefused)
        {
            const std::string refusal = "Object instance does not exist yet (did you forget to use "
                                        "tvx.materialized(self) in constructor ?)";
            PyRef building(fresh());
            // Both kinds of reference, tag and language, are refused with the same text.
            for (const bool tag : {false, true}) {
                EXPECT_EQ(firstLine(test::descOf<InternalException>([&] { PyToolkit::decRefMemo(tag, building); })),
                          refusal);
            }
            PyRef memo(stored());
            {
                // The inner block gives the lock back before the dropped instance is queried.
                FixtureLock lock(m_fixture);
                objectOf(memo).dropInstance(lock);
            }
            // Fatal on failure: without the drop, the refusal below would not be the dropped case.
            ASSERT_TRUE(PyToolkit::isMemoDropped(memo));
            EXPECT_EQ(firstLine(test::descOf<InternalException>([&] { PyToolkit::decRefMemo(false, memo); })),
                      refusal);
        }

        // The toolkit's queries across the phases: in the constructor, stored,
        // dropped (its placeholder keeps the unique address).
        TEST_F(PyMemoObjectTest, TheToolkitAnswersForEachPhase)
        {
            PyRef memo(fresh());
            // An instance in its constructor does not exist for hasMemoInstance, yet it already
            // counts as referenced and already knows its class.
            EXPECT_FALSE(PyToolkit::hasMemoInstance(memo));
            EXPECT_TRUE(PyToolkit::hasMemoAnyRefs(memo));
            EXPECT_FALSE(PyToolkit::hasTagRefs(memo));
            EXPECT_EQ(PyToolkit::getMemoType(memo), classOf(m_fixture, *m_type));
            // Pre-init, the reference waits in the initializer.
            PyToolkit::incRefMemo(false, memo);
            test::storeTestMemo(memo);
            EXPECT_TRUE(PyToolkit::hasMemoInstance(memo));
            // The reference taken before the store has reached the record. It appears in the
            // second count, which the false flag raises; the first, for tags, is still 0.
            EXPECT_EQ(objectOf(memo).getData()->base().getRefs(), std::make_pair(0u, 1u));
            PyRef proxy(tryWeakProxy(memo));
            PyToolkit::incRefMemo(true, memo);
            EXPECT_TRUE(PyToolkit::hasTagRefs(proxy));
            // The result tells whether that was the last reference. From counts (1, 1) the tag
            // decrement leaves (0, 1) and gives false; the next leaves (0, 0) and gives true.
            EXPECT_FALSE(PyToolkit::decRefMemo(true, memo));
            EXPECT_TRUE(PyToolkit::decRefMemo(false, memo));
            EXPECT_FALSE(PyToolkit::hasMemoAnyRefs(memo));
            // Losing the last reference does not end the instance: it still has its unique address
            // and is not dead.
            const std::uint64_t unique = PyToolkit::getMemoUniqueAddress(memo);
            EXPECT_EQ(unique, objectOf(memo).getUniqueAddress().getValue());
            EXPECT_FALSE(PyToolkit::isMemoDead(memo));
            PyRef five(PyLong_FromLong(5));
            // The two counting functions name themselves in their refusal, while the query uses
            // the general text.
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { PyToolkit::incRefMemo(false, five); })),
                      "Invalid memo object type for incRefMemo");
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { PyToolkit::decRefMemo(false, five); })),
                      "Invalid memo object type for decRefMemo");
            EXPECT_EQ(firstLine(test::descOf<InputException>([&] { PyToolkit::hasMemoInstance(five); })),
                      "Expected a memo object");
        }

    }
}
