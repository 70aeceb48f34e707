#pragma once

#include "bindings/python/PyForward.hpp"

namespace tvx::python
{

    // The element-wise comparisons and the text form shared by the collection
    // types. REQUIRES (all): the interpreter lock.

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

    // open + the repr() of each item of `self`, joined by ", ", + close; a
    // collection met again inside itself shows as open + "..." + close. A new
    // str, or null with the error set (an item's repr() failing, say); a
    // raising iteration throws PyErrorPending.
    PyObject *itemsText(PyObject *self, const char *open, const char *close);

    // InternalException "Object instance inaccessible", what reaching a closed
    // prefix's fixture raises.
    [[noreturn]] void refuseClosedPrefix();

    // The stored collection while its prefix is open. Once the prefix is closed
    // its record is no longer mapped, so nothing may read it: refused.
    template <typename C> C &liveCollection(C &collection)
    {
        if (!collection.hasLiveFixture()) {
            refuseClosedPrefix();
        }
        return collection;
    }

}
