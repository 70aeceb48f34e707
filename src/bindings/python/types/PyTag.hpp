#pragma once

#include <Python.h>

#include <cstdint>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/tags/TagDef.hpp"

namespace tvx::python
{

    // "tarvex.Tag": one tag definition in place. An object made by calling the
    // type holds none: it counts as a tag of zero fields and no object.
    using PyTag = PyWrapper<object_model::TagDef>;

    extern PyTypeObject PyTagType;

    // The type's allocation with no payload; the arguments are ignored.
    PyObject *PyTag_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
    // PyTag_new(&PyTagType, ...); null with the interpreter's error set.
    PyTag *PyTagDefault_new();
    // A new Tag of an object (borrowed, may be null) of a prefix / of a memo type
    // used as a tag; null as above.
    PyObject *makePyTag(std::uint64_t fixture_uuid, std::uint64_t address, PyObject *lang_object);
    PyObject *makePyTypeTag(PyObject *type);

    // Exact type: subtypes are no Tags.
    bool PyTag_Check(PyObject *obj);

    // ---- slots ----

    // Nothing once the interpreter is finalising or gone; otherwise releases the
    // object and frees the memory.
    void PyTag_del(PyTag *self);
    Py_hash_t PyAPI_PyTag_hash(PyTag *self);
    // == and != against Tags (any other object is unequal); NotImplemented for
    // every other operator. Under the API mutex.
    PyObject *PyAPI_PyTag_richcompare(PyObject *self, PyObject *other, int op);

}
