#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tuple/o_tuple.hpp"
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

        using python::MemoImmutableObject;
        using test::PyRef;

        // One prefix per test and immutable test memo types made on demand.
        class ImmutableTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                test::MemoObjectTest::SetUp();
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_fixture = m_ws->open("imm");
            }

            void TearDown() override
            {
                m_objects.clear();
                m_types.clear();
                m_fixture.reset();
                m_ws.reset();
                test::MemoObjectTest::TearDown();
            }

            PyTypeObject *type(const char *name)
            {
                m_types.emplace_back(python::py_object(reinterpret_cast<PyObject *>(
                    test::makeTestMemoType(name, test::TestMemoKind::IMMUTABLE))));
                auto *memo_type = reinterpret_cast<PyTypeObject *>(m_types.back().get());
                python::PyToolkit::getTypeManager().addMemoType(
                    memo_type, nullptr,
                    python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                return memo_type;
            }

            // A new instance without a record; each (name, expression) assigned.
            PyObject *make(PyTypeObject *memo_type, const std::vector<std::pair<const char *, std::string>> &values)
            {
                PyObject *obj = test::newTestImmutable(memo_type, m_fixture);
                m_objects.emplace_back(python::py_object(obj));
                for (const auto &[name, expression] : values) {
                    PyRef value(test::pyEval(expression));
                    setAttr(obj, name, value.get());
                }
                return obj;
            }

            static void setAttr(PyObject *obj, const char *name, PyObject *value)
            {
                if (PyObject_SetAttrString(obj, name, value) != 0) {
                    ADD_FAILURE() << "setattr " << name << ": " << test::pendingError();
                }
            }

            static ObjectImmutableImpl &part(PyObject *obj) { return MemoImmutableObject::of(obj)->modifyExt(); }

            static std::string repr(PyObject *obj)
            {
                PyRef text(PyObject_Repr(obj));
                return text ? PyUnicode_AsUTF8(text.get()) : test::pendingError();
            }

            std::string read(PyObject *obj, const char *name)
            {
                PyRef value(PyObject_GetAttrString(obj, name));
                return value ? repr(value.get()) : test::pendingError();
            }

            // Binds the instance as a name in __main__ for expressions.
            void bind(const char *name, PyObject *obj)
            {
                PyRef main(PyImport_AddModule("__main__"));
                Py_INCREF(main.get());
                PyObject_SetAttrString(main.get(), name, obj);
            }

            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<python::py_object> m_types;
            std::vector<python::py_object> m_objects;
        };

        TEST_F(ImmutableTest, FixedAndInlineValuesReadBackAfterTheRecordIsWritten)
        {
            PyTypeObject *J = type("imm.J");
            PyObject *j = make(J, {{"n", "7"}, {"flag", "True"}, {"none", "None"}, {"text", "'hello'"},
                                   {"data", "b'\\x00\\x01'"}, {"big", "'x' * 5000"}});
            test::storeTestMemo(j);
            ASSERT_FALSE(part(j).isNull());
            EXPECT_EQ(read(j, "n"), "7");
            EXPECT_EQ(read(j, "flag"), "True");
            EXPECT_EQ(read(j, "none"), "None");
            EXPECT_EQ(read(j, "text"), "'hello'");
            EXPECT_EQ(read(j, "data"), "b'\\x00\\x01'");
            EXPECT_EQ(read(j, "big"), repr(PyRef(test::pyEval("'x' * 5000")).get()));
            const o_immutable_object &record = *part(j).getData();
            // The short text is inline, the long one a string record of its own.
            EXPECT_NE(record.field_map().size(), 0u);
            EXPECT_EQ(record.sizeOf(), part(j).getRecordSize());
        }

    }
}
