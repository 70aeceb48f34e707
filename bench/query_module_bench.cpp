// Query results through the module, beside the Python containers a program
// would otherwise keep: walking find(T) over 100,000 stored objects that the
// language cache holds, beside walking a list of the same objects; and len() of
// find("a", "b") over 1,000,000 objects tagged both, beside len() of the
// intersection of two Python sets of 1,000,000 ints. One read/write prefix
// without autocommit; each case builds its data on first use.

#include <Python.h>

#include <cstdint>
#include <string>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"

namespace tvx::bench
{

    namespace
    {

        const char *const SETUP = R"(
import tarvex

class _Walked:
    def __init__(self, value):
        self.value = value

Walked = tarvex._wrap_memo_type(_Walked, id="bench.Walked", py_init_vars=["value"])

class _Counted:
    pass

Counted = tarvex._wrap_memo_type(_Counted, id="bench.Counted", no_default_tags=True)

def walk(iterable):
    for item in iterable:
        pass
)";

        // 100,000 objects, kept in `walked` (so the language cache holds them).
        const char *const WALK_DATA = R"(
WALKED = 100_000
walked = [Walked(i) for i in range(WALKED)]
tarvex.commit()
walk_result = tarvex.find(Walked)
assert len(walk_result) == len(walked)
)";

        // 1,000,000 objects tagged "a" and "b", dropped once tagged, committed in
        // batches (one transaction of them all grows slow); two sets of 1,000,000
        // ints overlapping in full.
        const char *const COUNT_DATA = R"(
for batch in range(10):
    for i in range(100_000):
        tarvex.tags(Counted()).add("a", "b")
    tarvex.commit()
set_a = set(range(1_000_000))
set_b = set(range(1_000_000))
assert len(tarvex.find("a", "b")) == 1_000_000
)";

        struct Module
        {
            ScratchDir m_dir;
            bool m_ok = false;
            bool m_walk_ready = false;
            bool m_count_ready = false;
            PyObject *m_main = nullptr;

            Module()
            {
                startPython();
                // Another file's cases may have made the workspace already, with
                // a language cache too small to hold the walked objects.
                const std::string init = "try:\n    tarvex._init(path='" + m_dir.path() +
                                         "', config={'lang_cache_size': 1 << 18})\nexcept Exception:\n    pass\n"
                                         "tarvex.open('qbench', autocommit=False)\n"
                                         "LANG_CACHE_OK = tarvex.get_config()['lang_cache_size'] >= 1 << 18\n";
                m_ok = PyRun_SimpleString(SETUP) == 0 && PyRun_SimpleString(init.c_str()) == 0;
                m_main = PyImport_AddModule("__main__");
                PyObject *cache_ok = m_ok ? PyObject_GetAttrString(m_main, "LANG_CACHE_OK") : nullptr;
                m_lang_cache_ok = cache_ok == Py_True;
                Py_XDECREF(cache_ok);
            }

            bool m_lang_cache_ok = false;
        };

        Module *module(benchmark::State &state)
        {
            static Module instance;
            if (!instance.m_ok) {
                state.SkipWithError("the module could not be set up");
                return nullptr;
            }
            if (!instance.m_lang_cache_ok) {
                state.SkipWithError("another case made the workspace with a small language cache: run the "
                                    "query_module cases alone (--benchmark_filter=query_module)");
                return nullptr;
            }
            return &instance;
        }

        bool prepare(benchmark::State &state, bool Module::*ready, const char *code, Module *&m)
        {
            m = module(state);
            if (!m) {
                return false;
            }
            if (!(m->*ready)) {
                if (PyRun_SimpleString(code) != 0) {
                    state.SkipWithError("the data could not be made");
                    return false;
                }
                m->*ready = true;
            }
            return true;
        }

        // One walk per iteration, as a program writes it (a for loop in a
        // function); the walk's items count as ops.
        void walk(benchmark::State &state, const char *loop)
        {
            Module *m = nullptr;
            if (!prepare(state, &Module::m_walk_ready, WALK_DATA, m)) {
                return;
            }
            PyObject *code = Py_CompileString(loop, "<bench>", Py_eval_input);
            PyObject *globals = PyModule_GetDict(m->m_main);
            PyObject *size = PyDict_GetItemString(globals, "WALKED");
            const std::int64_t items = size ? PyLong_AsLongLong(size) : 0;
            for (auto _ : state) {
                PyObject *done = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
                if (!done) {
                    PyErr_Print();
                    state.SkipWithError("the walk failed");
                    break;
                }
                Py_DECREF(done);
            }
            Py_XDECREF(code);
            countOps(state, state.iterations() * items);
        }

        // len() of one expression per iteration.
        void measure(benchmark::State &state, const char *expression)
        {
            Module *m = nullptr;
            if (!prepare(state, &Module::m_count_ready, COUNT_DATA, m)) {
                return;
            }
            PyObject *code = Py_CompileString(expression, "<bench>", Py_eval_input);
            PyObject *globals = PyModule_GetDict(m->m_main);
            for (auto _ : state) {
                PyObject *value = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
                if (!value) {
                    PyErr_Print();
                    state.SkipWithError("the count failed");
                    break;
                }
                benchmark::DoNotOptimize(PyLong_AsLongLong(value));
                Py_DECREF(value);
            }
            Py_XDECREF(code);
            countOps(state, state.iterations());
        }

        void unitMillis(benchmark::internal::Benchmark &b) { b.Unit(benchmark::kMillisecond); }

        const bool registered =
            addPair(
                "query_module.walk_find_type", "find(T)",
                [](benchmark::State &s) { walk(s, "walk(walk_result)"); }, "list",
                [](benchmark::State &s) { walk(s, "walk(walked)"); }) &&
            addPair(
                "query_module.len_and_of_two_tags", "len(find(a, b))",
                [](benchmark::State &s) { measure(s, "len(tarvex.find('a', 'b'))"); }, "len(set & set)",
                [](benchmark::State &s) { measure(s, "len(set_a & set_b)"); }, unitMillis);

    }

}
