#pragma once

#include <Python.h>

#include <unordered_set>

namespace tvx::python
{

    // The objects on the current path of one load(): a child already on it is its
    // own ancestor. Siblings may load the same object again.
    using LoadVisited = std::unordered_set<PyObject *>;

    // Puts the object on the path for its scope, unless it is there already
    // (then entered() is false and nothing is taken off at the end).
    class LoadGuard
    {
    public:
        LoadGuard(LoadVisited *visited, PyObject *obj);
        ~LoadGuard();

        LoadGuard(const LoadGuard &) = delete;
        LoadGuard &operator=(const LoadGuard &) = delete;

        bool entered() const { return m_obj != nullptr; }

    private:
        LoadVisited *m_visited;
        PyObject *m_obj = nullptr;
    };

    // The value as plain Python: memo objects as dicts of their loaded members
    // (or their __load__ result, loaded again), stored and native collections as
    // the nearest native one (sets as lists), enum values as their text, simple
    // values as they are. `kwargs` (or null) reaches every __load__; `exclude`
    // (or null) names members of this object to leave out; `skip_load_method`
    // ignores this object's own __load__. A new reference, or null with the
    // Python error set; InputException "__load__ not implemented for type: " +
    // type name for a store type without a loader. Each level runs under the
    // interpreter's recursion guard, so a deep graph gives RecursionError.
    // REQUIRES: the interpreter lock and the API mutex.
    PyObject *tryLoad(PyObject *obj, PyObject *kwargs, PyObject *exclude, LoadVisited &visited,
                      bool skip_load_method);

    // The loaders of the embedded tuple, set and dict views, over their sequence,
    // iteration and mapping protocols: a tuple, a list, a dict of loaded items.
    PyObject *tryLoadEmbeddedTuple(PyObject *view, PyObject *kwargs, LoadVisited &visited);
    PyObject *tryLoadEmbeddedSet(PyObject *view, PyObject *kwargs, LoadVisited &visited);
    PyObject *tryLoadEmbeddedDict(PyObject *view, PyObject *kwargs, LoadVisited &visited);

    // load(obj, **kwargs) and load_all(obj, **kwargs): the arguments are checked
    // before the API mutex is taken; neither is a mutating call.
    PyObject *PyAPI_load(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_loadAll(PyObject *self, PyObject *args, PyObject *kwargs);

}
