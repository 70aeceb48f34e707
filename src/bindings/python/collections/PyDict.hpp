#pragma once

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/dict/DictIterator.hpp"

namespace tvx::python
{

    // The Python object of a stored dict: the header, then the Dict in place.
    using DictObject = PyWrapper<object_model::Dict>;

    // "Dict": allocation through its new slot only (an object so made holds no
    // dict); dealloc destroys the dict in place under the API mutex.
    extern PyTypeObject DictObjectType;

    // "tarvex.DictIterator": the iterator of a stored dict and of its views,
    // yielding keys, values or (key, value) tuples by its kind; filled at load.
    extern PyTypeObject DictIteratorObjectType;

    bool DictObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored dict; null with the error set.
    DictObject *DictDefaultObject_new();

    // A new stored dict in the fixture filled as update(*args, **kwargs) fills
    // one: from at most one positional argument (a mapping, or an iterable of
    // key-value pairs), then the keywords; each key migrated (enum values of
    // other prefixes), hashed (getPyHash) and stored with its value through the
    // member tables; entered into the language cache: a new reference. Null with
    // TypeError "dict expected at most 1 argument" for more positional
    // arguments, TypeError "argument must be a sequence or dict" for a
    // non-iterable, ValueError for an element that is not a pair; the C++ errors
    // of hashing or storing pass through. On any failure the half-made dict is
    // dropped with what it held.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXDict(swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                              FlagSet<AccessOptions> access_mode);

    // The fixture of the stored dict (InternalException "Object instance
    // inaccessible" when it is gone).
    swine_ptr<Fixture> getFixtureOfDict(PyObject *obj);

    // dict(*args, **kwargs): a stored dict in the workspace's current prefix.
    PyObject *PyAPI_makeDict(PyObject *self, PyObject *args, PyObject *kwargs);

    // The entries of a native dict or a stored Dict as a new list of (key, value)
    // tuples in iteration order, a stored Dict's values read by subscript; null
    // with TypeError "argument must be a sequence or dict" for a non-iterable, or
    // with the error of the walk. InputException "Invalid argument type" for an
    // iterable that is neither.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *dictItemsForLoad(PyObject *dict);

    // load() of a native or stored dict: a new native dict mapping load_item(key)
    // to load_item(value) for each entry in iteration order, the caller's
    // recursive loader (a new reference, or null with the error set). The entries
    // are taken before any is loaded, since a loader runs Python code that may
    // change the dict. Null with the error set when a key or value fails (an
    // unhashable loaded key among them); the new dict is then dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    template <typename LoadItem> PyObject *tryLoadDict(PyObject *dict, LoadItem &&load_item)
    {
        PyToolkit::ObjectSharedPtr items(dictItemsForLoad(dict));
        if (!items) {
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr result(PyDict_New());
        if (!result) {
            return nullptr;
        }
        for (Py_ssize_t i = 0, size = PyList_GET_SIZE(items.get()); i < size; ++i) {
            PyObject *item = PyList_GET_ITEM(items.get(), i);
            PyToolkit::ObjectSharedPtr key(load_item(PyTuple_GET_ITEM(item, 0)));
            if (!key) {
                return nullptr;
            }
            PyToolkit::ObjectSharedPtr value(load_item(PyTuple_GET_ITEM(item, 1)));
            if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) {
                return nullptr;
            }
        }
        return result.steal();
    }

}
