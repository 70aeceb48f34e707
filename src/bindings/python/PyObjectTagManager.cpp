/*
 * Implements the Python type that adds tags to and removes them from memo objects, with a C++
 * ObjectTagManager living inside each Python object. A call from the interpreter enters through a
 * PyAPI_ function, which passes the matching try function to asMutation; that sets up the scope
 * and the lock and turns a throw into a Python error, so the try functions may throw freely. The
 * type object ties the same entry points to the methods and to the + and - operators. Filled
 * managers come from makePyObjectTagManager, and the deallocator ends them.
 */
#include "bindings/python/PyObjectTagManager.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"
#include "object_model/class/Class.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::ObjectTagManager;

    namespace
    {
        PyObjectTagManager *managerOf(PyObject *self) { return reinterpret_cast<PyObjectTagManager *>(self); }

        PyObject *tryPyObjectTagManager_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // args is the interpreter's own array of borrowed references, valid for this call;
            // nargs is its length and may be 0.
            managerOf(self)->modifyExt().add(args, static_cast<std::size_t>(nargs));
            Py_RETURN_NONE;
        }

        PyObject *tryPyObjectTagManager_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            managerOf(self)->modifyExt().remove(args, static_cast<std::size_t>(nargs));
            Py_RETURN_NONE;
        }

        // A new reference to the manager, so that `t += tag` keeps t bound to it.
        PyObject *tryPyObjectTagManager_add_binary(PyObject *self, PyObject *tag)
        {
            // The address of the parameter serves as an array of one, so the operator shares the
            // path of add(tag).
            managerOf(self)->modifyExt().add(&tag, 1);
            Py_INCREF(self);
            return self;
        }

        // No in-place slot is set, so `t -= tag` falls back to this one and binds t to the result;
        // it must therefore be the manager, as a new reference.
        PyObject *tryPyObjectTagManager_remove_binary(PyObject *self, PyObject *tag)
        {
            managerOf(self)->modifyExt().remove(&tag, 1);
            Py_INCREF(self);
            return self;
        }

        // The locals are destroyed in reverse: the body finishes, the mutex is released, and only
        // then does the mutation scope end. Keep the two declarations in this order.
        template <typename F, typename... Args> PyObject *asMutation(F &&body, Args &&...args)
        {
            AtomicMutationApiScope scope(true);
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<F>(body), std::forward<Args>(args)...);
        }

        // An exact comparison is enough: the type lacks Py_TPFLAGS_BASETYPE, so Python code cannot
        // subclass it.
        bool isManager(PyObject *obj) { return Py_TYPE(obj) == &PyObjectTagManagerType; }

        // METH_FASTCALL functions take three parameters and PyCFunction two, hence the casts; the
        // interpreter picks the right call from the flag. The null entry ends the table.
        PyMethodDef methods[] = {
            {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(PyAPI_PyObjectTagManager_add)),
             METH_FASTCALL, "Assign tags to an instance."},
            {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(PyAPI_PyObjectTagManager_remove)),
             METH_FASTCALL, "Remove tags from an instance."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Slots not named here stay null, so Python finds no other arithmetic on a manager.
        PyNumberMethods number_methods = [] {
            PyNumberMethods number = {};
            number.nb_add = PyAPI_PyObjectTagManager_add_binary;
            number.nb_subtract = PyAPI_PyObjectTagManager_remove_binary;
            return number;
        }();

        // The type keeps pointers to methods and number_methods, so both tables must have static
        // storage.
        PyTypeObject makeTagManagerType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.Tags";
            type.tp_basicsize = sizeof(PyObjectTagManager);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_doc = "tarvex tag manager object";
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            // Calling the type from Python gives a zero-filled object without a manager; m_has_ext
            // tells it from one that was filled.
            type.tp_new = PyType_GenericNew;
            type.tp_dealloc = PyAPI_PyObjectTagManager_del;
            type.tp_methods = methods;
            type.tp_as_number = &number_methods;
            return type;
        }
    }

    PyTypeObject PyObjectTagManagerType = makeTagManagerType();

    PyObject *makePyObjectTagManager(PyObject *const *objects, std::size_t count)
    {
        // PyType_GenericAlloc zeroes the memory, so m_has_ext starts out false.
        PyObject *obj = PyObjectTagManagerType.tp_alloc(&PyObjectTagManagerType, 0);
        if (!obj) {
            return nullptr;
        }
        try {
            ObjectTagManager::makeNew(managerOf(obj)->m_ext, objects, count);
        } catch (...) {
            // The flag is still false here, so the deallocator meets an object marked as having no
            // manager. Set any earlier, it would have a half-built one destroyed.
            Py_DECREF(obj);
            throw;
        }
        managerOf(obj)->m_has_ext = true;
        return obj;
    }

    PyObject *PyAPI_PyObjectTagManager_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return asMutation(tryPyObjectTagManager_add, self, args, nargs);
    }

    PyObject *PyAPI_PyObjectTagManager_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
    {
        return asMutation(tryPyObjectTagManager_remove, self, args, nargs);
    }

    PyObject *PyAPI_PyObjectTagManager_add_binary(PyObject *self, PyObject *tag)
    {
        // CPython passes the operands in source order, so for `5 + manager` self is the int and
        // must not be cast. NotImplemented then lets Python raise its usual TypeError.
        if (!isManager(self)) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        return asMutation(tryPyObjectTagManager_add_binary, self, tag);
    }

    PyObject *PyAPI_PyObjectTagManager_remove_binary(PyObject *self, PyObject *tag)
    {
        // The same holds for `5 - manager`.
        if (!isManager(self)) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        return asMutation(tryPyObjectTagManager_remove_binary, self, tag);
    }

    void PyAPI_PyObjectTagManager_del(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        {
            // The lock covers only the manager's destruction and is released before the memory is
            // freed.
            auto lock = PyToolkit::lockPyApi();
            managerOf(self)->destroyExt();
        }
        Py_TYPE(self)->tp_free(self);
    }

}
