#include "object_model/LongWeakRef.hpp"

namespace tvx::object_model
{

    LongWeakRef::LongWeakRef(swine_ptr<Fixture> &holder, std::uint64_t prefix_uuid, UniqueAddress address)
        : super_t(holder, static_cast<Memspace &>(*holder), prefix_uuid, address)
    {
    }

    // Verified within its allocation: a record freed or a damaged word is refused
    // rather than read as if it still named an object.
    LongWeakRef::LongWeakRef(swine_ptr<Fixture> &holder, Address address)
        : super_t(holder, tag_verified(), mptr(*holder, address))
    {
    }

}
