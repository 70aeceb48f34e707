#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/object/o_object_base.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx
{
    class Fixture;
    class Memspace;
}

namespace tvx::object_model
{

    class Class;
    class ObjectInitializer;

    // The handle every memo instance is built on: the persistent pointer to its
    // record (realm 1) plus what only this process keeps: the class, the flags,
    // the count of external references, the mark that the record was touched in
    // this transaction, and the unique address a dropped instance keeps.
    //
    // An instance is in one of three phases. Pre-init: no record (address 0);
    // class, fixture and early references wait in the instance's initializer in
    // InitManager::instance, found by the instance's address. With a record.
    // Dropped: a placeholder with only its unique address and external count.
    //
    // Rec is the record (o_object, or the 12-byte o_object_base for the
    // kind-independent view ObjectAnyImpl); the kinds lay out the same fields in
    // the same order, so one may stand for another over the same memory. No
    // lock of its own: callers hold the API mutex, mutations a FixtureLock.
    template <typename Rec, typename T>
    class ObjectAnyBase : public ObjectBase<T, v_object<Rec, 0, 1>, StorageClass::OBJECT_REF, true>
    {
        using super_t = ObjectBase<T, v_object<Rec, 0, 1>, StorageClass::OBJECT_REF, true>;

    public:
        using Address = typename super_t::Address;
        static constexpr std::uint8_t REALM_ID = 1;

        static constexpr std::uint8_t FLAG_DROPPED = 1;
        static constexpr std::uint8_t FLAG_DEFUNCT = 2;
        static constexpr std::uint8_t FLAG_INIT_COMPLETE = 4;

        struct tag_as_dropped
        {
        };

        // A new instance: no record, every field cleared.
        ObjectAnyBase() = default;
        // A dropped placeholder keeping the unique address and external count.
        ObjectAnyBase(tag_as_dropped, UniqueAddress unique_address, std::uint32_t ext_refs);
        // Releases the class, then the bases give up the fixture link and mapping.
        ~ObjectAnyBase() = default;

        ObjectAnyBase(const ObjectAnyBase &) = delete;
        ObjectAnyBase &operator=(const ObjectAnyBase &) = delete;

        // InternalException "Object instance does not exist yet (did you forget to
        // use tvx.materialized(self) in constructor ?)" without a record.
        Address getAddress() const;
        // With a record: (address << 14) | instance id; without: the dropped
        // placeholder's kept value, else 0.
        UniqueAddress getUniqueAddress() const;
        // The unique address of the record the handle was opened on, which a
        // record gone since may no longer tell. REQUIRES: a record.
        UniqueAddress getOpenedUniqueAddress() const
        {
            return UniqueAddress(this->vtypeless::getAddress(), m_opened_instance_id);
        }
        // The fixture's refresh count at which the record was last known to be there.
        std::uint64_t getRefreshSeen() const { return m_refresh_seen; }
        // The collector's counts epoch taken before the handle's record was mapped
        // on opening (GC_Ops::countsSeenOp); 0 when not known.
        std::uint64_t getCountsSeen() const { return m_counts_seen; }

        // With a record, the bound fixture (null once it is gone); pre-init, the
        // initializer's ("Initializer not found" without one); dropped, null.
        swine_ptr<Fixture> tryGetFixture() const;
        // As tryGetFixture; InternalException "Object is no longer accessible" for null.
        swine_ptr<Fixture> getFixture() const;
        // Valid while the workspace keeps the fixture open.
        Memspace &getMemspace() const;

        // The resolved class, else the initializer's (resolving it).
        std::shared_ptr<Class> getClassPtr() const;
        Class &getType() const;
        bool hasResolvedClass() const { return m_class != nullptr; }
        // Null until the class is resolved.
        const Class *tryGetResolvedClass() const { return m_class.get(); }

        // A tag (true) or object reference: into the record, or pre-init into the
        // initializer's pending counts. "Too many tag references" / "Too many
        // object references" at the limit.
        void incRef(bool tag) const;
        // REQUIRES: a record. True when both counts are 0 afterwards.
        bool decRef(bool tag) const;
        // Pre-init: true. Otherwise whether either count is not 0.
        bool hasAnyRefs() const;
        // Pre-init: false. Otherwise whether the tag-reference count is not 0.
        bool hasTagRefs() const;

        // Marks the record's first byte dirty once per transaction; a commit or
        // a detach clears the mark.
        void _touch() const;
        // The language-level touch: nothing without a record or when defunct;
        // a record already mapped for writing is touched only when it spans
        // pages (its end counted as the page after when it lies on a boundary).
        void touch() const;
        bool isTouched() const { return m_touched; }
        // The pages from the record's first byte to the byte after its end: a
        // record that ends on a boundary counts the page after it too.
        static std::uint64_t pagesSpanned(std::uint64_t address, std::uint64_t size, std::uint64_t page_size)
        {
            return (address + size) / page_size - address / page_size + 1;
        }

        void addExtRef() const { ++m_ext_refs; }
        void removeExtRef() const { --m_ext_refs; }
        std::uint32_t getExtRefs() const { return m_ext_refs; }

        void setDefunct() const { m_flags |= FLAG_DEFUNCT; }
        void setInitComplete(bool complete) const
        {
            m_flags = complete ? (m_flags | FLAG_INIT_COMPLETE) : (m_flags & ~FLAG_INIT_COMPLETE);
        }
        bool isDropped() const { return m_flags & FLAG_DROPPED; }
        bool isDefunct() const { return m_flags & FLAG_DEFUNCT; }
        bool isDead() const { return m_flags & (FLAG_DROPPED | FLAG_DEFUNCT); }
        bool isInitComplete() const { return m_flags & FLAG_INIT_COMPLETE; }

        // The collector's mark-dead: defunct, the fixture link and the record
        // pointer given up, no longer registered. The handle stays.
        void markDead();

        // The set_prefix of an instance under construction. InputException
        // "set_prefix failed: object already initialized" with a record. A prefix
        // that refuses the instance (its class is a singleton that exists there)
        // leaves a pending BadPrefixError carrying that prefix's UUID and changes
        // nothing; the caller reports it.
        void setFixture(swine_ptr<Fixture> &fixture);

        // The record's size as its layout says, read from the mapped bytes.
        std::size_t getRecordSize() const;

    protected:
        std::shared_ptr<Class> m_class;
        mutable std::uint8_t m_flags = 0;
        // The record's instance id when the handle was opened on it, and the
        // fixture's refresh count at which the record was last known to be there.
        std::uint16_t m_opened_instance_id = 0;
        mutable std::uint32_t m_ext_refs = 0;
        mutable bool m_touched = false;
        mutable std::uint64_t m_refresh_seen = 0;
        std::uint64_t m_counts_seen = 0;
        UniqueAddress m_unique_address;

        // The active initializer serving this instance; "Initializer not found".
        ObjectInitializer &getInitializer() const;
        // The same, or null.
        ObjectInitializer *findInitializer() const;
        const o_object_base &header() const;
    };

}

namespace tvx::object_model
{

    // A view of a memo instance of either kind that reads only the 12-byte
    // header: what does not depend on the kind (addresses, fixture, reference
    // counts, touch, class). Never registered with a collector.
    class ObjectAnyImpl : public ObjectAnyBase<o_object_base, ObjectAnyImpl>
    {
    public:
        using ObjectAnyBase::ObjectAnyBase;
    };

}
