/*
 * Drives a stored list through its wrapper and its C++ interface and holds the results against
 * plain Python lists changed the same way, or against expected text. Model supplies the random
 * values, modelSwapAndPop repeats on the Python side what pop and swapAndPop do to the order of
 * the items, and step applies one random operation to both lists. The later tests each take one
 * rule: iterators, removal, cached blocks, equality, reference counts, failed stores, moves
 * between fixtures and reentrant Python code. Several of them note the fixture's free room first
 * and ask for the same number at the end, so a record kept too long or released twice shows up as
 * a difference. Inner scopes fix when wrappers and locks go away, and that order matters to those
 * measurements.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/list/List.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "object_model/value/Member.hpp"
#include "support/ChildProcess.hpp"
#include "support/CollectionWorkspace.hpp"
#include "support/ModelMemos.hpp"
#include "support/ObjectModelWorkspace.hpp"
#include "support/OffsetHook.hpp"
#include "support/PyEval.hpp"
#include "support/StoredCollections.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::ListObject;
        using python::PyToolkit;
        using test::PyRef;
        using Obj = PyToolkit::ObjectSharedPtr;

        // The UTF-8 pointer belongs to the text object, so the returned string is built from it
        // before `text` gives up its reference. When the object's repr raises, the marker text is
        // returned and the Python error stays set.
        std::string repr(PyObject *obj)
        {
            PyRef text(PyObject_Repr(obj));
            return text ? PyUnicode_AsUTF8(text) : "<repr failed>";
        }

        class StoredListTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                // The base set-up goes first because PyGILState_Ensure needs a running
                // interpreter. The suite set-up runs outside the single tests, so it takes the
                // interpreter lock itself around the type manager call and gives it back.
                test::LockedPythonTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::getTypeManager();
                PyGILState_Release(gil);
            }

            // A new stored list in the fixture, from the expression's value when given.
            static PyObject *makeList(swine_ptr<Fixture> &fixture, const char *expression = nullptr)
            {
                // Null arguments with a count of zero ask for an empty list. Both paths return a
                // new reference, which the caller has to release, in most tests by handing it to a
                // PyRef.
                if (!expression) {
                    return python::tryMake_TVXList(fixture, nullptr, 0, {});
                }
                // The argument array holds only a bare pointer, so `value` has to stay alive until
                // the call has read the items out of it.
                PyRef value(test::pyEval(expression));
                PyObject *args[] = {value.get()};
                return python::tryMake_TVXList(fixture, args, 1, {});
            }

            // The cast is unchecked: the argument must be the wrapper of a stored list. The
            // reference is good only while that wrapper lives, so callers keep the wrapper in a
            // variable of its own beside it.
            static List &listOf(PyObject *wrapper) { return reinterpret_cast<ListObject *>(wrapper)->modifyExt(); }

            // A new wrapper holding a copy of the list, as List.copy() makes it.
            static PyObject *copyOf(swine_ptr<Fixture> &fixture, const List &list)
            {
                // The order is fixed: the wrapper is allocated empty, makeNew fills it under the
                // fixture's lock, and only then does the list have an address under which the
                // language cache can enter the wrapper. The new reference goes to the caller.
                auto *copy = python::ListDefaultObject_new();
                FixtureLock lock(fixture);
                copy->makeNew(fixture, list);
                fixture->getLangCache().add(copy->ext().getAddress(), reinterpret_cast<PyObject *>(copy));
                return reinterpret_cast<PyObject *>(copy);
            }
        };

        // ---- the model: random values and operations against Python's list ----

        class Model
        {
        public:
            // The same seed gives the same run, so a failing step can be repeated. The memos are
            // not counted here; the caller keeps them alive for as long as the model is used.
            explicit Model(unsigned seed, std::vector<PyObject *> memos = {})
                : m_random(seed)
                , m_memos(std::move(memos))
            {
            }

            // Gives 0 to n - 1, both ends included. n must be at least 1, since the distribution
            // needs a range that is not empty; step therefore turns to appending before it would
            // ask for an index into an empty list.
            int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

            // A scalar: None, bools, ints (small and past 32 bits), floats, strs, bytes,
            // and one of the memo objects given.
            PyObject *scalar()
            {
                // One scalar in eight is a memo when there are any; without memos the test stops
                // at empty() and draws no random number. The memo is borrowed while callers
                // release what they get, hence the extra reference.
                if (!m_memos.empty() && below(8) == 0) {
                    PyObject *memo = m_memos[std::size_t(below(int(m_memos.size())))];
                    Py_INCREF(memo);
                    return memo;
                }
                // The ranges are chosen to collide. Small ints run from -20 to 20 and floats from
                // 0.0 to 2.0 in quarters, so 1, 1.0 and True can all be in the list at once and
                // count and index have to match across types. The large ints start at 2 to the
                // 40th, beyond what 32 bits hold.
                switch (below(7)) {
                    case 0: Py_RETURN_NONE;
                    case 1: return PyBool_FromLong(below(2));
                    case 2: return PyLong_FromLong(below(41) - 20);
                    case 3: return PyLong_FromLongLong((1LL << 40) + below(5));
                    case 4: return PyFloat_FromDouble(below(9) / 4.0);
                    case 5: {
                        static const char *const texts[] = {"", "abc", "x", "żółw", "abcdefghijklmnopqrstuvwxyz"};
                        return PyUnicode_FromString(texts[below(5)]);
                    }
                    default: {
                        static const char *const texts[] = {"", "\x00\x01", "bytes"};
                        const int i = below(3);
                        // The second text begins with a zero byte, where strlen would stop and
                        // give 0, so its length of 2 is written out. The others contain no zero
                        // byte and can be measured.
                        return PyBytes_FromStringAndSize(texts[i], i == 1 ? 2 : Py_ssize_t(std::strlen(texts[i])));
                    }
                }
            }

            // A scalar, or a nested list or tuple of up to three of them (one level
            // deeper now and then).
            PyObject *value()
            {
                // Of ten kinds, seven give a scalar, one a tuple and two a list. A container has 0
                // to 3 items, 1.5 on average, and a quarter of them call value() again, so one
                // call leads to about 0.3 * 1.5 * 0.25 = 0.11 further calls and the recursion dies
                // out quickly.
                const int kind = below(10);
                if (kind < 7) {
                    return scalar();
                }
                const int n = below(4);
                PyObject *items = PyList_New(0);
                for (int i = 0; i < n; ++i) {
                    PyObject *item = below(4) == 0 ? value() : scalar();
                    PyList_Append(items, item);
                    // PyList_Append takes a reference of its own, so the one that came with the
                    // new item is dropped here.
                    Py_DECREF(item);
                }
                if (kind == 7) {
                    // The tuple holds its own references to the items, so the list they were
                    // collected in can go.
                    PyObject *tuple = PyList_AsTuple(items);
                    Py_DECREF(items);
                    return tuple;
                }
                return items;
            }

        private:
            std::mt19937 m_random;
            // Borrowed.
            std::vector<PyObject *> m_memos;
        };

        // Python's list with the stored list's removal by swapping with the last item.
        void modelSwapAndPop(PyObject *model, std::vector<std::uint64_t> indexes)
        {
            // Repeated indexes count once. The rest are handled from the highest down, so that
            // filling a place never disturbs a lower index still waiting. With {0, 2} on [a, b, c,
            // d], d first fills place 2, giving [a, b, d], and then, being last again, place 0,
            // giving [d, b].
            std::sort(indexes.begin(), indexes.end());
            indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
            for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
                const auto length = static_cast<std::uint64_t>(PyList_GET_SIZE(model));
                // An index past the end is passed over without an error. The length is read anew
                // on each turn because every removal shortens the list by one.
                if (*it >= length) {
                    continue;
                }
                // The new reference keeps the last item alive after it is deleted from the end.
                // PyList_SetItem then takes that reference over; when the item to remove was the
                // last one itself there is no place to fill, and the reference is dropped instead.
                PyObject *last = PySequence_GetItem(model, Py_ssize_t(length - 1));
                PySequence_DelItem(model, Py_ssize_t(length - 1));
                if (*it + 1 < length) {
                    PyList_SetItem(model, Py_ssize_t(*it), last);
                } else {
                    Py_DECREF(last);
                }
            }
        }

        // One step of every kind the stored list has; the stored list and the
        // model agree after it (the caller checks), and so do the results.
        void step(Model &random, swine_ptr<Fixture> &fixture, List &list, PyObject *model)
        {
            // The lock covers the whole step, whatever is drawn. The length is taken from the
            // model, which is right for both lists because the caller stops at the first
            // difference.
            FixtureLock lock(fixture);
            const auto length = static_cast<std::uint64_t>(PyList_GET_SIZE(model));
            const int kind = random.below(100);
            // Out of 100: 30 appends, 15 replacements, 10 deletions, 15 pops, 5 removals of up to
            // two items, 1 clear and 24 membership questions. An empty list is appended to
            // whatever was drawn, which also keeps the index draws below from getting a range of
            // zero. Removals roughly balance the appends, so the list stays short and often passes
            // through the empty state.
            if (kind < 30 || length == 0) {
                PyRef value(random.value());
                list.append(lock, Obj::fromBorrowed(value));
                PyList_Append(model, value);
            } else if (kind < 45) {
                const std::uint64_t i = random.below(int(length));
                PyRef value(random.value());
                list.setItem(lock, i, value);
                // PyList_SetItem takes over a reference, while `value` releases its own at the end
                // of the branch, so one more is needed.
                Py_INCREF(value.get());
                PyList_SetItem(model, Py_ssize_t(i), value.get());
            } else if (kind < 55) {
                const std::uint64_t i = random.below(int(length));
                list.setItem(lock, i, nullptr);
                PySequence_DelItem(model, Py_ssize_t(i));
            } else if (kind < 70) {
                const std::uint64_t i = random.below(int(length));
                const Obj popped = list.pop(lock, i);
                // The expected item is read before the model changes, because modelSwapAndPop then
                // puts the last item in its place. The popped value may be a stored collection
                // itself, so both sides are printed through nativeRepr.
                PyRef expected(PySequence_GetItem(model, Py_ssize_t(i)));
                EXPECT_EQ(test::nativeRepr(popped.get()), test::nativeRepr(expected)) << "pop " << i;
                modelSwapAndPop(model, {i});
            } else if (kind < 75) {
                // The first index may equal the length, one past the end, and the two may be the
                // same; swapAndPop has to tolerate both as the model does. Elements of a braced
                // list are evaluated from left to right, so the draws come in a fixed order.
                const std::vector<std::uint64_t> indexes {std::uint64_t(random.below(int(length) + 1)),
                                                          std::uint64_t(random.below(int(length)))};
                list.swapAndPop(lock, indexes);
                modelSwapAndPop(model, indexes);
            } else if (kind < 76) {
                list.clear(lock);
                PySequence_DelSlice(model, 0, PY_SSIZE_T_MAX);
            } else {
                // Membership: Python's count and index (identity, then ==).
                PyRef value(random.scalar());
                EXPECT_EQ(list.count(value), std::uint64_t(PySequence_Count(model, value))) << repr(value.get());
                const Py_ssize_t at = PySequence_Index(model, value);
                if (at < 0) {
                    // A value that is not found leaves a ValueError set in the interpreter. It is
                    // cleared before more Python calls run, since a pending error would be
                    // mistaken for one of theirs.
                    PyErr_Clear();
                    EXPECT_EQ(test::messageOf<InputException>([&] { list.index(value); }), "Item is not in a list ");
                } else {
                    EXPECT_EQ(list.index(value), std::uint64_t(at)) << repr(value.get());
                }
            }
        }

        const char *const MODEL_ROOT = "TVX_LIST_MODEL_ROOT";
        const char *const MODEL_ADDRESS = "TVX_LIST_MODEL_ADDRESS";

        // Run by the test below in a fresh process: prints the stored list read back.
        TEST_F(StoredListTest, DISABLED_ChildPrintsTheStoredList)
        {
            // The DISABLED_ prefix keeps this out of ordinary runs. Started by hand without the
            // two variables it fails here, before it opens anything.
            const char *root = std::getenv(MODEL_ROOT);
            const char *address = std::getenv(MODEL_ADDRESS);
            ASSERT_TRUE(root && address);
            // The list to be read ends with memo objects, so their Python type is made before the
            // list is unloaded.
            const test::ModelMemoType memo_type;
            test::ObjectModelWorkspace ws(std::string {root});
            auto fixture = ws.open("m", AccessType::READ_ONLY);
            const Obj list = PyToolkit::unloadList(fixture, std::stoull(address), 0, {});
            // The leading word lets the parent pick this line out of what the test framework
            // prints around it.
            std::cout << "list " << test::nativeRepr(list.get()) << "\n";
            std::cout.flush();
        }

        TEST_F(StoredListTest, AModelRunAgreesWithPythonsListAndAfterAReopenElsewhere)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const test::ModelMemoType memo_type;
            std::vector<Obj> memos;
            std::vector<PyObject *> borrowed;
            // `memos` owns the objects and `borrowed` passes the bare pointers to the model. Being
            // declared first, `memos` outlives every user of those pointers.
            for (int i = 0; i < 6; ++i) {
                memos.emplace_back(memo_type.make(fixture));
                borrowed.push_back(memos.back().get());
            }
            PyRef wrapper(makeList(fixture));
            ASSERT_TRUE(wrapper);
            List &list = listOf(wrapper);
            PyRef model(PyList_New(0));
            Model random(20261216, borrowed);
            for (int i = 0; i < 3000; ++i) {
                step(random, fixture, list, model);
                // An assertion that ends the test, since after the first difference the two lists
                // no longer share a length and later steps would draw indexes that fit only one of
                // them.
                ASSERT_EQ(test::nativeRepr(wrapper), repr(model)) << "after step " << i;
            }
            {
                // The block releases the fixture's lock before the workspace commits.
                FixtureLock lock(fixture);
                // The memo objects are read back in the reopening process too.
                for (PyObject *memo : borrowed) {
                    list.append(lock, Obj::fromBorrowed(memo));
                    PyList_Append(model, memo);
                }
                // Held as a member would hold it, so that nothing collects it.
                list.incRef();
            }
            // Text and address are taken before the commit; the address is all the child needs,
            // besides the root directory, to find the list again.
            const std::string expected = "list " + repr(model);
            const std::uint64_t address = list.getAddress();
            ws.commit();
            // The child inherits the environment it is started with, so the variables are set just
            // before and removed right after. /proc/self/exe is this same test program, which on
            // Linux is started again with the filter naming the disabled test alone.
            setenv(MODEL_ROOT, ws.root().c_str(), 1);
            setenv(MODEL_ADDRESS, std::to_string(address).c_str(), 1);
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=StoredListTest.DISABLED_ChildPrintsTheStoredList",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv(MODEL_ROOT);
            unsetenv(MODEL_ADDRESS);
            std::string seen;
            // Reads until the first empty line, so the child's list has to appear before one.
            // Other output is skipped. If the child fails before printing, `seen` stays empty and
            // the comparison below fails.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                if (line.rfind("list ", 0) == 0) {
                    seen = line;
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0);
            EXPECT_EQ(seen, expected);
        }

        // Iterators against Python's list iterator while both lists change the
        // same way: appends, replacements, deletions and pops on either side of
        // the cursor; an ended iterator stays ended, also after appends.
        TEST_F(StoredListTest, IteratorsResumeAsPythonsListIteratorDoes)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            // Every seed starts with a new list of 40 items and a fresh pair of iterators. Of the
            // 400 steps about half advance them and the others change the lists, so the end is
            // reached at different places.
            for (unsigned seed = 1; seed <= 6; ++seed) {
                SCOPED_TRACE(seed);
                Model random(seed);
                PyRef wrapper(makeList(fixture, "list(range(40))"));
                List &list = listOf(wrapper);
                PyRef model(test::pyEval("list(range(40))"));
                PyRef py_it(PyObject_GetIter(model));
                auto it = list.getIterator(wrapper);
                for (int i = 0; i < 400; ++i) {
                    FixtureLock lock(fixture);
                    const auto length = static_cast<std::uint64_t>(PyList_GET_SIZE(model.get()));
                    const int kind = random.below(10);
                    if (kind < 5) {
                        // Python's iterator moves first and its answer decides what is asked of
                        // the stored one: null without an error means the end. next() may be
                        // called only when is_end() is false, so it comes after that check.
                        PyRef expected(PyIter_Next(py_it));
                        it->restoreIfDetached();
                        if (!expected) {
                            ASSERT_TRUE(it->is_end()) << "step " << i;
                            // The run goes on after the end has been seen. Later appends then put
                            // items where the cursor stood, and both iterators have to go on
                            // reporting the end.
                            continue;
                        }
                        ASSERT_FALSE(it->is_end()) << "step " << i;
                        EXPECT_EQ(repr(it->next().get()), repr(expected)) << "step " << i;
                    } else if (kind < 7 || length == 0) {
                        // Appended values start at 1000, replacements at 2000 and the first items
                        // lie below 40, so an item returned from the wrong place cannot pass for
                        // the right one.
                        PyRef value(PyLong_FromLong(1000 + i));
                        list.append(lock, Obj::fromBorrowed(value));
                        PyList_Append(model, value);
                    } else if (kind < 8) {
                        const std::uint64_t at = random.below(int(length));
                        list.setItem(lock, at, nullptr);
                        PySequence_DelItem(model, Py_ssize_t(at));
                    } else if (kind < 9) {
                        const std::uint64_t at = random.below(int(length));
                        list.pop(lock, at);
                        // Both iterators go by index, so an item moved to a place already passed
                        // is not returned again or for the first time. After two items of [0, 1,
                        // 2, 3], a pop of index 0 leaves [3, 1, 2]: the next item is 2, and 3 is
                        // never returned.
                        modelSwapAndPop(model, {at});
                    } else {
                        const std::uint64_t at = random.below(int(length));
                        PyRef value(PyLong_FromLong(2000 + i));
                        list.setItem(lock, at, value);
                        Py_INCREF(value.get());
                        PyList_SetItem(model, Py_ssize_t(at), value.get());
                    }
                }
            }
        }

        TEST_F(StoredListTest, AClearedListEndsItsIteratorsAndDroppedOnesLeaveTheRegistry)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            PyRef wrapper(makeList(fixture, "['a', 'b', 'c']"));
            List &list = listOf(wrapper);
            auto kept = list.getIterator(wrapper);
            EXPECT_EQ(repr(kept->next().get()), "'a'");
            {
                // This iterator is gone before the clear, so the list restores its iterators with
                // just `kept` still alive.
                auto dropped = list.getIterator(wrapper);
            }
            FixtureLock lock(fixture);
            list.clear(lock);
            // One item was returned, so the kept index is 1 and lies beyond the empty list;
            // restoring seeks the end. Asking here makes the answer final, and the append that
            // follows does not reopen the iterator.
            EXPECT_TRUE(kept->is_end());
            list.append(lock, Obj(PyLong_FromLong(5)));
            EXPECT_TRUE(kept->is_end());
            // Returned 'a', then pop(0) leaves [c, b]: the iterator resumes at index 1.
            PyRef abc(makeList(fixture, "['a', 'b', 'c']"));
            auto resumed = listOf(abc).getIterator(abc);
            EXPECT_EQ(repr(resumed->next().get()), "'a'");
            listOf(abc).pop(lock, 0);
            ASSERT_FALSE(resumed->is_end());
            // The pop moved 'c' to index 0, behind the cursor, so 'b' is the only item still to
            // come.
            EXPECT_EQ(repr(resumed->next().get()), "'b'");
            EXPECT_TRUE(resumed->is_end());
            // A detached iterator restores before its next read.
            auto fresh = list.getIterator(wrapper);
            fresh->detach();
            fresh->restoreIfDetached();
            EXPECT_FALSE(fresh->isDetached());
            EXPECT_EQ(repr(fresh->next().get()), "5");
        }

        TEST_F(StoredListTest, EdgeCasesOfRemovalAndIndexing)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const struct
            {
                // Each row makes one kind of removal. pop fills the gap with the last item, so
                // index 0 of [a, b, c] leaves [c, b]; deletion through setItem moves the later
                // items down and leaves [b, c].
                const char *initial;
                std::vector<std::uint64_t> swap_and_pop;
                // Index 0 is a real case, so optionals mark which operation a row uses. With
                // neither set the row runs swapAndPop; `popped` is read only in rows that pop and
                // is null in the others.
                std::optional<std::uint64_t> pop;
                std::optional<std::uint64_t> remove;
                const char *after;
                const char *popped;
            } cases[] = {
                {"['a', 'b', 'c']", {}, 0, std::nullopt, "['c', 'b']", "'a'"},
                {"['a', 'b', 'c']", {}, 2, std::nullopt, "['a', 'b']", "'c'"},
                {"['a', 'b', 'c']", {}, std::nullopt, 0, "['b', 'c']", nullptr},
                {"['a', 'b', 'c']", {}, std::nullopt, 2, "['a', 'b']", nullptr},
                {"['a', 'b', 'c', 'd']", {0, 2}, std::nullopt, std::nullopt, "['d', 'b']", nullptr},
                {"['a', 'b', 'c', 'd']", {0, 1, 2, 3}, std::nullopt, std::nullopt, "[]", nullptr},
                {"['a', 'b', 'c', 'd']", {3, 3, 9}, std::nullopt, std::nullopt, "['a', 'b', 'c']", nullptr},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.initial);
                PyRef wrapper(makeList(fixture, c.initial));
                List &list = listOf(wrapper);
                FixtureLock lock(fixture);
                if (c.pop) {
                    EXPECT_EQ(repr(list.pop(lock, *c.pop).get()), c.popped);
                } else if (c.remove) {
                    list.setItem(lock, *c.remove, nullptr);
                } else {
                    list.swapAndPop(lock, c.swap_and_pop);
                }
                EXPECT_EQ(test::nativeRepr(wrapper), c.after);
            }
            PyRef wrapper(makeList(fixture, "[1, 2, 3]"));
            List &list = listOf(wrapper);
            FixtureLock lock(fixture);
            PyRef seven(PyLong_FromLong(7));
            EXPECT_EQ(test::messageOf<IndexException>([&] { list.getItem(3); }), "Index out of range: 3");
            EXPECT_EQ(test::messageOf<IndexException>([&] { list.pop(lock, 3); }), "Index out of range: 3");
            EXPECT_EQ(test::messageOf<IndexException>([&] { list.setItem(lock, 3, seven); }), "Index out of range: 3");
            // Indexes are unsigned: -1 becomes 2 to the 64th minus 1 and is refused as too large,
            // not counted from the end as in Python. Python's negative indexes must be resolved
            // before these methods are called.
            EXPECT_EQ(test::messageOf<IndexException>([&] { list.pop(lock, std::uint64_t(-1)); }),
                      "Index out of range: 18446744073709551615");
            EXPECT_EQ(test::messageOf<InputException>([&] { list.index(seven); }), "Item is not in a list ");
            EXPECT_EQ(list.count(seven), 0u);
            PyRef empty(makeList(fixture));
            EXPECT_EQ(test::messageOf<InputException>([&] { listOf(empty).index(seven); }), "Item is not in a list ");
            // The refused calls above, the setItem among them, must not have changed the list.
            EXPECT_EQ(test::nativeRepr(wrapper), "[1, 2, 3]");
        }

        // Equality and membership by value: the copy's strings are new records,
        // ints and floats compare as Python compares them.
        // Every read, of a value held whole in the word or of one in a record, in
        // range or not, is refused once the prefix is closed, before any of its
        // pages is read.
        TEST_F(StoredListTest, ReadsAfterThePrefixClosedAreRefused)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("c");
            PyRef wrapper(makeList(fixture, "[7, 'text', 2.5, None]"));
            // Items of both kinds are read while the prefix is open, which shows that the refusals
            // below come from the closing.
            EXPECT_EQ(repr(listOf(wrapper).getItem(0).get()), "7");
            EXPECT_EQ(repr(listOf(wrapper).getItem(1).get()), "'text'");
            ws.commit();
            // The test gives up its own reference to the fixture before it closes the prefix; the
            // wrapper stays alive and is what the reads go through.
            fixture.reset();
            ASSERT_TRUE(ws.workspace().close(PrefixName("c")));
            // The list has four items, so index 4 is also out of range. It must give the same text
            // as the others, which shows that the fixture is checked ahead of the index.
            for (const std::uint64_t index : {0, 1, 2, 3, 4}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { listOf(wrapper).getItem(index); }),
                          "Object instance inaccessible\n")
                    << index;
            }
        }

        // A read in the block the vector's slot holds takes no lock and goes
        // straight to the slot. After every change that rewrites, replaces, frees
        // or drops that block, a read there first and then every read give the
        // items of a Python list changed alike. 1000 items fill four blocks; the
        // slot holds the third when the change comes.
        TEST_F(StoredListTest, ReadsFollowEveryChangeOfTheBlockInTheSlot)
        {
            using Change = std::function<void(test::ObjectModelWorkspace &, swine_ptr<Fixture> &, List &, PyObject *)>;
            const auto item = [](long long value) { return PyRef(PyLong_FromLongLong(value)); };
            const std::vector<std::pair<const char *, Change>> cases = {
                {"an item of the block replaced",
                 [&](auto &, auto &fixture, List &list, PyObject *model) {
                     FixtureLock lock(fixture);
                     PyRef value(item(-601));
                     list.setItem(lock, 601, value);
                     // PySequence_SetItem takes its own reference, unlike PyList_SetItem, so
                     // `value` needs no extra one here.
                     PySequence_SetItem(model, 601, value);
                 }},
                {"an earlier item deleted, the rest moving down",
                 [&](auto &, auto &fixture, List &list, PyObject *model) {
                     FixtureLock lock(fixture);
                     // Items 11 to 999 each move down a place, so the block in the slot keeps its
                     // position but changes its contents: item 600 must now read 601.
                     list.setItem(lock, 10, nullptr);
                     PySequence_DelItem(model, 10);
                 }},
                {"appends opening a fifth block",
                 [&](auto &, auto &fixture, List &list, PyObject *model) {
                     FixtureLock lock(fixture);
                     for (long long i = 1000; i < 1100; ++i) {
                         PyRef value(item(-i));
                         list.append(lock, Obj::fromBorrowed(value));
                         PyList_Append(model, value);
                     }
                 }},
                {"a pop filling the place from the last block",
                 [&](auto &, auto &fixture, List &list, PyObject *model) {
                     FixtureLock lock(fixture);
                     // The last item, 999, lands at index 600, in the very block that was read
                     // before the change.
                     list.pop(lock, 600);
                     modelSwapAndPop(model, {600});
                 }},
                {"removals freeing the block and shrinking into a small first block",
                 [&](auto &, auto &fixture, List &list, PyObject *model) {
                     FixtureLock lock(fixture);
                     std::vector<std::uint64_t> indexes;
                     // Items 0 to 39 stay. The size falls to 40, so the first read after this
                     // change is at index 39.
                     for (std::uint64_t i = 40; i < 1000; ++i) {
                         indexes.push_back(i);
                     }
                     list.swapAndPop(lock, indexes);
                     modelSwapAndPop(model, indexes);
                 }},
                {"cleared and refilled",
                 [&](auto &, auto &fixture, List &list, PyObject *model) {
                     FixtureLock lock(fixture);
                     list.clear(lock);
                     PySequence_DelSlice(model, 0, PY_SSIZE_T_MAX);
                     // The new values differ from the old ones at the same index: item 600 is now
                     // 1800, so a leftover block would show at the first read.
                     for (long long i = 0; i < 700; ++i) {
                         PyRef value(item(i * 3));
                         list.append(lock, Obj::fromBorrowed(value));
                         PyList_Append(model, value);
                     }
                 }},
                {"detached", [](auto &, auto &, List &list, PyObject *) { list.detach(); }},
                {"committed", [](auto &ws, auto &, List &, PyObject *) { ws.commit(); }},
            };
            for (const auto &[name, change] : cases) {
                // A workspace for each case keeps one change from affecting what the next case
                // finds cached.
                test::ObjectModelWorkspace ws;
                auto fixture = ws.open("s");
                PyRef wrapper(makeList(fixture, "list(range(1000))"));
                PyRef model(test::pyEval("list(range(1000))"));
                List &list = listOf(wrapper);
                // This read puts the block with item 600 into the slot, the state that the change
                // has to deal with.
                EXPECT_EQ(repr(list.getItem(600).get()), "600") << name;
                change(ws, fixture, list, model);
                const auto size = static_cast<std::uint64_t>(PyList_GET_SIZE(model.get()));
                ASSERT_EQ(list.size(), size) << name;
                // The suspect place is read before the sweep, because a sweep from 0 would first
                // bring other blocks into the slot and hide a stale one. The index is limited to
                // the last item of a shortened list. No case may leave the list empty, as size - 1
                // would wrap around.
                std::vector<std::uint64_t> order {std::min<std::uint64_t>(600, size - 1)};
                for (std::uint64_t i = 0; i < size; ++i) {
                    order.push_back(i);
                }
                for (const std::uint64_t i : order) {
                    ASSERT_EQ(repr(list.getItem(i).get()), repr(PyList_GET_ITEM(model.get(), Py_ssize_t(i))))
                        << name << ", item " << i;
                }
            }
        }

        TEST_F(StoredListTest, EqualityAndMembershipCompareValues)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const struct
            {
                // Equality follows Python's across types, so 1 equals 1.0 and True equals 1. Lists
                // of different length are unequal even when one begins with the other.
                const char *left;
                const char *right;
                bool equal;
            } cases[] = {
                {"['abc', 'def']", "['abc', 'def']", true}, {"[1]", "[1.0]", true},
                {"['a']", "['b']", false},                 {"[1, 2]", "[1]", false},
                {"[]", "[]", true},                        {"[None, True]", "[None, 1]", true},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
                PyRef left(makeList(fixture, c.left));
                PyRef right(makeList(fixture, c.right));
                EXPECT_EQ(listOf(left) == listOf(right), c.equal);
                EXPECT_EQ(listOf(left) != listOf(right), !c.equal);
            }
            PyRef strings(makeList(fixture, "['x', 'abc', 'abc', None]"));
            List &list = listOf(strings);
            PyRef copy(copyOf(fixture, list));
            EXPECT_TRUE(listOf(copy) == list);
            // The str is made apart from the list's items, so finding it depends on equality and
            // not on identity. index gives the first of the two matches, count gives both.
            PyRef abc(test::pyEval("'ab' + 'c'"));
            EXPECT_EQ(list.index(abc), 1u);
            EXPECT_EQ(list.count(abc), 2u);
            EXPECT_EQ(list.count(Py_None), 1u);
        }

        TEST_F(StoredListTest, AValueThatContainsItselfIsRefused)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const auto before = test::ObjectModelWorkspace::freeRoom(fixture);
            // `selfish` contains itself directly. `deep` is a tuple whose list contains the tuple,
            // so the cycle runs through both collection kinds and has to be noticed across them.
            test::pyExec("selfish = [1, 'a']\nselfish.append(selfish)\n"
                         "deep = ([],)\ndeep[0].append(deep)\n");
            for (const char *name : {"selfish", "deep"}) {
                SCOPED_TRACE(name);
                PyRef value(test::pyEval(name));
                EXPECT_EQ(test::messageOf<InputException>([&] { createTypedItem<PyToolkit>(fixture, value, {}); }),
                          "Cannot store a value that contains itself");
            }
            // The same list twice side by side is no cycle.
            PyRef twice(test::pyEval("[selfish[:2], selfish[:2]]"));
            const o_typed_item item = createTypedItem<PyToolkit>(fixture, twice, {});
            EXPECT_EQ(item.storageClass(), StorageClass::TVX_LIST);
            // Releases the one reference the new item came with, and its nested lists with it. The
            // free room is back at its first value only if the two refused attempts left nothing
            // behind either.
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
            EXPECT_EQ(test::ObjectModelWorkspace::freeRoom(fixture), before);
            // Emptying the lists breaks the cycles, so the Python objects can go by reference
            // counting.
            test::pyExec("selfish.clear()\ndeep[0].clear()\n");
        }

        // Nested collections, copies and pops each give back what they hold once:
        // once everything is released the fixture is back at its free room.
        TEST_F(StoredListTest, NestedCopiedAndPoppedMembersAreReleasedOnce)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const auto before = test::ObjectModelWorkspace::freeRoom(fixture);
            {
                PyRef value(test::pyEval("['s', b'b', [1, ['t', (2, 'u', [None])]], ('v', ['w'])]"));
                // The item carries one reference to the stored list, as a place in a container
                // would. The list therefore outlives its wrappers in the inner scope and goes only
                // with the unrefMember at the end.
                const o_typed_item item = createTypedItem<PyToolkit>(fixture, value, {});
                {
                    const Obj stored = unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, {});
                    EXPECT_EQ(test::nativeRepr(stored.get()), repr(value));
                    List &list = listOf(stored.get());
                    PyRef copy(copyOf(fixture, list));
                    {
                        FixtureLock lock(fixture);
                        // A popped nested list lives on in the Python value.
                        const Obj popped = listOf(copy).pop(lock, 2);
                        // The pop of index 2 moved the tuple into the gap, leaving three items;
                        // this removes the string at the front. The copied string is a record of
                        // its own, while the nested list is shared with the original by reference
                        // count.
                        listOf(copy).setItem(lock, 0, nullptr);
                        EXPECT_EQ(test::nativeRepr(popped.get()), "[1, ['t', (2, 'u', [None])]]");
                    }
                    // Neither removal may show in the original, which still holds its own string
                    // and its own reference to the nested list.
                    EXPECT_EQ(test::nativeRepr(stored.get()), repr(value));
                }
                FixtureLock lock(fixture);
                // The wrappers, the copy and the popped value are gone by now, so this release is
                // the last one and everything nested goes with it.
                unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
            }
            EXPECT_EQ(test::ObjectModelWorkspace::freeRoom(fixture), before);
        }

        // Two members naming one stored list: the first release leaves it, the
        // second drops it; with its wrapper cached or not.
        TEST_F(StoredListTest, EveryMemberOfAListHoldsOneReference)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const auto before = test::ObjectModelWorkspace::freeRoom(fixture);
            for (const bool cached : {true, false}) {
                SCOPED_TRACE(cached);
                o_typed_item first;
                Value second = 0;
                {
                    PyRef wrapper(makeList(fixture, "['kept', [1]]"));
                    FixtureLock lock(fixture);
                    first = createTypedItem<PyToolkit>(fixture, wrapper, {});
                    // A list already in the fixture is not copied when it becomes a member: the
                    // item's value is the list's own address and the count rises by one. That
                    // reference keeps the list once the wrapper is gone.
                    EXPECT_EQ(first.value(), listOf(wrapper).getAddress());
                }
                if (!cached) {
                    // In the second round the cache is emptied between the steps, so each of them
                    // has to work from the stored address, without a wrapper left from the step
                    // before.
                    fixture->getLangCache().clear(true, false);
                }
                {
                    FixtureLock lock(fixture);
                    // The count goes from 1 to 2 with the copy and back to 1 with the release. Had
                    // the copy not been counted, that release would already drop the list that the
                    // next block reads.
                    second = copyMember<PyToolkit>(fixture, first.storageClass(), first.value());
                    EXPECT_EQ(second, first.value());
                    unrefMember<PyToolkit>(fixture, first.storageClass(), first.value());
                }
                if (!cached) {
                    fixture->getLangCache().clear(true, false);
                }
                {
                    const Obj stored = unloadMember<PyToolkit>(fixture, first.storageClass(), second, 0, {});
                    EXPECT_EQ(test::nativeRepr(stored.get()), "['kept', [1]]");
                }
                if (!cached) {
                    fixture->getLangCache().clear(true, false);
                }
                FixtureLock lock(fixture);
                // The count goes from 1 to 0, so the list goes, along with its string and the
                // nested list.
                unrefMember<PyToolkit>(fixture, first.storageClass(), second);
            }
            EXPECT_EQ(test::ObjectModelWorkspace::freeRoom(fixture), before);
        }

        // A member that cannot be stored leaves the list as it was and nothing
        // made for it behind (the nested list made before the failure is dropped).
        TEST_F(StoredListTest, AFailedStoreLeavesNothingBehind)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            PyRef wrapper(makeList(fixture, "['a']"));
            List &list = listOf(wrapper);
            // Measured after the list is made, so what it holds is part of the level that the
            // failed stores have to return to.
            const auto before = test::ObjectModelWorkspace::freeRoom(fixture);
            // The unsupported bytearray comes last, so the string and the nested list before it
            // are already stored when the failure is met and have to be taken back.
            PyRef bad(test::pyEval("['x', ['y'], bytearray(b'z')]"));
            {
                FixtureLock lock(fixture);
                EXPECT_EQ(test::messageOf<InputException>([&] { list.append(lock, Obj::fromBorrowed(bad)); }),
                          "Type unsupported by tarvex: bytearray");
                // A replacement must have the new item ready before it gives up the old one;
                // otherwise 'a' would be lost when this call fails.
                EXPECT_EQ(test::messageOf<InputException>([&] { list.setItem(lock, 0, bad); }),
                          "Type unsupported by tarvex: bytearray");
            }
            EXPECT_EQ(test::nativeRepr(wrapper), "['a']");
            EXPECT_EQ(test::ObjectModelWorkspace::freeRoom(fixture), before);
        }

        TEST_F(StoredListTest, ListsMoveToAnotherPrefixOnlyWhenEmptyAndUnreferenced)
        {
            test::ObjectModelWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            // The holder lives in b, and the lock on b is kept to the end because each append
            // below aims at it.
            PyRef holder(makeList(b));
            FixtureLock lock(b);

            PyRef empty(makeList(a));
            const auto old_address = listOf(empty).getAddress();
            // Appending a list from another fixture moves it instead of copying it. The same
            // Python object then names a list in b at a new address, its old cache entry in a is
            // gone, and reading the holder's item gives that very wrapper back.
            listOf(holder).append(lock, Obj::fromBorrowed(empty));
            EXPECT_EQ(listOf(empty).getFixture().get(), b.get());
            EXPECT_NE(listOf(empty).getAddress(), old_address);
            EXPECT_FALSE(a->getLangCache().get(old_address));
            EXPECT_EQ(listOf(holder).getItem(0).get(), empty.get());
            EXPECT_EQ(python::getFixtureOf(empty).get(), b.get());

            PyRef full(makeList(a, "[1]"));
            EXPECT_EQ(test::messageOf<InputException>([&] { listOf(holder).append(lock, Obj::fromBorrowed(full)); }),
                      "List with items cannot be moved to another fixture");
            PyRef referenced(makeList(a));
            {
                // Raising the count changes a record in a, so this needs a lock on a besides the
                // one on b. The list is empty, so the reference alone is the reason for the
                // refusal.
                FixtureLock lock_a(a);
                listOf(referenced).incRef();
            }
            EXPECT_EQ(
                test::messageOf<InputException>([&] { listOf(holder).append(lock, Obj::fromBorrowed(referenced)); }),
                "List referenced in its prefix cannot be moved to another fixture");
            EXPECT_EQ(listOf(full).getFixture().get(), a.get());
            // Only the empty list was taken in; the two refused appends added nothing to the
            // holder.
            EXPECT_EQ(listOf(holder).size(), 1u);
        }

        TEST_F(StoredListTest, TheCollectorAndTheDetachTableKnowTheList)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            const auto &state = *GC0::getGlobalSharedState();
            EXPECT_EQ(state.getTypeInfo(List::m_gc_ops_id).m_storage_class, StorageClass::TVX_LIST);
            EXPECT_LT(List::m_gc_ops_id, Tuple::m_gc_ops_id);
            // The collector may already know other objects, so the test counts from the present
            // size: one more for the new list, and back to this number at the end.
            const std::size_t registered = fixture->getGC0()->size();
            {
                PyRef wrapper(makeList(fixture, "[1, 2]"));
                EXPECT_EQ(fixture->getGC0()->size(), registered + 1);
                // Detaching gives up only what is cached. The items are then read again from
                // storage through the same wrapper, so it still prints in full.
                detachObject<PyToolkit>(bindings::TypeId::TVX_LIST, wrapper);
                EXPECT_EQ(test::nativeRepr(wrapper), "[1, 2]");
            }
            // No member refers to the list and its wrapper's scope has ended. Once the cache is
            // emptied too, the list has to leave the collector's register.
            fixture->getLangCache().clear(true, false);
            EXPECT_EQ(fixture->getGC0()->size(), registered);
        }

        // Making the new item runs Python code (the tzinfo's utcoffset of an aware
        // datetime in it) that pops items: the index is checked against the list
        // as that code left it, the item it replaces is the one there then, and
        // every item goes back to the allocator once.
        TEST_F(StoredListTest, PythonCodeThatPopsWhileTheItemIsMadeIsSeenByTheIndexCheck)
        {
            test::TempDir dir {"tvx-list-hook"};
            test::CollectionWorkspace ws(dir.path().string());
            auto fixture = ws.open("a");
            test::OffsetHook hook;
            PyRef when(hook.datetime());
            // The datetime becomes a global of __main__ so that evaluated expressions can name it.
            // The module reference is borrowed and needs no release.
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "hooked_when", when), 0);
            struct Case
            {
                const char *m_name;
                std::vector<std::uint64_t> m_pops;
                // An empty text means that setItem succeeds.
                const char *m_error;
                const char *m_expected;
            };
            const Case cases[] = {
                {"two from the end", {3, 2}, "Index out of range: 2\n", "[[0], [1]]"},
                {"the replaced one", {2}, "", "[[0], [1], [hooked_when]]"},
                {"one before it", {0}, "", "[[3], [1], [hooked_when]]"},
            };
            // Taken before the first list is made. Each round destroys its list and has to come
            // back to this same number.
            const std::uint64_t baseline = test::freeRoom(*fixture);
            for (const Case &each : cases) {
                SCOPED_TRACE(each.m_name);
                PyObject *wrapper = makeList(fixture, "[[0], [1], [2], [3]]");
                ASSERT_TRUE(wrapper);
                List &list = listOf(wrapper);
                // The hook runs inside setItem, while the new item is being made. Pops of 3 and 2
                // leave two items, so index 2 is refused. A pop of 2 moves [3] there, and that is
                // what gets replaced. A pop of 0 moves [3] to the front, and the [2] still at
                // index 2 is replaced.
                hook.arm([&] {
                    FixtureLock lock(fixture);
                    for (const std::uint64_t index : each.m_pops) {
                        list.pop(lock, index);
                    }
                });
                PyRef value(test::pyEval("[hooked_when]"));
                std::string error;
                try {
                    FixtureLock lock(fixture);
                    list.setItem(lock, 2, value);
                } catch (const IndexException &e) {
                    error = e.getDesc();
                }
                // The hook must have fired; otherwise the pops never happened and the case tested
                // nothing.
                EXPECT_FALSE(hook.armed());
                EXPECT_EQ(error, each.m_error);
                PyRef native(test::toNative(wrapper));
                PyRef expected(test::pyEval(each.m_expected));
                EXPECT_EQ(PyObject_RichCompareBool(native, expected, Py_EQ), 1) << repr(native);
                // The address is read while the wrapper is still alive. Cache entry and reference
                // both have to go before the measurement, which is why the wrapper is a plain
                // pointer released by hand and not a PyRef that would last to the end of the
                // round.
                fixture->getLangCache().erase(list.getAddress());
                Py_DECREF(wrapper);
                EXPECT_EQ(test::freeRoom(*fixture), baseline);
            }
            // The global would otherwise keep the datetime alive after the hook it belongs to has
            // gone.
            test::pyExec("del hooked_when\n");
        }
    }
}
