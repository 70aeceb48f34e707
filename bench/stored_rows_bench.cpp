// Rows of three attributes (int, str, float) through the module, beside plain
// Python instances with __slots__: making rows and committing them, changing
// every 10th row and committing, and
// walking stored rows that Python no longer holds (each row's wrapper is made
// anew from its record), and reading an attribute of a row of a read-only prefix
// beside one of a read/write prefix. Prefixes of their own, without autocommit.

#include <Python.h>

#include <string>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"

namespace tvx::bench
{

    namespace
    {

        // Length of both lists make_rows builds, and the operations one walk counts. The change
        // cases count ROWS / 10 = 1000, because rows[::10] takes indices 0, 10 and so on up to
        // 9990. Keep it a multiple of 10: with 10005 the slice would change 1001 rows while the
        // count said 1000.
        constexpr int ROWS = 10000;
        // Rows in one timed batch. addCommit passes it to the Python function as n and multiplies
        // the iterations by it, so one iteration counts as 1000 operations.
        constexpr int BATCH = 1000;

        // Runs in __main__, where the functions share rows, plain_rows, batch, frozen_row and
        // open_row as globals and where call finds them by name. make_rows has to run first, since
        // the change and walk functions read its lists. The assert in walk_stored is only a lower
        // bound, because make_read_only_row stores further Row objects that a find may return as
        // well.
        const char *const SETUP = R"(
import tarvex

class _Row:
    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c

Row = tarvex._wrap_memo_type(_Row, id="bench.Row", py_init_vars=["a", "b", "c"])

class PlainRow:
    __slots__ = ("a", "b", "c")

    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c

def make_rows(n):
    global rows, plain_rows
    tarvex.open("rows")
    rows = [Row(i, f"item {i}", i * 0.5) for i in range(n)]
    # A tag of their own keeps the rows once Python lets them go.
    for x in rows:
        tarvex.tags(x).add("kept")
    plain_rows = [PlainRow(i, f"item {i}", i * 0.5) for i in range(n)]
    tarvex.commit()

def change_tenth_and_commit():
    for x in rows[::10]:
        x.a = x.a + 1
    tarvex.commit()

def change_tenth_plain():
    for x in plain_rows[::10]:
        x.a = x.a + 1

def release_rows():
    global rows
    rows = None
    tarvex.commit()

def walk_stored():
    # A commit (with nothing to write) empties the language cache: each row's
    # wrapper is made again.
    tarvex.commit()
    n = 0
    for x in tarvex.find(Row):
        n += 1
    assert n >= len(plain_rows), n
    return n

def make_read_only_row():
    # A row of a prefix this process then opens read-only, and one of a
    # read/write prefix: reads of the first check whether a refresh is due.
    global frozen_row, open_row
    tarvex.open("frozen")
    row = Row(1, "one", 1.0)
    tarvex.tags(row).add("kept")
    uid = tarvex.uuid(row)
    tarvex.commit()
    del row
    tarvex.close("frozen")
    tarvex.open("frozen", "r")
    frozen_row = tarvex.fetch(uid)
    tarvex.open("rows")
    open_row = Row(1, "one", 1.0)
    tarvex.tags(open_row).add("kept")

def read_frozen():
    x = frozen_row
    for _ in range(1000):
        x.a

def read_open():
    x = open_row
    for _ in range(1000):
        x.a

def add_and_commit(n):
    global batch
    batch = [Row(i, f"item {i}", i * 0.5) for i in range(n)]
    tarvex.commit()

def drop_batch():
    global batch
    batch = None
    tarvex.commit()

def add_plain(n):
    global batch
    batch = [PlainRow(i, f"item {i}", i * 0.5) for i in range(n)]

def drop_plain():
    global batch
    batch = None

def walk_plain():
    n = 0
    for x in plain_rows:
        n += 1
    return n
)";

        // State shared by the cases here: one workspace directory, one run of the Python setup and
        // the record of whether the Python list of rows was let go.
        struct Rows
        {
            // Its path is pasted between single quotes into Python source, so it must hold no
            // quote or backslash.
            ScratchDir m_dir;
            // True only when both scripts ran without an exception. The struct is built once, so a
            // failed setup is not tried again: later cases find false here and skip.
            bool m_ok = false;
            // Set after release_rows has succeeded, so a failed release is tried again by the next
            // walk.
            bool m_released = false;

            Rows()
            {
                // Has to come before PyRun_SimpleString, which needs a running interpreter.
                startPython();
                // Another case of this run may have made the process's workspace.
                const std::string init = "try:\n    tarvex._init(path='" + m_dir.path() +
                                         "', config={'autocommit': False})\nexcept RuntimeError:\n    pass\n"
                                         "make_rows(" + std::to_string(ROWS) + ")\nmake_read_only_row()\n";
                // SETUP only defines things, and init then calls them, so the order is fixed and
                // && keeps init from running after a failed SETUP. PyRun_SimpleString prints an
                // exception itself and returns -1, which leaves no error pending for the cases.
                m_ok = PyRun_SimpleString(SETUP) == 0 && PyRun_SimpleString(init.c_str()) == 0;
            }
        };

