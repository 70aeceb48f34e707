#include "object_model/LongWeakRef.hpp"

namespace tvx::object_model
{

    LongWeakRef::LongWeakRef(swine_ptr<Fixture> &holder, std::uint64_t prefix_uuid, UniqueAddress address)
        : super_t(holder, static_cast<Memspace &>(*holder), prefix_uuid, address)
    {
    }

    LongWeakRef::LongWeakRef(swine_ptr<Fixture> &holder, Address address) : super_t(holder, mptr(*holder, address))
    {
        assureInitialized();
    }

}
