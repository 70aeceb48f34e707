/*
 * Turns Python memo objects into member values and moves the reference counts that go with them.
 * Storing starts by writing a record for an instance that has none, then takes its address and
 * counts one object reference, or goes through a weak proxy when the object belongs to another
 * prefix. Copying and releasing start from a bare address: the allocation is found, its header
 * tells the mutable from the immutable kind, and the count is changed through the cached Python
 * object if a live one exists, else through a temporary handle built from the record. The
 * templates take the object part's type as parameter, so both kinds share one path.
 */
#include "object_model/value/Materialize.hpp"

#include <Python.h>

#include <type_traits>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "object_model/object/o_object_base.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::MemoObject;
    using python::PyToolkit;

    namespace
    {
        constexpr std::uint8_t MEMO_REALM = 1;

        // The allocation of the memo realm that holds the address: its start and size.
        Allocator::AllocationInfo allocationOf(Fixture &fixture, std::uint64_t address)
        {
            auto info = fixture.getAllocator().findAllocation(address, MEMO_REALM);
            // A size of 0 is taken as not reported by the lookup, so it is asked for by the
            // allocation's start. The header check needs a real size as its bound.
            if (info.m_size == 0) {
                info.m_size = fixture.getAllocator().getAllocSize(info.m_address, MEMO_REALM);
            }
            return info;
        }

        // Whether the record starting the allocation is of the immutable kind: the
        // 12-byte header read inside the allocation ("Invalid address access"
        // when it does not fit; the version test of the header).
        bool isImmutableRecord(Fixture &fixture, const Allocator::AllocationInfo &allocation)
        {
            // The allocation's size bounds the view: a 4-byte allocation cannot hold the header
            // and is refused here, before a count is touched.
            const v_object<o_object_base, 0, MEMO_REALM> head(tag_verified(), mptr(fixture, allocation.m_address),
                                                              allocation.m_size);
            return head.getData()->isImmutable();
        }

        // The object part of a memo object of either kind, or null.
        const ObjectImmutableImpl *tryImmutable(PyObject *obj) { return python::tryExtractMemoImmutableObject(obj); }

        // Anything that is neither kind of memo object counts as not dead, so liveCached hands it
        // back unchanged.
        bool isDeadMemo(PyObject *obj)
        {
            if (const Object *object = PyToolkit::getTypeManager().tryExtractObject(obj)) {
                return object->isDead();
            }
            if (const ObjectImmutableImpl *object = tryImmutable(obj)) {
                return object->isDead();
            }
            return false;
        }

        // The language cache's object for the address, unless it is a dead memo
        // instance (cut off by a cancelled section), which stands for no record.
        LangCache::ObjectPtr liveCached(Fixture &fixture, std::uint64_t address)
        {
            auto cached = fixture.getLangCache().get(address);
            // After a rollback the allocator may hand out the same address again, so the cache can
            // pair a dead instance with a newer record. Counting on the dead one would miss that
            // record; an empty result sends the caller to the record itself.
            if (cached && isDeadMemo(cached.get())) {
                return {};
            }
            return cached;
        }

        // Declared without a general body: only the two specialisations below exist, so use with
        // another type does not link.
        template <typename T> T &partOf(PyObject *obj);
        template <> Object &partOf<Object>(PyObject *obj)
        {
            return PyToolkit::getTypeManager().extractMutableObject(obj);
        }
        template <> ObjectImmutableImpl &partOf<ObjectImmutableImpl>(PyObject *obj)
        {
            ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(obj);
            if (!object) {
                throwNow(THROWF(InputException) << "Expected a memo object");
            }
            return *object;
        }

        // The record deleted, its last reference gone (a walk that meets its key
        // passes it), the Python object left as a placeholder keeping its unique
        // address and external count.
        template <typename O> void dropUnreferenced(FixtureLock &lock, O &object, PyObject *wrapper)
        {
            // Chosen at compile time: a kind that has its own dropInstance uses it, and the other
            // is taken apart step by step below.
            if constexpr (requires { object.dropInstance(lock, true); }) {
                object.dropInstance(lock, true);
            } else {
                // Both values are copied out before destroy, because the placeholder is built from
                // them after the object part they came from is gone.
                const UniqueAddress unique_address = object.getUniqueAddress();
                const std::uint32_t ext_refs = object.getExtRefs();
                object.destroy(true);
                auto *memo = MemoObject::of(wrapper);
                memo->destroyExt();
                memo->makeNew(typename O::tag_as_dropped(), unique_address, ext_refs);
            }
        }

        template <typename T>
        Value resolveImpl(swine_ptr<Fixture> &fixture, T &object, PyObject *value, StorageClass storage_class,
                          FlagSet<AccessOptions> access_mode)
        {
            // Prefixes are told apart by UUID, not by comparing fixture pointers.
            if (object.getFixture()->getUUID() == fixture->getUUID()) {
                // Asked first: an instance without a record is refused before anything
                // is counted, so no record is later written with a count nobody holds.
                const Value address = object.getAddress();
                if constexpr (std::is_same_v<T, Object>) {
                    // Its first object reference: type tags withheld at a flush (it was
                    // unreferenced and unheld then) are asked for again.
                    if (object.getData()->base().getRefs().second == 0) {
                        fixture->m_resource_manager.select<TagIndex>().addWithheldTypeTags(value);
                    }
                }
                object.incRef(false);
                return address;
            }
            if (storage_class != StorageClass::OBJECT_LONG_WEAK_REF) {
                // Only a long weak reference may name an object of another prefix; the
                // caller's storage class came without getStorageClass.
                throwNow(THROWF(InternalException) << "A reference to another prefix must be stored as "
                                                      "OBJECT_LONG_WEAK_REF, not "
                                                   << storage_class);
            }
            // The object is wrapped in a weak proxy so that the existing member path for proxies
            // writes the long weak reference. A null proxy means Python has an error set, which is
            // raised as an exception.
            python::py_object proxy(python::tryWeakProxy(value));
            if (!proxy) {
                python::PyErrorPending::raise();
            }
            return createMember<PyToolkit>(fixture, bindings::TypeId::TVX_WEAK_PROXY, storage_class, proxy.get(),
                                           access_mode);
        }

        template <typename T> void unrefCached(swine_ptr<Fixture> &fixture, PyObject *cached, bool tag)
        {
            FixtureLock lock(fixture);
            T &object = partOf<T>(cached);
            // The instance is opened for modification before its count changes, and the lock taken
            // above stays held through the drop and the cache erase.
            object.beginModify(cached);
            object.decRef(tag);
            // A tag still buffered for it is a reference the next flush counts.
            if (object.hasRefs() || PyToolkit::hasLangRefs(cached) || isTagAdditionPending(fixture, cached)) {
                return;
            }
            // Copied before the drop, which replaces the object part, and needed afterwards as the
            // cache key. The erase comes last because the cache's reference may be the one keeping
            // the Python object alive while the drop still writes to it.
            const UniqueAddress unique_address = object.getUniqueAddress();
            dropUnreferenced<T>(lock, object, cached);
            fixture->getLangCache().erase(unique_address.getAddress());
        }

        template <typename T> void unrefUncached(swine_ptr<Fixture> &fixture, std::uint64_t address, bool tag)
        {
            // The 0 asks for no particular instance id, so whatever record is at the address is
            // loaded.
            auto stem = T::unloadStem(fixture, address, 0);
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            // The class comes from the record itself and is read before the stem is moved into the
            // handle on the next step.
            auto type = factory.getTypeByClassRef(stem.getData()->getClassRef()).m_class;
            // Registered with the collector: closing it drops a record left unreferenced.
            T object(fixture, std::move(stem), std::move(type));
            object.decRef(tag);
        }

        template <typename T> void incRefAt(swine_ptr<Fixture> &fixture, std::uint64_t address)
        {
            // With a live Python object the count goes through its own object part, so no second
            // handle is opened on the same record.
            if (auto cached = liveCached(*fixture, address)) {
                T &object = partOf<T>(cached.get());
                object.beginModify(cached.get());
                object.incRef(false);
                return;
            }
            auto stem = T::unloadStem(fixture, address, 0);
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            auto type = factory.getTypeByClassRef(stem.getData()->getClassRef()).m_class;
            T object(fixture, std::move(stem), std::move(type));
            // The reference outlasts the handle: with at least one object reference counted,
            // closing it does not drop the record.
            object.incRef(false);
        }

        // Writes the record of an immutable instance that has none.
        ObjectImmutableImpl *materializeImmutable(FixtureLock &lock, PyObject *obj)
        {
            ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(obj);
            // An instance that already has its record passes through unchanged, and an object of
            // another kind gives null, so callers check the kind first.
            if (object && object->isNull()) {
                object->setLangObject(obj);
                object->postInit(lock);
            }
            return object;
        }
    }

    bool isMaterialized(PyObject *obj)
    {
        // The common values of an assignment are never memo objects.
        if (PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyFloat_CheckExact(obj) || obj == Py_None) {
            return true;
        }
        // An object of neither kind, such as a list, gives null from both lookups and so counts as
        // materialized.
        if (const ObjectImmutableImpl *object = tryImmutable(obj)) {
            return !object->isNull();
        }
        const Object *object = PyToolkit::getTypeManager().tryExtractObject(obj);
        return !object || !object->isNull();
    }

    void materialize(FixtureLock &lock, PyObject *obj)
    {
        if (PyToolkit::isMemoObject(obj)) {
            Object *object = PyToolkit::getTypeManager().tryExtractMutableObject(obj);
            // A null object part is one without a record. A second call finds it set and does
            // nothing, so the address stays the same.
            if (object && object->isNull()) {
                object->postInit(lock);
            }
            return;
        }
        // Refused here because materializeImmutable would just return null for such an object,
        // without an error.
        if (!PyToolkit::isMemoImmutableObject(obj)) {
            throwNow(THROWF(InputException) << "Unable to materialize non-memo object");
        }
        materializeImmutable(lock, obj);
    }

    python::shared_py_object<PyObject *> materializedMember(FixtureLock &lock, PyObject *obj, FlagSet<AccessOptions>)
    {
        ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(obj);
        if (!object) {
            throwNow(THROWF(InputException) << "Unable to materialize non-immutable memo object");
        }
        if (object->isNull()) {
            materializeImmutable(lock, obj);
            // The type's own options decide on caching; the access mode passed in is not
            // consulted. The entry can only be made now, since the address it is keyed by comes
            // with the record.
            if (!getAccessOptions(object->getType())[AccessOptions::no_cache]) {
                lock->onUpdated();
                lock->getLangCache().add(object->getAddress(), obj);
            }
        }
        return python::shared_py_object<PyObject *>::fromBorrowed(obj);
    }

    // resolveImpl is local to this file, so these two specialisations are how other code reaches
    // it.
    template <>
    Value resolveForFixture<Object>(swine_ptr<Fixture> &fixture, Object &object, PyObject *value,
                                    StorageClass storage_class, FlagSet<AccessOptions> access_mode)
    {
        return resolveImpl(fixture, object, value, storage_class, access_mode);
    }

    template <>
    Value resolveForFixture<ObjectImmutableImpl>(swine_ptr<Fixture> &fixture, ObjectImmutableImpl &object,
                                                 PyObject *value, StorageClass storage_class,
                                                 FlagSet<AccessOptions> access_mode)
    {
        return resolveImpl(fixture, object, value, storage_class, access_mode);
    }

    void unrefMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address)
    {
        const auto allocation = allocationOf(*fixture, address);
        // Read before the cache is consulted, so a damaged header is refused even when a Python
        // object is cached for the address.
        const bool immutable = isImmutableRecord(*fixture, allocation);
        if (auto cached = liveCached(*fixture, address)) {
            unrefCachedMemoObject(fixture, cached.get(), false);
            return;
        }
        if (immutable) {
            unrefUncached<ObjectImmutableImpl>(fixture, allocation.m_address, false);
        } else {
            unrefUncached<Object>(fixture, allocation.m_address, false);
        }
    }

    void incRefMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address)
    {
        const auto allocation = allocationOf(*fixture, address);
        // The kind must be known before the stem is loaded, since each kind loads its own record
        // type.
        if (isImmutableRecord(*fixture, allocation)) {
            incRefAt<ObjectImmutableImpl>(fixture, allocation.m_address);
        } else {
            incRefAt<Object>(fixture, allocation.m_address);
        }
    }

    void unrefAnyMemoObject(swine_ptr<Fixture> &fixture, UniqueAddress unique_address)
    {
        const auto allocation = allocationOf(*fixture, unique_address.getAddress());
        // The cache is keyed by the start of the allocation, so an inner address is mapped first.
        // With an allocation starting at 0x1000, the address 0x1040 looks up 0x1000 and finds the
        // object that owns it.
        if (auto cached = liveCached(*fixture, allocation.m_address)) {
            unrefCachedMemoObject(fixture, cached.get(), false);
            return;
        }
        if (isImmutableRecord(*fixture, allocation)) {
            unrefUncached<ObjectImmutableImpl>(fixture, allocation.m_address, false);
        } else {
            unrefUncached<Object>(fixture, allocation.m_address, false);
        }
    }

    void unrefCachedMemoObject(swine_ptr<Fixture> &fixture, PyObject *cached, bool tag)
    {
        // The kind is taken from the Python object, not from the record. Whatever is not immutable
        // is handled as Object.
        if (python::PyMemo_Check<ObjectImmutableImpl>(cached)) {
            unrefCached<ObjectImmutableImpl>(fixture, cached, tag);
        } else {
            unrefCached<Object>(fixture, cached, tag);
        }
    }

    void unrefUncachedMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address, bool tag)
    {
        const auto allocation = allocationOf(*fixture, address);
        if (isImmutableRecord(*fixture, allocation)) {
            // The address is passed on as given, not replaced by the allocation's start, so it
            // must be where the record begins.
            unrefUncached<ObjectImmutableImpl>(fixture, address, tag);
        } else {
            unrefUncached<Object>(fixture, address, tag);
        }
    }

}
