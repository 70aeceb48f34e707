#include "bindings/python/collections/PyWeakSet.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::WeakSet;

    namespace
    {
        PyObject *WeakSetObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void WeakSetObject_del(WeakSetObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeWeakSetType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "WeakSet";
            type.tp_doc = "tarvex weak-set collection object";
            type.tp_basicsize = sizeof(WeakSetObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(WeakSetObject_del);
            type.tp_new = WeakSetObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachWeakSet(PyObject *obj) { reinterpret_cast<WeakSetObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_weak_set_detach(bindings::TypeId::TVX_WEAK_SET, detachWeakSet);
    }

    PyTypeObject WeakSetObjectType = makeWeakSetType();

    bool WeakSetObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &WeakSetObjectType; }

    WeakSetObject *WeakSetDefaultObject_new()
    {
        return reinterpret_cast<WeakSetObject *>(WeakSetObjectType.tp_alloc(&WeakSetObjectType, 0));
    }

    PyObject *tryMake_TVXWeakSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                                 FlagSet<AccessOptions> access_mode)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(WeakSetDefaultObject_new()));
        if (!wrapper) {
            PyErr_SetString(PyExc_RuntimeError, "Failed to create new weak set");
            return nullptr;
        }
        FixtureLock lock(fixture);
        lock->onUpdated();
        WeakSet &set = reinterpret_cast<WeakSetObject *>(wrapper.get())->makeNew(fixture, access_mode);
        set.beginModify(wrapper.get());
        if (n >= 1) {
            PyToolkit::ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                return nullptr;
            }
            while (PyToolkit::ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                set.append(lock, static_cast<std::uint64_t>(getPyHash(fixture, item.get())), item.get());
            }
        }
        fixture->getLangCache().add(set.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    object_model::WeakSet &PyTypeManager::extractMutableWeakSet(PyObject *obj) const
    {
        if (!WeakSetObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a weak set object");
        }
        WeakSet &set = reinterpret_cast<WeakSetObject *>(obj)->modifyExt();
        set.beginModify(obj);
        return set;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadWeakSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                        std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(WeakSetDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<WeakSetObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
