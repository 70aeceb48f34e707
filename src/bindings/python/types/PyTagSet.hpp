#pragma once

#include <Python.h>

#include <cstddef>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/tags/TagSet.hpp"

namespace tvx::python
{

    // "TagSet": tag values with a negation flag, in place. Made by the type's
    // generic new it holds none: an empty set, not negated.
    using PyTagSet = PyWrapper<object_model::TagSet>;

    extern PyTypeObject TagSetType;

    // An empty TagSet object (no payload); null with the interpreter's error set.
    PyTagSet *PyTagSetDefault_new();
    // A new TagSet of the `count` borrowed values (each held); null as above.
    PyObject *makePyTagSet(PyObject *const *args, std::size_t count, bool is_negated);

    // The TagSet type or a subtype.
    bool TagSet_Check(PyObject *obj);

    // Nothing once the interpreter is finalising or gone; otherwise releases every
    // value held and frees the memory.
    void PyAPI_PyTagSet_del(PyTagSet *self);

}
