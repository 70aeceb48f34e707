/*
 * Wraps one FieldDef by value in a Python object that has no methods of its own: makeFieldDef
 * fills it and extractFieldDef gives it back to C++. Allocation and filling are separate steps,
 * since tp_alloc only gives zeroed memory and makeNew then moves the field in.
 */
#include "bindings/python/types/PyClassFieldDef.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    namespace
    {
        PyObject *PyFieldDef_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyFieldDef_del(PyFieldDef *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            // Runs without the API mutex, unlike the deallocator of Class objects: a FieldDef is
            // only numbers and a string and holds no stored class.
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeFieldDefType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.FieldDef";
            type.tp_doc = "FieldDef object";
            type.tp_basicsize = sizeof(PyFieldDef);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyFieldDef_del);
            type.tp_new = PyFieldDef_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PyFieldDefType = makeFieldDefType();

    bool PyFieldDef_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyFieldDefType; }

    bool PyToolkit::isFieldDef(PyObject *obj) { return PyFieldDef_Check(obj); }

    PyFieldDef *PyFieldDefDefault_new()
    {
        return reinterpret_cast<PyFieldDef *>(PyFieldDefType.tp_alloc(&PyFieldDefType, 0));
    }

    PyObject *makeFieldDef(FieldDef &&field)
    {
        PyFieldDef *self = PyFieldDefDefault_new();
        if (self) {
            self->makeNew(std::move(field));
        }
        return reinterpret_cast<PyObject *>(self);
    }

    // The field lives inside the Python object, so the reference is good only while the caller
    // keeps obj alive. The type check has to precede the cast, which tests nothing.
    const FieldDef &PyTypeManager::extractFieldDef(PyObject *obj) const
    {
        if (!PyFieldDef_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a FieldDef object");
        }
        return reinterpret_cast<PyFieldDef *>(obj)->ext();
    }

}
