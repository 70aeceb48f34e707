/*
 * Gives the walk of a query result its Python type and ties its life to the iterator pool of its
 * prefix. Making one allocates a bare wrapper, moves the shared walker in and adds it to the pool.
 * Each step takes the walker's next object under the API mutex and joins it with its decorations.
 * The deallocator takes the walker out of the pool before letting it go. The pool is found through
 * the walker's own fixture, so a prefix that is gone or has no pool is passed over.
 */
#include "bindings/python/iter/PyObjectIterator.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/runSafe.hpp"
#include "object_model/tags/ObjectIteratorPool.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::ObjectIterator;
    using object_model::ObjectIteratorPool;

    namespace
    {
        PyObjectIterator *self_of(PyObject *obj) { return reinterpret_cast<PyObjectIterator *>(obj); }

        ObjectIteratorPool *poolOf(Fixture &fixture)
        {
            return fixture.m_resource_manager.trySelect<ObjectIteratorPool>();
        }

        // An iterator whose prefix is gone is released without a pool.
        void PyObjectIterator_del(PyObject *self)
        {
            // Once the toolkit is no longer valid, this returns before the lock, the pool or the
            // object's memory is touched.
            if (!PyToolkit::isValid()) {
                return;
            }
            {
                auto lock = PyToolkit::lockPyApi();
                auto &iterator = self_of(self)->m_ext;
                // Empty for an object made by tp_new alone, which never entered a pool.
                if (iterator) {
                    if (swine_ptr<Fixture> fixture = iterator->tryGetFixture()) {
                        if (auto *pool = poolOf(*fixture)) {
                            // Removal goes by raw address, so it must come before destroyExt gives
                            // up the wrapper's share of the walker.
                            pool->remove(iterator.get());
                        }
                    }
                }
                PyObjectIterator::destroyExt(self_of(self));
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyObject *PyObjectIterator_iter(PyObject *self)
        {
            Py_INCREF(self);
            return self;
        }

        PyObject *tryPyObjectIterator_iternext(PyObject *self)
        {
            ObjectIterator &iterator = self_of(self)->modifyExt();
            py_object item = iterator.next();
            if (!item) {
                return nullptr;
            }
            return decoratedItem(std::move(item), iterator.getDecorators());
        }

        // Null without an error set is the end (StopIteration).
        PyObject *PyAPI_PyObjectIterator_iternext(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(tryPyObjectIterator_iternext, self);
        }

        PyTypeObject makeType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "ObjectIterator";
            type.tp_doc = "tarvex object iterator";
            type.tp_basicsize = sizeof(PyObjectIterator);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = PyObjectIterator_del;
            type.tp_iter = PyObjectIterator_iter;
            type.tp_iternext = PyAPI_PyObjectIterator_iternext;
            type.tp_new = PyObjectIterator_new;
            type.tp_alloc = PyType_GenericAlloc;
            // Pairs with PyType_GenericAlloc because the type has no GC flag; a garbage-collected
            // type would need PyObject_GC_Del.
            type.tp_free = PyObject_Free;
            return type;
        }
    }

    PyTypeObject PyObjectIteratorType = makeType();

    bool PyObjectIterator_Check(PyObject *obj) { return obj && PyObject_TypeCheck(obj, &PyObjectIteratorType); }

    PyObject *PyObjectIterator_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        PyObject *obj = type->tp_alloc(type, 0);
        if (obj) {
            // The allocator returns plain zeroed memory, so the C++ member has to be constructed
            // here; destroyExt is its counterpart in the deallocator.
            PyObjectIterator::initExt(self_of(obj));
        }
        return obj;
    }

    PyObjectIterator *PyObjectIteratorDefault_new()
    {
        return self_of(PyObjectIterator_new(&PyObjectIteratorType, nullptr, nullptr));
    }

    PyObject *makePyObjectIterator(std::shared_ptr<ObjectIterator> iterator)
    {
        PyObjectIterator *obj = PyObjectIteratorDefault_new();
        if (!obj) {
            return nullptr;
        }
        obj->m_ext = std::move(iterator);
        // `iterator` has been moved from, so the walker is reached through the wrapper. It must
        // not be null: it is dereferenced without a check.
        if (swine_ptr<Fixture> fixture = obj->m_ext->tryGetFixture()) {
            if (auto *pool = poolOf(*fixture)) {
                pool->add(obj->m_ext);
            }
        }
        return reinterpret_cast<PyObject *>(obj);
    }

    PyObject *decoratedItem(py_object item, const std::vector<PyObject *> &decorators)
    {
        if (decorators.empty()) {
            return item.steal();
        }
        // One place more than there are decorations: two decorations give a tuple of three, with
        // the object at 0.
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(decorators.size() + 1));
        if (!tuple) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, 0, item.steal());
        for (std::size_t i = 0; i < decorators.size(); ++i) {
            // PyTuple_SET_ITEM steals a reference. The item gives up its own, but the decorators
            // are borrowed from the walker and need a new one for each tuple.
            Py_INCREF(decorators[i]);
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i + 1), decorators[i]);
        }
        return tuple;
    }

}
