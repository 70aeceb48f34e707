#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "object_model/object/MemberReads.hpp"
#include "object_model/object/ObjectImplBase.hpp"
#include "object_model/object/o_object.hpp"

namespace tvx::object_model
{

    class KV_Index;

    // The handle of a mutable memo instance. Beyond its base: the assignments
    // and deletions after materialisation (set, remove), which rewrite a slot or
    // cell of the record's tables in place or, for a slot neither table covers,
    // go to the instance's key-value index; the lookups, listing, comparison and
    // drop that take that index into account; and the collector's operations.
    //
    // A member's place is one of the record's two tables (identified by the
    // table's address, as the base's lookups give it) or null for the key-value
    // index. The index is opened lazily and cached; the record's KV_Address and
    // form byte are the truth, and the cache is checked against them on use.
    //
    // REQUIRES for set, remove and the index writers: a record and a resolved
    // class, the caller holding the fixture's FixtureLock and the API mutex.
    class Object : public ObjectImplBase<o_object, Object>
    {
    public:
        using ObjectImplBase::ObjectImplBase;
        using ObjectImplBase::dropMembers;
        // Leaves the collector while the instance is still whole (a drop it sets
        // off runs on a complete Object), then gives up the cached index.
        ~Object();
        // Lets go of the kept plain values now. For a caller that holds the
        // interpreter lock (a wrapper's dealloc): the destructor would otherwise
        // first ask whether this thread holds it.
        void releaseKeptReads() const { m_reads.forget(); }

        // ---- assignments ----

        // Assigns the value (its TypeId from the type manager); a null value
        // removes. The new member is made before the old one is touched; when
        // placing it fails, it is released again and the old value stays.
        void set(FixtureLock &lock, const char *name, PyObject *value);
        void set(FixtureLock &lock, const char *name, bindings::TypeId type_id, PyObject *value);
        // As set, with the field the class gives for the name found already
        // (Class::findFieldByKey), or null to look it up.
        void set(FixtureLock &lock, const char *name, bindings::TypeId type_id, PyObject *value,
                 const std::pair<MemberID, bool> *known);
        // Leaves a tombstone. InputException "Attribute not found: " + name when
        // the class lacks the name or this instance has no place for it. Both
        // refuse a dropped instance ("Object does not exist") and one without a
        // record (getAddress's error).
        void remove(FixtureLock &lock, const char *name);

