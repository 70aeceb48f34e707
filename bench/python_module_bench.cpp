// Memo attribute reads and writes through the module, beside a plain Python
// instance's (and a loaded persistent.Persistent's when that package imports):
// a read/write prefix without autocommit, no section open.

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"

namespace tvx::bench
{

    namespace
    {

        // Times attribute access, construction and commits by calling the Python C API on objects
        // that scripts create in __main__. Module runs the first scripts and keeps pointers to the
        // results; Walked adds two long lists later and needs the names Module's scripts defined,
        // so module() has to succeed before it is built. The cases choose their object through
        // pointers to members, which lets one loop serve both halves of a pair. The objects are
        // shared by the cases, so values written by one case are still there in the next.
        constexpr int OPS = 1000;

        // Defines the names that the later scripts and the C++ code look up in __main__. 10**12
        // does not fit in 32 bits, which sets `big` apart from the small ints beside it. `memo`
        // inside change_and_commit is looked up when the function is called, so it may be created
        // after this script. `pers` is set to None when the import fails, so the name exists
        // either way.
        const char *const SETUP = R"(
import tarvex

class Plain:
    def __init__(self):
        self.x = 1
        self.big = 10**12
        self.y = 2
        self.z = 3

class _Item:
    def __init__(self):
        self.x = 1
        self.big = 10**12
        self.y = 2
        self.z = 3

Item = tarvex._wrap_memo_type(_Item, id="bench.Item", no_default_tags=True)
plain = Plain()

def change_and_commit():
    memo.x += 1
    tarvex.commit()

try:
    import persistent
    class Pers(persistent.Persistent):
        def __init__(self):
            self.x = 1
            self.big = 10**12
    pers = Pers()
except ImportError:
    pers = None
)";

        // Owns references to the script-made objects and to the interned attribute names for the
        // rest of the run. The pointers may be used only when m_ok is true; a failed script leaves
        // the object pointers null.
        struct Module
        {
            PyObject *m_plain = nullptr;
            PyObject *m_memo = nullptr;
            // Py_None when `persistent` does not import. That is no setup failure: the cases that
            // need it skip themselves.
            PyObject *m_pers = nullptr;
            PyObject *m_plain_type = nullptr;
            PyObject *m_memo_type = nullptr;
            PyObject *m_x = nullptr;
            PyObject *m_big = nullptr;
            // The init script gives this attribute to memo and plain but not to pers, so it is
            // read only from those two.
            PyObject *m_s = nullptr;
            PyObject *m_value = nullptr;
            bool m_ok = false;
            // A member, so that the directory object lives as long as the instance whose workspace
            // may be using its path.
            ScratchDir m_dir;

            Module()
            {
                // Has to come first, since the calls below create Python objects.
                startPython();
                // Interned names let a dict lookup match a key by pointer before it compares any
                // characters.
                m_x = PyUnicode_InternFromString("x");
                m_big = PyUnicode_InternFromString("big");
                m_s = PyUnicode_InternFromString("s");
                m_value = PyLong_FromLong(7);
                const std::string &root = m_dir.path();
                // Another case of this run may have made the process's workspace.
                const std::string init = "try:\n    tarvex._init(path=" + quoted(root) +
                                         ", config={'autocommit': False})\nexcept RuntimeError:\n    pass\n"
                                         "tarvex.open('p')\nmemo = Item()\n"
                                         "memo.s = plain.s = 'a string of its own'\n";
                // The order matters: the second script calls Item() and uses `plain`, both made by
                // SETUP, and it does not run if SETUP failed. PyRun_SimpleString prints the
                // exception itself, so leaving m_ok false is enough here.
                if (PyRun_SimpleString(SETUP) != 0 || PyRun_SimpleString(init.c_str()) != 0) {
                    return;
                }
                // A borrowed reference, so it is not released; the attribute lookups below return
                // new references, which the struct keeps.
                PyObject *main = PyImport_AddModule("__main__");
                m_plain = PyObject_GetAttrString(main, "plain");
                m_memo = PyObject_GetAttrString(main, "memo");
                m_pers = PyObject_GetAttrString(main, "pers");
                m_plain_type = PyObject_GetAttrString(main, "Plain");
                m_memo_type = PyObject_GetAttrString(main, "Item");
                // Tests for null only, so a `pers` of None still counts as set up.
                m_ok = m_plain && m_memo && m_pers && m_plain_type && m_memo_type;
            }

