/*
 * Checks the helpers behind memo type creation and argument handling, using small Python classes
 * and values evaluated on the spot. The first test works on raw allocations, with no memo object
 * built in them, to see when a type's allocator leaves instances out of the cyclic collector and
 * that it zero-fills reused memory. The others feed a helper good and bad input and compare the
 * result or the exact error text, since callers see those messages. Failures come in two forms: a
 * null result with the Python error set, or a thrown InputException.
 */
#include "bindings/python/module/Memo.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/module/MemoObject.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/object/Object.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {
        class MemoHelpersTest : public test::LockedPythonTest
        {
        };

        // A traverse that does report something: the instance's type, to which an instance of a
        // heap type owns a reference. Py_VISIT itself returns from the function when the visitor
        // gives a nonzero result.
        int visitType(PyObject *self, visitproc visit, void *arg)
        {
            Py_VISIT(Py_TYPE(self));
            return 0;
        }

        // Whether an instance the type's allocator gives (no object part built) is
        // tracked by the cyclic collector.
        bool allocatesTracked(PyTypeObject *type)
        {
            PyObject *obj = type->tp_alloc(type, 0);
            // Has to be read before the memory is given back.
            const bool tracked = PyObject_GC_IsTracked(obj);
            type->tp_free(obj);
            // The allocation took a reference to the type, as it does for heap types, and tp_free
            // returns just the memory. Without this the type would gain one reference per call.
            Py_DECREF(type);
            return tracked;
        }

        // Our traverse visits nothing until a dict is made: left to reference
        // counting. A derived type's own traverse, or a finaliser, needs the collector.
        TEST_F(MemoHelpersTest, OnlyInstancesOfOurTraverseWithoutAFinaliserAreLeftUntracked)
        {
            test::pyExec("class GcPlain:\n    pass\n"
                         "class GcFinal:\n    def __del__(self):\n        pass\n");
            test::PyRef plain(test::pyEval("GcPlain"));
            test::PyRef final(test::pyEval("GcFinal"));
            auto *plain_type = reinterpret_cast<PyTypeObject *>(plain.get());
            auto *final_type = reinterpret_cast<PyTypeObject *>(final.get());
            test::PyRef memo(reinterpret_cast<PyObject *>(
                PyMemoType_FromSpec<object_model::Object>(plain_type, "gctest.GcPlain", false)));
            ASSERT_TRUE(memo.get());
            auto *memo_type = reinterpret_cast<PyTypeObject *>(memo.get());
            EXPECT_FALSE(allocatesTracked(memo_type));
            // Zero-filled past the header as the generic allocation is, also in a
            // block freed dirty just before (the allocator hands it out again).
            const auto body = static_cast<std::size_t>(memo_type->tp_basicsize) - sizeof(PyObject);
            PyObject *dirty = memo_type->tp_alloc(memo_type, 0);
            // Starts past the object header, because tp_free still needs a valid header to release
            // the block.
            std::memset(reinterpret_cast<char *>(dirty) + sizeof(PyObject), 0xab, body);
            memo_type->tp_free(dirty);
            Py_DECREF(memo_type);
            PyObject *again = memo_type->tp_alloc(memo_type, 0);
            // Makes sure the test tests something: in a fresh block the zeros might come from the
            // system and not from the allocator.
            EXPECT_EQ(again, dirty);
            EXPECT_EQ(Py_REFCNT(again), 1);
            EXPECT_EQ(Py_TYPE(again), memo_type);
            const std::string zeros(body, '\0');
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(again) + sizeof(PyObject), body), zeros);
            memo_type->tp_free(again);
            Py_DECREF(memo_type);
            test::PyRef with_final(reinterpret_cast<PyObject *>(
                PyMemoType_FromSpec<object_model::Object>(final_type, "gctest.GcFinal", false)));
            ASSERT_TRUE(with_final.get());
            EXPECT_TRUE(allocatesTracked(reinterpret_cast<PyTypeObject *>(with_final.get())));
            // The derived type adds no fields and no finaliser, so its traverse is the one thing
            // that sets it apart from the memo type.
            PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(visitType)}, {0, nullptr}};
            PyType_Spec definition = {"gctest.Visiting", static_cast<int>(memo_type->tp_basicsize), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
            test::PyRef bases(PyTuple_Pack(1, memo.get()));
            test::PyRef visiting(PyType_FromSpecWithBases(&definition, bases));
            ASSERT_TRUE(visiting.get());
            auto *visiting_type = reinterpret_cast<PyTypeObject *>(visiting.get());
            // The allocator is inherited, so one function must decide from the type it is given
            // and can't rely on the type it was first installed for.
            ASSERT_EQ(visiting_type->tp_alloc, memo_type->tp_alloc);
            EXPECT_TRUE(allocatesTracked(visiting_type));
        }

        TEST_F(MemoHelpersTest, StringLikeArguments)
        {
            test::PyRef text(PyUnicode_FromString("zażółć"));
            test::PyRef bytes(PyBytes_FromString("raw"));
            test::PyRef number(PyLong_FromLong(3));
            // The result points into the Python object, which therefore has to stay alive while
            // the text is used. For a str it is the UTF-8 form, for bytes the raw contents.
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
            // Returns a borrowed reference, so it is compared but not held. It would create an
            // entry for an absent name, which can't happen with sys; the check for "this" further
            // down reads the dictionary instead.
            EXPECT_EQ(found.get(), PyImport_AddModule("sys"));
            // Never imported here: not found, and not imported by the lookup.
            test::PyRef missing(findModule(importable));
            EXPECT_EQ(missing.get(), nullptr);
            // A module that isn't there is an ordinary answer: null without a Python error. A
            // caller can't treat null alone as a failure.
            EXPECT_FALSE(PyErr_Occurred());
            EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "this"), nullptr);
        }

        TEST_F(MemoHelpersTest, MergedDictKeepsTheBaseEntriesAndTheListedOwnOnes)
        {
            test::PyRef base(test::pyEval("{'a': 1, '__dir__': 'base', '__setattr__': 'base', 'b': 2}"));
            test::PyRef own(test::pyEval("{'__dir__': 'own', '__setattr__': 'own', '__new__': 'own', 'b': 'own'}"));
            // Two of these names occur in neither dictionary, so the list may name entries that
            // don't exist; they are passed over without an error.
            const std::vector<const char *> names = {"__setattr__", "__delattr__", "__dir__", "__dict__"};
            test::PyRef merged(mergeDicts(base, own, names));
            test::PyRef text(PyObject_Repr(merged));
            // 'b' stays 2 because it isn't listed, and '__new__' is left out for the same reason.
            // The listed entries come after the base ones, in the order of the own dictionary and
            // not of the list.
            EXPECT_STREQ(PyUnicode_AsUTF8(text), "{'a': 1, 'b': 2, '__dir__': 'own', '__setattr__': 'own'}");
            // An empty list means no filter, not "take nothing": all own entries are merged, and
            // those the base also has keep the base's position with the new value.
            test::PyRef all(mergeDicts(base, own, {}));
            test::PyRef all_text(PyObject_Repr(all));
            EXPECT_STREQ(PyUnicode_AsUTF8(all_text),
                         "{'a': 1, '__dir__': 'own', '__setattr__': 'own', 'b': 'own', '__new__': 'own'}");
        }

        TEST_F(MemoHelpersTest, MemoTypeNames)
        {
            test::PyRef module(PyModule_New("pkg.mod"));
            EXPECT_EQ(getMemoTypeName(module, &PyLong_Type), "pkg.mod.int");
            // None and null both mean that no module is known, and give the bare type name without
            // a leading dot.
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
            // In turn: the outer value is a tuple, an entry has three items, an entry has one, the
            // first item can't be called, the names are in a tuple. The last has the right shape
            // but an int among the names, which has a message of its own.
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
            // A type without migrations may pass null or None; both give an empty table.
            EXPECT_TRUE(extractMigrations(nullptr).empty());
            EXPECT_TRUE(extractMigrations(Py_None).empty());
            test::PyRef two(test::pyEval("[(len, ['a', 'b']), (str, [])]"));
            const auto migrations = extractMigrations(two);
            ASSERT_EQ(migrations.size(), 2u);
            EXPECT_EQ(migrations[0].m_vars, (std::vector<std::string> {"a", "b"}));
            // An entry with no names is accepted and kept, so the positions in the result match
            // those in the list.
            EXPECT_TRUE(migrations[1].m_vars.empty());
        }
    }
}
