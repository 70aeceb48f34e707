#pragma once

#include <Python.h>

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

}
