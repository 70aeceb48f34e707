#include "support/TestMemoTypes.hpp"

#include <Python.h>

#include "bindings/python/MemoTypeCheck.hpp"

namespace tvx::test
{

    namespace
    {
        // Three distinct deallocators: the kinds are told apart by their addresses.
        void freeInstance(PyObject *self)
        {
            PyTypeObject *type = Py_TYPE(self);
            type->tp_free(self);
            Py_DECREF(type);
        }

        void memoDealloc(PyObject *self) { freeInstance(self); }
        void immutableMemoDealloc(PyObject *self) { freeInstance(self); }
        void embeddedMemoDealloc(PyObject *self) { freeInstance(self); }

        PyObject *singletonNew(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        destructor deallocOf(TestMemoKind kind)
        {
            switch (kind) {
                case TestMemoKind::MUTABLE:
                    return memoDealloc;
                case TestMemoKind::IMMUTABLE:
                    return immutableMemoDealloc;
                case TestMemoKind::EMBEDDED:
                    break;
            }
            return embeddedMemoDealloc;
        }
    }

    void installTestMemoHandlers()
    {
        python::setMemoHandlers({memoDealloc, immutableMemoDealloc, embeddedMemoDealloc, singletonNew});
    }

    PyTypeObject *makeTestMemoType(const char *name, TestMemoKind kind, bool singleton, PyObject *base)
    {
        installTestMemoHandlers();
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(deallocOf(kind))},
            {Py_tp_new, reinterpret_cast<void *>(singleton ? singletonNew : PyType_GenericNew)},
            {0, nullptr},
        };
        PyType_Spec spec = {name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        if (!base) {
            spec.basicsize = sizeof(PyObject);
            return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        }
        return reinterpret_cast<PyTypeObject *>(PyType_FromSpecWithBases(&spec, base));
    }

}
