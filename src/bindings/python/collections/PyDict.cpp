#include "bindings/python/collections/PyDict.hpp"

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

    using object_model::Dict;

    namespace
    {
        using ObjectSharedPtr = PyToolkit::ObjectSharedPtr;

        PyObject *DictObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyAPI_DictObject_del(DictObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeDictType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Dict";
            type.tp_doc = "tarvex dict collection object";
            type.tp_basicsize = sizeof(DictObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_DictObject_del);
            type.tp_new = DictObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachDict(PyObject *obj) { reinterpret_cast<DictObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_dict_detach(bindings::TypeId::TVX_DICT, detachDict);

        void put(Dict &dict, FixtureLock &lock, swine_ptr<Fixture> &fixture, PyObject *key, PyObject *value)
        {
            dict.setItem(lock, static_cast<std::uint64_t>(getPyHash(fixture, key)), key, value);
        }

        // A mapping gives its keys and their values; anything else is iterated for
        // pairs. False with the Python error pending.
        bool fill(Dict &dict, FixtureLock &lock, swine_ptr<Fixture> &fixture, PyObject *source)
        {
            if (PyDict_Check(source) || PyObject_HasAttrString(source, "keys")) {
                ObjectSharedPtr keys(PyMapping_Keys(source));
                if (!keys) {
                    return false;
                }
                ObjectSharedPtr iterator(PyObject_GetIter(keys.get()));
                if (!iterator) {
                    return false;
                }
                while (ObjectSharedPtr key = PyToolkit::next(iterator.get())) {
                    ObjectSharedPtr value(PyObject_GetItem(source, key.get()));
                    if (!value) {
                        return false;
                    }
                    put(dict, lock, fixture, key.get(), value.get());
                }
                return true;
            }
            ObjectSharedPtr iterator(PyObject_GetIter(source));
            if (!iterator) {
                return false;
            }
            while (ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                ObjectSharedPtr pair(PySequence_Fast(item.get(), "cannot convert dictionary update sequence element"));
                if (!pair) {
                    return false;
                }
                if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
                    PyErr_SetString(PyExc_ValueError, "dictionary update sequence element has length other than 2");
                    return false;
                }
                PyObject **items = PySequence_Fast_ITEMS(pair.get());
                put(dict, lock, fixture, items[0], items[1]);
            }
            return true;
        }
    }

    PyTypeObject DictObjectType = makeDictType();

    bool DictObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &DictObjectType; }

    DictObject *DictDefaultObject_new()
    {
        return reinterpret_cast<DictObject *>(DictObjectType.tp_alloc(&DictObjectType, 0));
    }

    PyObject *tryMake_TVXDict(swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                              FlagSet<AccessOptions> access_mode)
    {
        const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
        if (n > 1) {
            PyErr_Format(PyExc_TypeError, "dict expected at most 1 argument, got %zd", n);
            return nullptr;
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(DictDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        FixtureLock lock(fixture);
        lock->onUpdated();
        Dict &dict = reinterpret_cast<DictObject *>(wrapper.get())->makeNew(fixture, access_mode);
        dict.beginModify(wrapper.get());
        if (n == 1 && !fill(dict, lock, fixture, PyTuple_GET_ITEM(args, 0))) {
            return nullptr;
        }
        if (kwargs && !fill(dict, lock, fixture, kwargs)) {
            return nullptr;
        }
        fixture->getLangCache().add(dict.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    swine_ptr<Fixture> getFixtureOfDict(PyObject *obj)
    {
        return reinterpret_cast<DictObject *>(obj)->ext().getFixture();
    }

    object_model::Dict &PyTypeManager::extractMutableDict(PyObject *obj) const
    {
        if (!DictObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a Dict object, got " << Py_TYPE(obj)->tp_name);
        }
        Dict &dict = reinterpret_cast<DictObject *>(obj)->modifyExt();
        dict.beginModify(obj);
        return dict;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadDict(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                     std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(DictDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<DictObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
