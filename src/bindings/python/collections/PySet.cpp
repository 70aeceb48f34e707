#include "bindings/python/collections/PySet.hpp"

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

    using object_model::Set;

    namespace
    {
        PyObject *SetObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void SetObject_del(SetObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeSetType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Set";
            type.tp_doc = "tarvex set collection object";
            type.tp_basicsize = sizeof(SetObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(SetObject_del);
            type.tp_new = SetObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachSet(PyObject *obj) { reinterpret_cast<SetObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_set_detach(bindings::TypeId::TVX_SET, detachSet);
    }

    PyTypeObject SetObjectType = makeSetType();

    bool SetObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &SetObjectType; }

    SetObject *SetDefaultObject_new()
    {
        return reinterpret_cast<SetObject *>(SetObjectType.tp_alloc(&SetObjectType, 0));
    }

    PyObject *tryMake_TVXSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                             FlagSet<AccessOptions>)
    {
        if (n > 1) {
            PyErr_Format(PyExc_TypeError, "set expected at most 1 argument, got %zu", n);
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(SetDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        FixtureLock lock(fixture);
        lock->onUpdated();
        // Made with no options, as the module's set() makes it.
        Set &set = reinterpret_cast<SetObject *>(wrapper.get())->makeNew(fixture, FlagSet<AccessOptions>());
        set.beginModify(wrapper.get());
        if (n == 1) {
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

    swine_ptr<Fixture> getFixtureOfSet(PyObject *obj) { return reinterpret_cast<SetObject *>(obj)->ext().getFixture(); }

    object_model::Set &PyTypeManager::extractMutableSet(PyObject *obj) const
    {
        if (!SetObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a Set object, got " << Py_TYPE(obj)->tp_name);
        }
        Set &set = reinterpret_cast<SetObject *>(obj)->modifyExt();
        set.beginModify(obj);
        return set;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                    std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(SetDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<SetObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
