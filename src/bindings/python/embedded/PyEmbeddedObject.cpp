#include "bindings/python/embedded/PyEmbeddedObject.hpp"

#include <Python.h>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::ImmutableObjectInitializer;
    using object_model::InitManager;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        const ObjectImmutableImpl &rootOf(PyObject *root)
        {
            const ObjectImmutableImpl *object = tryExtractMemoImmutableObject(root);
            if (!object) {
                throwNow(THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object");
            }
            return *object;
        }

        void EmbeddedObject_del(PyObject *self)
        {
            PyObject_GC_UnTrack(self);
            reinterpret_cast<EmbeddedObject *>(self)->destroyExt();
            Py_TYPE(self)->tp_free(self);
        }

        int EmbeddedObject_traverse(PyObject *self, visitproc visit, void *arg)
        {
            auto *view = reinterpret_cast<EmbeddedObject *>(self);
            if (view->hasExt()) {
                Py_VISIT(view->ext().rootObject());
            }
            return 0;
        }

        PyTypeObject &readyType()
        {
            static bool ready = false;
            if (!ready) {
                EmbeddedObjectType.tp_name = "tarvex.EmbeddedObject";
                EmbeddedObjectType.tp_doc = "tarvex embedded immutable object view";
                EmbeddedObjectType.tp_basicsize = sizeof(EmbeddedObject);
                EmbeddedObjectType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
                EmbeddedObjectType.tp_dealloc = EmbeddedObject_del;
                EmbeddedObjectType.tp_traverse = EmbeddedObject_traverse;
                EmbeddedObjectType.tp_alloc = PyType_GenericAlloc;
                EmbeddedObjectType.tp_free = PyObject_GC_Del;
                if (PyType_Ready(&EmbeddedObjectType) < 0) {
                    PyErrorPending::raise();
                }
                ready = true;
            }
            return EmbeddedObjectType;
        }

        // Closes the initializers of the instances inside a value just packed.
        void handOver(PyObject *value);

        void handOverInstance(PyObject *value)
        {
            ObjectImmutableImpl *object = tryExtractMemoImmutableObject(value);
            if (!object || !object->isNull()) {
                return;
            }
            auto &manager = InitManager::instance;
            const auto slot = manager.findSlot(static_cast<const void *>(object));
            if (!slot) {
                return;
            }
            auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(manager.getAt(*slot));
            if (!initializer) {
                return;
            }
            // Its values first: closing releases the objects it holds.
            for (const auto &entry : initializer->objects()) {
                if (entry.m_object) {
                    handOver(entry.m_object.get());
                }
            }
            if (const auto again = manager.findSlot(static_cast<const void *>(object))) {
                manager.closeAt(*again);
            }
        }

        void handOver(PyObject *value)
        {
            if (PyTuple_Check(value) || PyList_Check(value)) {
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
                for (Py_ssize_t i = 0; i < n; ++i) {
                    handOver(PySequence_Fast_GET_ITEM(value, i));
                }
                return;
            }
            if (PyAnySet_Check(value) || PyDict_Check(value)) {
                PyObject *key = nullptr;
                PyObject *item = nullptr;
                Py_ssize_t position = 0;
                if (PyDict_Check(value)) {
                    while (PyDict_Next(value, &position, &key, &item)) {
                        handOver(key);
                        handOver(item);
                    }
                    return;
                }
                Py_hash_t hash = 0;
                while (_PySet_NextEntry(value, &position, &key, &hash)) {
                    handOver(key);
                }
                return;
            }
            handOverInstance(value);
        }
    }

    PyTypeObject EmbeddedObjectType = {PyVarObject_HEAD_INIT(nullptr, 0)};

    EmbeddedObjectRef::EmbeddedObjectRef(PyObject *root, const object_model::o_embedded_object &embedded,
                                         std::shared_ptr<object_model::Class> type)
        : m_root(py_object::fromBorrowed(root))
        , m_embedded(&embedded)
        , m_type(std::move(type))
    {
        rootOf(root);
    }

    swine_ptr<Fixture> EmbeddedObjectRef::fixture() const { return rootOf(rootObject()).getFixture(); }

    std::uint64_t EmbeddedObjectRef::offset() const
    {
        const auto *record = reinterpret_cast<const std::byte *>(rootOf(rootObject()).getData());
        return static_cast<std::uint64_t>(reinterpret_cast<const std::byte *>(m_embedded) - record);
    }

    std::uint64_t EmbeddedObjectRef::address() const { return rootOf(rootObject()).getAddress() + offset(); }

    UniqueAddress EmbeddedObjectRef::uniqueAddress() const
    {
        return UniqueAddress(address(), rootOf(rootObject()).getUniqueAddress().getInstanceId());
    }

    py_object makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &embedded,
                                 std::shared_ptr<object_model::Class> type)
    {
        PyTypeObject &view_type = readyType();
        py_object view(view_type.tp_alloc(&view_type, 0));
        if (!view) {
            PyErrorPending::raise();
        }
        reinterpret_cast<EmbeddedObject *>(view.get())->makeNew(root, embedded, std::move(type));
        return view;
    }

    py_object makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &embedded,
                                     std::shared_ptr<object_model::Class> type, PyTypeObject *)
    {
        return makeEmbeddedObject(root, embedded, std::move(type));
    }

    const EmbeddedObjectRef *tryGetEmbeddedMemoRef(PyObject *view)
    {
        if (!view || Py_TYPE(view) != &EmbeddedObjectType) {
            return nullptr;
        }
        auto *wrapper = reinterpret_cast<EmbeddedObject *>(view);
        return wrapper->hasExt() ? &wrapper->ext() : nullptr;
    }

    namespace
    {
        const EmbeddedObjectRef &refOf(PyObject *view)
        {
            const EmbeddedObjectRef *ref = tryGetEmbeddedMemoRef(view);
            if (!ref) {
                throwNow(THROWF(InputException) << "Expected an embedded immutable object");
            }
            return *ref;
        }
    }

    swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *view) { return refOf(view).fixture(); }

    UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *view) { return refOf(view).uniqueAddress(); }

    std::uint64_t getEmbeddedMemoAddress(PyObject *view) { return refOf(view).address(); }

    void incEmbeddedMemoRef(PyObject *view, bool tag)
    {
        PyObject *root = refOf(view).rootObject();
        const ObjectImmutableImpl &object = rootOf(root);
        object.beginModify(root);
        object.incRef(tag);
    }

    void transformEmbeddedObject(swine_ptr<Fixture> &, PyObject *, PyObject *obj, const object_model::o_embedded_object &)
    {
        handOverInstance(obj);
    }

    void transformEmbeddedTuple(swine_ptr<Fixture> &, PyObject *, PyObject *obj, const object_model::o_py_tuple &)
    {
        handOver(obj);
    }

    void transformEmbeddedSet(swine_ptr<Fixture> &, PyObject *, PyObject *obj, const object_model::o_py_set &)
    {
        handOver(obj);
    }

    void transformEmbeddedDict(swine_ptr<Fixture> &, PyObject *, PyObject *obj, const object_model::o_py_dict &)
    {
        handOver(obj);
    }

}
