#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/set/SetIterator.hpp"

namespace tvx::python
{

    // The Python object of a stored set: the header, then the Set in place.
    using SetObject = PyWrapper<object_model::Set>;

    // "Set": allocation through its new slot only (an object so made holds no
    // set); dealloc destroys the set in place under the API mutex.
    extern PyTypeObject SetObjectType;

    // "tarvex.SetObjectIterator": the iterator of a stored set, filled at load.
    extern PyTypeObject SetIteratorObjectType;

    bool SetObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored set; null with the error set.
    SetObject *SetDefaultObject_new();

    // A new stored set in the fixture made from at most one iterable (args[0]),
    // each item hashed (getPyHash) and stored through the member tables, then
    // entered into the language cache: a new reference. The set keeps the access
    // options it is given, as the dict does. Null with TypeError pending for more
    // than one argument or a non-iterable; the C++ errors of hashing or storing
    // an item pass through. On any failure the half-made set is dropped with what
    // it held.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                             FlagSet<AccessOptions> access_mode);

    // The fixture of the stored set (InternalException "Object instance
    // inaccessible" when it is gone).
    swine_ptr<Fixture> getFixtureOfSet(PyObject *obj);

    // set(*args): a stored set in the workspace's current prefix.
    PyObject *PyAPI_makeSet(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // Whether the container holds the item: a stored Set by hash, anything else
    // by Python's `in`. Throws PyErrorPending when the test fails.
    // REQUIRES: the interpreter lock and the API mutex.
    bool sequenceContainsItem(PyObject *container, PyObject *item);

    // The item as it can be stored in the target prefix: a stored tuple of
    // another prefix (also one inside a tuple, at any depth) as a native tuple of
    // its items, which the target then stores as its own; anything else as it is.
    // A stored tuple still referenced in its prefix cannot move, and an
    // immutable value is the same when copied.
    // REQUIRES: the interpreter lock and the API mutex.
    PyToolkit::ObjectSharedPtr portableItem(PyObject *item, const Fixture &target);

    // The item as Python's own containers take it: every stored tuple in it (at
    // any depth) as a native tuple, since a stored tuple has no hash.
    // REQUIRES: the interpreter lock and the API mutex.
    PyToolkit::ObjectSharedPtr nativeItem(PyObject *item);

    // The stored set's length for a Set, Python's length of anything else; throws
    // PyErrorPending when there is none.
    std::uint64_t getLenPyObjectOrSet(PyObject *obj);

    // The items of a set (native or stored; any iterable) as a new list, in
    // iteration order; null with TypeError "argument must be a sequence or set"
    // for a non-iterable, or with the error of the walk.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *setItemsForLoad(PyObject *set);

    // load() of a native or stored set: a new native list whose item i is
    // load_item(item i) in iteration order, the caller's recursive loader (a new
    // reference, or null with the error set). The items are taken before any is
    // loaded, since a loader runs Python code that may change the set. Null with
    // the error set when an item fails; the new list is then dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    template <typename LoadItem> PyObject *tryLoadSet(PyObject *set, LoadItem &&load_item)
    {
        PyToolkit::ObjectSharedPtr result(setItemsForLoad(set));
        if (!result) {
            return nullptr;
        }
        for (Py_ssize_t i = 0, size = PyList_GET_SIZE(result.get()); i < size; ++i) {
            PyObject *loaded = load_item(PyList_GET_ITEM(result.get(), i));
            if (!loaded) {
                return nullptr;
            }
            // Releases the item the slot held: the loaded value replaces it.
            PyList_SetItem(result.get(), i, loaded);
        }
        return result.steal();
    }

}
