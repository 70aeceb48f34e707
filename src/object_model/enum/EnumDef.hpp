#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tvx::object_model
{

    // The values hash of a member list: the XOR of the low 32 bits of each name's
    // MurmurHash64A (seed 0xc70f6907). Order-blind; stored in serialised values and
    // used in key variant 2, so it must never change.
    std::uint32_t getHashOf(const std::vector<std::string> &values);

    // What identifies an enum across prefixes: name, module, values hash and an
    // optional explicit type id.
    class EnumDef
    {
    public:
        // A null type_id is none.
        EnumDef(std::string name, std::string module_name, std::uint32_t hash, const char *type_id);
        EnumDef(std::string name, std::string module_name, std::uint32_t hash, std::optional<std::string> type_id);

        const std::string m_name;
        const std::string m_module_name;
        const std::uint32_t m_hash;
        const std::optional<std::string> m_type_id;

        bool hasTypeId() const { return m_type_id.has_value(); }
        // REQUIRES: hasTypeId().
        const char *getTypeId() const { return m_type_id->c_str(); }
        // Null when there is none.
        const char *tryGetTypeId() const { return m_type_id ? m_type_id->c_str() : nullptr; }

        // Equal when at least two of name, module name and values hash agree, so a
        // renamed or moved enum still matches its old definition. Type ids take no part.
        bool operator==(const EnumDef &other) const;
        bool operator!=(const EnumDef &other) const { return !(*this == other); }

        // Appends one o_enum_def of this definition.
        void serialize(std::vector<std::byte> &out) const;
    };

    // A definition with its member names in declaration order; the values hash is
    // always computed from them.
    class EnumFullDef : public EnumDef
    {
    public:
        EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values, const char *type_id);
        EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                    std::optional<std::string> type_id);

        const std::vector<std::string> m_values;

        // EnumDef equality and the same member names in the same order.
        bool operator==(const EnumFullDef &other) const;
        bool operator!=(const EnumFullDef &other) const { return !(*this == other); }
    };

    // The language side's declared enum type: a full definition and the prefix the
    // type is tied to, if any. Shared, one per declared type.
    class EnumTypeDef : public EnumFullDef
    {
    public:
        // A null prefix_name is none.
        EnumTypeDef(EnumFullDef def, const char *prefix_name);

        const std::optional<std::string> m_prefix_name;

        bool hasPrefix() const { return m_prefix_name.has_value(); }
        // REQUIRES: hasPrefix().
        const std::string &getPrefixName() const { return *m_prefix_name; }
        const char *getPrefixNamePtr() const { return m_prefix_name ? m_prefix_name->c_str() : nullptr; }
    };

    // "EnumDef {name, module_name: module}"
    std::ostream &operator<<(std::ostream &out, const EnumDef &def);
    // "EnumDef {name, module_name: module, values: [a, b]}"
    std::ostream &operator<<(std::ostream &out, const EnumFullDef &def);
    // "EnumTypeDef {name, module_name: module, values: [a, b], type_id: id|null, prefix_name: p|null}"
    std::ostream &operator<<(std::ostream &out, const EnumTypeDef &def);

}
