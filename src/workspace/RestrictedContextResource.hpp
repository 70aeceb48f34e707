#pragma once

#include "bindings/python/shared_py_object.hpp"

namespace tvx::python
{

    // The fixture's restricted context as a resource: a reference of its own
    // to the context object, empty for None.
    // REQUIRES: the interpreter lock at construction and destruction.
    class RestrictedContextResource
    {
    public:
        // A borrowed object; null or None is held as empty.
        explicit RestrictedContextResource(PyObject *context);

        // Holds the borrowed object instead (null or None: nothing); the previous
        // one is released after the new one is taken.
        void set(PyObject *context);

        // Borrowed; null when none is held.
        PyObject *get() const { return m_context.get(); }

    private:
        shared_py_object<PyObject *> m_context;
    };

}
