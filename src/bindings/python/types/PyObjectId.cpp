/*
 * Builds the Python type whose instances carry one ObjectId inline, and converts between that
 * value and Python. Instances come either from Python, through generic allocation and then
 * ObjectId_init, or from C++ through makeObjectId, which skips init and copies the id straight in.
 * __reduce__ gives out the same three numbers, in the same order, that init parses, so the two
 * must change together.
 */
#include "bindings/python/types/PyObjectId.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"

namespace tvx::python
{

    using object_model::ObjectId;
    using object_model::StorageClass;

    namespace
    {
        PyObjectId *idOf(PyObject *obj) { return reinterpret_cast<PyObjectId *>(obj); }

        // Keyword arguments are ignored. On a failed parse this returns -1 with the error set, and
        // m_id keeps its former value.
        int ObjectId_init(PyObject *self, PyObject *args, PyObject *)
        {
            if (!PyTuple_Check(args)) {
                PyErr_SetString(PyExc_ValueError, "Invalid state data");
                return -1;
            }
            unsigned long long fixture_uuid = 0;
            unsigned long long unique_address = 0;
            unsigned int storage_class = 0;
            if (!PyArg_ParseTuple(args, "KKI", &fixture_uuid, &unique_address, &storage_class)) {
                return -1;
            }
            // Just the low byte of the class is kept: 258 (0x102) is stored as 2.
            idOf(self)->m_id = ObjectId {fixture_uuid, UniqueAddress(unique_address),
                                         static_cast<StorageClass>(storage_class & 0xFF)};
            return 0;
        }

        PyObject *TryObjectId_repr(PyObject *self)
        {
            char text[ObjectId::MAX_TEXT + 1];
            // The string is sized by the returned length, not by a terminator in the buffer.
            const std::size_t length = idOf(self)->m_id.toBase32(text);
            return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
        }

        PyObject *ObjectId_repr(PyObject *self)
        {
            // Taken before runSafe and held until return, so the whole conversion runs under the
            // API lock.
            auto lock = PyToolkit::lockPyApi();
            return runSafe(TryObjectId_repr, self);
        }

        PyObject *ObjectId_richcompare(PyObject *a, PyObject *b, int op)
        {
            // A foreign operand raises TypeError even for == and !=, instead of answering
            // NotImplemented.
            if (!ObjectId_Check(a) || !ObjectId_Check(b)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const ObjectId &x = idOf(a)->m_id;
            const ObjectId &y = idOf(b)->m_id;
            bool result = false;
            // All six operators are derived from < and ==. GT is the negation of LE and GE that of
            // LT, which presumes a total order: for x below y, LT, LE and NE hold and the other
            // three do not.
            switch (op) {
                case Py_LT: result = x < y; break;
                case Py_LE: result = x < y || x == y; break;
                case Py_EQ: result = x == y; break;
                case Py_NE: result = !(x == y); break;
                case Py_GT: result = !(x < y || x == y); break;
                case Py_GE: result = !(x < y); break;
                default: Py_RETURN_NOTIMPLEMENTED;
            }
            return PyBool_fromBool(result);
        }

        PyObject *ObjectId_reduce(PyObject *self, PyObject *)
        {
            if (!ObjectId_Check(self)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const ObjectId &id = idOf(self)->m_id;
            // This is pickle's pair of a callable and its arguments: loading calls the type with
            // the three numbers, which leads back to ObjectId_init.
            return Py_BuildValue("(O(KKI))", reinterpret_cast<PyObject *>(Py_TYPE(self)),
                                 static_cast<unsigned long long>(id.m_fixture_uuid),
                                 static_cast<unsigned long long>(id.m_address.getValue()),
                                 static_cast<unsigned int>(id.m_storage_class));
        }

        // No destructor is run for m_id; the memory is simply given back.
        void ObjectId_del(PyObject *self) { Py_TYPE(self)->tp_free(self); }

        PyMethodDef g_object_id_methods[] = {
            {"__reduce__", ObjectId_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeObjectIdType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.ObjectId";
            type.tp_doc = "Type representing generic object ID in tarvex.";
            type.tp_basicsize = sizeof(PyObjectId);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_new = PyType_GenericNew;
            type.tp_init = ObjectId_init;
            type.tp_dealloc = ObjectId_del;
            type.tp_repr = ObjectId_repr;
            type.tp_richcompare = ObjectId_richcompare;
            type.tp_methods = g_object_id_methods;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject ObjectIdType = makeObjectIdType();

    bool ObjectId_Check(PyObject *obj) { return obj && PyObject_TypeCheck(obj, &ObjectIdType); }

    PyObject *makeObjectId(const ObjectId &id)
    {
        // makeObjectIdType leaves tp_alloc null and PyType_Ready fills it in by inheritance, hence
        // the fallback to the generic allocator.
        PyObject *obj = ObjectIdType.tp_alloc ? ObjectIdType.tp_alloc(&ObjectIdType, 0)
                                              : PyType_GenericAlloc(&ObjectIdType, 0);
        if (obj) {
            idOf(obj)->m_id = id;
        }
        return obj;
    }

}
