#pragma once

#include <Python.h>

#include <memory>

#include "bindings/python/PySharedWrapper.hpp"
#include "object_model/class/Class.hpp"

namespace tvx::python
{

    // "tarvex.Class": a stored memo class of one prefix, held by shared pointer.
    // Python cannot make one (no constructor): only makeClass does.
    using ClassObject = PySharedWrapper<object_model::Class>;

    extern PyTypeObject ClassObjectType;

    // Exact type: subtypes do not count.
    bool PyClassObject_Check(PyObject *obj);

    // An empty Class object (no class yet); null with the interpreter's error set.
    ClassObject *ClassObjectDefault_new();

    // A new Class object holding the class: a new reference, or null with the
    // interpreter's error set.
    PyObject *makeClass(std::shared_ptr<object_model::Class> class_);

    // (type name, module name, class id text, type-flags dict, singleton UUID
    // text or None): a new reference. The class's errors pass through.
    PyObject *tryGetTypeInfo(const object_model::Class &class_);
    // {"singleton", "no_default_tags", "access_control"} -> bool, in that order.
    PyObject *getTypeFlags(const object_model::Class &class_);
    // [(member name, 1 when its primary location is assigned, else 0)].
    PyObject *tryGetClassAttributes(const object_model::Class &class_);
    // The UUID text of the class's stored singleton, else None: a new reference.
    PyObject *getSingletonUUID(const object_model::Class &class_);

}
