/*
 * Holds its own reference to a Python object and folds null and None into one empty state, so
 * get() returns null for both.
 */
#include "workspace/RestrictedContextResource.hpp"

#include <Python.h>

namespace tvx::python
{

    RestrictedContextResource::RestrictedContextResource(PyObject *context)
    {
        set(context);
    }

    void RestrictedContextResource::set(PyObject *context)
    {
        if (context && context != Py_None) {
            m_context = shared_py_object<PyObject *>::fromBorrowed(context);
        } else {
            m_context.reset();
        }
    }

}
