/*
 * Gives memo objects a repr that can be evaluated back into the object. The type's repr prints
 * M(address), and while a ModelMemoReader lives, a function M in __main__ turns that number into
 * an object loaded from the reader's fixture. The fixture reaches the C function through a
 * file-wide pointer, so one reader at a time can be in use.
 */
#include "support/ModelMemos.hpp"

#include <Python.h>

#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/object/Object.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::test
{

    namespace
    {
        PyObject *reprOfModelMemo(PyObject *obj)
        {
            const auto &object = python::MemoObject::of(obj)->ext();
            if (object.isNull()) {
                return PyUnicode_FromString("M(?)");
            }
            return PyUnicode_FromFormat("M(%llu)",
                                        static_cast<unsigned long long>(object.getUniqueAddress().getValue()));
        }

        swine_ptr<Fixture> *g_reader_fixture = nullptr;

        PyObject *readModelMemo(PyObject *, PyObject *arg)
        {
            const unsigned long long unique = PyLong_AsUnsignedLongLong(arg);
            // The error value of the conversion is also a valid number, so only the error
            // indicator tells them apart.
            if (PyErr_Occurred()) {
                return nullptr;
            }
            try {
                const UniqueAddress address(unique);
                return python::PyToolkit::unloadObject(*g_reader_fixture, address.getAddress(), nullptr,
                                                       address.getInstanceId(), {})
                    .steal();
            } catch (const std::exception &e) {
                // A C++ exception must not unwind through the interpreter's C frames, so it
                // becomes a Python one.
                PyErr_SetString(PyExc_RuntimeError, e.what());
                return nullptr;
            }
        }

        PyMethodDef g_read_def = {"M", readModelMemo, METH_O, nullptr};
    }

    ModelMemoType::ModelMemoType() : m_type("model.Memo")
    {
        PyTypeObject *type = m_type;
        type->tp_repr = reprOfModelMemo;
        // The slot was written directly, so the interpreter's cached lookups for the type have to
        // be dropped.
        PyType_Modified(type);
    }

    PyObject *ModelMemoType::make(swine_ptr<Fixture> &fixture) const
    {
        PyObject *obj = newTestMemo(m_type, fixture);
        storeTestMemo(obj);
        return obj;
    }

    ModelMemoReader::ModelMemoReader(swine_ptr<Fixture> &fixture)
    {
        g_reader_fixture = &fixture;
        PyObject *function = PyCFunction_New(&g_read_def, nullptr);
        PyObject_SetAttrString(PyImport_AddModule("__main__"), "M", function);
        Py_DECREF(function);
    }

    ModelMemoReader::~ModelMemoReader()
    {
        // The name goes before the pointer is cleared, so M looked up in __main__ never meets a
        // null fixture.
        PyObject_DelAttrString(PyImport_AddModule("__main__"), "M");
        g_reader_fixture = nullptr;
    }

}
