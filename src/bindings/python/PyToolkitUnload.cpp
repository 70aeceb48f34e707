#include <Python.h>

#include <cstring>
#include <optional>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyDecimal.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/embedded/PyEmbeddedCollections.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWalkUnload.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/bounded_buf.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/string_utils.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/LongWeakRef.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/o_object_base.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::ObjectImmutableImpl;
    using object_model::o_immutable_object;
    using object_model::StorageClass;

    namespace
    {
        [[noreturn]] void failString() { throwNow(THROWF(InputException) << "Failed to convert embedded string"); }
        [[noreturn]] void failBytes() { throwNow(THROWF(InputException) << "Failed to convert embedded bytes"); }

        [[noreturn]] void failNoRoot(const char *what)
        {
            throwNow(THROWF(InputException) << "Embedded " << what << " retrieval requires a root memo object");
        }

        [[noreturn]] void failUnsupported(std::uint8_t kind)
        {
            throwNow(THROWF(InputException) << "Unsupported embedded immutable member storage class: "
                                            << to_string(StorageClass(kind)));
        }

#pragma pack(push, 1)
        // The 12 bytes every memo-object record (of either kind) begins with.
        struct o_memo_head : o_fixed<o_memo_head>
        {
            std::uint16_t m_zero;
            o_object_header m_header;
        };
#pragma pack(pop)
        static_assert(sizeof(o_memo_head) == object_base_detail::HEADER_SIZE);

        // Memo-object records: slot 0, realm 1.
        constexpr std::uint8_t MEMO_REALM = 1;

        struct MemoHead
        {
            std::uint16_t m_instance_id;
            bool m_has_refs;
            bool m_immutable;
            // The record's allocation size.
            std::uint64_t m_size;
            // The whole allocation mapped for reading: the stem takes it over.
            MemLock m_mapping;
        };

        // The head of the memo-object record at an address that starts a live
        // allocation of `size` bytes, mapped whole with the access options the stem
        // maps it with; empty when that is too small for one.
        std::optional<MemoHead> readMemoHeadOf(Fixture &fixture, std::uint64_t address, std::uint64_t size,
                                               FlagSet<AccessOptions> access = {})
        {
            if (size < sizeof(o_memo_head)) {
                return std::nullopt;
            }
            // As a handle maps: a fixture whose prefix is gone has nothing to map.
            if (!fixture.getPrefixPtr()) {
                throwNow(THROWF(InternalException) << "Object instance inaccessible");
            }
            MemLock mapping = fixture.getPrefix().mapRange(address, size, access | AccessOptions::read);
            const auto &head = *static_cast<const o_memo_head *>(mapping.getBuffer());
            return MemoHead {object_base_detail::instanceIdOf(&head), head.m_header.hasRefs(),
                             (head.m_header.m_instance_id & object_model::o_object_base::IMMUTABLE_FLAG) != 0,
                             size, std::move(mapping)};
        }

        // As above; empty also when the address starts no live allocation of the
        // memo realm.
        std::optional<MemoHead> readMemoHead(Fixture &fixture, std::uint64_t address,
                                             FlagSet<AccessOptions> access = {})
        {
            std::uint64_t size = 0;
            if (!object_base_detail::isLiveAllocation(fixture, address, MEMO_REALM, size)) {
                return std::nullopt;
            }
            return readMemoHeadOf(fixture, address, size, access);
        }

        // A new reference as the holder, or the interpreter's error raised.
        PyToolkit::ObjectSharedPtr own(PyObject *obj)
        {
            if (!obj) {
                PyErrorPending::raise();
            }
            return PyToolkit::ObjectSharedPtr(obj);
        }

        // The payload of one item: the bytes after its kind byte up to the end of
        // the root's allocation. Fixed-width reads past them are corrupt data.
        class Payload
        {
        public:
            Payload(const std::byte *begin, std::size_t size) : m_begin(begin), m_size(size) {}

            template <typename T> T fixed() const
            {
                if (m_size < sizeof(T)) {
                    Settings::decodeError();
                }
                T value;
                std::memcpy(&value, m_begin, sizeof(T));
                return value;
            }

            // A packed 32-bit value at the start; `on_overrun` runs (and throws)
            // before a byte past the payload would be read. `size` gets its length.
            unsigned int packed(const std::function<void()> &on_overrun, std::size_t &size) const
            {
                const const_bounded_buf_t buf(on_overrun, m_begin, m_begin + m_size);
                size = o_packed_int<unsigned int>::safeSizeOf(buf);
                const std::byte *at = m_begin;
                return o_packed_int<unsigned int>::read(at);
            }

            // Text: a packed length and that many UTF-8 bytes.
            std::string_view text() const
            {
                static const std::function<void()> on_overrun = failString;
                std::size_t head = 0;
                const std::size_t length = packed(on_overrun, head);
                if (length > m_size - head) {
                    failString();
                }
                return {reinterpret_cast<const char *>(m_begin + head), length};
            }

            // Bytes: a u32 length and that many bytes; `fail` reports a length past
            // the payload.
            std::string_view binary(void (*fail)()) const
            {
                if (m_size < sizeof(std::uint32_t)) {
                    fail();
                }
                std::uint32_t length;
                std::memcpy(&length, m_begin, sizeof(length));
                if (length > m_size - sizeof(length)) {
                    fail();
                }
                return {reinterpret_cast<const char *>(m_begin + sizeof(length)), length};
            }

        private:
            const std::byte *m_begin;
            std::size_t m_size;
        };

        [[noreturn]] void failDecode() { Settings::decodeError(); }

        using object_model::Object;

        [[noreturn]] void failDeleted()
        {
            throwNow(THROWF(InputException) << "Invalid UUID or object has been deleted");
        }

        // The Python type of a stored memo object: the class's registered type, the
        // factory's type for the class, the caller's, MemoBase; a new reference.
        py_type chooseType(const object_model::ClassFactory &factory, const object_model::ClassFactory::ClassItem &item,
                           PyTypeObject *type)
        {
            if (item.m_lang_type) {
                return item.m_lang_type;
            }
            if (auto bound = factory.getLangType(*item.m_class)) {
                return bound;
            }
            if (type) {
                return py_type::fromBorrowed(type);
            }
            return py_type(PyToolkit::getTypeManager().getMemoBaseType());
        }

        // chooseType borrowing the item's own type: the caller's item holds it for
        // as long as the type is used. Any other choice is held in `held`.
        PyTypeObject *chooseTypeOf(const object_model::ClassFactory &factory,
                                   const object_model::ClassFactory::ClassItem &item, PyTypeObject *type,
                                   py_type &held)
        {
            if (item.m_lang_type) {
                return item.m_lang_type.get();
            }
            held = chooseType(factory, item, type);
            return held.get();
        }

        // A new instance of a memo type (allocated as MemoObjectStub_new does)
        // with its object part built in place by `build`. A failing build leaves a
        // dropped placeholder, released with the instance.
        template <typename Build> PyToolkit::ObjectSharedPtr newCheckedMemoObject(PyTypeObject *type, Build &&build)
        {
            PyToolkit::ObjectSharedPtr obj(type->tp_alloc(type, 0));
            if (!obj) {
                PyErrorPending::raise();
            }
            auto *memo = MemoObject::of(obj.get());
            try {
                build(*memo);
            } catch (...) {
                memo->makeNew(Object::tag_as_dropped(), UniqueAddress(), 0);
                throw;
            }
            return obj;
        }

        // newCheckedMemoObject once the type is found to be a memo type.
        template <typename Build> PyToolkit::ObjectSharedPtr newMemoObject(PyTypeObject *type, Build &&build)
        {
            if (!PyMemoType_Check<Object>(type)) {
                throwNow(THROWF(InternalException) << "Not a memo type: " << PyToolkit::getTypeName(type));
            }
            return newCheckedMemoObject(type, std::forward<Build>(build));
        }

        // Gives the object the other type (both memo types of the same layout).
        void retype(PyObject *obj, PyTypeObject *type)
        {
            PyTypeObject *old = Py_TYPE(obj);
            if (old == type) {
                return;
            }
            Py_INCREF(type);
            Py_SET_TYPE(obj, type);
            Py_DECREF(old);
        }

        using object_model::ClassFactory;

        // The class the last record named, as its factory caches it with a memo
        // type of its own: a run of records of one class looks it up once. Used
        // with the API mutex and the interpreter lock held, while no Python code
        // runs; the item stands while the bindings epoch does.
        struct LastClass
        {
            const ClassFactory *m_factory = nullptr;
            std::uint64_t m_epoch = 0;
            std::uint32_t m_class_ref = 0;
            const ClassFactory::ClassItem *m_item = nullptr;
        };
        LastClass s_last_class;

        // The factory's item for the class reference when its own type is a memo
        // type (the first choice of chooseType); null otherwise, for the full
        // choice. InputException "Class not found: " as getTypeByClassRef.
        const ClassFactory::ClassItem *memoClassOf(const ClassFactory &factory, std::uint32_t class_ref)
        {
            LastClass &last = s_last_class;
            if (last.m_factory == &factory && last.m_class_ref == class_ref &&
                last.m_epoch == ClassFactory::bindingsEpoch()) {
                return last.m_item;
            }
            const auto &item = factory.getCachedTypeByClassRef(class_ref);
            if (!item.m_lang_type || !PyMemoType_Check<Object>(item.m_lang_type.get())) {
                return nullptr;
            }
            last = {&factory, ClassFactory::bindingsEpoch(), class_ref, &item};
            return &item;
        }

        void cacheUnlessNoCache(Fixture &fixture, std::uint64_t address, PyObject *obj, FlagSet<AccessOptions> access)
        {
            if (!access[AccessOptions::no_cache]) {
                fixture.getLangCache().add(address, obj);
            }
        }

        PyToolkit::ObjectSharedPtr unloadText(const Payload &payload)
        {
            const auto text = payload.text();
            PyObject *obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
            if (!obj) {
                PyErr_Clear();
                failString();
            }
            return PyToolkit::ObjectSharedPtr(obj);
        }

        PyToolkit::ObjectSharedPtr unloadBytes(const Payload &payload)
        {
            const auto data = payload.binary(failBytes);
            PyObject *obj = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
            if (!obj) {
                PyErr_Clear();
                failBytes();
            }
            return PyToolkit::ObjectSharedPtr(obj);
        }

        // An embedded tuple, set or dict: a view over its packed copy inside the
        // root's record (the root check and the length check first).
        template <typename Packed>
        PyToolkit::ObjectSharedPtr unloadEmbeddedView(PyObject *root, const Payload &payload, const char *what,
                                                      py_object (*make)(PyObject *, const Packed &))
        {
            if (!root) {
                failNoRoot(what);
            }
            const auto record = payload.binary(failDecode);
            return make(root, Packed::__const_ref(record.data()));
        }
    }

    namespace
    {
        // An embedded instance: a view over its record inside the root's.
        PyToolkit::ObjectSharedPtr unloadEmbeddedMemo(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                      const Payload &payload)
        {
            if (!root) {
                throwNow(THROWF(InputException) << "Embedded object retrieval requires a root memo object");
            }
            const auto record = payload.binary(failDecode);
            auto holder = fixture;
            return object_model::makeEmbeddedObjectView(
                holder, root, *reinterpret_cast<const object_model::o_embedded_object *>(record.data()));
        }
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                                 const std::byte *item, std::size_t available)
    {
        if (available == 0) {
            Settings::decodeError();
        }
        const auto kind = static_cast<std::uint8_t>(item[0]);
        const Payload payload(item + 1, available - 1);
        using enum StorageClass;
        switch (StorageClass(kind)) {
            case NONE: return ObjectSharedPtr::fromBorrowed(Py_None);
            case STRING_REF:
            case EMBEDDED_STRING: return unloadText(payload);
            case INT64: return own(PyLong_FromLongLong(payload.fixed<std::int64_t>()));
            case PTIME64: return own(PyLong_FromUnsignedLongLong(payload.fixed<std::uint64_t>()));
            case FP_NUMERIC64: return own(PyFloat_FromDouble(payload.fixed<double>()));
            case DATE: return own(uint64ToPyDate(payload.fixed<std::uint64_t>()));
            case DATETIME: return own(uint64ToPyDatetime(payload.fixed<std::uint64_t>()));
            case DATETIME_TZ: return own(uint64ToPyDatetimeWithTZ(payload.fixed<std::uint64_t>()));
            case TIME: return own(uint64ToPyTime(payload.fixed<std::uint64_t>()));
            case TIME_TZ: return own(uint64ToPyTimeWithTz(payload.fixed<std::uint64_t>()));
            case DECIMAL: return own(uint64ToPyDecimal(payload.fixed<std::uint64_t>()));
            case TVX_BYTES:
            case EMBEDDED_BYTES: return unloadBytes(payload);
            case BOOLEAN: return ObjectSharedPtr::fromBorrowed(payload.fixed<std::uint8_t>() ? Py_True : Py_False);
            case PACKED_INT32: {
                static const std::function<void()> on_overrun = failDecode;
                std::size_t size = 0;
                return own(PyLong_FromUnsignedLong(payload.packed(on_overrun, size)));
            }
            case EMBEDDED_TUPLE: return unloadEmbeddedView(root, payload, "tuple", makeEmbeddedTuple);
            case EMBEDDED_SET: return unloadEmbeddedView(root, payload, "set", makeEmbeddedSet);
            case EMBEDDED_DICT: return unloadEmbeddedView(root, payload, "dict", makeEmbeddedDict);
            case EMBEDDED_OBJECT: return unloadEmbeddedMemo(fixture, root, payload);
            default: failUnsupported(kind);
        }
    }

    namespace
    {
        // The Python object of an immutable record (its stem checked whole): an
        // instance of the type the toolkit's order chooses, which must be an
        // immutable memo type; the object part is its language object.
        PyToolkit::ObjectSharedPtr unloadImmutable(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                   std::uint64_t size, MemLock &&mapping,
                                                   const object_model::ClassFactory &factory, PyTypeObject *type,
                                                   std::uint16_t id, FlagSet<AccessOptions> access)
        {
            auto stem = ObjectImmutableImpl::tryUnloadStemOf(fixture, address, size, std::move(mapping), id, access);
            if (stem.isNull()) {
                return {};
            }
            auto item = factory.getTypeByClassRef(stem.getData()->getClassRef());
            py_type held;
            PyTypeObject *lang_type = chooseTypeOf(factory, item, type, held);
            if (!PyMemoType_Check<ObjectImmutableImpl>(lang_type)) {
                throwNow(THROWF(InternalException) << "Not an immutable memo type: "
                                                   << PyToolkit::getTypeName(lang_type));
            }
            PyToolkit::ObjectSharedPtr obj(lang_type->tp_alloc(lang_type, 0));
            if (!obj) {
                PyErrorPending::raise();
            }
            auto *memo = MemoImmutableObject::of(obj.get());
            try {
                memo->makeNew(fixture, std::move(stem), std::move(item.m_class)).setLangObject(obj.get());
            } catch (...) {
                memo->makeNew(ObjectImmutableImpl::tag_as_dropped(), UniqueAddress(), 0);
                throw;
            }
            cacheUnlessNoCache(*fixture, address, obj.get(), access);
            return obj;
        }

        // The Python object of the record whose head was read (none: no record),
        // not looked up in the cache. The allocation's size found with the head is
        // handed down: the stem and its later mappings ask the allocator no more.
        PyToolkit::ObjectSharedPtr unloadRecord(swine_ptr<Fixture> &fixture, std::optional<MemoHead> &&head,
                                                std::uint64_t address, const object_model::ClassFactory &factory,
                                                PyTypeObject *type, std::uint16_t id, FlagSet<AccessOptions> access)
        {
            if (!head || (id != 0 && head->m_instance_id != id)) {
                return {};
            }
            if (head->m_immutable) {
                return unloadImmutable(fixture, address, head->m_size, std::move(head->m_mapping), factory, type, id,
                                       access);
            }
            auto stem = Object::tryUnloadStemOf(fixture, address, head->m_size, std::move(head->m_mapping), id, access);
            if (stem.isNull()) {
                return {};
            }
            const std::uint32_t class_ref = stem.getData()->getClassRef();
            if (const auto *found = memoClassOf(factory, class_ref)) {
                // Held by the new object: code that tp_alloc runs may let the entry go.
                auto class_ = found->m_class;
                const py_type lang_type = found->m_lang_type;
                auto obj = newCheckedMemoObject(lang_type.get(), [&](MemoObject &memo) {
                    memo.makeNew(fixture, std::move(stem), std::move(class_));
                });
                cacheUnlessNoCache(*fixture, address, obj.get(), access);
                return obj;
            }
            auto item = factory.getTypeByClassRef(class_ref);
            py_type held;
            PyTypeObject *lang_type = chooseTypeOf(factory, item, type, held);
            auto obj = newMemoObject(lang_type, [&](MemoObject &memo) {
                memo.makeNew(fixture, std::move(stem), std::move(item.m_class));
            });
            cacheUnlessNoCache(*fixture, address, obj.get(), access);
            return obj;
        }

        // A dead instance (dropped, or cut off by a cancelled section) stands for
        // no record, even while the cache still has it; an expired reference
        // stands for an object gone, not for a new one now at its address.
        bool standsForNoRecord(PyObject *cached)
        {
            if (PyToolkit::isAnyMemoObject(cached)) {
                return PyToolkit::isMemoDead(cached);
            }
            return MemoExpiredRef_Check(cached);
        }

        // tryUnloadObject with the record's head read by `read_head` on a cache miss.
        template <typename ReadHead>
        PyToolkit::ObjectSharedPtr tryUnloadWith(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                 const object_model::ClassFactory &factory, PyTypeObject *type,
                                                 std::uint16_t id, FlagSet<AccessOptions> access,
                                                 ReadHead &&read_head)
        {
            auto cached = fixture->getLangCache().get(address);
            if (cached && !standsForNoRecord(cached.get())) {
                if (id == 0) {
                    return PyToolkit::ObjectSharedPtr(cached.steal());
                }
                if (PyToolkit::isAnyMemoObject(cached.get()) &&
                    UniqueAddress(PyToolkit::getMemoUniqueAddress(cached.get())).getInstanceId() == id) {
                    return PyToolkit::ObjectSharedPtr(cached.steal());
                }
                return {};
            }
            cached.reset();
            return unloadRecord(fixture, read_head(), address, factory, type, id, access);
        }
    }

    PyToolkit::ObjectSharedPtr PyToolkit::tryUnloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                          const object_model::ClassFactory &factory,
                                                          PyTypeObject *type, std::uint16_t id,
                                                          FlagSet<AccessOptions> access)
    {
        return tryUnloadWith(fixture, address, factory, type, id, access,
                             [&] { return readMemoHead(*fixture, address, access); });
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                       const object_model::ClassFactory &factory, PyTypeObject *type,
                                                       std::uint16_t id, FlagSet<AccessOptions> access)
    {
        auto obj = tryUnloadObject(fixture, address, factory, type, id, access);
        if (!obj) {
            failDeleted();
        }
        return obj;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                       PyTypeObject *type, std::uint16_t id,
                                                       FlagSet<AccessOptions> access)
    {
        const auto &factory = fixture->m_resource_manager.select<object_model::ClassFactory>();
        return unloadObject(fixture, address, factory, type, id, access);
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                       std::shared_ptr<object_model::Class> class_,
                                                       PyTypeObject *type, FlagSet<AccessOptions> access,
                                                       const object_model::ClassFactory *factory)
    {
        if (auto cached = fixture->getLangCache().get(address)) {
            const Object *object = getTypeManager().tryExtractObject(cached.get());
            if (!object) {
                throwNow(THROWF(InputException)
                         << "Invalid object type: " << getTypeName(cached.get()) << " (Memo expected)");
            }
            if (object->getType() != *class_) {
                throwNow(THROWF(InputException) << "Memo type mismatch");
            }
            return ObjectSharedPtr(cached.steal());
        }
        bool hint_used = true;
        auto obj = newMemoObject(type, [&](MemoObject &memo) {
            memo.makeNew(fixture, address, class_, Object::with_type_hint(), access, &hint_used);
        });
        if (!hint_used) {
            const auto &own = factory ? *factory : fixture->m_resource_manager.select<object_model::ClassFactory>();
            const Object &object = MemoObject::of(obj.get())->ext();
            if (auto bound = own.getLangType(object.getType())) {
                retype(obj.get(), bound.get());
            }
        }
        cacheUnlessNoCache(*fixture, address, obj.get(), access);
        return obj;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadAnyObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                          const object_model::ClassFactory &factory,
                                                          PyTypeObject *type, std::uint16_t id,
                                                          FlagSet<AccessOptions> access)
    {
        // A live memo object cached at the address starts its allocation: the
        // allocator's lookup (the cost of a query walk) is not needed.
        if (id == 0) {
            auto cached = fixture->getLangCache().get(address);
            if (cached && PyAnyMemo_Check(cached.get()) && !isMemoDead(cached.get())) {
                return ObjectSharedPtr(cached.steal());
            }
        }
        // An address that starts a live allocation (what a query yields) is found
        // with its size in one lookup; an inline object's address is not one.
        std::uint64_t start = address;
        std::uint64_t size = 0;
        ObjectSharedPtr root;
        if (object_base_detail::isLiveAllocation(*fixture, address, MEMO_REALM, size)) {
            root = tryUnloadWith(fixture, start, factory, type, id, access,
                                 [&] { return readMemoHeadOf(*fixture, start, size, access); });
        } else {
            // An id names no live allocation once its object was deleted.
            try {
                start = fixture->findAllocation(address, MEMO_REALM);
            } catch (const BadAddressException &) {
                failDeleted();
            }
            root = tryUnloadObject(fixture, start, factory, type, id, access);
        }
        if (!root) {
            failDeleted();
        }
        if (start != address) {
            return unloadEmbeddedObject(fixture, address, factory, type, id, access, root, &start);
        }
        return root;
    }

    PyToolkit::ObjectSharedPtr unloadUncachedObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                    const object_model::ClassFactory &factory, PyTypeObject *type,
                                                    FlagSet<AccessOptions> access)
    {
        std::uint64_t size = 0;
        if (object_base_detail::isLiveAllocation(*fixture, address, MEMO_REALM, size)) {
            auto head = readMemoHeadOf(*fixture, address, size, access);
            auto root = unloadRecord(fixture, std::move(head), address, factory, type, 0, access);
            if (!root) {
                failDeleted();
            }
            return root;
        }
        // An inner address: unloadAnyObject's own path.
        std::uint64_t start = address;
        try {
            start = fixture->findAllocation(address, MEMO_REALM);
        } catch (const BadAddressException &) {
            failDeleted();
        }
        auto root = PyToolkit::tryUnloadObject(fixture, start, factory, type, 0, access);
        if (!root) {
            failDeleted();
        }
        if (start != address) {
            return PyToolkit::unloadEmbeddedObject(fixture, address, factory, type, 0, access, root, &start);
        }
        return root;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadEmbeddedObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                               const object_model::ClassFactory &factory,
                                                               PyTypeObject *type, std::uint16_t id,
                                                               FlagSet<AccessOptions> access, ObjectSharedPtr &root,
                                                               const std::uint64_t *allocation)
    {
        auto &cache = fixture->getLangCache();
        if (auto cached = cache.get(address)) {
            if (id != 0 && (!isEmbeddedMemoObject(cached.get()) ||
                            UniqueAddress(getMemoUniqueAddress(cached.get())).getInstanceId() != id)) {
                failDeleted();
            }
            return ObjectSharedPtr(cached.steal());
        }
        const std::uint64_t start = allocation ? *allocation : std::uint64_t(fixture->findAllocation(address, MEMO_REALM));
        if (!root) {
            root = tryUnloadObject(fixture, start, factory, type, id, access);
            if (!root) {
                failDeleted();
            }
        }
        const ObjectImmutableImpl *object = tryExtractMemoImmutableObject(root.get());
        if (!object) {
            failDeleted();
        }
        auto view = object->getEmbeddedInstanceAtOffset(address - start);
        const EmbeddedObjectRef *ref = tryGetEmbeddedMemoRef(view.get());
        if (!ref || !object_model::getAccessOptions(*ref->type())[AccessOptions::no_cache]) {
            cache.add(address, view.get());
        }
        return view;
    }

    const object_model::o_embedded_object &PyToolkit::getMemoImmutableObject(PyObject *obj)
    {
        if (const EmbeddedObjectRef *ref = tryGetEmbeddedMemoRef(obj)) {
            return ref->embeddedObject();
        }
        const ObjectImmutableImpl *object = tryExtractMemoImmutableObject(obj);
        if (!object) {
            throwNow(THROWF(InputException) << "Expected a memo object");
        }
        return object->getData()->getObject();
    }

    PyToolkit::MemoImmutableObjectView PyToolkit::getMemoImmutableObjectView(swine_ptr<Fixture> &fixture,
                                                                             const object_model::ClassFactory &factory,
                                                                             std::uint64_t unique_address,
                                                                             FlagSet<AccessOptions> access)
    {
        const UniqueAddress unique(unique_address);
        const std::uint64_t address = unique.getAddress();
        const std::uint16_t id = unique.getInstanceId();
        auto holdObject = [](ObjectSharedPtr obj) {
            auto held = std::make_shared<ObjectSharedPtr>(std::move(obj));
            return MemoImmutableObjectView {held, &getMemoImmutableObject(held->get())};
        };
        if (auto cached = fixture->getLangCache().get(address)) {
            if (!isAnyMemoObject(cached.get()) || UniqueAddress(getMemoUniqueAddress(cached.get())).getInstanceId() != id) {
                failDeleted();
            }
            return holdObject(ObjectSharedPtr(cached.steal()));
        }
        const std::uint64_t start = fixture->findAllocation(address, MEMO_REALM);
        auto stem = ObjectImmutableImpl::tryUnloadStem(fixture, start, id, access);
        if (stem.isNull()) {
            failDeleted();
        }
        const auto item = factory.getTypeByClassRef(stem.getData()->getClassRef());
        if (factory.getLangType(*item.m_class)) {
            stem = {};
            ObjectSharedPtr root = tryUnloadObject(fixture, start, factory, nullptr, id, access);
            if (!root) {
                failDeleted();
            }
            const ObjectImmutableImpl &object = *tryExtractMemoImmutableObject(root.get());
            const auto *record = address == start ? &object.getData()->getObject()
                                                  : &object.getEmbeddedObjectAtOffset(address - start);
            return MemoImmutableObjectView {std::make_shared<ObjectSharedPtr>(std::move(root)), record};
        }
        auto held = std::make_shared<ObjectImmutableImpl::ObjectStem>(std::move(stem));
        const o_immutable_object &record = *held->getData();
        if (address == start) {
            return MemoImmutableObjectView {held, &record.getObject()};
        }
        if (!record.getOffsetIndex().contains(address - start)) {
            throwNow(THROWF(BadAddressException) << "Invalid embedded immutable object offset: " << (address - start));
        }
        return MemoImmutableObjectView {
            held, reinterpret_cast<const object_model::o_embedded_object *>(
                      reinterpret_cast<const std::byte *>(&record) + (address - start))};
    }

    bool PyToolkit::isExistingObject(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t id)
    {
        // An expired reference cached at the address says nothing of a new object there.
        if (auto cached = fixture->getLangCache().get(address); cached && !MemoExpiredRef_Check(cached.get())) {
            if (const ObjectImmutableImpl *immutable = tryExtractMemoImmutableObject(cached.get())) {
                if (immutable->isDead() || (id != 0 && immutable->getUniqueAddress().getInstanceId() != id)) {
                    return false;
                }
                return hasLangRefs(cached.get()) || (!immutable->isNull() && immutable->hasRefs());
            }
            if (const Object *object = getTypeManager().tryExtractObject(cached.get())) {
                // The instance answers: a dead one no longer exists.
                if (object->isDead() || (id != 0 && object->getUniqueAddress().getInstanceId() != id)) {
                    return false;
                }
                return hasLangRefs(cached.get()) || (!object->isNull() && object->hasRefs());
            }
            std::optional<MemoHead> head;
            if (id != 0) {
                if (!PyAnyMemo_Check(cached.get())) {
                    return false;
                }
                head = readMemoHead(*fixture, address);
                if (!head || head->m_instance_id != id) {
                    return false;
                }
            }
            if (hasLangRefs(cached.get())) {
                return true;
            }
            if (!head) {
                head = readMemoHead(*fixture, address);
            }
            return head && head->m_has_refs;
        }
        const std::optional<MemoHead> head = readMemoHead(*fixture, address);
        if (!head || (id != 0 && head->m_instance_id != id)) {
            return false;
        }
        if (head->m_immutable) {
            // The record walked within its allocation; its own type tags do not count.
            auto holder = fixture;
            return ObjectImmutableImpl::checkUnload(holder, address, id, true);
        }
        // The record walked within its allocation; its own type tags do not count.
        auto holder = fixture;
        return Object::checkUnload(holder, address, id, true);
    }

    namespace
    {
        // Whether the cached object is the expired reference to that very object.
        bool standsFor(PyObject *cached, std::uint64_t prefix_uuid, std::uint64_t unique_address)
        {
            if (!MemoExpiredRef_Check(cached)) {
                return false;
            }
            const auto *ref = reinterpret_cast<const MemoExpiredRef *>(cached);
            return ref->getFixtureUUID() == prefix_uuid && ref->getUniqueAddress() == unique_address;
        }
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadExpiredRef(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                           std::uint64_t prefix_uuid, std::uint64_t unique_address)
    {
        auto &cache = fixture->getLangCache();
        auto cached = cache.get(address);
        if (cached && standsFor(cached.get(), prefix_uuid, unique_address)) {
            return ObjectSharedPtr(cached.steal());
        }
        auto ref = MemoExpiredRef_new(prefix_uuid, unique_address);
        if (!ref) {
            PyErrorPending::raise();
        }
        // A live object at the address (another instance) keeps its entry.
        if (!cached || MemoExpiredRef_Check(cached.get()) ||
            (isAnyMemoObject(cached.get()) && isMemoDead(cached.get()))) {
            cache.add(address, ref.get());
        }
        return ref;
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadExpiredRef(const swine_ptr<Fixture> &fixture,
                                                           const object_model::LongWeakRef &weak_ref)
    {
        return unloadExpiredRef(fixture, weak_ref.getAddress(), weak_ref.getPrefixUUID(),
                                weak_ref.getTargetAddress().getValue());
    }

}
