// The stored list through the module beside a Python list of the same 100,000
// ints: hot item reads by int subscript, in order (as a loop over range(len(l))
// reads them) and at random positions, the same in-order reads from a Python
// loop, and appends of ints closed by a commit (a read/write prefix without
// autocommit).

#include <Python.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"

namespace tvx::bench
{

    namespace
    {

        // Compares a stored list with a Python list, both made once from the same range by a
        // script run in __main__. The registered lambdas pass a pointer to a member of Lists, so
        // one body serves both sides and they differ only in the object reached. Each body first
        // calls lists(), which builds the shared instance on the first call and returns null if
        // that failed. The bodies then do OPS operations per iteration, with the index objects for
        // direct reads and the values for appends made before any timing.
        constexpr int OPS = 1000;
        constexpr long ITEMS = 100000;

        // Holds one reference to each Python object the bodies use and never gives them back, so
        // the bodies can use the pointers without counting.
        struct Lists
        {
            PyObject *m_stored = nullptr;
            PyObject *m_native = nullptr;
            PyObject *m_commit = nullptr;
            PyObject *m_read_in_loop = nullptr;
            // Random positions, and every position in order.
            std::vector<PyObject *> m_keys;
            std::vector<PyObject *> m_positions;
            // Stays false on an early return from the constructor, and turns true only once both
            // lists and both callables were found.
            bool m_ok = false;
            ScratchDir m_dir;

            Lists()
            {
                startPython();
                // Another case may have made the process's workspace already.
                const std::string setup = "import tarvex\n"
                                          "try:\n"
                                          "    tarvex._init(path='" +
                                          m_dir.path() +
                                          "', config={'autocommit': False})\n"
                                          "except RuntimeError:\n"
                                          "    pass\n"
                                          "tarvex.open('bench_lists')\n"
                                          "stored_list = tarvex.list(range(" +
                                          std::to_string(ITEMS) +
                                          "))\n"
                                          "native_list = list(range(" +
                                          std::to_string(ITEMS) +
                                          "))\n"
                                          "def read_in_loop(l, start):\n"
                                          "    for i in range(start, start + " +
                                          std::to_string(OPS) +
                                          "):\n"
                                          "        l[i]\n";
                // The script runs in __main__, which is why its names can be fetched as attributes
                // of that module below. If _init raises RuntimeError, the script goes on with the
                // workspace that exists, and this object's directory and config are not applied.
                if (PyRun_SimpleString(setup.c_str()) != 0) {
                    return;
                }
                // A borrowed reference, so it is not released, unlike the one
                // PyImport_ImportModule returns below.
                PyObject *main = PyImport_AddModule("__main__");
                m_stored = PyObject_GetAttrString(main, "stored_list");
                m_native = PyObject_GetAttrString(main, "native_list");
                m_read_in_loop = PyObject_GetAttrString(main, "read_in_loop");
                PyObject *tarvex = PyImport_ImportModule("tarvex");
                m_commit = tarvex ? PyObject_GetAttrString(tarvex, "commit") : nullptr;
                Py_XDECREF(tarvex);
                // The fixed seed gives the same positions in every run, and both lists are read
                // with the same keys. The upper bound is inclusive, hence ITEMS - 1; a position
                // may occur twice.
                std::mt19937 random(42);
                std::uniform_int_distribution<long> index(0, ITEMS - 1);
                for (int i = 0; i < OPS; ++i) {
                    m_keys.push_back(PyLong_FromLong(index(random)));
                }
                // Made ahead so that the in-order reads do not time the creation of ints.
                for (long i = 0; i < ITEMS; ++i) {
                    m_positions.push_back(PyLong_FromLong(i));
                }
                m_ok = m_stored && m_native && m_commit && m_read_in_loop;
            }
        };

        // Made on first use, kept (with the interpreter lock held) until exit.
        Lists *lists(benchmark::State &state)
        {
            // Constructed once even when setting up fails: later calls find m_ok still false and
            // skip their case too, without a second try.
            static Lists instance;
            if (!instance.m_ok) {
                PyErr_Print();
                state.SkipWithError("the lists could not be set up");
                return nullptr;
            }
            return &instance;
        }

