#include "bindings/python/module/Memo.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {
        class MemoHelpersTest : public test::LockedPythonTest
        {
        };

        TEST_F(MemoHelpersTest, StringLikeArguments)
        {
            test::PyRef text(PyUnicode_FromString("zażółć"));
            test::PyRef bytes(PyBytes_FromString("raw"));
            test::PyRef number(PyLong_FromLong(3));
            EXPECT_STREQ(parseStringLikeArgument(text, "find", "prefix"), "zażółć");
            EXPECT_STREQ(parseStringLikeArgument(bytes, "find", "prefix"), "raw");
            EXPECT_EQ(parseStringLikeArgument(number, "find", "prefix"), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: find() argument 'prefix' must be str or bytes, not int");
        }

        TEST_F(MemoHelpersTest, ModulesAreFoundInSysModulesOnly)
        {
            test::PyRef loaded(PyUnicode_FromString("sys"));
            test::PyRef importable(PyUnicode_FromString("this"));
            test::PyRef found(findModule(loaded));
            EXPECT_EQ(found.get(), PyImport_AddModule("sys"));
            // Never imported here: not found, and not imported by the lookup.
            test::PyRef missing(findModule(importable));
            EXPECT_EQ(missing.get(), nullptr);
            EXPECT_FALSE(PyErr_Occurred());
            EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "this"), nullptr);
        }

        TEST_F(MemoHelpersTest, MergedDictKeepsTheBaseEntriesAndTheListedOwnOnes)
        {
            test::PyRef base(test::pyEval("{'a': 1, '__dir__': 'base', '__setattr__': 'base', 'b': 2}"));
            test::PyRef own(test::pyEval("{'__dir__': 'own', '__setattr__': 'own', '__new__': 'own', 'b': 'own'}"));
            const std::vector<const char *> names = {"__setattr__", "__delattr__", "__dir__", "__dict__"};
            test::PyRef merged(mergeDicts(base, own, names));
            test::PyRef text(PyObject_Repr(merged));
            EXPECT_STREQ(PyUnicode_AsUTF8(text), "{'a': 1, 'b': 2, '__dir__': 'own', '__setattr__': 'own'}");
            test::PyRef all(mergeDicts(base, own, {}));
            test::PyRef all_text(PyObject_Repr(all));
            EXPECT_STREQ(PyUnicode_AsUTF8(all_text),
                         "{'a': 1, '__dir__': 'own', '__setattr__': 'own', 'b': 'own', '__new__': 'own'}");
        }

        TEST_F(MemoHelpersTest, MemoTypeNames)
        {
            test::PyRef module(PyModule_New("pkg.mod"));
            EXPECT_EQ(getMemoTypeName(module, &PyLong_Type), "pkg.mod.int");
            EXPECT_EQ(getMemoTypeName(Py_None, &PyLong_Type), "int");
            EXPECT_EQ(getMemoTypeName(nullptr, &PyLong_Type), "int");
            EXPECT_EQ(castToType(Py_None), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: Argument must be a type");
        }

        TEST_F(MemoHelpersTest, MigrationsTable)
        {
            struct Case
            {
                const char *m_expression;
                const char *m_error;
            };
            const Case cases[] = {
                {"(lambda o: None, ['a'])", "Expected list of tuples\n"},
                {"[(lambda o: None, ['a'], 1)]", "Expected list of tuples\n"},
                {"[(lambda o: None,)]", "Expected list of tuples\n"},
                {"[(1, ['a'])]", "Expected list of tuples\n"},
                {"[(lambda o: None, ('a',))]", "Expected list of tuples\n"},
                {"[(lambda o: None, ['a', 2])]", "Expected list of strings\n"},
            };
            for (const Case &c : cases) {
                test::PyRef value(test::pyEval(c.m_expression));
                EXPECT_EQ(test::descOf<InputException>([&] { extractMigrations(value); }), c.m_error) << c.m_expression;
            }
            EXPECT_TRUE(extractMigrations(nullptr).empty());
            EXPECT_TRUE(extractMigrations(Py_None).empty());
            test::PyRef two(test::pyEval("[(len, ['a', 'b']), (str, [])]"));
            const auto migrations = extractMigrations(two);
            ASSERT_EQ(migrations.size(), 2u);
            EXPECT_EQ(migrations[0].m_vars, (std::vector<std::string> {"a", "b"}));
            EXPECT_TRUE(migrations[1].m_vars.empty());
        }
    }
}
