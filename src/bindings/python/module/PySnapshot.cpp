/*
 * Implements the Python Snapshot type and the module functions that make one. snapshot() turns its
 * arguments into a StateRequest and gets a view from the workspace; get_snapshot_of shares the
 * workspace that a memo object's fixture belongs to. Both wrap the shared pointer with
 * makePySnapshot. The methods then read through that pointer under the API mutex, with C++
 * exceptions mapped by runSafe. Query results get a Snapshot object of their own over the same
 * view, so __exit__ on the original only drops one holder, whereas close() ends the view for all
 * of them.
 */
#include "bindings/python/module/PySnapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyAPI.hpp"
#include "bindings/python/module/PyQuery.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace tvx::python
{

    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        PySnapshot *self_of(PyObject *obj) { return reinterpret_cast<PySnapshot *>(obj); }

        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // --- snapshot() ---

        struct StateRequest
        {
            // Unset means that no number was asked for; 0 is a number like any other and counts as
            // a request.
            std::optional<std::uint64_t> m_state_num;
            // Keyed by the name as PrefixName gives it back, not by the raw dict key, so that keys
            // which come to the same name meet in one entry.
            WorkspaceView::StateNums m_prefix_state_nums;
        };

        // The conversion reports failure with the largest unsigned value, which is also a valid
        // result, so the error indicator decides. A negative int or one above 64 bits fails here
        // with OverflowError.
        std::uint64_t readStateNum(PyObject *value)
        {
            const unsigned long long state_num = PyLong_AsUnsignedLongLong(value);
            if (PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return state_num;
        }

        // An int: the current prefix's number; a dict: numbers by prefix name;
        // anything else (None included) asks for nothing.
        void readStateArg(PyObject *arg, StateRequest &request)
        {
            // Null is an argument the caller left out.
            if (!arg) {
                return;
            }
            if (PyLong_Check(arg)) {
                // Both snapshot() arguments go through this reader and either may be an int, so
                // snapshot(5, 6) arrives here twice; the second number is refused instead of
                // replacing the first.
                if (request.m_state_num) {
                    typeError("Duplicate state_num argument");
                }
                request.m_state_num = readStateNum(arg);
                return;
            }
            if (!PyDict_Check(arg)) {
                return;
            }
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            Py_ssize_t pos = 0;
            // The key and value are borrowed from the dict, so nothing is released here, and the
            // name is copied into a std::string before it is stored.
            while (PyDict_Next(arg, &pos, &key, &value)) {
                if (!PyUnicode_Check(key) || !PyLong_Check(value)) {
                    typeError("Invalid argument type");
                }
                const char *text = cStringOf(key);
                if (!text) {
                    PyErrorPending::raise();
                }
                const std::string name = PrefixName(text).get();
                const std::uint64_t state_num = readStateNum(value);
                // emplace keeps an entry that is already there. Asking for the same prefix twice
                // with 7 is accepted, while 7 and then 8 is a conflict. The entries of both
                // arguments share this map, so the check also spans two dicts.
                auto [it, added] = request.m_prefix_state_nums.emplace(name, state_num);
                if (!added && it->second != state_num) {
                    const std::string message = "Conflicting state numbers requested for the same prefix: " + name;
                    typeError(message.c_str());
                }
            }
        }

        // Picks one of three sources: the frozen head view, the head view after a refresh, or a
        // view at the requested numbers.
        std::shared_ptr<WorkspaceView> tryGetSnapshot(Workspace &workspace, const StateRequest &request, bool frozen)
        {
            // An empty dict adds no entries and so counts as no request; it can be combined with
            // frozen.
            const bool numbered = request.m_state_num || !request.m_prefix_state_nums.empty();
            if (frozen) {
                if (numbered) {
                    throwNow(THROWF(InputException) << "Frozen snapshot can only be taken for the head state (i.e. "
                                                       "no state numbers can be requested)");
                }
                return workspace.getFrozenWorkspaceHeadView();
            }
            // Only a request without numbers means the latest state, so only then is the workspace
            // refreshed before the view is taken.
            if (!numbered) {
                workspace.refresh(true);
            }
            return workspace.getWorkspaceView(request.m_state_num, request.m_prefix_state_nums);
        }

        PyObject *tryPyGetSnapshot(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"state_num", "prefix_state_nums", "frozen", nullptr};
            PyObject *state_num = nullptr;
            PyObject *prefix_state_nums = nullptr;
            int frozen = 0;
            // Both state arguments are taken as plain objects, because each may be an int, a dict
            // or None; readStateArg sorts them out. `frozen` accepts any object and uses its truth
            // value.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char **>(keywords), &state_num,
                                             &prefix_state_nums, &frozen)) {
                PyErr_Clear();
                typeError("Invalid arguments");
            }
            StateRequest request;
            readStateArg(state_num, request);
            readStateArg(prefix_state_nums, request);
            Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
            return makePySnapshot(tryGetSnapshot(workspace, request, frozen != 0));
        }

        // --- get_snapshot_of ---

        template <typename T> PyObject *tryGetSnapshotOf(const T &object)
        {
            // Comes before the fixture is read, so that a refused object gets no further.
            refuseTakenBack(object);
            swine_ptr<Fixture> fixture = object.getFixture();
            // shared_from_this joins the ownership the workspace already has; a new shared pointer
            // made from the reference would delete it a second time. The `fixture` pointer keeps
            // the fixture referenced during the call.
            return makePySnapshot(fixture->getWorkspace().shared_from_this());
        }

        // --- methods ---

        template <typename F> PyObject *underApiLock(F &&body)
        {
            // The lock is taken outside runSafe and released after it returns, so an exception is
            // turned into a Python error while the mutex is still held.
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<F>(body));
        }

        // Leaves the error set and returns false, so a caller has only to return its own failure
        // value: null for a method, -1 for the sequence slots.
        bool checkSelf(PyObject *self)
        {
            if (!PySnapshot_Check(self)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return false;
            }
            return true;
        }

        // The arguments are parsed before the mutex is taken; a parse failure returns without
        // waiting for it.
        PyObject *PyAPI_PySnapshot_exists(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            FetchArgs parsed;
            if (!tryParseFetchArgs(args, kwargs, parsed)) {
                return nullptr;
            }
            return underApiLock([&]() {
                Snapshot &snapshot = self_of(self)->modifyExt();
                return PyBool_fromBool(tryExistsIn(snapshot, parsed.m_identifier, parsed.m_type, parsed.m_prefix));
            });
        }

        PyObject *tryPySnapshot_fetch(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"id", "type", "prefix", nullptr};
            PyObject *id = nullptr;
            PyObject *type = nullptr;
            const char *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os", const_cast<char **>(keywords), &id, &type,
                                             &prefix)) {
                PyErr_Clear();
                typeError("Invalid arguments");
            }
            // Allows the two positional arguments in either order: fetch(MyType, "abc") becomes id
            // "abc" and type MyType. The swap needs a type in the first place and a str in the
            // second; other pairs stay as given and meet the check below.
            if (type && PyType_Check(id) && PyUnicode_Check(type)) {
                std::swap(id, type);
            }
            // Null, the argument left out, passes. An explicit None does not, since None is not a
            // type.
            if (type && !PyType_Check(type)) {
                typeError("Invalid argument type: type");
            }
            if (!PySnapshot_Check(self)) {
                typeError("Invalid argument type");
            }
            Snapshot &snapshot = self_of(self)->modifyExt();
            // A missing type stays null through the cast. The id may itself be a type, which is
            // how a singleton is fetched.
            return tryFetchFrom(snapshot, id, reinterpret_cast<PyTypeObject *>(type), prefix);
        }

        PyObject *PyAPI_PySnapshot_fetch(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return underApiLock([&]() { return tryPySnapshot_fetch(self, args, kwargs); });
        }

        // What a result made through the snapshot holds: a Snapshot object of its
        // own over the same view, so that the view outlives __exit__ of this one.
        PyToolkit::ObjectSharedPtr resultContext(PyObject *self)
        {
            // A new wrapper rather than a reference to `self`: __exit__ empties `self`, and a
            // result holding only that object would then lose its view.
            return PyToolkit::ObjectSharedPtr(makePySnapshot(self_of(self)->m_ext));
        }

        PyObject *PyAPI_PySnapshot_find(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return underApiLock([&]() {
                // Read before the context is made, so that an empty Snapshot fails here and no
                // context is built over a null pointer.
                Snapshot &snapshot = self_of(self)->modifyExt();
                // The temporary context lives until the call returns; from then on the result's
                // own hold keeps it.
                return findIn(snapshot, args, kwargs, resultContext(self).get());
            });
        }

        PyObject *PyAPI_PySnapshot_deserialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "deserialize requires exactly 1 argument");
                return nullptr;
            }
            if (!checkSelf(self)) {
                return nullptr;
            }
            return underApiLock([&]() {
                PyToolkit::ObjectSharedPtr result(tryDeserialize(self_of(self)->modifyExt(), args[0]));
                // Only an ObjectIterable is given a context here. Other values, such as an enum
                // value, are returned as they were read.
                if (PyObjectIterable_Check(result.get())) {
                    reinterpret_cast<PyObjectIterable *>(result.get())->modifyExt().attachContext(
                        resultContext(self).get());
                }
                return result.steal();
            });
        }

        // After a close of the head workspace this object is empty. After a close of a view it
        // still holds the pointer, but the view is closed for every holder, results made from it
        // included.
        PyObject *tryPySnapshot_close(PyObject *self)
        {
            PySnapshot *snapshot = self_of(self);
            // The workspace itself (an object of the head state): only this reference
            // goes; closing it would close every prefix under the program's feet.
            if (snapshot->ext().isMutable()) {
                snapshot->m_ext.reset();
                Py_RETURN_NONE;
            }
            snapshot->modifyExt().close(false, nullptr);
            Py_RETURN_NONE;
        }

        PyObject *PyAPI_PySnapshot_close(PyObject *self, PyObject *)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            return underApiLock([&]() { return tryPySnapshot_close(self); });
        }

        // The prefix argument is resolved within the given snapshot, so the number is that of the
        // snapshot's own fixture.
        PyObject *tryGetStateNum(Snapshot &snapshot, PyObject *args, PyObject *kwargs)
        {
            swine_ptr<Fixture> fixture = getPrefixFromArgs(snapshot, args, kwargs, "prefix");
            return PyLong_FromUnsignedLongLong(fixture->getPrefix().getStateNum(false));
        }

        PyObject *PyAPI_PySnapshot_GetStateNum(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            return underApiLock([&]() { return tryGetStateNum(self_of(self)->modifyExt(), args, kwargs); });
        }

        PyObject *PyAPI_PySnapshot_enter(PyObject *self, PyObject *)
        {
            return underApiLock([&]() {
                // Called only for its failure: entering an empty Snapshot raises here instead of
                // at the first use inside the block.
                self_of(self)->ext();
                // The caller receives a new reference, and `self` is only borrowed from it.
                Py_INCREF(self);
                return self;
            });
        }

        // Resetting an empty pointer does nothing, so a second __exit__ is harmless. None is false
        // to the with statement, so an exception raised in its body goes on to the caller.
        PyObject *tryPySnapshot_exit(PyObject *self)
        {
            // The view ends with its last holder (results made from it keep it).
            self_of(self)->m_ext.reset();
            Py_RETURN_NONE;
        }

        PyObject *PyAPI_PySnapshot_exit(PyObject *self, PyObject *)
        {
            return underApiLock([&]() { return tryPySnapshot_exit(self); });
        }

        // The slot returns a number, but runSafe works with objects. The size therefore leaves the
        // lambda through a captured variable, and the returned None only marks success; null means
        // that an error is set, which the slot reports as -1.
        Py_ssize_t PyAPI_PySnapshot_len(PyObject *self)
        {
            if (!checkSelf(self)) {
                return -1;
            }
            Py_ssize_t size = -1;
            PyObject *done = underApiLock([&]() -> PyObject * {
                size = static_cast<Py_ssize_t>(self_of(self)->ext().size());
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            // Gives back the reference to None that the lambda returned as its success mark.
            Py_DECREF(done);
            return size;
        }

        // Follows the slot's convention of 1 for present, 0 for absent and -1 with an error set,
        // with None as the success mark as in the length slot. A name that is not a str raises
        // TypeError instead of answering False.
        int PyAPI_PySnapshot_HasItem(PyObject *self, PyObject *name)
        {
            if (!checkSelf(self)) {
                return -1;
            }
            if (!PyUnicode_Check(name)) {
                PyErr_SetString(PyExc_TypeError, "Prefix name must be a string");
                return -1;
            }
            int found = -1;
            PyObject *done = underApiLock([&]() -> PyObject * {
                const char *text = cStringOf(name);
                if (!text) {
                    PyErrorPending::raise();
                }
                found = self_of(self)->ext().hasFixture(PrefixName(text)) ? 1 : 0;
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return found;
        }

        void PyAPI_PySnapshot_del(PyObject *self)
        {
            // Once the toolkit is no longer valid, its lock is not taken and the held view is not
            // touched; the object is left as it is.
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                // The last holder of a view closes its fixtures.
                auto lock = PyToolkit::lockPyApi();
                // The interpreter knows nothing of the C++ member, so its destructor is run by
                // hand, as the counterpart of initExt in PySnapshot_new. It has to happen before
                // tp_free gives the memory back, and the lock is only needed for this step.
                PySnapshot::destroyExt(self_of(self));
            }
            Py_TYPE(self)->tp_free(self);
        }

        // The method table stores a single function type. The interpreter casts back according to
        // the METH_ flags, so the flags of an entry must match the real signature of its function:
        // METH_KEYWORDS for three objects, METH_FASTCALL for an array and a count.
        PyCFunction fn(PyCFunctionWithKeywords f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f)); }
        PyCFunction fn(PyCFunction f) { return f; }
        PyCFunction fn(_PyCFunctionFast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f)); }

        PyMethodDef g_snapshot_methods[] = {
            {"exists", fn(PyAPI_PySnapshot_exists), METH_VARARGS | METH_KEYWORDS,
             "Check if a specific UUID points to a valid tarvex object instance or if singleton of a given type "
             "exists"},
            {"fetch", fn(PyAPI_PySnapshot_fetch), METH_VARARGS | METH_KEYWORDS,
             "Fetch tarvex object instance by its ID or type (in case of a singleton)"},
            {"find", fn(PyAPI_PySnapshot_find), METH_VARARGS | METH_KEYWORDS, nullptr},
            {"deserialize", fn(PyAPI_PySnapshot_deserialize), METH_FASTCALL,
             "Deserialize from bytes within the snapshot's context"},
            {"close", fn(PyAPI_PySnapshot_close), METH_NOARGS, "Close tarvex snapshot"},
            {"get_state_num", fn(PyAPI_PySnapshot_GetStateNum), METH_VARARGS | METH_KEYWORDS,
             "Get state number of the snapshot"},
            {"__enter__", fn(PyAPI_PySnapshot_enter), METH_NOARGS, "Enter tarvex snapshot context"},
            {"__exit__", fn(PyAPI_PySnapshot_exit), METH_VARARGS, "Exit tarvex snapshot's context"},
            {nullptr, nullptr, 0, nullptr},
        };

        PySequenceMethods g_snapshot_sequence = [] {
            PySequenceMethods methods = {};
            methods.sq_length = PyAPI_PySnapshot_len;
            methods.sq_contains = PyAPI_PySnapshot_HasItem;
            return methods;
        }();

        // Fills in the type by field name, so unset slots stay null. The tables it points to are
        // globals, since the type refers to them for as long as it lives.
        PyTypeObject makeType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Snapshot";
            type.tp_doc = "tarvex state snapshot object";
            type.tp_basicsize = sizeof(PySnapshot);
            // Without the base-type flag Python code cannot subclass Snapshot, which is why
            // PySnapshot_Check can compare the exact type.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = PyAPI_PySnapshot_del;
            type.tp_as_sequence = &g_snapshot_sequence;
            type.tp_methods = g_snapshot_methods;
            type.tp_new = PySnapshot_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PySnapshotObjectType = makeType();

    bool PySnapshot_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PySnapshotObjectType; }

    PyObject *PySnapshot_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *obj = type->tp_alloc(type, 0);
        if (obj) {
            // tp_alloc returns zeroed memory without running a constructor, so the shared pointer
            // is constructed in place before anything can assign to it or destroy it.
            PySnapshot::initExt(self_of(obj));
        }
        return obj;
    }

    PySnapshot *PySnapshotDefault_new()
    {
        return self_of(PySnapshot_new(&PySnapshotObjectType, nullptr, nullptr));
    }

    // Throws when the object cannot be allocated, so it has to be called under runSafe. The
    // pointer is moved in, which leaves the new object as one more holder.
    PyObject *makePySnapshot(std::shared_ptr<Snapshot> snapshot)
    {
        PySnapshot *obj = PySnapshotDefault_new();
        if (!obj) {
            PyErrorPending::raise();
        }
        obj->m_ext = std::move(snapshot);
        return reinterpret_cast<PyObject *>(obj);
    }

    PyObject *PyAPI_getSnapshot(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock([&]() { return tryPyGetSnapshot(args, kwargs); });
    }

    PyObject *PyAPI_getSnapshotOf(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "get_snapshot_of requires exactly 1 argument");
            return nullptr;
        }
        PyObject *obj = args[0];
        // The two kinds of memo object have different layouts. The test decides which cast is made
        // below, and anything that is neither is refused before the mutex is taken.
        const bool is_mutable = PyMemo_Check<Object>(obj);
        if (!is_mutable && !PyMemo_Check<ObjectImmutableImpl>(obj)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type (must be a memo object)");
            return nullptr;
        }
        // Under the API mutex: the fixture is read while a commit may detach it.
        return underApiLock([&]() {
            return is_mutable ? tryGetSnapshotOf(MemoObject::of(obj)->ext())
                              : tryGetSnapshotOf(MemoImmutableObject::of(obj)->ext());
        });
    }

}
