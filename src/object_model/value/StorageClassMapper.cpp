/*
 * Fills the tables that turn a language type id into a storage class and back, then settles the
 * final class of a memo reference against the prefix that will hold it. The constructor registers
 * the mappings one by one, and the tables grow as it goes. A caller gets a preliminary class from
 * the mapper; for an object reference it hands that class on with the target fixture and the
 * object, and the result may become an embedded or a long weak reference. An embedded object from
 * another prefix ends in an InputException.
 */
#include "object_model/value/StorageClassMapper.hpp"

#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    namespace
    {
        // Slots skipped by the growth hold fill, so a gap reads as unmapped: writing at 3 in a
        // table of one entry makes four slots and leaves 1 and 2 as fill.
        template <typename T> void setGrowing(std::vector<T> &table, std::size_t at, T value, T fill)
        {
            if (table.size() <= at) {
                table.resize(at + 1, fill);
            }
            table[at] = value;
        }
    }

    namespace
    {
        // Nothing reads this reference; its initialiser matters, as it runs the constructor during
        // static initialisation.
        [[maybe_unused]] const StorageClassMapper &built_at_load = StorageClassMapper::instance();
    }

    StorageClassMapper::StorageClassMapper()
    {
        using enum StorageClass;
        using T = TypeId;
        // Sets capacity alone; the size, which getTypeId checks against, still follows the highest
        // class registered.
        m_reverse.reserve(223);
        // The order matters: where two ids share a storage class, the later call
        // owns the reverse entry.
        addMapping(T::NONE, NONE);
        // Must follow the NONE mapping, because it replaces the packed slot that call has just
        // filled. In the other order, packed members would get NONE.
        addMapping(T::NONE, PACK_2);
        addMapping(T::STRING, STRING_REF);
        // POOLED_STRING and STR64 read back as a string, but no type id leads to them, so they get
        // a reverse entry alone.
        addReverseMapping(POOLED_STRING, T::STRING);
        addReverseMapping(STR64, T::STRING);
        addMapping(T::FLOAT, FP_NUMERIC64);
        addMapping(T::INT, INT64);
        addMapping(T::DATETIME, DATETIME);
        addMapping(T::DATETIME_TZ, DATETIME_TZ);
        addMapping(T::DATE, DATE);
        addMapping(T::TIME, TIME);
        addMapping(T::TIME_TZ, TIME_TZ);
        addMapping(T::DECIMAL, DECIMAL);
        addMapping(T::LIST, TVX_LIST);
        addMapping(T::DICT, TVX_DICT);
        addMapping(T::SET, TVX_SET);
        addMapping(T::TUPLE, TVX_TUPLE);
        addMapping(T::BYTES, TVX_BYTES);
        addMapping(T::MEMO_OBJECT, OBJECT_REF);
        addMapping(T::TVX_CLASS, TVX_CLASS);
        // Takes over the reverse entry written just above, so TVX_CLASS reads back as MEMO_TYPE.
        addMapping(T::MEMO_TYPE, TVX_CLASS);
        addMapping(T::TVX_LIST, TVX_LIST);
        addMapping(T::TVX_DICT, TVX_DICT);
        addMapping(T::TVX_SET, TVX_SET);
        addMapping(T::TVX_WEAK_SET, TVX_WEAK_SET);
        addMapping(T::TVX_TUPLE, TVX_TUPLE);
        addMapping(T::TVX_INDEX, TVX_INDEX);
        addMapping(T::OBJECT_ITERABLE, TVX_SERIALIZED);
        addMapping(T::TVX_ENUM_VALUE, TVX_ENUM_VALUE);
        addMapping(T::TVX_ENUM_VALUE_REPR, TVX_ENUM_VALUE);
        addMapping(T::BOOLEAN, BOOLEAN);
        addMapping(T::BOOLEAN, PACK_2);
        addMapping(T::TVX_BYTEARRAY, BYTES_ARRAY);
        addMapping(T::TVX_WEAK_PROXY, OBJECT_WEAK_REF);
        addMapping(T::FUNCTION, CALLABLE);
    }

    void StorageClassMapper::addMapping(TypeId type_id, PreStorageClass storage_class)
    {
        const auto id = static_cast<std::size_t>(type_id);
        if (storage_class == StorageClass::PACK_2) {
            // None and bool share PACK_2, so one reverse entry could not tell them apart; its
            // reverse slot stays at the fill value.
            setGrowing(m_packed, id, storage_class, StorageClass::INVALID);
            return;
        }
        setGrowing(m_normal, id, storage_class, StorageClass::INVALID);
        addReverseMapping(storage_class, type_id);
        setGrowing(m_packed, id, storage_class, StorageClass::INVALID);
        addReverseMapping(storage_class, type_id);
    }

    void StorageClassMapper::addReverseMapping(PreStorageClass storage_class, TypeId type_id)
    {
        // 0xFFFF (65535) marks a class without a type id. A repeated class is overwritten:
        // TVX_LIST first gets LIST, then TVX_LIST.
        setGrowing(m_reverse, static_cast<std::size_t>(storage_class), type_id, static_cast<TypeId>(0xFFFF));
    }

    void StorageClassMapper::throwUnknownTypeId(std::size_t id)
    {
        throwNow(THROWF(InputException) << "Storage class unknown for common language type ID: " << id);
    }

    void StorageClassMapper::throwUnknownStorageClass(std::size_t storage_class)
    {
        throwNow(THROWF(InputException) << "Type ID unknown for storage class: " << storage_class);
    }

}

namespace tvx
{

    object_model::StorageClass getStorageClass(object_model::PreStorageClass pre, swine_ptr<Fixture> &fixture,
                                               PyObject *obj)
    {
        // The handle must not be empty, since it is dereferenced here.
        return getStorageClass(pre, *fixture, obj);
    }

    object_model::StorageClass getStorageClass(object_model::PreStorageClass pre, Fixture &fixture, PyObject *obj)
    {
        const auto &manager = python::PyToolkit::getTypeManager();
        // An embedded instance is named by its unique address, only in its own prefix.
        if (python::PyEmbeddedMemo_Check(obj)) {
            if (python::getEmbeddedMemoFixture(obj)->getUUID() != fixture.getUUID()) {
                throwNow(THROWF(InputException) << "Embedded immutable object references cannot cross prefixes");
            }
            // A weak reference to an embedded object keeps its class; a strong one is renamed.
            return pre == object_model::StorageClass::OBJECT_REF ? object_model::StorageClass::EMBEDDED_OBJECT_REF
                                                                 : pre;
        }
        // An instance a cancel or a drop left without its record has no prefix.
        python::refuseExpired(obj);
        // Prefixes are compared by UUID, not by the address of the fixture object.
        if (manager.extractObjectFixture(obj)->getUUID() != fixture.getUUID()) {
            // A reference that crosses prefixes is always weak.
            manager.validateForeignObjectReference(obj);
            return object_model::StorageClass::OBJECT_LONG_WEAK_REF;
        }
        return pre;
    }

}
