/*
 * Gives Python two static types, one for the result of a join and one for its iterator, each
 * object holding a shared pointer to the native counterpart. A join enters through
 * makePyJoinIterable; iter() on it wraps join.iter() in a new iterator object, and each step of
 * that takes one item until null ends the loop. Length, truth, iteration and stepping first lock
 * the API mutex and then do their work inside runSafe.
 */
#include "bindings/python/iter/PyJoinIterable.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::JoinIterable;
    using object_model::JoinIterator;

    namespace
    {
        // The casts check nothing: obj must already be known to have the matching type.
        PyJoinIterable *joinOf(PyObject *obj) { return reinterpret_cast<PyJoinIterable *>(obj); }
        PyJoinIterator *walkOf(PyObject *obj) { return reinterpret_cast<PyJoinIterator *>(obj); }

        // Under the API mutex: releasing a join releases query trees that a
        // commit on the auto-commit thread may be detaching at the same time.
        void PyJoinIterable_del(PyObject *self)
        {
            // Once the toolkit is no longer valid the object is left as it is: the pointer is not
            // released and the memory is not freed.
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                auto lock = PyToolkit::lockPyApi();
                // Python frees raw memory and runs no C++ destructor, so the member is destroyed
                // by hand, inside the lock. The braces end the lock before tp_free.
                PyJoinIterable::destroyExt(joinOf(self));
            }
            Py_TYPE(self)->tp_free(self);
        }

        // Keeps the order used for the join: lock, destroy the pointer, unlock, free.
        void PyJoinIterator_del(PyObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                auto lock = PyToolkit::lockPyApi();
                PyJoinIterator::destroyExt(walkOf(self));
            }
            Py_TYPE(self)->tp_free(self);
        }

        // The length slot returns a number, whereas runSafe passes objects. The lambda therefore
        // stores the size outside and returns None as a sign of success; null becomes -1, which
        // tells Python that an error is set.
        Py_ssize_t PyAPI_PyJoinIterable_len(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            Py_ssize_t size = -1;
            PyObject *done = runSafe([&]() -> PyObject * {
                const JoinIterable &join = joinOf(self)->ext();
                // The result is dropped. The call stands first so that an exception from it ends
                // the method before the join is read.
                join.getFixture();
                size = static_cast<Py_ssize_t>(join.getSize());
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return size;
        }

        // Answers 1 or 0, and -1 on error, by the same detour through None as the length. It asks
        // empty(), not the size.
        int PyAPI_PyJoinIterable_bool(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            int truth = -1;
            PyObject *done = runSafe([&]() -> PyObject * {
                const JoinIterable &join = joinOf(self)->ext();
                join.getFixture();
                truth = join.empty() ? 0 : 1;
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return truth;
        }

        PyObject *tryPyAPI_PyJoinIterable_iter(PyObject *self)
        {
            const JoinIterable &join = joinOf(self)->ext();
            join.getFixture();
            PyJoinIterator *iterator = PyJoinIteratorDefault_new();
            if (!iterator) {
                return nullptr;
            }
            iterator->m_ext = join.iter();
            return reinterpret_cast<PyObject *>(iterator);
        }

        PyObject *PyAPI_PyJoinIterable_iter(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryPyAPI_PyJoinIterable_iter, self);
        }

        PyObject *PyJoinIterator_iter(PyObject *self)
        {
            Py_INCREF(self);
            return self;
        }

        // steal() hands the reference over to Python. Null without an error set is how this slot
        // reports the end of the iteration.
        PyObject *PyAPI_PyJoinIterator_iternext(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * { return walkOf(self)->modifyExt().next().steal(); });
        }

        // Without nb_bool Python would take the truth value from the length and so ask for the
        // whole size.
        PyNumberMethods g_number_methods = [] {
            PyNumberMethods methods = {};
            methods.nb_bool = PyAPI_PyJoinIterable_bool;
            return methods;
        }();

        // With no sq_item beside it, len() works and subscripts raise a TypeError.
        PySequenceMethods g_sequence_methods = [] {
            PySequenceMethods methods = {};
            methods.sq_length = PyAPI_PyJoinIterable_len;
            return methods;
        }();

        PyTypeObject makeIterableType()
        {
            PyTypeObject type = {};
            // A static type starts with a reference of its own, so its count does not fall to
            // zero. PyType_Ready has to complete it before first use.
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "JoinIterable";
            type.tp_doc = "tarvex join iterable";
            type.tp_basicsize = sizeof(PyJoinIterable);
            // Subclassing is refused because Py_TPFLAGS_BASETYPE is absent, which is why comparing
            // exact types is enough in the check functions.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = PyJoinIterable_del;
            type.tp_as_number = &g_number_methods;
            type.tp_as_sequence = &g_sequence_methods;
            type.tp_iter = PyAPI_PyJoinIterable_iter;
            type.tp_new = PyJoinIterable_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        PyTypeObject makeIteratorType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "JoinIterator";
            type.tp_doc = "tarvex join iterator";
            type.tp_basicsize = sizeof(PyJoinIterator);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = PyJoinIterator_del;
            type.tp_iter = PyJoinIterator_iter;
            type.tp_iternext = PyAPI_PyJoinIterator_iternext;
            type.tp_new = PyJoinIterator_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PyJoinIterableType = makeIterableType();
    PyTypeObject PyJoinIteratorType = makeIteratorType();

    bool PyJoinIterable_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyJoinIterableType; }
    bool PyJoinIterator_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyJoinIteratorType; }

    PyObject *PyJoinIterable_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *obj = type->tp_alloc(type, 0);
        if (obj) {
            // tp_alloc returns zeroed memory in which no C++ constructor has run, so the member is
            // set up here before something is assigned to it.
            PyJoinIterable::initExt(joinOf(obj));
        }
        return obj;
    }

    PyObject *PyJoinIterator_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *obj = type->tp_alloc(type, 0);
        if (obj) {
            PyJoinIterator::initExt(walkOf(obj));
        }
        return obj;
    }

    PyJoinIterable *PyJoinIterableDefault_new()
    {
        return joinOf(PyJoinIterable_new(&PyJoinIterableType, nullptr, nullptr));
    }

    PyJoinIterator *PyJoinIteratorDefault_new()
    {
        return walkOf(PyJoinIterator_new(&PyJoinIteratorType, nullptr, nullptr));
    }

    // Takes over the caller's shared pointer. If the allocation fails, the parameter releases the
    // join on return.
    PyObject *makePyJoinIterable(std::shared_ptr<JoinIterable> join)
    {
        PyJoinIterable *obj = PyJoinIterableDefault_new();
        if (obj) {
            obj->m_ext = std::move(join);
        }
        return reinterpret_cast<PyObject *>(obj);
    }

}
