#include "bindings/python/collections/PyTuple.hpp"

#include <limits>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/UtilsEntry.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/value/o_typed_item.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Tuple;

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        const Tuple &tupleOf(PyObject *self) { return liveCollection(reinterpret_cast<TupleObject *>(self)->ext()); }

        PyObject *TupleObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyAPI_TupleObject_del(TupleObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        // The stored tuple of `count` items in the wrapper, under the lock.
        Tuple &makeStored(PyObject *wrapper, FixtureLock &lock, swine_ptr<Fixture> &fixture, std::size_t count,
                          FlagSet<AccessOptions> access_mode)
        {
            lock->onUpdated();
            Tuple &tuple =
                reinterpret_cast<TupleObject *>(wrapper)->makeNew(fixture, Tuple::tag_new_tuple(), count, access_mode);
            tuple.beginModify(wrapper);
            return tuple;
        }

        // Stores what the iterator yields into a tuple of the reported length:
        // a surplus item fails in setItem ("Index out of range: "), a shortfall
        // here, so that no item is left unset.
        void fillFromIterator(PyObject *wrapper, FixtureLock &lock, swine_ptr<Fixture> &fixture, PyObject *iterator,
                              std::size_t length, FlagSet<AccessOptions> access_mode)
        {
            Tuple &tuple = makeStored(wrapper, lock, fixture, length, access_mode);
            std::size_t stored = 0;
            while (ObjectSharedPtr item = PyToolkit::next(iterator)) {
                tuple.setItem(lock, stored, std::move(item));
                ++stored;
            }
            if (stored < length) {
                PyErr_SetString(PyExc_RuntimeError, "tuple() argument yielded fewer items than its length");
                PyErrorPending::raise();
            }
        }

        // An argument without a length: its items are collected first.
        void fillFromBuffer(PyObject *wrapper, FixtureLock &lock, swine_ptr<Fixture> &fixture, PyObject *iterator,
                            FlagSet<AccessOptions> access_mode)
        {
            std::vector<ObjectSharedPtr> items;
            while (ObjectSharedPtr item = PyToolkit::next(iterator)) {
                items.push_back(std::move(item));
            }
            Tuple &tuple = makeStored(wrapper, lock, fixture, items.size(), access_mode);
            for (std::size_t i = 0; i < items.size(); ++i) {
                tuple.setItem(lock, i, items[i]);
            }
        }

        // ---- methods ----

        PyObject *PyAPI_TupleObject_count(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return readingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("count() takes one argument.");
                }
                return PyLong_FromSize_t(tupleOf(self).count(args[0]));
            });
        }

        PyObject *PyAPI_TupleObject_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return readingEntry([&]() -> PyObject * {
                if (nargs != 1) {
                    return argumentError("index() takes one argument.");
                }
                return PyLong_FromSize_t(tupleOf(self).index(args[0]));
            });
        }

        // ---- slots ----

        Py_ssize_t PyAPI_TupleObject_len(PyObject *self)
        {
            return lengthEntry([&]() -> PyObject * {
                const Tuple &tuple = tupleOf(self);
                tuple.getFixture()->refreshIfUpdated();
                return PyLong_FromSize_t(tuple.size());
            });
        }

        PyObject *PyAPI_TupleObject_GetItem(PyObject *self, Py_ssize_t index)
        {
            return readingEntry([&]() -> PyObject * {
                const Tuple &tuple = tupleOf(self);
                tuple.getFixture()->refreshIfUpdated();
                if (static_cast<std::size_t>(index) >= tuple.size()) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return nullptr;
                }
                return tuple.getItem(static_cast<std::size_t>(index)).steal();
            });
        }

        PyObject *PyAPI_TupleObject_rq(PyObject *self, PyObject *other, int op)
        {
            return readingEntry([&]() -> PyObject * {
                const Tuple &tuple = tupleOf(self);
                if (op != Py_EQ && op != Py_NE) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                bool same = false;
                if (TupleObject_Check(other)) {
                    same = tuple == tupleOf(other);
                } else if (PyTuple_Check(other)) {
                    ObjectSharedPtr iterator(PyObject_GetIter(other));
                    if (!iterator) {
                        PyErr_Clear();
                        return argumentError("argument must be an iterable");
                    }
                    same = has_all_elements_same(self, iterator.get());
                }
                return PyBool_fromBool(op == Py_EQ ? same : !same);
            });
        }

        PyObject *PyAPI_TupleObject_iter(PyObject *self)
        {
            return readingEntry([&]() -> PyObject * {
                const Tuple &tuple = tupleOf(self);
                ObjectSharedPtr iterator(reinterpret_cast<PyObject *>(
                    TupleIteratorObjectType.tp_alloc(&TupleIteratorObjectType, 0)));
                if (!iterator) {
                    return nullptr;
                }
                auto *wrapper = reinterpret_cast<TupleIteratorObject *>(iterator.get());
                TupleIteratorObject::initExt(wrapper);
                wrapper->m_ext = tuple.getIterator(self);
                return iterator.steal();
            });
        }

        // "(" + the repr of each item, joined by ", ", + ")": one item shows
        // without a trailing comma. A tuple that holds itself shows "(...)" there.
        PyObject *PyAPI_TupleObject_str(PyObject *self)
        {
            return readingEntry([&]() -> PyObject * {
                tupleOf(self);
                return itemsText(self, "(", ")");
            });
        }

        // ---- the iterator ----

        PyObject *IteratorObject_new(PyTypeObject *type, PyObject *, PyObject *)
        {
            PyObject *self = type->tp_alloc(type, 0);
            if (self) {
                TupleIteratorObject::initExt(reinterpret_cast<TupleIteratorObject *>(self));
            }
            return self;
        }

        void IteratorObject_del(TupleIteratorObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            TupleIteratorObject::destroyExt(self);
            Py_TYPE(self)->tp_free(self);
        }

        PyObject *PyAPI_IteratorObject_iter(PyObject *self)
        {
            Py_INCREF(self);
            return self;
        }

        PyObject *PyAPI_IteratorObject_iternext(PyObject *self)
        {
            return readingEntry([&]() -> PyObject * {
                object_model::TupleIterator &iterator = reinterpret_cast<TupleIteratorObject *>(self)->modifyExt();
                liveCollection(iterator.getCollection());
                if (iterator.is_end()) {
                    return nullptr;
                }
                return iterator.next().steal();
            });
        }

        // ---- type objects ----

        template <typename F> PyCFunction fastcall(F f)
        {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
        }

        PyMethodDef TupleObject_methods[] = {
            {"count", fastcall(PyAPI_TupleObject_count), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"index", fastcall(PyAPI_TupleObject_index), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {nullptr, nullptr, 0, nullptr},
        };

        PySequenceMethods TupleObject_as_sequence = [] {
            PySequenceMethods methods = {};
            methods.sq_length = PyAPI_TupleObject_len;
            methods.sq_item = PyAPI_TupleObject_GetItem;
            return methods;
        }();

        PyTypeObject makeTupleType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Tuple";
            type.tp_doc = "tarvex tuple";
            type.tp_basicsize = sizeof(TupleObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_TupleObject_del);
            type.tp_repr = PyAPI_TupleObject_str;
            type.tp_str = PyAPI_TupleObject_str;
            type.tp_as_sequence = &TupleObject_as_sequence;
            type.tp_richcompare = PyAPI_TupleObject_rq;
            type.tp_iter = PyAPI_TupleObject_iter;
            type.tp_methods = TupleObject_methods;
            type.tp_new = TupleObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        PyTypeObject makeTupleIteratorType()
        {
            static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.TupleIterator";
            type.tp_doc = "tarvex tuple iterator";
            type.tp_basicsize = sizeof(TupleIteratorObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(IteratorObject_del);
            type.tp_iter = PyAPI_IteratorObject_iter;
            type.tp_iternext = PyAPI_IteratorObject_iternext;
            type.tp_methods = no_methods;
            type.tp_new = IteratorObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        // A stored tuple never changes: its record is dropped and mapped anew.
        void detachTuple(PyObject *obj) { reinterpret_cast<TupleObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_tuple_detach(bindings::TypeId::TVX_TUPLE, detachTuple);
    }

    PyTypeObject TupleObjectType = makeTupleType();
    PyTypeObject TupleIteratorObjectType = makeTupleIteratorType();

    bool TupleObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &TupleObjectType; }

    TupleObject *TupleDefaultObject_new()
    {
        return reinterpret_cast<TupleObject *>(TupleObjectType.tp_alloc(&TupleObjectType, 0));
    }

    PyObject *tryMake_TVXTuple(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                               FlagSet<AccessOptions> access_mode)
    {
        if (n > 1) {
            PyErr_SetString(PyExc_TypeError, "tuple() expected at most 1 argument");
            return nullptr;
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(TupleDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        FixtureLock lock(fixture);
        if (n == 0) {
            makeStored(wrapper.get(), lock, fixture, 0, access_mode);
        } else {
            ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                return nullptr;
            }
            const Py_ssize_t length = PyObject_Size(args[0]);
            if (length < 0) {
                PyErr_Clear();
                fillFromBuffer(wrapper.get(), lock, fixture, iterator.get(), access_mode);
            } else {
                // A count past the record's is the tuple's own refusal; one it can
                // hold may still need more room than the prefix has.
                if (static_cast<std::uint64_t>(length) <= std::numeric_limits<std::uint32_t>::max()) {
                    refuseUnstorable(*fixture, 0, static_cast<std::uint64_t>(length), sizeof(object_model::o_typed_item));
                }
                fillFromIterator(wrapper.get(), lock, fixture, iterator.get(), static_cast<std::size_t>(length),
                                 access_mode);
            }
        }
        fixture->getLangCache().add(tupleOf(wrapper.get()).getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyObject *PyAPI_makeTuple(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return readingEntry([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
            return tryMake_TVXTuple(fixture, args, static_cast<std::size_t>(nargs), {});
        });
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadTuple(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                      std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(TupleDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<TupleObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
