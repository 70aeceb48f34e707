/*
 * Reads members of an object for two kinds, o_object and o_immutable_object, through one template
 * instantiated at the end. A name is first resolved to a MemberID, a list of locations to try in
 * order, plus a flag that lets an unset field read as None. Each location is looked up in the
 * record's positional table, then in its index table, or in the initializer while the object has
 * no record yet. The raw storage class and word found there are then handed back, turned into a
 * Python object, listed by name or compared. Calls through self() let a kind replace a step, so
 * lookups report "slot not known here" separately from "known but without a value".
 */
#include "object_model/object/ObjectImplBase.hpp"

#include <Python.h>

#include <type_traits>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/IndexVT.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectImplBaseDetail.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClassMapper.hpp"
#include "workspace/Fixture.hpp"

// Member lookup of ObjectImplBase: by name, by MemberID, by location; listing,
// field layout and comparison.
namespace tvx::object_model
{

    using python::PyToolkit;
    using namespace object_impl_detail;


    // The id may be empty when the class does not know the name. The flag returned with it decides
    // what an absent value means to the readers below: None when set, not found when clear.
    template <typename Rec, typename T>
    std::pair<MemberID, bool> ObjectImplBase<Rec, T>::findField(const char *name) const
    {
        if (this->isDropped()) {
            throwNow(THROWF(InputException) << "Object does not exist");
        }
        // The class's field cache may need its pages: a closed prefix is refused
        // here, as the object's own reads refuse it.
        requireLiveFixture();
        return this->getType().findField(name);
    }

    // The throwing form of tryGet. It fails for an unknown name and also for a deleted member,
    // since both come back as an empty pointer.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::get(const char *name) const
    {
        auto result = self().tryGet(findField(name), nullptr);
        if (!result) {
            throwNow(THROWF(InputException) << "Attribute not found: " << name);
        }
        return result;
    }

