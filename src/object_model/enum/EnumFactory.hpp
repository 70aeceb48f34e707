#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/map/v_map.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/enum/o_enum_factory.hpp"
#include "object_model/has_fixture.hpp"

namespace tvx::object_model
{

    class Enum;
    class EnumValueRepr;

    // A key-variant map: key text -> address of an o_enum record. Equal keys are
    // kept; a lookup finds the one registered first.
    using EnumMapT = v_map<map_key_t, std::uint64_t>;
    using EnumMaps = std::array<EnumMapT, o_enum_factory::VARIANT_COUNT>;

    // The four maps stored at the roots, in variant order.
    EnumMaps openEnumMaps(const std::array<std::uint64_t, o_enum_factory::VARIANT_COUNT> &roots, Memspace &memspace);
    // On an exact match of the key fills `address` and returns true.
    bool tryFindByKey(const EnumMapT &map, const std::string &key, std::uint64_t &address);

    // The registry of one prefix's enums: finds them by definition through the
    // four key-variant maps, creates them in read/write prefixes, keeps one Enum
    // per enum for the factory's life, resolves representations and migrates
    // values of other prefixes. Used under the API mutex; no lock of its own.
    class EnumFactory : public has_fixture<v_object<o_enum_factory>>
    {
        using super_t = has_fixture<v_object<o_enum_factory>>;

    public:
        using Address = std::uint64_t;

        // A new factory in the prefix.
        explicit EnumFactory(swine_ptr<Fixture> &fixture);
        // The factory stored at the address.
        EnumFactory(swine_ptr<Fixture> &fixture, Address address);
        ~EnumFactory();

        // The address of the definition's enum, 0 when none. A definition with a
        // type id is looked up by it only; the found enum is not compared.
        Address tryFindEnumPtr(const EnumDef &def) const;
        // Opened and cached on first use. REQUIRES: an enum record at the address.
        std::shared_ptr<Enum> getEnumByPtr(Address address) const;
        // InputException "Enum not found by UID: " + uid unless the UID names a
        // live enum-sized allocation in the type slab.
        std::shared_ptr<Enum> getEnumByUID(std::uint32_t uid) const;
        // Caches the pair unless the address is cached; the cached Enum.
        std::shared_ptr<Enum> getEnum(Address address, std::shared_ptr<Enum> enum_) const;

        std::shared_ptr<Enum> tryGetExistingEnum(const EnumTypeDef &def) const;
        // The prefix name takes no part.
        std::shared_ptr<Enum> tryGetExistingEnum(const EnumDef &def, const char *prefix_name) const;
        // InputException "Enum not found: " + the definition.
        std::shared_ptr<Enum> getExistingEnum(const EnumTypeDef &def) const;
        std::shared_ptr<Enum> getExistingEnum(const EnumDef &def, const char *prefix_name) const;

        // Created when absent and the prefix is read/write, else empty.
        std::shared_ptr<Enum> tryGetOrCreateEnum(const EnumFullDef &def);
        std::shared_ptr<Enum> tryGetOrCreateEnum(const EnumTypeDef &def);
        // InputException "Unable to create Enum: " ... when empty.
        std::shared_ptr<Enum> getOrCreateEnum(const EnumFullDef &def);
        std::shared_ptr<Enum> getOrCreateEnum(const EnumTypeDef &def);

        // The representation's member in this prefix (its enum found or created).
        std::optional<EnumValue> tryGetEnumValue(const EnumValueRepr &repr);
        // InputException "Unable to get EnumValue of: " + text when empty.
        EnumValue getEnumValue(const EnumValueRepr &repr);
        python::py_object tryGetEnumLangValue(const EnumValueRepr &repr);

        // True when the value belongs to another prefix.
        bool isMigrateRequired(const EnumValue &value) const;
        // This prefix's enum of the value's enum (found or created by its source
        // definition). InputException "Object no longer available" when the
        // value's prefix is gone.
        std::shared_ptr<Enum> tryGetMigratedEnum(const EnumValue &value);
        std::shared_ptr<Enum> getMigratedEnum(const EnumValue &value);
        // The member of the same name in this prefix.
        std::optional<EnumValue> tryMigrateEnumValue(const EnumValue &value);
        EnumValue migrateEnumValue(const EnumValue &value);
        python::py_object tryMigrateEnumLangValue(const EnumValue &value);
        python::py_object migrateEnumLangValue(const EnumValue &value);

        // The maps, every cached Enum, then the record.
        void commit() const;
        void detach() const;
        // Makes the enums created since the last flush permanent; inside an atomic
        // section those of the open sections stay pending.
        void flush();
        // Forgets the enums created since the last flush (by a cancelled section:
        // those it and its inner sections created), whose records the prefix drops.
        void rollback();

    private:
        // An enum created at an atomic depth, not yet flushed.
        struct Created
        {
            Address m_address;
            std::uint32_t m_depth;
        };

        EnumMaps m_enum_maps;
        mutable std::unordered_map<Address, std::shared_ptr<Enum>> m_enum_cache;
        std::vector<Created> m_created;

        [[noreturn]] void throwUnableToMigrate(const EnumValue &value) const;
    };

}
