/*
 * Turns an attribute read on a memo type's fields object into a FieldDef. The type's attribute
 * slot takes the API mutex and enters runSafe; the lookup then asks the held ClassFields for a
 * member of that name and passes what it finds to makeFieldDef, while other names go to Python's
 * generic lookup. PyClassFields_create allocates the object first and then binds it to the memo
 * type.
 */
#include "bindings/python/types/PyClassFields.hpp"

#include <cstring>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"

namespace tvx::python
{

    namespace
    {
        PyObject *PyClassFields_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyClassFields_del(PyClassFields *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            // The class it holds may be the last holder of a stored class.
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyObject *tryClassFields_getattro(PyClassFields *self, PyObject *name)
        {
            // Comes before the name is looked at, so an object bound to no memo type fails for
            // every name, even __class__.
            const object_model::ClassFields &fields = self->ext();
            Py_ssize_t size = 0;
            const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
            if (!text) {
                // A str with a lone surrogate has no UTF-8 form and leaves an error set. It is
                // dropped, since such a name can be no member's and the generic lookup below
                // reports the failure.
                PyErr_Clear();
            }
            // Cut at a NUL, the name would be another member's.
            if (text && !std::memchr(text, 0, static_cast<std::size_t>(size))) {
                // Members are tried before the generic lookup, so a field hides an ordinary
                // attribute of the same name.
                if (auto member = fields.try_get(text)) {
                    // The names refer into the local result, so the field's name can be moved out
                    // of it.
                    auto &[class_uid, field] = *member;
                    return makeFieldDef(
                        FieldDef {class_uid, field.m_field_id.getValue(), field.m_fidelity, std::move(field.m_name)});
                }
            }
            // Keeps attributes such as __class__ and __doc__ working and raises AttributeError for
            // an unknown name.
            return PyObject_GenericGetAttr(reinterpret_cast<PyObject *>(self), name);
        }

        // The class may be created here: under the API mutex, so as not to race
        // the auto-commit thread's commit.
        PyObject *PyAPI_ClassFields_getattro(PyClassFields *self, PyObject *name)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryClassFields_getattro, self, name);
        }

        PyTypeObject makeClassFieldsType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.ClassFields";
            type.tp_doc = "ClassFields object";
            type.tp_basicsize = sizeof(PyClassFields);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyClassFields_del);
            type.tp_getattro = reinterpret_cast<getattrofunc>(PyAPI_ClassFields_getattro);
            type.tp_new = PyClassFields_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PyClassFieldsType = makeClassFieldsType();

    bool PyClassFields_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyClassFieldsType; }

    PyClassFields *PyClassFieldsDefault_new()
    {
        return reinterpret_cast<PyClassFields *>(PyClassFieldsType.tp_alloc(&PyClassFieldsType, 0));
    }

    PyObject *PyClassFields_create(PyTypeObject *memo_type)
    {
        PyClassFields *self = PyClassFieldsDefault_new();
        if (!self) {
            return nullptr;
        }
        // makeNew throws for a type that is no memo type; runSafe turns that into the Python error
        // and a null result.
        PyObject *result = runSafe([&]() -> PyObject * {
            self->makeNew(memo_type);
            return reinterpret_cast<PyObject *>(self);
        });
        if (!result) {
            Py_DECREF(self);
        }
        return result;
    }

}
