#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/tuple/Tuple.hpp"

namespace tvx::python
{

    using TupleObject = PyWrapper<object_model::Tuple>;

    // "Tuple": allocation only through its new slot; dealloc as List's.
    extern PyTypeObject TupleObjectType;

    bool TupleObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored tuple; null with the error set.
    TupleObject *TupleDefaultObject_new();

    // A new stored tuple in the fixture holding the items of at most one iterable
    // (args[0]), entered into the language cache: a new reference. Null with the
    // interpreter's error pending when the argument cannot be iterated; the C++
    // errors of storing an item pass through, the half-made tuple dropped.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXTuple(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                               FlagSet<AccessOptions> access_mode);

}
