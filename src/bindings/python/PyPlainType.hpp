#pragma once

#include <Python.h>

namespace tvx::python
{

    // A static type object of default flags (not subclassable, not tracked by the
    // garbage collector) with the generic allocator and free; nothing else set.
    inline PyTypeObject plainType(const char *name, const char *doc, Py_ssize_t basicsize,
                                  destructor dealloc = nullptr, newfunc make = nullptr)
    {
        PyTypeObject type = {};
        Py_SET_REFCNT(&type, 1);
        type.tp_name = name;
        type.tp_doc = doc;
        type.tp_basicsize = basicsize;
        type.tp_flags = Py_TPFLAGS_DEFAULT;
        type.tp_dealloc = dealloc;
        type.tp_new = make;
        type.tp_alloc = PyType_GenericAlloc;
        type.tp_free = PyObject_Free;
        return type;
    }

}
