#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/enum/EnumValue_UID.hpp"
#include "object_model/enum/o_enum.hpp"

namespace tvx::pools
{
    class RC_LimitedStringPool;
}

namespace tvx::object_model
{

    // A stored enum: a named list of member names in one prefix, never changed
    // after creation. A member is its name's string-pool reference (its value
    // reference); the enum's UID is its record's offset in the type slab. The
    // language-side values made of its members are cached for the Enum's life, by
    // name and by ordinal. Used under the API mutex; no lock of its own.
    class Enum : public ObjectBase<Enum, v_object<o_enum, 2, 0>, StorageClass::TVX_ENUM_TYPE_REF, false>
    {
        using super_t = ObjectBase<Enum, v_object<o_enum, 2, 0>, StorageClass::TVX_ENUM_TYPE_REF, false>;

    public:
        using PtrT = std::uint32_t;

        // Creates an enum; a null type_id is none. Each use of a text (member,
        // name, module, type id) adds one pool reference; duplicate members are kept.
        Enum(swine_ptr<Fixture> &fixture, const std::string &name, const std::string &module_name,
             const std::vector<std::string> &values, const char *type_id);
        // Opens the enum stored at the address.
        Enum(swine_ptr<Fixture> &fixture, Address address);
        ~Enum();

        const EnumFullDef &getEnumDef() const { return m_enum_def; }
        std::string getName() const;
        std::string getModuleName() const;
        std::optional<std::string> getTypeID() const;
        // The number of members.
        std::uint64_t size() const;
        std::uint32_t fetchUID() const { return m_uid; }

        // The fixture's pool; an empty `keep` is given the enum's fixture, to be
        // held while the pool is used.
        pools::RC_LimitedStringPool &getStringPool(swine_ptr<Fixture> &keep) const;

        // The member's value reference, 0 when `name` is no member.
        PtrT tryFind(const char *name) const;
        // InputException "Enum value not found: " + name when `name` is no member.
        PtrT find(const char *name) const;
        // An empty value when `name` is no member.
        EnumValue tryGet(const char *name) const;
        EnumValue get(const char *name) const;
        // The member with the uid's value reference, carrying the uid's enum UID.
        // InputException "Enum value not found by UID: " + the uid's 64-bit form.
        EnumValue get(EnumValue_UID uid) const;

        // Language-side values (new references), made once per member and cached.
        // Empty when `name` is no member.
        python::py_object tryGetLangValue(const char *name) const;
        // The failures of find / get.
        python::py_object getLangValue(const char *name) const;
        python::py_object getLangValue(EnumValue_UID uid) const;
        python::py_object getLangValue(const EnumValue &value) const;
        // The member at the ordinal (declaration order). IndexException "Enum value
        // index out of range: " + index when index >= size().
        python::py_object getLangValue(unsigned int index) const;

        // Every member in declaration order.
        std::vector<EnumValue> getValues() const;
        // A full definition rebuilt from the stored record and members.
        EnumFullDef makeEnumDef() const;

        void commit() const;
        // Drops the mapped state; the caches and the definition stay.
        void detach() const;
        // Frees the record only: the members' index, vector and texts stay.
        void destroy();

    private:
        const std::uint32_t m_uid;
        pools::RC_LimitedStringPool &m_string_pool;
        v_bindex<PtrT> m_values_index;
        v_bvector<PtrT> m_values;
        mutable std::unordered_map<std::string, python::py_object> m_cache;
        mutable std::unordered_map<unsigned int, python::py_object> m_ordinal_cache;
        const EnumFullDef m_enum_def;

        EnumValue valueOf(PtrT value, std::string text) const;
        std::string fetchText(PtrT pointer) const;
        void addValues(const std::vector<std::string> &values, const char *type_id);
    };

    // "Enum: " + name + " (" + module name + ")"
    std::ostream &operator<<(std::ostream &out, const Enum &value);

}
