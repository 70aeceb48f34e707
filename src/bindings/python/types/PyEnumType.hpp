#pragma once

#include <Python.h>

#include <memory>

#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/enum/EnumValueRepr.hpp"

namespace tvx::python
{

    // "tarvex.Enum": a declared enum, holding its PyEnumData in place.
    using PyEnum = PyWrapper<PyEnumData>;
    // "tarvex.EnumValue": a copy of a member of a stored enum (its prefix held weakly).
    using PyEnumValue = PyWrapper<object_model::EnumValue>;
    // "tarvex.EnumValueRepr": a member named by its declared type and text only,
    // bound to no prefix. Compares equal to, and hashes as, the bound member.
    using PyEnumValueRepr = PyWrapper<object_model::EnumValueRepr>;

    extern PyTypeObject PyEnumType;
    extern PyTypeObject PyEnumValueType;
    extern PyTypeObject PyEnumValueReprType;

    // A new EnumValue holding a copy of the value; null with the interpreter's
    // error pending when it cannot be allocated.
    PyObject *makePyEnumValue(const object_model::EnumValue &value);
    // A new EnumValueRepr of the declared type and text; null as above.
    PyObject *makePyEnumValueRepr(std::shared_ptr<object_model::EnumTypeDef> type_def, const char *text);

    // Exact types: subtypes do not count.
    bool PyEnum_Check(PyObject *obj);
    bool PyEnumValue_Check(PyObject *obj);
    bool PyEnumValueRepr_Check(PyObject *obj);
    bool PyEnumType_Check(PyTypeObject *type);

    // Empty objects of the types (no payload); null as above.
    PyEnum *PyEnumDefault_new();
    PyEnumValue *PyEnumValueDefault_new();
    PyEnumValueRepr *PyEnumValueReprDefault_new();

    // ---- slots ----

    // Under the API mutex: drops the cached stored enums and the definition.
    // Does nothing once the interpreter is finalising or gone.
    void PyEnum_del(PyEnum *self);

    void PyEnumValue_del(PyEnumValue *self);
    PyObject *PyEnumValue_str(PyEnumValue *self);
    // "<EnumValue " + enum name + "." + text + ">", the enum found in the value's prefix.
    PyObject *PyEnumValue_repr(PyEnumValue *self);
    // The permanent hash of the text, alike for the value and its representation.
    Py_hash_t PyAPI_PyEnumValue_hash(PyEnumValue *self);
    // == and != against values and representations; NotImplemented otherwise.
    PyObject *PyAPI_EnumValue_rq(PyObject *self, PyObject *other, int op);

    void PyEnumValueRepr_del(PyEnumValueRepr *self);
    PyObject *PyEnumValueRepr_str(PyEnumValueRepr *self);
    // "<EnumValue ???." + text + ">"
    PyObject *PyEnumValueRepr_repr(PyEnumValueRepr *self);
    Py_hash_t PyEnumValueRepr_hash(PyEnumValueRepr *self);
    PyObject *PyAPI_EnumValueRepr_rq(PyObject *self, PyObject *other, int op);

}
