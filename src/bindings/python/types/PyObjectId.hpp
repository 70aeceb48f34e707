#pragma once

#include <Python.h>

#include "object_model/value/ObjectId.hpp"

namespace tvx::python
{

    // "tarvex.ObjectId": a stored object's id as a small value: ordered,
    // comparable only with other ids, printed as the text id, picklable.
    struct PyObjectId
    {
        PyObject_HEAD
        object_model::ObjectId m_id;
    };

    extern PyTypeObject ObjectIdType;

    // Instance test, subclasses included.
    bool ObjectId_Check(PyObject *obj);

    // A new ObjectId object holding the id; null with the error set.
    PyObject *makeObjectId(const object_model::ObjectId &id);

}
