#include "bindings/python/collections/PyWeakSet.hpp"

#include <string>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/collections/PySetCalls.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::WeakSet;
    using object_model::WeakSetIterator;
    using namespace collection_calls;

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        WeakSet &weakSetOf(PyObject *self)
        {
            return liveCollection(reinterpret_cast<WeakSetObject *>(self)->modifyExt());
        }

        PyObject *WeakSetObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void WeakSetObject_del(WeakSetObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyObject *PyAPI_WeakSetObject_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutating([&]() -> PyObject * {
                if (nargs != 1) {
                    return typeError("add() takes exactly one argument");
                }
                WeakSet &set = weakSetOf(self);
                swine_ptr<Fixture> fixture = set.getFixture();
                const auto hash = static_cast<std::uint64_t>(getPyHash(fixture, args[0]));
                FixtureLock lock(fixture);
                set.beginModify(self);
                set.append(lock, hash, args[0]);
                Py_RETURN_NONE;
            });
        }

        PyObject *tryWeakSetObject_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          bool raise_if_missing)
        {
            if (nargs != 1) {
                return typeError("remove() takes exactly one argument");
            }
            WeakSet &set = weakSetOf(self);
            swine_ptr<Fixture> fixture = set.getFixture();
            if (const auto found = lookupUnlessUnhashable(fixture, args[0])) {
                FixtureLock lock(fixture);
                set.beginModify(self);
                if (set.remove(lock, static_cast<std::uint64_t>(found->first), found->second.get())) {
                    Py_RETURN_NONE;
                }
            }
            if (raise_if_missing) {
                raise(PyExc_KeyError, "Element not found");
            }
            Py_RETURN_NONE;
        }

        PyObject *PyAPI_WeakSetObject_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutating([&]() { return tryWeakSetObject_remove(self, args, nargs, true); });
        }

        PyObject *PyAPI_WeakSetObject_discard(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return mutating([&]() { return tryWeakSetObject_remove(self, args, nargs, false); });
        }

        PyObject *PyAPI_WeakSetObject_clear(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return mutating([&]() -> PyObject * {
                WeakSet &set = weakSetOf(self);
                FixtureLock lock(set.getFixture());
                set.beginModify(self);
                set.clear(lock);
                Py_RETURN_NONE;
            });
        }

        PyObject *tryWeakSetObject_copyInternal(PyObject *self)
        {
            const WeakSet &source = weakSetOf(self);
            swine_ptr<Fixture> fixture = source.getFixture();
            FixtureLock lock(fixture);
            ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(WeakSetDefaultObject_new()));
            if (!wrapper) {
                PyErrorPending::raise();
            }
            lock->onUpdated();
            WeakSet &copy = reinterpret_cast<WeakSetObject *>(wrapper.get())->makeNew(fixture, source.getAccessMode());
            copy.beginModify(wrapper.get());
            copy.insert(source);
            lock->onUpdated();
            fixture->getLangCache().add(copy.getAddress(), wrapper.get());
            return wrapper.steal();
        }

        PyObject *PyAPI_WeakSetObject_copy(PyObject *self, PyObject *)
        {
            return reading([self]() { return tryWeakSetObject_copyInternal(self); });
        }

        Py_ssize_t PyAPI_WeakSetObject_len(PyObject *self)
        {
            return readingSize([self]() -> Py_ssize_t {
                const WeakSet &set = weakSetOf(self);
                set.getFixture()->refreshIfUpdated();
                return static_cast<Py_ssize_t>(set.size());
            });
        }

        int PyAPI_WeakSetObject_HasItem(PyObject *self, PyObject *item)
        {
            return readingInt([&]() -> int {
                const WeakSet &set = weakSetOf(self);
                const auto found = getPyHashIfExists(set.getFixture(), item);
                return found && set.hasItem(found->first, found->second.get()) ? 1 : 0;
            });
        }

        PyObject *PyAPI_WeakSetObject_iter(PyObject *self)
        {
            return reading([self]() {
                return tryMakeIterator(WeakSetIteratorObjectType, weakSetOf(self).getIterator(self));
            });
        }

        PyObject *PyAPI_WeakSetObject_str(PyObject *self)
        {
            return reading([self]() -> PyObject * {
                std::string text = "weak_set({";
                ObjectSharedPtr iterator = iterate(self);
                bool first = true;
                while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                    ObjectSharedPtr repr(PyObject_Repr(item.get()));
                    const char *utf8 = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
                    if (!utf8) {
                        PyErrorPending::raise();
                    }
                    if (!first) {
                        text += ", ";
                    }
                    text += utf8;
                    first = false;
                }
                text += "})";
                return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
            });
        }

        PyCFunction fast(_PyCFunctionFast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f)); }

        PyMethodDef WeakSetObject_methods[] = {
            {"add", fast(PyAPI_WeakSetObject_add), METH_FASTCALL, "Add an item to the weak set."},
            {"remove", fast(PyAPI_WeakSetObject_remove), METH_FASTCALL,
             "Remove an item from the weak set; raises KeyError if not present."},
            {"discard", fast(PyAPI_WeakSetObject_discard), METH_FASTCALL, "Discard an item from the weak set."},
            {"clear", fast(PyAPI_WeakSetObject_clear), METH_FASTCALL, "Clear all items from the weak set."},
            {"copy", PyAPI_WeakSetObject_copy, METH_NOARGS, "Returns copy of weak set."},
            {nullptr, nullptr, 0, nullptr},
        };

        PySequenceMethods WeakSetObject_as_sequence = [] {
            PySequenceMethods sequence = {};
            sequence.sq_length = PyAPI_WeakSetObject_len;
            sequence.sq_contains = PyAPI_WeakSetObject_HasItem;
            return sequence;
        }();

        PyTypeObject makeWeakSetType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "WeakSet";
            type.tp_doc = "tarvex weak-set collection object";
            type.tp_basicsize = sizeof(WeakSetObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(WeakSetObject_del);
            type.tp_repr = PyAPI_WeakSetObject_str;
            type.tp_str = PyAPI_WeakSetObject_str;
            type.tp_as_sequence = &WeakSetObject_as_sequence;
            type.tp_iter = PyAPI_WeakSetObject_iter;
            type.tp_methods = WeakSetObject_methods;
            type.tp_new = WeakSetObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachWeakSet(PyObject *obj) { reinterpret_cast<WeakSetObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_weak_set_detach(bindings::TypeId::TVX_WEAK_SET, detachWeakSet);
    }

    PyTypeObject WeakSetObjectType = makeWeakSetType();

    PyTypeObject WeakSetIteratorObjectType =
        makeIteratorType<WeakSetIterator>("tarvex.WeakSetObjectIterator", "tarvex weak-set object iterator");

    bool WeakSetObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &WeakSetObjectType; }

    WeakSetObject *WeakSetDefaultObject_new()
    {
        return reinterpret_cast<WeakSetObject *>(WeakSetObjectType.tp_alloc(&WeakSetObjectType, 0));
    }

    PyObject *tryMake_TVXWeakSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                                 FlagSet<AccessOptions> access_mode)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(WeakSetDefaultObject_new()));
        if (!wrapper) {
            PyErr_SetString(PyExc_RuntimeError, "Failed to create new weak set");
            return nullptr;
        }
        FixtureLock lock(fixture);
        lock->onUpdated();
        WeakSet &set = reinterpret_cast<WeakSetObject *>(wrapper.get())->makeNew(fixture, access_mode);
        set.beginModify(wrapper.get());
        if (n >= 1) {
            PyToolkit::ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                return nullptr;
            }
            while (PyToolkit::ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                set.append(lock, static_cast<std::uint64_t>(getPyHash(fixture, item.get())), item.get());
            }
        }
        fixture->getLangCache().add(set.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyObject *PyAPI_makeWeakSet(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return reading([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            return tryMake_TVXWeakSet(fixture, args, static_cast<std::size_t>(nargs), {});
        });
    }

    object_model::WeakSet &PyTypeManager::extractMutableWeakSet(PyObject *obj) const
    {
        if (!WeakSetObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a weak set object");
        }
        WeakSet &set = reinterpret_cast<WeakSetObject *>(obj)->modifyExt();
        set.beginModify(obj);
        return set;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadWeakSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                        std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(WeakSetDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<WeakSetObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
