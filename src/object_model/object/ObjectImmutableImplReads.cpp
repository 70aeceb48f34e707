/*
 * Looks a field up from the cheapest source to the dearest: the values this handle has already
 * decoded, then the common value tables, then the inline items of the field map. A value that is
 * found is remembered under its member and the record's address, which works because the record
 * does not change once written. Before the record exists nothing is remembered, and inline
 * candidates come from the open initializer. Embedded records go through a separate static lookup
 * that has no such memory.
 */
#include <Python.h>

#include <set>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/MemberReads.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/ObjectImplBaseDetail.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"

// Reads of immutable instances: fields across the value tables, the field map
// and (before the record exists) the initializer; fields of embedded records;
// member names; embedded records by offset.
namespace tvx::object_model
{

    using python::PyToolkit;
    using namespace object_impl_detail;

    namespace
    {
        // The slot is the low 26 bits of the index; higher bits are dropped, so an index of
        // 0x4000005 gives slot 5. The column is the field's offset.
        std::pair<std::uint32_t, std::uint32_t> slotAndColumn(FieldID field_id)
        {
            return {field_id.getIndex() & 0x3FFFFFF, field_id.getOffset()};
        }

        // Picks out the kinds that can contain further values and so are unloaded with the fixture
        // and the root.
        bool isEmbeddedPayload(StorageClass kind)
        {
            return kind == StorageClass::EMBEDDED_TUPLE || kind == StorageClass::EMBEDDED_SET ||
                   kind == StorageClass::EMBEDDED_DICT || kind == StorageClass::EMBEDDED_OBJECT;
        }

        // The slot of a field-map key: kind 253, or the low 32 bits of kind 4.
        std::optional<std::uint32_t> keySlot(const o_tuple_item &key)
        {
            // For example, a 64-bit key of 0x100000007 gives slot 7. Any other kind gives no slot,
            // and getMembersImpl then skips that pair.
            switch (key.itemKind()) {
                case StorageClass::PACKED_INT32: return key.packedIntPayload();
                case StorageClass::INT64: return static_cast<std::uint32_t>(key.uint64Payload());
                default: return std::nullopt;
            }
        }
    }

    // Finds the field map once per address and keeps its distance from the record's start instead
    // of a pointer, so the result holds even if the record is mapped elsewhere. A map 64 bytes in
    // is stored as 64 and added to the current start on each call. The record must exist;
    // tryGetEmbeddedField makes sure of that first.
    const o_dict &ObjectImmutableImpl::fieldMap() const
    {
        const auto *record = reinterpret_cast<const std::byte *>(getData());
        if (m_field_map_address != getAddress()) {
            const auto *map = reinterpret_cast<const std::byte *>(&getData()->field_map());
            m_field_map_offset = static_cast<std::uint32_t>(map - record);
            m_field_map_address = getAddress();
        }
        return *reinterpret_cast<const o_dict *>(record + m_field_map_offset);
    }

    ObjectImmutableImpl::ObjectSharedPtr ObjectImmutableImpl::tryGetRead(const std::pair<MemberID, bool> &field) const
    {
        // Without a record the values may still be reassigned in the initializer, so nothing is
        // served from memory then, nor for a dead instance or an unresolved field.
        if (field.first.isEmpty() || isNull() || isDead()) {
            return {};
        }
        // The memory keeps its own reference, so the caller is given a new one.
        return ObjectSharedPtr::fromBorrowed(m_reads.find(MemberReads::keyOf(field.first), getAddress(), 0));
    }

    void ObjectImmutableImpl::rememberRead(const std::pair<MemberID, bool> &field, PyObject *value) const
    {
        // The conditions, the key and the epoch of 0 must match those in tryGetRead, or a
        // remembered value would not be found again.
        if (field.first.isEmpty() || isNull() || isDead()) {
            return;
        }
        m_reads.remember(MemberReads::keyOf(field.first), getAddress(), 0, value);
    }

    void ObjectImmutableImpl::forgetReads() const { m_reads.forget(); }

