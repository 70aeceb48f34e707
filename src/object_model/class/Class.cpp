/*
 * Manages the stored record of a class: its fields, the counts of value types seen in them, its
 * base class and its singleton. Fields live in a matrix of cells by slot and column; the name map,
 * member cache and primary keys are derived from it, filled as the cache reports cells to
 * onMember. Code that uses the derived data calls syncMembers first, which rebuilds it after a
 * rollback or a detach has marked it stale. Changes to the name map move m_names_stamp on, and
 * remembered lookups and instance layouts are compared with it before reuse. Type counts go to the
 * schema under one key per field, even where the field has two locations.
 */
#include "object_model/class/Class.hpp"

#include <algorithm>
#include <cstring>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/tvx_ptr.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::object_model
{

    namespace
    {

        // The fidelity of a slot whose columns are shared by several fields, each with a small
        // cell in one 64-bit word.
        constexpr unsigned int PACKED = 2;
        // A cell takes 3 bits, so 21 of them use 63 bits of the word.
        constexpr unsigned int PACKED_CELLS = 21;

        // Marked noreturn so that a getMember overload can end in this call without returning a
        // value.
        [[noreturn]] void throwFieldNotFound(const char *name, const std::string &class_name)
        {
            throwNow(THROWF(InputException) << "Field " << name << " not found in class " << class_name);
        }

        [[noreturn]] void throwSlotNotFound(unsigned int slot)
        {
            throwNow(THROWF(InputException) << "Member slot not found: " << slot);
        }

        [[noreturn]] void throwSlotNotFound(unsigned int slot, unsigned int column)
        {
            throwNow(THROWF(InputException) << "Member slot not found: " << slot << '@' << column);
        }

        // The index of a field id is its slot (the row) and the offset its column.
        Class::Position positionOf(FieldID field_id) { return {field_id.getIndex(), field_id.getOffset()}; }

        // The addresses of the classes being opened on this thread, outermost
        // first: a base-class reference that names one of them is a cycle, which
        // only damaged records make.
        thread_local std::vector<std::uint64_t> t_opening;

        // The destructor removes the address on a throw as well, so a failed opening leaves
        // nothing on the list. A copy would remove an entry twice, which is why copying is
        // deleted.
        struct OpeningScope
        {
            explicit OpeningScope(std::uint64_t address) { t_opening.push_back(address); }
            ~OpeningScope() { t_opening.pop_back(); }
            OpeningScope(const OpeningScope &) = delete;
            OpeningScope &operator=(const OpeningScope &) = delete;
        };

        bool isBeingOpened(std::uint64_t address)
        {
            return std::find(t_opening.begin(), t_opening.end(), address) != t_opening.end();
        }

        // The stored address of a part: 0 is a handle never initialised.
        std::uint64_t partAt(std::uint64_t address)
        {
            if (address == 0) {
                throwUninitializedVObject();
            }
            return address;
        }

        // 0 stands for no base class; classRef starts at 1 for a real one, so the two cannot be
        // confused.
        std::uint32_t baseRefOf(const std::shared_ptr<Class> &base_class, const Fixture &fixture)
        {
            return base_class ? classRef(*base_class, getTypeSlotAddrRange(fixture)) : 0;
        }

    }

    // The three new parts of a new class, made in this order before its record.
    struct Class::NewParts
    {
        Schema m_schema;
        SlotTable m_slot_table;
        MembersMatrix m_members;
    };

    // Turns a stored cell into a member: the cell holds just a pool pointer for the name, and the
    // fidelity belongs to the whole slot, so it comes from the slot table.
    Class::Member Class::MemberAdapter::operator()(Position position, const o_field &field) const
    {
        return Member(FieldID::fromPosition(position.first, position.second), m_class->getFidelity(position.first),
                      m_class->fetchText(field.m_name));
    }

    // A braced list is evaluated from left to right, which fixes the order in which the three
    // parts are created. They exist before the delegated constructor writes a record that refers
    // to them.
    Class::Class(swine_ptr<Fixture> &fixture, const std::string &name, std::optional<std::string> module_name,
                 const char *type_id, const char *prefix_name, const std::vector<std::string> &init_vars,
                 FlagSet<ClassOptions> options, std::shared_ptr<Class> base_class)
        : Class(fixture, NewParts {Schema(*fixture), SlotTable(*fixture), MembersMatrix(*fixture)}, name,
                std::move(module_name), type_id, prefix_name, init_vars, options, std::move(base_class))
    {
    }

    // The record is written first, with the parts' addresses, and the handles kept here are then
    // opened from those stored addresses. A class without a base has 0 bases, otherwise one more
    // than its base. makeInitVars reads m_base_class, so that member must be initialised before
    // m_init_vars.
    Class::Class(swine_ptr<Fixture> &fixture, NewParts &&parts, const std::string &name,
                 std::optional<std::string> module_name, const char *type_id, const char *prefix_name,
                 const std::vector<std::string> &init_vars, FlagSet<ClassOptions> options,
                 std::shared_ptr<Class> base_class)
        : super_t(tag_create(), fixture, fixture->getLimitedStringPool(), name, module_name, parts.m_members,
                  parts.m_slot_table, parts.m_schema, type_id, prefix_name, options, baseRefOf(base_class, *fixture),
                  base_class ? base_class->getNumBases() + 1 : 0u, FlagSet<AccessOptions>())
        , m_type_slot_range(getTypeSlotAddrRange(*fixture))
        , m_members(mptr(*fixture, (*this)->m_members))
        , m_slot_table(*fixture, (*this)->m_slot_table)
        , m_schema(mptr(*fixture, (*this)->m_schema))
        , m_base_class(std::move(base_class))
        , m_init_vars(makeInitVars(init_vars))
        , m_uid(static_cast<std::uint32_t>(fixture->makeRelative(getAddress(), 2)))
    {
        // Made in the body because loading the cells calls onMember, which uses the name map and
        // the init variables.
        m_member_cache = makeMemberCache();
        if (getOptions()[ClassOptions::ACCESS_CONTROL]) {
            setAccessControl();
        }
        // The schema gets a function bound to this object for reading the number of instances, so
        // the object must stay at its address while the schema may call it.
        m_schema.postInit(getTotalFunc());
    }

    // Opens an existing class. A part with address 0 is refused before a handle is made from it.
    // The init variables are not read from the record, so m_init_vars is not filled here;
    // setInitVars adds them.
    Class::Class(swine_ptr<Fixture> &fixture, Address address)
        : super_t(fixture, address)
        , m_type_slot_range(getTypeSlotAddrRange(*fixture))
        , m_members(mptr(*fixture, partAt((*this)->m_members)))
        , m_slot_table(*fixture, partAt((*this)->m_slot_table))
        , m_schema(mptr(*fixture, partAt((*this)->m_schema)))
        , m_uid(static_cast<std::uint32_t>(fixture->makeRelative(address, 2)))
    {
        m_member_cache = makeMemberCache();
        m_schema.postInit(getTotalFunc());
        if (const std::uint32_t base_ref = (*this)->m_base_class_ref; base_ref != 0) {
            // Stops endless recursion. With damaged records where A has base B and B has base A,
            // opening A puts A on the list, and opening B then finds its base A there and fails.
            if (isBeingOpened(classRefToAddress(base_ref, m_type_slot_range))) {
                Settings::decodeError();
            }
            // Must cover the factory call below, because that call may open the base and, through
            // it, further bases on this thread.
            const OpeningScope scope(address);
            m_base_class = getClassFactory(*fixture).getTypeByClassRef(base_ref).m_class;
        }
        // Comes after the base class is set, since the flag is passed up through m_base_class.
        if (getOptions()[ClassOptions::ACCESS_CONTROL]) {
            setAccessControl();
        }
    }

    Class::~Class() { releaseInstance(); }

    // --- names and identity ---

    std::string Class::fetchText(std::uint32_t pointer) const
    {
        return getFixture()->getLimitedStringPool().fetch(pointer);
    }

    std::string Class::getName() const { return fetchText((*this)->m_name); }

    std::optional<std::string> Class::tryGetModuleName() const
    {
        // 0 means that no module name was stored, which the optional result keeps apart from a
        // stored text. The type id uses the same convention.
        const std::uint32_t pointer = (*this)->m_module_name;
        if (pointer == 0) {
            return std::nullopt;
        }
        return fetchText(pointer);
    }

    std::string Class::getModuleName() const
    {
        if (auto module_name = tryGetModuleName()) {
            return *module_name;
        }
        throwNow(THROWF(InternalException) << "Module name not found for class " << getName());
    }

    std::optional<std::string> Class::getTypeId() const
    {
        const std::uint32_t pointer = (*this)->m_type_id;
        if (pointer == 0) {
            return std::nullopt;
        }
        return fetchText(pointer);
    }

    // The reference is worked out from the address and the range of the type slot, so it is not
    // stored in the record.
    std::uint32_t Class::getClassRef() const { return classRef(getAddress(), m_type_slot_range); }

    UniqueAddress Class::getUniqueAddress() const { return super_t::getUniqueAddress(); }

    ObjectId Class::getClassId() const
    {
        return ObjectId {getFixture()->getUUID(), getUniqueAddress(), StorageClass::TVX_CLASS};
    }

    bool Class::operator==(const Class &other) const
    {
        if (this == &other) {
            return true;
        }
        // Addresses mean something only within one prefix, so the prefixes are compared first. Two
        // separate objects opened on the same record are equal.
        if (getFixture()->getUUID() != other.getFixture()->getUUID()) {
            return false;
        }
        return getAddress() == other.getAddress();
    }

    // Asks whether other is this class or one of its ancestors, walking upwards from this. A class
    // therefore counts as its own base here.
    bool Class::isBaseClass(const Class &other) const
    {
        for (const Class *type = this; type; type = type->m_base_class.get()) {
            if (*type == other) {
                return true;
            }
        }
        return false;
    }

    std::uint32_t Class::getNumBases() const { return (*this)->m_num_bases; }

    // --- options ---

    FlagSet<ClassOptions> Class::getOptions() const { return (*this)->getOptions(); }
    bool Class::isSingleton() const { return getOptions()[ClassOptions::SINGLETON]; }
    bool Class::isNoDefaultTags() const { return getOptions()[ClassOptions::NO_DEFAULT_TAGS]; }
    bool Class::isImmutable() const { return getOptions()[ClassOptions::IMMUTABLE]; }
    bool Class::hasOwnAccessControl() const { return getOptions()[ClassOptions::ACCESS_CONTROL]; }

    void Class::setOwnAccessControl()
    {
        // Changes the stored option, so the class has it again when it is next opened;
        // setAccessControl then marks the objects already in memory.
        auto &record = modify();
        record.setOptions(record.getOptions().set(ClassOptions::ACCESS_CONTROL));
        setAccessControl();
    }

    // Marks this class and all its ancestors, so that a check made through a base type notices a
    // derived class under access control. The mark is in memory only and is not cleared here.
    void Class::setAccessControl()
    {
        for (Class *type = this; type; type = type->m_base_class.get()) {
            type->m_access_control = true;
        }
    }

    // Reacts to one bit alone. Flags without it change nothing and do not take an earlier mark
    // away.
    void Class::setRuntimeFlags(FlagSet<python::MemoOptions> flags)
    {
        if (flags.value() & 0x20) {
            setAccessControl();
        }
    }

    // --- members ---

    std::uint64_t Class::s_field_key_epoch = 0;

    // The table is made at the first use. When s_field_key_epoch has changed, the whole table is
    // emptied here, at the next use, so the classes need not be visited when the epoch moves.
    Class::FieldKeys &Class::fieldKeys() const
    {
        if (!m_field_keys) {
            m_field_keys = std::make_unique<FieldKeys>();
        }
        if (m_field_keys->m_epoch != s_field_key_epoch) {
            *m_field_keys = FieldKeys();
            // Has to be written after the reset, or the next call would find a difference again
            // and empty the table once more.
            m_field_keys->m_epoch = s_field_key_epoch;
        }
        return *m_field_keys;
    }

    // A key has exactly one place, and a new key simply replaces what is there. The key and the
    // names stamp are stored alongside, so a lookup can tell a different key or outdated names
    // from a hit.
    void Class::addFieldKey(const void *key, const std::pair<MemberID, bool> &field) const
    {
        fieldKeys().m_entries[FieldKeys::slotOf(key)] = {key, m_names_stamp, field};
    }

    // Collects the distinct fields read from this class, up to READ_FIELDS of them, for
    // takeReadAheadFields to hand out.
    void Class::noteReadField(const std::pair<MemberID, bool> &field) const
    {
        if (field.first.isEmpty()) {
            return;
        }
        FieldKeys &keys = fieldKeys();
        // Names have changed since the list was begun, so its locations may be out of date and it
        // starts again.
        if (keys.m_read_stamp != m_names_stamp) {
            keys.m_read_stamp = m_names_stamp;
            keys.m_read_count = 0;
        }
        // A class gives each location to one name: the first names the field.
        const FieldID first = field.first.first().first;
        for (std::uint32_t i = 0; i < keys.m_read_count; ++i) {
            if (keys.m_read[i].first.first().first == first) {
                return;
            }
        }
        // When the list is full, further fields are left out until it is restarted.
        if (keys.m_read_count < READ_FIELDS) {
            keys.m_read[keys.m_read_count++] = field;
        }
    }

    // Hands out the fields collected by noteReadField. Each time the turn count reaches a multiple
    // of RELEARN_EVERY it empties the list and returns null instead, so that the list is learnt
    // again from current reads and fields no longer read drop out.
    const std::pair<MemberID, bool> *Class::takeReadAheadFields(std::size_t &count) const
    {
        const std::pair<MemberID, bool> *fields = readFields(count);
        if (!fields) {
            return nullptr;
        }
        FieldKeys &keys = *m_field_keys;
        if (++keys.m_read_turns % RELEARN_EVERY != 0) {
            return fields;
        }
        keys.m_read_count = 0;
        count = 0;
        return nullptr;
    }

    // Called by the member cache for a cell it loads. A field may have two cells: the first makes
    // the name's entry, the second joins it through assign. The init flag is set when the entry is
    // made; setInitVars corrects it for names that become init variables later.
    void Class::onMember(const Member &member) const
    {
        ++m_names_stamp;
        NameMap::Entry *entry = m_name_map.find(std::string_view(member.m_name));
        if (entry) {
            entry->first.assign(member.m_field_id, member.m_fidelity);
        } else {
            const bool is_init_var = m_init_vars.count(member.m_name) != 0;
            entry = &m_name_map.emplace(member.m_name,
                                        std::make_pair(MemberID(member.m_field_id, member.m_fidelity), is_init_var));
        }
        const MemberID &member_id = entry->first;
        const bool packed = member_id.first().second == PACKED || member_id.second().second == PACKED;
        // Once both locations are known and one is packed, the second one's slot is mapped to the
        // first location, so values found in either are counted under one key. With the first at
        // slot 0, column 3 and the second at slot 5, slot 5 maps to (0, 3).
        if (packed && !member_id.second().first.isNull()) {
            setPrimaryKey(member_id.second().first.getIndex(), member_id.first().first);
        }
    }

    // Both callbacks hold a pointer to this class, so the cache must not outlive it or be handed
    // to another object.
    std::unique_ptr<Class::MemberCache> Class::makeMemberCache() const
    {
        return std::make_unique<MemberCache>(m_members, MemberAdapter {this},
                                             [this](const Member &member) { onMember(member); });
    }

    // Rebuilds the derived data from the stored cells when rollback or detach has marked it stale.
    // Methods that read the name map or the primary keys call this first.
    void Class::syncMembers() const
    {
        if (!m_rebuild_needed) {
            return;
        }
        // The flag stays set when the rebuild fails, so that the next use tries
        // again; the old cache stays until then.
        ++m_names_stamp;
        // Cleared before the new cache is made, because making it fills both again through
        // onMember; clearing them afterwards would throw the fresh entries away.
        m_name_map.clear();
        m_primary_keys.clear();
        auto cache = makeMemberCache();
        cache->setRefreshNeeded(false);
        m_member_cache = std::move(cache);
        m_rebuild_needed = false;
    }

    void Class::setPrimaryKey(unsigned int slot, FieldID field_id) const
    {
        // The list is indexed by slot and may have gaps: storing slot 5 in an empty list makes 6
        // entries, of which 0 to 4 are null and count as unknown. Adding 1 in 64 bits avoids a
        // wrap at the highest slot.
        if (m_primary_keys.size() <= slot) {
            m_primary_keys.resize(std::size_t(slot) + 1);
        }
        m_primary_keys[slot] = field_id;
    }

    void Class::refreshMemberCache() const
    {
        // The flag is cleared after the refresh, so a refresh that throws is tried again at the
        // next use.
        m_member_cache->refresh();
        m_member_cache->setRefreshNeeded(false);
    }

    // The slot table holds pairs of fidelity and slot. A slot that is not listed has fidelity 0,
    // as assignSlot adds an entry for the other fidelities only.
    unsigned int Class::getFidelity(unsigned int slot) const
    {
        const std::uint64_t count = m_slot_table.size();
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto entry = m_slot_table.getItem(i);
            if (entry.second == slot) {
                return entry.first;
            }
        }
        return 0;
    }

    // Picks a place for a new field but does not reserve it: until the caller writes the cell, a
    // second call may return the same one. Fidelity 0 takes a row of its own, while other
    // fidelities share a row with fields of the same fidelity as long as it has a free column.
    Class::Position Class::assignSlot(unsigned int fidelity)
    {
        syncMembers();
        // Rows are numbered from 0, so the row count is the number of the next new row.
        const auto rows = static_cast<unsigned int>(m_members.getRowCount());
        if (fidelity == 0) {
            return {rows, 0};
        }
        // Searched from the newest row backwards. The index runs one ahead so that the unsigned
        // counter can stop at 0.
        for (std::uint64_t i = m_slot_table.size(); i > 0; --i) {
            const auto entry = m_slot_table.getItem(i - 1);
            if (entry.first != fidelity) {
                continue;
            }
            if (const auto column = m_members.findUnassignedKey(entry.second)) {
                return {entry.second, *column};
            }
        }
        // The padding bytes of the stored item are written as zeros.
        std::pair<unsigned char, unsigned int> entry;
        std::memset(static_cast<void *>(&entry), 0, sizeof(entry));
        // The fidelity takes one byte in the stored pair, so values up to 255 fit.
        entry.first = static_cast<unsigned char>(fidelity);
        entry.second = rows;
        // The new row is recorded with its fidelity so that later fields can join it. With 4 rows
        // and no packed one, a packed field gets (4, 0) and the table gains the pair (2, 4); the
        // next packed field can then take another column of row 4.
        m_slot_table.setItem(m_slot_table.size(), entry);
        return {rows, 0};
    }

    void Class::reloadCell(Position position) { m_member_cache->reload(position); }

    MemberID Class::addField(const char *name, unsigned int fidelity)
    {
        syncMembers();
        // A field of fidelity 0 also gets a packed location, and gets it first. On a class without
        // rows, the inner call puts the name at (0, 0) and the outer one at (1, 0), and the result
        // holds both. The inner call passes PACKED, so it does not recurse further.
        if (fidelity == 0 && !hasSlot(name, PACKED)) {
            addField(name, PACKED);
        }
        const Position position = assignSlot(fidelity);
        m_members.set(position, o_field(getFixture()->getLimitedStringPool(), name));
        // Brings the new cell into the cache and, through onMember, the name into the map. Without
        // it the lookup in the next line would miss the name and throw.
        reloadCell(position);
        return m_name_map.at(name).first;
    }

    // A name without a cell gives an empty MemberID, but the flag still tells whether it is an
    // init variable, so callers must test the id and not the flag for existence.
    std::pair<MemberID, bool> Class::findField(const char *name) const
    {
        syncMembers();
        if (m_member_cache->isRefreshNeeded()) {
            refreshMemberCache();
        }
        if (const NameMap::Entry *entry = m_name_map.find(name)) {
            return *entry;
        }
        return {MemberID(), m_init_vars.count(name) != 0};
    }

    bool Class::hasSlot(const char *name, unsigned int fidelity) const
    {
        syncMembers();
        const NameMap::Entry *entry = m_name_map.find(name);
        if (!entry) {
            // A miss may just mean that the cell has not been loaded yet, so storage is read once
            // more before the answer is no.
            m_member_cache->refresh();
            entry = m_name_map.find(name);
            if (!entry) {
                return false;
            }
        }
        const MemberID &member_id = entry->first;
        return member_id.first().second == fidelity || member_id.second().second == fidelity;
    }

    std::optional<Class::Member> Class::tryGetMember(Position slot_column) const
    {
        syncMembers();
        const Member *member = m_member_cache->tryGet(slot_column);
        // Looks a second time only when the refresh reports a change; otherwise the first miss
        // stands. The member is returned as a copy, so it does not depend on the cache, which a
        // later rebuild replaces.
        if (!member && m_member_cache->refresh()) {
            member = m_member_cache->tryGet(slot_column);
        }
        if (!member) {
            return std::nullopt;
        }
        return *member;
    }

    std::optional<Class::Member> Class::tryGetMember(FieldID field_id) const
    {
        // A null id has no slot or column to look up.
        if (field_id.isNull()) {
            return std::nullopt;
        }
        return tryGetMember(positionOf(field_id));
    }

    // Works from the names already loaded: a miss does not refresh the cache, unlike the lookup by
    // position. For a field with two locations it returns the member at the first.
    std::optional<Class::Member> Class::tryGetMember(const char *name) const
    {
        syncMembers();
        const NameMap::Entry *entry = m_name_map.find(name);
        if (!entry) {
            return std::nullopt;
        }
        const FieldID field_id = entry->first.first().first;
        if (field_id.isNull()) {
            return std::nullopt;
        }
        if (const Member *member = m_member_cache->tryGet(positionOf(field_id))) {
            return *member;
        }
        return std::nullopt;
    }

    Class::Member Class::getMember(FieldID field_id) const
    {
        if (auto member = tryGetMember(field_id)) {
            return *member;
        }
        throwSlotNotFound(field_id.getIndex());
    }

    Class::Member Class::getMember(Position slot_column) const
    {
        if (auto member = tryGetMember(slot_column)) {
            return *member;
        }
        throwSlotNotFound(slot_column.first, slot_column.second);
    }

    Class::Member Class::getMember(const char *name) const
    {
        if (auto member = tryGetMember(name)) {
            return *member;
        }
        throwFieldNotFound(name, getName());
    }

    std::unordered_map<std::string, MemberID> Class::getMembers() const
    {
        syncMembers();
        // Refreshed whether or not the flag is set, so the list includes cells that were added to
        // storage since the last load.
        refreshMemberCache();
        std::unordered_map<std::string, MemberID> result;
        result.reserve(m_name_map.size());
        for (const auto &[name, entry] : m_name_map) {
            result.emplace(name, entry.first);
        }
        return result;
    }

    // Renames every location of a field. The checks come first, and nothing is changed until both
    // names have been looked up.
    void Class::renameField(const char *from, const char *to)
    {
        syncMembers();
        if (from == to || std::strcmp(from, to) == 0) {
            return;
        }
        // Held as a copy, because the map entry it comes from is erased before the loop below uses
        // it.
        const MemberID member_id = findField(from).first;
        const bool to_known = !findField(to).first.isEmpty();
        if (member_id.isEmpty()) {
            // The old name is gone and the new one is there: the rename counts as already done, so
            // repeating it is harmless.
            if (to_known) {
                return;
            }
            throwFieldNotFound(from, getName());
        }
        // Two names over one set of cells would merge at the next opening.
        if (to_known) {
            throwNow(THROWF(InputException) << "Field " << to << " already exists in class " << getName());
        }
        ++m_names_stamp;
        // The old entry is removed first; reloading the cells then builds the new name's entry
        // through onMember, one location after the other.
        m_name_map.erase(from);
        auto &pool = getFixture()->getLimitedStringPool();
        // A field with a packed and a separate location must change in both cells, or the next
        // rebuild would read two fields with one location each.
        for (const auto &[field_id, fidelity] : member_id) {
            const Position position = positionOf(field_id);
            o_field &field = m_members.modifyItem(position);
            // The cell gives back its reference to the old text and takes one on the new, so the
            // pool's counts go on matching the cells that point to them.
            pool.unRef(field.m_name);
            field.m_name = pool.addRef(to);
            reloadCell(position);
        }
    }

    // Starts from the base's init variables and adds this class's own; the set drops names that
    // occur in both.
    std::unordered_set<std::string> Class::makeInitVars(const std::vector<std::string> &init_vars) const
    {
        std::unordered_set<std::string> result;
        if (m_base_class) {
            result = m_base_class->getInitVars();
        }
        result.insert(init_vars.begin(), init_vars.end());
        return result;
    }

    // Only adds names. One that has no cell yet is still remembered, and onMember marks it when
    // its cell appears.
    void Class::setInitVars(const std::vector<std::string> &init_vars)
    {
        syncMembers();
        ++m_names_stamp;
        for (const auto &name : init_vars) {
            m_init_vars.insert(name);
            if (NameMap::Entry *entry = m_name_map.find(std::string_view(name))) {
                entry->second = true;
            }
        }
    }

    // Finds the key under which values in a slot are counted, trying the cheapest source first:
    // the remembered keys, the same keys after a refresh, then a search through the names.
    FieldID Class::getPrimaryKey(unsigned int slot) const
    {
        syncMembers();
        if (slot < m_primary_keys.size() && !m_primary_keys[slot].isNull()) {
            return m_primary_keys[slot];
        }
        m_member_cache->refresh();
        if (slot < m_primary_keys.size() && !m_primary_keys[slot].isNull()) {
            return m_primary_keys[slot];
        }
        for (const auto &[name, entry] : m_name_map) {
            const MemberID &member_id = entry.first;
            const FieldID first = member_id.first().first;
            if (first.isNull()) {
                continue;
            }
            const FieldID second = member_id.second().first;
            // Either location of the field may be the one in this slot, and the answer is the
            // first location in both cases. It is remembered so that the search is not repeated.
            if (first.getIndex() == slot || (!second.isNull() && second.getIndex() == slot)) {
                setPrimaryKey(slot, first);
                return first;
            }
        }
        // No name uses the slot yet, so its column 0 serves as the key. This is not remembered,
        // which lets a field loaded later take over.
        return FieldID::fromPosition(slot, 0);
    }

    // --- schema ---

    void Class::getSchema(const SchemaCallback &callback) const
    {
        syncMembers();
        refreshMemberCache();
        // The callback runs while the map is being walked, so it must not add, rename or reload
        // fields of this class.
        for (const auto &[name, entry] : m_name_map) {
            const FieldID field_id = entry.first.first().first;
            SchemaTypeId primary = 0;
            std::vector<SchemaTypeId> all;
            try {
                primary = m_schema.getPrimaryType(field_id);
                // Type 0 lists nothing; a field without a cell is reported so too
                // instead of failing in the cell matrix.
                if (primary != 0) {
                    all = m_schema.getAllTypes(field_id);
                }
            } catch (const InputException &) {
                // A field the schema refuses is still reported, with type 0 and an empty list. The
                // normal callback is made outside the try block, so an InputException of its own
                // is not caught here.
                callback(name, 0, {});
                continue;
            }
            callback(name, primary, all);
        }
    }

    // In a packed slot every column is a field of its own, so the exact location is the key. For
    // other fidelities the slot leads to its primary key.
    FieldID Class::schemaKey(FieldID field_id, unsigned int fidelity) const
    {
        return fidelity == PACKED ? field_id : getPrimaryKey(field_id.getIndex());
    }

    void Class::addToSchema(FieldID field_id, unsigned int fidelity, SchemaTypeId type)
    {
        m_schema.add(schemaKey(field_id, fidelity), type);
    }

    void Class::removeFromSchema(FieldID field_id, unsigned int fidelity, SchemaTypeId type)
    {
        m_schema.remove(schemaKey(field_id, fidelity), type);
    }

    void Class::updateSchema(FieldID field_id, unsigned int fidelity, SchemaTypeId old_type, SchemaTypeId new_type)
    {
        // Equal types would be removed and added again under the same key, so the work is skipped.
        if (old_type == new_type) {
            return;
        }
        const FieldID key = schemaKey(field_id, fidelity);
        // One count moves from the old type to the new one under the same key, so the field's sum
        // does not change.
        m_schema.remove(key, old_type);
        m_schema.add(key, new_type);
    }

    template <typename F>
    void Class::forEachSchemaCount(unsigned int slot, StorageClass storage_class, std::uint64_t value, F &&counted) const
    {
        // These two stand for no value, so nothing is counted for them.
        if (storage_class == StorageClass::UNDEFINED || storage_class == StorageClass::DELETED) {
            return;
        }
        if (storage_class != StorageClass::PACK_2) {
            counted(getPrimaryKey(slot), getSchemaTypeId(storage_class));
            return;
        }
        // Bits 0 and 1 of a cell are its code and bit 2 says that it is in use; code 3 is passed
        // over. The word 389 has 5 in cell 0, 0 in cell 1 and 6 in cell 2, so column 0 is counted
        // with code 1 and column 2 with code 2.
        for (unsigned int cell = 0; cell < PACKED_CELLS; ++cell) {
            const unsigned int shift = 3 * cell;
            const std::uint64_t code = (value >> shift) & 3;
            if (((value >> (shift + 2)) & 1) == 0 || code == 3) {
                continue;
            }
            counted(FieldID::fromPosition(slot, cell), getSchemaTypeId(StorageClass::PACK_2, code));
        }
    }

    // Adding and removing share the same key lookup, so removing a value takes back exactly what
    // adding it counted, as long as its slot still leads to the same key.
    void Class::countInSchema(unsigned int slot, StorageClass storage_class, std::uint64_t value, bool add)
    {
        forEachSchemaCount(slot, storage_class, value, [&](FieldID key, SchemaTypeId type) {
            add ? m_schema.add(key, type) : m_schema.remove(key, type);
        });
    }

    namespace
    {
        // A packed word's cells name the types it counts; any other value counts
        // by its storage class alone.
        std::uint64_t layoutWord(StorageClass storage_class, std::uint64_t value)
        {
            return storage_class == StorageClass::PACK_2 ? value : 0;
        }
    }

    // Tells whether the counts kept from the last instance can be used again. The remembered list
    // holds the first slot, the number of values and then three numbers for each index value:
    // slot, storage class and packed word.
    bool Class::sameInstanceLayout(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                                   const std::vector<std::uint64_t> &values, const XValue *index_begin,
                                   const XValue *index_end) const
    {
        const std::size_t count = std::min(storage_classes.size(), values.size());
        // Two leading numbers plus three per index value: 2 index values make 8. Comparing the
        // size before reading elements keeps the accesses below within the list.
        const std::size_t size = 2 + 3 * static_cast<std::size_t>(index_end - index_begin);
        const std::vector<std::uint64_t> &last = m_instance_layout;
        if (m_layout_stamp != m_names_stamp || m_rebuild_needed || last.size() != size || last[0] != first_slot ||
            last[1] != count) {
            return false;
        }
        // Equal storage classes put the packed words at the same places.
        if (count != 0 && std::memcmp(storage_classes.data(), m_layout_classes.data(), count) != 0) {
            return false;
        }
        // Only packed words are compared by value. Other values count by storage class alone, so
        // two instances with different integers still match.
        for (const auto &[i, word] : m_layout_words) {
            if (values[i] != word) {
                return false;
            }
        }
        std::size_t at = 2;
        for (const XValue *each = index_begin; each != index_end; ++each, at += 3) {
            if (last[at] != each->getIndex() || last[at + 1] != static_cast<std::uint64_t>(each->storageClass()) ||
                last[at + 2] != layoutWord(each->storageClass(), each->value())) {
                return false;
            }
        }
        return true;
    }

    // Writes the list in the order in which sameInstanceLayout reads it, so the two must be
    // changed together.
    void Class::rememberInstanceLayout(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                                       const std::vector<std::uint64_t> &values, const XValue *index_begin,
                                       const XValue *index_end)
    {
        const std::size_t count = std::min(storage_classes.size(), values.size());
        std::vector<std::uint64_t> &layout = m_instance_layout;
        layout.clear();
        layout.push_back(first_slot);
        layout.push_back(count);
        for (const XValue *each = index_begin; each != index_end; ++each) {
            layout.push_back(each->getIndex());
            layout.push_back(static_cast<std::uint64_t>(each->storageClass()));
            layout.push_back(layoutWord(each->storageClass(), each->value()));
        }
        m_layout_classes.assign(storage_classes.begin(), storage_classes.begin() + static_cast<std::ptrdiff_t>(count));
        m_layout_words.clear();
        for (std::size_t i = 0; i < count; ++i) {
            // The position is kept with the word, so a later comparison goes straight to the
            // packed values and skips the rest.
            if (storage_classes[i] == StorageClass::PACK_2) {
                m_layout_words.emplace_back(i, values[i]);
            }
        }
    }

    // Counts a new instance in the schema in one call, with the values in consecutive slots and
    // the index values in slots of their own. Slot 0 holding an INT64 and slot 1 a packed word 5
    // give two counts: INT64 under the key of slot 0, and code 1 at slot 1, column 0.
    void Class::addInstanceToSchema(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                                    const std::vector<std::uint64_t> &values, const XValue *index_begin,
                                    const XValue *index_end)
    {
        // A member reused between calls: it holds the counts that belong to the remembered layout.
        std::vector<Schema::Count> &counts = m_instance_counts;
        // Instances made the same way count the same: the keys are looked up once.
        if (sameInstanceLayout(first_slot, storage_classes, values, index_begin, index_end)) {
            m_schema.addInstance(counts.data(), counts.data() + counts.size());
            return;
        }
        // Invalid until the counts below are made: a throw leaves no layout behind.
        m_layout_stamp = 0;
        rememberInstanceLayout(first_slot, storage_classes, values, index_begin, index_end);
        // Taken before the lookups, because getPrimaryKey may refresh the cache and so move the
        // stamp on.
        const std::uint64_t stamp = m_names_stamp;
        counts.clear();
        const auto counted = [&counts](FieldID key, SchemaTypeId type) {
            // UNDEFINED and DELETED are never counted.
            if (type != 0 && type != 31) {
                counts.push_back({Schema::positionOf(key), type});
            }
        };
        // Stops at the shorter of the two lists, so neither is read past its end.
        const std::size_t count = std::min(storage_classes.size(), values.size());
        for (std::size_t i = 0; i < count; ++i) {
            forEachSchemaCount(first_slot + static_cast<unsigned int>(i), storage_classes[i], values[i], counted);
        }
        // Index values carry their own slot, so first_slot plays no part for them.
        for (const XValue *each = index_begin; each != index_end; ++each) {
            forEachSchemaCount(each->getIndex(), each->storageClass(), each->value(), counted);
        }
        // A lookup that reloaded names may have moved a key counted before it.
        if (m_names_stamp == stamp) {
            m_layout_stamp = stamp;
        }
        m_schema.addInstance(counts.data(), counts.data() + counts.size());
    }

    void Class::addToSchema(unsigned int slot, StorageClass storage_class, std::uint64_t value)
    {
        countInSchema(slot, storage_class, value, true);
    }

    void Class::removeFromSchema(unsigned int slot, StorageClass storage_class, std::uint64_t value)
    {
        countInSchema(slot, storage_class, value, false);
    }

    void Class::addToSchema(const XValue &value) { countInSchema(value.getIndex(), value.storageClass(), value.value(), true); }

    void Class::removeFromSchema(const XValue &value)
    {
        countInSchema(value.getIndex(), value.storageClass(), value.value(), false);
    }

    // Index values are taken one by one with the slot each carries; an empty range changes
    // nothing.
    void Class::updateSchema(const XValue *first, const XValue *last, bool add)
    {
        for (; first != last; ++first) {
            countInSchema(first->getIndex(), first->storageClass(), first->value(), add);
        }
    }

    void Class::updateSchema(unsigned int first_slot, const std::vector<StorageClass> &storage_classes,
                             const std::vector<std::uint64_t> &values, bool add)
    {
        const std::size_t count = std::min(storage_classes.size(), values.size());
        for (std::size_t i = 0; i < count; ++i) {
            // The value at position i belongs to slot first_slot + i: with first slot 4, the third
            // value is counted at slot 6.
            countInSchema(first_slot + static_cast<unsigned int>(i), storage_classes[i], values[i], add);
        }
    }

    Schema::TotalFunc Class::getTotalFunc() const
    {
        // Reads the record when it is called, so the number is current. One reference is the
        // factory's and the rest are instances: 5 references mean 4 instances.
        return [this]() -> std::uint32_t {
            const unsigned int refs = (*this)->getObjectRefs();
            // A record at 0 has lost even the factory's reference: no instances.
            return refs == 0 ? 0 : refs - 1;
        };
    }

    // --- singletons ---

    bool Class::isExistingSingleton() const { return isSingleton() && (*this)->m_singleton_address != 0; }

    // Asks about the same Python type in another prefix. Class records belong to one prefix, so
    // the way there leads through the language type; without a type, or without an existing class
    // over there, the answer is no.
    bool Class::isExistingSingleton(std::uint64_t fixture_uuid) const
    {
        if (!isSingleton()) {
            return false;
        }
        auto fixture = getFixture();
        const python::py_type type = getClassFactory(*fixture).getLangType(*this);
        if (!type) {
            return false;
        }
        auto other = fixture->getWorkspace().getFixture(fixture_uuid, AccessType::READ_ONLY);
        const auto other_class = getClassFactory(*other).tryGetExistingType(type.get());
        return other_class && other_class->isExistingSingleton();
    }

    // The record keeps the unique address, whose low 14 bits are not part of the plain address. A
    // stored 81923 is 5 * 16384 + 3 and gives 5.
    std::uint64_t Class::getSingletonAddress() const { return (*this)->m_singleton_address >> 14; }

    // Builds the singleton in memory supplied by the caller, who has to destroy it after a true
    // result. On false nothing has been built there.
    bool Class::unloadSingleton(void *at) const
    {
        const std::uint64_t address = getSingletonAddress();
        if (address == 0) {
            return false;
        }
        auto fixture = getFixture();
        auto *object = new (at) Object(fixture, address);
        try {
            object->setType(object->unloadType());
        } catch (...) {
            // The object was made with placement new, so its destructor has to be called by hand.
            // Afterwards the memory is raw again, as the caller expects on a throw.
            object->~Object();
            throw;
        }
        return true;
    }

    bool Class::unloadSingleton(void *at, std::uint64_t fixture_uuid) const
    {
        auto fixture = getFixture();
        const python::py_type type = getClassFactory(*fixture).getLangType(*this);
        if (!type) {
            return false;
        }
        auto other = fixture->getWorkspace().getFixture(fixture_uuid, AccessType::READ_ONLY);
        const auto other_class = getClassFactory(*other).tryGetExistingType(type.get());
        // The object is built by the other prefix's class, so it is read from that prefix and not
        // from this one.
        return other_class && other_class->unloadSingleton(at);
    }

    ObjectId Class::getSingletonObjectId() const
    {
        // Used as stored, without the shift in getSingletonAddress, because an ObjectId needs the
        // unique address.
        const std::uint64_t address = (*this)->m_singleton_address;
        if (address == 0) {
            throwNow(THROWF(InternalException) << "Singleton object not found for class " << getName());
        }
        return ObjectId {getFixture()->getUUID(), UniqueAddress(address), StorageClass::OBJECT_REF};
    }

    // Clears the link in the class record; the object itself is not touched here.
    void Class::unlinkSingleton() { modify().m_singleton_address = 0; }

    // --- lifecycle ---

    void Class::flush() { m_schema.flush(); }

    // While the flag set here is up, sameInstanceLayout also refuses the remembered layout, whose
    // keys may belong to fields that are being taken back.
    void Class::rollback()
    {
        m_schema.rollback();
        // The prefix drops the section's cells after the handlers have run: the
        // rebuild waits for the next use.
        m_rebuild_needed = true;
    }

    void Class::commit() const
    {
        // The parts are stored apart from the record, so each is committed by itself, with the
        // record last.
        m_members.commit();
        m_slot_table.commit();
        m_schema.commit();
        vtypeless::commit();
    }

    // Lets several callers in one pass ask for the commit while it is done once. Pass 0 commits in
    // every case. The pass is noted after the commit, so one that throws can be tried again in the
    // same pass.
    void Class::commitOnce(std::uint64_t pass) const
    {
        if (pass != 0 && pass == m_commit_pass) {
            return;
        }
        commit();
        m_commit_pass = pass;
    }

    void Class::detach() const
    {
        m_members.detach();
        // The cells may have changed by the time the class is read again, so the next field lookup
        // refreshes the cache first.
        m_member_cache->setRefreshNeeded(true);
        // A read-only prefix detaches only when a refresh takes in another
        // process's state, whose renames the member cache's refresh would miss:
        // it only adds the cells that are new.
        if (getFixture()->getAccessType() == AccessType::READ_ONLY) {
            m_rebuild_needed = true;
        }
        m_slot_table.detach();
        m_schema.detach();
        vtypeless::detach();
    }

    // --- free functions ---

    TypeSlotRange getTypeSlotAddrRange(const Fixture &fixture)
    {
        const auto [first, end] = fixture.getSlotAllocator().getRange(2);
        // Without an upper end the range becomes empty, with both bounds equal, and classRef then
        // refuses every address.
        return {first, end ? std::uint64_t(*end) : std::uint64_t(first)};
    }

    // Numbers a class by its offset in the type slot, starting at 1 so that 0 can mean no class.
    // For a range from 1000 to 2000, address 1000 gives 1 and 1999 gives 1000, while 2000 lies
    // outside and is refused.
    std::uint32_t classRef(std::uint64_t address, TypeSlotRange range)
    {
        if (address < range.first || address >= range.second) {
            throwNow(THROWF(BadAddressException) << "Invalid address accessed");
        }
        return static_cast<std::uint32_t>(address - range.first + 1);
    }

    std::uint32_t classRef(const Class &type, TypeSlotRange range) { return classRef(type.getAddress(), range); }

    // Undoes classRef: with a range from 1000, reference 1 gives 1000. The range is not checked,
    // and 0 must be ruled out by the caller, as it would give the address before the range.
    std::uint64_t classRefToAddress(std::uint32_t ref, TypeSlotRange range) { return range.first + ref - 1; }

    // Builds one of the keys by which a type can be found. Variant 0 is the type id as given.
    // Variant 1 joins the names, so Note in module app becomes "cls:Note.pkg:app", and without a
    // module just "cls:Note".
    std::optional<std::string> getNameVariant(std::optional<std::string> type_id, std::optional<std::string> name,
                                              std::optional<std::string> module_name, std::optional<std::string>,
                                              int variant)
    {
        switch (variant) {
            case 0:
                return type_id;
            case 1: {
                if (!name) {
                    return std::nullopt;
                }
                std::string key = "cls:" + *name;
                if (module_name) {
                    key += ".pkg:" + *module_name;
                }
                return key;
            }
            // These numbers are accepted but yield no key, whereas an unknown number is an error.
            case 2:
            case 3:
                return std::nullopt;
            default:
                throwNow(THROWF(InputException) << "Invalid type name variant id: " << variant);
        }
    }

    std::optional<std::string> getNameVariant(const Class &type, int variant)
    {
        // The name of a stored class is passed in every case, so variant 1 gives a key for it even
        // without a module.
        return getNameVariant(type.getTypeId(), type.getName(), type.tryGetModuleName(), std::nullopt, variant);
    }

}
