// Reading an int field of an embedded view (an immutable instance stored inline
// in its root) through the module, beside reading a stored int member of a
// mutable memo instance: both PyObject_GetAttr, a read/write prefix, no section.

#include <Python.h>

#include <string>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/Memo.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"

namespace tvx::bench
{

    namespace
    {

        // Times reading the attribute x from an embedded view and from a memo instance. A C
        // function exposed to Python as bench_immutable turns plain classes into immutable memo
        // types, and the SETUP script uses it for the point and root types. A second script then
        // builds a root around a point, assigns it to a memo and takes root.inner as the view.
        // Views keeps the two objects for the whole run, and readFrom reads either one through a
        // member pointer.
        constexpr int OPS = 1000;

        // The module makes no immutable memo type: one is made here over a class.
        PyObject *makeImmutable(PyObject *, PyObject *args)
        {
            // Both results are borrowed from the arguments: cls is not released here, and name
            // points into the buffer of the string passed in. The "O!" format rejects a first
            // argument that is not a type.
            PyObject *cls = nullptr;
            const char *name = nullptr;
            if (!PyArg_ParseTuple(args, "O!s", &PyType_Type, &cls, &name)) {
                return nullptr;
            }
            PyTypeObject *type = python::PyMemoType_FromSpec<object_model::ObjectImmutableImpl>(
                reinterpret_cast<PyTypeObject *>(cls), python::PyTypeManager::getPooledString(name), false);
            if (!type) {
                return nullptr;
            }
            // The new type is made known to the type manager before Python code gets it and can
            // create instances.
            python::PyToolkit::getTypeManager().addMemoType(
                type, nullptr,
                python::MemoTypeDecoration(PyImport_AddModule("__main__"), nullptr, nullptr, nullptr, {}, {}, nullptr,
                                           {}));
            return reinterpret_cast<PyObject *>(type);
        }

        // PyCFunction_New keeps a pointer to this definition rather than a copy, so it must live
        // as long as the function object.
        PyMethodDef immutable_def = {"bench_immutable", makeImmutable, METH_VARARGS, nullptr};

        // Needs bench_immutable in __main__ already. _fields serves as __init__ for both immutable
        // classes and sets one attribute per keyword, so BenchPoint(x=1, y=2) gets x and y.
        const char *const SETUP = R"(
import tarvex

def _fields(self, **values):
    for name, value in values.items():
        setattr(self, name, value)

class _Point:
    __module__ = 'benchembedded'
    __init__ = _fields

class _Root:
    __module__ = 'benchembedded'
    __init__ = _fields

class _Holder:
    def __init__(self):
        self.x = 1

import sys, types
sys.modules['benchembedded'] = types.ModuleType('benchembedded')
_Holder.__module__ = 'benchembedded'
BenchPoint = bench_immutable(_Point, 'benchembedded.BenchPoint')
BenchRoot = bench_immutable(_Root, 'benchembedded.BenchRoot')
BenchHolder = tarvex._wrap_memo_type(_Holder, id="bench.EmbeddedHolder", no_default_tags=True)
)";

        struct Views
        {
            PyObject *m_view = nullptr;
            PyObject *m_memo = nullptr;
            PyObject *m_x = nullptr;
            // Stays false on each early return of the constructor, which is how views() learns of
            // a failure.
            bool m_ok = false;
            ScratchDir m_dir;

            Views()
            {
                startPython();
                // One interned string is used for each read, so making the name is not timed.
                m_x = PyUnicode_InternFromString("x");
                PyObject *main = PyImport_AddModule("__main__");
                PyObject *function = PyCFunction_New(&immutable_def, nullptr);
                if (!function || PyObject_SetAttrString(main, "bench_immutable", function) < 0) {
                    return;
                }
                // The module attribute holds its own reference by now, so the local one can go.
                Py_DECREF(function);
                // Another case of this run may have made the process's workspace.
                const std::string init = "try:\n    tarvex._init(path='" + m_dir.path() +
                                         "', config={'autocommit': False})\nexcept RuntimeError:\n    pass\n"
                                         "tarvex.open('pe')\n"
                                         "memo = BenchHolder()\n"
                                         "root = BenchRoot(inner=BenchPoint(x=1, y=2), n=3)\n"
                                         "memo.root = root\n"
                                         "view = root.inner\n";
                // SETUP goes first because init uses the types it defines and the tarvex name it
                // imports; both scripts share the namespace of __main__.
                if (PyRun_SimpleString(SETUP) != 0 || PyRun_SimpleString(init.c_str()) != 0) {
                    return;
                }
                m_view = PyObject_GetAttrString(main, "view");
                m_memo = PyObject_GetAttrString(main, "memo");
                m_ok = m_view && m_memo;
            }
        };

        Views *views(benchmark::State &state)
        {
            // Later calls reuse this instance, whether or not its set-up succeeded.
            static Views instance;
            if (!instance.m_ok) {
                state.SkipWithError("the embedded view could not be set up");
                return nullptr;
            }
            return &instance;
        }

        void readFrom(benchmark::State &state, PyObject *Views::*which)
        {
            Views *v = views(state);
            if (!v) {
                return;
            }
            PyObject *obj = v->*which;
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    // Gives a new reference, released in the same turn. x is 1 in both objects, so
                    // the two sides fetch equal values.
                    PyObject *value = PyObject_GetAttr(obj, v->m_x);
                    benchmark::DoNotOptimize(value);
                    Py_XDECREF(value);
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        // Both lambdas lead to the same loop and differ only in the member they name.
        const bool registered = addPair(
            "embedded.get_field", "embedded view getattr", [](benchmark::State &state) { readFrom(state, &Views::m_view); },
            "stored member getattr", [](benchmark::State &state) { readFrom(state, &Views::m_memo); });

    }

}
