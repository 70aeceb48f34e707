#include "workspace/Snapshot.hpp"

#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"

namespace tvx
{

    Snapshot::~Snapshot() = default;

    swine_ptr<Fixture> Snapshot::getFixture(std::uint64_t uuid, std::optional<AccessType> access_type)
    {
        swine_ptr<Fixture> fixture = tryGetFixture(uuid, access_type);
        if (!fixture) {
            throwNow(THROWF(InputException) << "Prefix: " << uuid << " not found");
        }
        return fixture;
    }

}
