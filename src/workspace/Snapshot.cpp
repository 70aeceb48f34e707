/*
 * Turns the optional lookups that derived classes implement into ones that throw InputException
 * when nothing is found, and checks a fixture's access type against a requested one. Only a
 * read/write request can be refused; no type, or another one, passes for every fixture. By default
 * a snapshot is its own head and reports no access type.
 */
#include "workspace/Snapshot.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx
{

    Snapshot::~Snapshot() = default;

    const Snapshot &Snapshot::getHeadWorkspace() const { return *this; }

    std::optional<AccessType> Snapshot::tryGetAccessType() const { return std::nullopt; }

    swine_ptr<Fixture> Snapshot::getFixture(std::uint64_t uuid, std::optional<AccessType> access_type)
    {
        // A virtual call that may do more than look up: with an access type given, Workspace opens
        // a prefix that is not open yet.
        swine_ptr<Fixture> fixture = tryGetFixture(uuid, access_type);
        if (!fixture) {
            throwNow(THROWF(InputException) << "Prefix: " << uuid << " not found");
        }
        return fixture;
    }

    swine_ptr<Fixture> Snapshot::getFixture(const PrefixName &name, std::optional<AccessType> access_type)
    {
        swine_ptr<Fixture> fixture = tryGetFixture(name, access_type);
        if (!fixture) {
            throwNow(THROWF(InputException) << "Prefix: " << name.get() << " not found");
        }
        return fixture;
    }

    swine_ptr<Fixture> Snapshot::findFixture(const PrefixName &name) const
    {
        swine_ptr<Fixture> fixture = tryFindFixture(name);
        if (!fixture) {
            throwNow(THROWF(InputException) << "Prefix with name " << name.get() << " not found");
        }
        return fixture;
    }

    bool checkAccessType(const Fixture &fixture, AccessType access_type)
    {
        if (access_type == AccessType::READ_WRITE) {
            return fixture.getAccessType() == AccessType::READ_WRITE;
        }
        return true;
    }

    bool checkAccessType(const Fixture &fixture, std::optional<AccessType> access_type)
    {
        // No type short-circuits to true, so the dereference runs only on a set value.
        return !access_type || checkAccessType(fixture, *access_type);
    }

    void assureAccessType(const Fixture &fixture, std::optional<AccessType> access_type)
    {
        if (!checkAccessType(fixture, access_type)) {
            throwNow(THROWF(AccessTypeException)
                     << "Unable to update the read-only prefix: " << fixture.getPrefix().getName());
        }
    }

}
