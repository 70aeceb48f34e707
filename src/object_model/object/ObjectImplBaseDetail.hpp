#pragma once

#include <cstdint>

#include "core/memory/AccessOptions.hpp"
#include "core/utils/FlagSet.hpp"
#include "object_model/class/FieldID.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/value/StorageClass.hpp"

// What the two halves of ObjectImplBase (ObjectImplBase.cpp, ObjectImplBaseLookup.cpp) share.
namespace tvx::object_model::object_impl_detail
{

    constexpr std::uint32_t PACKED = 2;
    constexpr std::uint32_t CELLS = 21;

    // The initializer's (slot, column) of a location; the slot kept to 26 bits.
    inline ObjectInitializer::Location initLocation(FieldID field_id)
    {
        return {field_id.getIndex() & 0x3FFFFFF, field_id.getOffset()};
    }

    inline std::uint64_t cellMask(std::uint32_t column) { return std::uint64_t(7) << (3 * column); }

    // Members are made, read and released with the owner's no_cache bit only.
    inline FlagSet<AccessOptions> memberAccess(FlagSet<AccessOptions> access_mode)
    {
        return access_mode & FlagSet<AccessOptions>(AccessOptions::no_cache);
    }

    // Whether instances of kind T keep values to embed (the immutable kind).
    template <typename T> constexpr bool embedsValues()
    {
        if constexpr (requires { T::EMBEDS_VALUES; }) {
            return T::EMBEDS_VALUES;
        } else {
            return false;
        }
    }

    inline bool holdsValue(StorageClass storage_class)
    {
        return storage_class != StorageClass::UNDEFINED && storage_class != StorageClass::DELETED;
    }

}
