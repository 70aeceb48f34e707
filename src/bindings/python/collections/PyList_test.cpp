/*
 * Runs the stored list, tuple and byte array through the interpreter and checks them against
 * Python's own sequences. A fixture opens a fresh workspace and prefix per test; collections are
 * made there by the tryMake functions and, in the list and byte array tests, bound in __main__.
 * Those tests apply the same expressions to the stored object and to a native twin, then compare
 * the two. The tuple, iterator and loader tests call the C API directly, because they check return
 * codes, pending errors or the state beneath the wrapper.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "support/ObjectModelWorkspace.hpp"
#include "support/PyEval.hpp"
#include "workspace/Fixture.hpp"

// The slots of the stored list, tuple and byte array run under the sanitizer:
// every subscript, slice and insertion position reads and writes mapped blocks.
namespace tvx::python
{
    namespace
    {
        using test::PyRef;

        class PyCollectionSlotsTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                // This hook takes the GIL itself round the type manager call and gives it back
                // before the first test.
                PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::getTypeManager();
                PyGILState_Release(gil);
            }

            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                m_ws = std::make_unique<test::ObjectModelWorkspace>();
                m_fixture = m_ws->open("m");
            }

            // The names the tests bind in __main__ go before their prefix does.
            void TearDown() override
            {
                // The default given to pop lets this run after tests that bound only some of the
                // names, or none.
                test::pyExec("for _name in ('l', 'n', 'b'):\n    globals().pop(_name, None)\n");
                // The prefix handle goes before the workspace that opened it; the member order
                // gives the same sequence on destruction.
                m_fixture.reset();
                m_ws.reset();
                test::LockedPythonTest::TearDown();
            }

            // A stored list of the expression's items, bound in __main__ as `l`,
            // beside the native list `n`.
            void bindList(const std::string &expression)
            {
                PyRef items(test::pyEval(expression));
                PyObject *args[] = {items.get()};
                PyRef list(tryMake_TVXList(m_fixture, args, 1, {}));
                ASSERT_NE(list.get(), nullptr);
                // AddModule returns a borrowed reference, so main is not wrapped in a PyRef.
                // Setting the attributes takes references of its own, which keep both lists alive
                // after this helper returns.
                PyObject *main = PyImport_AddModule("__main__");
                ASSERT_EQ(PyObject_SetAttrString(main, "l", list), 0);
                ASSERT_EQ(PyObject_SetAttrString(main, "n", items), 0);
            }

            // Compares by identity with True, so a result that is merely truthy counts as a
            // failure.
            static bool holds(const std::string &expression)
            {
                PyRef result(test::pyEval(expression));
                return result.get() == Py_True;
            }

            std::unique_ptr<test::ObjectModelWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        TEST_F(PyCollectionSlotsTest, SlicesAndIndexTuplesReadWhatPythonsListReads)
        {
            bindList("list(range(700))");
            // Bounds and steps are chosen for their edges. With 700 items, 5:650:7 gives 93 items,
            // the last at 649; -1:-700:-13 runs from 699 down to 10; 1000:-1000:-1 is clamped to
            // the whole list reversed; 699:0:-1 leaves out item 0. A native list takes no index
            // tuple, so that case is compared with a comprehension.
            const char *const reads[] = {
                "l[::] == n[::]",
                "l[::-1] == n[::-1]",
                "l[5:650:7] == n[5:650:7]",
                "l[-1:-700:-13] == n[-1:-700:-13]",
                "l[1000:-1000:-1] == n[1000:-1000:-1]",
                "l[699:0:-1] == n[699:0:-1]",
                "l[(0, 699, -700, -1, 350)] == [n[i] for i in (0, 699, -700, -1, 350)]",
                "l[-700] == 0 and l[699] == 699",
                "list(l) == n and l == n",
            };
            for (const char *read : reads) {
                EXPECT_TRUE(holds(read)) << read;
            }
        }

        TEST_F(PyCollectionSlotsTest, DeletionsAndSelfExtensionKeepTheItems)
        {
            bindList("list(range(300))");
            // Self-extension doubles 300 items to 600. After the first deletion 599 remain, so
            // index 598 is then the last item; five deletions leave 595.
            test::pyExec("l.extend(l); n.extend(list(n))\n"
                         "for i in (0, 598, 250, -1, -2):\n"
                         "    del l[i]; del n[i]\n"
                         "l[0] = 'x'; n[0] = 'x'\n");
            EXPECT_TRUE(holds("l == n and len(l) == len(n) == 595"));
        }

        TEST_F(PyCollectionSlotsTest, ByteArrayInsertionsAtEveryPlace)
        {
            PyRef array(tryMake_TVXByteArray(m_fixture, reinterpret_cast<const std::byte *>("abc"), 3, {}));
            ASSERT_NE(array.get(), nullptr);
            PyObject *main = PyImport_AddModule("__main__");
            ASSERT_EQ(PyObject_SetAttrString(main, "b", array), 0);
            // The positions cover both clamped ends: -9 lands at the front, and 9 goes to the end
            // because the array then holds 8 bytes. The modulo keeps values in byte range: -9
            // gives 247 and 5000 gives 136. Seven insertions make 10 bytes, and self-extension
            // makes 20.
            test::pyExec("n = bytearray(b'abc')\n"
                         "for i in (-9, -1, 0, 2, 3, 9, 5000):\n"
                         "    b.insert(i, i % 256); n.insert(i, i % 256)\n"
                         "b.extend(b); n.extend(bytes(n))\n");
            EXPECT_TRUE(holds("bytes(list(b)) == bytes(n)"));
        }

        TEST_F(PyCollectionSlotsTest, TupleItemsAndTextForm)
        {
            PyRef items(test::pyEval("(1, 'a', (2,), [3])"));
            PyObject *args[] = {items.get()};
            PyRef tuple(tryMake_TVXTuple(m_fixture, args, 1, {}));
            ASSERT_NE(tuple.get(), nullptr);
            PyRef text(PyObject_Repr(tuple));
            ASSERT_NE(text.get(), nullptr);
            // A one-item tuple shows as (2), without the trailing comma that Python's own repr
            // writes.
            EXPECT_STREQ(PyUnicode_AsUTF8(text), "(1, 'a', (2), [3])");
            // The call returns -1 on error, so comparing with 1 also rules out a failed
            // comparison.
            EXPECT_EQ(PyObject_RichCompareBool(tuple, items, Py_EQ), 1);
            EXPECT_EQ(PySequence_GetItem(tuple, 4), nullptr);
            EXPECT_EQ(test::pendingError(), "IndexError: tuple index out of range");
        }

        // A marked iterator is restored by the Python next before it asks for the
        // end, also when it is at the end and reads nothing more.
        TEST_F(PyCollectionSlotsTest, IteratorNextRestoresAMarkedIteratorFirst)
        {
            bindList("['a', 'b']");
            PyRef list(test::pyEval("l"));
            PyRef iterator(PyObject_GetIter(list));
            ASSERT_NE(iterator.get(), nullptr);
            auto &stored = reinterpret_cast<ListIteratorObject *>(iterator.get())->modifyExt();
            // The null entry stands for the end of the iteration.
            const char *const expected[] = {"'a'", "'b'", nullptr};
            for (const char *item : expected) {
                stored.detach();
                PyRef got(PyIter_Next(iterator));
                // PyIter_Next returns null both at the end and on an error; only the pending error
                // tells them apart.
                ASSERT_FALSE(PyErr_Occurred()) << test::pendingError();
                EXPECT_FALSE(stored.isDetached()) << (item ? item : "end");
                if (!item) {
                    EXPECT_EQ(got.get(), nullptr);
                    continue;
                }
                ASSERT_NE(got.get(), nullptr);
                PyRef text(PyObject_Repr(got));
                EXPECT_STREQ(PyUnicode_AsUTF8(text), item);
            }
        }

        // The loaders hand each item to the caller's loader and stop at its first failure.
        TEST_F(PyCollectionSlotsTest, LoadersCallTheItemLoaderInOrder)
        {
            PyRef items(test::pyEval("[1, 'a', (2, 3)]"));
            PyRef native_tuple(test::pyEval("(1, 'a', (2, 3))"));
            PyObject *args[] = {items.get()};
            PyRef list(tryMake_TVXList(m_fixture, args, 1, {}));
            PyRef tuple(tryMake_TVXTuple(m_fixture, args, 1, {}));
            ASSERT_TRUE(list.get() && tuple.get());
            const auto as_repr = [](PyObject *item) { return PyObject_Repr(item); };
            // Each loaded item is itself a repr string, so the repr of the result quotes it again:
            // 'a' appears as "'a'".
            PyRef loaded[] = {PyRef(tryLoadList(list, as_repr)), PyRef(tryLoadPyList(items, as_repr)),
                              PyRef(tryLoadTuple(tuple, as_repr)), PyRef(tryLoadPyTuple(native_tuple, as_repr))};
            const char *const expected[] = {"['1', \"'a'\", '(2, 3)']", "['1', \"'a'\", '(2, 3)']",
                                            "('1', \"'a'\", '(2, 3)')", "('1', \"'a'\", '(2, 3)')"};
            for (std::size_t i = 0; i < 4; ++i) {
                ASSERT_NE(loaded[i].get(), nullptr) << i;
                PyRef text(PyObject_Repr(loaded[i]));
                EXPECT_STREQ(PyUnicode_AsUTF8(text), expected[i]) << i;
            }
            // The list has three items, so a count of 2 shows that the third never reached the
            // loader.
            int calls = 0;
            const auto fail_second = [&calls](PyObject *item) -> PyObject * {
                if (++calls == 2) {
                    PyErr_SetString(PyExc_ValueError, "second");
                    return nullptr;
                }
                // The loader owes its caller a new reference, so the item it was handed cannot be
                // returned as it is.
                return Py_NewRef(item);
            };
            EXPECT_EQ(tryLoadList(list, fail_second), nullptr);
            EXPECT_EQ(calls, 2);
            EXPECT_EQ(test::pendingError(), "ValueError: second");
        }

    }
}
