#pragma once

#include <cstdint>
#include <iosfwd>

namespace tvx::object_model
{

    // How the 64-bit value of a stored member or item is read. The numbers are
    // stored in prefix files and must never change.
    enum class StorageClass : std::uint8_t
    {
        UNDEFINED = 0,
        NONE = 1,
        STRING_REF = 2,
        POOLED_STRING = 3,
        INT64 = 4,
        PTIME64 = 5,
        FP_NUMERIC64 = 6,
        DATE = 7,
        DATETIME = 8,
        DATETIME_TZ = 9,
        TIME = 10,
        TIME_TZ = 11,
        DECIMAL = 12,
        OBJECT_REF = 13,
        TVX_LIST = 14,
        TVX_DICT = 15,
        TVX_SET = 16,
        TVX_TUPLE = 17,
        STR64 = 18,
        TVX_CLASS = 21,
        TVX_INDEX = 22,
        TVX_BYTES = 23,
        TVX_SERIALIZED = 24,
        BYTES_ARRAY = 25,
        TVX_ENUM_TYPE_REF = 26,
        TVX_ENUM_VALUE = 27,
        BOOLEAN = 28,
        PACK_2 = 29,
        OBJECT_WEAK_REF = 30,
        DELETED = 31,
        CALLABLE = 32,
        TVX_WEAK_SET = 33,
        EMBEDDED_OBJECT_REF = 246,
        EMBEDDED_STRING = 247,
        EMBEDDED_BYTES = 248,
        EMBEDDED_TUPLE = 249,
        EMBEDDED_SET = 250,
        EMBEDDED_DICT = 251,
        EMBEDDED_OBJECT = 252,
        PACKED_INT32 = 253,
        OBJECT_LONG_WEAK_REF = 254,
        INVALID = 255,
    };

    // Writes the printed name ("INT64", "BYTES" for TVX_BYTES...); a value
    // without a name, CALLABLE included, prints "ERROR!".
    // tvx::to_string (core/utils/string_utils.hpp) gives the same text.
    std::ostream &operator<<(std::ostream &out, StorageClass storage_class);

    // What the mapper chooses from the language type alone, same numbering; only
    // OBJECT_REF and OBJECT_WEAK_REF are resolved further against the target prefix.
    using PreStorageClass = StorageClass;

    // The fidelity under which a memo field stores a value of this class: 2 for
    // PACK_2 (a 2-bit cell of a packed word), 0 for a full slot.
    constexpr std::uint8_t getStorageFidelity(StorageClass storage_class)
    {
        return storage_class == StorageClass::PACK_2 ? 2 : 0;
    }

}
