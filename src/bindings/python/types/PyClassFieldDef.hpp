#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "bindings/python/PyWrapper.hpp"

namespace tvx::python
{

    // One field of a memo class as the tag and query functions name it: the
    // class's UID in its prefix and the field's location there.
    struct FieldDef
    {
        std::uint32_t m_class_uid = 0;
        std::uint32_t m_field_id = 0;
        std::uint32_t m_fidelity = 0;
        std::string m_name;

        // The short tag of the field: (class UID << 32) | field id.
        std::uint64_t getKey() const { return (std::uint64_t(m_class_uid) << 32) | m_field_id; }
    };

    // "tarvex.FieldDef": a FieldDef in place. Python's constructor makes an empty
    // one, which every accessor refuses.
    using PyFieldDef = PyWrapper<FieldDef>;

    extern PyTypeObject PyFieldDefType;

    // Exact type: subtypes do not count.
    bool PyFieldDef_Check(PyObject *obj);

    // An empty FieldDef object; null with the interpreter's error set.
    PyFieldDef *PyFieldDefDefault_new();

    // A new FieldDef object holding the field: a new reference, or null as above.
    PyObject *makeFieldDef(FieldDef &&field);

}
