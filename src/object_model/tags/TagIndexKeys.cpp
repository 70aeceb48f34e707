/*
 * Resolves Python values to single short keys or to two-part long keys. getShortTag looks strings
 * up without inserting them, while tryAddShortTag and the calls built on it may add a string to
 * the pool and report that through inserted. The bool paired with a key says whether it can be
 * used as a short key in this prefix; getCompositeKey, addCompositeKey and addItemTag turn a false
 * into an exception. Those three paths also record newly inserted strings in m_new_string_tags,
 * which tryAddShortTag leaves to its caller.
 */
#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/tags/TagDef.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

// How the tag index turns each kind of tag argument into a key.
namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        python::PyTypeManager &types() { return PyToolkit::getTypeManager(); }

        // Being noreturn, it can end the switches below without a value to return. For the integer
        // 5 the text reads "Unable to interpret object of type: int as a tag".
        [[noreturn]] void refuseAsTag(PyObject *obj)
        {
            throwNow(THROWF(InputException) << "Unable to interpret object of type: " << PyToolkit::getTypeName(obj)
                                            << " as a tag");
        }

        // Unregistered types have no id: they are refused like unsupported ones.
        std::optional<bindings::TypeId> typeIdOf(PyObject *obj) { return types().tryGetTypeId(obj); }

        // Only the address part of the unique address becomes the key; the instance id is dropped.
        std::uint64_t memoAddressOf(PyObject *obj)
        {
            return UniqueAddress(PyToolkit::getMemoUniqueAddress(obj)).getAddress();
        }
    }

    // A fixture that can no longer be locked counts as read-only, so string tags are then looked
    // up and not inserted.
    bool TagIndex::isReadOnly() const
    {
        const swine_ptr<Fixture> fixture = m_fixture.try_lock();
        return !fixture || fixture->getAccessType() != AccessType::READ_WRITE;
    }

    // Compares prefixes by UUID, because an address alone does not tell which prefix an object
    // lives in.
    bool TagIndex::isOwnObject(ObjectPtr obj) const
    {
        return types().extractObjectFixture(obj)->getUUID() == m_fixture_uuid;
    }

    // A value that needs no migration gives its own UID. Otherwise the key is the UID of the
    // member that stands for it in this prefix, or 0 when there is none. A caller that passes
    // found also receives the Python object of the member the key was taken from.
    TagIndex::ShortTagT TagIndex::getShortTagFromEnumValue(ObjectPtr obj, python::py_object *found)
    {
        const EnumValue &value = reinterpret_cast<const python::PyEnumValue *>(obj)->ext();
        if (!m_enum_factory.isMigrateRequired(value)) {
            if (found) {
                *found = python::py_object::fromBorrowed(obj);
            }
            return value.getUID().asULong();
        }
        if (found) {
            *found = m_enum_factory.tryMigrateEnumLangValue(value);
            // No counterpart here: the caller sees an empty found together with key 0.
            if (!*found) {
                return 0;
            }
            // The UID is read from the migrated member, not from obj, whose UID belongs to another
            // enum.
            return reinterpret_cast<const python::PyEnumValue *>(found->get())->ext().getUID().asULong();
        }
        // Without found no Python object is needed, so the native value is migrated instead.
        const std::optional<EnumValue> migrated = m_enum_factory.tryMigrateEnumValue(value);
        return migrated ? migrated->getUID().asULong() : 0;
    }

    // Unlike an enum value, a repr has no UID to fall back on, so it is looked up in the factory
    // each time. A failed lookup gives key 0, and an empty found if one was asked for.
    TagIndex::ShortTagT TagIndex::getShortTagFromEnumValueRepr(ObjectPtr obj, python::py_object *found)
    {
        const EnumValueRepr &repr = reinterpret_cast<const python::PyEnumValueRepr *>(obj)->ext();
        if (found) {
            *found = m_enum_factory.tryGetEnumLangValue(repr);
            if (!*found) {
                return 0;
            }
            return reinterpret_cast<const python::PyEnumValue *>(found->get())->ext().getUID().asULong();
        }
        const std::optional<EnumValue> value = m_enum_factory.tryGetEnumValue(repr);
        return value ? value->getUID().asULong() : 0;
    }

    TagIndex::ShortTagT TagIndex::getShortTag(ObjectPtr obj, python::py_object *found)
    {
        const auto type_id = typeIdOf(obj);
        if (!type_id) {
            refuseAsTag(obj);
        }
        return getShortTag(*type_id, obj, found);
    }

    // Writes found just for enum values and their reprs; for the other kinds it stays as the
    // caller left it, so it must not be read as a result there.
    TagIndex::ShortTagT TagIndex::getShortTag(TypeId type_id, ObjectPtr obj, python::py_object *found)
    {
        switch (type_id) {
            case TypeId::STRING:
                // A string that is not in the pool gives 0.
                return PyToolkit::getTagFromString(obj, m_string_pool);
            case TypeId::MEMO_OBJECT:
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                // The owner is not checked: an object of another prefix gives its address too.
                // Callers that must tell the two apart use the flag of tryAddShortTag.
                return memoAddressOf(obj);
            case TypeId::TVX_ENUM_VALUE:
                return getShortTagFromEnumValue(obj, found);
            case TypeId::TVX_FIELD_DEF:
                // The field's key packs two 32-bit numbers: uid 0x11 and field 0x22 give
                // 0x1100000022.
                return types().extractFieldDef(obj).getKey();
            case TypeId::TVX_CLASS:
                return std::uint64_t(types().extractConstClass(obj).getAddress());
            case TypeId::TVX_ENUM_VALUE_REPR:
                return getShortTagFromEnumValueRepr(obj, found);
            case TypeId::TVX_TAG:
                return types().extractTag(obj).getAddress(m_class_factory);
            default:
                refuseAsTag(obj);
        }
    }

    // In a read-only prefix a string is usable only if the pool already holds it, and key 0
    // reports that it does not. That branch never writes inserted, so callers have to initialise
    // it to false.
    std::pair<TagIndex::ShortTagT, bool> TagIndex::addShortTagFromString(ObjectPtr obj, bool &inserted)
    {
        if (isReadOnly()) {
            const std::uint64_t key = PyToolkit::getTagFromString(obj, m_string_pool);
            return {key, key != 0};
        }
        return {PyToolkit::addTagFromString(obj, m_string_pool, inserted), true};
    }

    std::pair<TagIndex::ShortTagT, bool> TagIndex::tryAddShortTag(ObjectPtr obj, bool &inserted)
    {
        const auto type_id = typeIdOf(obj);
        if (!type_id) {
            refuseAsTag(obj);
        }
        return tryAddShortTag(*type_id, obj, inserted);
    }

    // Object and Tag keys come back even when they are foreign; only the flag turns false, and the
    // caller decides whether that is an error. An EnumValueRepr is refused here although
    // getShortTag accepts it.
    std::pair<TagIndex::ShortTagT, bool> TagIndex::tryAddShortTag(TypeId type_id, ObjectPtr obj, bool &inserted)
    {
        switch (type_id) {
            case TypeId::STRING:
                return addShortTagFromString(obj, inserted);
            case TypeId::MEMO_OBJECT:
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                return {memoAddressOf(obj), isOwnObject(obj)};
            case TypeId::TVX_ENUM_VALUE:
            case TypeId::TVX_FIELD_DEF:
            case TypeId::TVX_CLASS:
                return {getShortTag(type_id, obj), true};
            case TypeId::TVX_TAG: {
                // The address is a short key only in the prefix the tag names; elsewhere it needs
                // the UUID beside it to be unambiguous.
                const auto [uuid, address] = types().extractTag(obj).getLongAddress(m_class_factory);
                return {address, uuid == m_fixture_uuid};
            }
            default:
                refuseAsTag(obj);
        }
    }

    // Narrower than what getShortTag accepts: classes and Tag objects answer false, so a pair such
    // as (field, class) does not pass isLongTag.
    bool TagIndex::isShortTag(TypeId type_id)
    {
        switch (type_id) {
            case TypeId::STRING:
            case TypeId::MEMO_OBJECT:
            case TypeId::TVX_ENUM_VALUE:
            case TypeId::TVX_FIELD_DEF:
            case TypeId::TVX_ENUM_VALUE_REPR:
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                return true;
            default:
                return false;
        }
    }

    // An unregistered type answers false here, where getShortTag would throw.
    bool TagIndex::isShortTag(ObjectPtr obj) const
    {
        const auto type_id = typeIdOf(obj);
        return type_id && isShortTag(*type_id);
    }

    bool TagIndex::isScopeIdentifier(ObjectPtr obj) const { return python::PyFieldDef_Check(obj); }

    bool TagIndex::isLongTag(ObjectPtr obj) const
    {
        // A string is itself a sequence, so 'ab' would pass the length test if strings were not
        // ruled out first.
        if (PyToolkit::isString(obj) || !PyToolkit::isSequence(obj) || PySequence_Size(obj) != 2) {
            // PySequence_Size returns -1 with a Python error set when it fails; left pending, the
            // error would surface in a later, unrelated call.
            PyErr_Clear();
            return false;
        }
        const auto first = PyToolkit::getItem(obj, 0);
        const auto second = PyToolkit::getItem(obj, 1);
        // Order matters: (field, 'x') is a scoped tag, ('x', field) is not. (field, field) is one,
        // since a field def is also a short tag.
        return isScopeIdentifier(first.get()) && isShortTag(second.get());
    }

    // The answer depends on the index asked: the same Tag is short in the prefix whose UUID it
    // carries and long in the others.
    bool TagIndex::isLongTag(TypeId type_id, ObjectPtr obj)
    {
        // Resolved first: an unresolved type's tag (UUID 0) is resolved here, in
        // this prefix, as adding it was.
        return type_id == TypeId::TVX_TAG &&
               types().extractTag(obj).getLongAddress(m_class_factory).first != m_fixture_uuid;
    }

    // Position decides meaning: the first item fills the scope half of the key and the second the
    // tag half. At most two items are read, and with fewer the remaining half keeps what the
    // LongTagT constructor put there.
    TagIndex::LongTagT TagIndex::makeLongTagFromSequence(ObjectPtr obj, ShortTagT (TagIndex::*convert)(ObjectPtr))
    {
        LongTagT key;
        const auto iterator = PyToolkit::getIterator(obj);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto item = PyToolkit::next(iterator.get());
            if (!item) {
                break;
            }
            key.m_data[i] = std::uint64_t((this->*convert)(item.get()));
        }
        return key;
    }

    TagIndex::LongTagT TagIndex::getLongTag(ObjectPtr obj)
    {
        const auto type_id = typeIdOf(obj);
        // An empty type_id compares unequal to every id, so an unregistered type falls through to
        // the iterable check and is not refused here.
        if (type_id == TypeId::MEMO_OBJECT || type_id == TypeId::MEMO_IMMUTABLE_OBJECT) {
            return LongTagT(types().extractObjectFixture(obj)->getUUID(), memoAddressOf(obj));
        }
        if (type_id == TypeId::TVX_TAG) {
            const auto [uuid, address] = types().extractTag(obj).getLongAddress(m_class_factory);
            return LongTagT(uuid, address);
        }
        // Strings are iterable as well; without this test 'ab' would be read as the pair 'a' and
        // 'b'.
        if (PyToolkit::isString(obj) || !PyToolkit::isIterable(obj)) {
            throwNow(THROWF(InputException) << "Invalid argument (iterable expected)");
        }
        return makeLongTagFromSequence(obj, &TagIndex::lookupShortTag);
    }

    // Reports a type it cannot handle as {0, false} where tryAddShortTag would throw. Despite the
    // lookup-like name it can change the pool: in a writable prefix an unknown string is inserted.
    std::pair<TagIndex::ShortTagT, bool> TagIndex::tryGetCompositeKey(ObjectPtr obj)
    {
        const auto type_id = typeIdOf(obj);
        if (!type_id) {
            return {0, false};
        }
        switch (*type_id) {
            case TypeId::STRING:
            case TypeId::TVX_ENUM_VALUE:
            case TypeId::TVX_FIELD_DEF:
            case TypeId::TVX_CLASS: {
                bool inserted = false;
                const auto result = tryAddShortTag(*type_id, obj, inserted);
                if (inserted && result.second) {
                    m_new_string_tags.insert(result.first);
                }
                return result;
            }
            case TypeId::MEMO_OBJECT:
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                return {memoAddressOf(obj), isOwnObject(obj)};
            case TypeId::TVX_ENUM_VALUE_REPR:
                // Handled apart from the other enum case because tryAddShortTag refuses reprs.
                return {getShortTag(*type_id, obj), true};
            case TypeId::TVX_TAG: {
                const auto [uuid, address] = types().extractTag(obj).getLongAddress(m_class_factory);
                return {address, uuid == m_fixture_uuid};
            }
            default:
                return {0, false};
        }
    }

    // A foreign object and an unsupported type end in the same error, since both arrive as a false
    // flag: the integer 5 also reads "Unable to resolve foreign composite tag key".
    TagIndex::ShortTagT TagIndex::getCompositeKey(ObjectPtr obj)
    {
        const auto [key, ok] = tryGetCompositeKey(obj);
        if (!ok) {
            throwNow(THROWF(InputException) << "Unable to resolve foreign composite tag key");
        }
        return key;
    }

    // Stricter than getCompositeKey about types: it goes straight to tryAddShortTag, so an
    // unsupported type or an EnumValueRepr throws from there with its type name.
    TagIndex::ShortTagT TagIndex::addCompositeKey(ObjectPtr obj)
    {
        // Has to start as false, because most branches of tryAddShortTag never write it.
        bool inserted = false;
        const auto [key, ok] = tryAddShortTag(obj, inserted);
        if (!ok) {
            throwNow(THROWF(InputException) << "Unable to add foreign composite tag");
        }
        if (inserted) {
            m_new_string_tags.insert(key);
        }
        return key;
    }

    // Same steps as addCompositeKey; what differs is the text for a foreign tag.
    TagIndex::ShortTagT TagIndex::addItemTag(ObjectPtr obj)
    {
        bool inserted = false;
        const auto [key, ok] = tryAddShortTag(obj, inserted);
        if (!ok) {
            throwNow(THROWF(InputException) << "Unable to add foreign tag");
        }
        if (inserted) {
            m_new_string_tags.insert(key);
        }
        return key;
    }

}
