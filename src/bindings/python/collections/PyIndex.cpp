/*
 * Exposes a stored index to Python as the Index type and connects its wrapper to the prefix, the
 * language cache and the detach registry. Calls that work on the index take the API lock and run
 * under runSafe, which turns C++ failures into Python errors, before reaching the Index held in
 * the wrapper. Adding and removing go to a buffer, while flushing and clearing also take the
 * fixture lock. Wrappers are bound in two ways, by creating a new index or by opening one at an
 * address, and both install a callback that keeps the wrapper alive while its index is dirty.
 */
#include "bindings/python/collections/PyIndex.hpp"

#include <memory>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Index;

    namespace
    {
        // The cast is unchecked, so self must already be known to be an IndexObject; Python's
        // method descriptors ensure that for the methods below. Call it inside runSafe, because an
        // unbound wrapper makes it fail with an exception.
        Index &indexOf(PyObject *self) { return reinterpret_cast<IndexObject *>(self)->modifyExt(); }

        // Bound to nothing: every operation of such an object fails with the
        // wrapper's "no longer accessible".
        PyObject *IndexObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        // Once the toolkit is no longer valid, the lock is not taken and neither the wrapped index
        // nor the memory is released. Otherwise the wrapped index is destroyed explicitly before
        // tp_free, since freeing the memory runs no C++ destructor.
        void PyAPI_IndexObject_del(IndexObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        // Also decides the truth value of an index, as the type defines no boolean slot: an index
        // of size 0 is false in a condition.
        Py_ssize_t PyAPI_IndexObject_len(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            // runSafe passes back a Python object, so the size travels as a Python integer and is
            // unpacked below. Null means the error is already set, which the length slot reports
            // as -1.
            PyObject *result = runSafe([self]() -> PyObject * {
                Index &index = indexOf(self);
                // Refreshing before reading the size lets the length take in changes the prefix
                // has been flagged for.
                index.getFixture()->refreshIfUpdated();
                return PyLong_FromUnsignedLongLong(index.size());
            });
            if (!result) {
                return -1;
            }
            // A size beyond Py_ssize_t gives -1 with OverflowError set, which is already the
            // slot's failure convention, so no separate check is needed.
            const Py_ssize_t size = PyLong_AsSsize_t(result);
            Py_DECREF(result);
            return size;
        }

        // Methods: argument checks before any lock, then the mutation scope and
        // the API mutex, then the body under the failure mapping.
        template <typename Body> PyObject *mutating(Body &&body)
        {
            // Declared before the lock, so it is destroyed after it: the API mutex is released
            // first and the mutation scope ends last. The body runs before this function returns,
            // which is why callers may capture their arguments by reference.
            AtomicMutationApiScope scope(true);
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<Body>(body));
        }

        // add and remove only buffer, yet a change that no flush could ever
        // write is refused at once, with the fixture lock's text.
        void requireWritable(const Index &index)
        {
            // Reads the access type from the index's own prefix, not from the workspace's current
            // one. Callers run this before beginModify, so a refused call puts nothing in the
            // buffer.
            const swine_ptr<Fixture> fixture = index.getFixture();
            if (fixture->getAccessType() != AccessType::READ_WRITE) {
                throwNow(THROWF(InputException) << "Cannot modify read-only prefix: " << fixture->getPrefix().getName());
            }
        }

        // The fast call convention passes a bare array without checking its length, so the count
        // must be verified before args[0] and args[1] are read.
        PyObject *IndexObject_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 2) {
                PyErr_SetString(PyExc_TypeError, "add() takes exactly two arguments");
                return nullptr;
            }
            return mutating([&]() -> PyObject * {
                Index &index = indexOf(self);
                requireWritable(index);
                index.beginModify(self);
                index.add(args[0], args[1]);
                // Reached after the change has been buffered; an add that throws leaves through
                // runSafe without marking the prefix updated.
                index.getFixture()->onUpdated();
                Py_RETURN_NONE;
            });
        }

        // Follows the same order as add: count, writability, beginModify, buffered change, then
        // the update mark.
        PyObject *IndexObject_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 2) {
                PyErr_SetString(PyExc_TypeError, "remove() takes exactly two arguments");
                return nullptr;
            }
            return mutating([&]() -> PyObject * {
                Index &index = indexOf(self);
                requireWritable(index);
                index.beginModify(self);
                index.remove(args[0], args[1]);
                index.getFixture()->onUpdated();
                Py_RETURN_NONE;
            });
        }

        PyObject *IndexObject_flush(PyObject *self, PyObject *)
        {
            return mutating([&]() -> PyObject * {
                Index &index = indexOf(self);
                // The fixture lock is held from before beginModify until the buffer has been
                // written. No requireWritable is needed here, since the lock itself refuses a
                // read-only prefix.
                FixtureLock lock(index.getFixture());
                index.beginModify(self);
                index.flush(lock);
                Py_RETURN_NONE;
            });
        }

        PyObject *IndexObject_clear(PyObject *self, PyObject *)
        {
            return mutating([&]() -> PyObject * {
                Index &index = indexOf(self);
                // Clearing takes the lock at once instead of buffering, so it acts on storage
                // within this call.
                FixtureLock lock(index.getFixture());
                index.beginModify(self);
                index.clear(lock);
                Py_RETURN_NONE;
            });
        }

        // A keyword's truth; absent: false. -1 with the error set when its truth fails.
        int keywordTruth(PyObject *kwargs, const char *name)
        {
            if (!kwargs) {
                return 0;
            }
            // The lookup yields a borrowed reference, so there is nothing to release.
            PyObject *value = PyDict_GetItemString(kwargs, name);
            return value ? PyObject_IsTrue(value) : 0;
        }

        // Orders the objects of another iterable by this index and returns a new iterable, leaving
        // the source object as the caller's. The keywords are read by name from kwargs, so only
        // the iterable may be positional.
        PyObject *PyAPI_IndexObject_sort(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (PyTuple_Size(args) != 1) {
                PyErr_SetString(PyExc_TypeError, "sort() takes exactly one positional argument");
                return nullptr;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                const int desc = keywordTruth(kwargs, "desc");
                const int null_first = keywordTruth(kwargs, "null_first");
                // A negative value means evaluating a keyword's truth raised; returning null
                // passes that Python error on.
                if (desc < 0 || null_first < 0) {
                    return nullptr;
                }
                PyObject *source = PyTuple_GetItem(args, 0);
                if (!PyObjectIterable_Check(source)) {
                    PyErr_SetString(PyExc_TypeError, "sort() takes ObjectIterable as an argument");
                    return nullptr;
                }
                const object_model::ObjectIterable &iterable = PyToolkit::getTypeManager().extractObjectIterable(source);
                Index &index = indexOf(self);
                // Refused once the prefix is closed: the index's storage went with it.
                index.getFixture();
                // Python asks for descending order while the index takes an ascending flag, hence
                // the negation: with desc absent, keywordTruth gives 0 and the index receives
                // true.
                auto sorted = index.sort(iterable, !desc, null_first != 0);
                // The new iterable combines the source with the sorted result and starts with
                // empty observer and filter lists of its own.
                return makePyObjectIterable(std::make_shared<object_model::ObjectIterable>(
                    iterable, std::move(sorted), object_model::ObjectIterable::ObserverList(),
                    object_model::ObjectIterable::FilterList()));
            });
        }

        // Serves both the range and select methods. Bounds left out are passed on as None, so
        // calling it without arguments and with two explicit None bounds is the same request.
        PyObject *PyAPI_IndexObject_range(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"low", "high", "null_first", nullptr};
            PyObject *low = Py_None;
            PyObject *high = Py_None;
            int null_first = 0;
            // The p format stores a truth value as 0 or 1 into an int, so null_first must stay an
            // int and not become a bool. Low and high are borrowed from the call's arguments.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char **>(keywords), &low, &high,
                                             &null_first)) {
                return nullptr;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                Index &index = indexOf(self);
                // Before the range: once the prefix is closed the index's storage went with it.
                swine_ptr<Fixture> fixture = index.getFixture();
                // The index returns a shared factory, not results; the iterable is built from it
                // together with the prefix.
                std::shared_ptr<Index::FactoryT> factory = index.range(low, high, null_first != 0);
                return makePyObjectIterable(std::make_shared<object_model::ObjectIterable>(fixture, std::move(factory)));
            });
        }

        // Functions whose signature differs from PyCFunction are cast through void (*)(), and the
        // flags tell Python how to call them. Flags and signature must therefore change together.
        // The null entry ends the table.
        PyMethodDef IndexObject_methods[] = {
            {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(IndexObject_add)), METH_FASTCALL,
             "Add item to index."},
            {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(IndexObject_remove)), METH_FASTCALL,
             "Remove item from index if it exists."},
            {"sort", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyAPI_IndexObject_sort)),
             METH_VARARGS | METH_KEYWORDS, "Sort results of other iterator."},
            {"range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyAPI_IndexObject_range)),
             METH_VARARGS | METH_KEYWORDS, "Deprecated"},
            {"select", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyAPI_IndexObject_range)),
             METH_VARARGS | METH_KEYWORDS, "Extract unsorted values from a specific range"},
            {"flush", IndexObject_flush, METH_NOARGS, "Flush buffered changes"},
            {"clear", IndexObject_clear, METH_NOARGS, "Clears all items from the index."},
            {nullptr, nullptr, 0, nullptr}};

        // Just the length slot is filled; the others stay null from the value initialisation, so
        // the sequence protocol offers no item access here.
        PySequenceMethods makeIndexSequence()
        {
            PySequenceMethods methods = {};
            methods.sq_length = PyAPI_IndexObject_len;
            return methods;
        }

        PySequenceMethods IndexObject_sq = makeIndexSequence();

        PyTypeObject makeIndexType()
        {
            PyTypeObject type = {};
            // A static type starts with one reference of its own, so releasing references taken on
            // it does not bring the count to zero.
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Index";
            type.tp_doc = "tarvex indexing object";
            type.tp_basicsize = sizeof(IndexObject);
            // Without the base type flag Python code cannot subclass Index, which is what lets
            // IndexObject_Check compare for the exact type. Without the GC flag, PyObject_Free is
            // the matching release for the generic allocation.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_IndexObject_del);
            type.tp_new = IndexObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            type.tp_as_sequence = &IndexObject_sq;
            type.tp_methods = IndexObject_methods;
            return type;
        }

        void detachIndex(PyObject *obj) { reinterpret_cast<IndexObject *>(obj)->modifyExt().detach(); }

        // Registers during static initialisation, so objects with this type id can be detached
        // without the caller knowing the wrapper's layout.
        const DetachFunctionRegistrar g_index_detach(bindings::TypeId::TVX_INDEX, detachIndex);
    }

    PyTypeObject IndexObjectType = makeIndexType();

    // Accepts null and answers false for it.
    bool IndexObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &IndexObjectType; }

    // The result is a new reference to an unbound wrapper, or null with the Python error set when
    // allocation fails. It must be bound with destroyExt and makeNew before use.
    IndexObject *IndexDefaultObject_new()
    {
        return reinterpret_cast<IndexObject *>(IndexObject_new(&IndexObjectType, nullptr, nullptr));
    }

    // Ties the wrapper's lifetime to its unflushed state: a dirty index holds a reference to its
    // own wrapper, so buffered changes survive Python dropping its last one. Call it after
    // makeNew, as the callback is stored in the bound index.
    void installDirtyCallback(IndexObject *wrapper)
    {
        PyObject *self = reinterpret_cast<PyObject *>(wrapper);
        // Counts the references taken by the callback, shared between copies of it. After dirty,
        // dirty, clean the count goes 1, 2, 1 and one reference remains; a clean report at 0 is
        // ignored, so a reference the callback did not take is not released. The raw self pointer
        // is deliberate in effect: an owned one would keep the wrapper alive permanently.
        auto held = std::make_shared<unsigned>(0);
        wrapper->modifyExt().setDirtyCallback([self, held](bool dirty) {
            if (dirty) {
                Py_INCREF(self);
                ++*held;
            } else if (*held > 0) {
                --*held;
                // Last: it may free the wrapper.
                Py_DECREF(self);
            }
        });
    }

    // Creates a new index in the prefix and returns a new reference to its wrapper, or null with
    // the Python error set. Until steal the smart pointer owns the wrapper, so an exception from
    // any step in between releases it.
    PyObject *tryMakeIndex(swine_ptr<Fixture> &fixture)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(IndexDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        FixtureLock lock(fixture);
        lock->onUpdated();
        auto *object = reinterpret_cast<IndexObject *>(wrapper.get());
        // The unbound placeholder has to be destroyed before makeNew constructs the real index in
        // its place.
        object->destroyExt();
        Index &index = object->makeNew(fixture, FlagSet<AccessOptions>());
        index.beginModify(wrapper.get());
        installDirtyCallback(object);
        lock->onUpdated();
        // Registered after the index is fully set up, since the address exists only once makeNew
        // has run. From here unloadIndex can return this same wrapper for the address.
        fixture->getLangCache().add(index.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyObject *PyAPI_makeIndex(PyObject *, PyObject *const *, Py_ssize_t nargs)
    {
        if (nargs != 0) {
            PyErr_SetString(PyExc_TypeError, "Index object does not accept arguments");
            return nullptr;
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe([]() -> PyObject * {
            // Kept as a named local because tryMakeIndex takes a non-const reference.
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            return tryMakeIndex(fixture);
        });
    }

    // Uses the read access of the wrapper, so asking for the prefix does not start a modification.
    // The type is not checked; the caller must pass an Index wrapper.
    swine_ptr<Fixture> getFixtureOfIndex(PyObject *obj)
    {
        return reinterpret_cast<IndexObject *>(obj)->ext().getFixture();
    }

    // Calls beginModify before handing the index out, so callers may change it directly. The
    // reference points into the wrapper, which must outlive its use.
    object_model::Index &PyTypeManager::extractMutableIndex(PyObject *obj) const
    {
        if (!IndexObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected an Index object");
        }
        Index &index = reinterpret_cast<IndexObject *>(obj)->modifyExt();
        index.beginModify(obj);
        return index;
    }

    // Opens the index stored at an address, preferring the wrapper already in the cache so that
    // one address keeps one Python identity. The 16-bit argument is not used for an index.
    PyToolkit::ObjectSharedPtr PyToolkit::unloadIndex(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                      std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(IndexDefaultObject_new()));
        if (!wrapper) {
            // The allocation has already set a Python error; raising carries it on as an
            // exception, so callers do not receive an empty pointer.
            PyErrorPending::raise();
        }
        auto *object = reinterpret_cast<IndexObject *>(wrapper.get());
        object->destroyExt();
        // makeNew needs a modifiable reference, while the parameter is const, hence the copy.
        swine_ptr<Fixture> opened = fixture;
        object->makeNew(opened, address, access_mode);
        installDirtyCallback(object);
        // With no_cache the wrapper stays unregistered, so a later unload of the same address will
        // not find it and opens another. A hit above is returned whatever the access mode.
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
