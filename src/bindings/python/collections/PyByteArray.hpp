#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/bytes/ByteArray.hpp"

namespace tvx::python
{

    using ByteArrayObject = PyWrapper<object_model::ByteArray>;

    // "ByteArray": allocation only through its new slot; dealloc as List's.
    extern PyTypeObject ByteArrayObjectType;

    bool ByteArrayObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored byte array; null with the error set.
    ByteArrayObject *ByteArrayDefaultObject_new();

    // A new stored byte array in the fixture holding a copy of the bytes, entered
    // into the language cache: a new reference, or null with the error set.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXByteArray(swine_ptr<Fixture> &fixture, const std::byte *bytes, std::size_t size,
                                   FlagSet<AccessOptions> access_mode);

}
