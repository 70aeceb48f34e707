#pragma once

#include "object_model/hashed/o_hashed_collection.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // The record of a stored weak set, laid out as the set's (o_hashed_collection):
    // its count is of the members added and not removed, dead ones included.
    struct o_weak_set : public o_hashed_collection<o_weak_set>
    {
    };

#pragma pack(pop)

    static_assert(sizeof(o_weak_set) == 44);

}
