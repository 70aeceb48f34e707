#pragma once

#include <cstdint>

namespace tvx::bindings
{

    // The language-side type id of a value crossing between Python and the store.
    // Per-id tables elsewhere have TYPE_ID_TABLE_SIZE entries; NULL_OBJECT is outside.
    enum class TypeId : std::uint16_t
    {
        NONE = 0,
        INT = 1,
        FLOAT = 2,
        STRING = 3,
        LIST = 4,
        DICT = 5,
        SET = 6,
        DATETIME = 7,
        DATETIME_TZ = 8,
        DATE = 9,
        TIME = 10,
        TIME_TZ = 11,
        TUPLE = 12,
        OBJECT_ITERABLE = 13,
        OBJECT_ITERATOR = 14,
        BYTES = 15,
        BYTEARRAY = 16,
        BOOLEAN = 17,
        DECIMAL = 18,
        FUNCTION = 19,
        MEMO_OBJECT = 100,
        TVX_LIST = 101,
        TVX_DICT = 102,
        TVX_TUPLE = 103,
        TVX_SET = 104,
        TVX_TAG_SET = 107,
        TVX_INDEX = 108,
        TVX_BYTEARRAY = 109,
        TVX_ENUM = 110,
        TVX_ENUM_VALUE = 111,
        TVX_FIELD_DEF = 112,
        TVX_CLASS = 113,
        TVX_ENUM_VALUE_REPR = 114,
        TVX_TAG = 115,
        TVX_WEAK_PROXY = 116,
        MEMO_EXPIRED_REF = 117,
        MEMO_TYPE = 118,
        MEMO_IMMUTABLE_OBJECT = 119,
        TVX_WEAK_SET = 120,
        NULL_OBJECT = 0xFFFF
    };

    inline constexpr std::size_t TYPE_ID_TABLE_SIZE = 122;

    // A store collection's id mapped to its native Python counterpart; others unchanged.
    constexpr TypeId asNative(TypeId id)
    {
        switch (id) {
            case TypeId::TVX_LIST:
                return TypeId::LIST;
            case TypeId::TVX_DICT:
                return TypeId::DICT;
            case TypeId::TVX_TUPLE:
                return TypeId::TUPLE;
            case TypeId::TVX_SET:
                return TypeId::SET;
            case TypeId::TVX_BYTEARRAY:
                return TypeId::BYTEARRAY;
            default:
                return id;
        }
    }

}