        // OPS reads per iteration; in order, each iteration goes on where the
        // last one stopped.
        void readItems(benchmark::State &state, PyObject *Lists::*which, bool in_order)
        {
            Lists *l = lists(state);
            if (!l) {
                return;
            }
            PyObject *list = l->*which;
            // Counts on across iterations: the first reads positions 0 to 999, the second 1000 to
            // 1999, and after 100 iterations the remainder brings it back to 0.
            std::size_t next = 0;
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    // The random case reads the same OPS keys again in each iteration; m_keys
                    // holds exactly OPS of them, so i stays in range.
                    PyObject *key = in_order ? l->m_positions[next++ % ITEMS] : l->m_keys[i];
                    PyObject *item = PyObject_GetItem(list, key);
                    benchmark::DoNotOptimize(item);
                    Py_XDECREF(item);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // OPS reads by a Python function's loop, going on where the last call stopped.
        void readInLoop(benchmark::State &state, PyObject *Lists::*which)
        {
            Lists *l = lists(state);
            if (!l) {
                return;
            }
            long start = 0;
            for (auto _ : state) {
                // The "l" in the format reads a C long, so start must keep that type.
                PyObject *done = PyObject_CallFunction(l->m_read_in_loop, "Ol", l->*which, start);
                if (!done) {
                    PyErr_Print();
                    state.SkipWithError("the loop failed");
                    return;
                }
                Py_DECREF(done);
                // Keeps start + OPS within the list. From 98000 the next value is 99000 % 99000 =
                // 0, so the highest index read is 98999.
                start = (start + OPS) % (ITEMS - OPS);
            }
            countOps(state, state.iterations() * OPS);
        }

        // OPS appends, then a commit for the stored list; the Python list is
        // trimmed back so that both stay at their size.
        void appendItems(benchmark::State &state, PyObject *Lists::*which, bool commit)
        {
            Lists *l = lists(state);
            if (!l) {
                return;
            }
            PyObject *list = l->*which;
            // The bound method is looked up once, outside the timing. It is an owned reference, so
            // the early return in the loop has to release it as well.
            PyObject *append = PyObject_GetAttrString(list, "append");
            for (auto _ : state) {
                for (PyObject *key : l->m_keys) {
                    PyObject *done = PyObject_CallOneArg(append, key);
                    if (!done) {
                        PyErr_Print();
                        state.SkipWithError("append failed");
                        Py_DECREF(append);
                        return;
                    }
                    Py_DECREF(done);
                }
                if (commit) {
                    // Part of the timing: one commit is shared by 1000 appends.
                    PyObject *done = PyObject_CallNoArgs(l->m_commit);
                    Py_XDECREF(done);
                } else {
                    // A null replacement deletes the slice, here taking the list from 101,000
                    // items back to 100,000. PyList_GET_SIZE does not check its argument, so this
                    // branch must only be given a real Python list.
                    PyList_SetSlice(list, ITEMS, PyList_GET_SIZE(list), nullptr);
                }
            }
            Py_DECREF(append);
            countOps(state, state.iterations() * OPS);
        }

        // The && chain adds a pair only if addPair returned true for the one before it. The
        // initialiser runs for this side effect.
        const bool registered =
            addPair(
                "module.list_getitem", "List",
                [](benchmark::State &s) { readItems(s, &Lists::m_stored, true); }, "list",
                [](benchmark::State &s) { readItems(s, &Lists::m_native, true); }) &&
            addPair(
                "module.list_getitem_random", "List",
                [](benchmark::State &s) { readItems(s, &Lists::m_stored, false); }, "list",
                [](benchmark::State &s) { readItems(s, &Lists::m_native, false); }) &&
            addPair(
                "module.list_getitem_loop", "List",
                [](benchmark::State &s) { readInLoop(s, &Lists::m_stored); }, "list",
                [](benchmark::State &s) { readInLoop(s, &Lists::m_native); }) &&
            addPair(
                "module.list_append_commit", "List",
                [](benchmark::State &s) { appendItems(s, &Lists::m_stored, true); }, "list",
                [](benchmark::State &s) { appendItems(s, &Lists::m_native, false); });

    }

}
