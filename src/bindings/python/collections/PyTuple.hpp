#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PySharedWrapper.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/collections/PySequenceLoad.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/tuple/Tuple.hpp"

namespace tvx::python
{

    using TupleObject = PyWrapper<object_model::Tuple>;
    using TupleIteratorObject = PySharedWrapper<object_model::TupleIterator>;

    // "Tuple": a stored tuple read as Python's tuple (len, items by int index,
    // iteration, count, index, == and != with Tuple and tuple); unhashable, no
    // slices, no + or *. Allocation only through its new slot (an object so made
    // holds no tuple and fails every operation); dealloc as List's.
    extern PyTypeObject TupleObjectType;
    // "tarvex.TupleIterator".
    extern PyTypeObject TupleIteratorObjectType;

    bool TupleObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored tuple; null with the error set.
    TupleObject *TupleDefaultObject_new();

    // A new stored tuple in the fixture holding the items of at most one iterable
    // (args[0]), entered into the language cache: a new reference. Null with
    // TypeError "tuple() expected at most 1 argument" for more arguments, or
    // with the interpreter's error when the argument cannot be iterated. An
    // argument with a length gets a record of that length: a surplus item fails
    // with InputException "Index out of range: " + index, a shortfall with
    // RuntimeError "tuple() argument yielded fewer items than its length". The
    // C++ errors of storing an item pass through; the half-made tuple is dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXTuple(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                               FlagSet<AccessOptions> access_mode);

    // The module's tuple(): a new stored tuple in the current prefix.
    PyObject *PyAPI_makeTuple(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // load() of a stored Tuple (tryLoadTuple) or a native tuple (tryLoadPyTuple):
    // a new native tuple whose item i is load_item(item i), the caller's recursive
    // loader (a new reference, or null with the error set). Null with the error
    // set when an item fails, the C++ errors of reading a stored item passing
    // through; the new tuple is then dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    template <typename LoadItem> PyObject *tryLoadTuple(PyObject *tuple, LoadItem &&load_item)
    {
        const object_model::Tuple &stored = reinterpret_cast<TupleObject *>(tuple)->ext();
        return loadEach<NativeTupleOut>(
            stored.size(), [&](std::size_t i) { return stored.getItem(i); }, load_item);
    }

    template <typename LoadItem> PyObject *tryLoadPyTuple(PyObject *tuple, LoadItem &&load_item)
    {
        return loadEach<NativeTupleOut>(
            static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)),
            [tuple](std::size_t i) { return PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i)); }, load_item);
    }

}
