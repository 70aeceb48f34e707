#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"

namespace tvx
{
    class Fixture;
}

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

    // Refuses, before anything is written, a collection of `fixture` that would
    // grow from `current` items by `added` more of `item_bytes` each:
    // OverflowError "too many items to store" when the count is past what a
    // length can tell (len() could not answer it), MemoryError when the bytes
    // exceed the room the prefix's file system has left (its free space plus the
    // prefix file itself). Throws PyErrorPending with the error set.
    void refuseUnstorable(Fixture &fixture, std::uint64_t current, std::uint64_t added, std::uint64_t item_bytes);
    // The same for `count` copies of `size` items.
    void refuseUnstorableRepeat(Fixture &fixture, std::uint64_t size, std::uint64_t count, std::uint64_t item_bytes);
    // The length an iterable tells ahead (__len__ or __length_hint__); 0 when it
    // tells none or fails to (the iteration itself then decides).
    std::uint64_t lengthHint(PyObject *iterable);

}
