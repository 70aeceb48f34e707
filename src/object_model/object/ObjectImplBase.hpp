#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/utils/FlagSet.hpp"
#include "object_model/class/FieldID.hpp"
#include "object_model/class/MemberID.hpp"
#include "object_model/object/ObjectAnyBase.hpp"
#include "object_model/object/PosVT.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/value/Value.hpp"

namespace tvx
{
    class FixtureLock;
}

namespace tvx::object_model
{

    class Class;

    // What a record's tables hold, for the binding's field-layout report: the
    // storage classes of the positional slots; (slot, storage class) of the
    // indexed entries; (slot, storage class) of the key-value entries.
    struct FieldLayout
    {
        std::vector<StorageClass> m_pos_vt_fields;
        std::vector<std::pair<std::uint32_t, StorageClass>> m_index_vt_fields;
        std::vector<std::pair<std::uint32_t, StorageClass>> m_kv_index_fields;
    };

    // The class of a new record's handle: no_cache for a class marked no-cache
    // (a mark never set here), else none.
    FlagSet<AccessOptions> getAccessOptions(const Class &type);

    template <typename R> R safeCast(std::uint32_t value, const char *message);
    // The value below 256; InputException with the message otherwise.
    template <> unsigned char safeCast<unsigned char>(std::uint32_t value, const char *message);

