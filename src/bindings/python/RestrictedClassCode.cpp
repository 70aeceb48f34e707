/*
 * Answers whether the innermost Python frame is executing code that belongs to a given type, by
 * looking up the frame's code object in a set gathered from that type. Gathering starts at the
 * dicts along the MRO, reduces descriptors and bound methods to plain functions, and follows each
 * function to its code, closure, wrapped function and nested code. The finished set goes into a
 * process-wide map that takes no lock itself, so callers must serialise access. Matching is by
 * address, which works because gathered objects are kept alive.
 */
#include "bindings/python/RestrictedClassCode.hpp"

#include <Python.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/python/shared_py_object.hpp"

namespace tvx::python
{

    namespace
    {
        using Ref = shared_py_object<PyObject *>;

        // The code objects of one type; each held, so that an address seen here
        // never names another code object later.
        class ClassCode
        {
        public:
            explicit ClassCode(PyTypeObject *type) { collectType(type); }

            bool contains(PyObject *code) const { return m_codes.count(code) != 0; }

        private:
            // Doubles as the visited set for collectCode, so a code object shared by several
            // functions is expanded once.
            std::unordered_set<PyObject *> m_codes;
            // Functions already expanded. Without it, a recursive inner function, whose closure
            // holds the function itself, would be followed forever.
            std::unordered_set<PyObject *> m_seen;
            // Owns what the raw pointers in the two sets above refer to: functions from m_seen and
            // code objects from m_codes.
            std::vector<Ref> m_held;

            // A failing attribute read only means there is nothing more to gather.
            static Ref attr(PyObject *obj, const char *name)
            {
                Ref value(PyObject_GetAttrString(obj, name));
                if (!value) {
                    // A pending error left here would surface in some unrelated later Python call.
                    PyErr_Clear();
                }
                return value;
            }

            bool firstVisit(PyObject *obj)
            {
                if (!m_seen.insert(obj).second) {
                    return false;
                }
                m_held.push_back(Ref::fromBorrowed(obj));
                return true;
            }

            // Reads each type's dict directly, so that descriptors arrive raw: an attribute lookup
            // on the class would already have turned a classmethod into a bound method. Base
            // classes are in the MRO, so inherited methods count as the type's own code.
            void collectType(PyTypeObject *type)
            {
                PyObject *mro = type->tp_mro;
                if (!mro || !PyTuple_Check(mro)) {
                    return;
                }
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
                    PyObject *entry = PyTuple_GET_ITEM(mro, i);
                    if (!PyType_Check(entry)) {
                        continue;
                    }
                    PyObject *dict = reinterpret_cast<PyTypeObject *>(entry)->tp_dict;
                    if (!dict || !PyDict_Check(dict)) {
                        continue;
                    }
                    // Gathering runs no Python code that could change the dict.
                    Py_ssize_t pos = 0;
                    PyObject *key = nullptr;
                    PyObject *value = nullptr;
                    while (PyDict_Next(dict, &pos, &key, &value)) {
                        collectEntry(value);
                    }
                }
            }

            void collectEntry(PyObject *value)
            {
                if (PyFunction_Check(value)) {
                    collectFunction(value);
                } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
                    for (const char *name : {"fget", "fset", "fdel"}) {
                        // An accessor the property lacks reads as None, which passes this test and
                        // is then dropped by collectCallable, being neither function nor method.
                        if (Ref accessor = attr(value, name)) {
                            collectCallable(accessor.get());
                        }
                    }
                } else if (PyObject_TypeCheck(value, &PyClassMethod_Type) ||
                           PyObject_TypeCheck(value, &PyStaticMethod_Type)) {
                    if (Ref function = attr(value, "__func__")) {
                        collectCallable(function.get());
                    }
                }
            }

            // Callables other than functions and bound methods, such as a class instance with
            // `__call__`, are ignored.
            void collectCallable(PyObject *callable)
            {
                if (PyFunction_Check(callable)) {
                    collectFunction(callable);
                } else if (PyMethod_Check(callable)) {
                    collectCallable(PyMethod_GET_FUNCTION(callable));
                }
            }

            // For a method decorated by `def wrapper(*a): return fn(*a)`, the closure of wrapper
            // holds fn, so the code of both ends up in the set. The visit is recorded before
            // anything is followed, which is what ends cycles.
            void collectFunction(PyObject *function)
            {
                if (!firstVisit(function)) {
                    return;
                }
                collectCode(PyFunction_GET_CODE(function));
                if (PyObject *closure = PyFunction_GET_CLOSURE(function); closure && PyTuple_Check(closure)) {
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                        PyObject *cell = PyTuple_GET_ITEM(closure, i);
                        if (PyCell_Check(cell)) {
                            // A cell is empty while its variable is unassigned; the content is a
                            // borrowed reference.
                            if (PyObject *content = PyCell_GET(cell)) {
                                collectCallable(content);
                            }
                        }
                    }
                }
                // Reaches an original function that the wrapper does not keep in its closure.
                if (Ref wrapped = wrappedOf(function)) {
                    collectCallable(wrapped.get());
                }
            }

            // Read from the function's own dict: no attribute code runs.
            static Ref wrappedOf(PyObject *function)
            {
                PyObject *dict = reinterpret_cast<PyFunctionObject *>(function)->func_dict;
                if (!dict || !PyDict_Check(dict)) {
                    return {};
                }
                return Ref::fromBorrowed(PyDict_GetItemString(dict, "__wrapped__"));
            }

            // The code of a lambda or inner function sits among the constants of the code that
            // creates it, so recursing through the constants finds every nesting level. Constants
            // of other kinds are turned away by the check at the top.
            void collectCode(PyObject *code)
            {
                if (!code || !PyCode_Check(code) || !m_codes.insert(code).second) {
                    return;
                }
                m_held.push_back(Ref::fromBorrowed(code));
                Ref constants = attr(code, "co_consts");
                if (!constants || !PyTuple_Check(constants.get())) {
                    return;
                }
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
                    collectCode(PyTuple_GET_ITEM(constants.get(), i));
                }
            }
        };

        struct CacheEntry
        {
            // Keeps the type alive, so that the map's key can never become the address of a
            // different type.
            Ref m_type;
            ClassCode m_code;
        };

        // Never destroyed: its references may outlive the interpreter.
        std::unordered_map<PyTypeObject *, CacheEntry> &cache()
        {
            static auto *entries = new std::unordered_map<PyTypeObject *, CacheEntry>();
            return *entries;
        }

        // The returned reference stays valid when later types are added, because an unordered_map
        // does not move its elements on rehash.
        const ClassCode &codeOf(PyTypeObject *type)
        {
            auto &entries = cache();
            auto it = entries.find(type);
            if (it == entries.end()) {
                Ref held = Ref::fromBorrowed(reinterpret_cast<PyObject *>(type));
                it = entries.emplace(type, CacheEntry {std::move(held), ClassCode(type)}).first;
            }
            return it->second.m_code;
        }
    }

    bool isRunningClassCode(PyTypeObject *type)
    {
        // A native function has no Python frame of its own, so when Python code calls into the
        // bindings this is the calling code's frame. The reference is borrowed.
        PyFrameObject *frame = PyEval_GetFrame();
        if (!frame) {
            return false;
        }
        // Unlike the frame, this is a new reference, released once the lookup is done.
        PyCodeObject *code = PyFrame_GetCode(frame);
        const bool own = codeOf(type).contains(reinterpret_cast<PyObject *>(code));
        Py_DECREF(code);
        return own;
    }

}