    void ObjectImmutableImpl::detach() const
    {
        // The epoch is fixed at 0, so nothing in the key would mark the old values as stale after
        // a detach; they have to be cleared outright.
        forgetReads();
        ObjectImplBase::detach();
    }

    ObjectImmutableImpl::ObjectSharedPtr ObjectImmutableImpl::tryGet(const std::pair<MemberID, bool> &field,
                                                                     bool *flag) const
    {
        // Placeholders are never remembered, so a hit can report the flag as false.
        if (auto read = tryGetRead(field)) {
            if (flag) {
                *flag = false;
            }
            return read;
        }
        bool placeholder = false;
        ObjectSharedPtr common = ObjectImplBase::tryGet(field, &placeholder);
        // A placeholder from the tables does not end the search: it is kept aside, and an inline
        // value found below takes precedence over it.
        if (common && !placeholder) {
            if (flag) {
                *flag = false;
            }
            rememberRead(field, common.get());
            return common;
        }
        if (!field.first.isEmpty()) {
            // Locations are tried in order and the first with an inline value wins.
            for (const auto &location : field.first) {
                if (auto value = tryGetEmbeddedField({location.first, location.second})) {
                    if (flag) {
                        *flag = false;
                    }
                    rememberRead(field, value.get());
                    return value;
                }
            }
        }
        // Only a placeholder or nothing gets this far. When nothing was found, the caller's flag
        // is left as it was.
        if (common && flag) {
            *flag = placeholder;
        }
        return common;
    }

    ObjectImmutableImpl::ObjectSharedPtr ObjectImmutableImpl::tryGet(const char *name, bool *flag) const
    {
        return tryGet(findField(name), flag);
    }

    ObjectImmutableImpl::ObjectSharedPtr ObjectImmutableImpl::get(const char *name) const
    {
        if (isDropped()) {
            throwNow(THROWF(InputException) << "Object is no longer accessible");
        }
        // No flag is asked for, so a placeholder is returned here like any other value.
        auto value = tryGet(name, nullptr);
        if (!value) {
            throwNow(THROWF(InputException) << "Attribute not found: " << name);
        }
        return value;
    }

    ObjectImmutableImpl::ObjectSharedPtr
    ObjectImmutableImpl::tryGetEmbeddedField(std::pair<FieldID, unsigned> location) const
    {
        // The field map is keyed by slot alone and holds whole values, so a location with a
        // non-zero second part cannot be in it.
        if (location.first.isNull() || location.second != 0) {
            return {};
        }
        const auto [slot, column] = slotAndColumn(location.first);
        if (isNull()) {
            // Before the record exists the waiting language value itself is returned, with nothing
            // decoded. A missing initializer, or one of another kind, means not found.
            auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(findInitializer());
            python::py_object value;
            if (initializer && initializer->tryGetObjectAt({slot, column}, value)) {
                return value;
            }
            return {};
        }
        const o_tuple_item *item = fieldMap().get(o_tuple_item::Element::integer(slot));
        if (!item) {
            return {};
        }
        // The item lies whole in the record, checked when it was opened.
        const auto *begin = reinterpret_cast<const std::byte *>(item);
        if (!isEmbeddedPayload(item->itemKind())) {
            // Texts and bytes need neither the fixture nor the root.
            return PyToolkit::unloadEmbeddedInstance({}, nullptr, begin, item->sizeOf());
        }
        auto fixture = getFixture();
        PyObject *root = m_lang_object;
        // Declared outside the branch so that a root taken from the cache stays alive until the
        // unload below has finished.
        python::shared_py_object<PyObject *, true> cached;
        if (!root) {
            cached = fixture->getLangCache().get(getAddress());
            root = cached.get();
        }
        return PyToolkit::unloadEmbeddedInstance(fixture, root, begin, item->sizeOf());
    }

