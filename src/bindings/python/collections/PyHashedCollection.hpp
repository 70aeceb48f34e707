#pragma once

// What the Python types of the stored hashed collections (Set, WeakSet, Dict
// and the dict's views) do alike: the wrapper's life (allocation, dealloc,
// detach, unload from the language cache), making and publishing a new one,
// length, membership by hash, the iterator type, and the methods the set and
// the weak set share. T is the collection held in place by PyWrapper<T>; each
// function asks of T only the members it calls. Each type keeps only what
// differs: its own methods, error texts and how an item is made storable.
// REQUIRES (all): the interpreter lock. The slots and methods take the API
// mutex (and the atomic-mutation scope, when they change the collection)
// themselves; the other functions run inside a call that holds it.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyIteratorObject.hpp"
#include "bindings/python/PyPlainType.hpp"
#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/Utils.hpp"
#include "bindings/python/collections/PySetCalls.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python::hashed_collection
{

    using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

    // How an item is made storable in the target's prefix before it is hashed
    // (the set: portableItem; the weak set: asIs).
    using Portable = ObjectSharedPtr (*)(PyObject *item, const Fixture &target);

    // The item itself.
    ObjectSharedPtr asIs(PyObject *item, const Fixture &target);

    // The workspace's current prefix, where the module functions make objects.
    swine_ptr<Fixture> currentFixture();

    // The bare allocation of every hashed collection type (its new slot).
    PyObject *allocate(PyTypeObject *type, PyObject *args, PyObject *kwargs);

    // A new empty wrapper of `type`. Throws PyErrorPending with Python's own
    // error, or with RuntimeError `failure` when one is given.
    ObjectSharedPtr newWrapper(PyTypeObject &type, const char *failure = nullptr);

    // Enters the wrapper into the fixture's language cache under the address:
    // the wrapper as a new reference.
    PyObject *publish(const swine_ptr<Fixture> &fixture, std::uint64_t address, ObjectSharedPtr wrapper);

    // The Python object of the stored collection at the address: the cached one,
    // or a new wrapper of `type` opened by `open` (cached unless no_cache).
    // Throws PyErrorPending when no wrapper can be made.
    ObjectSharedPtr unloadCached(PyTypeObject &type, const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                 FlagSet<AccessOptions> access_mode,
                                 void (*open)(PyObject *wrapper, swine_ptr<Fixture> &fixture, std::uint64_t address,
                                              FlagSet<AccessOptions> access_mode));

    // TypeError `message` unless the call has exactly `count` arguments.
    void requireArgs(Py_ssize_t nargs, Py_ssize_t count, const char *message);

    // TypeError `too_few` below `least` arguments, `too_many` above `most`.
    void requireArgs(Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most, const char *too_few, const char *too_many);

    // The repr() of the object as UTF-8; throws PyErrorPending when it fails.
    std::string reprText(PyObject *obj);

    // open + the repr() of each member of `self` in iteration order, joined by
    // ", ", + close, as a new str. Throws PyErrorPending when the walk or a
    // repr() fails.
    PyObject *membersText(PyObject *self, const char *open, const char *close);

    // A new iterator of `collection` for load(); null with TypeError `message`
    // when it cannot be iterated.
    PyObject *iteratorForLoad(PyObject *collection, const char *message);

    inline PyCFunction fastMethod(_PyCFunctionFast f)
    {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f));
    }

    inline PyCFunction keywordsMethod(PyCFunctionWithKeywords f)
    {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f));
    }

    // A new tuple of the same items (slicing a whole tuple would hand back the
    // tuple itself). Throws PyErrorPending when it cannot be made.
    ObjectSharedPtr copyOfTuple(PyObject *tuple);

    // The native tuple with each item replaced by `change(item)`, copied at the
    // first item that changes (`change` answers empty, or the item itself, for
    // one that stays); empty when none does. Each item is asked once, in order.
    template <typename Change> ObjectSharedPtr withTupleItems(PyObject *tuple, Change &&change)
    {
        ObjectSharedPtr rebuilt;
        for (Py_ssize_t i = 0, size = PyTuple_GET_SIZE(tuple); i < size; ++i) {
            PyObject *item = PyTuple_GET_ITEM(tuple, i);
            ObjectSharedPtr changed = change(item);
            if (!changed || changed.get() == item) {
                continue;
            }
            if (!rebuilt) {
                rebuilt = copyOfTuple(tuple);
            }
            PyObject *old = PyTuple_GET_ITEM(rebuilt.get(), i);
            PyTuple_SET_ITEM(rebuilt.get(), i, changed.steal());
            Py_DECREF(old);
        }
        return rebuilt;
    }

    // ---- the wrapper ----

    // The collection of a bound wrapper whose prefix is open (refused otherwise).
    template <typename T> T &collectionOf(PyObject *self)
    {
        return liveCollection(reinterpret_cast<PyWrapper<T> *>(self)->modifyExt());
    }

    // Nothing while the interpreter is finalising; else the collection is
    // destroyed in place under the API mutex.
    template <typename T> void dealloc(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        auto lock = PyToolkit::lockPyApi();
        reinterpret_cast<PyWrapper<T> *>(self)->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    // The slots a type fills beyond what every one of them has; `repr` serves
    // as str too.
    struct Slots
    {
        reprfunc repr = nullptr;
        PyNumberMethods *number = nullptr;
        PySequenceMethods *sequence = nullptr;
        PyMappingMethods *mapping = nullptr;
        richcmpfunc richcompare = nullptr;
        getiterfunc iter = nullptr;
        PyMethodDef *methods = nullptr;
        newfunc allocation = allocate;
    };

    // The type of the wrapper of T with the slots.
    template <typename T> PyTypeObject typeOf(const char *name, const char *doc, const Slots &slots)
    {
        PyTypeObject type = plainType(name, doc, sizeof(PyWrapper<T>), dealloc<T>, slots.allocation);
        type.tp_repr = slots.repr;
        type.tp_str = slots.repr;
        type.tp_as_number = slots.number;
        type.tp_as_sequence = slots.sequence;
        type.tp_as_mapping = slots.mapping;
        type.tp_richcompare = slots.richcompare;
        type.tp_iter = slots.iter;
        type.tp_methods = slots.methods;
        return type;
    }

    // An empty wrapper of the type, not yet bound to a collection; null with
    // the error set.
    template <typename T> PyWrapper<T> *emptyWrapper(PyTypeObject &type)
    {
        return reinterpret_cast<PyWrapper<T> *>(type.tp_alloc(&type, 0));
    }

    // The exact-type test.
    inline bool isOf(PyObject *obj, const PyTypeObject &type) { return obj && Py_TYPE(obj) == &type; }

    template <typename T> void detach(PyObject *obj) { reinterpret_cast<PyWrapper<T> *>(obj)->modifyExt().detach(); }

    // The fixture of the collection, whether or not its prefix is still open.
    template <typename T> swine_ptr<Fixture> fixtureOf(PyObject *obj)
    {
        return reinterpret_cast<PyWrapper<T> *>(obj)->ext().getFixture();
    }

    // The collection, taken for a change by `obj`. REQUIRES: obj is of T's type.
    template <typename T> T &modifiedIn(PyObject *obj)
    {
        T &collection = reinterpret_cast<PyWrapper<T> *>(obj)->modifyExt();
        collection.beginModify(obj);
        return collection;
    }

    // InputException "Expected a " + name + " object, got " + obj's type name.
    [[noreturn]] void refuseOtherType(const char *name, PyObject *obj);

    // The same for an `obj` that must be of `type`, refused by that text when
    // it is not.
    template <typename T> T &modifiedIn(PyObject *obj, const PyTypeObject &type, const char *name)
    {
        if (!isOf(obj, type)) {
            refuseOtherType(name, obj);
        }
        return modifiedIn<T>(obj);
    }

    template <typename T>
    void openStored(PyObject *wrapper, swine_ptr<Fixture> &fixture, std::uint64_t address,
                    FlagSet<AccessOptions> access_mode)
    {
        reinterpret_cast<PyWrapper<T> *>(wrapper)->makeNew(fixture, address, access_mode);
    }

    // unloadCached() opening a T in place.
    template <typename T>
    ObjectSharedPtr unload(PyTypeObject &type, const swine_ptr<Fixture> &fixture, std::uint64_t address,
                           FlagSet<AccessOptions> access_mode)
    {
        return unloadCached(type, fixture, address, access_mode, openStored<T>);
    }

    // Builds a new T from `args` in the empty wrapper, the fixture marked
    // updated first, and takes it for a change by the wrapper.
    template <typename T, typename... Args> T &bindNew(PyObject *wrapper, FixtureLock &lock, Args &&...args)
    {
        lock->onUpdated();
        T &collection = reinterpret_cast<PyWrapper<T> *>(wrapper)->makeNew(std::forward<Args>(args)...);
        collection.beginModify(wrapper);
        return collection;
    }

    // publish() under the address of the wrapper's collection, which must be
    // bound and its prefix open (refused otherwise, nothing entered).
    template <typename T> PyObject *publish(swine_ptr<Fixture> &fixture, ObjectSharedPtr wrapper)
    {
        const std::uint64_t address = collectionOf<T>(wrapper.get()).getAddress();
        return publish(fixture, address, std::move(wrapper));
    }

    // A module function making a collection in the current prefix from its
    // arguments, as set(...) and weak_set(...) do.
    using MakeFunction = PyObject *(*)(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                                       FlagSet<AccessOptions> access_mode);

    inline PyObject *makeInCurrent(MakeFunction make, PyObject *const *args, Py_ssize_t nargs)
    {
        return collection_calls::reading([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = currentFixture();
            return make(fixture, args, static_cast<std::size_t>(nargs), {});
        });
    }

    // ---- members by hash ----

    // Stores the item, made portable, under its hash in the collection's own
    // fixture (the lock's).
    template <typename T> void appendItem(T &collection, FixtureLock &lock, PyObject *item, Portable portable)
    {
        const ObjectSharedPtr value = portable(item, *lock);
        collection.append(lock, static_cast<std::uint64_t>(getPyHash(lock.getFixture(), value.get())), value.get());
    }

    // Appends every item the iterator gives; throws PyErrorPending when the
    // walk fails (what was appended stays).
    template <typename T> void appendEach(T &collection, FixtureLock &lock, PyObject *iterator, Portable portable)
    {
        while (ObjectSharedPtr item = PyToolkit::next(iterator)) {
            appendItem(collection, lock, item.get(), portable);
        }
    }

    // The hash test: false for an item no member can equal.
    template <typename T> bool hasByHash(const T &collection, PyObject *item)
    {
        const auto found = getPyHashIfExists(collection.getFixture(), item);
        return found && collection.hasItem(found->first, found->second.get());
    }

    // ---- the iterator type of a stored collection's iterator T ----

    template <typename T> using IteratorObject = PySharedWrapper<T>;

    // Null without an error at the end: StopIteration.
    template <typename T> PyObject *PyAPI_IteratorObject_iternext(PyObject *self)
    {
        return collection_calls::reading([self]() -> PyObject * {
            T &iterator = reinterpret_cast<IteratorObject<T> *>(self)->modifyExt();
            liveCollection(iterator.getCollection());
            iterator.restoreIfDetached();
            if (iterator.is_end()) {
                return nullptr;
            }
            return iterator.next().steal();
        });
    }

    template <typename T> PyTypeObject makeIteratorType(const char *name, const char *doc)
    {
        PyTypeObject type =
            plainType(name, doc, sizeof(IteratorObject<T>), sharedIterator_del<T>, sharedIterator_new<T>);
        type.tp_iter = PyAPI_sharedIterator_iter;
        type.tp_iternext = PyAPI_IteratorObject_iternext<T>;
        static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
        type.tp_methods = no_methods;
        return type;
    }

    // A new iterator object of `type` holding the collection's iterator.
    template <typename T> PyObject *tryMakeIterator(PyTypeObject &type, std::shared_ptr<T> iterator)
    {
        PyObject *self = type.tp_alloc(&type, 0);
        if (!self) {
            PyErrorPending::raise();
        }
        auto *wrapper = reinterpret_cast<IteratorObject<T> *>(self);
        IteratorObject<T>::initExt(wrapper);
        wrapper->m_ext = std::move(iterator);
        return self;
    }

    // ---- slots ----

    // The count after a refresh of a read-only prefix that was updated.
    template <typename T> Py_ssize_t length(PyObject *self)
    {
        return collection_calls::readingSize([self]() -> Py_ssize_t {
            const T &collection = collectionOf<T>(self);
            collection.getFixture()->refreshIfUpdated();
            return static_cast<Py_ssize_t>(collection.size());
        });
    }

    // `in` by hash, without a refresh.
    template <typename T> int contains(PyObject *self, PyObject *item)
    {
        return collection_calls::readingInt([&]() -> int { return hasByHash(collectionOf<T>(self), item) ? 1 : 0; });
    }

    // A new iterator object of `Iterator`'s type over the collection.
    template <typename T, PyTypeObject &Iterator> PyObject *iter(PyObject *self)
    {
        return collection_calls::reading([self]() {
            return tryMakeIterator(Iterator, collectionOf<T>(self).getIterator(self));
        });
    }

    // ---- the methods the set and the weak set share ----

    template <typename T> PyObject *add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, Portable portable)
    {
        return collection_calls::mutating([&]() -> PyObject * {
            requireArgs(nargs, 1, "add() takes exactly one argument");
            T &collection = collectionOf<T>(self);
            swine_ptr<Fixture> fixture = collection.getFixture();
            const ObjectSharedPtr item = portable(args[0], *fixture);
            const auto hash = static_cast<std::uint64_t>(getPyHash(fixture, item.get()));
            FixtureLock lock(fixture);
            collection.beginModify(self);
            collection.append(lock, hash, item.get());
            Py_RETURN_NONE;
        });
    }

    // remove() and discard() (both with remove()'s argument text): a value
    // that cannot be hashed is in no collection.
    template <typename T>
    PyObject *removeMember(PyObject *self, PyObject *const *args, Py_ssize_t nargs, bool raise_if_missing)
    {
        return collection_calls::mutating([&]() -> PyObject * {
            requireArgs(nargs, 1, "remove() takes exactly one argument");
            T &collection = collectionOf<T>(self);
            swine_ptr<Fixture> fixture = collection.getFixture();
            if (const auto found = collection_calls::lookupUnlessUnhashable(fixture, args[0])) {
                FixtureLock lock(fixture);
                collection.beginModify(self);
                if (collection.remove(lock, static_cast<std::uint64_t>(found->first), found->second.get())) {
                    Py_RETURN_NONE;
                }
            }
            if (raise_if_missing) {
                collection_calls::raise(PyExc_KeyError, "Element not found");
            }
            Py_RETURN_NONE;
        });
    }

    template <typename T> PyObject *remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return removeMember<T>(self, args, nargs, true);
    }

    template <typename T> PyObject *discard(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return removeMember<T>(self, args, nargs, false);
    }

    // Arguments are ignored.
    template <typename T> PyObject *clear(PyObject *self, PyObject *const *, Py_ssize_t)
    {
        return collection_calls::mutating([self]() -> PyObject * {
            T &collection = collectionOf<T>(self);
            FixtureLock lock(collection.getFixture());
            collection.beginModify(self);
            collection.clear(lock);
            Py_RETURN_NONE;
        });
    }

}
