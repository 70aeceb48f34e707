// Hot lookups in the stored dict and set through the module, beside Python's
// own dict and set of the same 100,000 items: a read/write prefix without
// autocommit, every item already stored.

#include <Python.h>

#include <string>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"

namespace tvx::bench
{

    namespace
    {

        // Times key lookups and membership tests that are expected to succeed, on stored
        // containers and on Python's own. One Module instance, built on first use, runs two
        // scripts in __main__ and keeps references to the containers and to the lists of keys and
        // ints they were filled from. getItem and contains walk those lists with a fixed stride
        // and take a member pointer that selects the stored or the native container. A failed
        // set-up or lookup skips the case with an error instead of reporting a count.
        constexpr int OPS = 1000;

        // The native dict and set hold the very objects in keys and ints, so their lookups can
        // match by identity. The ints are 0, 3, 6 and so on up to 299,997, which makes 100,000 of
        // them.
        const char *const SETUP = R"(
import tarvex

keys = ["key-%06d" % i for i in range(100000)]
native_dict = dict.fromkeys(keys, 1)
stored_dict = tarvex.dict(native_dict)
ints = list(range(0, 300000, 3))
native_set = set(ints)
stored_set = tarvex.set(ints)
)";

        struct Module
        {
            PyObject *m_keys = nullptr;
            PyObject *m_ints = nullptr;
            PyObject *m_native_dict = nullptr;
            PyObject *m_stored_dict = nullptr;
            PyObject *m_native_set = nullptr;
            PyObject *m_stored_set = nullptr;
            bool m_ok = false;
            ScratchDir m_dir;

            Module()
            {
                startPython();
                // Another case of this run may have made the process's workspace.
                const std::string init = "import tarvex\ntry:\n    tarvex._init(path='" + m_dir.path() +
                                         "', config={'autocommit': False})\nexcept RuntimeError:\n    pass\n"
                                         "tarvex.open('bench_set_dict')\n";
                // The order matters: init opens the prefix before SETUP makes the stored
                // containers, and a failure in init keeps SETUP from running.
                if (PyRun_SimpleString(init.c_str()) != 0 || PyRun_SimpleString(SETUP) != 0) {
                    return;
                }
                PyObject *main = PyImport_AddModule("__main__");
                m_keys = PyObject_GetAttrString(main, "keys");
                m_ints = PyObject_GetAttrString(main, "ints");
                m_native_dict = PyObject_GetAttrString(main, "native_dict");
                m_stored_dict = PyObject_GetAttrString(main, "stored_dict");
                m_native_set = PyObject_GetAttrString(main, "native_set");
                m_stored_set = PyObject_GetAttrString(main, "stored_set");
                m_ok = m_keys && m_ints && m_native_dict && m_stored_dict && m_native_set && m_stored_set;
            }
        };

        // Made on first use, kept (with the interpreter lock held) until exit.
        Module *module(benchmark::State &state)
        {
            // Built once; after a failure each later call reports the same error without trying
            // again.
            static Module instance;
            if (!instance.m_ok) {
                state.SkipWithError("the module could not be set up");
                return nullptr;
            }
            return &instance;
        }

        // Looks up OPS keys per iteration and carries the position on into the next one.
        void getItem(benchmark::State &state, PyObject *Module::*which)
        {
            Module *m = module(state);
            if (!m) {
                return;
            }
            const Py_ssize_t count = PyList_GET_SIZE(m->m_keys);
            Py_ssize_t at = 0;
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    // PyList_GET_ITEM lends the key, which m_keys keeps alive, while
                    // PyObject_GetItem returns a new reference that is released below.
                    PyObject *value = PyObject_GetItem(m->*which, PyList_GET_ITEM(m->m_keys, at));
                    if (!value) {
                        PyErr_Print();
                        state.SkipWithError("lookup failed");
                        return;
                    }
                    benchmark::DoNotOptimize(value);
                    Py_DECREF(value);
                    // The stride shares no factor with 100,000, so every key is visited once
                    // before one repeats. From 95,028 the next position is 102,947 % 100,000 =
                    // 2,947.
                    at = (at + 7919) % count;
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // Walks the ints as getItem walks the keys, but gets a plain int back, so there is no
        // reference to release.
        void contains(benchmark::State &state, PyObject *Module::*which)
        {
            Module *m = module(state);
            if (!m) {
                return;
            }
            const Py_ssize_t count = PyList_GET_SIZE(m->m_ints);
            Py_ssize_t at = 0;
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    const int found = PySequence_Contains(m->*which, PyList_GET_ITEM(m->m_ints, at));
                    // PySequence_Contains returns 0 for absent and -1 for an error. Both end the
                    // case, since each int tested was put into both sets.
                    if (found != 1) {
                        PyErr_Print();
                        state.SkipWithError("membership test failed");
                        return;
                    }
                    at = (at + 7919) % count;
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // The second pair is added only if addPair returned true for the first.
        const bool registered =
            addPair(
                "collections.dict_getitem_str", "tarvex.dict",
                [](benchmark::State &s) { getItem(s, &Module::m_stored_dict); }, "dict",
                [](benchmark::State &s) { getItem(s, &Module::m_native_dict); }) &&
            addPair(
                "collections.set_contains_int", "tarvex.set",
                [](benchmark::State &s) { contains(s, &Module::m_stored_set); }, "set",
                [](benchmark::State &s) { contains(s, &Module::m_native_set); });

    }

}
