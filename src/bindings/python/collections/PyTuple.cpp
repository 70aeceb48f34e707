#include "bindings/python/collections/PyTuple.hpp"

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/TypeId.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::Tuple;

    namespace
    {
        PyObject *TupleObject_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        void PyAPI_TupleObject_del(TupleObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            auto lock = PyToolkit::lockPyApi();
            self->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeTupleType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "Tuple";
            type.tp_doc = "tarvex tuple";
            type.tp_basicsize = sizeof(TupleObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = reinterpret_cast<destructor>(PyAPI_TupleObject_del);
            type.tp_new = TupleObject_new;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        // A stored tuple never changes: its record is dropped and mapped anew.
        void detachTuple(PyObject *obj) { reinterpret_cast<TupleObject *>(obj)->modifyExt().detach(); }

        const DetachFunctionRegistrar g_tuple_detach(bindings::TypeId::TVX_TUPLE, detachTuple);
    }

    PyTypeObject TupleObjectType = makeTupleType();

    bool TupleObject_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &TupleObjectType; }

    TupleObject *TupleDefaultObject_new()
    {
        return reinterpret_cast<TupleObject *>(TupleObjectType.tp_alloc(&TupleObjectType, 0));
    }

    PyObject *tryMake_TVXTuple(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                               FlagSet<AccessOptions> access_mode)
    {
        // The items first: the record is made at its final size.
        PyToolkit::ObjectSharedPtr items(n == 1 ? PySequence_Tuple(args[0]) : PyTuple_New(0));
        if (!items) {
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(TupleDefaultObject_new()));
        if (!wrapper) {
            return nullptr;
        }
        const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
        FixtureLock lock(fixture);
        lock->onUpdated();
        Tuple &tuple =
            reinterpret_cast<TupleObject *>(wrapper.get())->makeNew(fixture, Tuple::tag_new_tuple(), count, access_mode);
        tuple.beginModify(wrapper.get());
        for (std::size_t i = 0; i < count; ++i) {
            tuple.setItem(lock, i,
                          PyToolkit::ObjectSharedPtr::fromBorrowed(PyTuple_GET_ITEM(items.get(), Py_ssize_t(i))));
        }
        fixture->getLangCache().add(tuple.getAddress(), wrapper.get());
        return wrapper.steal();
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadTuple(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                      std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            return ObjectSharedPtr(cached.steal());
        }
        ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(TupleDefaultObject_new()));
        if (!wrapper) {
            PyErrorPending::raise();
        }
        swine_ptr<Fixture> opened = fixture;
        reinterpret_cast<TupleObject *>(wrapper.get())->makeNew(opened, address, access_mode);
        if (!access_mode[AccessOptions::no_cache]) {
            cache.add(address, wrapper.get());
        }
        return wrapper;
    }

}
