#pragma once

#include <Python.h>

#include <cstdint>

#include "bindings/python/shared_py_object.hpp"

namespace tvx::python
{

    // "MemoExpiredRef": what a stored weak reference loads as when its target is
    // gone. Every attribute access raises tarvex.ReferenceError "Memo instance expired".
    struct MemoExpiredRef
    {
        PyObject_HEAD
        std::uint64_t m_fixture_uuid;
        // Address << 14 | instance id.
        std::uint64_t m_unique_address;

        void init(std::uint64_t fixture_uuid, std::uint64_t unique_address);
        std::uint64_t getFixtureUUID() const { return m_fixture_uuid; }
        std::uint64_t getUniqueAddress() const { return m_unique_address; }
        // The address in the prefix.
        std::uint64_t getAddress() const { return m_unique_address >> 14; }
    };

    extern PyTypeObject MemoExpiredRefType;

    // Holds the new object's single reference; empty (the interpreter's error
    // pending) when it cannot be allocated.
    shared_py_object<PyObject *> MemoExpiredRef_new(std::uint64_t fixture_uuid, std::uint64_t unique_address);
    // MemoExpiredRef or a subtype.
    bool MemoExpiredRef_Check(PyObject *obj);
    PyObject *PyAPI_MemoExpiredRef_getattro(PyObject *self, PyObject *name);
    int PyAPI_MemoEpxiredRef_setattro(PyObject *self, PyObject *name, PyObject *value);
    // New reference to True for an expired reference, else False.
    PyObject *tryExpired(PyObject *obj);

}
