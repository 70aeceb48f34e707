#include "bindings/python/embedded/PyEmbeddedObject.hpp"

#include <Python.h>

#include <new>
#include <optional>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/PyEmbeddedCollections.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::Class;
    using object_model::FieldID;
    using object_model::ImmutableObjectInitializer;
    using object_model::InitManager;
    using object_model::o_embedded_object;
    using object_model::o_tuple_item;
    using object_model::ObjectImmutableImpl;
    using object_model::PackedCheck;
    using object_model::StorageClass;

    static_assert(sizeof(EmbeddedObjectRef) <= sizeof(ObjectImmutableImpl));
    static_assert(alignof(EmbeddedObjectRef) <= alignof(ObjectImmutableImpl));

    namespace
    {
        const ObjectImmutableImpl &rootOf(PyObject *root)
        {
            const ObjectImmutableImpl *object = tryExtractMemoImmutableObject(root);
            if (!object || object->isNull()) {
                throwNow(THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object");
            }
            return *object;
        }

        std::size_t checkEmbeddedObject(const std::byte *at, const std::byte *allocation_end)
        {
            PackedCheck check(allocation_end, &object_model::checkNestedEmbeddedPayload);
            return o_embedded_object::checkedSizeOf(at, allocation_end, check);
        }

        FlagSet<AccessOptions> noCacheOf(const ObjectImmutableImpl &root)
        {
            FlagSet<AccessOptions> access;
            if (root.getAccessMode()[AccessOptions::no_cache]) {
                access.set(AccessOptions::no_cache, true);
            }
            return access;
        }
    }

    // ---- where a view's record lies ----

    EmbeddedLocation::EmbeddedLocation(PyObject *root, const void *record) : m_root(py_object::fromBorrowed(root))
    {
        const ObjectImmutableImpl &object = rootOf(root);
        const auto *data = reinterpret_cast<const std::byte *>(object.getData());
        const auto *at = static_cast<const std::byte *>(record);
        if (at < data || at >= data + object.fetchSize()) {
            PackedCheck::badAddress();
        }
        m_offset = static_cast<std::uint64_t>(at - data);
    }

    const ObjectImmutableImpl &EmbeddedLocation::root() const { return rootOf(m_root.get()); }

    swine_ptr<Fixture> EmbeddedLocation::openFixture() const
    {
        swine_ptr<Fixture> fixture = root().getFixture();
        if (fixture->isClosed()) {
            throwNow(THROWF(InternalException) << "Object is no longer accessible");
        }
        return fixture;
    }

    const std::byte *EmbeddedLocation::resolve(Check check) const
    {
        const ObjectImmutableImpl &object = root();
        const auto *data = reinterpret_cast<const std::byte *>(object.getData());
        const std::shared_ptr<ResourceLock> lock = object.getMemLock().lock();
        // The same lock (alive, so not a new one at a reused address) over the
        // same bytes: checked already.
        if (lock && data == m_checked_at && !m_checked_lock.owner_before(lock) && !lock.owner_before(m_checked_lock)) {
            return data + m_offset;
        }
        const std::size_t size = object.fetchSize();
        if (m_offset >= size) {
            PackedCheck::badAddress();
        }
        check(data + m_offset, data + size);
        m_checked_lock = lock;
        m_checked_at = data;
        ++m_generation;
        return data + m_offset;
    }

    // ---- the view's state ----

    EmbeddedObjectRef::EmbeddedObjectRef(PyObject *root, const o_embedded_object &embedded,
                                         std::shared_ptr<Class> type)
        : m_location(root, &embedded)
        , m_type(std::move(type))
        , m_prefix_uuid(rootOf(root).getFixture()->getUUID())
        , m_unique_address(rootOf(root).getAddress() + m_location.offset(),
                           rootOf(root).getUniqueAddress().getInstanceId())
    {
    }

    const o_embedded_object &EmbeddedObjectRef::embeddedObject() const
    {
        return *reinterpret_cast<const o_embedded_object *>(m_location.resolve(checkEmbeddedObject));
    }

    swine_ptr<Fixture> EmbeddedObjectRef::fixture() const { return m_location.openFixture(); }


    // ---- reading members ----

    namespace
    {
        bool isPersistentAttrName(const char *name)
        {
            return !(name[0] == '_' && name[1] == 'X' && name[2] == '_' && name[3] == '_');
        }

        // The first value found over the member's locations (higher fidelity first).
        py_object tryGetMember(const EmbeddedObjectRef &ref, const std::pair<object_model::MemberID, bool> &field)
        {
            if (field.first.isEmpty()) {
                return {};
            }
            auto fixture = ref.fixture();
            const auto access = noCacheOf(rootOf(ref.rootObject()));
            const o_embedded_object &embedded = ref.embeddedObject();
            for (const auto &location : field.first) {
                if (auto value = ObjectImmutableImpl::tryGetEmbeddedField(fixture, ref.rootObject(), embedded,
                                                                         {location.first, location.second}, access)) {
                    return value;
                }
            }
            return {};
        }

        py_object tryGetMember(const EmbeddedObjectRef &ref, const char *name)
        {
            return tryGetMember(ref, ref.type()->findField(name));
        }

        PyObject *tryEmbeddedRefGetAttr(const EmbeddedObjectRef &ref, PyObject *self, PyObject *name)
        {
            const char *text = PyUnicode_AsUTF8(name);
            if (!text) {
                PyErr_Clear();
                PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
                return nullptr;
            }
            if (isPersistentAttrName(text)) {
                ref.fixture()->refreshIfUpdated();
                if (auto value = tryGetMember(ref, text)) {
                    return value.steal();
                }
            }
            return PyObject_GenericGetAttr(self, name);
        }

        // The name is read from the class's record: refused, as reads are, once
        // the root's prefix is closed.
        std::string classNameOf(const EmbeddedObjectRef &ref)
        {
            ref.fixture();
            return ref.type()->getName();
        }

        std::optional<std::uint32_t> keySlot(const o_tuple_item &key)
        {
            switch (key.itemKind()) {
                case StorageClass::PACKED_INT32: return key.packedIntPayload();
                case StorageClass::INT64: return static_cast<std::uint32_t>(key.uint64Payload());
                default: return std::nullopt;
            }
        }

        bool holdsName(StorageClass kind) { return kind != StorageClass::UNDEFINED && kind != StorageClass::DELETED; }
    }

    std::unordered_set<std::string> getEmbeddedMemberNames(const EmbeddedObjectRef &ref)
    {
        std::unordered_set<std::string> names;
        const ObjectImmutableImpl &root = rootOf(ref.rootObject());
        const Class &type = *ref.type();
        const o_embedded_object &embedded = ref.embeddedObject();
        const auto &pos_vt = embedded.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            std::pair<StorageClass, object_model::Value> slot;
            pos_vt.find(pos_vt.offset() + i, slot);
            root.getMembersFrom(type, pos_vt.offset() + i, slot.first, slot.second, names);
        }
        for (const auto &x : embedded.index_vt()) {
            root.getMembersFrom(type, x.getIndex(), x.storageClass(), x.value(), names);
        }
        for (const auto &pair : embedded.field_map()) {
            if (!holdsName(pair.value().itemKind())) {
                continue;
            }
            if (const auto slot = keySlot(pair.key())) {
                names.insert(type.getMember(FieldID::fromPosition(*slot, 0)).m_name);
            }
        }
        return names;
    }

    py_object getEmbeddedMemberValues(const EmbeddedObjectRef &ref)
    {
        py_object dict(PyDict_New());
        if (!dict) {
            PyErrorPending::raise();
        }
        ref.fixture()->refreshIfUpdated();
        for (const std::string &name : getEmbeddedMemberNames(ref)) {
            if (auto value = tryGetMember(ref, name.c_str())) {
                if (PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) {
                    PyErrorPending::raise();
                }
            }
        }
        return dict;
    }

    // ---- the generic view ----

    namespace
    {
        EmbeddedObject *genericOf(PyObject *self) { return reinterpret_cast<EmbeddedObject *>(self); }

        void PyAPI_EmbeddedObject_del(PyObject *self)
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            PyObject_GC_UnTrack(self);
            {
                auto lock = PyToolkit::lockPyApi();
                genericOf(self)->destroyExt();
            }
            Py_TYPE(self)->tp_free(self);
        }

        int EmbeddedObject_traverse(PyObject *self, visitproc visit, void *arg)
        {
            if (genericOf(self)->hasExt()) {
                Py_VISIT(genericOf(self)->ext().rootObject());
            }
            return 0;
        }

        PyObject *PyAPI_EmbeddedObject_str(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                const std::string text = "<tarvex.EmbeddedObject type=" + classNameOf(genericOf(self)->ext()) + ">";
                return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
            });
        }

        PyObject *PyAPI_EmbeddedObject_getattro(PyObject *self, PyObject *name)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self, name]() { return tryEmbeddedRefGetAttr(genericOf(self)->ext(), self, name); });
        }

        PyTypeObject &readyGenericType()
        {
            if (!(EmbeddedObjectType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&EmbeddedObjectType) < 0) {
                PyErrorPending::raise();
            }
            return EmbeddedObjectType;
        }

        PyTypeObject makeGenericType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.EmbeddedObject";
            type.tp_doc = "tarvex embedded immutable object view";
            type.tp_basicsize = sizeof(EmbeddedObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
            type.tp_dealloc = PyAPI_EmbeddedObject_del;
            type.tp_traverse = EmbeddedObject_traverse;
            type.tp_repr = PyAPI_EmbeddedObject_str;
            type.tp_str = PyAPI_EmbeddedObject_str;
            type.tp_getattro = PyAPI_EmbeddedObject_getattro;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_GC_Del;
            return type;
        }
    }

    PyTypeObject EmbeddedObjectType = makeGenericType();

    py_object makeEmbeddedObject(PyObject *root, const o_embedded_object &embedded, std::shared_ptr<Class> type)
    {
        EmbeddedObjectRef ref(root, embedded, std::move(type));
        PyTypeObject &view_type = readyGenericType();
        py_object view(view_type.tp_alloc(&view_type, 0));
        if (!view) {
            PyErrorPending::raise();
        }
        genericOf(view.get())->makeNew(std::move(ref));
        return view;
    }

    // ---- embedded memo views (instances of the shadow types) ----

    EmbeddedObjectRef &getEmbeddedMemoRef(PyObject *view)
    {
        return *std::launder(reinterpret_cast<EmbeddedObjectRef *>(MemoImmutableObject::of(view)->m_ext));
    }

    namespace
    {
        PyObject *EmbeddedMemo_dir(PyObject *self, PyObject *);
        PyObject *PyAPI_EmbeddedMemo_get_dict(PyObject *self, void *);

        PyMethodDef EmbeddedMemo_methods[] = {
            {"__dir__", EmbeddedMemo_dir, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        PyGetSetDef EmbeddedMemo_getsets[] = {
            {"__dict__", PyAPI_EmbeddedMemo_get_dict, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };

        PyObject *PyAPI_EmbeddedMemo_getattro(PyObject *self, PyObject *name)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self, name]() { return tryEmbeddedRefGetAttr(getEmbeddedMemoRef(self), self, name); });
        }

        int PyAPI_EmbeddedMemo_setattro(PyObject *, PyObject *, PyObject *)
        {
            auto lock = PyToolkit::lockPyApi();
            PyErr_SetString(PyExc_AttributeError, "Cannot modify an embedded immutable memo object");
            return -1;
        }

        PyObject *PyAPI_EmbeddedMemo_get_dict(PyObject *self, void *)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * { return getEmbeddedMemberValues(getEmbeddedMemoRef(self)).steal(); });
        }

        PyObject *EmbeddedMemo_dir(PyObject *self, PyObject *)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                py_object method(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__dir__"));
                py_object listed(method ? PyObject_CallOneArg(method.get(), self) : nullptr);
                py_object names(listed ? PySequence_List(listed.get()) : nullptr);
                if (!names) {
                    return nullptr;
                }
                for (const std::string &name : getEmbeddedMemberNames(getEmbeddedMemoRef(self))) {
                    py_object text(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
                    if (!text) {
                        return nullptr;
                    }
                    const int present = PySequence_Contains(names.get(), text.get());
                    if (present < 0 || (present == 0 && PyList_Append(names.get(), text.get()) < 0)) {
                        return nullptr;
                    }
                }
                return names.steal();
            });
        }

        Py_hash_t hashOf(UniqueAddress unique)
        {
            const auto hash = static_cast<Py_hash_t>(unique.getValue());
            return hash == -1 ? -2 : hash;
        }

        Py_hash_t PyAPI_EmbeddedMemo_hash(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            Py_hash_t hash = -1;
            py_object done(runSafe([&]() -> PyObject * {
                hash = hashOf(getEmbeddedMemoRef(self).uniqueAddress());
                Py_RETURN_NONE;
            }));
            return done ? hash : -1;
        }

        PyObject *PyAPI_EmbeddedMemo_richcompare(PyObject *self, PyObject *other, int op)
        {
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            auto lock = PyToolkit::lockPyApi();
            return runSafe([&]() -> PyObject * {
                const EmbeddedObjectRef &ref = getEmbeddedMemoRef(self);
                const EmbeddedObjectRef *other_ref = tryGetEmbeddedMemoRef(other);
                const bool equal = other_ref && other_ref->prefixUUID() == ref.prefixUUID() &&
                                   other_ref->uniqueAddress() == ref.uniqueAddress();
                return PyBool_FromLong((op == Py_EQ) == equal);
            });
        }

        PyObject *PyAPI_EmbeddedMemo_str(PyObject *self)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe([self]() -> PyObject * {
                const std::string text = std::string("<") + Py_TYPE(self)->tp_base->tp_name +
                                         " embedded instance type=" + classNameOf(getEmbeddedMemoRef(self)) + ">";
                return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
            });
        }

        int EmbeddedMemo_traverse(PyObject *self, visitproc visit, void *arg)
        {
            Py_VISIT(getEmbeddedMemoRef(self).rootObject());
            Py_VISIT(Py_TYPE(self));
            return 0;
        }

        int EmbeddedMemo_clear(PyObject *) { return 0; }
    }

    void PyAPI_EmbeddedMemo_del(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        PyTypeObject *type = Py_TYPE(self);
        if (PyType_IS_GC(type)) {
            PyObject_GC_UnTrack(self);
        }
        {
            auto lock = PyToolkit::lockPyApi();
            Py_CLEAR(MemoImmutableObject::of(self)->m_dict);
            getEmbeddedMemoRef(self).~EmbeddedObjectRef();
        }
        type->tp_free(self);
        Py_DECREF(type);
    }

    PyTypeObject *createEmbeddedMemoType(PyTypeObject *memo_type)
    {
        const bool gc = PyType_IS_GC(memo_type);
        // The recorded handler, by which the type is told a shadow type.
        void (*dealloc)(PyObject *) = getMemoHandlers().m_embedded_memo_dealloc;
        std::vector<PyType_Slot> slots = {
            {Py_tp_dealloc, reinterpret_cast<void *>(dealloc ? dealloc : PyAPI_EmbeddedMemo_del)},
            {Py_tp_getattro, reinterpret_cast<void *>(PyAPI_EmbeddedMemo_getattro)},
            {Py_tp_setattro, reinterpret_cast<void *>(PyAPI_EmbeddedMemo_setattro)},
            {Py_tp_methods, EmbeddedMemo_methods},
            {Py_tp_getset, EmbeddedMemo_getsets},
            {Py_tp_hash, reinterpret_cast<void *>(PyAPI_EmbeddedMemo_hash)},
            {Py_tp_richcompare, reinterpret_cast<void *>(PyAPI_EmbeddedMemo_richcompare)},
            {Py_tp_repr, reinterpret_cast<void *>(PyAPI_EmbeddedMemo_str)},
            {Py_tp_str, reinterpret_cast<void *>(PyAPI_EmbeddedMemo_str)},
        };
        if (gc) {
            slots.push_back({Py_tp_traverse, reinterpret_cast<void *>(EmbeddedMemo_traverse)});
            slots.push_back({Py_tp_clear, reinterpret_cast<void *>(EmbeddedMemo_clear)});
        }
        slots.push_back({0, nullptr});
        const char *name =
            PyTypeManager::getPooledString(std::string(memo_type->tp_name) + ".__tarvex_embedded_view__");
        PyType_Spec definition = {name, static_cast<int>(memo_type->tp_basicsize), 0,
                            // Views are made by the store only: the memo type's
                            // own new would build an instance, not a view.
                            static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                                      Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                                      (gc ? Py_TPFLAGS_HAVE_GC : 0)),
                            slots.data()};
        py_object bases(PyTuple_Pack(1, memo_type));
        if (!bases) {
            return nullptr;
        }
        auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpecWithBases(&definition, bases.get()));
        if (!type) {
            return nullptr;
        }
        type->tp_weaklistoffset = memo_type->tp_weaklistoffset;
        type->tp_dictoffset = memo_type->tp_dictoffset;
        const char *mismatch = nullptr;
        if (type->tp_basicsize != memo_type->tp_basicsize) {
            mismatch = "Embedded memo shadow type size mismatch";
        } else if (PyType_IS_GC(type) != gc) {
            mismatch = "Embedded memo shadow type GC flag mismatch";
        }
        if (mismatch) {
            Py_DECREF(type);
            PyErr_SetString(PyExc_RuntimeError, mismatch);
            return nullptr;
        }
        PyType_Modified(type);
        return type;
    }

    namespace
    {
        std::string pendingErrorText()
        {
            if (!PyErr_Occurred()) {
                return "unknown Python error";
            }
            PyObject *type = nullptr;
            PyObject *value = nullptr;
            PyObject *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            std::string text = "unable to format Python error";
            if (value) {
                if (PyObject *str = PyObject_Str(value)) {
                    if (const char *utf8 = PyUnicode_AsUTF8(str)) {
                        text = utf8;
                    }
                    Py_DECREF(str);
                }
            }
            PyErr_Clear();
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return text;
        }
    }

    PyTypeObject *getEmbeddedMemoType(PyTypeObject *memo_type)
    {
        PyTypeObject *type = PyToolkit::getTypeManager().getEmbeddedMemoType(memo_type, createEmbeddedMemoType);
        if (!type) {
            const std::string detail = pendingErrorText();
            throwNow(THROWF(InternalException) << "Unable to create embedded memo shadow type: " << detail);
        }
        return type;
    }

    py_object makeEmbeddedMemoObject(PyObject *root, const o_embedded_object &embedded, std::shared_ptr<Class> type,
                                     PyTypeObject *memo_type)
    {
        EmbeddedObjectRef ref(root, embedded, std::move(type));
        PyTypeObject *shadow = getEmbeddedMemoType(memo_type);
        py_object view(shadow->tp_alloc(shadow, 0));
        if (!view) {
            PyErrorPending::raise();
        }
        new (MemoImmutableObject::of(view.get())->m_ext) EmbeddedObjectRef(std::move(ref));
        return view;
    }

    const EmbeddedObjectRef *tryGetEmbeddedMemoRef(PyObject *view)
    {
        if (!view) {
            return nullptr;
        }
        if (PyEmbeddedMemoType_Check(Py_TYPE(view))) {
            return &getEmbeddedMemoRef(view);
        }
        if (Py_TYPE(view) != &EmbeddedObjectType) {
            return nullptr;
        }
        auto *wrapper = genericOf(view);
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

    // ---- turning stored values into views ----

    namespace
    {
        const std::byte *payloadOf(const o_tuple_item &item) { return item.payload() + sizeof(std::uint32_t); }

        object_model::ClassFactory &factoryOf(swine_ptr<Fixture> &fixture)
        {
            return fixture->m_resource_manager.select<object_model::ClassFactory>();
        }

        void transformEmbeddedItem(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *value,
                                   const o_tuple_item &item)
        {
            if (PyEmbeddedMemo_Check(value)) {
                return;
            }
            switch (item.itemKind()) {
                case StorageClass::EMBEDDED_OBJECT:
                    if (tryExtractMemoImmutableObject(value)) {
                        transformEmbeddedObject(fixture, root, value,
                                                *reinterpret_cast<const o_embedded_object *>(payloadOf(item)));
                    }
                    return;
                case StorageClass::EMBEDDED_TUPLE:
                    if (PyTuple_Check(value) || PyList_Check(value)) {
                        transformEmbeddedTuple(fixture, root, value,
                                               object_model::o_py_tuple::__const_ref(payloadOf(item)));
                    }
                    return;
                case StorageClass::EMBEDDED_SET:
                    if (PySet_Check(value)) {
                        transformEmbeddedSet(fixture, root, value, object_model::o_py_set::__const_ref(payloadOf(item)));
                    }
                    return;
                case StorageClass::EMBEDDED_DICT:
                    if (PyDict_Check(value)) {
                        transformEmbeddedDict(fixture, root, value,
                                              object_model::o_py_dict::__const_ref(payloadOf(item)));
                    }
                    return;
                default: return;
            }
        }

        ImmutableObjectInitializer *openInitializerOf(const ObjectImmutableImpl &object)
        {
            const auto slot = InitManager::instance.findSlot(static_cast<const void *>(&object));
            return slot ? dynamic_cast<ImmutableObjectInitializer *>(InitManager::instance.getAt(*slot)) : nullptr;
        }
    }

    void transformEmbeddedObject(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                                 const o_embedded_object &embedded)
    {
        if (PyEmbeddedMemo_Check(obj)) {
            return;
        }
        const ObjectImmutableImpl *object = tryExtractMemoImmutableObject(obj);
        if (!object || !object->isNull()) {
            return;
        }
        // The values inside first: each is a view of its copy in this record.
        if (ImmutableObjectInitializer *initializer = openInitializerOf(*object)) {
            std::vector<std::pair<std::uint32_t, py_object>> inline_values;
            for (const auto &entry : initializer->objects()) {
                if (entry.m_object && entry.m_location.second == 0) {
                    inline_values.emplace_back(entry.m_location.first, entry.m_object);
                }
            }
            for (const auto &[slot, value] : inline_values) {
                if (const o_tuple_item *item = embedded.variableValue(slot)) {
                    transformEmbeddedItem(fixture, root, value.get(), *item);
                }
            }
        }
        const ObjectImmutableImpl *root_object = tryExtractMemoImmutableObject(root);
        if (!root_object || root_object->isNull()) {
            // A root without a Python object gives no views: the instance is only
            // handed over, its values belonging to the record.
            if (const auto slot = InitManager::instance.findSlot(static_cast<const void *>(object))) {
                InitManager::instance.closeAt(*slot);
            }
            return;
        }
        auto item = factoryOf(fixture).getTypeByClassRef(embedded.getClassRef(), nullptr);
        transformMemoImmutableObjectToEmbedded(obj, root, embedded, std::move(item.m_class));
    }

    void transformMemoImmutableObjectToEmbedded(PyObject *memo, PyObject *root, const o_embedded_object &embedded,
                                                std::shared_ptr<Class> type)
    {
        // Both before the instance changes, so that a failure leaves it as it was;
        // the record's place first, as making the type may run Python code.
        EmbeddedObjectRef ref(root, embedded, std::move(type));
        PyTypeObject *shadow = getEmbeddedMemoType(Py_TYPE(memo));
        if (PyObject_GC_IsTracked(memo)) {
            PyObject_GC_UnTrack(memo);
        }
        auto *wrapper = MemoImmutableObject::of(memo);
        ObjectImmutableImpl &object = wrapper->modifyExt();
        if (const auto slot = InitManager::instance.findSlot(static_cast<const void *>(&object))) {
            // The class it holds stays alive across the close.
            std::shared_ptr<Class> held;
            if (auto *initializer = InitManager::instance.getAt(*slot)) {
                held = initializer->getClassPtr();
            }
            InitManager::instance.closeAt(*slot);
        }
        wrapper->destroyExt();
        new (wrapper->m_ext) EmbeddedObjectRef(std::move(ref));
        PyTypeObject *old = Py_TYPE(memo);
        Py_INCREF(shadow);
        Py_SET_TYPE(memo, shadow);
        Py_DECREF(old);
        if (PyType_IS_GC(shadow)) {
            PyObject_GC_Track(memo);
        }
    }

    void transformEmbeddedTuple(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                                const object_model::o_py_tuple &stored)
    {
        const std::size_t n = object_model::o_py_tuple::sequenceSize(obj);
        std::size_t i = 0;
        for (const o_tuple_item &item : stored.tuple()) {
            if (i >= n) {
                return;
            }
            transformEmbeddedItem(fixture, root, object_model::o_py_tuple::sequenceItem(obj, i++), item);
        }
    }

    void transformEmbeddedSet(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                              const object_model::o_py_set &stored)
    {
        // The members held while walked: the set may be changed by what runs.
        std::vector<py_object> members;
        PyObject *key = nullptr;
        Py_hash_t hash = 0;
        Py_ssize_t position = 0;
        while (_PySet_NextEntry(obj, &position, &key, &hash)) {
            members.push_back(py_object::fromBorrowed(key));
        }
        std::size_t i = 0;
        for (const o_tuple_item &item : stored.set()) {
            if (i >= members.size()) {
                return;
            }
            transformEmbeddedItem(fixture, root, members[i++].get(), item);
        }
    }

    void transformEmbeddedDict(swine_ptr<Fixture> &fixture, PyObject *root, PyObject *obj,
                               const object_model::o_py_dict &stored)
    {
        std::vector<std::pair<py_object, py_object>> pairs;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(obj, &position, &key, &value)) {
            pairs.emplace_back(py_object::fromBorrowed(key), py_object::fromBorrowed(value));
        }
        std::size_t i = 0;
        for (const auto &pair : stored.dict()) {
            if (i >= pairs.size()) {
                return;
            }
            transformEmbeddedItem(fixture, root, pairs[i].first.get(), pair.key());
            transformEmbeddedItem(fixture, root, pairs[i].second.get(), pair.value());
            ++i;
        }
    }

}
