/*
 * Prints a storage class as readable text. The stream operator passes the value to nameOf, which
 * maps it to a fixed string through a switch, and writes that string to the stream. A value
 * without a name prints as an error marker and does not throw.
 */
#include "object_model/value/StorageClass.hpp"

#include <ostream>

namespace tvx::object_model
{

    namespace
    {

        // Returns string literals, so the pointer stays valid for the whole run and the caller has
        // nothing to free.
        const char *nameOf(StorageClass storage_class)
        {
            using enum StorageClass;
            // There is no default label, so compilers that check switches over enums can warn when
            // a new enumerator has no case here.
            switch (storage_class) {
                case UNDEFINED: return "UNDEFINED";
                case NONE: return "NONE";
                case STRING_REF: return "STRING_REF";
                case POOLED_STRING: return "POOLED_STRING";
                case INT64: return "INT64";
                case PTIME64: return "PTIME64";
                case FP_NUMERIC64: return "FP_NUMERIC64";
                case DATE: return "DATE";
                case DATETIME: return "DATETIME";
                case DATETIME_TZ: return "DATETIME_TZ";
                case TIME: return "TIME";
                case TIME_TZ: return "TIME_TZ";
                case DECIMAL: return "DECIMAL";
                case OBJECT_REF: return "OBJECT_REF";
                case TVX_LIST: return "TVX_LIST";
                case TVX_DICT: return "TVX_DICT";
                case TVX_SET: return "TVX_SET";
                case TVX_TUPLE: return "TVX_TUPLE";
                case STR64: return "STR64";
                case TVX_CLASS: return "TVX_CLASS";
                case TVX_INDEX: return "TVX_INDEX";
                // Printed without the prefix that the enumerator carries, so searching output for
                // the enumerator's name will not find it.
                case TVX_BYTES: return "BYTES";
                case TVX_SERIALIZED: return "TVX_SERIALIZED";
                case BYTES_ARRAY: return "BYTES_ARRAY";
                case TVX_ENUM_TYPE_REF: return "TVX_ENUM_TYPE_REF";
                case TVX_ENUM_VALUE: return "TVX_ENUM_VALUE";
                case BOOLEAN: return "BOOLEAN";
                case PACK_2: return "PACK_2";
                case OBJECT_WEAK_REF: return "OBJECT_WEAK_REF";
                case DELETED: return "DELETED";
                case TVX_WEAK_SET: return "TVX_WEAK_SET";
                case EMBEDDED_OBJECT_REF: return "EMBEDDED_OBJECT_REF";
                case EMBEDDED_STRING: return "EMBEDDED_STRING";
                case EMBEDDED_BYTES: return "EMBEDDED_BYTES";
                case EMBEDDED_TUPLE: return "EMBEDDED_TUPLE";
                case EMBEDDED_SET: return "EMBEDDED_SET";
                case EMBEDDED_DICT: return "EMBEDDED_DICT";
                case EMBEDDED_OBJECT: return "EMBEDDED_OBJECT";
                case PACKED_INT32: return "PACKED_INT32";
                case OBJECT_LONG_WEAK_REF: return "OBJECT_LONG_WEAK_REF";
                case INVALID: return "INVALID";
                // Stored callables have no printed name.
                case CALLABLE: break;
            }
            // Reached by CALLABLE and by numbers that match no enumerator. Such numbers can occur,
            // since ObjectId::tryFromBase32 casts any value up to 255 to a storage class.
            return "ERROR!";
        }

    }

    std::ostream &operator<<(std::ostream &out, StorageClass storage_class)
    {
        // Returning the stream lets calls be chained.
        return out << nameOf(storage_class);
    }

}