    ObjectImmutableImpl::ObjectSharedPtr
    ObjectImmutableImpl::tryGetEmbeddedField(swine_ptr<Fixture> &fixture, PyObject *root,
                                             const o_embedded_object &embedded, std::pair<FieldID, unsigned> location,
                                             FlagSet<AccessOptions> access_mode)
    {
        if (location.first.isNull()) {
            return {};
        }
        const auto [slot, column] = slotAndColumn(location.first);
        // Fixed values are tried before the check on the location's second part, because they can
        // be read for any such value; only the inline lookup further down requires 0.
        if (const auto fixed = embedded.fixedValue(slot, column)) {
            return unloadMember<PyToolkit>(fixture, fixed->m_storageClass, fixed->m_value, 0,
                                           memberAccess(access_mode));
        }
        if (location.second != 0) {
            return {};
        }
        const o_tuple_item *item = embedded.variableValue(slot);
        if (!item) {
            return {};
        }
        return PyToolkit::unloadEmbeddedInstance(fixture, root, reinterpret_cast<const std::byte *>(item),
                                                 item->sizeOf());
    }

    void ObjectImmutableImpl::getMembersImpl(std::unordered_set<std::string> &names) const
    {
        if (!isNull()) {
            ObjectImplBase::getMembersImpl(names);
            Class *type = m_class.get();
            // The handle may have a record without its class being set, in which case the class
            // comes from the initializer.
            if (!type) {
                type = getInitializer().getClass();
            }
            for (const o_dict_pair &pair : getData()->field_map()) {
                // The common part does not cover inline values, so their slots are turned back
                // into names here. Names go into a set, so one that was already added does no
                // harm.
                if (const auto slot = keySlot(pair.key())) {
                    names.insert(type->getMember(FieldID::fromPosition(*slot, 0)).m_name);
                }
            }
            return;
        }
        auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(findInitializer());
        if (!initializer) {
            return;
        }
        const Class &type = *initializer->getClassPtr();
        PosVT::Data data;
        std::uint32_t first_index = 0;
        const auto [begin, end] = initializer->getData(data, first_index);
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Positions in the run are relative to its first slot: with first_index 4, the third
            // value belongs to slot 6.
            getMembersFrom(type, first_index + static_cast<std::uint32_t>(i), data.m_types[i], data.m_values[i], names);
        }
        for (const XValue *x = begin; x != end; ++x) {
            getMembersFrom(type, x->getIndex(), x->storageClass(), x->value(), names);
        }
        // Entries are replayed in order, so the last one for a slot decides. A value in slot 3
        // followed by a deletion of slot 3 leaves it out, and a later value puts it back.
        std::set<std::uint32_t> slots;
        for (const auto &entry : initializer->objects()) {
            if (entry.m_location.second != 0) {
                continue;
            }
            if (entry.m_object && entry.m_storage_class != StorageClass::DELETED) {
                slots.insert(entry.m_location.first);
            } else {
                slots.erase(entry.m_location.first);
            }
        }
        for (const std::uint32_t slot : slots) {
            names.insert(type.getMember(FieldID::fromPosition(slot, 0)).m_name);
        }
    }

    const o_embedded_object &ObjectImmutableImpl::getEmbeddedObjectAtOffset(std::uint64_t offset) const
    {
        // The index is checked before the cast, because an offset it does not list could point
        // into the middle of other data, which would then be read as an embedded object.
        if (isNull() || !getData()->getOffsetIndex().contains(offset)) {
            throwNow(THROWF(BadAddressException) << "Invalid embedded immutable object offset: " << offset);
        }
        return *reinterpret_cast<const o_embedded_object *>(reinterpret_cast<const std::byte *>(getData()) + offset);
    }

    ObjectImmutableImpl::ObjectSharedPtr ObjectImmutableImpl::getEmbeddedInstanceAtOffset(std::uint64_t offset) const
    {
        auto fixture = getFixture();
        // Uses only the handle's own language object and does not look in the cache, so without
        // one the view is refused. An unlisted offset throws before any view is made.
        return makeEmbeddedObjectView(fixture, m_lang_object, getEmbeddedObjectAtOffset(offset));
    }

}
