#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
    class Snapshot;
}

namespace tvx::python
{

    // The module functions of the workspace and its prefixes. Each front takes the
    // API mutex (close and commit take their other locks first) and maps every
    // failure to a Python error.

    PyObject *PyAPI_init(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_close(PyObject *self, PyObject *args);
    PyObject *PyAPI_getConfig(PyObject *self, PyObject *);
    PyObject *PyAPI_open(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_setRestricted(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_drop(PyObject *self, PyObject *args);
    PyObject *PyAPI_commit(PyObject *self, PyObject *args);
    PyObject *refresh(PyObject *self, PyObject *args);
    PyObject *PyAPI_getStateNum(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getMutablePrefixes(PyObject *self, PyObject *);
    PyObject *PyAPI_getCurrentPrefix(PyObject *self, PyObject *args);
    PyObject *PyAPI_clearCache(PyObject *self, PyObject *);
    PyObject *setCacheSize(PyObject *self, PyObject *args);

    PyObject *PyAPI_fetch(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_exists(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getUUID(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The arguments of fetch and exists: (identifier, expected_type, prefix), a
    // type given first and a str second taken the other way round.
    struct FetchArgs
    {
        PyObject *m_identifier = nullptr;
        PyTypeObject *m_type = nullptr;
        const char *m_prefix = nullptr;
    };
    // "O|Os"; false with the Python error set (TypeError "Invalid argument type:
    // type" for an expected_type that is no type).
    bool tryParseFetchArgs(PyObject *args, PyObject *kwargs, FetchArgs &out);

    // The body of fetch over any snapshot: a new reference to the object.
    PyObject *tryFetchFrom(Snapshot &snapshot, PyObject *identifier, PyTypeObject *type, const char *prefix);
    bool tryExistsIn(Snapshot &snapshot, PyObject *identifier, PyTypeObject *type, const char *prefix);

    // The named open prefix (InputException "Prefix with name " + name + " not
    // found"), else the snapshot's current one.
    swine_ptr<Fixture> getOptionalPrefixFromArg(Snapshot &snapshot, const char *name);
    // The call's only argument, a "prefix" str (InputException "Invalid argument
    // type" otherwise), through getOptionalPrefixFromArg.
    swine_ptr<Fixture> getPrefixFromArgs(Snapshot &snapshot, PyObject *args, PyObject *kwargs, const char *keyword);
    swine_ptr<Fixture> getPrefixFromArgs(PyObject *args, PyObject *kwargs, const char *keyword);
    // Null or None: the current prefix; a str: the open prefix of that name, or
    // empty. InputException "Invalid argument type: expected prefix name string".
    swine_ptr<Fixture> tryFindPrefixFromArgs(PyObject *name);

    // Stops the module's workspace at interpreter exit: threads, then the close;
    // every failure swallowed.
    void closeAtExit();

}
