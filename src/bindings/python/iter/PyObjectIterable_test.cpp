/*
 * Checks query results and their iterators as Python sees them, each test on a fresh workspace
 * with five objects. The setup publishes the result as q in __main__, so a test can call the C API
 * on m_result or evaluate Python text such as q[1:3], and both reach the same object. Expected
 * items come from the object list read backwards, expected failures are compared as type and text.
 * The later tests go below Python: they count walkers in the prefix's pool and store a result as a
 * member. Teardown releases the result before the fixture and the workspace it came from.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIteratorPool.hpp"
#include "object_model/value/Member.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        using bindings::TypeId;
        using object_model::ObjectIterable;
        using object_model::StorageClass;
        using test::PyRef;

        class PyObjectIterableTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_objects = m_ws->make(m_fixture, 5);
                m_result = py_object(makePyObjectIterable(
                    std::make_shared<ObjectIterable>(m_fixture, test::QueryWorkspace::queryOf(m_objects))));
                // PyImport_AddModule returns a borrowed reference, so there is nothing to release
                // here. The attribute set on it takes its own reference to the result, a second
                // one beside m_result.
                PyObject *main = PyImport_AddModule("__main__");
                PyObject_SetAttrString(main, "q", m_result.get());
            }

            void TearDown() override
            {
                // Both references to the result, the name q and m_result, go before the fixture,
                // and the fixture goes before the workspace that opened it. The base class is torn
                // down last, mirroring the setup.
                test::pyExec("del q");
                m_result.reset();
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            // Position i of the result (descending unique addresses).
            PyObject *at(std::size_t i) const { return m_objects[m_objects.size() - 1 - i]; }

            // What `expression` raises: type and text; "" when it raises nothing.
            static std::string raised(const std::string &expression)
            {
                // One dict serves as globals and locals, so the expression sees q and whatever
                // else a test put into __main__. A null result means it raised; the error is still
                // pending and pendingError reads it.
                PyObject *result = PyRun_String(expression.c_str(), Py_eval_input,
                                                PyModule_GetDict(PyImport_AddModule("__main__")),
                                                PyModule_GetDict(PyImport_AddModule("__main__")));
                Py_XDECREF(result);
                return test::pendingError();
            }

            // The list gives up its references on return, so the pointers are borrowed: they serve
            // for comparing identity while something else keeps the objects alive.
            std::vector<PyObject *> listOf(const std::string &expression)
            {
                PyRef list(test::pyEval("list(" + expression + ")"));
                std::vector<PyObject *> items;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
                    items.push_back(PyList_GET_ITEM(list.get(), i));
                }
                return items;
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            // Raw pointers in ascending order, the opposite of the order in which the query yields
            // them.
            std::vector<PyObject *> m_objects;
            py_object m_result;
        };

        TEST_F(PyObjectIterableTest, TheTypesAreKnownByTheirIds)
        {
            auto &types = PyToolkit::getTypeManager();
            PyRef iterator(PyObject_GetIter(m_result.get()));
            EXPECT_EQ(types.getTypeId(m_result.get()), TypeId::OBJECT_ITERABLE);
            EXPECT_EQ(types.getTypeId(iterator.get()), TypeId::OBJECT_ITERATOR);
            EXPECT_TRUE(PyObjectIterable_Check(m_result.get()));
            EXPECT_FALSE(PyObjectIterable_Check(iterator.get()));
            EXPECT_TRUE(PyObjectIterator_Check(iterator.get()));
            EXPECT_FALSE(PyObjectIterator_Check(nullptr));
            EXPECT_STREQ(Py_TYPE(m_result.get())->tp_name, "ObjectIterable");
            EXPECT_STREQ(Py_TYPE(iterator.get())->tp_name, "ObjectIterator");
            // The manager hands out a reference to the held result itself, hence the comparison of
            // addresses and not of contents.
            EXPECT_EQ(&types.extractObjectIterable(m_result.get()), reinterpret_cast<PyObjectIterable *>(m_result.get())->m_ext.get());
            EXPECT_EQ(getFixtureOf(m_result.get()), m_fixture);
            EXPECT_EQ(getFixtureOf(iterator.get()), m_fixture);
            // A bare object passes through the same length slot as a filled one; -1 is the C API's
            // sign that an error is set, and its text is checked next.
            PyRef bare(reinterpret_cast<PyObject *>(PyObjectIterableDefault_new()));
            EXPECT_EQ(PyObject_Length(bare.get()), -1);
            EXPECT_EQ(test::pendingError(),
                      "RuntimeError: Instance of type: tvx::object_model::ObjectIterable is no longer accessible\n");
        }

        TEST_F(PyObjectIterableTest, SubscriptsSliceOrPickPositions)
        {
            // With five objects at(0) is m_objects[4] and at(4) is m_objects[0].
            EXPECT_EQ(listOf("q"), (std::vector<PyObject *> {at(0), at(1), at(2), at(3), at(4)}));
            PyRef full(test::pyEval("q[:]"));
            // A slice that covers everything from the start gives back the very same Python
            // object, not an equal copy.
            EXPECT_EQ(full.get(), m_result.get());
            PyRef from0(test::pyEval("q[0:]"));
            EXPECT_EQ(from0.get(), m_result.get());
            EXPECT_EQ(listOf("q[1:3]"), (std::vector<PyObject *> {at(1), at(2)}));
            // Bounds in falling order are swapped, unlike a Python list, where [5:2] is empty:
            // both sides here are positions 2, 3 and 4.
            EXPECT_EQ(listOf("q[5:2]"), listOf("q[2:5]"));
            // A negative start counts from the end: 5 - 2 = 3, so positions 3 and 4 remain.
            EXPECT_EQ(listOf("q[-2:]"), (std::vector<PyObject *> {at(3), at(4)}));
            EXPECT_EQ(listOf("q[::2]"), (std::vector<PyObject *> {at(0), at(2), at(4)}));
            // A tuple subscript yields a plain tuple in the order asked for, here position 2
            // before position 0, not in query order.
            PyRef picked(test::pyEval("q[(2, 0)]"));
            ASSERT_TRUE(PyTuple_Check(picked.get()));
            EXPECT_EQ(PyTuple_GET_ITEM(picked.get(), 0), at(2));
            EXPECT_EQ(PyTuple_GET_ITEM(picked.get(), 1), at(0));
            const struct
            {
                const char *expression;
                std::string error;
            } failures[] = {
                {"q[1:3][0:1]", "RuntimeError: Cannot slice an already sliced iterable (Operation not supported)\n"},
                {"q[::-1]", "RuntimeError: Reversed order iteration over tvx query results is not supported\n"},
                {"q[::0]", "RuntimeError: Invalid slice object\n"},
                {"q[1]", "RuntimeError: Invalid subscript type for ObjectIterable: int\n"},
                {"q[(0, '1')]", "RuntimeError: Expected integer indexes in the tuple\n"},
                {"q.compare()", "TypeError: Expected exactly one argument"},
                {"q.compare([])", "TypeError: Expected an ObjectIterable"},
            };
            for (const auto &each : failures) {
                SCOPED_TRACE(each.expression);
                EXPECT_EQ(raised(each.expression), each.error);
            }
            // An index failure reaches Python with its whole message.
            const std::string past = raised("q[(0, 5)]");
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test. The part of the message between the function name and the reason
            // is left open.
            EXPECT_EQ(past.rfind("IndexError: Exception N3tvx14IndexExceptionE thrown in function throwOutOfRange", 0), 0u)
                << past;
            // Five objects have the positions 0 to 4, so 5 is the first one out of range.
            EXPECT_NE(past.find(": Index 5 out of range\n"), std::string::npos) << past;
        }

        TEST_F(PyObjectIterableTest, LengthTruthSignatureAndComparison)
        {
            EXPECT_EQ(PyObject_Length(m_result.get()), 5);
            EXPECT_EQ(PyObject_IsTrue(m_result.get()), 1);
            // A second result built separately over the same objects: another Python object, yet
            // expected to have the same signature and the same text id.
            PyRef same(makePyObjectIterable(
                std::make_shared<ObjectIterable>(m_fixture, test::QueryWorkspace::queryOf(m_objects))));
            PyObject_SetAttrString(PyImport_AddModule("__main__"), "same", same.get());
            PyRef equal(test::pyEval("q.signature() == same.signature() and isinstance(q.signature(), str)"));
            EXPECT_EQ(equal.get(), Py_True);
            PyRef self(test::pyEval("q.compare(q)"));
            EXPECT_EQ(PyFloat_AsDouble(self.get()), 0.0);
            // A null query iterator makes a valid, empty result, which differs from a bare
            // wrapper: it answers length 0 and false where the bare one raises.
            PyRef empty(makePyObjectIterable(
                std::make_shared<ObjectIterable>(m_fixture, std::unique_ptr<ObjectIterable::QueryIterator>())));
            EXPECT_EQ(PyObject_IsTrue(empty.get()), 0);
            EXPECT_EQ(PyObject_Length(empty.get()), 0);
            PyObject_SetAttrString(PyImport_AddModule("__main__"), "empty", empty.get());
            // Comparison gives a distance: 0.0 for equal results, as with q and itself above, and
            // 1.0 between q and the empty one.
            PyRef one(test::pyEval("q.compare(empty)"));
            EXPECT_EQ(PyFloat_AsDouble(one.get()), 1.0);
            PyRef text(test::pyEval("empty.signature()"));
            EXPECT_EQ(PyUnicode_GetLength(text.get()), 0);
            // Equal bytes, equal text ids: the base32 of the bytes' SHA-256.
            PyRef uuid(tryGetUUID(m_result.get()));
            PyRef again(tryGetUUID(same.get()));
            ASSERT_TRUE(uuid.get());
            // SHA-256 has 256 bits and a base32 character carries 5, so 256 / 5 = 51.2 is rounded
            // up to 52 characters without padding.
            EXPECT_EQ(PyUnicode_GetLength(uuid.get()), 52);
            EXPECT_EQ(PyUnicode_Compare(uuid.get(), again.get()), 0);
            test::pyExec("del same\ndel empty");
        }

        // Each live Python iterator has its walker in the prefix's pool, from its
        // making to its death; one of a closed prefix dies without a pool.
        TEST_F(PyObjectIterableTest, IteratorsEnterAndLeaveThePool)
        {
            auto &pool = m_fixture->m_resource_manager.select<object_model::ObjectIteratorPool>();
            // Cleared first, so that leftovers dropped in the middle of the test cannot disturb
            // the counts, which are taken relative to `before`.
            pool.cleanup();
            const std::size_t before = pool.size();
            // Raw pointers and not PyRef, because the test decides at which line each iterator
            // dies.
            PyObject *first = PyObject_GetIter(m_result.get());
            PyObject *second = PyObject_GetIter(m_result.get());
            EXPECT_EQ(pool.size(), before + 2);
            PyRef item(PyIter_Next(first));
            EXPECT_EQ(item.get(), at(0));
            Py_DECREF(first);
            EXPECT_EQ(pool.size(), before + 1);
            // Only the second iterator's walker is still there to be detached. Detaching does not
            // end it: the next step still yields position 0.
            EXPECT_EQ(pool.detach(), 1u);
            PyRef next(PyIter_Next(second));
            EXPECT_EQ(next.get(), at(0));
            // The test's own reference must go before the prefix is closed. The second iterator
            // then outlives its prefix, and its release takes the path where no fixture is found.
            m_fixture = {};
            m_ws->closePrefix("q");
            Py_DECREF(second);
            EXPECT_FALSE(PyErr_Occurred());
        }

        // A query result stored as a member: a bytes record of TypeId 13 and the
        // result's bytes, read back as an equal result, freed by the release.
        TEST_F(PyObjectIterableTest, AResultStoredAsAMemberReadsBack)
        {
            const auto value = object_model::createMember<PyToolkit>(m_fixture, TypeId::OBJECT_ITERABLE,
                                                                     StorageClass::TVX_SERIALIZED, m_result.get(), {});
            auto back = object_model::unloadMember<PyToolkit>(m_fixture, StorageClass::TVX_SERIALIZED, value, 0, {});
            ASSERT_TRUE(PyObjectIterable_Check(back.get()));
            const auto &iterable = PyToolkit::getTypeManager().extractObjectIterable(back.get());
            EXPECT_EQ(iterable.compareTo(PyToolkit::getTypeManager().extractObjectIterable(m_result.get())), 0.0);
            EXPECT_EQ(iterable.getSize(), 5u);
            object_model::unrefMember<PyToolkit>(m_fixture, StorageClass::TVX_SERIALIZED, value);
            // The address is tested only after both the release and the allocator's flush.
            m_fixture->getMetaAllocator().flush();
            EXPECT_FALSE(m_fixture->isAddressValid(value));
            // Another leading type id is refused.
            const std::byte bytes[] = {std::byte {7}, std::byte {0}, std::byte {1}};
            const auto other = object_model::createBytesMember(m_fixture, bytes, sizeof(bytes), {});
            try {
                object_model::unloadMember<PyToolkit>(m_fixture, StorageClass::TVX_SERIALIZED, other, 0, {});
                // Reached only when nothing was thrown. An exception of another type passes the
                // catch and fails the test as well.
                ADD_FAILURE() << "read";
            } catch (const InputException &e) {
                EXPECT_EQ(e.getDesc(), "Unsupported serialized type id: 7\n");
            }
            // The right type id with nothing behind it: the record passes the id check and fails
            // in reading the rest, hence the other exception type.
            const std::byte one[] = {std::byte {13}};
            const auto short_record = object_model::createBytesMember(m_fixture, one, sizeof(one), {});
            try {
                object_model::unloadMember<PyToolkit>(m_fixture, StorageClass::TVX_SERIALIZED, short_record, 0, {});
                ADD_FAILURE() << "read";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Not enough bytes to read\n");
            }
        }

    }
}
