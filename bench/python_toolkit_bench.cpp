// The cost of a module call's framing (API lock, safe call, release), nested and
// not, and of classifying a value, each beside reading an instance attribute.

#include <Python.h>

#include <cstdlib>

#include "bench_pair.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"

namespace tvx::bench
{

    namespace
    {

        // Compares the framing around a module call, and a type lookup, with a plain attribute
        // read that serves as the yardstick in all three pairs. Each case goes through
        // interpreter() first, which on first use starts Python and creates the instance and name
        // they share. call() is the framed call itself; the two round-trip cases differ only in
        // whether a lock is already held around it.
        constexpr int OPS = 1000;

        struct Interpreter
        {
            PyObject *m_instance = nullptr;
            PyObject *m_name = nullptr;

            Interpreter()
            {
                Py_InitializeEx(0);
                PyRun_SimpleString("class Plain:\n    def __init__(self): self.x = 1\ninstance = Plain()\n");
                m_instance = PyObject_GetAttrString(PyImport_AddModule("__main__"), "instance");
                m_name = PyUnicode_InternFromString("x");
                // Called here so that whatever its first use sets up falls outside the timed
                // loops.
                python::PyToolkit::getTypeManager();
                // A failed script also ends up here, because `instance` is then missing from
                // __main__ and its lookup gives null.
                if (!m_instance || !m_name) {
                    std::abort();
                }
            }
        };

        // Started on first use and left running (and holding its lock) until exit.
        Interpreter &interpreter()
        {
            static Interpreter instance;
            return instance;
        }

        void getAttr(benchmark::State &state)
        {
            auto &py = interpreter();
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    PyObject *value = PyObject_GetAttr(py.m_instance, py.m_name);
                    benchmark::DoNotOptimize(value);
                    Py_DECREF(value);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // The lock is a local, so it is released only after runSafe has produced the result. The
        // body does nothing but return None, which leaves the framing as the cost.
        PyObject *call()
        {
            auto lock = python::PyToolkit::lockPyApi();
            return python::runSafe([]() -> PyObject * { Py_RETURN_NONE; });
        }

        void roundTrip(benchmark::State &state)
        {
            // Only makes sure Python is running; the returned object is not needed.
            interpreter();
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    PyObject *result = call();
                    Py_DECREF(result);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void nestedRoundTrip(benchmark::State &state)
        {
            interpreter();
            // Held across the whole loop, so every lock taken in call() is an inner one.
            auto outer = python::PyToolkit::lockPyApi();
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    PyObject *result = call();
                    Py_DECREF(result);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void typeId(benchmark::State &state)
        {
            auto &py = interpreter();
            // Fetched once, so the loop times the lookup alone.
            auto &manager = python::PyToolkit::getTypeManager();
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    benchmark::DoNotOptimize(manager.tryGetTypeId(py.m_instance));
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        const bool registered = addPair("pytk.call", "lockPyApi+runSafe", roundTrip, "PyObject_GetAttr", getAttr) &&
                                addPair("pytk.nested_call", "nested lockPyApi+runSafe", nestedRoundTrip,
                                        "PyObject_GetAttr", getAttr) &&
                                addPair("pytk.type_id", "tryGetTypeId", typeId, "PyObject_GetAttr", getAttr);

    }

}
