#pragma once

#include <Python.h>

#include <cstddef>

namespace tvx
{
    class Snapshot;
}

namespace tvx::python
{

    // The query functions: find and join build results from tags, types and
    // other results; split_by, filter and _select_mod_candidates derive results;
    // _split_by_snapshots reads one result through several snapshots; serialize
    // and deserialize move results (and enum values) to bytes and back. Each
    // front takes the API mutex and maps every failure to a Python error.

    PyObject *PyAPI_find(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_join(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_serialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_deserialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_splitBy(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_filter(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_selectModCandidates(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_splitBySnapshots(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The bodies shared with the Snapshot type. Each returns a new reference and
    // throws on failure (run them under runSafe). `context` (may be null) is held
    // by the result for as long as it lives: a snapshot's result keeps it open.
    // REQUIRES: the API mutex.

    // A new ObjectIterable of the terms over the named prefix (null: the terms'
    // own, else the snapshot's current one).
    PyObject *findIn(Snapshot &snapshot, PyObject *const *terms, std::size_t count, PyObject *context,
                     const char *prefix);
    // The same from a call's positional tuple and keywords: only "prefix" is
    // read, str or bytes, else TypeError "find() argument 'prefix' must be str or
    // bytes, not " + type name.
    PyObject *findIn(Snapshot &snapshot, PyObject *args, PyObject *kwargs, PyObject *context);
    // A new JoinIterable of the queries (results or memo types) over the tag
    // query `on`.
    PyObject *joinIn(Snapshot &snapshot, PyObject *const *queries, std::size_t count, PyObject *on,
                     PyObject *context, const char *prefix);
    // The same from a call's positional tuple and keywords: "on" required
    // (TypeError "join() missing 1 required keyword argument: 'on'"), "prefix"
    // read as in find.
    PyObject *joinIn(Snapshot &snapshot, PyObject *args, PyObject *kwargs, PyObject *context);
    // The value serialize wrote, read against the snapshot's current prefix: a
    // query result, an enum value or an enum value representation. TypeError
    // "Invalid argument type (expected bytes)" for anything but bytes.
    PyObject *tryDeserialize(Snapshot &snapshot, PyObject *data);

}
