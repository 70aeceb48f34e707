/*
 * Checks how stored classes and their field definitions look from Python, against a real workspace
 * kept in a temporary directory. Each test that needs a stored class registers a Python type, lets
 * the prefix's class factory make the class for it, and reads it back through a class object or a
 * fields object. Answers are compared as repr text, failures as the text of the Python error or of
 * the C++ exception. The workspace and the type manager are reached through PyToolkit's static
 * members, so set-up installs them before a prefix is opened and tear-down releases them in
 * reverse.
 */
#include "bindings/python/types/PyClass.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <memory>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "bindings/python/types/PyClassFields.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Config.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{
    namespace
    {
        using bindings::TypeId;
        using object_model::ClassFactory;
        using object_model::getClassFactory;

        // A workspace whose new prefixes get a class factory, made the process's.
        class PyClassTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // The manager readies the static types, as the module's import does.
                PyToolkit::getTypeManager();
                m_workspace = std::make_shared<Workspace>(
                    m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    [](swine_ptr<Fixture> &fixture, bool is_new, bool, bool) {
                        // Only a prefix being created gets the factory here. "p" is first opened
                        // in a new directory, so getClassFactory finds one in every test.
                        if (is_new) {
                            fixture->addResourceAs<ClassFactory>(fixture);
                        }
                    });
                // The toolkit must know the workspace before Python-side calls look for one. The
                // config wraps an empty dict, whose new reference PyRef takes over.
                PyToolkit::m_py_workspace.setWorkspace(m_workspace, std::make_shared<Config>(test::PyRef(PyDict_New())));
                m_workspace->open(PrefixName("p"), AccessType::READ_WRITE);
                m_fixture = m_workspace->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
            }

            void TearDown() override
            {
                // The test's own hold on the prefix goes first, then the toolkit's workspace is
                // closed, and only then is the last pointer here dropped, so the close does not
                // meet a fixture reference kept by the test.
                m_fixture = {};
                PyToolkit::m_py_workspace.close();
                m_workspace.reset();
                test::LockedPythonTest::TearDown();
            }

            // Returns a pointer the caller does not own: the reference from makeTestMemoType is
            // released before the return, so a test must not release it again.
            static PyTypeObject *registerType(const char *name, bool singleton = false)
            {
                PyTypeObject *type = test::makeTestMemoType(name, test::TestMemoKind::MUTABLE, singleton);
                PyToolkit::getTypeManager().addMemoType(
                    type, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                Py_DECREF(type);
                return type;
            }

            // The result of calling the method without arguments, as its repr; the
            // raised error's type and text instead when it raises.
            static std::string callText(PyObject *obj, const char *method)
            {
                // A null format string calls the method with no arguments.
                test::PyRef result(PyObject_CallMethod(obj, method, nullptr));
                if (!result) {
                    return test::pendingError();
                }
                // The UTF-8 buffer belongs to the repr string, so it is copied into the returned
                // std::string before that object is released.
                test::PyRef text(PyObject_Repr(result));
                return PyUnicode_AsUTF8(text);
            }

            // Declared first and so destroyed last: the directory outlives the workspace and the
            // fixture declared after it.
            test::TempDir m_dir {"tvx-py-class"};
            std::shared_ptr<Workspace> m_workspace;
            swine_ptr<Fixture> m_fixture;
        };

        TEST_F(PyClassTest, AnswersForItsClass)
        {
            // The dotted name comes back split in type_info: 'Item' as the name and 'pyclass' as
            // the module.
            PyTypeObject *type = registerType("pyclass.Item");
            const auto class_ = getClassFactory(*m_fixture).getOrCreateType(type);
            class_->addField("a", 0);
            test::PyRef obj(makeClass(class_));
            ASSERT_TRUE(PyClassObject_Check(obj));
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(obj.get()), TypeId::TVX_CLASS);
            // Comparing addresses shows that the Python object refers to the very class the
            // factory gave, not to a copy.
            EXPECT_EQ(&PyToolkit::getTypeManager().extractConstClass(obj), class_.get());

            // The class id is not known beforehand, so the expected tuple is built around the text
            // read from the class itself.
            const std::string id = class_->getClassId().toUUIDString();
            EXPECT_EQ(callText(obj, "type_info"),
                      "('Item', 'pyclass', '" + id +
                          "', {'singleton': False, 'no_default_tags': False, 'access_control': False}, None)");
            EXPECT_EQ(callText(obj, "get_attributes"), "[('a', 1)]");
            test::PyRef bound(PyObject_CallMethod(obj, "type", nullptr));
            // type() hands back the identical Python type the class was made for, not just one of
            // the same name.
            EXPECT_EQ(bound.get(), reinterpret_cast<PyObject *>(type));
            EXPECT_EQ(callText(obj, "type_exists"), "True");
            EXPECT_EQ(callText(obj, "is_known_type"), "True");
        }

        TEST_F(PyClassTest, TypeInfoOfAStoredSingletonNamesIt)
        {
            PyTypeObject *type = registerType("pyclass.Single", true);
            const auto class_ = getClassFactory(*m_fixture).getOrCreateType(type);
            test::PyRef obj(makeClass(class_));
            EXPECT_EQ(callText(obj, "get_type_flags"),
                      "{'singleton': True, 'no_default_tags': False, 'access_control': False}");
            // The address is written straight into the stored class, so no singleton object has to
            // be created for type_info to have one to report.
            class_->modify().m_singleton_address = UniqueAddress(0x20000, 3).getValue();
            test::PyRef info(PyObject_CallMethod(obj, "type_info", nullptr));
            // An assertion rather than an expectation, because PyTuple_GET_ITEM below reads the
            // tuple without checking for null.
            ASSERT_TRUE(info);
            // Index 4 is the last item of the tuple, the one that reads None for the class without
            // a singleton.
            EXPECT_EQ(PyUnicode_AsUTF8(PyTuple_GET_ITEM(info.get(), 4)), class_->getSingletonObjectId().toUUIDString());
        }

        TEST_F(PyClassTest, AnEmptyOrPythonMadeObjectIsRefused)
        {
            // An object made this way holds no class. The method call still reaches it, and fails
            // when the class is asked for.
            test::PyRef empty(reinterpret_cast<PyObject *>(ClassObjectDefault_new()));
            EXPECT_EQ(callText(empty, "type_info"), "RuntimeError: Instance of type: tvx::object_model::Class is no longer accessible\n");
            // The type refuses to be called at all, in the words the interpreter uses for a type
            // without a tp_new.
            test::PyRef made(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ClassObjectType)));
            EXPECT_FALSE(made);
            EXPECT_EQ(test::pendingError(), "TypeError: cannot create 'tarvex.Class' instances");
            // Called directly from C++, the extraction throws, so the text is taken from the
            // exception and not from a pending Python error.
            EXPECT_EQ(test::descOf<InputException>(
                          [] { PyToolkit::getTypeManager().extractConstClass(Py_None); }),
                      "Expected a Class object\n");
        }

        TEST_F(PyClassTest, FieldsGiveFieldDefsOfStoredNames)
        {
            PyTypeObject *type = registerType("pyclass.Fields");
            const auto class_ = getClassFactory(*m_fixture).getOrCreateType(type);
            class_->addField("x", 0);
            // The fields object is made from the Python type alone. The field "x" was added to the
            // stored class, so the attribute lookup has to get from the one to the other.
            test::PyRef fields(PyClassFields_create(type));
            ASSERT_TRUE(PyClassFields_Check(fields));
            test::PyRef field(PyObject_GetAttrString(fields, "x"));
            // The error text is fetched only when the check fails, since the streamed part is not
            // evaluated otherwise.
            ASSERT_TRUE(PyFieldDef_Check(field)) << test::pendingError();
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(field.get()), TypeId::TVX_FIELD_DEF);
            const FieldDef &def = PyToolkit::getTypeManager().extractFieldDef(field);
            EXPECT_EQ(def.m_name, "x");
            EXPECT_EQ(def.m_class_uid, class_->fetchUID());
            EXPECT_EQ(def.m_field_id, class_->getMember("x").m_field_id.getValue());
            // The key holds the class uid in the upper 32 bits and the field id below: uid 5 and
            // field id 2 give 0x500000002. The uid is widened before the shift so that its bits
            // are not lost.
            EXPECT_EQ(def.getKey(), (std::uint64_t(class_->fetchUID()) << 32) | def.m_field_id);

            EXPECT_EQ(PyObject_GetAttrString(fields, "y"), nullptr);
            EXPECT_EQ(test::pendingError(), "AttributeError: 'tarvex.ClassFields' object has no attribute 'y'");
        }

        TEST_F(PyClassTest, FieldsOfNoMemoTypeAreRefused)
        {
            // int is an ordinary Python type that was never registered as a memo type, so no
            // fields object is made for it.
            EXPECT_EQ(PyClassFields_create(&PyLong_Type), nullptr);
            EXPECT_EQ(test::pendingError(), "RuntimeError: Expected Memo type object\n");
            // Unlike the class type, this one can be called from Python. The object it gives is
            // empty, and the failure comes only when an attribute is read.
            test::PyRef unbound(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyClassFieldsType)));
            ASSERT_TRUE(unbound);
            EXPECT_EQ(PyObject_GetAttrString(unbound, "x"), nullptr);
            EXPECT_EQ(test::pendingError(), "RuntimeError: Instance of type: tvx::object_model::ClassFields is no longer accessible\n");
            test::PyRef def(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyFieldDefType)));
            ASSERT_TRUE(PyFieldDef_Check(def));
            // An empty field definition still passes the type check above. Only the extraction
            // notices that nothing is inside.
            EXPECT_EQ(test::descOf<InternalException>([&] { PyToolkit::getTypeManager().extractFieldDef(def); }),
                      "Instance of type: tvx::python::FieldDef is no longer accessible\n");
        }
    }
}