        // Overwrite or add a member at a place (a table of the record, or null for
        // the key-value index); the value is the member's word (a packed field's
        // 2-bit code).
        void setWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                        std::uint32_t fidelity, StorageClass storage_class, Value value);
        void addWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                        std::uint32_t fidelity, StorageClass storage_class, Value value);
        // The base's removal for the tables, the key-value index otherwise; true.
        bool tryUnrefWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                             StorageClass storage_class, std::uint32_t fidelity);

        void setPosVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                      StorageClass storage_class, Value value);
        void addToPosVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                        StorageClass storage_class, Value value);
        void setIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                        StorageClass storage_class, Value value);
        void addToIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                          StorageClass storage_class, Value value);

        // ---- construction ----

        // The base's, keeping an assigned plain value for the reads after postInit.
        // Inline: each assignment in a constructor comes here.
        void setPreInit(const char *name, bindings::TypeId type_id, PyObject *value, const void *key = nullptr,
                        bool *key_missed = nullptr, const std::pair<MemberID, bool> *known = nullptr) const
        {
            if (!value) {
                removePreInit(name);
                return;
            }
            const MemberID member_id = ObjectImplBase::setPreInit(name, type_id, value, key, key_missed, known);
            if (!isNull()) {
                return;
            }
            // What was kept for the name is no longer its value unless the new one is
            // kept in its place (the epoch is the record's fixture's, known at postInit).
            if (member_id.isEmpty() ||
                !m_reads.remember(MemberReads::keyOf(member_id), MemberReads::PENDING, 0, value)) {
                staleReads();
            }
        }
        void setPreInit(const char *name, PyObject *value) const;
        void removePreInit(const char *name) const;
        // The base's; the values kept before are the record's from then on.
        void postInit(FixtureLock &lock);
        // The values kept before the record are not its own: a cancel inside the
        // constructor put back or took away values they were kept from.
        void forgetPendingReads() const noexcept { staleReads(); }

        // ---- reads ----

        // The base's reads, with the plain values kept on the handle: a value read
        // before is handed out again until a member of this instance changes or its
        // fixture refreshes, rolls back or detaches.
        ObjectSharedPtr tryGet(const char *name, bool *defaulted = nullptr) const;
        ObjectSharedPtr tryGet(const std::pair<MemberID, bool> &field, bool *defaulted) const;
        // The value kept for the field, a new reference; null when none is kept or
        // when the fixture is gone or flagged for a refresh (a read then decides).
        PyObject *tryGetKept(const std::pair<MemberID, bool> &field) const noexcept;
        // tryGet without looking for a kept value: for a caller whose tryGetKept
        // for the field found none, nothing having changed since.
        ObjectSharedPtr tryGetUnkept(const std::pair<MemberID, bool> &field, bool *defaulted) const;

        // ---- lookups, extended by the key-value index ----

        bool tryFindMemberAt(Location location, Member &value, Flags &flags) const;
        bool tryFindMemberSlot(Location location, std::uint32_t &position, Slot &found) const;
        void getFieldLayoutImpl(FieldLayout &layout) const;
        void getMembersImpl(std::unordered_set<std::string> &names) const;
        bool forAllImpl(const XValueCallback &callback) const;
        // Also decides for two views of one object: equal when their tables and
        // key-value indexes are.
        bool tryEqualToImpl(const Object &other, bool &equal) const;

        // ---- end of life ----

        // The tables' members, then the index's, each out of the schema; the
        // index's storage is freed.
        void dropMembers(swine_ptr<Fixture> &fixture, Class &type) const;
        // The resolved class, else the initializer's.
        bool isSingleton() const;
        // A singleton's instance gives up its class link and the reference it held;
        // nothing for one its class does not link (unlinked before).
        void unSingleton(FixtureLock &lock);
        // Deletes the record; the handle stays as a dropped placeholder with the
        // unique address and external count. `unreferenced`: its last reference
        // went, not a delete (as for destroy).
        void dropInstance(FixtureLock &lock, bool unreferenced = false);
        void commit() const;
        void detach() const;
        // detach without the class's mappings (ObjectImplBase::detachRecord).
        void detachRecord() const;

        // ---- the key-value index ----

        bool hasKV_Index() const;
        // The opened index (reopened when the record's address moved), or null.
        KV_Index *tryGetKV_Index() const;
        // Writes the index's address and form into the record when they differ.
        void syncKVIndexRef(const KV_Index &index);
        // The index to insert into, or null when the item was placed by creating it.
        KV_Index *addKV_First(const XValue &item);
        void addToKVIndex(FieldID field_id, std::uint32_t fidelity, StorageClass storage_class, Value value);
        void setKVIndexValue(FieldID field_id, std::uint32_t fidelity, StorageClass storage_class, Value value);
        // DELETED leaves a tombstone, UNDEFINED clears. InputException "Attribute
        // not found" when the index has no entry for the slot.
        void unrefKVIndexValue(FieldID field_id, StorageClass storage_class, std::uint32_t fidelity);

        static bool hasRefsOf(const o_object &record) { return record.hasRefs(); }
        static void markDeadOp(void *instance) { of(instance).markDead(); }
        static bool hasRefsOp(void *instance) { return of(instance).hasRefs(); }
        // The collector's drop: nothing references the object.
        static void dropOp(void *instance) { of(instance).destroy(true); }
        static void commitOp(void *instance) { of(instance).commit(); }
        static void detachOp(void *instance) { of(instance).detach(); }
        static void detachRecordOp(void *instance) { of(instance).detachRecord(); }

    private:
        struct KV_IndexDeleter
        {
            void operator()(KV_Index *index) const;
        };

        // In the handle itself, first, close to the base's class pointer and flags:
        // a kept read follows no pointer but the class's and the value's.
        mutable MemberReads m_reads;
        mutable std::unique_ptr<KV_Index, KV_IndexDeleter> m_kv_index;
        // Set by the writers once the member being assigned is in the record or
        // the index: from then on it is the record's to release.
        bool m_placed = false;
        // Set by set and remove around their writes, which keep what they forget
        // themselves: the other fields' kept values stay.
        bool m_assigning = false;
        // Where the parts of the record at m_address lie: records keep their size
        // and their tables' extents, so a handle measures its record once.
        struct Layout
        {
            std::uint64_t m_address = 0;
            std::uint32_t m_index_vt_offset = 0;
            // The PosVT's first slot, slot count and storage-class bytes (its
            // value words follow them).
            std::uint32_t m_pos_first = 0;
            std::uint32_t m_pos_size = 0;
            std::uint32_t m_pos_items_offset = 0;
            bool m_spans_pages = false;
        };
        mutable Layout m_layout;
        void staleReads() const noexcept { m_reads.markStale(); }
        // On a handle's first read of its record in an epoch (when the class gives
        // it the turn): the plain values of the fields the class's instances were
        // read by, decoded while the record is at hand and kept as if read now,
        // while the handle has room in place. Runs no code; a failure keeps
        // nothing more and leaves no error. True when the field read is listed.
        // `fields`: the `count` fields the class gave with the turn (Class::takeReadAheadFields).
        bool readAhead(const std::pair<MemberID, bool> *fields, std::size_t count, std::uint32_t read_key,
                       std::uint64_t address, std::uint64_t epoch) const;
        // The first read of a handle keeping nothing, for a positional member of a
        // plain kind: unloaded, kept and read ahead as readLive, remember and
        // readAhead would. Null, having read nothing, for any other member.
        ObjectSharedPtr readFirst(const Class &type, const std::pair<MemberID, bool> &field, std::uint32_t key,
                                  std::uint64_t address, std::uint64_t epoch) const;
        // tryGetLive, with a member of the positional table unloaded from its
        // entry without the full lookup. REQUIRES: a record, `defaulted`.
        ObjectSharedPtr readLive(const std::pair<MemberID, bool> &field, bool *defaulted) const;
        // For the writers, which may be called on their own.
        void staleUnlessAssigning() const noexcept
        {
            if (!m_assigning) {
                staleReads();
            }
        }
        // After set's writes: the assigned field's kept value goes (under the key
        // before and after) and a plain value assigned is kept in its place; all of
        // them go when the name's locations moved under it. `names_unchanged`: the
        // class's names are as they were when `before` was found for the name, which
        // is then what a lookup would give again.
        void keepAssigned(const Class &type, const char *name, const MemberID &before, const MemberID &assigned,
                          PyObject *value, bool names_unchanged);

        static Object &of(void *instance) { return *static_cast<Object *>(instance); }

        enum class Place : std::uint8_t
        {
            POS_VT,
            INDEX_VT,
            KV_INDEX
        };
        Place placeOf(const void *table) const;
        const void *tableOf(Place place) const;

        KV_Index *openKV_Index(const o_object &record) const;
        const Layout &layoutOf(const o_object &record) const
        {
            return vtypeless::getAddress() == m_layout.m_address ? m_layout : measureLayout(record);
        }
        const Layout &measureLayout(const o_object &record) const;
        const IndexVT &indexVT(const o_object &record) const;
        // The PosVT position of a slot, through the measured layout.
        bool findPos(const o_object &record, std::uint32_t slot, std::uint32_t &position) const;
        Member posAt(const o_object &record, std::uint32_t position) const;
        void setPos(o_object &record, std::uint32_t position, StorageClass storage_class, Value value);
        // InputException "Object does not exist" for a dropped instance; getAddress's
        // error for one without a record.
        void requireRecord() const;
        void guardPages() const;
        void closingTouch() const;
        // `marked`: the caller marked the fixture updated under this lock already.
        void writeTable(FixtureLock &lock, Place place, FieldID field_id, std::uint32_t position,
                        std::uint32_t fidelity, StorageClass storage_class, Value value, bool overwrite,
                        bool marked = false);
        void dropKV_Members(swine_ptr<Fixture> &fixture, Class &type) const;
        // The index writers with the fixture their caller holds.
        void setKVIndexValue(swine_ptr<Fixture> &fixture, FieldID field_id, std::uint32_t fidelity,
                             StorageClass storage_class, Value value);
        void unrefKVIndexValue(swine_ptr<Fixture> &fixture, FieldID field_id, StorageClass storage_class,
                               std::uint32_t fidelity);
    };

}
