#include "object_model/object/Object.hpp"

#include <Python.h>
#include <cxxabi.h>

#include <cstring>
#include <new>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/object/IndexVT.hpp"
#include "object_model/object/KV_Index.hpp"
#include "object_model/object/ObjectKept.hpp"
#include "object_model/object/ObjectImplBaseDetail.hpp"
#include "object_model/object/PlainValue.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;
    using namespace object_impl_detail;

    namespace
    {
        constexpr Value presentBit(std::uint32_t column) { return Value(1) << (3 * column + 2); }
        constexpr Value codeMask(std::uint32_t column) { return Value(3) << (3 * column); }

        // The cell of a packed field, its present bit set.
        Value packedCell(std::uint32_t column, Value code) { return ((code & 3) << (3 * column)) | presentBit(column); }

        // The code into the field's cell of a slot word; the other cells stay.
        Value withCell(Value word, std::uint32_t column, Value code)
        {
            return packedCell(column, code) | (word & ~codeMask(column));
        }

        // The index entry of a field's value: the whole value, or its cell.
        XValue kvItem(FieldID field_id, std::uint32_t fidelity, StorageClass storage_class, Value value)
        {
            if (fidelity == 0) {
                return XValue(field_id.getIndex(), storage_class, value);
            }
            return XValue(field_id.getIndex(), storage_class, packedCell(field_id.getOffset(), value));
        }

        [[noreturn]] void throwAttributeNotFound(const char *name)
        {
            throwNow(THROWF(InputException) << "Attribute not found: " << name);
        }

        // The values whose member is the word itself, made without allocating or
        // running code (a float or int subclass is read without its methods).
        bool heldInWord(bindings::TypeId type_id, PyObject *value)
        {
            using bindings::TypeId;
            if (type_id == TypeId::INT) {
                // One too wide for the word is refused while it is made.
                int overflow = 0;
                return PyLong_Check(value) && (PyLong_AsLongLongAndOverflow(value, &overflow), overflow == 0);
            }
            return type_id == TypeId::NONE || type_id == TypeId::FLOAT || type_id == TypeId::BOOLEAN;
        }

        [[noreturn]] void throwKVAttributeNotFound() { throwNow(THROWF(InputException) << "Attribute not found"); }

        std::vector<XValue> entriesOf(const KV_Index &index)
        {
            std::vector<XValue> entries(index.size());
            entries.resize(index.copyAll(entries.data()));
            return entries;
        }
    }

    void Object::KV_IndexDeleter::operator()(KV_Index *index) const { delete index; }

    Object::~Object()
    {
        // The collector may drop the record here, which reads the index.
        releaseHandle();
    }

    bool Object::isSingleton() const { return getType().isSingleton(); }

    // ---- construction ----

    void Object::setPreInit(const char *name, PyObject *value) const
    {
        setPreInit(name, value ? PyToolkit::getTypeManager().getTypeId(value) : bindings::TypeId::NONE, value);
    }

    void Object::removePreInit(const char *name) const
    {
        staleReads();
        ObjectImplBase::removePreInit(name);
    }

    void Object::postInit(FixtureLock &lock)
    {
        ObjectImplBase::postInit(lock);
        m_reads.adopt(vtypeless::getAddress(), lock->getReadsEpoch());
    }

    // ---- reads ----

    namespace
    {
        // Decoded into a plain value without running any code.
        bool isPlainStorage(StorageClass storage_class)
        {
            switch (storage_class) {
            case StorageClass::NONE:
            case StorageClass::INT64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::BOOLEAN:
            case StorageClass::PACK_2:
            case StorageClass::STRING_REF:
                return true;
            default:
                return false;
            }
        }

        // What tryGetMember finds when the positional table holds the field's
        // locations up to the one found (which it then answers alone): that
        // location's FieldID and entry; else 0, for the full lookup to answer.
        // Inlined into the first read and its read-ahead.
        inline std::uint32_t findInPos(const PosVT::View &pos, const MemberID &member_id, Object::Member &member)
        {
            if (member_id.isEmpty()) {
                return 0;
            }
            for (const auto &[field_id, fidelity] : member_id) {
                const std::uint32_t slot = field_id.getIndex() & 0x3FFFFFF;
                // A location past the table is the full lookup's to answer.
                if (slot < pos.m_first || slot - pos.m_first >= pos.m_size) {
                    return 0;
                }
                const std::uint32_t at = slot - pos.m_first;
                member = {pos.m_types[at], pos.value(at)};
                // Whether the location holds a value, as the full lookup tells it.
                if (member.first == StorageClass::DELETED) {
                    continue;
                }
                if (fidelity == 0) {
                    if (member.first != StorageClass::UNDEFINED) {
                        return field_id.getValue();
                    }
                    continue;
                }
                // A packed cell: its present bit set, and not the deleted code 3.
                const std::uint32_t shift = 3 * field_id.getOffset();
                if (((member.second >> (shift + 2)) & 1) != 0 && ((member.second >> shift) & 3) != 3) {
                    return field_id.getValue();
                }
            }
            return 0;
        }
    }

    Object::ObjectSharedPtr Object::tryGet(const char *name, bool *defaulted) const
    {
        return tryGet(findField(name), defaulted);
    }

    Object::ObjectSharedPtr Object::tryGet(const std::pair<MemberID, bool> &field, bool *defaulted) const
    {
        if (PyObject *kept = tryGetKept(field)) {
            if (defaulted) {
                *defaulted = false;
            }
            return ObjectSharedPtr(kept);
        }
        return tryGetUnkept(field, defaulted);
    }

    Object::ObjectSharedPtr Object::tryGetUnkept(const std::pair<MemberID, bool> &field, bool *defaulted) const
    {
        if (isNull() || field.first.isEmpty() || isDead()) {
            return ObjectImplBase::tryGet(field, defaulted);
        }
        requireLiveFixture();
        // Both taken before the read, which may run code: the epoch (a value read
        // across a refresh is kept for the epoch it left, never found) and the key
        // (the field may lie in a table that code changes).
        const std::uint64_t epoch = static_cast<const Fixture &>(*getMemspacePtr()).getReadsEpoch();
        const std::uint32_t key = MemberReads::keyOf(field.first);
        const std::uint64_t address = vtypeless::getAddress();
        const bool first = !m_reads.keepsFor(address, epoch);
        if (first && m_reads.empty()) {
            if (const Class *type = tryGetResolvedClass()) {
                if (auto value = readFirst(*type, field, key, address, epoch)) {
                    if (defaulted) {
                        *defaulted = false;
                    }
                    return value;
                }
            }
        }
        bool was_defaulted = false;
        auto value = readLive(field, &was_defaulted);
        if (defaulted) {
            *defaulted = was_defaulted;
        }
        if (value && !was_defaulted && m_reads.remember(key, address, epoch, value.get())) {
            if (const Class *type = tryGetResolvedClass()) {
                // A field the read-ahead found listed needs no note.
                std::size_t count = 0;
                const auto *fields = first ? type->takeReadAheadFields(count) : nullptr;
                if (!(fields && readAhead(fields, count, key, address, epoch))) {
                    type->noteReadField(field);
                }
            }
        }
        return value;
    }

    Object::ObjectSharedPtr Object::readLive(const std::pair<MemberID, bool> &field, bool *defaulted) const
    {
        // A member the positional table answers for is unloaded from its entry, as
        // tryGetLive would unload it; any other takes the full lookup.
        Member member {StorageClass::UNDEFINED, 0};
        const std::uint32_t found = findInPos(PosVT::View(getData()->pos_vt()), field.first, member);
        if (found != 0) {
            *defaulted = false;
            return unloadFound(found, member);
        }
        return tryGetLive(field, defaulted);
    }

    Object::ObjectSharedPtr Object::readFirst(const Class &type, const std::pair<MemberID, bool> &field,
                                              std::uint32_t key, std::uint64_t address, std::uint64_t epoch) const
    {
        // The positional member of a plain kind only: any other takes the road
        // of readLive and remember, which decides as before.
        const PosVT::View pos(getData()->pos_vt());
        Member member {StorageClass::UNDEFINED, 0};
        const std::uint32_t found = findInPos(pos, field.first, member);
        if (found == 0 || !isPlainStorage(member.first)) {
            return {};
        }
        // As readLive unloads it; a failure is its own read's.
        auto value = unloadFound(found, member);
        if (!isPlainObject(value.get())) {
            return value;
        }
        // remember's work on a handle keeping nothing: no release, no search.
        m_reads.keepFirst(key, address, epoch, Py_NewRef(value.get()));
        std::size_t count = 0;
        const auto *fields = type.takeReadAheadFields(count);
        if (!(fields && readAhead(fields, count, key, address, epoch))) {
            type.noteReadField(field);
        }
        return value;
    }

    bool Object::readAhead(const std::pair<MemberID, bool> *fields, std::size_t count, std::uint32_t read_key,
                           std::uint64_t address, std::uint64_t epoch) const
    {
        // An error pending belongs to the caller: none of ours may be taken for it.
        if (PyErr_Occurred()) {
            return false;
        }
        bool listed = false;
        try {
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t key = MemberReads::keyOf(fields[i].first);
                if (key == read_key) {
                    listed = true;
                    continue;
                }
                if (!m_reads.hasRoomInPlace() || m_reads.find(key, address, epoch)) {
                    continue;
                }
                Member member {StorageClass::UNDEFINED, 0};
                // The table is viewed anew for each field: unloading a text maps
                // its record, which may retire the mapping the view lay in.
                std::uint32_t found = findInPos(PosVT::View(getData()->pos_vt()), fields[i].first, member);
                if (found == 0) {
                    found = tryGetMember(fields[i], member, nullptr);
                }
                if (found == 0 || !isPlainStorage(member.first)) {
                    continue;
                }
                auto value = unloadFound(found, member);
                if (isPlainObject(value.get())) {
                    m_reads.keepInPlace(key, value.steal());
                }
            }
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // The field's own read meets the failure again and reports it.
            PyErr_Clear();
            return false;
        }
        return listed;
    }

    // ---- places ----

    Object::Place Object::placeOf(const void *table) const
    {
        const o_object &record = *getData();
        if (table == &record.pos_vt()) {
            return Place::POS_VT;
        }
        if (table == &indexVT(record)) {
            return Place::INDEX_VT;
        }
        return Place::KV_INDEX;
    }

    const void *Object::tableOf(Place place) const
    {
        // A write mapping may move the record: tables are named by the current one.
        const o_object &record = *getData();
        switch (place) {
        case Place::POS_VT:
            return &record.pos_vt();
        case Place::INDEX_VT:
            return &indexVT(record);
        default:
            return nullptr;
        }
    }

    const Object::Layout &Object::measureLayout(const o_object &record) const
    {
        const std::uint64_t address = vtypeless::getAddress();
        const auto *start = reinterpret_cast<const std::byte *>(&record);
        const PosVT &pos_vt = record.pos_vt();
        const std::uint64_t page_size = vtypeless::getMemspace().getPageSize();
        Layout layout;
        const IndexVT &index_vt = record.index_vt();
        layout.m_index_vt_offset = static_cast<std::uint32_t>(reinterpret_cast<const std::byte *>(&index_vt) - start);
        // The IndexVT is the record's last part: its end is the record's, with no
        // second walk of the header and the PosVT (their versions were checked
        // when the record was opened or made, and a record keeps them).
        const std::uint64_t size = layout.m_index_vt_offset + index_vt.sizeOf();
        layout.m_spans_pages = (address + size) / page_size != address / page_size;
        layout.m_pos_first = pos_vt.offset();
        layout.m_pos_size = static_cast<std::uint32_t>(pos_vt.size());
        layout.m_pos_items_offset =
            static_cast<std::uint32_t>(reinterpret_cast<const std::byte *>(pos_vt.types()) - start);
        layout.m_address = address;
        m_layout = layout;
        return m_layout;
    }

    const IndexVT &Object::indexVT(const o_object &record) const
    {
        const auto *start = reinterpret_cast<const std::byte *>(&record);
        return *reinterpret_cast<const IndexVT *>(start + layoutOf(record).m_index_vt_offset);
    }

    bool Object::findPos(const o_object &record, std::uint32_t slot, std::uint32_t &position) const
    {
        const Layout &layout = layoutOf(record);
        if (slot < layout.m_pos_first || slot - layout.m_pos_first >= layout.m_pos_size) {
            return false;
        }
        position = slot - layout.m_pos_first;
        return true;
    }

    Object::Member Object::posAt(const o_object &record, std::uint32_t position) const
    {
        // The PosVT's n storage-class bytes, then its n unaligned value words.
        const Layout &layout = layoutOf(record);
        const auto *items = reinterpret_cast<const std::byte *>(&record) + layout.m_pos_items_offset;
        Value value;
        std::memcpy(&value, items + layout.m_pos_size + std::size_t(position) * sizeof(Value), sizeof(Value));
        return {static_cast<StorageClass>(items[position]), value};
    }

    void Object::setPos(o_object &record, std::uint32_t position, StorageClass storage_class, Value value)
    {
        const Layout &layout = layoutOf(record);
        auto *items = reinterpret_cast<std::byte *>(&record) + layout.m_pos_items_offset;
        items[position] = static_cast<std::byte>(storage_class);
        std::memcpy(items + layout.m_pos_size + std::size_t(position) * sizeof(Value), &value, sizeof(Value));
    }

    void Object::requireRecord() const
    {
        if (isDropped()) {
            throwNow(THROWF(InputException) << "Object does not exist");
        }
        getAddress();
    }

    void Object::guardPages() const
    {
        if (layoutOf(*getData()).m_spans_pages) {
            _touch();
        }
    }

    void Object::closingTouch() const
    {
        // Only the index changed: nothing else marked the record modified.
        if (!(getFlags() & vtypeless::RESOURCE_WRITE)) {
            _touch();
        }
    }

    // ---- assignments ----

    void Object::set(FixtureLock &lock, const char *name, PyObject *value)
    {
        if (!value) {
            remove(lock, name);
            return;
        }
        set(lock, name, PyToolkit::getTypeManager().getTypeId(value), value);
    }

    void Object::set(FixtureLock &lock, const char *name, bindings::TypeId type_id, PyObject *value)
    {
        set(lock, name, type_id, value, nullptr);
    }

    void Object::set(FixtureLock &lock, const char *name, bindings::TypeId type_id, PyObject *value,
                     const std::pair<MemberID, bool> *known)
    {
        if (!value) {
            remove(lock, name);
            return;
        }
        requireRecord();
        // The lock holds the fixture for the call: no count of our own.
        swine_ptr<Fixture> &fixture = const_cast<swine_ptr<Fixture> &>(lock.getFixture());
        fixture->onUpdated();
        const StorageClass storage_class = recognizeType(*fixture, type_id, value);
        // Such a value is its word: making it cannot fail nor run code, so the
        // record is written below (a table's cell, or the closing touch) and is
        // mapped for that at once instead of for reading first. The closing touch
        // is then decided by what was mapped before and what the writes changed.
        const bool word_held = heldInWord(type_id, value);
        bool record_written = (getFlags() & vtypeless::RESOURCE_WRITE) != 0;
        // Any other value is made first: making it may run code, which may read
        // this instance (keeping the value being replaced) or assign it, this name
        // too. Its places are looked up after that code, so this value wins.
        Value word = 0;
        if (word_held) {
            modify();
        } else {
            word = createMember<PyToolkit>(fixture, type_id, storage_class, value, memberAccess(getAccessMode()));
            known = nullptr;
        }
        Class &type = getType();
        MemberID member_id;
        std::uint64_t names = 0;
        const std::uint32_t fidelity = getStorageFidelity(storage_class);
        FieldID existing;
        std::uint32_t existing_fidelity = 0;
        std::uint32_t position = 0;
        Place existing_place = Place::KV_INDEX;
        FieldID target;
        MemberID assigned;
        bool added = false;
        try {
            guardPages();
            member_id = known ? known->first : type.findField(name).first;
            // What findField answers for the name holds while the names stay as they are.
            names = type.getNamesStamp();
            if (!member_id.isEmpty()) {
                const Slot slot = tryGetMemberSlot(member_id, position);
                existing = slot.first.first;
                existing_fidelity = slot.first.second;
                existing_place = placeOf(slot.second);
                target = member_id.tryGet(fidelity);
            }
            assigned = member_id;
            added = target.isNull();
            if (added) {
                assigned = type.addField(name, fidelity);
                target = assigned.get(fidelity);
            }
        } catch (...) {
            if (!word_held) {
                unrefMember(fixture, storage_class, word);
            }
            throw;
        }
        if (word_held) {
            // Its word: making it cannot fail nor run code.
            word = createMember<PyToolkit>(fixture, type_id, storage_class, value, memberAccess(getAccessMode()));
        }
        m_placed = false;
        const bool assigning = m_assigning;
        m_assigning = true;
        const KV_Address kv_before = getData()->kvAddress();
        const std::uint8_t kv_form_before = getData()->getKVType();
        try {
            if (target == existing) {
                switch (existing_place) {
                case Place::POS_VT:
                case Place::INDEX_VT:
                    record_written = true;
                    writeTable(lock, existing_place, target, position, fidelity, storage_class, word, true, true);
                    break;
                default:
                    setKVIndexValue(fixture, target, fidelity, storage_class, word);
                    break;
                }
            } else {
                // The new place first: when it cannot be written, the old value stays.
                const auto [table, target_position] = tryGetLoc(target);
                record_written = record_written || table || (!existing.isNull() && existing_place != Place::KV_INDEX);
                addWithLoc(lock, target, table, target_position, fidelity, storage_class, word);
                if (!existing.isNull()) {
                    try {
                        unrefWithLoc(lock, existing, tableOf(existing_place), position, StorageClass::UNDEFINED,
                                     existing_fidelity);
                    } catch (...) {
                        // The old value's removal failed (a smaller index form is a new
                        // allocation): the new one leaves its place again, releasing
                        // its member, so that the old value is what the field holds.
                        unrefWithLoc(lock, target, table, target_position, StorageClass::UNDEFINED, fidelity);
                        throw;
                    }
                }
            }
        } catch (...) {
            m_assigning = assigning;
            // Part of the change may be written: nothing kept is trusted.
            staleReads();
            if (!m_placed) {
                unrefMember(fixture, storage_class, word);
            }
            throw;
        }
        m_assigning = assigning;
        keepAssigned(type, name, member_id, assigned, value, !added && type.namesUnchangedSince(names));
        if (!word_held) {
            closingTouch();
            return;
        }
        // The index's writers rewrite the record's reference to it when it moved.
        const o_object &record = *getData();
        if (!record_written && record.kvAddress() == kv_before && record.getKVType() == kv_form_before) {
            _touch();
        }
    }

    void Object::remove(FixtureLock &lock, const char *name)
    {
        requireRecord();
        guardPages();
        const MemberID member_id = getType().findField(name).first;
        if (member_id.isEmpty()) {
            throwAttributeNotFound(name);
        }
        std::uint32_t position = 0;
        const Slot slot = tryGetMemberSlot(member_id, position);
        if (slot.first.first.isNull()) {
            throwAttributeNotFound(name);
        }
        // A place that holds nothing (a tombstone, an empty slot) has nothing to
        // remove: releasing and unschema-ing its nothing would count a type twice.
        Member value;
        Flags flags {false, false};
        if (!tryFindMemberAt(slot.first, value, flags) || !flags.first) {
            throwAttributeNotFound(name);
        }
        const bool assigning = m_assigning;
        m_assigning = true;
        try {
            unrefWithLoc(lock, slot.first.first, slot.second, position, StorageClass::DELETED, slot.first.second);
        } catch (...) {
            m_assigning = assigning;
            staleReads();
            throw;
        }
        m_assigning = assigning;
        m_reads.forget(MemberReads::keyOf(member_id));
        if (!slot.second) {
            closingTouch();
        }
    }

    void Object::keepAssigned(const Class &type, const char *name, const MemberID &before,
                              const MemberID &assigned, PyObject *value, bool names_unchanged)
    {
        // Only the name's cells were written. Its value is kept under the first of
        // its locations, which an added location may have taken over; code run by
        // the conversion may have remapped the name as well, and then whatever it
        // kept is dropped.
        const MemberID now = names_unchanged ? before : type.findField(name).first;
        if (now.first() != assigned.first() || now.second() != assigned.second()) {
            staleReads();
            return;
        }
        if (!before.isEmpty()) {
            m_reads.forget(MemberReads::keyOf(before));
        }
        // A plain value reads back as an equal one of its type: the next read
        // hands out the one assigned, as it would hand out one it decoded.
        const std::uint32_t key = MemberReads::keyOf(now);
        const std::uint64_t epoch = static_cast<const Fixture &>(*getMemspacePtr()).getReadsEpoch();
        if (!m_reads.remember(key, vtypeless::getAddress(), epoch, value)) {
            m_reads.forget(key);
        }
    }

    void Object::setWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                            std::uint32_t fidelity, StorageClass storage_class, Value value)
    {
        staleUnlessAssigning();
        switch (placeOf(table)) {
        case Place::POS_VT:
            setPosVT(lock, field_id, position, fidelity, storage_class, value);
            break;
        case Place::INDEX_VT:
            setIndexVT(lock, field_id, position, fidelity, storage_class, value);
            break;
        default:
            setKVIndexValue(const_cast<swine_ptr<Fixture> &>(lock.getFixture()), field_id, fidelity, storage_class,
                            value);
            break;
        }
    }

    void Object::addWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                            std::uint32_t fidelity, StorageClass storage_class, Value value)
    {
        staleUnlessAssigning();
        switch (placeOf(table)) {
        case Place::POS_VT:
            addToPosVT(lock, field_id, position, fidelity, storage_class, value);
            break;
        case Place::INDEX_VT:
            addToIndexVT(lock, field_id, position, fidelity, storage_class, value);
            break;
        default:
            addToKVIndex(field_id, fidelity, storage_class, value);
            break;
        }
    }

    bool Object::tryUnrefWithLoc(FixtureLock &lock, FieldID field_id, const void *table, std::uint32_t position,
                                 StorageClass storage_class, std::uint32_t fidelity)
    {
        staleUnlessAssigning();
        if (!ObjectImplBase::tryUnrefWithLoc(lock, field_id, table, position, storage_class, fidelity)) {
            unrefKVIndexValue(const_cast<swine_ptr<Fixture> &>(lock.getFixture()), field_id, storage_class, fidelity);
        }
        return true;
    }

    void Object::writeTable(FixtureLock &lock, Place place, FieldID field_id, std::uint32_t position,
                            std::uint32_t fidelity, StorageClass storage_class, Value value, bool overwrite,
                            bool marked)
    {
        staleUnlessAssigning();
        o_object &record = modify();
        Member old;
        if (place == Place::POS_VT) {
            old = posAt(record, position);
        } else {
            const XValue &entry = record.index_vt().begin()[position];
            old = {entry.storageClass(), entry.value()};
        }
        auto write = [&](StorageClass sc, Value word) {
            if (place == Place::POS_VT) {
                setPos(record, position, sc, word);
            } else {
                record.index_vt().set(position, sc, word);
            }
            m_placed = true;
        };
        if (fidelity != 0) {
            const std::uint32_t column = field_id.getOffset();
            const auto old_type = getSchemaTypeId(storage_class, (old.second >> (3 * column)) & 3);
            write(storage_class, withCell(old.second, column, value));
            if (overwrite) {
                m_class->updateSchema(field_id, fidelity, old_type, getSchemaTypeId(storage_class, value));
            } else {
                m_class->addToSchema(field_id, fidelity, getSchemaTypeId(storage_class, value));
            }
            return;
        }
        if (!overwrite) {
            write(storage_class, value);
            m_class->addToSchema(field_id, 0, getSchemaTypeId(storage_class));
            return;
        }
        if (!marked) {
            lock->onUpdated();
        }
        unrefMember(const_cast<swine_ptr<Fixture> &>(lock.getFixture()), old.first, old.second);
        write(storage_class, value);
        m_class->updateSchema(field_id, 0, getSchemaTypeId(old.first), getSchemaTypeId(storage_class));
    }

    void Object::setPosVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                          StorageClass storage_class, Value value)
    {
        writeTable(lock, Place::POS_VT, field_id, position, fidelity, storage_class, value, true);
    }

    void Object::addToPosVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                            StorageClass storage_class, Value value)
    {
        writeTable(lock, Place::POS_VT, field_id, position, fidelity, storage_class, value, false);
    }

    void Object::setIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                            StorageClass storage_class, Value value)
    {
        writeTable(lock, Place::INDEX_VT, field_id, position, fidelity, storage_class, value, true);
    }

    void Object::addToIndexVT(FixtureLock &lock, FieldID field_id, std::uint32_t position, std::uint32_t fidelity,
                              StorageClass storage_class, Value value)
    {
        writeTable(lock, Place::INDEX_VT, field_id, position, fidelity, storage_class, value, false);
    }

    // ---- lookups ----

    bool Object::tryFindMemberAt(Location location, Member &value, Flags &flags) const
    {
        if (ObjectImplBase::tryFindMemberAt(location, value, flags)) {
            return true;
        }
        const KV_Index *index = tryGetKV_Index();
        if (!index) {
            return false;
        }
        XValue entry(location.first.getIndex(), StorageClass::UNDEFINED, 0);
        if (!index->findOne(entry)) {
            return false;
        }
        value = {entry.storageClass(), entry.value()};
        if (entry.storageClass() == StorageClass::DELETED) {
            flags = {false, true};
        } else if (location.second != 0) {
            flags = hasValueAt(entry.value(), location.second, location.first.getOffset());
        } else {
            flags = {entry.storageClass() != StorageClass::UNDEFINED, false};
        }
        return true;
    }

    bool Object::tryFindMemberSlot(Location location, std::uint32_t &position, Slot &found) const
    {
        // The base's table lookup, with the indexed table found through the
        // measured layout rather than a walk of the record.
        const FieldID field_id = location.first;
        const std::uint32_t slot = field_id.getIndex();
        const o_object &record = *getData();
        Member value {StorageClass::UNDEFINED, 0};
        const void *table = nullptr;
        if (findPos(record, slot, position)) {
            value = posAt(record, position);
            table = &record.pos_vt();
        } else if (const IndexVT &index_vt = indexVT(record); index_vt.find(slot, position)) {
            index_vt.find(slot, value);
            table = &index_vt;
        } else {
            const KV_Index *index = tryGetKV_Index();
            XValue entry(slot, StorageClass::UNDEFINED, 0);
            if (!index || !index->findOne(entry)) {
                return false;
            }
            value = {entry.storageClass(), entry.value()};
        }
        if (location.second != 0 && !slotExists(value.second, location.second, field_id.getOffset())) {
            return true;
        }
        found = {location, table};
        return true;
    }

    void Object::getFieldLayoutImpl(FieldLayout &layout) const
    {
        ObjectImplBase::getFieldLayoutImpl(layout);
        if (const KV_Index *index = tryGetKV_Index()) {
            for (const XValue &entry : entriesOf(*index)) {
                layout.m_kv_index_fields.emplace_back(entry.getIndex(), entry.storageClass());
            }
        }
    }

    void Object::getMembersImpl(std::unordered_set<std::string> &names) const
    {
        ObjectImplBase::getMembersImpl(names);
        if (isNull()) {
            return;
        }
        const KV_Index *index = tryGetKV_Index();
        if (!index) {
            return;
        }
        const Class &type = getType();
        for (const XValue &entry : entriesOf(*index)) {
            getMembersFrom(type, entry.getIndex(), entry.storageClass(), entry.value(), names);
        }
    }

    bool Object::forAllImpl(const XValueCallback &callback) const
    {
        if (!ObjectImplBase::forAllImpl(callback)) {
            return false;
        }
        const KV_Index *index = tryGetKV_Index();
        if (!index) {
            return true;
        }
        const Class &type = getType();
        // Copied out: a callback may change the object.
        for (const XValue &entry : entriesOf(*index)) {
            if (!holdsValue(entry.storageClass())) {
                continue;
            }
            if (entry.storageClass() == StorageClass::PACK_2) {
                if (!forAll(entry, callback)) {
                    return false;
                }
                continue;
            }
            if (!callback(type.getMember(FieldID::fromPosition(entry.getIndex(), 0)).m_name, entry, 0)) {
                return false;
            }
        }
        return true;
    }

    bool Object::tryEqualToImpl(const Object &other, bool &equal) const
    {
        if (ObjectImplBase::tryEqualToImpl(other, equal)) {
            return true;
        }
        if (vtypeless::getMemspace().getUUID() != other.vtypeless::getMemspace().getUUID() ||
            getUniqueAddress() != other.getUniqueAddress()) {
            return false;
        }
        // An index emptied by removals holds what no index holds.
        auto held = [](const KV_Index *index) { return index && index->size() > 0 ? index : nullptr; };
        equal = isEqual(held(tryGetKV_Index()), held(other.tryGetKV_Index()));
        return true;
    }

    // ---- end of life ----

    void Object::dropMembers(swine_ptr<Fixture> &fixture, Class &type) const
    {
        staleReads();
        ObjectImplBase::dropMembers(fixture, type);
        dropKV_Members(fixture, type);
        // The record goes: a later one at the same address is measured afresh.
        m_layout = Layout();
    }

    void Object::dropKV_Members(swine_ptr<Fixture> &fixture, Class &type) const
    {
        KV_Index *index = tryGetKV_Index();
        if (!index) {
            return;
        }
        for (const XValue &entry : entriesOf(*index)) {
            if (holdsValue(entry.storageClass())) {
                unrefMember(fixture, entry);
                type.removeFromSchema(entry);
            }
        }
        // The record goes next: the index's own storage goes with it.
        index->morphToEmpty();
        m_kv_index.reset();
    }

    void Object::unSingleton(FixtureLock &)
    {
        // An instance unlinked before holds no reference of its class; the class
        // may link another one by now.
        if (!isSingleton() || getType()->m_singleton_address != getUniqueAddress().getValue()) {
            return;
        }
        getType().unlinkSingleton();
        decRef(false);
    }

    void Object::dropInstance(FixtureLock &, bool unreferenced)
    {
        const UniqueAddress unique_address = getUniqueAddress();
        const std::uint32_t ext_refs = getExtRefs();
        destroy(unreferenced);
        releaseHandle();
        m_kv_index.reset();
        // Rebuilt in place: the language object holds the handle in its own memory.
        this->~Object();
        new (this) Object(tag_as_dropped(), unique_address, ext_refs);
    }

    void Object::commit() const
    {
        if (m_kv_index) {
            m_kv_index->commit();
        }
        ObjectImplBase::commit();
    }

    void Object::detach() const
    {
        staleReads();
        m_kv_index.reset();
        ObjectImplBase::detach();
    }

    void Object::detachRecord() const
    {
        staleReads();
        m_kv_index.reset();
        ObjectImplBase::detachRecord();
    }

    // ---- the key-value index ----

    bool Object::hasKV_Index() const { return m_kv_index || bool(getData()->kvAddress()); }

    KV_Index *Object::openKV_Index(const o_object &record) const
    {
        m_kv_index.reset(new KV_Index({&vtypeless::getMemspace(), record.kvAddress()},
                                      static_cast<bindex::type>(record.getKVType())));
        return m_kv_index.get();
    }

    KV_Index *Object::tryGetKV_Index() const
    {
        // The one-entry form is checked too: its address is its entry, so another
        // handle's change of the record shows there as well.
        const o_object &record = *getData();
        if (m_kv_index && m_kv_index->getAddress() == record.kvAddress()) {
            return m_kv_index.get();
        }
        if (record.kvAddress()) {
            return openKV_Index(record);
        }
        return m_kv_index.get();
    }

    void Object::syncKVIndexRef(const KV_Index &index)
    {
        const KV_Address address = index.getAddress();
        const auto form = static_cast<std::uint8_t>(index.getIndexType());
        const o_object &record = *getData();
        if (record.kvAddress() == address && record.getKVType() == form) {
            return;
        }
        modify().setKVAddress(address, form);
    }

    KV_Index *Object::addKV_First(const XValue &item)
    {
        if (KV_Index *index = tryGetKV_Index()) {
            return index;
        }
        m_kv_index.reset(new KV_Index(vtypeless::getMemspace(), item));
        m_placed = true;
        syncKVIndexRef(*m_kv_index);
        return nullptr;
    }

    void Object::addToKVIndex(FieldID field_id, std::uint32_t fidelity, StorageClass storage_class, Value value)
    {
        staleUnlessAssigning();
        const XValue item = kvItem(field_id, fidelity, storage_class, value);
        if (KV_Index *index = addKV_First(item)) {
            XValue old = item;
            if (fidelity != 0 && index->findOne(old)) {
                // Another packed field of the slot holds the entry: its cells stay.
                index->updateExisting(
                    XValue(item.getIndex(), storage_class, withCell(old.value(), field_id.getOffset(), value)));
            } else {
                index->insert(item);
            }
            m_placed = true;
            syncKVIndexRef(*index);
        }
        m_class->addToSchema(field_id, fidelity, getSchemaTypeId(storage_class, value));
    }

    void Object::setKVIndexValue(FieldID field_id, std::uint32_t fidelity, StorageClass storage_class, Value value)
    {
        auto fixture = getFixture();
        setKVIndexValue(fixture, field_id, fidelity, storage_class, value);
    }

    void Object::setKVIndexValue(swine_ptr<Fixture> &fixture, FieldID field_id, std::uint32_t fidelity,
                                 StorageClass storage_class, Value value)
    {
        staleUnlessAssigning();
        const XValue item = kvItem(field_id, fidelity, storage_class, value);
        KV_Index *index = addKV_First(item);
        if (!index) {
            m_class->addToSchema(field_id, fidelity, getSchemaTypeId(storage_class, value));
            return;
        }
        XValue old = item;
        if (!index->findOne(old)) {
            index->insert(item);
            m_placed = true;
            syncKVIndexRef(*index);
            m_class->addToSchema(field_id, fidelity, getSchemaTypeId(storage_class, value));
            return;
        }
        if (fidelity != 0) {
            const std::uint32_t column = field_id.getOffset();
            const auto old_type = getSchemaTypeId(old.storageClass(), (old.value() >> (3 * column)) & 3);
            index->updateExisting(XValue(item.getIndex(), storage_class, withCell(old.value(), column, value)));
            m_placed = true;
            syncKVIndexRef(*index);
            m_class->updateSchema(field_id, fidelity, old_type, getSchemaTypeId(storage_class, value));
            return;
        }
        index->updateExisting(item);
        m_placed = true;
        syncKVIndexRef(*index);
        fixture->onUpdated();
        unrefMember(fixture, old);
        m_class->updateSchema(field_id, 0, getSchemaTypeId(old.storageClass()), getSchemaTypeId(storage_class));
    }

    void Object::unrefKVIndexValue(FieldID field_id, StorageClass storage_class, std::uint32_t fidelity)
    {
        auto fixture = getFixture();
        unrefKVIndexValue(fixture, field_id, storage_class, fidelity);
    }

    void Object::unrefKVIndexValue(swine_ptr<Fixture> &fixture, FieldID field_id, StorageClass storage_class,
                                   std::uint32_t fidelity)
    {
        staleUnlessAssigning();
        KV_Index *index = tryGetKV_Index();
        if (!index) {
            throwKVAttributeNotFound();
        }
        XValue entry(field_id.getIndex(), StorageClass::UNDEFINED, 0);
        if (!index->findOne(entry)) {
            throwKVAttributeNotFound();
        }
        if (fidelity != 0) {
            const std::uint32_t column = field_id.getOffset();
            const Value word = entry.value();
            const auto old_type = getSchemaTypeId(entry.storageClass(), (word >> (3 * column)) & 3);
            Value next = word | codeMask(column) | presentBit(column);
            if (storage_class != StorageClass::DELETED) {
                if (!slotExists(word, fidelity, column)) {
                    return;
                }
                next = word & ~cellMask(column);
            }
            index->updateExisting(XValue(entry.getIndex(), entry.storageClass(), next));
            syncKVIndexRef(*index);
            m_class->removeFromSchema(field_id, fidelity, old_type);
            return;
        }
        fixture->onUpdated();
        // The entry goes first: a smaller form is a new allocation, and when it
        // cannot be made the entry still names its member.
        if (storage_class == StorageClass::DELETED) {
            index->updateExisting(XValue(entry.getIndex(), StorageClass::DELETED, entry.value()));
        } else {
            index->erase(entry);
        }
        syncKVIndexRef(*index);
        unrefMember(fixture, entry);
        m_class->removeFromSchema(field_id, 0, getSchemaTypeId(entry.storageClass()));
    }

}
