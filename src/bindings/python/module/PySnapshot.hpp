#pragma once

#include <Python.h>

#include <memory>

#include "bindings/python/PySharedWrapper.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::python
{

    // "Snapshot": a read-only picture of the prefixes (a workspace view), or the
    // workspace itself for an object of the head state, held by shared pointer.
    // Fetch, exists, find and deserialize read through it; close() closes the view
    // (a workspace is only let go of, its prefixes stay open); __exit__ lets go of
    // it. Empty (bare, or after __exit__): every operation fails as the shared
    // wrapper does.
    using PySnapshot = PySharedWrapper<Snapshot>;

    extern PyTypeObject PySnapshotObjectType;

    // The exact type.
    bool PySnapshot_Check(PyObject *obj);
    PyObject *PySnapshot_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    // Bare (empty); null with the interpreter's error set.
    PySnapshot *PySnapshotDefault_new();
    // A new Snapshot object holding `snapshot`; null with the error set.
    PyObject *makePySnapshot(std::shared_ptr<Snapshot> snapshot);

    // snapshot(state_num=None, prefix_state_nums=None, frozen=False).
    PyObject *PyAPI_getSnapshot(PyObject *self, PyObject *args, PyObject *kwargs);
    // get_snapshot_of(obj): the snapshot that owns a memo object's prefix.
    PyObject *PyAPI_getSnapshotOf(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
