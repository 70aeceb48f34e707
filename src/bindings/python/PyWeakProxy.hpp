#pragma once

#include <Python.h>

namespace tvx::python
{

    // "WeakProxy": marks an object that is to be stored as a weak reference.
    struct PyWeakProxy
    {
        PyObject_HEAD
        // Owned.
        PyObject *m_target;

        // The target, borrowed.
        PyObject *get() const { return m_target; }
    };

    extern PyTypeObject PyWeakProxyType;

    // A new proxy holding a new reference to obj (any object); null with the
    // interpreter's error pending when it cannot be allocated.
    PyObject *tryWeakProxy(PyObject *obj);
    // WeakProxy or a subtype.
    bool PyWeakProxy_Check(PyObject *obj);
    // Takes the API mutex itself (it runs wherever the last reference goes); does
    // nothing once the interpreter is finalising or gone.
    void PyAPI_PyWeakProxy_del(PyWeakProxy *proxy);

}
