#pragma once

#include <cstdint>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

    // Language type id -> storage class, in two tables: the normal one for items
    // of collections, the packed one for memo members (None and bool go to PACK_2
    // words); and storage class -> language type id. One instance, built at load
    // and read-only afterwards, so it is read without locks.
    class StorageClassMapper
    {
    public:
        using TypeId = bindings::TypeId;

        StorageClassMapper();

        // str and immutable memo objects map the same in both tables. InputException
        // "Storage class unknown for common language type ID: " id past the tables;
        // INVALID for an id inside them without a mapping.
        PreStorageClass getPreStorageClass(TypeId type_id, bool packed) const
        {
            if (type_id == TypeId::STRING) {
                return StorageClass::STRING_REF;
            }
            if (type_id == TypeId::MEMO_IMMUTABLE_OBJECT) {
                return StorageClass::OBJECT_REF;
            }
            const auto &table = packed ? m_packed : m_normal;
            const auto id = static_cast<std::size_t>(type_id);
            if (id >= table.size()) {
                throwUnknownTypeId(id);
            }
            return table[id];
        }

        // InputException "Type ID unknown for storage class: " past the table;
        // 65535 for a storage class inside it without a mapping.
        TypeId getTypeId(PreStorageClass storage_class) const
        {
            const auto sc = static_cast<std::size_t>(storage_class);
            if (sc >= m_reverse.size()) {
                throwUnknownStorageClass(sc);
            }
            return m_reverse[sc];
        }

        // Only while the mapper is built.
        void addMapping(TypeId type_id, PreStorageClass storage_class);
        void addReverseMapping(PreStorageClass storage_class, TypeId type_id);

        std::size_t normalSize() const { return m_normal.size(); }
        std::size_t packedSize() const { return m_packed.size(); }
        std::size_t reverseSize() const { return m_reverse.size(); }

        // The process-wide instance (also built at load, before main). Inline:
        // every assignment asks.
        static const StorageClassMapper &instance()
        {
            // Local: code run by other static initialisers may need it first.
            static const StorageClassMapper mapper;
            return mapper;
        }

    private:
        std::vector<PreStorageClass> m_normal;
        std::vector<PreStorageClass> m_packed;
        std::vector<TypeId> m_reverse;

        [[noreturn]] static void throwUnknownTypeId(std::size_t id);
        [[noreturn]] static void throwUnknownStorageClass(std::size_t storage_class);
    };

}

namespace tvx
{

    class Fixture;

    // The storage class of a memo reference (pre OBJECT_REF or OBJECT_WEAK_REF, the
    // only ones callers pass) stored in the target fixture: OBJECT_LONG_WEAK_REF
    // for an object (or a weak proxy's target) of another prefix, once the type
    // manager allows the foreign reference; otherwise pre. The errors of
    // extractObjectFixture ("Expected a memo object"). Embedded views come later.
    object_model::StorageClass getStorageClass(object_model::PreStorageClass pre, swine_ptr<Fixture> &fixture,
                                               PyObject *obj);
    object_model::StorageClass getStorageClass(object_model::PreStorageClass pre, Fixture &fixture, PyObject *obj);

}
