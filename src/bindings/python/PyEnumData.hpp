#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvx::object_model
{
    class Enum;
    class EnumFullDef;
    class EnumTypeDef;
}

namespace tvx::python
{

    // What a declared Python enum holds: its definition with its scope (a named
    // prefix, or the workspace's current prefix), and the stored enum of each
    // prefix it was used in, found, fetched or created through that prefix's
    // enum factory. A cached enum whose prefix has been closed is dropped on
    // next use and fetched again from the prefix open now.
    // No lock of its own. REQUIRES (all but the plain accessors): the API mutex
    // and the interpreter lock; so does destruction (the enums hold Python values).
    class PyEnumData
    {
    public:
        // prefix_name: null for none. Resolves the scope once; the workspace's
        // failures to open the named prefix propagate.
        PyEnumData(const object_model::EnumFullDef &enum_def, const char *prefix_name);
        ~PyEnumData();

        PyEnumData(const PyEnumData &) = delete;
        PyEnumData &operator=(const PyEnumData &) = delete;

        const std::shared_ptr<object_model::EnumTypeDef> &getEnumTypeDef() const { return m_enum_type_def; }

        // Exact comparison with the value names.
        bool hasValue(const char *name) const;
        const std::vector<std::string> &getValueDefs() const;
        std::size_t size() const;

        // The scope of a prefix name: 0 for none (the current prefix, looked up at
        // each use), the named prefix's UUID (it is opened read-only when not
        // open), nothing without a workspace or when the workspace gives none.
        static std::optional<std::uint64_t> tryGetFixtureUUID(const char *prefix_name);

        // The scope's fixture UUID, 0 when it cannot be resolved.
        std::uint64_t tryGetFixtureUUID();
        // The same with failures: PrefixNotFoundException "Prefix does not exist or
        // unable to open: " + name for a named prefix not resolved; InputException
        // "Unable to resolve the scope of: " + definition without a prefix and a
        // workspace; the workspace's "tarvex: no default prefix exists".
        std::uint64_t getFixtureUUID();

        // The stored enum exists in the scope's prefix; never fails on an
        // unresolved scope. Caches nothing.
        bool exists();
        // The stored enum of the scope's prefix, its members' Python values made
        // once; the factory's "Enum not found: " when it does not exist.
        std::shared_ptr<object_model::Enum> get();
        // As get, creating the enum where the open prefix allows; null when the
        // prefix is not open or cannot hold it.
        std::shared_ptr<object_model::Enum> tryCreate();
        // InputException "Unable to create enum: " + definition when tryCreate gives null.
        std::shared_ptr<object_model::Enum> create();

        // Forgets the enums and the resolved scope.
        void close();

    private:
        std::shared_ptr<object_model::EnumTypeDef> m_enum_type_def;
        std::optional<std::uint64_t> m_fixture_uuid;
        std::unordered_map<std::uint64_t, std::shared_ptr<object_model::Enum>> m_enums;

        // The cached enum of the UUID while its prefix is open; a stale one is dropped.
        std::shared_ptr<object_model::Enum> tryGetCached(std::uint64_t uuid);
        // Makes every member's Python value, then caches the enum.
        std::shared_ptr<object_model::Enum> remember(std::uint64_t uuid, std::shared_ptr<object_model::Enum> enum_);
    };

    // The registry key of variant 0-3 of the enum's definition (see
    // object_model::getEnumKeyVariant).
    std::optional<std::string> getEnumKeyVariant(const PyEnumData &data, int variant);

}
