#pragma once

#include <Python.h>

#include "bindings/python/module/PyLoad.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::python
{

    // What the inspection, reflection and delete functions do to a memo
    // instance or memo type. T is object_model::Object (mutable) or
    // ObjectImmutableImpl (immutable); both behave alike unless said.
    // REQUIRES (all): the interpreter lock and the API mutex. Each returns a
    // new reference, or throws (PyErrorPending for an interpreter error).

    // The member `name` read with references to memo objects loaded as `type`
    // (see ObjectImplBase::tryGetAs); without such a member, the generic
    // attribute lookup. AttributeError "Invalid attribute name" for a name that
    // is not text.
    template <typename T> PyObject *tryGetAttrAs(PyObject *self, PyObject *name, PyTypeObject *type);

    // {"field_layout", "uuid", "type", "size_of"}: the layout below, the text id
    // (which stores an instance still in its constructor), the class name and
    // the stored record's size.
    template <typename T> PyObject *MemoObject_DescribeObject(PyObject *self);
    // {"pos_vt": [storage class names], "index_vt": {slot: name}, "kv_index":
    // {slot: name}}; empty before the record exists.
    template <typename T> PyObject *MemoObject_GetFieldLayout(PyObject *self);

    // [(member name, 0 or 1)] of the type's class: the scoped prefix's (class
    // required there: ClassNotFoundError), else the current prefix's, else the
    // first open prefix holding it (InputException "Class not found: " + name).
    PyObject *tryGetAttributes(PyTypeObject *memo_type);

    // Same Python object, or equal member by member (equalTo's failures for an
    // instance without a record). Both mutable instances.
    bool tryCompareMemo(PyObject *a, PyObject *b);

    // delete of a mutable instance: a singleton gives up its class link (its
    // record stays, to be collected); an instance without a record is left
    // alone; a referenced one (tags still buffered for it included: the
    // fixture is flushed first) fails with InputException "Cannot delete a memo
    // object with references" and is untouched; any other loses its record and
    // stays as a dropped placeholder. Read-only prefixes fail in FixtureLock.
    void MemoObject_drop(PyObject *self);
    // A cancelled atomic section's undoing of MemoObject_drop, once `fixture`
    // rolled back: a dropped placeholder whose record is back (same address and
    // instance id) opens it again and is cached again; any other wrapper, and
    // one whose record the section made, are left as they are.
    void MemoObject_revive(PyObject *self, Fixture &fixture);

    // The stored instance of materialized(): one without a record is written
    // now (its class's type tags buffered for the immutable kind; the mutable
    // kind gets them when its constructor returns). Returns self, new reference.
    template <typename T> PyObject *materializeMemoObject(PyObject *self);

    // ---- load() and load_all() ----
    // These return a new reference, or null with the Python error set (or throw
    // as above); every item is loaded by tryLoad with no exclusion.

    // A memo instance: unless load_all, its "__load__" read through the read
    // hook, when it has one, run by executeLoadFunction; else a dict of its
    // stored members (those exclude names left out), each read through the read
    // hook and loaded.
    template <typename T>
    PyObject *tryLoadMemo(PyObject *self, PyObject *kwargs, PyObject *exclude, LoadVisited &visited, bool load_all);
    // An embedded memo view: unless load_all, a callable "__load__" run by
    // executeLoadFunction; else its "__dict__" loaded by tryLoadDictMembers
    // (TypeError "Embedded memo __dict__ did not return a dict" when that is not
    // a dict).
    PyObject *tryLoadEmbeddedMemo(PyObject *view, PyObject *kwargs, PyObject *exclude, LoadVisited &visited,
                                  bool load_all);
    // The object's "__load__" run by executeLoadFunction when it is callable;
    // null with no error set when there is none (a lookup failing otherwise than
    // with AttributeError is the load's error).
    PyObject *tryCallLoadMethod(PyObject *obj, PyObject *kwargs, PyObject *exclude, LoadVisited &visited);
    // Calls the function with the keywords it declares (no positional argument)
    // and loads its result. AttributeError "Cannot exclude values when __load__
    // is implemented" for an exclusion that is a sequence.
    PyObject *executeLoadFunction(PyObject *function, PyObject *kwargs, PyObject *exclude, LoadVisited &visited);
    // The entries of kwargs whose names are parameters of the function, as
    // inspect.signature gives them: a new dict. RuntimeError "Failed to get
    // parameters" / "Failed to get iterator" when the signature has none to walk.
    PyObject *getKwargsForMethod(PyObject *function, PyObject *kwargs);
    // A new dict of the entries whose keys are not excluded, each value loaded.
    PyObject *tryLoadDictMembers(PyObject *dict, PyObject *kwargs, PyObject *exclude, LoadVisited &visited);
    // Whether `exclude` (null or None: nothing) holds the name; a failing test
    // sets `error` and the Python error, and skips.
    bool shouldSkipLoadMember(PyObject *exclude, PyObject *name, bool &error);

}
