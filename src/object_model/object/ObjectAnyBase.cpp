/*
 * Implements the memo handle's behaviour by phase, with most methods testing the record pointer
 * first. While it is null, reference counts and fixture lookups go to the instance's initializer;
 * once there is a record they are served from its header and the handle's own link. Writes reach
 * the record through modify(), and a count change also notifies the fixture's collector. The
 * bodies are templates kept out of the header, so the instantiations at the end supply them for
 * each record and handle pairing.
 */
#include "object_model/object/ObjectAnyBase.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_object.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    namespace
    {
        // REQUIRES: a pointer obtained from modify(), since callers write through the result. One
        // fixed offset serves every instantiated record kind.
        o_object_header &writableHeader(void *record)
        {
            return *reinterpret_cast<o_object_header *>(static_cast<std::byte *>(record) +
                                                        object_base_detail::HEADER_OFFSET);
        }

        // The counts of a record mapped for writing are about to change: the
        // instances of it mapped before, through other handles, read them anew.
        void countsWritten(const vtypeless &handle)
        {
            // The downcast is unchecked, so the handle must live in a Fixture. Without a GC0 there
            // is nobody to notify.
            if (GC0 *gc = static_cast<const Fixture &>(handle.getMemspace()).getGC0()) {
                gc->countsWritten();
            }
        }
    }

    // Leaves the record pointer null and registers no initializer. FLAG_DROPPED is then what tells
    // this handle from one under construction.
    template <typename Rec, typename T>
    ObjectAnyBase<Rec, T>::ObjectAnyBase(tag_as_dropped, UniqueAddress unique_address, std::uint32_t ext_refs)
        : m_flags(FLAG_DROPPED)
        , m_ext_refs(ext_refs)
        , m_unique_address(unique_address)
    {
    }

    template <typename Rec, typename T> typename ObjectAnyBase<Rec, T>::Address ObjectAnyBase<Rec, T>::getAddress() const
    {
        // Dropped placeholders and handles after markDead have a null pointer too and get the same
        // message.
        if (this->isNull()) {
            throwNow(THROWF(InternalException) << "Object instance does not exist yet (did you forget to use "
                                                  "tvx.materialized(self) in constructor ?)");
        }
        return this->vtypeless::getAddress();
    }

    template <typename Rec, typename T> UniqueAddress ObjectAnyBase<Rec, T>::getUniqueAddress() const
    {
        if (this->isNull()) {
            return m_unique_address;
        }
        // The instance id is read from the mapped record, not from m_opened_instance_id, so the
        // record must still be readable.
        return UniqueAddress(this->vtypeless::getAddress(), object_base_detail::instanceIdOf(this->getData()));
    }

    template <typename Rec, typename T> swine_ptr<Fixture> ObjectAnyBase<Rec, T>::tryGetFixture() const
    {
        if (!this->isNull()) {
            return super_t::tryGetFixture();
        }
        // A placeholder has no initializer: without this test the lookup below would throw
        // "Initializer not found" instead of answering null.
        if (isDropped()) {
            return {};
        }
        return getInitializer().tryGetFixture();
    }

    template <typename Rec, typename T> swine_ptr<Fixture> ObjectAnyBase<Rec, T>::getFixture() const
    {
        auto fixture = tryGetFixture();
        if (!fixture) {
            throwNow(THROWF(InternalException) << "Object is no longer accessible");
        }
        return fixture;
    }

    template <typename Rec, typename T> Memspace &ObjectAnyBase<Rec, T>::getMemspace() const
    {
        // The swine_ptr is a temporary gone after this statement, so the returned reference holds
        // nothing open by itself.
        Fixture *fixture = getFixture().get();
        return *fixture;
    }

    template <typename Rec, typename T> std::shared_ptr<Class> ObjectAnyBase<Rec, T>::getClassPtr() const
    {
        // Tests m_class rather than the record pointer, so a resolved class is returned without
        // needing an initializer.
        if (m_class) {
            return m_class;
        }
        return getInitializer().getClassPtr();
    }

    template <typename Rec, typename T> Class &ObjectAnyBase<Rec, T>::getType() const
    {
        if (m_class) {
            return *m_class;
        }
        return *getInitializer().getClassPtr();
    }

    template <typename Rec, typename T> void ObjectAnyBase<Rec, T>::incRef(bool tag) const
    {
        // Pending counts are carried into the record by postInit.
        if (this->isNull()) {
            getInitializer().incRef(tag);
            return;
        }
        auto &self = const_cast<ObjectAnyBase &>(*this);
        o_object_header &header = writableHeader(&self.modify());
        countsWritten(*this);
        header.incRef(tag);
    }

    template <typename Rec, typename T> bool ObjectAnyBase<Rec, T>::decRef(bool tag) const
    {
        // Nothing to decrement without a record (the initializer keeps no pending
        // decrement); refused as getAddress refuses it rather than mapping nothing.
        if (this->isNull()) {
            getAddress();
        }
        // _touch may return early and hands back no pointer, so the record is fetched through
        // modify() again below.
        _touch();
        auto &self = const_cast<ObjectAnyBase &>(*this);
        o_object_header &header = writableHeader(&self.modify());
        countsWritten(*this);
        return header.decRef(tag);
    }

    template <typename Rec, typename T> bool ObjectAnyBase<Rec, T>::hasAnyRefs() const
    {
        if (this->isNull()) {
            // Any handle without a record counts as referenced, including one still being built.
            return true;
        }
        return object_base_detail::headerOf(this->getData()).hasRefs();
    }

    template <typename Rec, typename T> bool ObjectAnyBase<Rec, T>::hasTagRefs() const
    {
        if (this->isNull()) {
            return false;
        }
        return object_base_detail::headerOf(this->getData()).m_ref_counter.get().first != 0;
    }

    template <typename Rec, typename T> void ObjectAnyBase<Rec, T>::_touch() const
    {
        if (m_touched) {
            return;
        }
        auto &self = const_cast<ObjectAnyBase &>(*this);
        // REQUIRES: a record; both callers check first. modify() comes before the lock call
        // because that call takes the writable pointer, and m_touched is set last so that a throw
        // leaves the record unmarked.
        void *record = &self.modify();
        self.m_mem_lock.modify(record, 1);
        m_touched = true;
    }

    template <typename Rec, typename T> std::size_t ObjectAnyBase<Rec, T>::getRecordSize() const
    {
        // Depends on Rec: through ObjectAnyImpl only the 12-byte header is measured, so touch() on
        // that view judges pages by the header alone.
        return Rec::safeSizeOf(reinterpret_cast<const std::byte *>(this->getData()));
    }

    template <typename Rec, typename T> void ObjectAnyBase<Rec, T>::touch() const
    {
        if (this->isNull() || isDefunct()) {
            return;
        }
        if (this->getFlags() & vtypeless::RESOURCE_WRITE) {
            const std::uint64_t page_size = this->getMemspace().getPageSize();
            const std::uint64_t address = this->vtypeless::getAddress();
            // With 4096-byte pages, address 4000 and size 95 give 4095 / 4096 - 0 + 1 = 1 and
            // return here; size 96 gives 2 and goes on to _touch.
            if (pagesSpanned(address, getRecordSize(), page_size) <= 1) {
                return;
            }
        }
        _touch();
    }

    template <typename Rec, typename T> void ObjectAnyBase<Rec, T>::markDead()
    {
        // Set before the record pointer is given up, because a null pointer without this flag
        // looks like an instance under construction.
        setDefunct();
        super_t::markDeadOp(static_cast<T *>(this));
    }

    template <typename Rec, typename T> void ObjectAnyBase<Rec, T>::setFixture(swine_ptr<Fixture> &fixture)
    {
        if (!this->isNull()) {
            throwNow(THROWF(InputException) << "set_prefix failed: object already initialized");
        }
        if (getInitializer().trySetFixture(fixture)) {
            return;
        }
        // The prefix whose singleton the caller may take instead.
        python::PyToolkit::setError(python::PyToolkit::getTypeManager().getBadPrefixError(), fixture->getUUID());
    }

    template <typename Rec, typename T> ObjectInitializer &ObjectAnyBase<Rec, T>::getInitializer() const
    {
        // The lookup uses the handle's own address, so an instance must stay in place while it is
        // being built.
        return InitManager::instance.getInitializer(*this);
    }

    template <typename Rec, typename T> ObjectInitializer *ObjectAnyBase<Rec, T>::findInitializer() const
    {
        return InitManager::instance.findInitializer(*this);
    }

    template <typename Rec, typename T> const o_object_base &ObjectAnyBase<Rec, T>::header() const
    {
        return *reinterpret_cast<const o_object_base *>(this->getData());
    }

    template class ObjectAnyBase<o_object, Object>;
    template class ObjectAnyBase<o_object_base, ObjectAnyImpl>;
    template class ObjectAnyBase<o_immutable_object, ObjectImmutableImpl>;

}