        // Made on first use, kept (with the interpreter lock held) until exit.
        Rows *rows(benchmark::State &state)
        {
            static Rows instance;
            if (!instance.m_ok) {
                state.SkipWithError("the rows could not be made");
                return nullptr;
            }
            return &instance;
        }

        // Calls a function of __main__ without arguments and drops its result. A missing name and
        // a raised exception both leave done null, so they end alike: the traceback is printed,
        // the case is skipped with the function's name as its message, and false tells the caller
        // to stop.
        bool call(benchmark::State &state, const char *name)
        {
            // PyImport_AddModule gives a borrowed reference, so only fn is released here. The
            // lookup by name is repeated on each call and is part of the time repeat measures.
            PyObject *fn = PyObject_GetAttrString(PyImport_AddModule("__main__"), name);
            PyObject *done = fn ? PyObject_CallNoArgs(fn) : nullptr;
            Py_XDECREF(fn);
            if (!done) {
                PyErr_Print();
                state.SkipWithError(name);
                return false;
            }
            Py_DECREF(done);
            return true;
        }

        // Times whole calls of one Python function. ops_per_call must match the work inside it, as
        // nothing checks it: read_open loops 1000 times, so 50 iterations count as 50,000 reads.
        void repeat(benchmark::State &state, const char *name, std::int64_t ops_per_call)
        {
            // Builds the shared rows if no case has yet, ahead of the loop and so off the clock.
            if (!rows(state)) {
                return;
            }
            for (auto _ : state) {
                if (!call(state, name)) {
                    return;
                }
            }
            countOps(state, state.iterations() * ops_per_call);
        }

        // Each batch is made and committed on the clock; letting it go (its rows
        // dropped and that committed) is not timed.
        void addCommit(benchmark::State &state, const char *add, const char *drop)
        {
            if (!rows(state)) {
                return;
            }
            PyObject *main = PyImport_AddModule("__main__");
            // Looked up once before the loop, so that the timed part is the call alone.
            PyObject *add_fn = PyObject_GetAttrString(main, add);
            PyObject *drop_fn = PyObject_GetAttrString(main, drop);
            PyObject *count = PyLong_FromLong(BATCH);
            if (!add_fn || !drop_fn || !count) {
                PyErr_Print();
                state.SkipWithError(add);
            } else {
                for (auto _ : state) {
                    PyObject *done = PyObject_CallOneArg(add_fn, count);
                    // From here on done is only compared with null, never followed.
                    Py_XDECREF(done);
                    state.PauseTiming();
                    // Skipped when the add failed, so that its exception is still pending for
                    // PyErr_Print below.
                    PyObject *dropped = done ? PyObject_CallNoArgs(drop_fn) : nullptr;
                    Py_XDECREF(dropped);
                    state.ResumeTiming();
                    if (!done || !dropped) {
                        PyErr_Print();
                        state.SkipWithError(add);
                        // Leaves by break and not by return, so that the three references are
                        // still released below.
                        break;
                    }
                }
            }
            Py_XDECREF(count);
            Py_XDECREF(drop_fn);
            Py_XDECREF(add_fn);
            countOps(state, state.iterations() * BATCH);
        }

        // The walks run after the change cases: releasing the rows leaves them to
        // the store, found again through their type.
        void walk(benchmark::State &state, const char *name)
        {
            Rows *r = rows(state);
            if (!r) {
                return;
            }
            // Done once per process, by whichever walk comes first, the plain one included.
            // Afterwards rows is None in Python, so change_tenth_and_commit can no longer run;
            // plain_rows is left as it was.
            if (!r->m_released) {
                if (!call(state, "release_rows")) {
                    return;
                }
                r->m_released = true;
            }
            repeat(state, name, ROWS);
        }

        // Initialising this constant registers the cases before main runs. The change pair must
        // stay ahead of the walk pair, which gives the rows away. The names have to match the
        // functions in SETUP: a wrong one compiles and shows only as a skipped case.
        const bool registered =
            addPair(
                "rows.add_commit", "memo + commit",
                [](benchmark::State &s) { addCommit(s, "add_and_commit", "drop_batch"); }, "plain",
                [](benchmark::State &s) { addCommit(s, "add_plain", "drop_plain"); }) &&
            addPair(
                "rows.change_tenth_commit", "memo + commit",
                [](benchmark::State &s) { repeat(s, "change_tenth_and_commit", ROWS / 10); }, "plain",
                [](benchmark::State &s) { repeat(s, "change_tenth_plain", ROWS / 10); }) &&
            addPair(
                "rows.walk_unloaded", "find(Row), new wrappers",
                [](benchmark::State &s) { walk(s, "walk_stored"); }, "plain list",
                [](benchmark::State &s) { walk(s, "walk_plain"); }) &&
            addPair(
                "rows.getattr_read_only", "read-only prefix", [](benchmark::State &s) { repeat(s, "read_frozen", 1000); },
                "read/write prefix", [](benchmark::State &s) { repeat(s, "read_open", 1000); });

    }

}
