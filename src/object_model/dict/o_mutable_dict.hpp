#pragma once

#include "object_model/hashed/o_hashed_collection.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // The record of a stored dict (o_hashed_collection): its count is of pairs.
    struct o_mutable_dict : public o_hashed_collection<o_mutable_dict>
    {
    };

#pragma pack(pop)

    static_assert(sizeof(o_mutable_dict) == 44);

}
