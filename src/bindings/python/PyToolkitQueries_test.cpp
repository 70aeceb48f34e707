/*
 * Checks the toolkit's read-only questions about Python objects: what a callable or module is
 * called, whether a stored name still resolves, what kind of object or type something is, and
 * whether the interpreter still refers to it. Expected values are compared with real objects built
 * from small Python expressions or from test memo types. The suite set-up writes two packages to a
 * temporary directory and imports just one, so name resolution can be tried against both a loaded
 * and an unloaded module. Expected failures are compared by message text, and several tests also
 * require that no Python error stays pending.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        class PyToolkitQueriesTest : public test::LockedPythonTest
        {
        protected:
            // Runs once for the suite, so the tests share the packages and the names this script
            // imports. Each generated mod.py sets a builtins flag named after its package, which
            // later shows whether its code ever ran.
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                // The Python C API needs the interpreter lock, and this static function takes it
                // for itself; the matching release below must receive the same state value.
                PyGILState_STATE gil = PyGILState_Ensure();
                // A package on the path, with a sub-module that nothing has imported.
                test::pyExec("import sys, os, tempfile, types\n"
                             "root = tempfile.mkdtemp()\n"
                             "for pkg in ('qpkg', 'lazypkg'):\n"
                             "    os.makedirs(os.path.join(root, pkg))\n"
                             "    open(os.path.join(root, pkg, '__init__.py'), 'w').close()\n"
                             "    with open(os.path.join(root, pkg, 'mod.py'), 'w') as f:\n"
                             "        f.write('import builtins\\nbuiltins.ran_' + pkg + ' = True\\n'\n"
                             "                'def f(): pass\\n'\n"
                             "                'class C:\\n    def m(self): pass\\n'\n"
                             "                'g = lambda: 0\\n'\n"
                             "                'def outer():\\n    def inner(): pass\\n    return inner\\n')\n"
                             "sys.path.insert(0, root)\n"
                             "import qpkg.mod\n");
                PyGILState_Release(gil);
            }
        };

        TEST_F(PyToolkitQueriesTest, FullyQualifiedNamesOfCallables)
        {
            struct Case
            {
                const char *expression;
                // The expected result; when it is null the row is judged by its error text
                // instead.
                const char *name;
                const char *error;
            };
            // The rejected rows differ in small ways from accepted ones. C.m is a plain function
            // with a usable qualified name, while C().m is a bound method. The qualified name of
            // outer()'s result contains <locals>, and that of g is <lambda>, so neither could be
            // looked up again by name.
            const Case cases[] = {
                {"qpkg.mod.f", "qpkg.mod.f", nullptr},
                {"qpkg.mod.C.m", "qpkg.mod.C.m", nullptr},
                {"qpkg.mod.C", "qpkg.mod.C", nullptr},
                {"qpkg.mod", "qpkg.mod", nullptr},
                {"qpkg.mod.outer()", nullptr, "Decorated or nested functions are not allowed as CALLABLE members\n"},
                {"qpkg.mod.g", nullptr, "Lambda functions are not allowed as CALLABLE members\n"},
                {"qpkg.mod.C().m", nullptr, "Methods are not allowed as CALLABLE members\n"},
                {"len", nullptr, "Built-in C functions are not allowed as CALLABLE members\n"},
                {"types.ModuleType('x')", nullptr, nullptr},
                {"5", nullptr, "Failed to get function name, qualname, or module\n"},
            };
            for (const auto &c : cases) {
                test::PyRef value(test::pyEval(c.expression));
                if (c.name) {
                    EXPECT_EQ(PyToolkit::getFullyQualifiedName(value), c.name) << c.expression;
                } else if (c.error) {
                    EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::getFullyQualifiedName(value); }), c.error)
                        << c.expression;
                }
                // A lookup that fails inside the query, as for 5, which has no __qualname__, must
                // not leave a Python error behind to disturb the next row.
                EXPECT_FALSE(PyErr_Occurred()) << c.expression;
            }
            EXPECT_EQ(test::descOf<InputException>([] { PyToolkit::getFullyQualifiedName(nullptr); }),
                      "Null function object\n");
        }

        TEST_F(PyToolkitQueriesTest, StoredNamesResolveOnlyThroughImportedModules)
        {
            // Passes the length along with the pointer. The later direct call uses this too:
            // length 10 cuts qpkg.mod.f.junk right after the f.
            auto resolve = [](const std::string &name) {
                return PyToolkit::getFunctionFromFullyQualifiedName(name.data(), name.size());
            };
            test::PyRef f(test::pyEval("qpkg.mod.f"));
            // Compares pointers, since resolving must give the very same function object.
            EXPECT_EQ(resolve("qpkg.mod.f").get(), f.get());
            test::PyRef module(test::pyEval("qpkg"));
            EXPECT_EQ(resolve("qpkg").get(), module.get());
            // Only the given length is read.
            EXPECT_EQ(PyToolkit::getFunctionFromFullyQualifiedName("qpkg.mod.f.junk", 10).get(), f.get());
            // lazypkg is on sys.path and could be imported, so this failure shows that resolving a
            // name does not import anything.
            EXPECT_EQ(test::descOf<InputException>([&] { resolve("lazypkg.mod.f"); }),
                      "Failed to unload CALLABLE: module is not imported: lazypkg\n");
            // Must follow the failed resolve. The flag would reveal that lazypkg.mod had run, and
            // the sys.modules entry that at least the package had been imported; False needs both
            // to be absent.
            test::PyRef ran(test::pyEval("hasattr(__builtins__, 'ran_lazypkg') or 'lazypkg' in sys.modules"));
            EXPECT_EQ(ran.get(), Py_False);
            // The message names qpkg.mod, the deepest module reached, rather than the first part
            // of the name.
            EXPECT_EQ(test::descOf<InputException>([&] { resolve("qpkg.mod.missing"); }),
                      "Failed to unload CALLABLE: module 'qpkg.mod' has no attribute 'missing'\n");
            EXPECT_FALSE(PyErr_Occurred());
        }

        TEST_F(PyToolkitQueriesTest, ModuleNames)
        {
            struct Case
            {
                const char *path;
                const char *module;
            };
            // Both slash styles separate directories and only the final .py is removed, so a.b.py
            // gives a.b. A path ending in a slash gives an empty name.
            const Case cases[] = {{"/srv/app/models.py", "models"}, {"C:\\app\\job.py", "job"}, {"plain", "plain"},
                                  {"a.b.py", "a.b"}, {"/x/y/", ""}};
            for (const auto &c : cases) {
                EXPECT_EQ(PyToolkit::getModuleNameFromFileName(c.path), c.module) << c.path;
            }
            PyTypeObject *job = test::makeTestMemoType("__main__.Job", test::TestMemoKind::MUTABLE);
            // A type from __main__ has no lasting module name, so it comes from the file given
            // here: /x/y/job.py yields job, which also appears in the type's lookup key.
            PyToolkit::getTypeManager().addMemoType(
                job, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, "/x/y/job.py", {}, {}, nullptr, {}));
            EXPECT_EQ(PyToolkit::tryGetModuleName(job), "job");
            EXPECT_EQ(PyToolkit::getTypeManager().findType("cls:Job.pkg:job"), job);
            // Not registered with a file name, so the optional query returns nothing and the
            // strict one throws.
            PyTypeObject *plain = test::makeTestMemoType("__main__.Plain", test::TestMemoKind::MUTABLE);
            EXPECT_EQ(PyToolkit::tryGetModuleName(plain), std::nullopt);
            EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::getModuleName(plain); }),
                      "Could not get module name for class __main__.Plain\n");
            EXPECT_EQ(PyToolkit::getModuleName(&PyLong_Type), "builtins");
            Py_DECREF(job);
            Py_DECREF(plain);
        }

        TEST_F(PyToolkitQueriesTest, KindsOfObjectsAndTypes)
        {
            test::PyRef memo_type(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("kinds.Item", test::TestMemoKind::MUTABLE)));
            test::PyRef singleton_type(reinterpret_cast<PyObject *>(
                test::makeTestMemoType("kinds.Single", test::TestMemoKind::IMMUTABLE, true)));
            test::PyRef memo(PyObject_CallNoArgs(memo_type)), frozen(PyObject_CallNoArgs(singleton_type));
            auto *item_type = reinterpret_cast<PyTypeObject *>(memo_type.get());
            auto *single_type = reinterpret_cast<PyTypeObject *>(singleton_type.get());
            EXPECT_TRUE(PyToolkit::isMemoObject(memo));
            EXPECT_FALSE(PyToolkit::isMemoImmutableObject(memo));
            EXPECT_TRUE(PyToolkit::isMemoImmutableObject(frozen));
            EXPECT_TRUE(PyToolkit::isAnyMemoObject(frozen));
            EXPECT_FALSE(PyToolkit::isAnyMemoObject(Py_None));
            EXPECT_TRUE(PyToolkit::isAnyMemoType(item_type));
            EXPECT_FALSE(PyToolkit::isAnyMemoType(&PyLong_Type));
            EXPECT_TRUE(PyToolkit::isSingleton(single_type));
            EXPECT_FALSE(PyToolkit::isSingleton(item_type));
            EXPECT_TRUE(PyToolkit::isType(memo_type));
            EXPECT_FALSE(PyToolkit::isType(memo));
            // An instance of a str subclass, so an exact type comparison would not be enough for
            // isString.
            test::PyRef sub_str(test::pyEval("type('S', (str,), {})('x')")), text(test::pyEval("'x'"));
            // Python's iter() accepts an object with only __getitem__, but isIterable does not.
            test::PyRef getitem_only(test::pyEval("type('G', (), {'__getitem__': lambda s, i: i})()"));
            test::PyRef list(test::pyEval("[1]")), number(test::pyEval("1"));
            EXPECT_TRUE(PyToolkit::isString(sub_str));
            EXPECT_FALSE(PyToolkit::isString(number));
            EXPECT_TRUE(PyToolkit::isIterable(text));
            EXPECT_FALSE(PyToolkit::isIterable(getitem_only));
            EXPECT_TRUE(PyToolkit::isSequence(list));
            EXPECT_FALSE(PyToolkit::isSequence(number));
            EXPECT_EQ(PyToolkit::getTypeName(memo), "kinds.Item");
            EXPECT_EQ(PyToolkit::getBaseType(item_type), &PyBaseObject_Type);
        }

        TEST_F(PyToolkitQueriesTest, TheBaseMemoTypeIsTwoStepsUp)
        {
            PyTypeObject *parent = test::makeTestMemoType("bases.Parent", test::TestMemoKind::MUTABLE);
            // Returns a borrowed reference, so it is not released here.
            PyObject *main = PyImport_AddModule("__main__");
            // Lets the expression below find Parent by name.
            PyObject_SetAttrString(main, "Parent", reinterpret_cast<PyObject *>(parent));
            test::PyRef user_class(test::pyEval("type('Child', (Parent,), {})"));
            // The chain is the memo type Child, then the plain user class, then Parent: two base
            // steps.
            PyTypeObject *child = test::makeTestMemoType("bases.Child", test::TestMemoKind::MUTABLE, false, user_class);
            // Stops the test here, because the following calls would use a null type.
            ASSERT_NE(child, nullptr) << test::pendingError();
            EXPECT_EQ(PyToolkit::getBaseMemoType(child), parent);
            test::PyRef plain_class(test::pyEval("type('Plain', (), {})"));
            PyTypeObject *plain = test::makeTestMemoType("bases.Plain", test::TestMemoKind::MUTABLE, false, plain_class);
            // The user class derives directly from object, which is not a memo type.
            EXPECT_EQ(PyToolkit::getBaseMemoType(plain), nullptr);
            // Otherwise __main__ would keep the parent type alive after this test.
            PyObject_DelAttrString(main, "Parent");
            Py_DECREF(child);
            Py_DECREF(plain);
            Py_DECREF(parent);
        }

        TEST_F(PyToolkitQueriesTest, LanguageReferences)
        {
            // A fresh object() is shared with nobody, so its count starts at exactly one.
            test::PyRef value(test::pyEval("object()"));
            const auto count = static_cast<std::size_t>(Py_REFCNT(value.get()));
            EXPECT_EQ(count, 1u);
            // A non-memo object counts one external reference.
            EXPECT_FALSE(PyToolkit::hasLangRefs(value));
            Py_INCREF(value.get());
            EXPECT_TRUE(PyToolkit::hasLangRefs(value));
            // With the count at 2, one reference beyond the given 1 remains, but none beyond 2.
            EXPECT_TRUE(PyToolkit::hasAnyLangRefs(value, 1));
            EXPECT_FALSE(PyToolkit::hasAnyLangRefs(value, 2));
            // Undoes the extra reference, leaving the holder's own to free the object.
            Py_DECREF(value.get());
        }

    }
}
