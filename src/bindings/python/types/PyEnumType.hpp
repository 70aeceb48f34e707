#pragma once

#include <Python.h>

#include <memory>

#include "bindings/python/PyEnumData.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/swine_ptr.hpp"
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

    // load() of a value: its text as a new str.
    PyObject *tryLoadEnumValue(const object_model::EnumValue &value);
    // The value belongs to a prefix other than the fixture's.
    bool isMigrateRequired(const swine_ptr<Fixture> &fixture, const object_model::EnumValue &value);
    // The EnumValue object itself when its value belongs to the fixture, else the
    // same member of the same enum in the fixture (created there where allowed;
    // the factory's failure when it cannot be).
    python::py_object migratedEnumValue(swine_ptr<Fixture> &fixture, PyEnumValue *value);

    // ---- slots ----

    // Under the API mutex: drops the cached stored enums and the definition.
    // Does nothing once the interpreter is finalising or gone.
    void PyEnum_del(PyEnum *self);
    // The number of declared value names; -1 with the error set on failure.
    Py_ssize_t PyAPI_PyEnum_len(PyEnum *self);
    // E[name] or E[position] (negative counts from the end): the stored enum's
    // member where the scope's prefix has or can make the enum, else the
    // member's representation.
    PyObject *PyAPI_PyEnum_GetItem(PyEnum *self, PyObject *key);
    // E.name: a member as above (a value name hides a method of the same
    // name), else the generic lookup.
    PyObject *PyEnum_getattro(PyEnum *self, PyObject *name);
    // E.values(): a tuple of every member in declaration order.
    PyObject *PyAPI_getEnumValues(PyEnum *self, PyObject *);

    void PyEnumValue_del(PyEnumValue *self);
    PyObject *PyEnumValue_str(PyEnumValue *self);
    // "<EnumValue " + enum name + "." + text + ">", the enum found in the value's
    // prefix. It and the comparison raise "EnumValue is no longer accessible
    // (prefix closed)" once that prefix is closed.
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
