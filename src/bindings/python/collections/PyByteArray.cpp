#include "bindings/python/collections/PyByteArray.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/TypeId.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::ByteArray;

    namespace
    {
        PyObject *ByteArrayObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyAPI_ByteArrayObject_del(ByteArrayObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeByteArrayType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "ByteArray";
            type.tp_doc = "tarvex bytearray";
            type.tp_basicsize = sizeof(ByteArrayObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_ByteArrayObject_del);
            type.tp_new = ByteArrayObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        void detachByteArray(PyObject *obj) { reinterpret_cast<ByteArrayObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_bytearray_detach(bindings::TypeId::TVX_BYTEARRAY, detachByteArray);
    }

    PyTypeObject ByteArrayObjectType = makeByteArrayType();

    bool ByteArrayObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &ByteArrayObjectType; }

    ByteArrayObject *ByteArrayDefaultObject_new()
    {
        return reinterpret_cast<ByteArrayObject *>(ByteArrayObjectType.tp_alloc(&ByteArrayObjectType, 0));
    }

    PyObject *tryMake_TVXByteArray(swine_ptr<Fixture> &fixture, const std::byte *bytes, std::size_t size,
                                   FlagSet<AccessOptions> access_mode)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ByteArrayDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        FixtureLock lock(fixture);
        lock->onUpdated();
        ByteArray &array =
            reinterpret_cast<ByteArrayObject *>(wrapper.get())->makeNew(fixture, bytes, size, access_mode);
        array.beginModify(wrapper.get());
        fixture->getLangCache().add(array.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadByteArray(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                          FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(ByteArrayDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<ByteArrayObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
