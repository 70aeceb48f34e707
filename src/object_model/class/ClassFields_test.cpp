#include "object_model/class/ClassFields.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <memory>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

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


        // A workspace whose new prefixes get a class factory, made the process's.
        class ClassFieldsWorkspaceTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                m_workspace = std::make_shared<Workspace>(
                    m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    [](swine_ptr<Fixture> &fixture, bool is_new, bool, bool) {
                        if (is_new) {
                            fixture->addResourceAs<ClassFactory>(fixture);
                        }
                    });
                python::PyToolkit::m_py_workspace.setWorkspace(m_workspace,
                                                               std::make_shared<Config>(test::PyRef(PyDict_New())));
            }

            void TearDown() override
            {
                python::PyToolkit::m_py_workspace.close();
                m_workspace.reset();
                test::LockedPythonTest::TearDown();
            }

            // A new memo type registered with the type manager, which keeps it.
            static PyTypeObject *registerType(const char *name, bool singleton = false)
            {
                PyTypeObject *type = test::makeTestMemoType(name, test::TestMemoKind::MUTABLE, singleton);
                python::PyToolkit::getTypeManager().addMemoType(
                    type, nullptr, python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                Py_DECREF(type);
                return type;
            }

            test::TempDir m_dir {"tvx-class-fields"};
            std::shared_ptr<Workspace> m_workspace;
        };

        TEST_F(ClassFieldsWorkspaceTest, ResolvesOnceAndAgainForAnotherType)
        {
            PyTypeObject *first = registerType("fieldsws.First");
            PyTypeObject *second = registerType("fieldsws.Second");
            m_workspace->open(PrefixName("p"), AccessType::READ_WRITE);

            ClassFields fields(first);
            const auto type = fields.get_type();
            ASSERT_TRUE(type);
            EXPECT_TRUE(fields.isResolved());
            EXPECT_EQ(type->getName(), "First");
            EXPECT_EQ(fields.get_type(), type);
            EXPECT_EQ(fields.try_get("x"), std::nullopt);
            EXPECT_EQ(test::descOf<InputException>([&] { fields.get("x"); }), "Field x not found in class First\n");
            type->addField("x", 0);
            const auto [uid, member] = fields.get("x");
            EXPECT_EQ(uid, type->fetchUID());
            EXPECT_EQ(member.m_field_id, FieldID(1));
            ASSERT_TRUE(fields.try_get("x"));
            EXPECT_EQ(fields.try_get("x")->second.m_name, "x");

            // The same type keeps its class; another type gets its own.
            fields.init(first);
            EXPECT_EQ(fields.get_type(), type);
            fields.init(second);
            EXPECT_FALSE(fields.isResolved());
            const auto other = fields.get_type();
            EXPECT_EQ(other->getName(), "Second");
            EXPECT_EQ(fields.try_get("x"), std::nullopt);
        }

        TEST_F(ClassFieldsWorkspaceTest, ASingletonIsAskedOfTheSameTypesClassInAnotherPrefix)
        {
            PyTypeObject *single = registerType("fieldsws.Single", true);
            PyTypeObject *plain = registerType("fieldsws.Plain");
            auto here = m_workspace->getFixtureEx(PrefixName("here"), AccessType::READ_WRITE);
            auto there = m_workspace->getFixtureEx(PrefixName("there"), AccessType::READ_WRITE);
            auto empty = m_workspace->getFixtureEx(PrefixName("empty"), AccessType::READ_WRITE);
            const auto mine = getClassFactory(*here).getOrCreateType(single);
            const auto theirs = getClassFactory(*there).getOrCreateType(single);
            const auto plain_here = getClassFactory(*here).getOrCreateType(plain);
            getClassFactory(*there).getOrCreateType(plain)->modify().m_singleton_address = 1 << 14;
            EXPECT_TRUE(mine->isSingleton());
            EXPECT_FALSE(mine->isExistingSingleton(there->getUUID()));
            theirs->modify().m_singleton_address = UniqueAddress(0x20000, 3).getValue();
            EXPECT_TRUE(mine->isExistingSingleton(there->getUUID()));
            EXPECT_FALSE(mine->isExistingSingleton());
            // No class of the type there.
            EXPECT_FALSE(mine->isExistingSingleton(empty->getUUID()));
            // Not a singleton class: never asked.
            EXPECT_FALSE(plain_here->isExistingSingleton(there->getUUID()));
        }
    }
}
