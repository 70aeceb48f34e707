/*
 * Maps a stored value's storage class to the type id that schemas count, and that id on to a
 * language type or a display name. The two-argument form looks inside a packed entry and leaves
 * all other storage classes to the first form.
 */
#include "object_model/class/SchemaTypeId.hpp"

#include "core/exception/ThrowIt.hpp"
#include "object_model/value/StorageClassMapper.hpp"

namespace tvx::object_model
{

    SchemaTypeId getSchemaTypeId(StorageClass storage_class)
    {
        switch (storage_class) {
            case StorageClass::POOLED_STRING:
            case StorageClass::STR64:
                return static_cast<SchemaTypeId>(StorageClass::STRING_REF);
            case StorageClass::TVX_SERIALIZED:
                return static_cast<SchemaTypeId>(StorageClass::TVX_BYTES);
            case StorageClass::OBJECT_LONG_WEAK_REF:
                return static_cast<SchemaTypeId>(StorageClass::OBJECT_WEAK_REF);
            default:
                // Classes not folded keep their own number, with or without a name: TVX_WEAK_SET
                // stays 33, and PACK_2 without a value stays 29.
                return static_cast<SchemaTypeId>(storage_class);
        }
    }

    SchemaTypeId getSchemaTypeId(StorageClass storage_class, std::uint64_t value)
    {
        // The value matters for PACK_2 alone: INT64 with value 99 is simply 4.
        if (storage_class != StorageClass::PACK_2) {
            return getSchemaTypeId(storage_class);
        }
        switch (value) {
            case 0: return static_cast<SchemaTypeId>(StorageClass::NONE);
            // Both codes are booleans, so a field holding 1 in one instance and 2 in another
            // counts one type.
            case 1:
            case 2: return static_cast<SchemaTypeId>(StorageClass::BOOLEAN);
            case 3: return static_cast<SchemaTypeId>(StorageClass::DELETED);
            default: break;
        }
        throwNow(THROWF(InputException) << "Invalid packed value store: " << value);
    }

    bindings::TypeId getTypeId(SchemaTypeId type)
    {
        return StorageClassMapper::instance().getTypeId(static_cast<StorageClass>(type));
    }

    const char *getTypeName(SchemaTypeId type)
    {
        // The returned texts are string literals, so callers need not free them. Ids in the gaps,
        // such as 3 or 29, share the default.
        switch (type) {
            case 0: return "UNDEFINED";
            case 1: return "None";
            case 2: return "str";
            case 4: return "int";
            case 5: return "timestamp";
            case 6: return "float";
            case 7: return "Date";
            case 8: return "DateTime";
            case 9: return "DateTimeTZ";
            case 10: return "Time";
            case 11: return "TimeTZ";
            case 12: return "Decimal";
            case 13: return "Object";
            case 14: return "List";
            case 15: return "Dict";
            case 16: return "Set";
            case 17: return "Tuple";
            case 21: return "Class";
            case 22: return "index";
            case 23: return "Bytes";
            case 25: return "BytesArray";
            case 26: return "EnumType";
            case 27: return "Enum";
            case 28: return "bool";
            case 30: return "WeakProxy";
            case 31: return "DELETED";
            default: return "!INVALID";
        }
    }

}
