#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/collections/vector/LimitedMatrixCache.hpp"
#include "core/collections/vector/VLimitedMatrix.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/class/ClassOptions.hpp"
#include "object_model/class/FieldID.hpp"
#include "object_model/class/FieldNameMap.hpp"
#include "object_model/class/MemberID.hpp"
#include "object_model/class/Schema.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/class/o_class.hpp"
#include "object_model/class/o_field.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/value/ObjectId.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::python
{
    enum class MemoOptions : std::uint16_t;
}

namespace tvx::object_model
{

    class Class;

    // (first address, end address) of a prefix's type slot.
    using TypeSlotRange = std::pair<std::uint64_t, std::uint64_t>;

    // The stored description of one memo class in one prefix: names, the
    // locations of its fields (members matrix and slot table), its schema,
    // options, base class and singleton address. A field name owns a packed
    // cell (fidelity 2) and possibly a regular slot (fidelity 0). Created and
    // opened only by the prefix's class factory, which holds it by shared
    // pointer. Used under the API mutex; no lock of its own. Changes require
    // the caller to hold the fixture's write guard.
    class Class : public ObjectBase<Class, v_object<o_class, 2, 0>, StorageClass::TVX_CLASS, false>,
                  public std::enable_shared_from_this<Class>
    {
        using super_t = ObjectBase<Class, v_object<o_class, 2, 0>, StorageClass::TVX_CLASS, false>;

    public:
        using MembersMatrix = VLimitedMatrix<o_field, 21>;
        using SlotTable = v_bvector<std::pair<unsigned char, unsigned int>>;
        using Position = std::pair<unsigned int, unsigned int>;

        // One location of a field.
        struct Member
        {
            FieldID m_field_id;
            std::uint32_t m_fidelity = 0;
            std::string m_name;

            Member() = default;
            Member(FieldID field_id, std::uint32_t fidelity, std::string name)
                : m_field_id(field_id)
                , m_fidelity(fidelity)
                , m_name(std::move(name))
            {
            }

            std::uint32_t getLongIndex() const { return m_field_id.getValue(); }
        };

        // Turns a matrix cell into a Member (FieldID from the position, fidelity
        // from the slot table, name from the pool).
        struct MemberAdapter
        {
            const Class *m_class = nullptr;

            Member operator()(Position position, const o_field &field) const;
        };

        using MemberCache = LimitedMatrixCache<MembersMatrix, Member, MemberAdapter>;
        using NameMap = FieldNameMap;

        // A new class in the fixture; null type_id / prefix_name are none.
        Class(swine_ptr<Fixture> &fixture, const std::string &name, std::optional<std::string> module_name,
              const char *type_id, const char *prefix_name, const std::vector<std::string> &init_vars,
              FlagSet<ClassOptions> options, std::shared_ptr<Class> base_class);
        // Opens the class whose record is at the address; a stored base class is
        // opened through the prefix's class factory.
        Class(swine_ptr<Fixture> &fixture, Address address);
        ~Class();

        Class(const Class &) = delete;
        Class &operator=(const Class &) = delete;

        // --- names and identity ---
        std::string getName() const;
        std::string getTypeName() const { return getName(); }
        std::optional<std::string> tryGetModuleName() const;
        // InternalException "Module name not found for class " + name.
        std::string getModuleName() const;
        std::optional<std::string> getTypeId() const;
        // The record's offset in the type slot, computed once at construction.
        std::uint32_t fetchUID() const { return m_uid; }
        std::uint32_t getClassRef() const;
        UniqueAddress getUniqueAddress() const;
        ObjectId getClassId() const;

        // Equal when of the same fixture (by UUID) and at the same address.
        bool operator==(const Class &other) const;
        bool operator!=(const Class &other) const { return !(*this == other); }
        // `other` is this class or one on its chain of base classes.
        bool isBaseClass(const Class &other) const;
        std::shared_ptr<Class> tryGetBaseClass() const { return m_base_class; }
        Class *getBaseClassPtr() const { return m_base_class.get(); }
        std::uint32_t getNumBases() const;

        // --- options ---
        FlagSet<ClassOptions> getOptions() const;
        bool isSingleton() const;
        bool isNoDefaultTags() const;
        bool isImmutable() const;
        bool hasOwnAccessControl() const;
        bool assignDefaultTags() const { return !isNoDefaultTags(); }
        // Stores ACCESS_CONTROL, then setAccessControl().
        void setOwnAccessControl();
        // The runtime flag on this class and every base class up to the root.
        void setAccessControl();
        bool isAccessControl() const { return m_access_control; }
        // setAccessControl() when the memo type asks for access control (0x20).
        void setRuntimeFlags(FlagSet<python::MemoOptions> flags);

        // --- members ---
        // Adds a location of the fidelity and returns the name's MemberID. A
        // regular slot is preceded by a packed cell when the name has none.
        // REQUIRES: the name has no location of that fidelity.
        MemberID addField(const char *name, unsigned int fidelity);
        // (slot, column) for a new location of the fidelity.
        Position assignSlot(unsigned int fidelity);
        // (MemberID, is init var); the empty MemberID for an unknown name.
        std::pair<MemberID, bool> findField(const char *name) const;
        bool hasSlot(const char *name, unsigned int fidelity) const;

        // Names found by the identity of a key object instead of their text: the
        // caller keeps every key it hands in alive until forgetFieldKeys, so that
        // its address names one name. The entry findField gave for the key while
        // the name map is unchanged since, else null.
        const std::pair<MemberID, bool> *findFieldByKey(const void *key) const
        {
            const FieldKeys *keys = m_field_keys.get();
            if (!keys || keys->m_epoch != s_field_key_epoch || m_rebuild_needed ||
                m_member_cache->isRefreshNeeded()) {
                return nullptr;
            }
            const FieldKey &entry = keys->m_entries[FieldKeys::slotOf(key)];
            return entry.m_key == key && entry.m_stamp == m_names_stamp ? &entry.m_field : nullptr;
        }
        // Records what findField gave for the key's name.
        void addFieldKey(const void *key, const std::pair<MemberID, bool> &field) const;

        // The fields last read from this class's instances, up to READ_FIELDS in
        // the order first read, while the name map is unchanged since (as for
        // findFieldByKey): a handle's first read decodes their plain values too.
        // A null pointer when there are none; `count` is set to their number.
        static constexpr std::size_t READ_FIELDS = 4;
        const std::pair<MemberID, bool> *readFields(std::size_t &count) const
        {
            const FieldKeys *keys = m_field_keys.get();
            count = 0;
            if (!keys || keys->m_read_count == 0 || keys->m_epoch != s_field_key_epoch ||
                keys->m_read_stamp != m_names_stamp || m_rebuild_needed || m_member_cache->isRefreshNeeded()) {
                return nullptr;
            }
            count = keys->m_read_count;
            return keys->m_read;
        }
        // Notes a field read from an instance; nothing when it is noted already or
        // the list is full.
        void noteReadField(const std::pair<MemberID, bool> &field) const;
        // Whether an instance's first read may read the listed fields ahead: one
        // in RELEARN_EVERY may not, and empties the list for the fields it reads
        // itself, so that fields no longer read leave it.
        static constexpr std::uint32_t RELEARN_EVERY = 64;
        bool takeReadAheadTurn() const
        {
            std::size_t count = 0;
            return takeReadAheadFields(count) != nullptr;
        }
        // takeReadAheadTurn giving the fields listed (as readFields) with the turn,
        // else null with `count` 0: the list is checked once for both.
        const std::pair<MemberID, bool> *takeReadAheadFields(std::size_t &count) const;
        // Every class forgets the keys handed in so far (their objects are gone).
        static void forgetFieldKeys() { ++s_field_key_epoch; }
        // A mark of the name map: while namesUnchangedSince(mark), findField gives
        // every name what it gave when the mark was taken.
        std::uint64_t getNamesStamp() const { return m_names_stamp; }
        bool namesUnchangedSince(std::uint64_t stamp) const
        {
            return stamp == m_names_stamp && !m_rebuild_needed && !m_member_cache->isRefreshNeeded();
        }

        // InputException "Member slot not found: " + slot.
        Member getMember(FieldID field_id) const;
        // InputException "Member slot not found: " + slot + "@" + column.
        Member getMember(Position slot_column) const;
        // InputException "Field " + name + " not found in class " + class name.
        Member getMember(const char *name) const;
        std::optional<Member> tryGetMember(FieldID field_id) const;
        std::optional<Member> tryGetMember(Position slot_column) const;
        // The name's first location, from the name map only.
        std::optional<Member> tryGetMember(const char *name) const;
        // Every name and its MemberID, after a refresh.
        std::unordered_map<std::string, MemberID> getMembers() const;
        // 0 for a slot the slot table does not list.
        unsigned int getFidelity(unsigned int slot) const;
        const MembersMatrix &getMembersMatrix() const { return m_members; }

        // Gives the locations of `from` the name `to`; FieldIDs stay. A second
        // rename (from unknown, to known) does nothing. InputException "Field " +
        // from + " not found in class " + name; "Field " + to + " already exists
        // in class " + name when both are known (nothing changed).
        void renameField(const char *from, const char *to);

        const std::unordered_set<std::string> &getInitVars() const { return m_init_vars; }
        // Adds the names and marks their name-map entries.
        void setInitVars(const std::vector<std::string> &init_vars);
        // The base class's init vars plus the given names.
        std::unordered_set<std::string> makeInitVars(const std::vector<std::string> &init_vars) const;

        // The FieldID under which the regular slot's values count in the schema.
        FieldID getPrimaryKey(unsigned int slot) const;

        // --- schema ---
        Schema &getSchema() { return m_schema; }
        const Schema &getSchema() const { return m_schema; }
        using SchemaCallback =
            std::function<void(const std::string &, SchemaTypeId, const std::vector<SchemaTypeId> &)>;
        // Once per field name: (name, primary type, all types).
        void getSchema(const SchemaCallback &callback) const;

        void addToSchema(FieldID field_id, unsigned int fidelity, SchemaTypeId type);
        void removeFromSchema(FieldID field_id, unsigned int fidelity, SchemaTypeId type);
        void updateSchema(FieldID field_id, unsigned int fidelity, SchemaTypeId old_type, SchemaTypeId new_type);
        void addToSchema(unsigned int slot, StorageClass storage_class, std::uint64_t value);
        void removeFromSchema(unsigned int slot, StorageClass storage_class, std::uint64_t value);
        void addToSchema(const XValue &value);
        void removeFromSchema(const XValue &value);
        void updateSchema(const XValue *first, const XValue *last, bool add);
        void updateSchema(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                          const std::vector<std::uint64_t> &values, bool add);
        // A new instance's values counted up: its regular slots from `first_slot`,
        // then its index entries. As updateSchema of both with add.
        void addInstanceToSchema(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                                 const std::vector<std::uint64_t> &values, const XValue *index_begin,
                                 const XValue *index_end);
        // The number of instances: the object-reference count less the
        // factory's one, read at each call; 0 for a record at 0.
        Schema::TotalFunc getTotalFunc() const;

        // --- singletons ---
        bool isExistingSingleton() const;
        // Asked of the class bound to the same language type in the prefix with
        // that UUID (opened read-only); false when there is none.
        bool isExistingSingleton(std::uint64_t fixture_uuid) const;
        std::uint64_t getSingletonAddress() const;
        // Builds, in the memory at `at` (room for an Object, none built there), the
        // handle of the stored singleton, its class read from its record; false
        // (nothing built) when the class links none. The opening's errors.
        bool unloadSingleton(void *at) const;
        // The same for the class bound to this class's language type in the
        // prefix with that UUID; false when it has none there.
        bool unloadSingleton(void *at, std::uint64_t fixture_uuid) const;
        // InternalException "Singleton object not found for class " + name.
        ObjectId getSingletonObjectId() const;
        void unlinkSingleton();

        // --- lifecycle ---
        void flush();
        // Drops the schema's counts since the last flush; the locations are read
        // again from storage at next use (the prefix rolls them back).
        void rollback();
        void commit() const;
        // Commits unless already committed in this commit pass (0: no pass, always).
        void commitOnce(std::uint64_t pass) const;
        // Drops the cached parts; in a read-only prefix the names too, read
        // afresh at next use (a refresh may bring renames).
        void detach() const;
        // The collector's drop leaves a class in place: records, matrix, slot
        // table and schema are never freed.
        void destroy() {}

        const TypeSlotRange &getTypeSlotRange() const { return m_type_slot_range; }

    private:
        struct NewParts;

        Class(swine_ptr<Fixture> &fixture, NewParts &&parts, const std::string &name,
              std::optional<std::string> module_name, const char *type_id, const char *prefix_name,
              const std::vector<std::string> &init_vars, FlagSet<ClassOptions> options,
              std::shared_ptr<Class> base_class);

        const TypeSlotRange m_type_slot_range;
        MembersMatrix m_members;
        SlotTable m_slot_table;
        // Reads flush it: const lookups of the schema change its cells.
        mutable Schema m_schema;
        std::shared_ptr<Class> m_base_class;
        mutable NameMap m_name_map;
        mutable std::vector<FieldID> m_primary_keys;
        std::unordered_set<std::string> m_init_vars;
        const std::uint32_t m_uid;
        mutable std::unique_ptr<MemberCache> m_member_cache;
        // The commit pass (GC0::getCommitPass) of the last commit through commitOnce.
        mutable std::uint64_t m_commit_pass = 0;
        // Set by rollback (the name map, primary keys and member cache may hold
        // locations the prefix has just dropped) and by a read-only prefix's
        // detach (another process may have renamed fields): they are read afresh
        // at next use.
        mutable bool m_rebuild_needed = false;
        bool m_access_control = false;

        struct FieldKey
        {
            const void *m_key = nullptr;
            std::uint64_t m_stamp = 0;
            std::pair<MemberID, bool> m_field;
        };
        struct FieldKeys
        {
            static constexpr std::size_t SIZE = 32;
            static std::size_t slotOf(const void *key)
            {
                const auto bits = reinterpret_cast<std::uintptr_t>(key);
                return ((bits >> 4) ^ (bits >> 9)) & (SIZE - 1);
            }
            std::uint64_t m_epoch = 0;
            FieldKey m_entries[SIZE];
            // The fields noted read, valid for the names stamp beside them.
            std::uint64_t m_read_stamp = 0;
            std::uint32_t m_read_count = 0;
            std::uint32_t m_read_turns = 0;
            std::pair<MemberID, bool> m_read[READ_FIELDS];
        };
        FieldKeys &fieldKeys() const;
        mutable std::unique_ptr<FieldKeys> m_field_keys;
        // Reused by addInstanceToSchema: no allocation per instance. They stay the
        // counts of the layout last counted, which m_instance_layout describes.
        std::vector<Schema::Count> m_instance_counts;
        // That layout: the first slot and the number of positional values, then
        // per index entry its slot, storage class and, for a packed word, the word
        // (its cells say the types; 0 for any other value); the positional values'
        // storage classes, and where among them packed words lie, with the words.
        // Valid while m_names_stamp is m_layout_stamp: the slots' schema keys change
        // only where the stamp does.
        std::vector<std::uint64_t> m_instance_layout;
        std::vector<StorageClass> m_layout_classes;
        std::vector<std::pair<std::size_t, std::uint64_t>> m_layout_words;
        std::uint64_t m_layout_stamp = 0;
        // Changes whenever an entry of the name map may have: key entries of an
        // older stamp are stale.
        mutable std::uint64_t m_names_stamp = 1;
        static std::uint64_t s_field_key_epoch;

        void finishInit();
        std::unique_ptr<MemberCache> makeMemberCache() const;
        // Rebuilds what rollback or a refresh left stale; every reader of the
        // locations calls it.
        void syncMembers() const;
        void onMember(const Member &member) const;
        void refreshMemberCache() const;
        void reloadCell(Position position);
        void setPrimaryKey(unsigned int slot, FieldID field_id) const;
        FieldID schemaKey(FieldID field_id, unsigned int fidelity) const;
        // `counted(key, type)` for each schema count of one slot's value.
        template <typename F>
        void forEachSchemaCount(unsigned int slot, StorageClass storage_class, std::uint64_t value, F &&counted) const;
        // Whether the values are of the layout m_instance_counts were counted for.
        bool sameInstanceLayout(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                                const std::vector<std::uint64_t> &values, const XValue *index_begin,
                                const XValue *index_end) const;
        // Makes the values' layout m_instance_layout (its stamp left to the caller).
        void rememberInstanceLayout(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                                    const std::vector<std::uint64_t> &values, const XValue *index_begin,
                                    const XValue *index_end);
        void countInSchema(unsigned int slot, StorageClass storage_class, std::uint64_t value, bool add);
        std::string fetchText(std::uint32_t pointer) const;
    };

    // Slot 2's (first, end) from the fixture's allocator.
    TypeSlotRange getTypeSlotAddrRange(const Fixture &fixture);
    // address - first + 1. BadAddressException "Invalid address accessed" for an
    // address outside [first, end).
    std::uint32_t classRef(std::uint64_t address, TypeSlotRange range);
    std::uint32_t classRef(const Class &type, TypeSlotRange range);
    // first + ref - 1, unchecked: callers that open a record there check it.
    std::uint64_t classRefToAddress(std::uint32_t ref, TypeSlotRange range);

    // The class-factory key of the variant: 0 the type id, 1 "cls:" + name (+
    // ".pkg:" + module), 2 and 3 none. InputException "Invalid type name variant
    // id: " + variant for any other.
    std::optional<std::string> getNameVariant(std::optional<std::string> type_id, std::optional<std::string> name,
                                              std::optional<std::string> module_name,
                                              std::optional<std::string> extra, int variant);
    std::optional<std::string> getNameVariant(const Class &type, int variant);

}
