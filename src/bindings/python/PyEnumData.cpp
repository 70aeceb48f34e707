/*
 * Resolves the scope of a declared enum to a fixture UUID, then finds, fetches or creates the
 * stored enum through the enum factory of that fixture. The lookups take the UUID first and try
 * the cache under it before they turn to the workspace. Enums from get and tryCreate pass through
 * remember, which makes their Python values before caching them. The resolved scope and the cache
 * last until close, except that a cached enum whose fixture is closed is dropped when next looked
 * up.
 */
#include "bindings/python/PyEnumData.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumKeyVariant.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Enum;
    using object_model::EnumFactory;

    namespace
    {
        // Where the enum type's failures are reported from.
        constexpr const char *SOURCE = "bindings/python/types/PyEnumType";

        PyWorkspace &holder() { return PyToolkit::m_py_workspace; }

        EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->m_resource_manager.select<EnumFactory>();
        }

        // Still in its prefix: the fixture lives and has not been closed.
        bool isOpen(const Enum &enum_)
        {
            // A fixture can be closed while something still refers to it, so having one is not
            // enough.
            const auto fixture = enum_.tryGetFixture();
            return fixture && !fixture->isClosed();
        }
    }

    // The scope may stay empty here, which is no error: the UUID getters try again, so an enum can
    // be declared before there is a workspace.
    PyEnumData::PyEnumData(const object_model::EnumFullDef &enum_def, const char *prefix_name)
        : m_enum_type_def(std::make_shared<object_model::EnumTypeDef>(enum_def, prefix_name))
        , m_fixture_uuid(tryGetFixtureUUID(prefix_name))
    {
    }

    PyEnumData::~PyEnumData() = default;

    bool PyEnumData::hasValue(const char *name) const
    {
        const auto &values = getValueDefs();
        return std::any_of(values.begin(), values.end(), [name](const std::string &value) { return value == name; });
    }

    const std::vector<std::string> &PyEnumData::getValueDefs() const { return m_enum_type_def->m_values; }

    std::size_t PyEnumData::size() const { return getValueDefs().size(); }

    std::optional<std::uint64_t> PyEnumData::tryGetFixtureUUID(const char *prefix_name)
    {
        if (!prefix_name) {
            // This 0 is a resolved scope, unlike the empty optional below: it means the current
            // prefix and is not looked up again by name.
            return 0;
        }
        if (!holder().hasWorkspace()) {
            return std::nullopt;
        }
        const auto fixture = holder().getWorkspace().tryGetFixture(PrefixName(prefix_name), AccessType::READ_ONLY);
        if (!fixture) {
            return std::nullopt;
        }
        return fixture->getUUID();
    }

    std::uint64_t PyEnumData::tryGetFixtureUUID()
    {
        // Only an empty scope is retried. A UUID found earlier is kept, so the named prefix is not
        // asked for at each call.
        if (!m_fixture_uuid) {
            m_fixture_uuid = tryGetFixtureUUID(m_enum_type_def->getPrefixNamePtr());
            if (!m_fixture_uuid) {
                return 0;
            }
        }
        if (*m_fixture_uuid != 0) {
            return *m_fixture_uuid;
        }
        if (!holder().hasWorkspace()) {
            return 0;
        }
        // The UUID is returned but not stored, so the next call follows a change of the current
        // prefix.
        return holder().getWorkspace().getCurrentFixture()->getUUID();
    }

    std::uint64_t PyEnumData::getFixtureUUID()
    {
        if (!m_fixture_uuid) {
            m_fixture_uuid = tryGetFixtureUUID(m_enum_type_def->getPrefixNamePtr());
        }
        if (!m_fixture_uuid) {
            // Only a named prefix can end here, since a null name always resolves to 0.
            throwNow(ThrowIt<PrefixNotFoundException>().fillBasicData(SOURCE, "getFixtureUUID", __LINE__)
                     << "Prefix does not exist or unable to open: " << m_enum_type_def->getPrefixName());
        }
        if (*m_fixture_uuid != 0) {
            return *m_fixture_uuid;
        }
        if (!holder().hasWorkspace()) {
            throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, "getFixtureUUID", __LINE__)
                     << "Unable to resolve the scope of: " << *m_enum_type_def);
        }
        return holder().getWorkspace().getCurrentFixture()->getUUID();
    }

    std::shared_ptr<Enum> PyEnumData::tryGetCached(std::uint64_t uuid)
    {
        auto it = m_enums.find(uuid);
        if (it == m_enums.end()) {
            return nullptr;
        }
        // The entry is checked at each lookup because nothing here is told when a prefix closes.
        if (!isOpen(*it->second)) {
            // Its prefix closed: whatever is open under the UUID now is another
            // fixture, with an enum of its own.
            m_enums.erase(it);
            return nullptr;
        }
        return it->second;
    }

    std::shared_ptr<Enum> PyEnumData::remember(std::uint64_t uuid, std::shared_ptr<Enum> enum_)
    {
        // The returned values are dropped on purpose: the call is made so that the enum holds
        // them. If one fails, the exception leaves before the enum is cached, and the next call
        // starts over.
        for (const auto &value : enum_->getValues()) {
            enum_->getLangValue(value);
        }
        m_enums[uuid] = enum_;
        return enum_;
    }

    bool PyEnumData::exists()
    {
        const std::uint64_t uuid = tryGetFixtureUUID();
        if (uuid == 0) {
            return false;
        }
        // A hit means the enum was fetched or created earlier and its fixture is still open, so
        // the factory need not be asked.
        if (tryGetCached(uuid)) {
            return true;
        }
        const auto fixture = holder().getWorkspace().getFixture(uuid, AccessType::READ_ONLY);
        return static_cast<bool>(factoryOf(fixture).tryGetExistingEnum(*m_enum_type_def));
    }

    std::shared_ptr<Enum> PyEnumData::get()
    {
        const std::uint64_t uuid = getFixtureUUID();
        // The UUID is resolved before the cache is read, since without a named prefix it depends
        // on which prefix is current now.
        if (auto cached = tryGetCached(uuid)) {
            return cached;
        }
        const auto fixture = holder().getWorkspace().getFixture(uuid, AccessType::READ_ONLY);
        return remember(uuid, factoryOf(fixture).getExistingEnum(*m_enum_type_def));
    }

    std::shared_ptr<Enum> PyEnumData::tryCreate()
    {
        const std::uint64_t uuid = getFixtureUUID();
        if (auto cached = tryGetCached(uuid)) {
            return cached;
        }
        // No access type is passed here, unlike in get, which asks for read-only access.
        const auto fixture = holder().getWorkspace().tryGetFixture(uuid);
        if (!fixture) {
            return nullptr;
        }
        auto enum_ = factoryOf(fixture).tryGetOrCreateEnum(*m_enum_type_def);
        if (!enum_) {
            return nullptr;
        }
        return remember(uuid, std::move(enum_));
    }

    std::shared_ptr<Enum> PyEnumData::create()
    {
        // Failures to resolve the scope propagate from tryCreate with their own text; only a null
        // result becomes the error below.
        if (auto enum_ = tryCreate()) {
            return enum_;
        }
        throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, "create", __LINE__)
                 << "Unable to create enum: " << *m_enum_type_def);
    }

    void PyEnumData::close()
    {
        m_enums.clear();
        // Empties the optional rather than setting 0, which would turn a named scope into the
        // current prefix.
        m_fixture_uuid.reset();
    }

    std::optional<std::string> getEnumKeyVariant(const PyEnumData &data, int variant)
    {
        const auto &def = *data.getEnumTypeDef();
        return object_model::getEnumKeyVariant(def, def.tryGetTypeId(), variant);
    }

}
