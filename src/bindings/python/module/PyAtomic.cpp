/*
 * Backs the Python objects for atomic and locked sections and the two functions that begin them. A
 * begin call works in two steps: it first waits for the section's own lock with the interpreter
 * lock released, then takes the API mutex, allocates a bare object and moves the lock into the
 * context built inside it. From then on the object owns the section, and its methods and
 * deallocator work on that context under the API mutex. The order, section lock before API mutex,
 * is the same in both begin functions. The two type objects come from one template and differ in
 * wrapper size, deallocator, methods and constructor.
 */
#include "bindings/python/module/PyAtomic.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/runSafe.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        // An unchecked cast. For a method call the interpreter has already matched self against
        // the type that owns the method table.
        PyAtomic *atomic_of(PyObject *obj) { return reinterpret_cast<PyAtomic *>(obj); }
        PyLocked *locked_of(PyObject *obj) { return reinterpret_cast<PyLocked *>(obj); }

        // The lock is taken outside runSafe and so outlives it: a failure of the body is turned
        // into a Python error while the API mutex is still held.
        template <typename F> PyObject *underApiLock(F &&body)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<F>(body));
        }

        // --- AtomicContext ---

        // A section may be ended or dropped on another thread than it began on, so
        // these calls do not wait for the section in progress: it is this one, or
        // this one has ended.

        PyObject *PyAPI_PyAtomic_close(PyObject *self, PyObject *)
        {
            auto lock = PyToolkit::lockPyApiForSection();
            return runSafe([&]() -> PyObject * {
                atomic_of(self)->modifyExt().close();
                Py_RETURN_NONE;
            });
        }

        PyObject *PyAPI_PyAtomic_cancel(PyObject *self, PyObject *)
        {
            auto lock = PyToolkit::lockPyApiForSection();
            return runSafe([&]() -> PyObject * {
                atomic_of(self)->modifyExt().cancel();
                Py_RETURN_NONE;
            });
        }

        void PyAPI_PyAtomic_del(PyObject *self)
        {
            // Once the toolkit is no longer valid, neither the API mutex nor the context is
            // touched, and the object's memory stays allocated.
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                // The context's destructor, not a bare unlock: a section still active
                // is cancelled, so no half of it stays for the next commit.
                auto lock = PyToolkit::lockPyApiForSection();
                // Must come before tp_free, which gives back raw memory and runs no C++
                // destructor. The enclosing block ends the API lock before the memory goes.
                atomic_of(self)->destroyExt();
            }
            Py_TYPE(self)->tp_free(self);
        }

        // The lock comes by reference and is moved from only at makeNew, so a failure before that
        // point leaves it with the caller, whose frame releases it.
        PyObject *PyAPI_tryBeginAtomic(std::unique_lock<RecursiveGate> &atomic_lock)
        {
            auto api_lock = PyToolkit::lockPyApi();
            PyToolkit::ObjectSharedPtr obj(reinterpret_cast<PyObject *>(PyAtomicDefault_new()));
            if (!obj) {
                PyErrorPending::raise();
            }
            std::shared_ptr<Workspace> workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
            atomic_of(obj.get())->makeNew(workspace, std::move(atomic_lock));
            // Hands the one reference to the caller. Returning obj.get() instead would let the
            // smart pointer drop that reference on the way out and deallocate the new object.
            return obj.steal();
        }

        // The type keeps a pointer to this table rather than a copy, so it has static lifetime.
        // The null entry marks its end.
        PyMethodDef g_atomic_methods[] = {
            {"close", PyAPI_PyAtomic_close, METH_NOARGS, "Close/commit atomic operation"},
            {"cancel", PyAPI_PyAtomic_cancel, METH_NOARGS, "Cancel/rollback atomic operation"},
            {nullptr, nullptr, 0, nullptr},
        };

        // --- LockedContext ---

        PyObject *PyAPI_PyLocked_close(PyObject *self, PyObject *)
        {
            return underApiLock([&]() -> PyObject * {
                locked_of(self)->modifyExt().close();
                Py_RETURN_NONE;
            });
        }

        // Builds a new list of (name, state number) tuples: a log holding "main" with 7 becomes
        // [("main", 7)], and an empty log gives an empty list.
        PyObject *PyAPI_PyLocked_get_mutation_log(PyObject *self, PyObject *)
        {
            return underApiLock([&]() -> PyObject * {
                const LockedContext::MutationLog log = locked_of(self)->ext().getMutationLog();
                PyToolkit::ObjectSharedPtr list(PyList_New(0));
                if (!list) {
                    PyErrorPending::raise();
                }
                for (const auto &[name, state_num] : log) {
                    // The "K" format reads an unsigned long long from the variadic arguments,
                    // where nothing converts to the expected type, hence the explicit cast.
                    PyToolkit::ObjectSharedPtr entry(Py_BuildValue("(sK)", name.c_str(),
                                                                   static_cast<unsigned long long>(state_num)));
                    // PyList_Append takes a reference of its own, so entry drops its own at the
                    // end of each pass. On failure the smart pointers release both the tuple and
                    // the partly filled list.
                    if (!entry || PyList_Append(list.get(), entry.get()) < 0) {
                        PyErrorPending::raise();
                    }
                }
                return list.steal();
            });
        }

        void PyAPI_PyLocked_del(PyObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                // Lets go of the shared hold if still owned; the section is not ended.
                auto lock = PyToolkit::lockPyApi();
                locked_of(self)->destroyExt();
            }
            Py_TYPE(self)->tp_free(self);
        }

        // The counterpart of PyAPI_tryBeginAtomic for the shared hold, which likewise stays with
        // the caller until makeNew takes it.
        PyObject *PyAPI_tryBeginLocked(LockedContext::SharedLock &shared_lock)
        {
            auto api_lock = PyToolkit::lockPyApi();
            std::shared_ptr<Workspace> workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
            PyToolkit::ObjectSharedPtr obj(reinterpret_cast<PyObject *>(PyLockedDefault_new()));
            if (!obj) {
                PyErrorPending::raise();
            }
            locked_of(obj.get())->makeNew(workspace, std::move(shared_lock));
            return obj.steal();
        }

        PyMethodDef g_locked_methods[] = {
            {"close", PyAPI_PyLocked_close, METH_NOARGS, "Close/exit the locked context"},
            {"get_mutation_log", PyAPI_PyLocked_get_mutation_log, METH_NOARGS,
             "Retrieve state numbers of all modified prefixes"},
            {nullptr, nullptr, 0, nullptr},
        };

        // Fills a static type object from zeroed memory, so each slot not set here starts out
        // null. The name, doc and method table are kept as pointers and must live as long as the
        // type.
        template <typename Wrapper>
        PyTypeObject makeType(const char *name, const char *doc, destructor dealloc, PyMethodDef *methods, newfunc new_)
        {
            PyTypeObject type = {};
            // The reference held by the static object itself, so that balanced counting never
            // brings it to zero.
            Py_SET_REFCNT(&type, 1);
            type.tp_name = name;
            type.tp_doc = doc;
            // Room for the whole wrapper, since the context is built in place inside the Python
            // object.
            type.tp_basicsize = sizeof(Wrapper);
            // Without the base-type flag Python code cannot subclass the type, which is why the
            // exact comparison in the check functions is enough.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = dealloc;
            type.tp_methods = methods;
            type.tp_new = new_;
            // Allocation and release must match: for a type without the garbage collection flag,
            // PyType_GenericAlloc pairs with PyObject_Free.
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PyAtomicType = makeType<PyAtomic>("tarvex.AtomicContext", "tarvex atomic operation context",
                                                   PyAPI_PyAtomic_del, g_atomic_methods, PyAtomic_new);
    PyTypeObject PyLockedType = makeType<PyLocked>("tarvex.LockedContext", "tarvex locked operation context",
                                                   PyAPI_PyLocked_del, g_locked_methods, PyLocked_new);

    // A null pointer gives false rather than being dereferenced.
    bool PyAtomic_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyAtomicType; }
    bool PyLocked_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyLockedType; }

    // The allocator zero-fills: the object holds no context.
    PyObject *PyAtomic_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }
    PyObject *PyLocked_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

    // Goes through the same constructor that a call from Python uses. A failed allocation stays
    // null through the cast, and the caller tests for it.
    PyAtomic *PyAtomicDefault_new() { return atomic_of(PyAtomic_new(&PyAtomicType, nullptr, nullptr)); }
    PyLocked *PyLockedDefault_new() { return locked_of(PyLocked_new(&PyLockedType, nullptr, nullptr)); }

    PyObject *PyAPI_beginAtomic(PyObject *, PyObject *const *, Py_ssize_t nargs)
    {
        if (nargs != 0) {
            PyErr_SetString(PyExc_TypeError, "beginAtomic requires no arguments");
            return nullptr;
        }
        // Released by this frame unless it moved into the context.
        std::unique_lock<RecursiveGate> atomic_lock;
        // The None returned here only marks success and its reference is dropped below. Null means
        // the wait failed and runSafe has set the Python error.
        PyObject *locked = runSafe([&]() -> PyObject * {
            // Scoped to the lambda, so that by the time runSafe turns an exception into a Python
            // error, the interpreter lock is held again.
            WithGIL_Unlocked unlocked;
            atomic_lock = AtomicContext::lock();
            Py_RETURN_NONE;
        });
        if (!locked) {
            return nullptr;
        }
        Py_DECREF(locked);
        return runSafe(PyAPI_tryBeginAtomic, atomic_lock);
    }

    PyObject *PyAPI_beginLocked(PyObject *, PyObject *const *, Py_ssize_t nargs)
    {
        if (nargs != 0) {
            PyErr_SetString(PyExc_TypeError, "beginLocked allows no arguments");
            return nullptr;
        }
        LockedContext::SharedLock shared_lock;
        PyObject *locked = runSafe([&]() -> PyObject * {
            // Both with the interpreter lock released, the shared hold taken while no
            // auto-commit pass can start: a pass that held the locked-section mutex
            // would wait for the interpreter lock this thread holds.
            WithGIL_Unlocked unlocked;
            // Declared after unlocked and so destroyed before it: auto-commit may start again
            // before this thread waits for the interpreter lock. By then the shared hold is
            // already in shared_lock.
            auto no_autocommit = AutoCommitThread::preventAutoCommit();
            shared_lock = LockedContext::lockShared();
            Py_RETURN_NONE;
        });
        if (!locked) {
            return nullptr;
        }
        Py_DECREF(locked);
        return runSafe(PyAPI_tryBeginLocked, shared_lock);
    }

}
