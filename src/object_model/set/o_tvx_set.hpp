#pragma once

#include "object_model/hashed/o_hashed_collection.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // The record of a stored set (o_hashed_collection).
    struct o_tvx_set : public o_hashed_collection<o_tvx_set>
    {
    };

#pragma pack(pop)

    static_assert(sizeof(o_tvx_set) == 44);

}
