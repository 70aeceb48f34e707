#include "bindings/python/collections/PyList.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/TypeId.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::List;

    namespace
    {
        PyObject *ListObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyAPI_ListObject_del(ListObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeListType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "List";
            type.tp_doc = "tarvex indexed collection object";
            type.tp_basicsize = sizeof(ListObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_ListObject_del);
            type.tp_new = ListObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachList(PyObject *obj) { reinterpret_cast<ListObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_list_detach(bindings::TypeId::TVX_LIST, detachList);
    }

    PyTypeObject ListObjectType = makeListType();

    bool ListObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &ListObjectType; }

    ListObject *ListDefaultObject_new()
    {
        return reinterpret_cast<ListObject *>(ListObjectType.tp_alloc(&ListObjectType, 0));
    }

    PyObject *tryMake_TVXList(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                              FlagSet<AccessOptions> access_mode)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ListDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        auto *list_object = reinterpret_cast<ListObject *>(wrapper.get());
        FixtureLock lock(fixture);
        lock->onUpdated();
        List &list = list_object->makeNew(fixture, access_mode);
        list.beginModify(wrapper.get());
        if (n == 1) {
            PyToolkit::ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
                return nullptr;
            }
            while (PyToolkit::ObjectSharedPtr item = PyToolkit::next(iterator.get())) {
                list.append(lock, item);
            }
        }
        fixture->getLangCache().add(list.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadList(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                     std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ListDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<ListObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
