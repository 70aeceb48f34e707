#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyIteratorObject.hpp"
#include "bindings/python/PyPlainType.hpp"
#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/UtilsEntry.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python::sequence
{

    // The slots and methods that the stored list, tuple and byte array types
    // share, each behind the standard entry (UtilsEntry.hpp). `Seq` names what a
    // type supplies; a template asks only for what it uses:
    //   Stored                 the stored collection (size(), getItem(i),
    //                          getFixture(), and what the entry calls on it);
    //   type()                 its Python type object;
    //   Iterator, iteratorType()   the stored iterator and its Python type
    //                          (iteration);
    //   item_bytes             the stored bytes an item takes (appendEach);
    //   ownItems(self)         a native copy of its items (extendFrom);
    //   index_error            the IndexError text of an item read past the end,
    //                          or null where Stored::getItem refuses it itself;
    //   deletion_error         the TypeError text of `del s[i]`, or null where
    //                          Stored::setItem deletes (a null value);
    //   text_open, text_close  what the text form opens and closes with
    //                          (iterable types);
    //   compares_native, isNative(o), native_not_iterable
    //                          whether == and != answer for a native sequence
    //                          (isNative) item by item, and the TypeError text
    //                          when it cannot be iterated; without, any other
    //                          type answers NotImplemented.
    // Every stored read goes through liveCollection: a closed prefix is refused
    // before anything is read.

    using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

    template <typename Seq> using Object = PyWrapper<typename Seq::Stored>;
    template <typename Seq> using IteratorObject = PySharedWrapper<typename Seq::Iterator>;

    template <typename F> PyCFunction fastcall(F f)
    {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
    }

    template <typename Seq> bool isStored(PyObject *obj) { return obj && Py_TYPE(obj) == &Seq::type(); }

    template <typename Seq> const typename Seq::Stored &storedOf(PyObject *self)
    {
        return liveCollection(reinterpret_cast<Object<Seq> *>(self)->ext());
    }

    template <typename Seq> typename Seq::Stored &modifyStoredOf(PyObject *self)
    {
        return liveCollection(reinterpret_cast<Object<Seq> *>(self)->modifyExt());
    }

    // An iterator of obj; TypeError with the message (PyErrorPending) when it has none.
    inline ObjectSharedPtr iteratorOrTypeError(PyObject *obj, const char *message)
    {
        ObjectSharedPtr iterator(PyObject_GetIter(obj));
        if (!iterator) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }
        return iterator;
    }

    // ---- making and dropping ----

    // An empty wrapper of the type, not yet bound to a stored collection; null
    // with the error set.
    template <typename Seq> Object<Seq> *allocate()
    {
        return reinterpret_cast<Object<Seq> *>(Seq::type().tp_alloc(&Seq::type(), 0));
    }

    // Builds the stored collection in the new wrapper from args, under the
    // caller's lock, and opens it for change by that wrapper.
    // REQUIRES: the interpreter lock and the API mutex; a wrapper without one.
    template <typename Seq, typename... Args>
    typename Seq::Stored &buildStored(PyObject *wrapper, FixtureLock &lock, Args &&...args)
    {
        lock->onUpdated();
        auto &stored = reinterpret_cast<Object<Seq> *>(wrapper)->makeNew(std::forward<Args>(args)...);
        stored.beginModify(wrapper);
        return stored;
    }

    // The wrapper of the stored collection at the address: the cached one, or a
    // new one opened there (cached unless no_cache). Throws PyErrorPending when
    // the wrapper cannot be allocated. REQUIRES: the interpreter lock and the API mutex.
    template <typename Seq>
    ObjectSharedPtr unload(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                           FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(allocate<Seq>()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<Object<Seq> *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

    // Allocation only: the object holds no stored collection.
    inline PyObject *newObject(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

    // Nothing once the interpreter is finalising; else drops the stored object
    // under the API mutex.
    template <typename Seq> void dealloc(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        auto lock = PyToolkit::lockPyApi();
        reinterpret_cast<Object<Seq> *>(self)->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    // ---- growing ----

    // Appends what `iterator` (over `source`) yields to the stored collection of
    // self, under one lock, once the whole hinted length is known to fit. What
    // was appended before a failing item stays.
    // REQUIRES: the interpreter lock and the API mutex.
    template <typename Seq>
    void appendEach(typename Seq::Stored &stored, PyObject *self, PyObject *source, PyObject *iterator)
    {
        swine_ptr<Fixture> fixture = stored.getFixture();
        refuseUnstorable(*fixture, stored.size(), lengthHint(source), Seq::item_bytes);
        FixtureLock lock(fixture);
        stored.beginModify(self);
        while (ObjectSharedPtr item = PyToolkit::next(iterator)) {
            stored.append(lock, std::move(item));
        }
    }

    // Appends what `source` yields to self. Its own items are taken as
    // Seq::ownItems(self) gives them when the call begins (a new reference, or
    // PyErrorPending): iterating a collection that grows with each append would
    // never end. TypeError "extend() argument must be iterable." for a source
    // without an iterator. REQUIRES: the interpreter lock and the API mutex.
    template <typename Seq> void extendFrom(PyObject *self, PyObject *source)
    {
        ObjectSharedPtr own;
        if (source == self) {
            own = Seq::ownItems(self);
            source = own.get();
        }
        ObjectSharedPtr iterator = iteratorOrTypeError(source, "extend() argument must be iterable.");
        appendEach<Seq>(modifyStoredOf<Seq>(self), self, source, iterator.get());
    }

    template <typename Seq> PyObject *PyAPI_ObjectT_append(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return mutatingEntry([&]() -> PyObject * {
            if (nargs != 1) {
                return argumentError("append() takes exactly one argument");
            }
            auto &stored = modifyStoredOf<Seq>(self);
            FixtureLock lock(stored.getFixture());
            stored.beginModify(self);
            stored.append(lock, ObjectSharedPtr::fromBorrowed(args[0]));
            Py_RETURN_NONE;
        });
    }

    // ---- items ----

    // A refresh first: another process's commit may have changed the size.
    template <typename Seq> Py_ssize_t PyAPI_ObjectT_len(PyObject *self)
    {
        return lengthEntry([&]() -> PyObject * {
            const auto &stored = storedOf<Seq>(self);
            stored.getFixture()->refreshIfUpdated();
            return PyLong_FromSize_t(stored.size());
        });
    }

    // The interpreter has already added the length to a negative index.
    template <typename Seq> PyObject *PyAPI_ObjectT_GetItem(PyObject *self, Py_ssize_t index)
    {
        return readingEntry([&]() -> PyObject * {
            const auto &stored = storedOf<Seq>(self);
            stored.getFixture()->refreshIfUpdated();
            if constexpr (Seq::index_error != nullptr) {
                if (static_cast<std::size_t>(index) >= stored.size()) {
                    PyErr_SetString(PyExc_IndexError, Seq::index_error);
                    return nullptr;
                }
            }
            return stored.getItem(static_cast<std::size_t>(index)).steal();
        });
    }

    // A null value is `del s[i]`.
    template <typename Seq> int PyAPI_ObjectT_SetItem(PyObject *self, Py_ssize_t index, PyObject *value)
    {
        return mutatingIntEntry([&]() -> PyObject * {
            auto &stored = modifyStoredOf<Seq>(self);
            if constexpr (Seq::deletion_error != nullptr) {
                if (!value) {
                    return argumentError(Seq::deletion_error);
                }
            }
            FixtureLock lock(stored.getFixture());
            stored.beginModify(self);
            stored.setItem(lock, static_cast<std::size_t>(index), value);
            Py_RETURN_NONE;
        });
    }

    // count(x) and index(x): by identity of the loaded items (Stored's own).
    template <typename Seq> PyObject *PyAPI_ObjectT_count(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return readingEntry([&]() -> PyObject * {
            if (nargs != 1) {
                return argumentError("count() takes one argument.");
            }
            return PyLong_FromSize_t(storedOf<Seq>(self).count(args[0]));
        });
    }

    template <typename Seq> PyObject *PyAPI_ObjectT_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return readingEntry([&]() -> PyObject * {
            if (nargs != 1) {
                return argumentError("index() takes one argument.");
            }
            return PyLong_FromSize_t(storedOf<Seq>(self).index(args[0]));
        });
    }

    // ---- comparison ----

    // == and != only: with the same type by the stored items, with a native
    // sequence (where the type compares one) item by item; another type is
    // unequal, or NotImplemented where no native one compares.
    template <typename Seq> PyObject *PyAPI_ObjectT_rq(PyObject *self, PyObject *other, int op)
    {
        return readingEntry([&]() -> PyObject * {
            const auto &stored = storedOf<Seq>(self);
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            bool same = false;
            if (isStored<Seq>(other)) {
                same = stored == storedOf<Seq>(other);
            } else if constexpr (Seq::compares_native) {
                if (Seq::isNative(other)) {
                    ObjectSharedPtr iterator = iteratorOrTypeError(other, Seq::native_not_iterable);
                    same = has_all_elements_same(self, iterator.get());
                }
            } else {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return PyBool_fromBool(op == Py_EQ ? same : !same);
        });
    }

    // ---- iteration ----

    // A new iterator object over the stored collection, registered with it for
    // restoration after its changes.
    template <typename Seq> PyObject *PyAPI_ObjectT_iter(PyObject *self)
    {
        return readingEntry([&]() -> PyObject * {
            const auto &stored = storedOf<Seq>(self);
            PyTypeObject &type = Seq::iteratorType();
            ObjectSharedPtr iterator(type.tp_alloc(&type, 0));
            if (!iterator) {
                return nullptr;
            }
            auto *wrapper = reinterpret_cast<IteratorObject<Seq> *>(iterator.get());
            IteratorObject<Seq>::initExt(wrapper);
            wrapper->m_ext = stored.getIterator(self);
            return iterator.steal();
        });
    }

    // A detached iterator is restored before its end is asked: the collection
    // may have changed under it.
    template <typename Seq> PyObject *PyAPI_IteratorObject_iternext(PyObject *self)
    {
        return readingEntry([&]() -> PyObject * {
            auto &iterator = reinterpret_cast<IteratorObject<Seq> *>(self)->modifyExt();
            liveCollection(iterator.getCollection());
            iterator.restoreIfDetached();
            if (iterator.is_end()) {
                return nullptr;
            }
            return iterator.next().steal();
        });
    }

    // ---- text ----

    // Seq::text_open + the repr of each item, joined by ", ", + Seq::text_close;
    // a collection that holds itself shows open + "..." + close there.
    template <typename Seq> PyObject *PyAPI_ObjectT_str(PyObject *self)
    {
        return readingEntry([&]() -> PyObject * {
            storedOf<Seq>(self);
            return itemsText(self, Seq::text_open, Seq::text_close);
        });
    }

    // ---- type objects ----

    // The type of a stored collection: allocation-only new, the sequence slots
    // and methods given, == and != by PyAPI_ObjectT_rq.
    template <typename Seq>
    PyTypeObject typeObject(const char *name, const char *doc, PySequenceMethods *as_sequence, PyMethodDef *methods)
    {
        PyTypeObject type = plainType(name, doc, sizeof(Object<Seq>), dealloc<Seq>, newObject);
        type.tp_as_sequence = as_sequence;
        type.tp_richcompare = PyAPI_ObjectT_rq<Seq>;
        type.tp_methods = methods;
        return type;
    }

    // The same, with iteration through Seq::Iterator and the text form.
    template <typename Seq>
    PyTypeObject iterableTypeObject(const char *name, const char *doc, PySequenceMethods *as_sequence,
                                    PyMethodDef *methods)
    {
        PyTypeObject type = typeObject<Seq>(name, doc, as_sequence, methods);
        type.tp_iter = PyAPI_ObjectT_iter<Seq>;
        type.tp_repr = PyAPI_ObjectT_str<Seq>;
        type.tp_str = PyAPI_ObjectT_str<Seq>;
        return type;
    }

    // The type of the iterator over a stored collection: iter gives itself,
    // iternext the next item; no methods.
    template <typename Seq> PyTypeObject iteratorTypeObject(const char *name, const char *doc)
    {
        static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
        PyTypeObject type =
            plainType(name, doc, sizeof(IteratorObject<Seq>), sharedIterator_del<typename Seq::Iterator>,
                      sharedIterator_new<typename Seq::Iterator>);
        type.tp_iter = PyAPI_sharedIterator_iter;
        type.tp_iternext = PyAPI_IteratorObject_iternext<Seq>;
        type.tp_methods = no_methods;
        return type;
    }

    // The sequence slots of a stored collection; no assign item where
    // assign_item is null.
    template <typename Seq> PySequenceMethods sequenceMethods(ssizeobjargproc assign_item)
    {
        PySequenceMethods methods = {};
        methods.sq_length = PyAPI_ObjectT_len<Seq>;
        methods.sq_item = PyAPI_ObjectT_GetItem<Seq>;
        methods.sq_ass_item = assign_item;
        return methods;
    }

    // Drops the stored collection's mapped pages (a refresh or rollback changed them).
    template <typename Seq> void detach(PyObject *obj) { reinterpret_cast<Object<Seq> *>(obj)->modifyExt().detach(); }

}
