#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PyToolkit.hpp"

namespace tvx::python
{

    // The native containers that load() fills: make(n) gives a new one of n
    // unset places (null with the error set), put(c, i, item) steals item into
    // place i.
    struct NativeListOut
    {
        static PyObject *make(Py_ssize_t size) { return PyList_New(size); }
        static void put(PyObject *list, Py_ssize_t i, PyObject *item) { PyList_SET_ITEM(list, i, item); }
    };

    struct NativeTupleOut
    {
        static PyObject *make(Py_ssize_t size) { return PyTuple_New(size); }
        static void put(PyObject *tuple, Py_ssize_t i, PyObject *item) { PyTuple_SET_ITEM(tuple, i, item); }
    };

    inline PyObject *itemPointer(PyObject *borrowed) { return borrowed; }
    inline PyObject *itemPointer(const PyToolkit::ObjectSharedPtr &held) { return held.get(); }

    // A new native container (Out) whose place i holds load_item(item_at(i)) for
    // i below size: item_at gives a borrowed item or a held one (kept until its
    // load is done), load_item a new reference or null with the error set. Null
    // on the first failure, the half-filled container then dropped; the C++
    // errors of item_at pass through.
    template <typename Out, typename ItemAt, typename LoadItem>
    PyObject *loadEach(std::size_t size, ItemAt &&item_at, LoadItem &&load_item)
    {
        PyToolkit::ObjectSharedPtr result(Out::make(static_cast<Py_ssize_t>(size)));
        if (!result) {
            return nullptr;
        }
        for (std::size_t i = 0; i < size; ++i) {
            const auto item = item_at(i);
            PyObject *loaded = load_item(itemPointer(item));
            if (!loaded) {
                return nullptr;
            }
            Out::put(result.get(), static_cast<Py_ssize_t>(i), loaded);
        }
        return result.steal();
    }

}
