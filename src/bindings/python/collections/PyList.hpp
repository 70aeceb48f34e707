#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/collections/PySequenceLoad.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/list/List.hpp"

namespace tvx::python
{

    // The Python object of a stored list: the header, then the List in place.
    using ListObject = PyWrapper<object_model::List>;
    // The Python object of an iterator over a stored list; it keeps the list's
    // wrapper alive and follows the list's changes (appends are yielded, a list
    // shrunk below its position ends it).
    using ListIteratorObject = PySharedWrapper<object_model::ListIterator>;

    // "List": Python's list vocabulary over a stored list. Allocation through its
    // new slot only; an object so made holds no list and every operation on it
    // fails with RuntimeError "Instance of type: tvx::object_model::List is no
    // longer accessible". Dealloc destroys the list in place under the API mutex.
    // Deliberate differences from Python's list: pop and remove fill the freed
    // place with the last item; pop takes no negative index; slices and index
    // tuples give native lists; `+`, `*` and copy() make new stored lists in the
    // list's own prefix.
    extern PyTypeObject ListObjectType;
    // "tarvex.ListIterator".
    extern PyTypeObject ListIteratorObjectType;

    bool ListObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored list; null with the error set.
    ListObject *ListDefaultObject_new();

    // A new stored list in the fixture made from at most one iterable (args[0]),
    // each item stored through the member tables, and entered into the language
    // cache: a new reference. Throws PyErrorPending with TypeError "extend()
    // argument must be iterable." for a non-iterable; the C++ errors of storing
    // an item pass through. On any failure the half-made list is dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXList(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                              FlagSet<AccessOptions> access_mode);

    // The module's list(): a new stored list in the current prefix.
    PyObject *PyAPI_makeList(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // load() of a stored List (tryLoadList) or a native list (tryLoadPyList): a
    // new native list whose item i is load_item(item i), the caller's recursive
    // loader (a new reference, or null with the error set). Null with the error
    // set when an item fails, the C++ errors of reading a stored item passing
    // through; the new list is then dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    template <typename LoadItem> PyObject *tryLoadList(PyObject *list, LoadItem &&load_item)
    {
        const object_model::List &stored = reinterpret_cast<ListObject *>(list)->ext();
        return loadEach<NativeListOut>(
            stored.size(), [&](std::size_t i) { return stored.getItem(i); }, load_item);
    }

    template <typename LoadItem> PyObject *tryLoadPyList(PyObject *list, LoadItem &&load_item)
    {
        // A copy of the items: the loader runs Python code that may change the list.
        PyToolkit::ObjectSharedPtr items(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
        if (!items) {
            return nullptr;
        }
        PyObject *copy = items.get();
        return loadEach<NativeListOut>(
            static_cast<std::size_t>(PyList_GET_SIZE(copy)),
            [copy](std::size_t i) { return PyList_GET_ITEM(copy, static_cast<Py_ssize_t>(i)); }, load_item);
    }

}
