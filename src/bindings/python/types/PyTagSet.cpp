/*
 * Exposes a TagSet to Python as an object that carries the set inside its own memory. makePyTagSet
 * allocates and then constructs the payload with makeNew, while calling the type from Python does
 * the allocation alone. C++ code gets the set back through extractTagSet, which checks the type
 * before it casts.
 */
#include "bindings/python/types/PyTagSet.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    namespace
    {
        PyTypeObject makeTagSetType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "TagSet";
            type.tp_basicsize = sizeof(PyTagSet);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            type.tp_new = PyType_GenericNew;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_PyTagSet_del);
            return type;
        }
    }

    PyTypeObject TagSetType = makeTagSetType();

    // tp_alloc is set in makeTagSetType, so it can be called here directly. It returns zero-filled
    // memory and constructs no payload.
    PyTagSet *PyTagSetDefault_new() { return reinterpret_cast<PyTagSet *>(TagSetType.tp_alloc(&TagSetType, 0)); }

    PyObject *makePyTagSet(PyObject *const *args, std::size_t count, bool is_negated)
    {
        PyTagSet *set = PyTagSetDefault_new();
        if (set) {
            set->makeNew(args, count, is_negated);
        }
        return reinterpret_cast<PyObject *>(set);
    }

    bool TagSet_Check(PyObject *obj) { return obj && PyObject_TypeCheck(obj, &TagSetType); }

    void PyAPI_PyTagSet_del(PyTagSet *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        // Destroying the payload releases the held values and must precede tp_free, which returns
        // the memory it lies in.
        self->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    const object_model::TagSet &PyTypeManager::extractTagSet(PyObject *obj) const
    {
        if (!TagSet_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a TagSet object");
        }
        // The result refers into obj, so the caller has to keep that object alive while using it.
        return reinterpret_cast<const PyTagSet *>(obj)->ext();
    }

}