            static std::string quoted(const std::string &text) { return "'" + text + "'"; }
        };

        // Made on first use, kept (with the interpreter lock held) until exit.
        Module *module(benchmark::State &state)
        {
            // Built once even if setup fails: later cases see the same false m_ok and skip too,
            // without running the scripts again.
            static Module instance;
            if (!instance.m_ok) {
                state.SkipWithError("the module could not be set up");
                return nullptr;
            }
            return &instance;
        }

        // Times reads of one attribute of one object. Both arguments are pointers to members
        // because the cases are registered before the interpreter exists; they are turned into
        // objects only after module() has returned.
        void readFrom(benchmark::State &state, PyObject *Module::*which, PyObject *Module::*name)
        {
            Module *m = module(state);
            if (!m) {
                return;
            }
            PyObject *obj = m->*which;
            // Only m_pers can be None here, when its package does not import.
            if (obj == Py_None) {
                state.SkipWithError("persistent does not import");
                return;
            }
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    PyObject *value = PyObject_GetAttr(obj, m->*name);
                    benchmark::DoNotOptimize(value);
                    // PyObject_GetAttr returns a new reference, which has to be dropped on each
                    // read. Py_DECREF takes no null, so a case may name only an attribute that its
                    // object has.
                    Py_DECREF(value);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // Stores the same int in `x` again and again, without a commit in the loop.
        // PyObject_SetAttr does not take over the caller's reference, so m_value can be reused for
        // every write.
        void writeTo(benchmark::State &state, PyObject *Module::*which)
        {
            Module *m = module(state);
            if (!m) {
                return;
            }
            PyObject *obj = m->*which;
            if (obj == Py_None) {
                state.SkipWithError("persistent does not import");
                return;
            }
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    if (PyObject_SetAttr(obj, m->m_x, m->m_value) < 0) {
                        // Prints the exception and also clears it, so that the next case does not
                        // start with an error pending.
                        PyErr_Print();
                        state.SkipWithError("assignment failed");
                        return;
                    }
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // Times construction through the type's call, including __init__. Each object is released
        // at once, so the cost of dropping it is part of the result.
        void make(benchmark::State &state, PyObject *Module::*type)
        {
            Module *m = module(state);
            if (!m) {
                return;
            }
            for (auto _ : state) {
                // A tenth of OPS, so 100 objects per iteration; the count passed to countOps uses
                // the same figure.
                for (int i = 0; i < OPS / 10; ++i) {
                    PyObject *obj = PyObject_CallNoArgs(m->*type);
                    if (!obj) {
                        PyErr_Print();
                        state.SkipWithError("construction failed");
                        return;
                    }
                    Py_DECREF(obj);
                }
            }
            countOps(state, state.iterations() * (OPS / 10));
        }

        // With three attributes each, one full walk makes 300,000 reads.
        constexpr int WALKED = 100000;

        // WALKED instances of three attributes (int, str, float), made and committed,
        // and as many plain objects with __slots__, both held from Python. Made on
        // first use: the cases registered before this one run without them.
        struct Walked
        {
            PyObject *m_memos = nullptr;
            PyObject *m_plains = nullptr;
            PyObject *m_names[3] = {};

            Walked()
            {
                // Relies on `tarvex` having been imported into __main__ by SETUP. Item 3, for
                // example, gets a = 3, b = 'item 3' and c = 1.5, in both lists.
                const std::string make = "class _Walked:\n"
                                         "    def __init__(self, a, b, c):\n"
                                         "        self.a = a; self.b = b; self.c = c\n"
                                         "Walked = tarvex._wrap_memo_type(_Walked, id='bench.Walked', "
                                         "py_init_vars=['a', 'b', 'c'], no_default_tags=True)\n"
                                         "class PlainWalked:\n"
                                         "    __slots__ = ('a', 'b', 'c')\n"
                                         "    def __init__(self, a, b, c):\n"
                                         "        self.a = a; self.b = b; self.c = c\n"
                                         "walked = [Walked(i, f'item {i}', i * 0.5) for i in range(" +
                                         std::to_string(WALKED) +
                                         ")]\n"
                                         "tarvex.commit()\n"
                                         "plain_walked = [PlainWalked(i, f'item {i}', i * 0.5) for i in range(" +
                                         std::to_string(WALKED) + ")]\n";
                // On failure both lists stay null, which walkAfter tests before it uses them.
                if (PyRun_SimpleString(make.c_str()) != 0) {
                    return;
                }
                PyObject *main = PyImport_AddModule("__main__");
                // These references keep the lists, and through them every instance, alive until
                // exit.
                m_memos = PyObject_GetAttrString(main, "walked");
                m_plains = PyObject_GetAttrString(main, "plain_walked");
                const char *names[] = {"a", "b", "c"};
                for (int i = 0; i < 3; ++i) {
                    m_names[i] = PyUnicode_InternFromString(names[i]);
                }
            }
        };

        // Every attribute of every held instance, one instance after another (each
        // read reaches an instance the one before did not touch), after `a = a + 1`
        // on every `step`-th instance (none for 0).
        void walkAfter(benchmark::State &state, PyObject *Walked::*which, Py_ssize_t step)
        {
            // Called for its setup, so the pointer is not kept. It has to come before the static
            // below, whose script needs the running interpreter and the imported module.
            if (!module(state)) {
                return;
            }
            // One static shared by all the walk cases, so the lists are made once and increments
            // of `a` carry over between iterations and between cases.
            static Walked walked;
            PyObject *list = walked.*which;
            if (!list) {
                state.SkipWithError("the walked instances could not be made");
                return;
            }
            PyObject *a = walked.m_names[0];
            PyObject *one = PyLong_FromLong(1);
            // The unchecked list macros are enough here: the script builds both objects as lists,
            // and nothing in the loop changes their length.
            const Py_ssize_t size = PyList_GET_SIZE(list);
            for (auto _ : state) {
                // Testing `step` first keeps a step of 0 from looping forever on index 0. With 10
                // the loop visits 0, 10, ... 99990, which is 10,000 updates before the reads.
                for (Py_ssize_t i = 0; step && i < size; i += step) {
                    PyObject *obj = PyList_GET_ITEM(list, i);
                    PyObject *value = PyObject_GetAttr(obj, a);
                    PyObject *next = PyNumber_Add(value, one);
                    PyObject_SetAttr(obj, a, next);
                    // The sum and the old value are both new references; `obj` is borrowed from
                    // the list and must not be released.
                    Py_DECREF(next);
                    Py_DECREF(value);
                }
                for (Py_ssize_t i = 0; i < size; ++i) {
                    PyObject *obj = PyList_GET_ITEM(list, i);
                    for (PyObject *name : walked.m_names) {
                        PyObject *value = PyObject_GetAttr(obj, name);
                        benchmark::DoNotOptimize(value);
                        Py_DECREF(value);
                    }
                }
            }
            Py_DECREF(one);
            // Only the reads are counted, 300,000 per iteration. The updates are timed as well, so
            // with a step their cost is spread over the reads.
            countOps(state, state.iterations() * size * 3);
        }

        void walk(benchmark::State &state, PyObject *Walked::*which) { walkAfter(state, which, 0); }

        // One attribute changed and committed while `held` other instances stay
        // referenced from Python: what a commit costs beyond the change itself.
        void commitOneChange(benchmark::State &state, int held)
        {
            Module *m = module(state);
            if (!m) {
                return;
            }
            // Commits the new instances before the loop starts, so the first timed commit does not
            // have to carry them.
            const std::string make = "held = [Item() for _ in range(" + std::to_string(held) + ")]\ntarvex.commit()\n";
            PyObject *main = PyImport_AddModule("__main__");
            PyObject *change = PyObject_GetAttrString(main, "change_and_commit");
            if (!change || PyRun_SimpleString(make.c_str()) != 0) {
                // `change` is null if its lookup was what failed, hence the X form.
                Py_XDECREF(change);
                state.SkipWithError("the held instances could not be made");
                return;
            }
            for (auto _ : state) {
                PyObject *done = PyObject_CallNoArgs(change);
                if (!done) {
                    PyErr_Print();
                    state.SkipWithError("the commit failed");
                    // Leaves the loop instead of returning, so that the cleanup below still drops
                    // `change` and `held`.
                    break;
                }
                Py_DECREF(done);
            }
            Py_DECREF(change);
            // Untimed. Drops the held instances so that the next case, with a different count,
            // does not run with these still referenced.
            PyRun_SimpleString("del held\ntarvex.commit()\n");
            countOps(state, state.iterations());
        }

        // The && chain registers the pairs in the order written and stops at the first addPair
        // that returns false. The initializer only registers; the interpreter starts when a case
        // first calls module().
        const bool registered =
            addPair(
                "module.getattr_int", "memo",
                [](benchmark::State &s) { readFrom(s, &Module::m_memo, &Module::m_x); }, "plain",
                [](benchmark::State &s) { readFrom(s, &Module::m_plain, &Module::m_x); }) &&
            addPair(
                "module.getattr_int_pers", "memo",
                [](benchmark::State &s) { readFrom(s, &Module::m_memo, &Module::m_x); }, "persistent",
                [](benchmark::State &s) { readFrom(s, &Module::m_pers, &Module::m_x); }) &&
            addPair(
                "module.getattr_large_int", "memo",
                [](benchmark::State &s) { readFrom(s, &Module::m_memo, &Module::m_big); }, "plain",
                [](benchmark::State &s) { readFrom(s, &Module::m_plain, &Module::m_big); }) &&
            addPair(
                "module.getattr_str", "memo",
                [](benchmark::State &s) { readFrom(s, &Module::m_memo, &Module::m_s); }, "plain",
                [](benchmark::State &s) { readFrom(s, &Module::m_plain, &Module::m_s); }) &&
            addPair(
                "module.setattr_int", "memo", [](benchmark::State &s) { writeTo(s, &Module::m_memo); }, "plain",
                [](benchmark::State &s) { writeTo(s, &Module::m_plain); }) &&
            addPair(
                "module.setattr_int_pers", "memo", [](benchmark::State &s) { writeTo(s, &Module::m_memo); },
                "persistent", [](benchmark::State &s) { writeTo(s, &Module::m_pers); }) &&
            addPair(
                "module.commit_one_change", "10000 held", [](benchmark::State &s) { commitOneChange(s, 10000); },
                "10 held", [](benchmark::State &s) { commitOneChange(s, 10); }) &&
            addPair(
                "module.make_3_attrs", "memo", [](benchmark::State &s) { make(s, &Module::m_memo_type); }, "plain",
                [](benchmark::State &s) { make(s, &Module::m_plain_type); }) &&
            // Last: the instances it holds are made once it first runs.
            addPair(
                "module.getattr_walk_held", "memo", [](benchmark::State &s) { walk(s, &Walked::m_memos); },
                "plain __slots__", [](benchmark::State &s) { walk(s, &Walked::m_plains); }) &&
            addPair(
                "module.getattr_walk_updated", "memo",
                [](benchmark::State &s) { walkAfter(s, &Walked::m_memos, 10); }, "plain __slots__",
                [](benchmark::State &s) { walkAfter(s, &Walked::m_plains, 10); });

    }

}