    // The implementation base of a memo instance of kind T over records Rec: how
    // the instance comes into being (a new instance with an initializer, one
    // over an opened record, one opened at an address), its pre-init
    // assignments, its member reads, and the end of its record and its handle.
    //
    // Where an operation has a kind's own version (tryFindMemberAt,
    // tryFindMemberSlot, forAllImpl, getMembersImpl, getFieldLayoutImpl,
    // tryEqualToImpl, dropMembers, tryUnrefWithLoc), the calls here go to T's.
    //
    // Values set before the record exists are member words made at once; the
    // initializer hands back, through its drop hook, every such word that it
    // gives up without writing it into a record (overwritten, removed, or left
    // when the instance is destroyed unmaterialised), and this class releases
    // it (unrefMember). Words written into a record belong to the record.
    template <typename Rec, typename T> class ObjectImplBase : public ObjectAnyBase<Rec, T>
    {
        using super_t = ObjectAnyBase<Rec, T>;

    public:
        using Address = typename super_t::Address;
        using tag_as_dropped = typename super_t::tag_as_dropped;
        using tag_no_gc = typename super_t::tag_no_gc;
        using Storage = v_object<Rec, 0, 1>;
        // A record opened without a handle, with the collector's counts epoch
        // taken before it was mapped (0: not known), which the instance made over
        // it keeps (GC_Ops::countsSeenOp).
        struct ObjectStem : Storage
        {
            using Storage::Storage;
            std::uint64_t m_counts_seen = 0;
        };
        using ClassFactoryFunc = std::function<std::shared_ptr<Class>(swine_ptr<Fixture> &)>;
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;
        // (FieldID, fidelity).
        using Location = std::pair<FieldID, std::uint32_t>;
        using Member = std::pair<StorageClass, Value>;
        // (exists, deleted).
        using Flags = std::pair<bool, bool>;
        // A location and the value table (the record's PosVT or IndexVT) holding it.
        using Slot = std::pair<Location, const void *>;
        using XValueCallback = std::function<bool(const std::string &, const XValue &, unsigned int)>;
        using LangCallback = std::function<bool(const std::string &, ObjectSharedPtr)>;

        struct with_type_hint
        {
        };

        // A new instance of the class, without a record, with a fresh initializer
        // (one serving this memory before is abandoned first).
        explicit ObjectImplBase(std::shared_ptr<Class> type);
        // The same with the function that finds the class once a prefix is chosen.
        explicit ObjectImplBase(ClassFactoryFunc class_factory);
        ObjectImplBase(tag_as_dropped, UniqueAddress unique_address, std::uint32_t ext_refs);
        // Over an opened record, not registered with the collector.
        ObjectImplBase(tag_no_gc, swine_ptr<Fixture> &fixture, Storage &&storage, std::shared_ptr<Class> type);
        // Over an opened record; registered when the fixture has a collector.
        ObjectImplBase(swine_ptr<Fixture> &fixture, Storage &&storage, std::shared_ptr<Class> type);
        // The same over a stem, keeping its counts epoch.
        ObjectImplBase(swine_ptr<Fixture> &fixture, ObjectStem &&stem, std::shared_ptr<Class> type);
        // The same, the class read from the record and the hint (*hint_used, when
        // given: whether the hint was it).
        ObjectImplBase(swine_ptr<Fixture> &fixture, Storage &&storage, std::shared_ptr<Class> hint, with_type_hint,
                       bool *hint_used);
        // Opens the record at the address, checked against its allocation
        // (BadAddressException "Invalid address access" when its layout runs past
        // it); the class is not resolved.
        ObjectImplBase(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        ObjectImplBase(swine_ptr<Fixture> &fixture, Address address, std::shared_ptr<Class> hint, with_type_hint,
                       FlagSet<AccessOptions> access_mode, bool *hint_used);
        // A record written at once from a positional table; class count and schema
        // untouched. InputException "Too many base classes".
        ObjectImplBase(swine_ptr<Fixture> &fixture, std::shared_ptr<Class> type,
                       std::pair<std::uint32_t, std::uint32_t> refs, const PosVT::Data &data, std::uint32_t first_index);

        // Leaves the collector (which may drop an unreferenced record: a failing
        // drop is written to standard error and the record stays), or abandons the
        // initializer of an unmaterialised instance (its values released).
        ~ObjectImplBase();

        // ---- construction ----

        // Writes the record from the initializer, counts the instance on its
        // class, feeds the schema, links a singleton, closes the initializer.
        // With a record already: only sets init complete.
        void postInit(FixtureLock &lock);

        // The hint when its class reference is the given one, else the fixture's.
        static std::shared_ptr<Class> getTypeWithHint(const Fixture &fixture, std::uint32_t class_ref,
                                                      std::shared_ptr<Class> hint, bool *hint_used);
        void setType(std::shared_ptr<Class> type) { this->m_class = std::move(type); }
        bool setTypeWithHint(std::shared_ptr<Class> hint);
        // The class the record names; m_class is not changed.
        std::shared_ptr<Class> unloadType() const;
        bool hasValidClassRef() const;
        // Null when the class is resolved, else the initializer ("Initializer not found").
        ObjectInitializer *tryGetInitializer() const;
        // std::runtime_error "Not implemented".
        [[noreturn]] void moveTo(swine_ptr<Fixture> &fixture);

        // ---- pre-init ----

        // A null value removes. REQUIRES: no record (else "Initializer not found").
        // The member the value went to (empty after a removal). `key`, when given,
        // finds the name in the class's key cache (Class::findFieldByKey) before
        // its text is looked up; `key_missed` then says whether the cache lacked it.
        // `known`, when given, is what that cache gave for the key, looked up by
        // the caller with nothing run since that may change the class's names.
        MemberID setPreInit(const char *name, bindings::TypeId type_id, PyObject *value, const void *key = nullptr,
                            bool *key_missed = nullptr, const std::pair<MemberID, bool> *known = nullptr) const;
        void setPreInit(const char *name, PyObject *value) const;
        // InputException "Attribute not found: " + name for a name the class lacks.
        void removePreInit(const char *name) const;

        // ---- lookup ----

        // InputException "Object does not exist" for a dropped instance.
        std::pair<MemberID, bool> findField(const char *name) const;
        // InputException "Attribute not found: " + name when missing.
        ObjectSharedPtr get(const char *name) const;
        ObjectSharedPtr tryGet(const char *name, bool *defaulted = nullptr) const;
        ObjectSharedPtr tryGet(const std::pair<MemberID, bool> &field, bool *defaulted) const;
        // As tryGet, but a reference to a memo object is opened with `type` as
        // the type it takes when no type is bound to its class here (a cached
        // instance keeps its own). REQUIRES for such a reference: a memo type.
        ObjectSharedPtr tryGetAs(const char *name, PyTypeObject *type) const;
        ObjectSharedPtr tryGetAs(const std::pair<MemberID, bool> &field, PyTypeObject *type) const;
        std::optional<XValue> tryGetX(const char *name) const;
        std::optional<XValue> tryGetX(const std::pair<MemberID, bool> &field) const;
        // The FieldID the value was found at, 0 when none.
        std::uint32_t tryGetMember(const std::pair<MemberID, bool> &field, Member &value, bool *defaulted) const;
        Flags tryGetMemberAt(Location location, Member &value) const;
        // False when the location is in neither table (the kind may look further).
        bool tryFindMemberAt(Location location, Member &value, Flags &flags) const;
        Slot tryGetMemberSlot(const MemberID &member_id, std::uint32_t &position) const;
        bool tryFindMemberSlot(Location location, std::uint32_t &position, Slot &found) const;
        std::pair<const void *, std::uint32_t> tryGetLoc(FieldID field_id) const;
        static Flags hasValueAt(Value word, std::uint32_t fidelity, std::uint32_t offset);
        static bool slotExists(Value word, std::uint32_t fidelity, std::uint32_t offset);

        // The names holding values; before the record exists, the initializer's.
        std::unordered_set<std::string> getMembers() const;
        void getMembersImpl(std::unordered_set<std::string> &names) const;
        void getMembersFrom(const Class &type, std::uint32_t slot, StorageClass storage_class, Value value,
                            std::unordered_set<std::string> &names) const;
        void forAll(const XValueCallback &callback) const;
        void forAll(const LangCallback &callback) const;
        bool forAll(const XValue &packed, const XValueCallback &callback) const;
        bool forAllImpl(const XValueCallback &callback) const;
        // Empty before the record exists.
        FieldLayout getFieldLayout() const;
        void getFieldLayoutImpl(FieldLayout &layout) const;
        // InputException "Object not initialized" / "Object does not exist".
        bool equalTo(const T &other) const;
        bool tryEqualToImpl(const T &other, bool &equal) const;
        StorageClass recognizeType(Fixture &fixture, bindings::TypeId type_id, PyObject *value) const;

        // ---- end of life ----

        // Deletes the record: out of the collector, type tags, members, the
        // class's count, then the allocation. Without a record: nothing.
        // `unreferenced`: the collector drops it, nothing referencing it (the tag
        // index tells a walk that meets its key so).
        void destroy(bool unreferenced = false);
        void dropTags(Class &type, bool unreferenced) const;
        void dropMembers(Class &type) const;
        void dropMembers(swine_ptr<Fixture> &fixture, Class &type) const;
        void unrefPosVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, StorageClass storage_class,
                        std::uint32_t fidelity);
        void unrefIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, StorageClass storage_class,
                          std::uint32_t fidelity);
        bool tryUnrefWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                             StorageClass storage_class, std::uint32_t fidelity);
        void unrefWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                          StorageClass storage_class, std::uint32_t fidelity);
        void unrefMember(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value) const;
        void unrefMember(swine_ptr<Fixture> &fixture, const XValue &value) const;
        bool hasRefs() const;
        void commit() const;
        // Drops the cached mappings of the instance and of its class.
        void detach() const;
        // Drops the instance's own mapped record only, not its class's: what a
        // read of the record's counts through another handle's changes needs.
        void detachRecord() const;

        // Whether a refresh took in a state without this handle's record: no live
        // allocation at its address any more, or one of another instance. The
        // store is asked once per refresh; false without a record.
        bool isRecordGone() const;

        // The stem's counts epoch, for an instance whose record it maps.
        static std::uint64_t countsSeenOp(void *instance) { return static_cast<T *>(instance)->getCountsSeen(); }

        // The record at the address (a live allocation of realm 1, checked against
        // it) with the instance id (0: any); null otherwise.
        static ObjectStem tryUnloadStem(swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id,
                                        FlagSet<AccessOptions> access_mode = {});
        // As above over an address the caller found to start a live allocation of
        // realm 1 of `size` bytes: the allocator is not asked again.
        static ObjectStem tryUnloadStemOf(swine_ptr<Fixture> &fixture, Address address, std::uint64_t size,
                                          std::uint16_t instance_id, FlagSet<AccessOptions> access_mode = {});
        // As above over the caller's read mapping of the whole allocation, made with
        // access_mode: the record is verified in it, not mapped again. REQUIRES: no
        // counts written since the mapping was made (the stem's epoch is taken here).
        static ObjectStem tryUnloadStemOf(swine_ptr<Fixture> &fixture, Address address, std::uint64_t size,
                                          MemLock &&mapping, std::uint16_t instance_id,
                                          FlagSet<AccessOptions> access_mode);
        // InputException "Invalid UUID or object has been deleted" instead of null.
        static ObjectStem unloadStem(swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id,
                                     FlagSet<AccessOptions> access_mode = {});

    protected:
        const T &self() const { return static_cast<const T &>(*this); }
        T &self() { return static_cast<T &>(*this); }

        // Leaves the collector (destructor step): a drop it sets off that fails is
        // reported on standard error. Idempotent.
        void releaseHandle() noexcept;

        // With a record, fails as getFixture fails when the fixture is gone or
        // closed: a read by a known field reaches the record without its help.
        void requireLiveFixture() const
        {
            if (!this->isNull() && !this->hasLiveFixture()) {
                this->getFixture();
            }
        }
        // tryGet once requireLiveFixture passed: finding the member runs no code
        // that could close the fixture before the value is unloaded.
        ObjectSharedPtr tryGetLive(const std::pair<MemberID, bool> &field, bool *defaulted) const;
        // The value of a member tryGetMember found at the FieldID `found` (0 for
        // an initialiser variable's placeholder), once requireLiveFixture passed.
        ObjectSharedPtr unloadFound(std::uint32_t found, const Member &value) const;

    private:
        void newInstance(std::shared_ptr<Class> type, ClassFactoryFunc class_factory);
        // counts_seen: the collector's counts epoch before the storage was mapped, or 0.
        void openStorage(swine_ptr<Fixture> &fixture, Storage &&storage, bool register_gc,
                         std::uint64_t counts_seen = 0);
        void checkPreInitFidelity(const std::pair<MemberID, bool> &field, std::uint32_t fidelity) const;
        const Class &classForWalk() const;
        // The location in the record's two tables, else the kind's own lookup.
        bool findInTables(const Rec &record, const PosVT::View &pos_vt, Location location, Member &value,
                          Flags &flags) const;
        // (exists, deleted) of a value found at the location.
        static Flags flagsOf(const Member &value, Location location);
    };

}
