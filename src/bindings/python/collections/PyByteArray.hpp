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

    // "ByteArray": a stored byte array read as ints (len, items, iteration, `in`),
    // with append, extend, insert, count, == and != between ByteArrays, and the
    // text methods of bytes run on a copy (those giving bytes give a new
    // ByteArray in the current prefix). A written value must be in 0..255
    // (ValueError "byte must be in range(0, 256)"); deleting an item raises
    // TypeError "ByteArray object doesn't support item deletion". Allocation only
    // through its new slot (an object so made fails every operation); dealloc as
    // List's.
    extern PyTypeObject ByteArrayObjectType;

    bool ByteArrayObject_Check(PyObject *obj);

    // An empty wrapper, not yet bound to a stored byte array; null with the error set.
    ByteArrayObject *ByteArrayDefaultObject_new();

    // A new stored byte array in the fixture holding a copy of the bytes, entered
    // into the language cache: a new reference, or null with the error set.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryMake_TVXByteArray(swine_ptr<Fixture> &fixture, const std::byte *bytes, std::size_t size,
                                   FlagSet<AccessOptions> access_mode);

    // The module's bytearray(b): a new stored byte array in the current prefix.
    PyObject *PyAPI_makeByteArray(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
