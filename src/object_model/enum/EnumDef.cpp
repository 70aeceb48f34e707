/*
 * Builds, compares, serialises and prints enum definitions. Constructors taking C strings turn
 * them into optionals and delegate to the ones that fill the fields. A full definition computes
 * its hash from its member names while its base is being built, so the two cannot disagree. Base
 * equality tolerates one difference among name, module and hash; the full definition adds an exact
 * match of the members.
 */
#include "object_model/enum/EnumDef.hpp"

#include <ostream>
#include <utility>

#include "core/utils/murmurhash.hpp"
#include "object_model/enum/o_enum_def.hpp"

namespace tvx::object_model
{

    namespace
    {

        constexpr unsigned long VALUES_HASH_SEED = 0xc70f6907;

        // Constructing a std::string from a null pointer is not allowed, so null becomes an empty
        // optional here, before any string is made.
        std::optional<std::string> optionalOf(const char *text)
        {
            return text ? std::optional<std::string>(text) : std::nullopt;
        }

        void printValues(std::ostream &out, const std::vector<std::string> &values)
        {
            out << "values: [";
            for (std::size_t i = 0; i < values.size(); ++i) {
                out << (i ? ", " : "") << values[i];
            }
            out << "]";
        }

        const char *orNull(const std::optional<std::string> &text) { return text ? text->c_str() : "null"; }

    }

    std::uint32_t getHashOf(const std::vector<std::string> &values)
    {
        // Zero is neutral for XOR, so an empty list hashes to 0 and a name listed twice cancels
        // out: {a, b, a} hashes like {b}.
        std::uint32_t result = 0;
        for (const auto &value : values) {
            result ^= static_cast<std::uint32_t>(murmurhash64A(value.data(), value.size(), VALUES_HASH_SEED));
        }
        return result;
    }

    EnumDef::EnumDef(std::string name, std::string module_name, std::uint32_t hash, const char *type_id)
        : EnumDef(std::move(name), std::move(module_name), hash, optionalOf(type_id))
    {
    }

    EnumDef::EnumDef(std::string name, std::string module_name, std::uint32_t hash,
                     std::optional<std::string> type_id)
        : m_name(std::move(name))
        , m_module_name(std::move(module_name))
        , m_hash(hash)
        , m_type_id(std::move(type_id))
    {
    }

    // Each comparison adds 0 or 1. The relation is not transitive: (x, m, 1) equals (x, m, 2),
    // which equals (x, n, 2), yet the first and last share just the name and differ.
    bool EnumDef::operator==(const EnumDef &other) const
    {
        const int agreeing = (m_name == other.m_name) + (m_module_name == other.m_module_name) +
                             (m_hash == other.m_hash);
        return agreeing >= 2;
    }

    void EnumDef::serialize(std::vector<std::byte> &out) const
    {
        // The old end is kept as an offset because resize may move the buffer; the write address
        // is taken from data() afterwards.
        const std::size_t at = out.size();
        out.resize(at + o_enum_def::measure(*this));
        new (out.data() + at) o_enum_def(*this);
    }

    EnumFullDef::EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                             const char *type_id)
        : EnumFullDef(std::move(name), std::move(module_name), std::move(values), optionalOf(type_id))
    {
    }

    // The base is initialised before m_values, so the names are hashed while still in the
    // parameter and moved out afterwards.
    EnumFullDef::EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                             std::optional<std::string> type_id)
        : EnumDef(std::move(name), std::move(module_name), getHashOf(values), std::move(type_id))
        , m_values(std::move(values))
    {
    }

    // Equal member lists have equal hashes, so in effect the name or the module must agree as
    // well.
    bool EnumFullDef::operator==(const EnumFullDef &other) const
    {
        return EnumDef::operator==(other) && m_values == other.m_values;
    }

    EnumTypeDef::EnumTypeDef(EnumFullDef def, const char *prefix_name)
        : EnumFullDef(std::move(def))
        , m_prefix_name(optionalOf(prefix_name))
    {
    }

    // The overload follows the static type: a full definition seen through an EnumDef reference
    // prints without its values.
    std::ostream &operator<<(std::ostream &out, const EnumDef &def)
    {
        return out << "EnumDef {" << def.m_name << ", module_name: " << def.m_module_name << "}";
    }

    std::ostream &operator<<(std::ostream &out, const EnumFullDef &def)
    {
        out << "EnumDef {" << def.m_name << ", module_name: " << def.m_module_name << ", ";
        printValues(out, def.m_values);
        return out << "}";
    }

    std::ostream &operator<<(std::ostream &out, const EnumTypeDef &def)
    {
        out << "EnumTypeDef {" << def.m_name << ", module_name: " << def.m_module_name << ", ";
        printValues(out, def.m_values);
        return out << ", type_id: " << orNull(def.m_type_id) << ", prefix_name: " << orNull(def.m_prefix_name)
                   << "}";
    }

}