    // Does not throw for a missing attribute but returns an empty pointer. A dropped object or a
    // closed prefix still throws, from findField.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::tryGet(const char *name,
                                                                                   bool *defaulted) const
    {
        return self().tryGet(findField(name), defaulted);
    }

    // Adds the fixture check to tryGetLive, which leaves it out; a direct caller of tryGetLive
    // must have made that check already.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr
    ObjectImplBase<Rec, T>::tryGet(const std::pair<MemberID, bool> &field, bool *defaulted) const
    {
        // A field known by its key reaches the record without a fixture's help:
        // a closed prefix must still fail as getFixture fails, not on the mapping.
        requireLiveFixture();
        return tryGetLive(field, defaulted);
    }

    // Looks the member up raw, then converts it. An empty result means there is nothing to read,
    // while a field that defaults to None goes on to be unloaded as a value.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr
    ObjectImplBase<Rec, T>::tryGetLive(const std::pair<MemberID, bool> &field, bool *defaulted) const
    {
        Member value {StorageClass::UNDEFINED, 0};
        const std::uint32_t found = tryGetMember(field, value, defaulted);
        // A zero id alone does not mean missing. With the flag set and the field never written,
        // value is NONE and is unloaded as None; with the flag set and a deletion found, value is
        // DELETED and the result is empty. With the flag clear the result is empty whatever value
        // holds.
        if (found == 0 && !(field.second && value.first != StorageClass::DELETED)) {
            return {};
        }
        return unloadFound(found, value);
    }

    // Converts a raw member to a Python object by the cheapest route its storage class allows. The
    // order of the tests matters: both shortcuts are for objects with a record, and everything
    // else falls through to the route that holds the fixture.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::unloadFound(std::uint32_t found,
                                                                                        const Member &value) const
    {
        // The id packs slot and column together, and the column picks the cell when the word is a
        // packed one. For a defaulted field the id is 0.
        const unsigned int offset = FieldID(found).maybeOffset();
        const auto access_mode = memberAccess(this->getAccessMode());
        // A value held whole in the word needs no fixture: no strong reference is
        // taken for it (two atomic updates on every read).
        if (!this->isNull() && !unloadNeedsFixture(value.first)) {
            return unloadWordMember<PyToolkit>(value.first, value.second, offset, access_mode);
        }
        // A text is read through the fixture in place: it stays open for the
        // call (requireLiveFixture passed) and decoding runs no code.
        if (!this->isNull() && value.first == StorageClass::STRING_REF) {
            auto &fixture = static_cast<Fixture &>(*this->getMemspacePtr());
            return unloadTextMember<PyToolkit>(fixture, value.second, access_mode);
        }
        // Here the fixture is held in a local for the whole unload, because following a reference
        // may need it after other code has run.
        auto fixture = this->getFixture();
        return unloadMember<PyToolkit>(fixture, value.first, value.second, offset, access_mode);
    }

    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr ObjectImplBase<Rec, T>::tryGetAs(const char *name,
                                                                                     PyTypeObject *type) const
    {
        return tryGetAs(findField(name), type);
    }

    // The type is applied only to a stored object reference. Other storage classes, defaults and
    // missing members take the ordinary tryGet path, where the type has no effect.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::ObjectSharedPtr
    ObjectImplBase<Rec, T>::tryGetAs(const std::pair<MemberID, bool> &field, PyTypeObject *type) const
    {
        Member value {StorageClass::UNDEFINED, 0};
        // The zero test has to come first, as value can hold leftovers from a location that turned
        // out to have no value.
        if (tryGetMember(field, value, nullptr) == 0 || value.first != StorageClass::OBJECT_REF) {
            return self().tryGet(field, nullptr);
        }
        auto fixture = this->getFixture();
        return PyToolkit::unloadObject(fixture, value.second, getClassFactory(*fixture), type, 0, {});
    }

    template <typename Rec, typename T>
    std::optional<XValue> ObjectImplBase<Rec, T>::tryGetX(const char *name) const
    {
        return tryGetX(findField(name));
    }

    // Returns the stored word without unloading it, so no Python object is made. For a packed
    // member the result is the whole word of the slot, and the caller needs the column to pick out
    // its cell.
    template <typename Rec, typename T>
    std::optional<XValue> ObjectImplBase<Rec, T>::tryGetX(const std::pair<MemberID, bool> &field) const
    {
        const MemberID &member_id = field.first;
        if (member_id.isEmpty()) {
            if (field.second) {
                // An empty id has no location, so there is no real slot index to report with this
                // None.
                return XValue(0xFFFFFF, StorageClass::NONE, 0);
            }
            return std::nullopt;
        }
        bool deleted = false;
        for (const auto &location : member_id) {
            Member value {StorageClass::UNDEFINED, 0};
            Flags flags {false, false};
            // Goes through self() so that a kind with its own lookup is asked for slots that the
            // record's tables do not hold.
            if (self().tryFindMemberAt(location, value, flags)) {
                if (flags.first) {
                    return XValue(location.first.getIndex(), value.first, value.second);
                }
                // A deletion does not end the search, because the member may have its value at a
                // later location. It is only remembered for the decision after the loop.
                deleted = deleted || flags.second;
            }
        }
        // A deletion must be tested before the default, otherwise a deleted field would come back
        // as None. tryGetMember reports the same case as a DELETED value instead.
        if (deleted) {
            return std::nullopt;
        }
        if (field.second) {
            // The None is given the slot of the first location, even if the search went on to
            // others.
            return XValue(member_id.first().first.getIndex(), StorageClass::NONE, 0);
        }
        return std::nullopt;
    }

    // Returns the raw id of the first location with a value, or 0 if there is none. On 0 with the
    // flag set, value is overwritten with NONE or DELETED; on 0 with the flag clear, value is not
    // meaningful. Example: the first location is a deleted cell and the second slot is in no
    // table, so the loop ends with deleted set, and a flagged field gives 0 and DELETED.
    template <typename Rec, typename T>
    std::uint32_t ObjectImplBase<Rec, T>::tryGetMember(const std::pair<MemberID, bool> &field, Member &value,
                                                       bool *defaulted) const
    {
        // Cleared up front so that the early return for a found value leaves it false.
        if (defaulted) {
            *defaulted = false;
        }
        const MemberID &member_id = field.first;
        bool deleted = false;
        if (!member_id.isEmpty()) {
            // With a record, its tables are mapped and the positional header
            // decoded once for both locations; only a slot in neither table goes
            // to the kind's own lookup.
            const Rec *record = this->isNull() ? nullptr : this->getData();
            // Optional because the view can only be built from a record; it is dereferenced below
            // only when record is set.
            std::optional<PosVT::View> pos_vt;
            if (record) {
                pos_vt.emplace(record->pos_vt());
            }
            // Locations are tried in the id's order and the first with a value wins, even if an
            // earlier one was deleted.
            for (const auto &location : member_id) {
                Flags flags {false, false};
                const bool known = record ? findInTables(*record, *pos_vt, location, value, flags)
                                          : self().tryFindMemberAt(location, value, flags);
                if (known) {
                    if (flags.first) {
                        return location.first.getValue();
                    }
                    deleted = deleted || flags.second;
                }
            }
        }
        if (field.second) {
            // The flag defaulted is raised for a deleted field as well as for an unset one; only
            // the storage class written here tells them apart.
            value = {deleted ? StorageClass::DELETED : StorageClass::NONE, 0};
            if (defaulted) {
                *defaulted = true;
            }
        }
        return 0;
    }

    // Returns true when the question is settled, with flags as (has value, is deleted), and false
    // when the slot is known nowhere. It takes the mapped record and decoded header from
    // tryGetMember, so a second location costs no second decoding.
    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::findInTables(const Rec &record, const PosVT::View &pos_vt, Location location,
                                              Member &value, Flags &flags) const
    {
        const FieldID field_id = location.first;
        if (field_id.isNull()) {
            // A null id is settled as absent rather than unknown, so no further lookup is made for
            // it.
            flags = {false, false};
            return true;
        }
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        // The index table is searched only if the positional one misses, so a slot's positional
        // entry takes precedence.
        if (!pos_vt.find(slot, value) && !record.index_vt().find(slot, value)) {
            // This class's own lookup would only search both tables again.
            if constexpr (std::is_same_v<decltype(&T::tryFindMemberAt), decltype(&ObjectImplBase::tryFindMemberAt)>) {
                return false;
            } else {
                // A kind that declares its own tryFindMemberAt gives a member pointer of a
                // different type than the inherited one, which selects this branch at compile
                // time. That lookup may know slots beyond the two tables.
                return self().tryFindMemberAt(location, value, flags);
            }
        }
        flags = flagsOf(value, location);
        return true;
    }

    // Turns a slot's content into (has value, is deleted). A nonzero second part of the location
    // means the word is packed and only one of its cells counts; otherwise the storage class
    // speaks for the whole slot.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Flags ObjectImplBase<Rec, T>::flagsOf(const Member &value, Location location)
    {
        // Tested first because a deleted slot must not have its word read as cells.
        if (value.first == StorageClass::DELETED) {
            return {false, true};
        }
        if (location.second != 0) {
            return hasValueAt(value.second, location.second, location.first.getOffset());
        }
        return {value.first != StorageClass::UNDEFINED, false};
    }

    // Folds "slot not known" into "no value", for callers that do not need the difference.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Flags ObjectImplBase<Rec, T>::tryGetMemberAt(Location location,
                                                                                 Member &value) const
    {
        Flags flags {false, false};
        if (self().tryFindMemberAt(location, value, flags)) {
            return flags;
        }
        return {false, false};
    }

    // The lookup a kind may replace. True means settled, including settled as absent, and false
    // means the record has the slot in neither table, so a replacing kind can look further. On
    // false, flags is left as the caller set it.
    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::tryFindMemberAt(Location location, Member &value, Flags &flags) const
    {
        const FieldID field_id = location.first;
        if (field_id.isNull()) {
            flags = {false, false};
            return true;
        }
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        if (this->isNull()) {
            ObjectInitializer *initializer = this->findInitializer();
            // Before the record exists the initializer is the only source, so having none, or not
            // finding the location in it, is a final answer and not an unknown slot.
            if (!initializer || !initializer->tryGetAt(initLocation(field_id), value)) {
                flags = {false, false};
                return true;
            }
            // The initializer holds tombstones too: read as the record will.
        } else {
            const Rec &record = *this->getData();
            // The positional table's header is decoded once for the find.
            if (!PosVT::View(record.pos_vt()).find(slot, value) && !record.index_vt().find(slot, value)) {
                return false;
            }
        }
        flags = flagsOf(value, location);
        return true;
    }

    // Finds where a member is stored rather than its value: the location, the table's address, and
    // the position inside that table. A null FieldID in the result means not found, and position
    // is then not meaningful.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Slot ObjectImplBase<Rec, T>::tryGetMemberSlot(const MemberID &member_id,
                                                                                  std::uint32_t &position) const
    {
        if (member_id.isEmpty()) {
            return {{FieldID(), 0}, nullptr};
        }
        for (const auto &location : member_id) {
            Slot found {{FieldID(), 0}, nullptr};
            // Both tests are needed: the call also returns true for a slot that exists but whose
            // cell was never written, and then found still has its null id.
            if (self().tryFindMemberSlot(location, position, found) && !found.first.first.isNull()) {
                return found;
            }
        }
        return {{FieldID(), 0}, nullptr};
    }

    // Needs a record, as it reads the tables without testing for null. Deletion is not considered:
    // a deleted slot or cell still occupies its place and is reported as found.
    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::tryFindMemberSlot(Location location, std::uint32_t &position, Slot &found) const
    {
        const FieldID field_id = location.first;
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        const Rec &record = *this->getData();
        Member value {StorageClass::UNDEFINED, 0};
        // The two tables have different types, so only the address is kept; position must be used
        // with the table it came from.
        const void *table = nullptr;
        if (record.pos_vt().find(slot, position)) {
            record.pos_vt().find(slot, value);
            table = &record.pos_vt();
        } else if (record.index_vt().find(slot, position)) {
            record.index_vt().find(slot, value);
            table = &record.index_vt();
        } else {
            return false;
        }
        // The slot is there but the cell is not. It returns true with found untouched, and the
        // caller tells this from success by the null id.
        if (location.second != 0 && !slotExists(value.second, location.second, field_id.getOffset())) {
            return true;
        }
        found = {location, table};
        return true;
    }

    // Works by slot alone and ignores the column, so a packed slot is located even if the wanted
    // cell is empty. It needs a record. When the table is null, the 0 beside it is not a position.
    template <typename Rec, typename T>
    std::pair<const void *, std::uint32_t> ObjectImplBase<Rec, T>::tryGetLoc(FieldID field_id) const
    {
        const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
        const Rec &record = *this->getData();
        std::uint32_t position = 0;
        if (record.pos_vt().find(slot, position)) {
            return {&record.pos_vt(), position};
        }
        if (record.index_vt().find(slot, position)) {
            return {&record.index_vt(), position};
        }
        return {nullptr, 0};
    }

    // Decodes one three-bit cell: the high bit says the cell was written, the low two hold its
    // code, and code 3 marks a deletion. For column 2 the cell is bits 6 to 8: 101 has code 1 and
    // gives (true, false), 111 gives (false, true), and 001 gives (false, false) because its high
    // bit is clear.
    template <typename Rec, typename T>
    typename ObjectImplBase<Rec, T>::Flags ObjectImplBase<Rec, T>::hasValueAt(Value word, std::uint32_t fidelity,
                                                                             std::uint32_t offset)
    {
        if (!slotExists(word, fidelity, offset)) {
            return {false, false};
        }
        const Value code = (word >> (3 * offset)) & 3;
        return {code != 3, code == 3};
    }

    // Tests the high bit of the cell, which is bit 2 for column 0 and bit 62 for column 20, the
    // last of the 21 that fit in a word. A larger column would shift out of the 64 bits, so
    // callers must stay within CELLS.
    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::slotExists(Value word, std::uint32_t, std::uint32_t offset)
    {
        return (word >> (3 * offset + 2)) & 1;
    }

    // The class that the listing walks below use to turn slots and columns into names.
    template <typename Rec, typename T> const Class &ObjectImplBase<Rec, T>::classForWalk() const
    {
        return this->getType();
    }

    template <typename Rec, typename T> std::unordered_set<std::string> ObjectImplBase<Rec, T>::getMembers() const
    {
        std::unordered_set<std::string> names;
        self().getMembersImpl(names);
        return names;
    }

    // Adds to the set instead of replacing it, so names gathered earlier are kept and a name met
    // twice counts once.
    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::getMembersImpl(std::unordered_set<std::string> &names) const
    {
        const Class &type = classForWalk();
        if (this->isNull()) {
            // Before the record exists the initializer answers.
            ObjectInitializer &initializer = this->getInitializer();
            PosVT::Data data;
            std::uint32_t first_index = 0;
            // The initializer splits its content in two: a dense run of types and values written
            // to data, starting at first_index, and the remaining entries between begin and end.
            const auto [begin, end] = initializer.getData(data, first_index);
            for (std::size_t i = 0; i < data.size(); ++i) {
                // Entries of the dense run do not store their slot; it follows from their place,
                // so with first_index 4 the third entry is slot 6.
                getMembersFrom(type, first_index + static_cast<std::uint32_t>(i), data.m_types[i], data.m_values[i],
                               names);
            }
            for (const XValue *x = begin; x != end; ++x) {
                getMembersFrom(type, x->getIndex(), x->storageClass(), x->value(), names);
            }
            return;
        }
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            // The positional table covers consecutive slots from its offset: offset 3 and size 2
            // mean slots 3 and 4. Entries inside that range can still be undefined or deleted, and
            // getMembersFrom skips them.
            const std::uint32_t slot = pos_vt.offset() + i;
            Member value;
            pos_vt.find(slot, value);
            getMembersFrom(type, slot, value.first, value.second, names);
        }
        for (const XValue &x : record.index_vt()) {
            getMembersFrom(type, x.getIndex(), x.storageClass(), x.value(), names);
        }
    }

    // Adds the names one slot stands for: none if undefined or deleted, one for a whole value, and
    // up to 21 for a packed word, where each cell is a member of its own.
    template <typename Rec, typename T>
    void ObjectImplBase<Rec, T>::getMembersFrom(const Class &type, std::uint32_t slot, StorageClass storage_class,
                                                Value value, std::unordered_set<std::string> &names) const
    {
        if (!holdsValue(storage_class)) {
            return;
        }
        if (storage_class != StorageClass::PACK_2) {
            names.insert(type.getMember(FieldID::fromPosition(slot, 0)).m_name);
            return;
        }
        for (std::uint32_t column = 0; column < CELLS; ++column) {
            // Cells never written and cells marked deleted both fail this test, so neither is
            // listed.
            if (hasValueAt(value, PACKED, column).first) {
                names.insert(type.getMember(Class::Position(slot, column)).m_name);
            }
        }
    }

    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::forAll(const XValueCallback &callback) const
    {
        self().forAllImpl(callback);
    }

    // Wraps the callback so that each member arrives unloaded as a Python object. The fixture is
    // taken once and held for the whole walk, and the callback's result is passed on so that it
    // can still stop the walk.
    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::forAll(const LangCallback &callback) const
    {
        auto fixture = this->getFixture();
        const auto access_mode = memberAccess(this->getAccessMode());
        self().forAllImpl([&](const std::string &name, const XValue &value, unsigned int offset) {
            return callback(name,
                            unloadMember<PyToolkit>(fixture, value.storageClass(), value.value(), offset, access_mode));
        });
    }

    // Visits the cells of one packed slot. The callback receives the whole word each time together
    // with the column, so it must pick out the cell itself.
    template <typename Rec, typename T>
    bool ObjectImplBase<Rec, T>::forAll(const XValue &packed, const XValueCallback &callback) const
    {
        const Class &type = classForWalk();
        for (std::uint32_t column = 0; column < CELLS; ++column) {
            if (!hasValueAt(packed.value(), PACKED, column).first) {
                continue;
            }
            const auto &name = type.getMember(FieldID::fromPosition(packed.getIndex(), column)).m_name;
            if (!callback(name, packed, column)) {
                return false;
            }
        }
        return true;
    }

    // Walks the positional table and then the index table. False means the callback asked to stop,
    // and this is carried out through every level. It needs a record, as the initializer is not
    // consulted here.
    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::forAllImpl(const XValueCallback &callback) const
    {
        const Class &type = classForWalk();
        auto visit = [&](const XValue &value) {
            if (!holdsValue(value.storageClass())) {
                // An empty or deleted slot answers true, since false would end the walk.
                return true;
            }
            if (value.storageClass() == StorageClass::PACK_2) {
                return forAll(value, callback);
            }
            return callback(type.getMember(FieldID::fromPosition(value.getIndex(), 0)).m_name, value, 0);
        };
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
            const std::uint32_t slot = pos_vt.offset() + i;
            Member value;
            pos_vt.find(slot, value);
            if (!visit(XValue(slot, value.first, value.second))) {
                return false;
            }
        }
        for (const XValue &x : record.index_vt()) {
            if (!visit(x)) {
                return false;
            }
        }
        return true;
    }

    // An object without a record has no tables yet, so its layout is empty and not an error.
    template <typename Rec, typename T> FieldLayout ObjectImplBase<Rec, T>::getFieldLayout() const
    {
        FieldLayout layout;
        if (!this->isNull()) {
            self().getFieldLayoutImpl(layout);
        }
        return layout;
    }

    // Copies the storage class of every positional entry, undefined and deleted ones included, so
    // that places in the list match places in the table. The table's offset is not recorded: the
    // first entry belongs to slot pos_vt.offset(), not necessarily slot 0. Index entries carry
    // their slot with them.
    template <typename Rec, typename T> void ObjectImplBase<Rec, T>::getFieldLayoutImpl(FieldLayout &layout) const
    {
        const Rec &record = *this->getData();
        const PosVT &pos_vt = record.pos_vt();
        layout.m_pos_vt_fields.assign(pos_vt.types(), pos_vt.types() + pos_vt.size());
        for (const XValue &x : record.index_vt()) {
            layout.m_index_vt_fields.emplace_back(x.getIndex(), x.storageClass());
        }
    }

    // Tries to settle equality without visiting members. True means equal holds the answer; false
    // means undecided, with equal untouched, and equalTo must compare member by member.
    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::tryEqualToImpl(const T &other, bool &equal) const
    {
        if (this->isNull() || other.isNull()) {
            throwNow(THROWF(InputException) << "Object not initialized");
        }
        if (this->isDefunct() || other.isDefunct()) {
            throwNow(THROWF(InputException) << "Object does not exist");
        }
        const Rec &mine = *this->getData();
        const Rec &theirs = *other.getData();
        if (mine.getClassRef() != theirs.getClassRef()) {
            equal = false;
            return true;
        }
        // An address identifies an object only within its own memspace, so the UUIDs are compared
        // too. Two different objects may still have equal members, hence undecided.
        if (this->vtypeless::getMemspace().getUUID() != other.vtypeless::getMemspace().getUUID() ||
            this->getUniqueAddress() != other.getUniqueAddress()) {
            return false;
        }
        // Even matching tables do not settle the matter here; the member walk has the last word.
        // Only tables that differ at the same address give a final no.
        if (mine.pos_vt() == theirs.pos_vt() && mine.index_vt() == theirs.index_vt()) {
            return false;
        }
        equal = false;
        return true;
    }

    // Asks the kind's shortcut first and walks the members only if that leaves the question open.
    template <typename Rec, typename T> bool ObjectImplBase<Rec, T>::equalTo(const T &other) const
    {
        bool equal = false;
        if (self().tryEqualToImpl(other, equal)) {
            return equal;
        }
        // Every member of one must be in the other with the same value: both ways,
        // or a member only the other has would go unseen.
        auto covers = [](const T &from, const T &into) {
            bool same = true;
            from.forAll([&](const std::string &name, const XValue &value, unsigned int offset) {
                // The name is resolved again in the other object, as the member may be stored at
                // another location there. A flagged field that was never set there comes back as
                // NONE, so it is compared as None instead of counting as missing.
                const auto theirs = into.tryGetX(into.findField(name.c_str()));
                // The offset limits the comparison of packed words to this member's cell. A false
                // result also ends the walk, since one difference is enough.
                same = theirs && value.equalTo(*theirs, offset);
                return same;
            });
            return same;
        };
        // If the first has only a and the second has a and b, the first walk passes and the second
        // reaches b. The second walk is skipped when the first already found a difference.
        return covers(self(), other) && covers(other, self());
    }

    // Picks the storage class for a value about to be stored. For most types the type id decides;
    // for strong and weak object references the value itself and the target fixture are needed as
    // well.
    template <typename Rec, typename T>
    StorageClass ObjectImplBase<Rec, T>::recognizeType(Fixture &fixture, bindings::TypeId type_id,
                                                        PyObject *value) const
    {
        const StorageClass pre = StorageClassMapper::instance().getPreStorageClass(type_id, true);
        // A memo reference is stored by where its target lives.
        if (pre == StorageClass::OBJECT_REF || pre == StorageClass::OBJECT_WEAK_REF) {
            return getStorageClass(pre, fixture, value);
        }
        return pre;
    }

    // The members defined here; the rest of the class is instantiated with the
    // construction and end-of-life half.
    using Impl = ObjectImplBase<o_object, Object>;
    // The template bodies are in this source file, so other sources can link only to what is
    // instantiated here. A new member or a changed signature needs a matching line in this list
    // and in the immutable one below. Helpers such as flagsOf and findInTables are instantiated
    // through their callers.
    template std::pair<MemberID, bool> Impl::findField(const char *) const;
    template Impl::ObjectSharedPtr Impl::get(const char *) const;
    template Impl::ObjectSharedPtr Impl::tryGet(const char *, bool *) const;
    template Impl::ObjectSharedPtr Impl::tryGet(const std::pair<MemberID, bool> &, bool *) const;
    template Impl::ObjectSharedPtr Impl::tryGetLive(const std::pair<MemberID, bool> &, bool *) const;
    template Impl::ObjectSharedPtr Impl::unloadFound(std::uint32_t, const Member &) const;
    template Impl::ObjectSharedPtr Impl::tryGetAs(const char *, PyTypeObject *) const;
    template Impl::ObjectSharedPtr Impl::tryGetAs(const std::pair<MemberID, bool> &, PyTypeObject *) const;
    template std::optional<XValue> Impl::tryGetX(const char *) const;
    template std::optional<XValue> Impl::tryGetX(const std::pair<MemberID, bool> &) const;
    template std::uint32_t Impl::tryGetMember(const std::pair<MemberID, bool> &, Member &, bool *) const;
    template Impl::Flags Impl::tryGetMemberAt(Location, Member &) const;
    template bool Impl::tryFindMemberAt(Location, Member &, Flags &) const;
    template Impl::Slot Impl::tryGetMemberSlot(const MemberID &, std::uint32_t &) const;
    template bool Impl::tryFindMemberSlot(Location, std::uint32_t &, Slot &) const;
    template std::pair<const void *, std::uint32_t> Impl::tryGetLoc(FieldID) const;
    template Impl::Flags Impl::hasValueAt(Value, std::uint32_t, std::uint32_t);
    template bool Impl::slotExists(Value, std::uint32_t, std::uint32_t);
    template std::unordered_set<std::string> Impl::getMembers() const;
    template void Impl::getMembersImpl(std::unordered_set<std::string> &) const;
    template void Impl::getMembersFrom(const Class &, std::uint32_t, StorageClass, Value,
                                       std::unordered_set<std::string> &) const;
    template void Impl::forAll(const XValueCallback &) const;
    template void Impl::forAll(const LangCallback &) const;
    template bool Impl::forAll(const XValue &, const XValueCallback &) const;
    template bool Impl::forAllImpl(const XValueCallback &) const;
    template FieldLayout Impl::getFieldLayout() const;
    template void Impl::getFieldLayoutImpl(FieldLayout &) const;
    template bool Impl::tryEqualToImpl(const Object &, bool &) const;
    template bool Impl::equalTo(const Object &) const;
    template StorageClass Impl::recognizeType(Fixture &, bindings::TypeId, PyObject *) const;


    // The immutable kind.
    using ImmutableImpl = ObjectImplBase<o_immutable_object, ObjectImmutableImpl>;
    // These lines mirror the list above with the other record and object types, and the two should
    // be changed together.
    template std::pair<MemberID, bool> ImmutableImpl::findField(const char *) const;
    template ImmutableImpl::ObjectSharedPtr ImmutableImpl::get(const char *) const;
    template ImmutableImpl::ObjectSharedPtr ImmutableImpl::tryGet(const char *, bool *) const;
    template ImmutableImpl::ObjectSharedPtr ImmutableImpl::tryGet(const std::pair<MemberID, bool> &, bool *) const;
    template ImmutableImpl::ObjectSharedPtr ImmutableImpl::tryGetLive(const std::pair<MemberID, bool> &,
                                                                      bool *) const;
    template ImmutableImpl::ObjectSharedPtr ImmutableImpl::tryGetAs(const char *, PyTypeObject *) const;
    template ImmutableImpl::ObjectSharedPtr ImmutableImpl::tryGetAs(const std::pair<MemberID, bool> &, PyTypeObject *) const;
    template std::optional<XValue> ImmutableImpl::tryGetX(const char *) const;
    template std::optional<XValue> ImmutableImpl::tryGetX(const std::pair<MemberID, bool> &) const;
    template std::uint32_t ImmutableImpl::tryGetMember(const std::pair<MemberID, bool> &, Member &, bool *) const;
    template ImmutableImpl::Flags ImmutableImpl::tryGetMemberAt(Location, Member &) const;
    template bool ImmutableImpl::tryFindMemberAt(Location, Member &, Flags &) const;
    template ImmutableImpl::Slot ImmutableImpl::tryGetMemberSlot(const MemberID &, std::uint32_t &) const;
    template bool ImmutableImpl::tryFindMemberSlot(Location, std::uint32_t &, Slot &) const;
    template std::pair<const void *, std::uint32_t> ImmutableImpl::tryGetLoc(FieldID) const;
    template ImmutableImpl::Flags ImmutableImpl::hasValueAt(Value, std::uint32_t, std::uint32_t);
    template bool ImmutableImpl::slotExists(Value, std::uint32_t, std::uint32_t);
    template std::unordered_set<std::string> ImmutableImpl::getMembers() const;
    template void ImmutableImpl::getMembersImpl(std::unordered_set<std::string> &) const;
    template void ImmutableImpl::getMembersFrom(const Class &, std::uint32_t, StorageClass, Value,
                                       std::unordered_set<std::string> &) const;
    template void ImmutableImpl::forAll(const XValueCallback &) const;
    template void ImmutableImpl::forAll(const LangCallback &) const;
    template bool ImmutableImpl::forAll(const XValue &, const XValueCallback &) const;
    template bool ImmutableImpl::forAllImpl(const XValueCallback &) const;
    template FieldLayout ImmutableImpl::getFieldLayout() const;
    template void ImmutableImpl::getFieldLayoutImpl(FieldLayout &) const;
    // The comparison takes the kind's own type, so an immutable object is compared with another
    // immutable one and not with a plain Object.
    template bool ImmutableImpl::tryEqualToImpl(const ObjectImmutableImpl &, bool &) const;
    template bool ImmutableImpl::equalTo(const ObjectImmutableImpl &) const;
    template StorageClass ImmutableImpl::recognizeType(Fixture &, bindings::TypeId, PyObject *) const;

}
