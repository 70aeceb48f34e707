#include "object_model/class/ClassFields.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include "core/exception/Exceptions.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        class ClassFieldsTest : public test::LockedPythonTest
        {
        };

        PyTypeObject *asType(PyObject *object) { return reinterpret_cast<PyTypeObject *>(object); }

        TEST_F(ClassFieldsTest, RefusesTypesThatAreNoMemoTypes)
        {
            test::PyRef plain(test::pyEval("type('Plain', (), {})"));
            const Py_ssize_t before = Py_REFCNT(plain.get());
            for (PyTypeObject *type : {&PyLong_Type, asType(plain.get()), static_cast<PyTypeObject *>(nullptr)}) {
                EXPECT_EQ(test::descOf<InputException>([&] { ClassFields fields(type); }),
                          "Expected Memo type object\n");
            }
            EXPECT_EQ(Py_REFCNT(plain.get()), before);
        }

        TEST_F(ClassFieldsTest, HoldsItsHeapTypeAndMovesTheReferenceOnInit)
        {
            test::PyRef first(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("fields.First", test::TestMemoKind::MUTABLE)));
            test::PyRef second(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("fields.Second", test::TestMemoKind::IMMUTABLE)));
            test::PyRef plain(test::pyEval("type('Plain', (), {})"));
            const Py_ssize_t first_refs = Py_REFCNT(first.get());
            const Py_ssize_t second_refs = Py_REFCNT(second.get());
            {
                ClassFields fields(asType(first.get()));
                EXPECT_EQ(fields.getLangType(), asType(first.get()));
                EXPECT_FALSE(fields.isResolved());
                EXPECT_EQ(Py_REFCNT(first.get()), first_refs + 1);

                // Refused: the type and its reference stay as they were.
                EXPECT_EQ(test::descOf<InputException>([&] { fields.init(asType(plain.get())); }),
                          "Expected Memo type object\n");
                EXPECT_EQ(fields.getLangType(), asType(first.get()));
                EXPECT_EQ(Py_REFCNT(first.get()), first_refs + 1);

                fields.init(asType(second.get()));
                EXPECT_EQ(fields.getLangType(), asType(second.get()));
                EXPECT_EQ(Py_REFCNT(first.get()), first_refs);
                EXPECT_EQ(Py_REFCNT(second.get()), second_refs + 1);
                // The same type again keeps one reference.
                fields.init(asType(second.get()));
                EXPECT_EQ(Py_REFCNT(second.get()), second_refs + 1);
            }
            EXPECT_EQ(Py_REFCNT(first.get()), first_refs);
            EXPECT_EQ(Py_REFCNT(second.get()), second_refs);
        }

    }
}
