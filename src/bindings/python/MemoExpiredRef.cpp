/*
 * Defines the Python type whose instances stand in for a reference to a memo object that is gone.
 * MemoExpiredRef_new allocates an instance through the type's own allocator and then fills in the
 * fixture UUID and unique address, which C++ callers read directly from the struct. From Python,
 * reading or writing an attribute ends in setExpiredError, so both slots report the same
 * ReferenceError.
 */
#include "bindings/python/MemoExpiredRef.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"

namespace tvx::python
{

    namespace
    {
        PyTypeObject makeMemoExpiredRefType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "MemoExpiredRef";
            type.tp_basicsize = sizeof(MemoExpiredRef);
            type.tp_getattro = PyAPI_MemoExpiredRef_getattro;
            type.tp_setattro = PyAPI_MemoEpxiredRef_setattro;
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_alloc = PyType_GenericAlloc;
            return type;
        }
    }

    PyTypeObject MemoExpiredRefType = makeMemoExpiredRefType();

    namespace
    {
        void setExpiredError()
        {
            PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
        }
    }

    void MemoExpiredRef::init(std::uint64_t fixture_uuid, std::uint64_t unique_address)
    {
        // The address is kept whole; getAddress shifts the instance id away, so 81923 (5 << 14 |
        // 3) yields 5.
        m_fixture_uuid = fixture_uuid;
        m_unique_address = unique_address;
    }

    shared_py_object<PyObject *> MemoExpiredRef_new(std::uint64_t fixture_uuid, std::uint64_t unique_address)
    {
        PyObject *obj = MemoExpiredRefType.tp_alloc(&MemoExpiredRefType, 0);
        // No C++ constructor runs on memory from tp_alloc, so init must set the fields before the
        // object is handed out.
        if (obj) {
            reinterpret_cast<MemoExpiredRef *>(obj)->init(fixture_uuid, unique_address);
        }
        return shared_py_object<PyObject *>(obj);
    }

    bool MemoExpiredRef_Check(PyObject *obj) { return obj && PyObject_TypeCheck(obj, &MemoExpiredRefType); }

    PyObject *PyAPI_MemoExpiredRef_getattro(PyObject *, PyObject *)
    {
        setExpiredError();
        return nullptr;
    }

    int PyAPI_MemoEpxiredRef_setattro(PyObject *, PyObject *, PyObject *)
    {
        // Deleting an attribute also arrives here, with a null value, and is refused alike; -1
        // tells the interpreter that an error is set.
        setExpiredError();
        return -1;
    }

    PyObject *tryExpired(PyObject *obj) { return PyBool_fromBool(MemoExpiredRef_Check(obj)); }

}
