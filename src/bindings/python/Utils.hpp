#pragma once

#include "bindings/python/PyForward.hpp"

namespace tvx::python
{

    // The element-wise comparisons shared by the collection types.
    // REQUIRES (both): the interpreter lock.

    // Walks `self` (a new iterator of it) and `other_iterator` in step: true when
    // every pair compares equal (no pair answers true to !=) and both end
    // together. InputException "argument must be an iterable" when `self` cannot
    // be iterated; an error of a comparison or of either iteration throws
    // PyErrorPending with that error standing.
    bool has_all_elements_same(PyObject *self, PyObject *other_iterator);

    // Whether every item of `other` is in `collection`, as `contains(collection,
    // item)` tells it (the set passes its own membership test, which must throw,
    // not answer, on an error). InputException "argument must be an iterable"
    // when `other` cannot be iterated; a raising iteration throws PyErrorPending.
    bool has_all_elements_in_collection(PyObject *collection, PyObject *other,
                                        bool (*contains)(PyObject *collection, PyObject *item));

}
