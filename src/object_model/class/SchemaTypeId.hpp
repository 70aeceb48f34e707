#pragma once

#include <cstdint>

#include "bindings/python/TypeId.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

    // The type under which a stored value counts in its class's schema: the storage
    // class, with the string forms, the serialised form and the weak references
    // folded together. 0 and 31 (DELETED) are never counted.
    using SchemaTypeId = std::uint16_t;

    SchemaTypeId getSchemaTypeId(StorageClass storage_class);
    // For PACK_2 the value is one packed entry's 2-bit code: 0 None, 1-2 bool, 3
    // deleted; InputException "Invalid packed value store: " + value above 3.
    SchemaTypeId getSchemaTypeId(StorageClass storage_class, std::uint64_t value);
    // The language type id, through the storage-class mapper.
    bindings::TypeId getTypeId(SchemaTypeId type);
    // "int", "str"...; "!INVALID" for ids without a name.
    const char *getTypeName(SchemaTypeId type);

}
