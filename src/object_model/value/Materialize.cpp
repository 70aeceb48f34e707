#include "object_model/value/Materialize.hpp"

#include <Python.h>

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
            const v_object<o_object_base, 0, MEMO_REALM> head(tag_verified(), mptr(fixture, allocation.m_address),
                                                              allocation.m_size);
            return head.getData()->isImmutable();
        }

        // The language cache's object for the address, unless it is a dead memo
        // instance (cut off by a cancelled section), which stands for no record.
        LangCache::ObjectPtr liveCached(Fixture &fixture, std::uint64_t address)
        {
            auto cached = fixture.getLangCache().get(address);
            const Object *object = cached ? PyToolkit::getTypeManager().tryExtractObject(cached.get()) : nullptr;
            if (object && object->isDead()) {
                return {};
            }
            return cached;
        }

        [[noreturn]] void failImmutable()
        {
            // Immutable records come with their own handle; none is written yet.
            throwNow(THROWF(InternalException) << "Immutable memo objects are not supported");
        }

        // The record deleted, the Python object left as a placeholder keeping its
        // unique address and external count.
        template <typename O> void dropInstance(FixtureLock &lock, O &object, PyObject *wrapper)
        {
            if constexpr (requires { object.dropInstance(lock); }) {
                object.dropInstance(lock);
            } else {
                const UniqueAddress unique_address = object.getUniqueAddress();
                const std::uint32_t ext_refs = object.getExtRefs();
                object.destroy();
                auto *memo = MemoObject::of(wrapper);
                memo->destroyExt();
                memo->makeNew(typename O::tag_as_dropped(), unique_address, ext_refs);
            }
        }
    }

    bool isMaterialized(PyObject *obj)
    {
        const Object *object = PyToolkit::getTypeManager().tryExtractObject(obj);
        return !object || !object->isNull();
    }

    void materialize(FixtureLock &lock, PyObject *obj)
    {
        if (PyToolkit::isMemoObject(obj)) {
            Object *object = PyToolkit::getTypeManager().tryExtractMutableObject(obj);
            if (object && object->isNull()) {
                object->postInit(lock);
            }
            return;
        }
        if (!PyToolkit::isMemoImmutableObject(obj)) {
            throwNow(THROWF(InputException) << "Unable to materialize non-memo object");
        }
        failImmutable();
    }

    python::shared_py_object<PyObject *> materializedMember(FixtureLock &, PyObject *obj, FlagSet<AccessOptions>)
    {
        if (!PyToolkit::isMemoImmutableObject(obj)) {
            throwNow(THROWF(InputException) << "Unable to materialize non-immutable memo object");
        }
        failImmutable();
    }

    template <>
    Value resolveForFixture<Object>(swine_ptr<Fixture> &fixture, Object &object, PyObject *value,
                                    StorageClass storage_class, FlagSet<AccessOptions> access_mode)
    {
        if (object.getFixture()->getUUID() == fixture->getUUID()) {
            // Asked first: an instance without a record is refused before anything
            // is counted, so no record is later written with a count nobody holds.
            const Value address = object.getAddress();
            // Its first object reference: type tags withheld at a flush (it was
            // unreferenced and unheld then) are asked for again.
            if (object.getData()->base().getRefs().second == 0) {
                fixture->m_resource_manager.select<TagIndex>().addWithheldTypeTags(value);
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
        python::py_object proxy(python::tryWeakProxy(value));
        if (!proxy) {
            python::PyErrorPending::raise();
        }
        return createMember<PyToolkit>(fixture, bindings::TypeId::TVX_WEAK_PROXY, storage_class, proxy.get(),
                                       access_mode);
    }

    void unrefMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address)
    {
        const auto allocation = allocationOf(*fixture, address);
        if (isImmutableRecord(*fixture, allocation)) {
            failImmutable();
        }
        if (auto cached = liveCached(*fixture, address)) {
            unrefCachedMemoObject(fixture, cached.get(), false);
            return;
        }
        unrefUncachedMemoObject(fixture, allocation.m_address, false);
    }

    void incRefMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address)
    {
        const auto allocation = allocationOf(*fixture, address);
        if (isImmutableRecord(*fixture, allocation)) {
            failImmutable();
        }
        if (auto cached = liveCached(*fixture, address)) {
            Object &object = PyToolkit::getTypeManager().extractMutableObject(cached.get());
            object.beginModify(cached.get());
            object.incRef(false);
            return;
        }
        auto stem = Object::unloadStem(fixture, allocation.m_address, 0);
        auto &factory = fixture->m_resource_manager.select<ClassFactory>();
        auto type = factory.getTypeByClassRef(stem.getData()->getClassRef()).m_class;
        Object object(fixture, std::move(stem), std::move(type));
        object.incRef(false);
    }

    void unrefAnyMemoObject(swine_ptr<Fixture> &fixture, UniqueAddress unique_address)
    {
        const auto allocation = allocationOf(*fixture, unique_address.getAddress());
        if (auto cached = liveCached(*fixture, allocation.m_address)) {
            if (!PyToolkit::isMemoObject(cached.get())) {
                failImmutable();
            }
            unrefCachedMemoObject(fixture, cached.get(), false);
            return;
        }
        if (isImmutableRecord(*fixture, allocation)) {
            failImmutable();
        }
        unrefUncachedMemoObject(fixture, allocation.m_address, false);
    }

    void unrefCachedMemoObject(swine_ptr<Fixture> &fixture, PyObject *cached, bool tag)
    {
        FixtureLock lock(fixture);
        Object &object = PyToolkit::getTypeManager().extractMutableObject(cached);
        object.beginModify(cached);
        object.decRef(tag);
        if (object.hasRefs() || PyToolkit::hasLangRefs(cached)) {
            return;
        }
        const UniqueAddress unique_address = object.getUniqueAddress();
        dropInstance<Object>(lock, object, cached);
        fixture->getLangCache().erase(unique_address.getAddress());
    }

    void unrefUncachedMemoObject(swine_ptr<Fixture> &fixture, std::uint64_t address, bool tag)
    {
        auto stem = Object::unloadStem(fixture, address, 0);
        auto &factory = fixture->m_resource_manager.select<ClassFactory>();
        auto type = factory.getTypeByClassRef(stem.getData()->getClassRef()).m_class;
        // Registered with the collector: closing it drops a record left unreferenced.
        Object object(fixture, std::move(stem), std::move(type));
        object.decRef(tag);
    }

}
